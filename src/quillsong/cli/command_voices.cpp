// quillsong-cli voices: the key's voices from the Voices API (every page; the compiled-in prebuilt
// voices when the API cannot be reached or no key is set), designing a stored voice from a
// description, and deleting one. Designed voices are kept in the data folder with their expiry.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/voices.h"

namespace quillsong::cli {

namespace {

namespace fs = std::filesystem;

// One usage text serves the listing and both subcommands: --help prints it to standard output,
// most usage errors print it to standard error after their own message. A flag added to any of the
// three argument loops below has to be added here as well.
constexpr const char* kUsage =
    "usage: quillsong-cli voices [--language km|en] [--gender G] [--search TEXT] [--json]\n"
    "       quillsong-cli voices design --name NAME --description TEXT [--sample FILE]\n"
    "                                   [--language km|en] [--gender G] [--model ID]\n"
    "       quillsong-cli voices delete ID\n"
    "\n"
    "Lists the voices of the API key's project from the Voices API: your designed voices first\n"
    "(newest first, with the data folder's expiry), then the prebuilt catalogue, every page.\n"
    "Without a key, or when the API cannot be reached, the studio's compiled-in prebuilt voices\n"
    "are listed instead (\"source\": \"offline\"). design makes a stored voice from a description\n"
    "(a persistent narrator persona), saves its sample WAV (FILE, or the data folder's voices\n"
    "folder) and prints its id: narrate --voice voice_... speaks with it. A stored voice is\n"
    "deleted by the API a year after its last use; a run warns when its voice has 30 days left.\n"
    "delete removes a stored voice from the project and the data folder.\n";

// The one shape both sources are turned into, so that printing need not know whether a voice came
// from the API or from the compiled-in presets. Text a source doesn't have stays empty: offline
// voices have no language_code and no expire_time.
struct ListedVoice {
    std::string id;
    std::string type;
    std::string name;
    std::string gender;
    std::string language_code;
    std::string description;
    std::string expire_time;
};

// These keys are the output that scripts read from --json. A value that isn't known is printed as
// an empty string and its key is kept, so each entry has the same keys.
Json voice_json(const ListedVoice& voice) {
    return Json{{"id", voice.id},
                {"type", voice.type},
                {"name", voice.name},
                {"gender", voice.gender},
                {"language_code", voice.language_code},
                {"description", voice.description},
                {"expire_time", voice.expire_time}};
}

// Fits a description into one row of the listing. Length is measured and cut with the utf8
// helpers, not with size(), so that text with multi-byte characters isn't split inside one. The
// dots count towards the limit: with 60, a text of 75 characters becomes its first 57 plus "...".
// The limit must be at least 3, because the subtraction is unsigned.
std::string one_line(std::string text, std::size_t limit) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (utf8::length(text) > limit) {
        text = utf8::left(text, limit - 3) + "...";
    }
    return text;
}

// The compiled-in prebuilt voices, one per voice name, filtered as the API would.
std::vector<ListedVoice> offline_voices(const GeminiVoiceFilter& filter) {
    std::vector<ListedVoice> out;
    for (const auto& preset : presets::voices::PRESETS) {
        const std::string name(preset.voice_name);
        // Several presets may share a voice name, and the first one that passes the filter is
        // kept. The check looks at voices already accepted, so a preset that was filtered out
        // doesn't block a later one with the same name whose description does match the search.
        if (std::any_of(out.begin(), out.end(),
                        [&name](const ListedVoice& seen) { return seen.id == name; })) {
            continue;
        }
        ListedVoice voice{
            name, "prebuilt", name, std::string(preset.gender), "", std::string(preset.description),
            ""};
        // Gender has to match as a whole, while the search below matches any part of the name or
        // description. In both cases just the preset's side is lower-cased here, so the filter
        // must arrive in lower case, as list_voices makes it.
        if (!filter.gender.empty() && utf8::to_lower(voice.gender) != filter.gender) {
            continue;
        }
        if (!filter.search.empty() &&
            utf8::to_lower(voice.name + " " + voice.description).find(filter.search) ==
                std::string::npos) {
            continue;
        }
        out.push_back(std::move(voice));
    }
    return out;
}

// Returns 2 for a usage error and 0 for a listing, including one that fell back to the compiled-in
// voices. An error the API itself reported leaves as an exception for the caller.
int list_voices(CommandContext& context, const std::vector<std::string>& args) {
    GeminiVoiceFilter filter;
    bool as_json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A flag that stands last without its value fails this test, falls through to the final
        // else and is reported as an unexpected argument. Without the test, args[++i] would read
        // past the end.
        const bool has_value = i + 1 < args.size();
        if (arg == "--json") {
            as_json = true;
        } else if (arg == "--language" && has_value) {
            filter.language_code = utf8::to_lower(args[++i]);
        } else if (arg == "--gender" && has_value) {
            filter.gender = utf8::to_lower(args[++i]);
        } else if (arg == "--search" && has_value) {
            filter.search = utf8::to_lower(args[++i]);
        } else {
            context.err << "quillsong-cli voices: unexpected argument '" << arg << "'\n" << kUsage;
            return 2;
        }
    }
    std::vector<ListedVoice> voices;
    std::string source = "api";
    std::string offline_reason;
    const DesignedVoiceStore store;
    // The key lookup is inside the try on purpose: a missing key takes the same path as an
    // unreachable API and ends in the offline list. Handlers are tried in order, so the one for
    // GeminiApiError has to stay ahead of the RuntimeError one.
    try {
        const GeminiVoicesClient client(config::settings().require_api_key());
        for (const GeminiVoice& voice : client.list(filter)) {
            std::string expires = voice.expire_time;
            // An expiry recorded in the data folder wins over the one the API sent; a voice with
            // no record, or with an empty date there, keeps the API's.
            if (const auto kept = store.find(voice.id); kept && !kept->expire_time.empty()) {
                expires = kept->expire_time;
            }
            voices.push_back({voice.id, voice.type, voice.display_name, voice.gender,
                              voice.language_code, voice.description, expires});
        }
    } catch (const GeminiApiError&) {
        throw;  // the API answered: its message (key, quota) is what the user needs
    } catch (const RuntimeError& error) {
        // No key, or no answer: the compiled-in voices, said so.
        source = "offline";
        offline_reason = error.what();
        // Assigning replaces anything gathered before the error, so the two sources are never
        // mixed in one list.
        voices = offline_voices(filter);
    }
    if (as_json) {
        Json list = Json::array();
        for (const ListedVoice& voice : voices) {
            list.push_back(voice_json(voice));
        }
        // With --json the fallback is told inside the document, through "source" and
        // "offline_reason", and not on standard error as in the text listing.
        Json doc = {{"source", source}, {"count", voices.size()}};
        if (!offline_reason.empty()) {
            doc["offline_reason"] = offline_reason;
        }
        doc["voices"] = list;
        context.out << dump_json(doc, 2) << "\n";
        return 0;
    }
    if (source == "offline") {
        context.err << "quillsong-cli voices: the Voices API is not available (" << offline_reason
                    << "); the studio's compiled-in prebuilt voices follow.\n";
    }
    // Read once, before the loop, so every row counts its days from the same moment.
    const double now = unix_now();
    for (const ListedVoice& voice : voices) {
        std::string line = voice.id + "  " + voice.type + "  " +
                           (voice.gender.empty() ? "-" : voice.gender) + "  " +
                           (voice.language_code.empty() ? "-" : voice.language_code) + "  " +
                           voice.name + "  " + one_line(voice.description, 60);
        // The expiry is added when the date gives a number of days; otherwise the row ends with
        // the description. The first ten characters of an ISO time are its date:
        // 2031-05-04T10:00:00Z is shown as 2031-05-04.
        if (voice.type != "prebuilt" && !voice.expire_time.empty()) {
            DesignedVoice designed;
            designed.expire_time = voice.expire_time;
            if (const auto days = days_until_expiry(designed, now)) {
                line += "  (expires " + voice.expire_time.substr(0, 10) + ", " +
                        std::to_string(*days) + " days)";
            }
        }
        context.out << line << "\n";
    }
    context.out << voices.size() << " voices (" << source << ")\n";
    return 0;
}

