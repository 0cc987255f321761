/*
 * Starts external programs from an argument list, either waiting for them with their output
 * captured or leaving them detached. run_process connects the child's output and error to two
 * pipes, closes its own copies of the write ends, reads both pipes together, then collects the
 * exit code. The Windows half puts the child in a job object and the POSIX half in a process
 * group, so that a time-out reaches its children too. Arguments need care only on Windows, where
 * the list must be joined into one command line that the child splits again.
 */
#include "quillsong/common/process.h"

#ifdef _WIN32

#include <windows.h>
// windows.h first: the shell's header builds on it.
#include <shellapi.h>

#include <thread>

#include "quillsong/common/platform.h"

namespace quillsong {
namespace {

// One argument quoted as CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(const std::wstring& arg) {
    // Plain arguments pass unchanged. An empty one must be quoted, or it would vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a quote.
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Before a quote each backslash is doubled and one more escapes the quote itself: one
            // backslash and a quote become three backslashes and a quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quote_argument(widen(arg));
    }
    return line;
}

// The inherited environment with the extra entries, as the block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::string>& extra) {
    std::vector<std::wstring> env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of null-terminated entries, ended by an empty one.
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
        env.emplace_back(e);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& entry : extra) {
        const std::wstring wide = widen(entry);
        // The key keeps its "=", so replacing PATH= leaves PATHEXT= alone. The comparison ignores
        // case, as Windows does for variable names, and a later extra entry replaces an earlier
        // one with the same key.
        const std::wstring key = wide.substr(0, wide.find(L'=') + 1);
        std::erase_if(env, [&](const std::wstring& e) {
            return e.size() >= key.size() && _wcsnicmp(e.c_str(), key.c_str(), key.size()) == 0;
        });
        env.push_back(wide);
    }
    std::wstring out;
    for (const auto& e : env) {
        out += e;
        out.push_back(L'\0');
    }
    // A second null after the last entry marks the end of the block.
    out.push_back(L'\0');
    return out;
}

// Reads until the last write end of the pipe is closed, at which point ReadFile fails and the loop
// ends. It blocks meanwhile, so each pipe gets its own thread.
void drain(HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        return result;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        return result;
    }
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return result;
    }
    // Both pipe ends were created inheritable. The read ends are withdrawn, so the child receives
    // only the ends it writes to.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    // A job of its own, so a time-out can end the program with its children.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job ends whatever still runs in it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    // These strings are named variables because CreateProcessW takes raw pointers into them and
    // may write into the command line buffer.
    std::wstring line = command_line(argv);
    std::wstring env = environment_block(options.extra_env);
    const std::wstring folder = options.working_dir ? widen(*options.working_dir) : std::wstring();
    PROCESS_INFORMATION process{};
    // The child starts suspended so that it is in the job before its first instruction; any
    // process it then starts belongs to the job as well.
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, env.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    // Saved now, since the CloseHandle calls below may overwrite the last error.
    const DWORD start_error = GetLastError();
    // The parent's write ends must go before reading starts. While one stays open, drain never
    // sees the end of the pipe and the joins below would hang.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) {
        CloseHandle(null_in);
    }
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        CloseHandle(job);
        result.err = "cannot start " + argv[0] + " (error " + std::to_string(start_error) + ")";
        return result;
    }
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    result.started = true;

    // Both pipes are drained at the same time as the wait. With no reader, a child that fills one
    // pipe would block and never exit.
    std::thread out_reader([&] { drain(out_read, result.out); });
    std::thread err_reader([&] { drain(err_read, result.err); });
    // A negative time-out becomes zero, and the upper limit is INFINITE - 1, so a very long
    // time-out is never taken for "wait forever". The default of 30 seconds gives 30000.
    const auto ms = std::max<long long>(options.timeout.count(), 0);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::min<long long>(
                                                  ms, INFINITE - 1))) == WAIT_TIMEOUT) {
        result.timed_out = true;
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    // Children that outlive the program keep the pipes open; the job ends them too.
    TerminateJobObject(job, 1);
    // The joins come after the job has ended and before the result is returned, because the
    // threads write into result.out and result.err.
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    // After a time-out exit_code stays -1, rather than the 1 passed to TerminateJobObject.
    if (!result.timed_out && GetExitCodeProcess(process.hProcess, &code)) {
        result.exit_code = static_cast<int>(code);
    }
    CloseHandle(process.hProcess);
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(job);
    return result;
}

bool start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring line = command_line(argv);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    // Closing the handles only gives up our hold on the program; it keeps running.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool shell_open(const std::filesystem::path& path) {
    // The item's own folder becomes the working folder of what is opened; a path without a parent
    // serves as its own.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL));
    return result > 32;  // smaller values are the shell's error codes
}

}  // namespace quillsong

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillsong {
namespace {

// The pointers lead into the strings of `items`, which must outlive the list and stay unchanged.
// The null at the end is what the exec and spawn calls require.
std::vector<char*> to_c_list(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) {
        out.push_back(item.data());
    }
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const auto& entry : extra) {
        const auto eq = entry.find('=');
        // The key includes its "=", so an entry for HOME= does not remove HOMEPAGE=. Here case
        // matters, unlike on Windows.
        const std::string key = entry.substr(0, eq + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        return result;
    }
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe descriptors out of the child. The copies made by dup2 onto 1
    // and 2 do not carry the flag, so those stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (options.working_dir) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so a time-out can end the program with its children.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) below
    // reaches the child and its descendants in that group.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(options.extra_env);
    auto c_args = to_c_list(args);
    auto c_env = to_c_list(env);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc)
    // below.
    const int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The read loop sees the end of a pipe only when every write end is closed, ours included.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::strerror(rc);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // Waits at most one second per round, which also keeps the value within an int. The time
        // left is worked out again at the top of the loop.
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive with data still in the pipe, so it leads to a read as well; the
            // pipe counts as finished only when read returns 0 or a real error.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                // poll skips negative descriptors, and the clean-up loop below uses the same mark
                // to avoid closing one twice.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    if (result.timed_out) {
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // The pipes can close before the program ends; wait for it within what is left of the time.
    while (true) {
        // WNOHANG returns at once while the program still runs, so the deadline can be checked
        // between tries, about every 2 ms.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return result;
        }
        // The timed_out test keeps the group from being killed again; after the kill the loop goes
        // on until the child has been reaped.
        if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
        }
        usleep(2000);
    }
    // A program ended by a signal has no exit status, so exit_code stays -1 for it.
    if (!result.timed_out && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

bool start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return false;
    }
    // Double fork so the program is not left as our zombie child.
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // A new session cuts the program loose from our terminal and its signals.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) {
            // The middle process leaves at once and reports whether the second fork worked. _exit
            // skips the exit handlers and buffered output copied from the parent, which would
            // otherwise run or be written twice.
            _exit(grandchild > 0 ? 0 : 1);
        }
        std::vector<std::string> args = argv;
        auto c_args = to_c_list(args);
        execvp(c_args[0], c_args.data());
        _exit(127);
    }
    int status = 0;
    // Reaps the middle process, a short wait since it exits right after its fork. The program
    // itself is then adopted and reaped by the system.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool shell_open(const std::filesystem::path& /*path*/) {
    return false;
}

}  // namespace quillsong

#endif
