/*
 * Gathers the resolved settings, the built-in constants and the data folders into one JSON object
 * and prints it. Arguments are dealt with first, so a help request or a stray argument ends the
 * command before the settings are read; the key is then probed, and the document is filled and
 * written in one go.
 */
#include <ostream>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong::cli {

// Prints the resolved settings; says whether an API key is set, never the key.
int command_config(CommandContext& context) {
    if (!context.args.empty()) {
        // The command takes no arguments, so whatever is given ends it here. Only the first one
        // decides: "--help x" prints the usage to out and returns 0, "x --help" prints it to err
        // and returns 2.
        const bool help = context.args[0] == "--help" || context.args[0] == "-h";
        (help ? context.out : context.err)
            << "usage: quillsong-cli config\n"
               "Prints the resolved settings as JSON: the version, the .env file read, the data\n"
               "folders, the models, the chunk policy; whether an API key is set, never the key.\n";
        return help ? 0 : 2;
    }
    auto& s = config::settings();
    const auto& c = config::constants();
    const auto root = user_data::data_root();
    // Assumed set until the probe below throws. The value require_api_key() returns is dropped,
    // and a failure becomes data in the document, so a setup without a key still prints its
    // settings and returns 0.
    bool key_set = true;
    try {
        s.require_api_key();
    } catch (const std::exception&) {
        key_set = false;
    }
    Json doc;
    doc["version"] = c.APP_VERSION;
    doc["env_path"] = s.env_path.string();
    doc["data_root"] = root.string();
    doc["folders"] = {
        {"audio", user_data::audio_dir().string()},
        {"db", user_data::db_dir().string()},
        {"logs", user_data::logs_dir().string()},
        {"traces", user_data::traces_dir().string()},
        {"prompts", user_data::prompts_dir().string()},
    };
    doc["default_model"] = s.default_model;
    doc["default_voice"] = s.default_voice;
    doc["chunk_store_max_mb"] = s.chunk_store_max_mb;
    doc["synth_concurrency"] = s.synth_concurrency;
    doc["synth_max_rpm"] = s.synth_max_rpm;
    doc["prices_file"] = s.prices_file.string();
    doc["max_cost_usd"] = s.max_cost_usd;
    doc["confirm_cost_usd"] = s.confirm_cost_usd;
    doc["log_json"] = s.log_json;
    doc["max_chars"] = s.max_chars;
    const auto& p = s.adaptive_policy;
    // The max_chars in here comes from the adaptive policy and is separate from the top-level
    // max_chars above.
    doc["chunk_policy"] = {
        {"base_max_chars", p.base_max_chars},
        {"min_chars", p.min_chars},
        {"max_chars", p.max_chars},
        {"min_ratio", p.min_ratio},
        {"prefer_sentence", p.prefer_sentence},
        {"avoid_comma_split", p.avoid_comma_split},
    };
    doc["auth"] = {
        {"api_base_url", c.AUTH_API_BASE_URL},
        {"api_timeout_seconds", c.AUTH_API_TIMEOUT_SECONDS},
        {"auto_login_enabled", c.AUTH_AUTO_LOGIN_ENABLED},
        {"refresh_threshold_seconds", c.AUTH_REFRESH_THRESHOLD_SECONDS},
        {"heartbeat_interval_seconds", c.AUTH_HEARTBEAT_INTERVAL_SECONDS},
    };
    doc["api_key_set"] = key_set;
    context.out << dump_json(doc) << "\n";
    return 0;
}

}  // namespace quillsong::cli