// Checks its arguments before it asks for the key or sends the request, so a usage error creates
// nothing in the project. Unlike the listing it has no offline fallback: a missing key or a failed
// request leaves as an exception.
int design_voice(CommandContext& context, const std::vector<std::string>& args) {
    GeminiVoiceDesign request;
    std::optional<fs::path> sample_file;
    std::string language;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--name" && has_value) {
            request.display_name = utf8::trim(args[++i]);
        } else if (arg == "--description" && has_value) {
            request.description = utf8::trim(args[++i]);
        } else if (arg == "--sample" && has_value) {
            sample_file = fs::path(args[++i]);
        } else if (arg == "--gender" && has_value) {
            request.gender = utf8::to_lower(args[++i]);
        } else if (arg == "--language" && has_value) {
            language = utf8::to_lower(args[++i]);
        } else if (arg == "--model" && has_value) {
            request.model = utf8::trim(args[++i]);
        } else {
            context.err << "quillsong-cli voices design: unexpected argument '" << arg << "'\n"
                        << kUsage;
            return 2;
        }
    }
    // Both values were trimmed above, so one made of blanks counts as missing too.
    if (request.display_name.empty() || request.description.empty()) {
        context.err << "quillsong-cli voices design: --name and --description are required\n"
                    << kUsage;
        return 2;
    }
    if (!language.empty()) {
        // An empty code is how the lookup says it doesn't know the language. Without --language
        // the request's code simply stays empty.
        request.language_code = presets::languages::speech_language_code(language);
        if (request.language_code.empty()) {
            context.err << "quillsong-cli voices design: --language takes km or en\n";
            return 2;
        }
    }
    if (request.model.empty()) {
        // The run's speech model when it takes designed voices, else the catalogue's default.
        const std::string chosen = config::settings().default_model;
        request.model = presets::models::speech_model(chosen).designed_voices
                            ? chosen
                            : std::string(presets::models::kDefaultSpeechModel);
    }
    const GeminiVoicesClient client(config::settings().require_api_key());
    const GeminiVoice made = client.design(request);
    const DesignedVoiceStore store;
    // The default path is built from the new voice's id, so it can't be worked out until the API
    // has answered.
    const fs::path sample = sample_file ? *sample_file : store.sample_path_of(made.id);
    double sample_seconds = 0.0;
    if (!made.sample_audio.empty()) {
        // A bare file name such as sample.wav has no parent folder, so there is nothing to create.
        if (!sample.parent_path().empty()) {
            fs::create_directories(sample.parent_path());
        }
        write_file_atomic(sample, made.sample_audio);
        const WavData wav = read_wav(sample);
        // Length is PCM bytes divided by bytes per second. At 24000 Hz, one channel and 2 bytes
        // per sample, 120000 bytes / 48000 gives 2.50 s. The casts keep the fraction.
        sample_seconds = static_cast<double>(wav.pcm.size()) /
                         (static_cast<double>(wav.sample_rate) * wav.channels * wav.sample_width);
    }
    // Saved after the sample is written and read back, so the recorded path names a file that
    // exists; without sample audio the path is left empty. Name and model fall back to the
    // requested values when the answer leaves them out.
    store.save(
        DesignedVoice{.id = made.id,
                      .name = made.display_name.empty() ? request.display_name : made.display_name,
                      .description = request.description,
                      .model = made.model.empty() ? request.model : made.model,
                      .language_code = request.language_code,
                      .gender = request.gender,
                      .created_at = utc_iso_now(),
                      .expire_time = made.expire_time,
                      .sample_path = made.sample_audio.empty() ? "" : sample.string()});
    // The id goes alone to standard output so a script can capture it; everything meant for a
    // person goes to standard error.
    context.out << made.id << "\n";
    context.err << "Designed voice " << made.id << " (" << request.display_name << ")";
    if (!made.expire_time.empty()) {
        context.err << ", kept until " << made.expire_time << " unless used";
    }
    context.err << ".\n";
    if (!made.sample_audio.empty()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", sample_seconds);
        context.err << "Sample: " << sample.string() << " (" << seconds << " s)\n";
    }
    context.err << "Narrate with it: quillsong-cli narrate --voice " << made.id << " FILE\n";
    return 0;
}

