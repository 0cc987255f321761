#pragma once

// The rules of a software update: which versions justify one, where the installer is stored, how
// sizes are shown, and the start of a verified installer.
//
// Version texts follow the usual dotted scheme of Python packages: an optional "v", an optional
// epoch ("1!"), numeric release parts ("1.2.10"), then optional pre-release ("a1", "b2", "rc1"),
// post-release (".post1") and development (".dev3") parts and a local label ("+build.7");
// surrounding blanks are ignored and letters may be of any case. Release parts compare as
// numbers from the left, so 1.10 is higher than 1.9, and missing parts count as zero (1.2 equals
// 1.2.0). Any other text, the empty text included, is not a valid version, and every comparison
// involving one answers false.
//
// One UpdateService is created with the main window. It holds only its download folder and the
// opener command, never changes them, and every member may be called from any thread.

#include "quillsong/application/dto/update_metadata.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// <0, 0 or >0 as `a` is lower than, equal to or higher than `b`; nothing when either is not a
// valid version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
bool is_valid_version(std::string_view version);

class UpdateService {
  public:
    // The download folder is the data root of this moment + "updates" (not created here: the
    // download creates it when needed). The installer is opened with default_installer_opener().
    UpdateService();
    // A chosen download folder and opener command (tests; other platforms).
    explicit UpdateService(std::filesystem::path download_dir,
                           std::vector<std::string> installer_opener = default_installer_opener());

    const std::filesystem::path& download_dir() const { return download_dir_; }

    // download folder + "quillsong-" + version + ".exe", where version is the latest version
    // trimmed and reduced to the characters safe in one file name (letters, digits, ".", "-",
    // "_", "+"), or "latest" when nothing is left. The result always lies directly in the
    // download folder, whatever the server sent.
    std::filesystem::path build_download_path(const UpdateMetadata& metadata) const;

    // `force_update` or `update_required`.
    static bool is_force_update(const UpdateMetadata& metadata);
    // `latest` strictly higher than `current`; false when either is not a valid version.
    static bool is_newer_version(std::string_view current, std::string_view latest);
    // False when `minimum` is empty; otherwise `current` strictly lower than `minimum`; false
    // when either is not a valid version.
    static bool is_below_minimum(std::string_view current, std::string_view minimum);
    // The versions justify the offer: the latest is newer, or the current is below the minimum.
    // The window opens no dialog (and logs a warning) when this is false.
    static bool justifies_update(const UpdateMetadata& metadata);
    // An address the download will accept: an "https://" address, or plain "http://" to this
    // machine (127.0.0.1, localhost, [::1]); scheme in any case. Plain http to other hosts and
    // other schemes (file, ftp, ...) are refused: the installer is never fetched in the clear.
    static bool is_usable_download_url(std::string_view url);

    // "-" for n <= 0; otherwise the size in the largest of "B", "KB", "MB", "GB", "TB" (steps of
    // 1024) that keeps the number at or above 1, capped at TB: "512 B", "1.50 KB", "1.00 MB".
    static std::string format_bytes(std::int64_t n);

    // The part of a version text kept for a file name: trimmed, only letters, digits, ".", "-",
    // "_" and "+", at most 64 characters; "latest" when nothing is left.
    static std::string file_name_version(std::string_view version);

    // Starts the downloaded installer, detached and without a shell: the opener command followed
    // by the installer's absolute path as one argument. The installer is checked against
    // `expected_sha256` (case and surrounding blanks ignored) first and is never started when the
    // digest does not match or is empty. Does not create the install flag (the caller does that
    // first). Throws RuntimeError "Downloaded installer not found." when the file is missing,
    // "Package verification failed" on a digest mismatch and "Installer could not be started"
    // when the opener cannot be run.
    void start_installer(const std::filesystem::path& installer,
                         std::string_view expected_sha256) const;

    // How an installer is opened on this system: "open" on macOS, nothing on Windows (an empty
    // opener means the shell's default "open" action on the file, which runs the installer),
    // "xdg-open" elsewhere.
    static std::vector<std::string> default_installer_opener();

  private:
    std::filesystem::path download_dir_;
    std::vector<std::string> installer_opener_;
};

}  // namespace quillsong
