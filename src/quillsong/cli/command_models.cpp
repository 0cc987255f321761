// quillsong-cli models: the model catalogue as a table (or JSON with --json): every speech model
// with its status, generation and replacement, then the text models with the uses they serve by
// default.

#include <algorithm>
#include <optional>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/providers/gemini_models_client.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/presets/model_prices.h"
#include "quillsong/presets/models.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli models [--json] [--refresh]\n"
    "Lists the Gemini models the studio knows: speech models (status, generation, replacement)\n"
    "and text models (status, the settings they are the default of). The model a run uses comes\n"
    "from --model or DEFAULT_MODEL (the studio: its model picker); TEXT_MODEL and REWRITE_MODEL\n"
    "choose the text models, and a setting that names an old model is explained here. Last, the\n"
    "prices runs are estimated with, and their date (PRICES_FILE replaces or adds entries).\n";

// Works in two passes: the first finds the widest cell of each column, the second prints the rows
// padded to those widths. Rows may differ in length. Widths count bytes, which equal screen
// columns for ASCII text.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Grows to the longest row so far and never shrinks, so a short row cannot drop the widths
        // already found. New columns start at 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Pads to the column's width plus a gap of two: in a column 9 wide, "yes" gets 9 -
                // 3 + 2 = 8 spaces. The unsigned subtraction cannot wrap, because the first pass
                // made the width at least as large as each cell.
                line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        // A row whose last cell is empty, such as a model without a marker, would otherwise end in
        // the padding of the cell before it.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << "\n";
    }
}

// Returns an owned string so that the table code can join it to other text with +.
std::string setting_of(presets::models::TextUse use) {
    return std::string(presets::models::text_model_setting(use));
}

// The notices of the text-model settings that name a model that is not current.
std::vector<std::string> setting_notices() {
    const config::Settings& settings = config::settings();
    std::vector<std::string> notices;
    for (const auto& [setting, value] :
         {std::pair<std::string, std::string>{"TEXT_MODEL", settings.text_model},
          {"REWRITE_MODEL", settings.rewrite_model}}) {
        // An empty notice means there is nothing to say about that setting, so the list stays
        // empty when both are fine. The setting's name is passed along with its value for the
        // notice to refer to.
        if (std::string notice = presets::models::text_model_notice(value, setting);
            !notice.empty()) {
            notices.push_back(std::move(notice));
        }
    }
    return notices;
}

// "1.00" per million tokens; "-" where the model has no such tokens.
std::string price_text(double usd) {
    // A price of exactly 0 also shows as "-", so the table does not tell a free kind of token from
    // one the model lacks.
    if (usd <= 0.0) {
        return "-";
    }
    char text[32];
    // Two decimals: 0.5 gives "0.50", and a price as small as 0.004 gives "0.00" rather than "-".
    // The size argument keeps the write inside the buffer.
    std::snprintf(text, sizeof text, "%.2f", usd);
    return text;
}

// Gives the prices as plain numbers, without the rounding or the "-" of the printed table, so a
// program can calculate with them.
Json prices_json(const presets::models::PriceTable& table) {
    Json models = Json::array();
    for (const auto& price : table.models) {
        models.push_back(Json{{"id", price.model},
                              {"input", price.input},
                              {"audio_input", price.audio_input},
                              {"text_output", price.text_output},
                              {"audio_output", price.audio_output},
                              {"estimate", price.estimate}});
    }
    return Json{{"date", table.date},
                {"source", table.source},
                {"unit", "USD per million tokens"},
                {"audio_tokens_per_second", presets::models::kAudioTokensPerSecond},
                {"models", models}};
}

// The price table, with its date and source; PRICES_FILE's when set.
void print_prices(std::ostream& out, const presets::models::PriceTable& table) {
    // The last heading is blank because that column only holds the "(estimate)" mark. Headings and
    // rows must keep the same order of cells, since print_table matches them by position alone.
    std::vector<std::vector<std::string>> rows = {
        {"PRICES (USD / M TOKENS)", "INPUT", "AUDIO IN", "TEXT OUT", "AUDIO OUT", ""}};
    for (const auto& price : table.models) {
        rows.push_back({price.model, price_text(price.input), price_text(price.audio_input),
                        price_text(price.text_output), price_text(price.audio_output),
                        price.estimate ? "(estimate)" : ""});
    }
    print_table(out, rows);
    out << "Prices of " << table.date << ", from " << table.source << "; "
        << presets::models::kAudioTokensPerSecond
        << " audio tokens a second of speech. Estimates: Google bills what it bills"
        << " (PRICES_FILE sets your own).\n";
}

}  // namespace

