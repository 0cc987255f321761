/*
 * Starts programs from an argument list, either captured or detached. run_process() spawns the
 * child with both outputs on pipes, drains them together until they close or time runs out, then
 * reaps the child under the same deadline. start_detached() forks twice and keeps no link to the
 * program. Both hand exec NULL-terminated pointer lists made by to_c_list().
 */
#include "quillsong/common/process.h"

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

// The pointers refer to the strings' own storage, so `items` must outlive the result and stay
// unchanged while it is used.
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
        // The key keeps its "=", so an entry for "PATH=" replaces PATH but leaves a variable named
        // PATHEXT alone. With a repeated key the last entry wins.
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
    // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
    // makes as descriptors 1 and 2 lack the flag and stay open there.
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
    // Standard input is empty, so a program that reads it gets end of file instead of waiting.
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
    // Group 0 means a new group whose number is the child's own pid, which kill(-pid) below relies
    // on.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(options.extra_env);
    auto c_args = to_c_list(args);
    auto c_env = to_c_list(env);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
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
    // Both pipes are read in one loop, because a program that fills one pipe blocks until somebody
    // empties it.
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // Waits at most a second at a time: with 30000 ms left it waits 1000, with 200 left it
        // waits 200.
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe is marked with descriptor -1, which poll ignores. POLLHUP also leads
            // to a read, since data may still be in the pipe after the writer has gone.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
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
        // The negative pid signals the whole process group.
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // The pipes can close before the program ends; wait for it within what is left of the time.
    while (true) {
        // WNOHANG keeps the wait from blocking, so the deadline can be checked about every 2 ms.
        // After a kill the loop still runs until the child is reaped.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
        }
        usleep(2000);
    }
    // A program ended by a signal or by the time-out keeps the exit code -1.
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
        // A new session takes the program away from this process's terminal and process group.
        setsid();
        const pid_t grandchild = fork();
        // Covers both outcomes in the middle process: a positive pid exits with 0, a failed fork
        // with 1. _exit skips exit handlers and stdio buffers inherited from the parent.
        if (grandchild != 0) {
            _exit(grandchild > 0 ? 0 : 1);
        }
        std::vector<std::string> args = argv;
        auto c_args = to_c_list(args);
        execvp(c_args[0], c_args.data());
        _exit(127);
    }
    int status = 0;
    // This wait is short, because the middle process exits right after its fork.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillsong
