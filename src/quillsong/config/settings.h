#pragma once

// Process-wide settings, read once from the environment after an optional ".env" file has been
// merged into it (the real environment wins). Also the runtime API key and the read-only
// constants of the account and update code.
//
// Threads: `settings()` and `constants()` are built on first use (thread-safe). The runtime API
// key and the folder fields of Settings are written on the UI thread and read by workers; each
// write replaces the whole value under a lock, so a reader sees the old or the new value.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::config {

// Size policy of chunking.
struct AdaptiveChunkPolicy {
    int base_max_chars = 650;
    int min_chars = 260;
    int max_chars = 900;
    double min_ratio = 0.55;
    bool prefer_sentence = true;
    bool avoid_comma_split = true;
};

// Audio configuration of one synthesis run.
struct TTSConfig {
    std::string model;
    std::string voice_name;  // a prebuilt voice's name or a designed voice's "voice_..." id
    // speechConfig.languageCode ("km-KH", "en-US") when the run's language is fixed and the model
    // takes the field; empty: not sent.
    std::string language_code;
    // A designed voice's description (from the data folder's designed voices); empty otherwise.
    std::string voice_description;
    int sample_rate = 24000;
    int channels = 1;
    int sample_width = 2;
};

// Environment parse rules. Values are trimmed; text defaults apply only when the variable is
// absent; numbers fall back to the default when they do not parse; booleans are true exactly for
// "1", "true", "yes", "y", "on" (any case).
std::string env_text(const char* key, std::string_view fallback);
long long env_int(const char* key, long long fallback);
double env_float(const char* key, double fallback);
bool env_bool(const char* key, bool fallback);
bool parse_bool_text(std::string_view value);

struct LoadOptions {
    // The program folder; empty means the running executable's folder (config::program_folder).
    std::filesystem::path project_root;
    // Whether the data root and its sub-folders are created (user_data::ensure_structure). A
    // program that only reads passes false, so that it writes nothing at all.
    bool create_data_folders = true;
};

class Settings {
  public:
    // Merges ".env", reads the environment, resolves the data root and (unless told otherwise)
    // creates its sub-folders. ".env" is the program folder's when it exists, else the one among
    // the resources (config::resource_folder_for(program folder) / "quillsong" / ".env") when
    // that exists.
    static std::unique_ptr<Settings> load(const LoadOptions& options = {});

    std::filesystem::path project_root;  // the program folder
    std::filesystem::path env_path;      // the ".env" chosen; the program folder's if none exists
    std::string gemini_api_key;
    std::string default_model;  // DEFAULT_MODEL: the speech model
    std::string text_model;     // TEXT_MODEL: adaptation, image text, transcription
    std::string rewrite_model;  // REWRITE_MODEL: the narration rewrite and video prompts
    // ON_REJECTED_CHUNK: "continue" (assemble the final and report the rejected chunks) or "stop"
    // (end the run as failed at the first rejected chunk, keeping the chunks made so far).
    std::string on_rejected_chunk = "continue";
    std::string default_voice;
    // CHUNK_STORE_MAX_MB: size cap of the chunk store that lets runs reuse unchanged chunks
    // (least recently used chunks go first); 0 keeps none.
    long long chunk_store_max_mb = 2048;
    // SYNTH_CONCURRENCY: speech requests a run keeps in flight at once (1 to 32); 1 sends the
    // chunks one after another.
    int synth_concurrency = 4;
    // The listening check, as written in the environment; a run validates them before it sends
    // anything. LISTEN: "repair" (default), "flag" or "off". LISTEN_MODEL: the text model that
    // transcribes each take (empty: the model catalogue's transcription model). LISTEN_MAX_ERROR:
    // the character error rate a take may have (above 0, at most 1; empty: 0.15).
    std::string listen;
    std::string listen_model;
    std::string listen_max_error;
    // SYNTH_MAX_RPM: the most speech requests a run starts per minute; 0 (the default) sets no
    // cap.
    int synth_max_rpm = 0;
    // PRICES_FILE: a JSON price table that replaces or adds entries of the compiled-in one;
    // empty: the compiled-in table alone.
    std::filesystem::path prices_file;
    // MAX_COST_USD: a run stops before a request that would take its estimated cost past this
    // many US dollars (a resumed run counts what it cost before); 0 (the default) sets no cap.
    // 0 to 1000000; a value outside is a setting problem.
    double max_cost_usd = 0.0;
    // CONFIRM_COST_USD: the studio asks before starting a run whose estimate is above this;
    // default 1.00; 0 asks before every run. 0 to 1000000; a value outside is a setting problem.
    double confirm_cost_usd = 1.0;
    bool log_json = true;
    int max_chars = 1200;
    // IMPORT_MAX_MB: the most a document import reads - the file, and what its archive entries
    // inflate to - in MB (1 to 4096).
    int import_max_mb = 256;
    AdaptiveChunkPolicy adaptive_policy;
    // The settings whose value is outside its range, or no value of an enumeration, one text
    // each ("CHUNK_MAX=0 is out of range (20 to 20000)", "ON_REJECTED_CHUNK=bogus is not one of
    // its values (continue, stop)"); empty when all hold. Such a value is kept at the nearest
    // bound (an enumeration at its default), and the programs refuse to start with it
    // (check_setting_bounds). Ranges: CHUNK_BASE_MAX, CHUNK_MIN, CHUNK_MAX 20 to 20000 (and
    // CHUNK_MIN at most CHUNK_MAX), CHUNK_MIN_RATIO 0 to 1, MAX_CHARS 1 to 1000000,
    // CHUNK_STORE_MAX_MB 0 to 1048576, IMPORT_MAX_MB 1 to 4096, SYNTH_CONCURRENCY 1 to 32,
    // SYNTH_MAX_RPM 0 to 1000000, AUTH_API_TIMEOUT_SECONDS 1 to 600, AUTH_REFRESH_THRESHOLD_SECONDS
    // 0 to 86400, AUTH_HEARTBEAT_INTERVAL_SECONDS 5 to 86400. A number that does not parse keeps
    // its default.
    std::vector<std::string> setting_problems;

