// quillsong-cli cast: the cast of a story - who speaks each quoted line, in which voice.
//
//   cast propose FILE [--out CAST] [--voice NARRATOR] [--no-model] [--force]
//     finds the quoted lines of FILE, asks the text model (TEXT_MODEL) who speaks each, gives
//     every character a voice and writes the cast (default: cast.json beside FILE; an existing
//     file is kept unless --force). Without a key, or with --no-model, every line is the
//     narrator's.
//   cast show CAST [--json]
//     prints a cast: the narrator's voice, each character with lines, voice and description,
//     then each line with its speaker.
//   cast design [CAST] [--model ID] [--language km|en]
//     designs a stored voice (Voices API) for each character of CAST (default: cast.json here)
//     without one, from its description and gender, keeps it in the data folder and writes it
//     into the cast; one line per character.
//
// Exit codes: 0, 1 (failure, message on err), 2 (usage).

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/cast_service.h"
#include "quillsong/application/services/cast_voice_designer.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/voices.h"

namespace quillsong::cli {

namespace {

namespace fs = std::filesystem;
using application::Cast;

constexpr const char* kCastUsage =
    "usage: quillsong-cli cast propose FILE [--out CAST] [--voice NARRATOR] [--no-model] "
    "[--force]\n"
    "       quillsong-cli cast show CAST [--json]\n"
    "       quillsong-cli cast design [CAST] [--model ID] [--language km|en]\n"
    "\n"
    "propose: finds the quoted lines of FILE (straight and curly quotes, guillemets, dialogue\n"
    "dashes; English and Khmer), asks the text model (TEXT_MODEL) who speaks each, gives every\n"
    "character a voice and writes the cast, by default cast.json beside FILE (kept unless\n"
    "--force). A line the model's answer does not match exactly is the narrator's; without a\n"
    "key, or with --no-model, every line is. --voice sets the narrator (default: the run's\n"
    "voice). Edit the file by hand to change a voice or a line's speaker, then narrate it with\n"
    "quillsong-cli narrate FILE --cast CAST.\n"
    "show: prints a cast; --json prints the file's JSON.\n"
    "design: designs a stored voice (Voices API) for each character of CAST (default:\n"
    "cast.json here) that has no designed voice yet, from its description and gender in the\n"
    "language of its lines (or --language), keeps it with its sample in the data folder and\n"
    "writes it into CAST; prints one line per character.\n";

int usage_error(CommandContext& context, const std::string& message) {
    context.err << "quillsong-cli cast: " << message << "\n" << kCastUsage;
    return 2;
}

void print_cast(std::ostream& out, const Cast& cast) {
    out << "narrator: voice " << cast.narrator_voice << ", all the text outside quotes and "
        << cast.line_count(application::kNarrator) << " quoted lines\n";
    for (const application::CastCharacter& c : cast.characters) {
        out << "character: " << c.name << " - " << c.gender << ", voice " << c.voice << ", "
            << "lines: " << cast.line_count(c.name) << " - " << c.description << "\n";
    }
    for (std::size_t i = 0; i < cast.lines.size(); ++i) {
        const application::CastLine& line = cast.lines[i];
        out << "line " << i + 1 << " [" << line.begin << ".." << line.end << "] " << line.speaker
            << " (" << cast.voice_of(line) << "): " << line.text << "\n";
    }
}

// The text model's answer to a prompt, or an empty function when there is no key.
std::function<std::string(const std::string&)> model_asker(CommandContext& context) {
    const config::Settings& settings = config::settings();
    std::string key;
    try {
        key = settings.require_api_key();
    } catch (const RuntimeError&) {
        context.err << "quillsong-cli cast: no Gemini API key: every line is the narrator's\n";
        return {};
    }
    return [key, model = settings.text_model](const std::string& prompt) {
        return ask_gemini_text_model(key, model, prompt, "The text model returned no cast");
    };
}

int cast_propose(CommandContext& context) {
    std::string file;
    std::string out_path;
    std::string voice;
    bool no_model = false;
    bool force = false;
    for (std::size_t i = 1; i < context.args.size(); ++i) {
        const std::string& arg = context.args[i];
        const bool has_value = i + 1 < context.args.size();
        if (arg == "--out" && has_value) {
            out_path = context.args[++i];
        } else if (arg == "--voice" && has_value) {
            voice = context.args[++i];
        } else if (arg == "--no-model") {
            no_model = true;
        } else if (arg == "--force") {
            force = true;
        } else if (!arg.starts_with("-") && file.empty()) {
            file = arg;
        } else {
            return usage_error(context, "unknown or incomplete option: " + arg);
        }
    }
    if (file.empty()) {
        return usage_error(context, "propose needs the story's FILE");
    }
    const fs::path target =
        out_path.empty() ? fs::path(file).parent_path() / "cast.json" : fs::path(out_path);
    if (fs::exists(target) && !force) {
        context.err << "quillsong-cli cast: " << target.string()
                    << " exists; edit it, or give --force to propose a new one\n";
        return 1;
    }
    const std::string narrator = presets::voices::resolve_voice_name(
        voice.empty() ? config::settings().default_voice : voice);
    if (!application::is_known_voice(narrator)) {
        return usage_error(context, "unknown voice '" + narrator + "'");
    }
    const std::string text = read_file(file);
    const Cast cast = application::propose_cast(
        text, narrator,
        no_model ? std::function<std::string(const std::string&)>() : model_asker(context));
    write_cast_file(target, cast);
    print_cast(context.out, cast);
    context.err << "quillsong-cli cast: wrote " << target.string() << "\n";
    return 0;
}

int cast_show(CommandContext& context) {
    std::string file;
    bool json = false;
    for (std::size_t i = 1; i < context.args.size(); ++i) {
        const std::string& arg = context.args[i];
        if (arg == "--json") {
            json = true;
        } else if (!arg.starts_with("-") && file.empty()) {
            file = arg;
        } else {
            return usage_error(context, "unknown option: " + arg);
        }
    }
    if (file.empty()) {
        return usage_error(context, "show needs the CAST file");
    }
    const Cast cast = application::read_cast_file(file);
    if (json) {
        context.out << application::cast_to_json(cast).dump(2) << "\n";
    } else {
        print_cast(context.out, cast);
    }
    return 0;
}

int cast_design(CommandContext& context) {
    std::string file;
    std::string model;
    std::string language;
    for (std::size_t i = 1; i < context.args.size(); ++i) {
        const std::string& arg = context.args[i];
        const bool has_value = i + 1 < context.args.size();
        if (arg == "--model" && has_value) {
            model = context.args[++i];
        } else if (arg == "--language" && has_value) {
            language = context.args[++i];
        } else if (!arg.starts_with("-") && file.empty()) {
            file = arg;
        } else {
            return usage_error(context, "unknown or incomplete option: " + arg);
        }
    }
    std::string language_code;
    if (!language.empty()) {
        language_code = presets::languages::speech_language_code(language);
        if (language_code.empty()) {
            return usage_error(context, "--language takes km or en");
        }
    }
    const fs::path target = file.empty() ? fs::path("cast.json") : fs::path(file);
    Cast cast = application::read_cast_file(target);
    if (language.empty()) {
        language_code = application::cast_language_code(cast);  // what the voices speak
    }
    if (model.empty()) {
        // The run's speech model when it takes designed voices, else the catalogue's default.
        const std::string chosen = config::settings().default_model;
        model = presets::models::speech_model(chosen).designed_voices
                    ? chosen
                    : std::string(presets::models::kDefaultSpeechModel);
    }
    const GeminiVoicesClient voices(config::settings().require_api_key());
    const DesignedVoiceStore store;
    const application::CastVoiceDesigner designer(voices, store);
    std::size_t made = 0;
    designer.design(cast, language_code, model, {},
                    [&](const application::CastVoiceDesign& done, const Cast& so_far) {
                        // Written at once: a failure later loses none of the voices made.
                        if (done.designed) {
                            write_cast_file(target, so_far);
                            ++made;
                        }
                        context.out << done.character << ": "
                                    << (done.designed ? "designed " : "kept ") << done.voice;
                        if (!done.sample_path.empty()) {
                            context.out << " (sample " << done.sample_path << ")";
                        }
                        context.out << "\n";
                    });
    context.err << "quillsong-cli cast: " << made << " voice" << (made == 1 ? "" : "s")
                << " designed";
    if (made > 0) {
        context.err << ", written into " << target.string();
    }
    context.err << "\n";
    return 0;
}

}  // namespace

int command_cast(CommandContext& context) {
    if (context.args.empty()) {
        return usage_error(context, "propose, show or design?");
    }
    const std::string& action = context.args[0];
    if (action == "--help" || action == "-h") {
        context.out << kCastUsage;
        return 0;
    }
    if (action == "propose") {
        return cast_propose(context);
    }
    if (action == "show") {
        return cast_show(context);
    }
    if (action == "design") {
        return cast_design(context);
    }
    return usage_error(context, "unknown action: " + action);
}

}  // namespace quillsong::cli
