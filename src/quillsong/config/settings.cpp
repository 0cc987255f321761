/*
 * Builds the process-wide Settings from the environment and holds the runtime API key beside it.
 * Settings::load merges the ".env" file first, then reads each variable through the env_ helpers,
 * which turn absent or unparsable text into a fallback. Values out of range are collected as
 * problems rather than thrown, and check_setting_bounds later turns the collected list into one
 * error. init_settings runs the load once for the process, and constants() goes through settings()
 * so that it sees the merged environment too.
 */
#include "quillsong/config/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/env_file.h"
#include "quillsong/config/resource_path.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong::config {
namespace {

// Guards g_runtime_key alone. Readers get a copy made under the lock, never a reference to the
// shared string.
std::mutex g_runtime_key_mutex;
std::string g_runtime_key;

// g_settings is assigned only inside the call_once of init_settings and is not replaced
// afterwards, so the references handed out stay valid while the program runs.
std::once_flag g_settings_once;
std::unique_ptr<Settings> g_settings;

std::optional<std::string> env_raw(const char* key) {
    return get_env(key);
}

// The ranges of the numeric settings: a value outside its range is refused at start (a value
// that does not parse keeps its default, as every number does).
struct IntRange {
    const char* key;
    long long min;
    long long max;
};
// load() walks this table by index beside its sizes and clamped arrays, so the order base, min,
// max must be the same in all three.
constexpr IntRange kChunkSizeRange[] = {
    {"CHUNK_BASE_MAX", 20, 20000}, {"CHUNK_MIN", 20, 20000}, {"CHUNK_MAX", 20, 20000}};
constexpr IntRange kMaxCharsRange{"MAX_CHARS", 1, 1000000};
constexpr IntRange kChunkStoreRange{"CHUNK_STORE_MAX_MB", 0, 1048576};
constexpr IntRange kImportRange{"IMPORT_MAX_MB", 1, 4096};
constexpr IntRange kConcurrencyRange{"SYNTH_CONCURRENCY", 1, kMaxSynthConcurrency};
constexpr IntRange kRpmRange{"SYNTH_MAX_RPM", 0, 1000000};
constexpr IntRange kAuthRanges[] = {{"AUTH_API_TIMEOUT_SECONDS", 1, 600},
                                    {"AUTH_REFRESH_THRESHOLD_SECONDS", 0, 86400},
                                    {"AUTH_HEARTBEAT_INTERVAL_SECONDS", 5, 86400}};
constexpr const char* kRejectedChunkChoices[] = {"continue", "stop"};

// %g keeps the message short: 1.5 prints as "1.5", where std::to_string would give "1.500000".
std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Only records a problem and leaves the value alone. Callers pass the number as parsed, before
// clamping, so that the message shows what was configured.
void check_range(const IntRange& range, long long value, std::vector<std::string>& problems) {
    if (value < range.min || value > range.max) {
        problems.push_back(std::string(range.key) + "=" + std::to_string(value) +
                           " is out of range (" + std::to_string(range.min) + " to " +
                           std::to_string(range.max) + ")");
    }
}

}  // namespace

// The fallback stands in for an absent variable only; one that is set but blank yields the empty
// text.
std::string env_text(const char* key, std::string_view fallback) {
    const auto value = env_raw(key);
    return value ? utf8::trim(*value) : std::string(fallback);
}

long long env_int(const char* key, long long fallback) {
    const auto value = env_raw(key);
    if (!value) {
        return fallback;
    }
    const std::string text = utf8::trim(*value);
    if (text.empty()) {
        return fallback;
    }
    std::size_t pos = 0;
    std::string digits = text;
    if (digits[0] == '+' || digits[0] == '-') {
        pos = 1;
    }
    // A sign with nothing after it is not a number.
    if (pos >= digits.size()) {
        return fallback;
    }
    // An underscore must stand between two digits: "1_000" passes, while "_1", "1_" and "1__0"
    // give the fallback.
    for (std::size_t i = pos; i < digits.size(); ++i) {
        // Python's int() accepts "1_000"; plain digits otherwise.
        if (!(digits[i] >= '0' && digits[i] <= '9') &&
            !(digits[i] == '_' && i > pos && i + 1 < digits.size() && digits[i + 1] != '_')) {
            return fallback;
        }
    }
    std::erase(digits, '_');
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number. A number too large for long long gives the fallback, not the largest
    // value.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(digits.c_str(), &end, 10);
    if (errno != 0 || end == digits.c_str() || *end != '\0') {
        return fallback;
    }
    return parsed;
}