// The API is asked first and the local record is dropped afterwards, so a failed request, other
// than the 404 handled below, leaves the data folder as it was.
int delete_voice(CommandContext& context, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        context.err << "quillsong-cli voices delete: one voice id is required\n" << kUsage;
        return 2;
    }
    const std::string id = utf8::trim(args[0]);
    const DesignedVoiceStore store;
    const GeminiVoicesClient client(config::settings().require_api_key());
    try {
        client.remove(id);
    } catch (const GeminiApiError& error) {
        if (error.http_status() != 404) {
            throw;
        }
        // Gone already (expired, or deleted elsewhere): the data folder forgets it too.
        if (!store.remove(id)) {
            // Neither side knew the id, so it is probably mistyped: the API's own 404 error is
            // passed on instead of reporting a removal.
            throw;
        }
        context.err << "The Voices API no longer had " << id
                    << "; removed it from the data folder.\n";
        return 0;
    }
    // The result is ignored because a voice designed elsewhere may have no record here, which is
    // no failure once the API has deleted it.
    store.remove(id);
    context.err << "Deleted voice " << id << ".\n";
    return 0;
}

}  // namespace

int command_voices(CommandContext& context) {
    const std::vector<std::string>& args = context.args;
    // Help and the subcommand words count in first place only. In "voices design --help" the flag
    // reaches design_voice, which rejects it as unexpected.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        context.out << kUsage;
        return 0;
    }
    if (!args.empty() && args[0] == "design") {
        // The subcommand word is dropped, so the handler sees just its own arguments.
        return design_voice(context, {args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "delete") {
        return delete_voice(context, {args.begin() + 1, args.end()});
    }
    // Anything else is taken as listing options, so an unknown word ends there as a usage error
    // with exit code 2.
    return list_voices(context, args);
}

}  // namespace quillsong::cli