    // Folder fields; rewritten only by sync_data_paths().
    std::filesystem::path artifacts_dir() const;
    std::filesystem::path audio_dir() const;
    std::filesystem::path traces_dir() const;
    std::filesystem::path logs_dir() const;

    // Re-resolves the data root and rewrites the four folder fields from it.
    void sync_data_paths();

    // The runtime key if set, else `gemini_api_key`, else RuntimeError with the user-facing text.
    std::string require_api_key() const;

  private:
    mutable std::mutex folders_mutex_;
    std::filesystem::path artifacts_dir_;
    std::filesystem::path audio_dir_;
    std::filesystem::path traces_dir_;
    std::filesystem::path logs_dir_;
};

inline constexpr const char* kMissingApiKeyMessage =
    "API key is missing. Please open Settings and enter your Google AI Studio API key, then click "
    "Connect.";

// InvalidArgumentError "Settings refused: <problem>; <problem>." when `settings` holds values
// outside their ranges (Settings::setting_problems); nothing otherwise.
void check_setting_bounds(const Settings& settings);

// The process-wide settings, loaded on first use (with the data folders created).
Settings& settings();

// Builds the process-wide settings with `options` unless they exist already (then they are kept
// as they are, and `options` has no effect); returns them. For a program that must decide how
// they are loaded before anything uses them, such as quillsong-cli, whose read-only commands
// create no data folders.
Settings& init_settings(const LoadOptions& options);

// Runtime API key: stored trimmed; storing the empty text clears it.
void set_runtime_api_key(std::string_view key);
std::string get_runtime_api_key();

// Read once, after `settings()` has been built, so ".env" values reach them too.
struct AppConstants {
    std::string APP_VERSION;
    std::string AUTH_API_BASE_URL;
    long long AUTH_API_TIMEOUT_SECONDS;
    bool AUTH_AUTO_LOGIN_ENABLED;
    long long AUTH_REFRESH_THRESHOLD_SECONDS;
    long long AUTH_HEARTBEAT_INTERVAL_SECONDS;
};
const AppConstants& constants();
AppConstants read_constants();

// The largest SYNTH_CONCURRENCY taken.
inline constexpr long long kMaxSynthConcurrency = 32;

inline constexpr const char* kDefaultAppVersion = "1.2.8";
inline constexpr const char* kDefaultAuthApiBaseUrl = "http://127.0.0.1:8000";

}  // namespace quillsong::config
