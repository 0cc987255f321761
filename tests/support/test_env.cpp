/*
 * Helpers that change the process or the disk for one test and put it back, plus a refusing
 * loopback address and a way to start a child program. The guards do their work in the constructor
 * and undo it in the destructor, so two guards on one variable must end in the reverse order of
 * their start. Environment changes reach the whole process and each child started afterwards, so
 * no other thread should read the environment while a guard starts or ends.
 */
#include "support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quillsong::testing {

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv gave. An unset variable leaves previous_ empty, which the destructor tells
    // apart from an empty value.
    if (const char* old = std::getenv(key_.c_str())) {
        previous_ = old;
    }
    if (value) {
        setenv(key_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(key_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(key_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(key_.c_str());
    }
}

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillsong_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer that ends in
    // a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = name.data();
}

TempFolder::~TempFolder() {
    // With an error code, a failed removal is dropped instead of being thrown out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string random_hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) {
        out.push_back(kHex[device() % 16]);
    }
    return out;
}

std::set<std::filesystem::path> entries_of(const std::filesystem::path& folder) {
    std::set<std::filesystem::path> entries;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            entries.insert(entry.path());
        }
    }
    return entries;
}

std::string refused_base_url() {
    // A socket bound to a port but not listening refuses every connection to it; it is never
    // closed, so the port cannot be handed to anyone else while the tests run.
    static const std::string url = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            throw std::runtime_error("cannot create a socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname then reads back which one it was.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind a socket");
        }
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }();
    return url;
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& out, const std::filesystem::path& err) {
    const auto name_of = [](const std::string& entry) {
        // Keeps the equals sign: "HOME=/tmp/a" gives "HOME=", which does not match a longer name
        // such as "HOMEPAGE=".
        return entry.substr(0, entry.find('=') + 1);
    };
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool overridden = false;
        for (const std::string& mine : env) {
            overridden |= name_of(entry) == name_of(mine);
        }
        if (!overridden) {
            env_text.push_back(entry);
        }
    }
    std::vector<char*> env_ptrs;
    for (auto& entry : env_text) {
        // These pointers lead into the strings of env_text, so it must not grow or change from
        // here until the spawn.
        env_ptrs.push_back(entry.data());
    }
    env_ptrs.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    std::vector<char*> argv_ptrs;
    for (auto& arg : argv_text) {
        argv_ptrs.push_back(arg.data());
    }
    argv_ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns an error number,
    // with 0 for success.
    const int failed =
        posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

}  // namespace quillsong::testing
