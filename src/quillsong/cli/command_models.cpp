// quillsong-cli models: the model catalogue as a table (or JSON with --json): every speech model
// with its status, generation and replacement, then the text models with the uses they serve by
// default.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/presets/models.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli models [--json]\n"
    "Lists the Gemini models the studio knows: speech models (status, generation, replacement)\n"
    "and text models (status, the settings they are the default of). The model a run uses comes\n"
    "from --model or DEFAULT_MODEL (the studio: its model picker); TEXT_MODEL and REWRITE_MODEL\n"
    "choose the text models, and a setting that names an old model is explained here.\n";

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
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
                line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << "\n";
    }
}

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
        if (std::string notice = presets::models::text_model_notice(value, setting);
            !notice.empty()) {
            notices.push_back(std::move(notice));
        }
    }
    return notices;
}

}  // namespace

int command_models(CommandContext& context) {
    bool as_json = false;
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
        if (arg != "--json") {
            context.err << "quillsong-cli models: unexpected argument '" << arg << "'\n" << kUsage;
            return 2;
        }
        as_json = true;
    }
    namespace m = presets::models;
    const std::string chosen = config::settings().default_model;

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
                                  {"batch_api", model.batch_api}});
        }
        doc["speech_models"] = speech;
        Json text = Json::array();
        for (const m::TextModel& model : m::text_models()) {
            Json uses = Json::array();
            for (const auto use : model.default_for) {
                uses.push_back(to_text(use));
            }
            text.push_back(Json{{"id", model.id},
                                {"status", to_text(model.status)},
                                {"replacement", model.replacement},
                                {"default_for", uses},
                                {"accepts_sampling", model.accepts_sampling}});
        }
        doc["text_models"] = text;
        doc["text_model"] = config::settings().text_model;
        doc["rewrite_model"] = config::settings().rewrite_model;
        doc["notices"] = setting_notices();
        context.out << dump_json(doc) << "\n";
        return 0;
    }

    std::vector<std::vector<std::string>> rows = {
        {"SPEECH MODEL", "STATUS", "GENERATION", "REPLACEMENT", ""}};
    for (const m::SpeechModel& model : m::speech_models()) {
        rows.push_back({std::string(model.id), std::string(to_text(model.status)),
                        std::string(to_text(model.generation)),
                        model.replacement.empty() ? "-" : std::string(model.replacement),
                        model.id == chosen ? "(DEFAULT_MODEL)" : ""});
    }
    print_table(context.out, rows);
    if (!m::speech_model(chosen).known) {
        context.out << "DEFAULT_MODEL " << chosen
                    << " is not in the catalogue; it is sent text with a style, as verbatim "
                       "models are.\n";
    }
    context.out << "\n";
    rows = {{"TEXT MODEL", "STATUS", "REPLACEMENT", "DEFAULT FOR"}};
    for (const m::TextModel& model : m::text_models()) {
        std::vector<std::string> uses;
        for (const auto use : model.default_for) {
            uses.push_back(std::string(to_text(use)) + " (" + setting_of(use) + ")");
        }
        std::string joined;
        for (const auto& use : uses) {
            joined += (joined.empty() ? "" : ", ") + use;
        }
        rows.push_back({std::string(model.id), std::string(to_text(model.status)),
                        model.replacement.empty() ? "-" : std::string(model.replacement), joined});
    }
    print_table(context.out, rows);
    for (const std::string& notice : setting_notices()) {
        context.out << notice << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
