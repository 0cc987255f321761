#pragma once

// Test helpers shared by every test program: a scoped environment variable, and a scoped home
// folder so data folders, pointer files and the install flag land in a temporary place.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillsong::testing {

// Sets (or with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string key, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string key_;
    std::optional<std::string> previous_;
};

// A fresh temporary folder, removed with its contents at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// HOME points at a temporary folder for the life of the object.
class ScopedHome {
  public:
    ScopedHome() : env_("HOME", folder_.path().string()) {}
    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    TempFolder folder_;
    ScopedEnv env_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
// `digits` random lower-case hex digits, for tokens and names the fakes make up.
std::string random_hex(std::size_t digits);
std::string read_text(const std::filesystem::path& path);
// The paths directly inside `folder`; empty when it does not exist.
std::set<std::filesystem::path> entries_of(const std::filesystem::path& folder);
// "http://127.0.0.1:PORT" where every connection is refused. The port stays bound (without
// listening) for the life of the process, so a server of another test started in parallel can
// never take it over and answer in its place.
std::string refused_base_url();
// Starts `argv` without waiting for it: the current environment with `env` ("KEY=value") in place
// of the variables it names, standard output and error into the given files (created or
// emptied). The child's pid, for waitpid and kill; -1 when it cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& out = "/dev/null",
                    const std::filesystem::path& err = "/dev/null");

}  // namespace quillsong::testing