double env_float(const char* key, double fallback) {
    const auto value = env_raw(key);
    if (!value) {
        return fallback;
    }
    const std::string text = utf8::trim(*value);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    // The whole text must be consumed, so "1.5x" gives the fallback. "nan" and "inf" do parse and
    // an overflow comes back as infinity, so callers must deal with values that are not finite.
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
        return fallback;
    }
    // strtod also reads hexadecimal floats, which Python's float() does not.
    if (text.find_first_of("xX") != std::string::npos) {
        return fallback;
    }
    return parsed;
}

bool parse_bool_text(std::string_view value) {
    const std::string v = utf8::to_lower(utf8::trim(value));
    return v == "1" || v == "true" || v == "yes" || v == "y" || v == "on";
}

bool env_bool(const char* key, bool fallback) {
    const auto value = env_raw(key);
    // The fallback is passed through the same parser as "1" or "0". A variable that is set to
    // anything unrecognised, or to blank text, is false even when the fallback is true.
    return parse_bool_text(value ? *value : (fallback ? "1" : "0"));
}

std::unique_ptr<Settings> Settings::load(const LoadOptions& options) {
    auto s = std::make_unique<Settings>();
    s->project_root = options.project_root.empty() ? program_folder() : options.project_root;

    std::filesystem::path env_path = s->project_root / ".env";
    // The choice is between whole files: the packaged one is considered only when the program
    // folder has none, and the two are not combined.
    if (!std::filesystem::exists(env_path)) {
        const auto packaged = resource_folder_for(s->project_root) / "quillsong" / ".env";
        if (std::filesystem::exists(packaged)) {
            env_path = packaged;
        }
    }
    s->env_path = env_path;
    // Must come before the reads below, because they see the file's values only through the
    // process environment.
    if (std::filesystem::exists(env_path)) {
        merge_env_file(env_path);
    }

    s->gemini_api_key = env_text("GEMINI_API_KEY", "");
    // The model catalogue's default speech model (presets sit above the settings).
    s->default_model = env_text("DEFAULT_MODEL", "gemini-3.8-flash-tts");
    // The model catalogue's defaults of the text uses (a test keeps the two in step).
    s->text_model = env_text("TEXT_MODEL", "gemini-3.8-flash");
    s->rewrite_model = env_text("REWRITE_MODEL", "gemini-3.5-flash-lite");
    std::vector<std::string>& problems = s->setting_problems;
    const std::string on_rejected = utf8::to_lower(env_text("ON_REJECTED_CHUNK", "continue"));
    if (std::find(std::begin(kRejectedChunkChoices), std::end(kRejectedChunkChoices),
                  on_rejected) == std::end(kRejectedChunkChoices)) {
        problems.push_back("ON_REJECTED_CHUNK=" + on_rejected +
                           " is not one of its values (continue, stop)");
    }
    // An unknown choice has already been recorded as a problem and continues here as "continue".
    s->on_rejected_chunk = on_rejected == "stop" ? "stop" : "continue";
    s->default_voice = env_text("DEFAULT_VOICE", "Puck");
    const long long store_mb = env_int("CHUNK_STORE_MAX_MB", 2048);
    // The pattern for the numbers below: check the raw value, then store it clamped.
    // SYNTH_CONCURRENCY=50 records a problem and stores 32. Clamping as long long first also keeps
    // the casts to int from cutting off high bits.
    check_range(kChunkStoreRange, store_mb, problems);
    s->chunk_store_max_mb = std::clamp(store_mb, kChunkStoreRange.min, kChunkStoreRange.max);
    const long long concurrency = env_int("SYNTH_CONCURRENCY", 4);
    check_range(kConcurrencyRange, concurrency, problems);
    s->synth_concurrency =
        static_cast<int>(std::clamp(concurrency, kConcurrencyRange.min, kConcurrencyRange.max));
    const long long rpm = env_int("SYNTH_MAX_RPM", 0);
    check_range(kRpmRange, rpm, problems);
    s->synth_max_rpm = static_cast<int>(std::clamp(rpm, kRpmRange.min, kRpmRange.max));
    const long long import_mb = env_int("IMPORT_MAX_MB", 256);
    check_range(kImportRange, import_mb, problems);
    s->import_max_mb = static_cast<int>(std::clamp(import_mb, kImportRange.min, kImportRange.max));
    s->prices_file = env_text("PRICES_FILE", "");
    // Dollar amounts: 0 to a million (NaN fails the comparison too).
    for (auto [key, fallback, field] : {std::tuple{"MAX_COST_USD", 0.0, &s->max_cost_usd},
                                        {"CONFIRM_COST_USD", 1.0, &s->confirm_cost_usd}}) {
        // Text that does not parse takes the fallback and is no problem. -5 is reported and stored
        // as 0, "inf" is reported and stored as 1000000, and "nan" is reported and stored as the
        // fallback.
        const double value = env_float(key, fallback);
        if (!(value >= 0.0 && value <= 1e6)) {
            // Quotes the variable's own text rather than the parsed number, so the message shows
            // the value as it was written.
            problems.push_back(std::string(key) + "=" + utf8::trim(env_text(key, "")) +
                               " is out of range (0 to 1000000)");
        }
        *field = std::clamp(std::isnan(value) ? fallback : value, 0.0, 1e6);
    }
    s->listen = utf8::to_lower(env_text("LISTEN", ""));
    // Blank is accepted and stays blank, so it can be told apart from an explicit choice.
    if (!s->listen.empty() && s->listen != "repair" && s->listen != "flag" && s->listen != "off") {
        problems.push_back("LISTEN=" + s->listen + " is not one of its values (repair, flag, off)");
    }
    s->listen_model = env_text("LISTEN_MODEL", "");
    s->listen_max_error = env_text("LISTEN_MAX_ERROR", "");
    if (!s->listen_max_error.empty()) {
        // The fallback of -1 lies outside the range on purpose: text that does not parse, such as
        // "abc", is reported here instead of quietly taking a default. The setting itself stays as
        // text.
        const double max_error = env_float("LISTEN_MAX_ERROR", -1.0);
        if (!(max_error > 0.0 && max_error <= 1.0)) {
            problems.push_back("LISTEN_MAX_ERROR=" + s->listen_max_error +
                               " is out of range (above 0, at most 1)");
        }
    }
    s->log_json = env_bool("LOG_JSON", true);
    const long long max_chars = env_int("MAX_CHARS", 1200);
    check_range(kMaxCharsRange, max_chars, problems);
    s->max_chars = static_cast<int>(std::clamp(max_chars, kMaxCharsRange.min, kMaxCharsRange.max));
    // Only validates; read_constants reads these variables again for use. Taking the range's
    // minimum as the fallback lets absent and unparsable values pass the check.
    for (const IntRange& range : kAuthRanges) {
        check_range(range, env_int(range.key, range.min), problems);  // absent: in range
    }

    const auto root = user_data::data_root();
    if (options.create_data_folders) {
        user_data::ensure_structure(root);
    }
    // Written without folders_mutex_, since no other thread can hold this object before load()
    // returns.
    s->artifacts_dir_ = root;
    s->audio_dir_ = root / "audio";
    s->traces_dir_ = root / "traces";
    s->logs_dir_ = root / "logs";

    const long long sizes[] = {env_int("CHUNK_BASE_MAX", 650), env_int("CHUNK_MIN", 280),
                               env_int("CHUNK_MAX", 900)};
    int clamped[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        check_range(kChunkSizeRange[i], sizes[i], problems);
        clamped[i] =
            static_cast<int>(std::clamp(sizes[i], kChunkSizeRange[i].min, kChunkSizeRange[i].max));
    }
    // Compares the values as configured, before clamping. CHUNK_MIN=1000 with CHUNK_MAX=900 passes
    // both range checks and is caught only here. The pair is recorded but not reordered, so the
    // policy below keeps 1000 and 900.
    if (sizes[1] > sizes[2]) {
        problems.push_back("CHUNK_MIN=" + std::to_string(sizes[1]) + " is above CHUNK_MAX=" +
                           std::to_string(sizes[2]) + " (CHUNK_MIN must not exceed CHUNK_MAX)");
    }
    const double ratio = env_float("CHUNK_MIN_RATIO", 0.6);
    if (!(ratio >= 0.0 && ratio <= 1.0)) {
        problems.push_back("CHUNK_MIN_RATIO=" + number_text(ratio) + " is out of range (0 to 1)");
    }
    // Filled by position, so the order must follow the fields of AdaptiveChunkPolicy; swapping two
    // of the ints would still compile. A ratio that is not finite becomes 0.6, because clamp would
    // let NaN through.
    s->adaptive_policy = AdaptiveChunkPolicy{
        clamped[0],
        clamped[1],
        clamped[2],
        std::isfinite(ratio) ? std::clamp(ratio, 0.0, 1.0) : 0.6,
        env_bool("CHUNK_PREFER_SENTENCE", true),
        env_bool("CHUNK_AVOID_COMMA", true),
    };
    return s;
}

