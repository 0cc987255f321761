/*
 * Scoped changes to a test's environment and disk, with small file helpers beside them. ScopedEnv
 * and TempFolder act in the constructor and undo it in the destructor, so a test that returns
 * early on a failed assertion still cleans up. Text is written and read in binary mode, so its
 * bytes come back unchanged.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace quillsong::testing {

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
    // Copied because the setenv or unsetenv below may invalidate getenv's pointer. A variable set
    // to "" counts as set, so the destructor restores it rather than removing it.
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
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = name.data();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // directory_iterator would throw on a missing folder.
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            entries.insert(entry.path());
        }
    }
    return entries;
}

}  // namespace quillsong::testing