// Checks all arguments, refreshes the stored list if asked, reads that list back, then prints
// either one JSON object or the tables. Nothing is caught here, so a failed refresh leaves as an
// exception before any output.
int command_models(CommandContext& context) {
    bool as_json = false;
    bool refresh = false;
    // The first help request or unknown argument ends the command: "--help --bogus" returns 0,
    // "--bogus --help" returns 2. Both happen before the refresh, so a mistyped call does not
    // contact the API.
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
        if (arg == "--refresh") {
            refresh = true;
            continue;
        }
        if (arg != "--json") {
            context.err << "quillsong-cli models: unexpected argument '" << arg << "'\n" << kUsage;
            return 2;
        }
        as_json = true;
    }
    namespace m = presets::models;
    const std::string chosen = config::settings().default_model;
    // Only a refresh asks for the API key; plain listings work without one. The IDs are fetched
    // before write_available_models is entered, so a failed request leaves the earlier list in
    // place.
    if (refresh) {
        const GeminiModelsClient client(config::settings().require_api_key());
        write_available_models(
            available_models_path(),
            AvailableModels{.refreshed_at = utc_iso_now(), .ids = client.list_ids()});
    }
    // Read from the stored list even right after a refresh, so both cases take the same path and a
    // refresh shows up in the same run.
    const std::optional<AvailableModels> available = read_available_models(available_models_path());
    // "yes", "no", or "-" when no refresh was made.
    const auto usable = [&available](std::string_view id) -> std::string {
        return !available ? "-" : available->lists(std::string(id)) ? "yes" : "no";
    };

    if (as_json) {
        Json doc = Json::object();
        doc["default_model"] = chosen;
        Json speech = Json::array();
        for (const m::SpeechModel& model : m::speech_models()) {
            speech.push_back(Json{{"id", model.id},
                                  {"status", to_text(model.status)},
                                  {"generation", to_text(model.generation)},
                                  {"replacement", model.replacement},
                                  {"tags", to_text(model.tags)},
                                  {"answer", to_text(model.answer)},
                                  {"input_token_limit", model.input_token_limit},
                                  {"batch_api", model.batch_api},
                                  {"usable", usable(model.id)}});
        }
        doc["speech_models"] = speech;
        Json text = Json::array();
        for (const m::TextModel& model : m::text_models()) {
            // Starts as an array so that a model that is no use's default gives [] and not null.
            Json uses = Json::array();
            for (const auto use : model.default_for) {
                uses.push_back(to_text(use));
            }
            text.push_back(Json{{"id", model.id},
                                {"status", to_text(model.status)},
                                {"replacement", model.replacement},
                                {"default_for", uses},
                                {"accepts_sampling", model.accepts_sampling},
                                {"usable", usable(model.id)}});
        }
        doc["text_models"] = text;
        doc["text_model"] = config::settings().text_model;
        doc["rewrite_model"] = config::settings().rewrite_model;
        doc["notices"] = setting_notices();
        doc["refreshed_at"] = available ? available->refreshed_at : "";
        // Uses the same lookup as the printed table, so a PRICES_FILE affects both forms alike.
        doc["prices"] = prices_json(price_table_for(config::settings()));
        context.out << dump_json(doc) << "\n";
        return 0;
    }

    std::vector<std::vector<std::string>> rows = {
        {"SPEECH MODEL", "STATUS", "GENERATION", "REPLACEMENT", "KEY", ""}};
    for (const m::SpeechModel& model : m::speech_models()) {
        // The marker needs an exact match with the chosen ID. When the chosen model is not in the
        // catalogue no row carries it, and the line after the table explains why.
        rows.push_back({std::string(model.id), std::string(to_text(model.status)),
                        std::string(to_text(model.generation)),
                        model.replacement.empty() ? "-" : std::string(model.replacement),
                        usable(model.id), model.id == chosen ? "(DEFAULT_MODEL)" : ""});
    }
    print_table(context.out, rows);
    // The lookup gives an entry for an unknown ID too, so its known flag has to be tested.
    if (!m::speech_model(chosen).known) {
        context.out << "DEFAULT_MODEL " << chosen
                    << " is not in the catalogue; it is sent text with a style, as verbatim "
                       "models are.\n";
    }
    context.out << "\n";
    // Assigning replaces the speech rows altogether, so the second table gets its own column
    // widths.
    rows = {{"TEXT MODEL", "STATUS", "REPLACEMENT", "KEY", "DEFAULT FOR"}};
    for (const m::TextModel& model : m::text_models()) {
        std::vector<std::string> uses;
        for (const auto use : model.default_for) {
            uses.push_back(std::string(to_text(use)) + " (" + setting_of(use) + ")");
        }
        std::string joined;
        for (const auto& use : uses) {
            // The separator depends on whether anything was joined yet, so two uses give "a (X), b
            // (Y)" and none give an empty cell. The brackets make the choice happen before the +.
            joined += (joined.empty() ? "" : ", ") + use;
        }
        rows.push_back({std::string(model.id), std::string(to_text(model.status)),
                        model.replacement.empty() ? "-" : std::string(model.replacement),
                        usable(model.id), joined});
    }
    print_table(context.out, rows);
    for (const std::string& notice : setting_notices()) {
        context.out << notice << "\n";
    }
    // The outer brackets are needed because << binds tighter than ?:. The refresh time is read
    // only when a stored list exists, as there is nothing to dereference otherwise.
    context.out << (available ? "KEY: whether the API listed the model for the key at the "
                                "refresh of " +
                                    available->refreshed_at + "."
                              : "KEY: - (no refresh yet: quillsong-cli models --refresh)")
                << "\n";
    context.out << "\n";
    print_prices(context.out, price_table_for(config::settings()));
    return 0;
}

}  // namespace quillsong::cli