// Kept apart from load() so that every problem is gathered first and named in a single message.
void check_setting_bounds(const Settings& settings) {
    if (!settings.setting_problems.empty()) {
        throw InvalidArgumentError(
            "Settings refused: " + utf8::join(settings.setting_problems, "; ") + ".");
    }
}

// Returns a copy, because a reference would outlive the lock and could be read while
// sync_data_paths writes. The other folder getters do the same.
std::filesystem::path Settings::artifacts_dir() const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return artifacts_dir_;
}

std::filesystem::path Settings::audio_dir() const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return audio_dir_;
}

std::filesystem::path Settings::traces_dir() const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return traces_dir_;
}

std::filesystem::path Settings::logs_dir() const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return logs_dir_;
}

void Settings::sync_data_paths() {
    // The root is resolved before the lock is taken, so readers wait only for the assignments.
    // Each getter locks by itself, so two calls in a row can fall on either side of this update.
    const auto root = user_data::data_root();
    std::lock_guard<std::mutex> lock(folders_mutex_);
    artifacts_dir_ = root;
    audio_dir_ = root / "audio";
    traces_dir_ = root / "traces";
    logs_dir_ = root / "logs";
}

std::string Settings::require_api_key() const {
    // Fetched once into a local, so the key tested is the key returned even if another thread
    // changes it in between.
    std::string key = get_runtime_api_key();
    if (!key.empty()) {
        return key;
    }
    if (!gemini_api_key.empty()) {
        return gemini_api_key;
    }
    throw RuntimeError(kMissingApiKeyMessage);
}

