/*
 * Decides whether an update is due by ordering version strings, then names the installer file and
 * starts it. A version text is parsed into normalised parts and compared part by part, from the
 * epoch down to the local label; the update checks are built on that comparison and answer false
 * when a version cannot be parsed. Numbers stay strings throughout, so their length cannot
 * overflow an integer. Starting the installer repeats the digest check and reports failures by
 * throwing RuntimeError.
 */
#include "quillsong/application/services/update_service.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/process.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/http/download_manager.h"
#include "quillsong/user_data/data_dirs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace quillsong {

namespace {

const Logger kLog("quillsong.update");

// Digits without leading zeros, so that numbers of any length compare by length, then text.
std::string normalise_number(std::string_view digits) {
    std::size_t first = 0;
    // Stops before the last digit, so "007" gives "7" and "000" gives "0". Empty input also
    // becomes "0", which lets an absent number compare as zero.
    while (first + 1 < digits.size() && digits[first] == '0') {
        ++first;
    }
    return digits.empty() ? std::string("0") : std::string(digits.substr(first));
}

// Both arguments must come from normalise_number. Without leading zeros the longer number is the
// greater, so "10" beats "9"; at equal length text order is numeric order.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// A parsed version; the members mirror the parts of the scheme described in the header.
struct Version {
    // The "0" defaults make an absent part equal to an explicit zero: "1.0" and "0!1.0" have the
    // same epoch.
    std::string epoch = "0";
    std::vector<std::string> release;  // trailing zeros removed
    bool has_pre = false;
    int pre_rank = 0;  // a < b < rc
    std::string pre_number = "0";
    bool has_post = false;
    std::string post_number = "0";
    bool has_dev = false;
    std::string dev_number = "0";
    bool has_local = false;
    std::vector<std::string> local;  // lower-cased segments
};

// Verbose mode ignores the layout whitespace in the pattern, and caseless mode accepts "1.0RC1". A
// bare "-1" after the release is a post-release number (post_n1), so "1.0-1" means the same as
// "1.0.post1". The pattern is compiled once, on first use.
const Regex& version_pattern() {
    static const Regex pattern(R"(
        ^\s*
        v?
        (?:(?<epoch>[0-9]+)!)?
        (?<release>[0-9]+(?:\.[0-9]+)*)
        (?<pre>
            [-_.]?
            (?<pre_l>alpha|a|beta|b|preview|pre|c|rc)
            [-_.]?
            (?<pre_n>[0-9]+)?
        )?
        (?<post>
            (?:-(?<post_n1>[0-9]+))
            |
            (?:
                [-_.]?
                (?<post_l>post|rev|r)
                [-_.]?
                (?<post_n2>[0-9]+)?
            )
        )?
        (?<dev>
            [-_.]?
            (?<dev_l>dev)
            [-_.]?
            (?<dev_n>[0-9]+)?
        )?
        (?:\+(?<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?
        \s*$
    )",
                               Regex::kCaseless | Regex::kVerbose);
    return pattern;
}

bool is_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Returns nullopt unless the whole text fits the pattern. Different spellings of one version end
// up with equal fields, so the comparison needs no special cases for them.
std::optional<Version> parse_version(std::string_view text) {
    const auto match = version_pattern().full_match(text);
    if (!match) {
        return std::nullopt;
    }
    Version version;
    if (match->matched("epoch")) {
        version.epoch = normalise_number(match->str("epoch"));
    }
    for (const std::string& part : utf8::split(match->str("release"), ".")) {
        version.release.push_back(normalise_number(part));
    }
    // "1.0.0" and "1" both become the single part "1"; "0.0" leaves an empty list, which
    // compare_parsed reads as zeros.
    while (!version.release.empty() && version.release.back() == "0") {
        version.release.pop_back();
    }
    if (match->matched("pre")) {
        version.has_pre = true;
        const std::string label = utf8::to_lower(match->str("pre_l"));
        if (label == "a" || label == "alpha") {
            version.pre_rank = 0;
        } else if (label == "b" || label == "beta") {
            version.pre_rank = 1;
        } else {
            // Takes the remaining labels c, rc, pre and preview, which all rank as release
            // candidates.
            version.pre_rank = 2;
        }
        version.pre_number = normalise_number(match->str("pre_n"));
    }
    if (match->matched("post")) {
        version.has_post = true;
        // The two groups belong to alternative branches of the pattern, so at most one of them
        // holds the number.
        version.post_number = normalise_number(match->matched("post_n1") ? match->str("post_n1")
                                                                         : match->str("post_n2"));
    }
    if (match->matched("dev")) {
        version.has_dev = true;
        version.dev_number = normalise_number(match->str("dev_n"));
    }
    if (match->matched("local")) {
        version.has_local = true;
        std::string local = utf8::to_lower(match->str("local"));
        std::string segment;
        // "Ubuntu-1" is split into "ubuntu" and "1", so the choice of separator has no effect on
        // the order.
        for (char c : local) {
            if (c == '-' || c == '_' || c == '.') {
                version.local.push_back(segment);
                segment.clear();
            } else {
                segment.push_back(c);
            }
        }
        // No separator follows the last segment, so it is added after the loop.
        version.local.push_back(segment);
    }
    return version;
}

// Rank of the pre-release part: a development release without pre- and post-release parts sorts
// before every pre-release of its release; a final release after all of them.
int compare_pre(const Version& a, const Version& b) {
    // Gives 1.0.dev1 rank 0, 1.0a1 rank 1 and 1.0 rank 2. 1.0.post1.dev1 also gets 2, because its
    // dev part belongs to the post-release and not to the release.
    auto rank = [](const Version& v) {
        if (!v.has_pre && !v.has_post && v.has_dev) {
            return 0;
        }
        return v.has_pre ? 1 : 2;
    };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    // Only rank 1 has a label and number to compare; at equal ranks 0 or 2 the later parts decide.
    if (ra != 1) {
        return 0;
    }
    if (a.pre_rank != b.pre_rank) {
        return a.pre_rank < b.pre_rank ? -1 : 1;
    }
    return compare_numbers(a.pre_number, b.pre_number);
}

// Local labels: none sorts first; segments compare pairwise, numbers above words, then the
// longer label is the higher.
int compare_local(const Version& a, const Version& b) {
    if (a.has_local != b.has_local) {
        return a.has_local ? 1 : -1;
    }
    // Two versions without a local label have empty lists, skip the loop and come out equal.
    const std::size_t common = std::min(a.local.size(), b.local.size());
    for (std::size_t i = 0; i < common; ++i) {
        const bool a_number = is_digits(a.local[i]);
        const bool b_number = is_digits(b.local[i]);
        if (a_number != b_number) {
            return a_number ? 1 : -1;
        }
        // Numeric segments compare by value, so "+10" is above "+9", which text order would
        // reverse.
        const int order =
            a_number ? compare_numbers(normalise_number(a.local[i]), normalise_number(b.local[i]))
                     : a.local[i].compare(b.local[i]);
        if (order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    // All shared segments are equal here, so "+a" sorts below "+a.1".
    if (a.local.size() != b.local.size()) {
        return a.local.size() < b.local.size() ? -1 : 1;
    }
    return 0;
}

// The first part that differs decides, so the order of these checks is the precedence of the
// parts. Returns -1, 0 or 1.
int compare_parsed(const Version& a, const Version& b) {
    if (int order = compare_numbers(a.epoch, b.epoch); order != 0) {
        return order;
    }
    const std::size_t parts = std::max(a.release.size(), b.release.size());
    for (std::size_t i = 0; i < parts; ++i) {
        // Parts missing from the shorter release count as zero: 1.2 against 1.2.1 compares "0"
        // with "1" at the third part.
        const std::string& x = i < a.release.size() ? a.release[i] : std::string("0");
        const std::string& y = i < b.release.size() ? b.release[i] : std::string("0");
        if (int order = compare_numbers(x, y); order != 0) {
            return order;
        }
    }
    if (int order = compare_pre(a, b); order != 0) {
        return order;
    }
    // Presence is tested before the number, because 1.0 and 1.0.post0 both hold post number "0"
    // and yet the second is higher.
    if (a.has_post != b.has_post) {
        return a.has_post ? 1 : -1;
    }
    if (int order = compare_numbers(a.post_number, b.post_number); order != 0) {
        return order;
    }
    // The reverse of the post-release rule: a development build comes before what it leads up to,
    // so 1.0a1.dev2 is below 1.0a1.
    if (a.has_dev != b.has_dev) {
        return a.has_dev ? -1 : 1;
    }
    if (int order = compare_numbers(a.dev_number, b.dev_number); order != 0) {
        return order;
    }
    return compare_local(a, b);
}

// Neither slash nor backslash is accepted, so a name built from these characters stays a single
// path part.
bool is_file_name_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+';
}

// The program's full path as found on the PATH (or as given when it holds a slash); empty when
// there is no such executable file.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    }
    const char* path = std::getenv("PATH");
    // An empty PATH entry stands for the current directory, as in a POSIX shell.
    for (const std::string& folder : utf8::split(path ? path : "/usr/bin:/bin", ":")) {
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

// The sign tells how `a` stands to `b`. nullopt means that at least one text is not a version,
// which callers must keep apart from 0 (equal).
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto first = parse_version(a);
    const auto second = parse_version(b);
    if (!first || !second) {
        return std::nullopt;
    }
    return compare_parsed(*first, *second);
}

bool is_valid_version(std::string_view version) {
    return parse_version(version).has_value();
}

UpdateService::UpdateService() : UpdateService(user_data::data_root() / "updates") {}

UpdateService::UpdateService(std::filesystem::path download_dir,
                             std::vector<std::string> installer_opener)
    : download_dir_(std::move(download_dir)), installer_opener_(std::move(installer_opener)) {}

// The version passes through file_name_version first, so its text cannot lead out of the download
// folder. The same version gives the same path each time.
std::filesystem::path UpdateService::build_download_path(const UpdateMetadata& metadata) const {
    return download_dir_ / ("quillsong-" + file_name_version(metadata.latest_version) + ".exe");
}

bool UpdateService::is_force_update(const UpdateMetadata& metadata) {
    return metadata.force_update || metadata.update_required;
}

// The arguments are swapped for the comparison, so a positive order means `latest` is higher. An
// equal or unreadable version gives false.
bool UpdateService::is_newer_version(std::string_view current, std::string_view latest) {
    const auto order = compare_versions(latest, current);
    return order && *order > 0;
}

bool UpdateService::is_below_minimum(std::string_view current, std::string_view minimum) {
    // An empty minimum means that no lower limit is set.
    if (minimum.empty()) {
        return false;
    }
    const auto order = compare_versions(current, minimum);
    return order && *order < 0;
}

// Judges by the version numbers alone; the metadata's force and required flags are not read here.
bool UpdateService::justifies_update(const UpdateMetadata& metadata) {
    return is_newer_version(metadata.current_version, metadata.latest_version) ||
           is_below_minimum(metadata.current_version, metadata.min_version);
}

bool UpdateService::is_usable_download_url(std::string_view url) {
    return DownloadManager::is_allowed_url(url);
}

std::string UpdateService::format_bytes(std::int64_t n) {
    if (n <= 0) {
        return "-";
    }
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n);
    std::size_t unit = 0;
    // The second condition keeps the index inside the table, so sizes past the last unit stay in
    // TB. 1536 bytes take one step and print as "1.50 KB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
    } else {
        std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    }
    return text;
}

// Drops unsafe characters instead of replacing them: "1.2/3 beta" becomes "1.23beta".
std::string UpdateService::file_name_version(std::string_view version) {
    std::string kept;
    for (char c : utf8::trim(version)) {
        if (is_file_name_safe(c)) {
            kept.push_back(c);
        }
    }
    if (kept.size() > 64) {
        // Only ASCII characters were kept, so cutting at 64 bytes cannot split one.
        kept.resize(64);
    }
    // Only dots would make no useful name (and "." or ".." must never become a path part).
    if (kept.find_first_not_of('.') == std::string::npos) {
        // Also reached when no character was kept, since the search finds nothing in an empty
        // string.
        return "latest";
    }
    return kept;
}

void UpdateService::start_installer(const std::filesystem::path& installer,
                                    std::string_view expected_sha256) const {
    // With an error code the file check returns false on a file system error instead of throwing,
    // so that case ends in the same RuntimeError as a missing file.
    std::error_code error;
    if (installer.empty() || !std::filesystem::is_regular_file(installer, error)) {
        throw RuntimeError("Downloaded installer not found.");
    }
    // Checked again right before the start: the file on disk is what runs, whatever happened to
    // it since the download was verified.
    if (!DownloadManager::verify_sha256(installer, expected_sha256)) {
        kLog.error("Installer %s does not match the expected digest; not started",
                   installer.filename().string().c_str());
        throw RuntimeError("Package verification failed");
    }
    // An absolute path still names the same file if the program that opens it uses another working
    // directory.
    const std::filesystem::path absolute = std::filesystem::absolute(installer);
    // An empty opener command selects the system shell; otherwise the command below is run with
    // the installer as its last argument.
    if (installer_opener_.empty()) {
        // Windows: the shell runs the installer, as a double click on it would.
        if (!shell_open(absolute)) {
            kLog.error("The shell did not start the installer %s",
                       absolute.filename().string().c_str());
            throw RuntimeError("Installer could not be started");
        }
        kLog.info("Installer %s started", absolute.filename().string().c_str());
        return;
    }
    std::vector<std::string> argv = installer_opener_;
    argv.push_back(absolute.string());
    // start_detached reports only a failed fork, so a missing opener is caught here.
    if (find_program(argv.front()).empty() || !start_detached(argv)) {
        kLog.error("Could not start the installer with %s", argv.front().c_str());
        throw RuntimeError("Installer could not be started");
    }
    kLog.info("Installer %s started", absolute.filename().string().c_str());
}

// The command, without the installer path, that opens a file with the platform's default handler.
// An empty list makes start_installer take its shell branch.
std::vector<std::string> UpdateService::default_installer_opener() {
#if defined(__APPLE__)
    return {"open"};
#elif defined(_WIN32)
    return {};  // the shell's own "open" (shell_open)
#else
    return {"xdg-open"};
#endif
}

}  // namespace quillsong