Settings& init_settings(const LoadOptions& options) {
    // A load that throws leaves the flag unset, so the next caller tries again.
    std::call_once(g_settings_once, [&options] { g_settings = Settings::load(options); });
    return *g_settings;
}

Settings& settings() {
    return init_settings({});
}

void set_runtime_api_key(std::string_view key) {
    // Trimming happens outside the lock, which then covers only the move. Blank text trims to
    // nothing and so clears the key.
    std::string trimmed = utf8::trim(key);
    std::lock_guard<std::mutex> lock(g_runtime_key_mutex);
    g_runtime_key = std::move(trimmed);
}

std::string get_runtime_api_key() {
    std::lock_guard<std::mutex> lock(g_runtime_key_mutex);
    return g_runtime_key;
}

// Reads the environment afresh at each call and does not clamp: an AUTH_API_TIMEOUT_SECONDS of 0
// arrives here as 0, while load() records it as a problem. Filled by position, in the field order
// of AppConstants.
AppConstants read_constants() {
    return AppConstants{
        env_text("APP_VERSION", kDefaultAppVersion),
        env_text("AUTH_API_BASE_URL", kDefaultAuthApiBaseUrl),
        env_int("AUTH_API_TIMEOUT_SECONDS", 15),
        env_bool("AUTH_AUTO_LOGIN_ENABLED", true),
        env_int("AUTH_REFRESH_THRESHOLD_SECONDS", 300),
        env_int("AUTH_HEARTBEAT_INTERVAL_SECONDS", 60),
    };
}

const AppConstants& constants() {
    // A function-local static is initialised once even when threads race. If settings() throws, it
    // stays uninitialised and the next call tries again.
    static const AppConstants instance = [] {
        settings();  // ".env" is merged first
        return read_constants();
    }();
    return instance;
}

}  // namespace quillsong::config
