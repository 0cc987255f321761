/*
 * Builds yt-dlp command lines, runs them as child processes and turns what they leave behind into
 * subtitle lines or the path of a downloaded audio file. Both client operations go through one
 * private run step, which turns a failed start, a time-out or a non-zero exit into a
 * VideoToolError, so the code after it only deals with successful runs. A transcript takes two
 * runs in a fixed order: the first dumps the video's JSON, from which a track is chosen, and the
 * second writes that track into the folder, where it is found by extension and parsed. An audio
 * download takes one run.
 */
#include "quillsong/infrastructure/providers/ytdlp_client.h"

#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace quillsong {

namespace {

// Measured by utf8::length; the three dots are added on top of it.
constexpr std::size_t kMaxMessageChars = 400;

// Options every run starts with: nothing from the user's configuration, no cache, no playlist.
const std::vector<std::string> kCommonArguments = {
    "--ignore-config", "--no-cache-dir",       "--no-playlist", "--no-warnings",
    "--no-progress",   "--restrict-filenames", "--no-mtime",
};

// The last ERROR line wins even when other lines follow it: "ERROR: a", "ERROR: b", "note" gives
// "b". Without one, the last non-blank line is used, and blank output gives an empty string, which
// run() replaces with the exit code.
std::string last_error_line(const std::string& err) {
    std::string last;
    std::string last_error;
    for (const auto& raw : utf8::split(err, "\n")) {
        const std::string line = utf8::trim(raw);
        if (line.empty()) {
            continue;
        }
        last = line;
        if (utf8::starts_with(line, "ERROR:")) {
            last_error = utf8::trim(line.substr(6));
        }
    }
    std::string message = last_error.empty() ? last : last_error;
    if (utf8::length(message) > kMaxMessageChars) {
        message = utf8::left(message, kMaxMessageChars) + "...";
    }
    return message;
}

std::string decode_entities(std::string text) {
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"},   {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
        {"&nbsp;", " "}, {"&lrm;", ""}, {"&rlm;", ""},    {"&amp;", "&"},
    };
    // The table order matters: "&amp;" comes last, so "&amp;lt;" ends as the text "&lt;" and is
    // not decoded a second time into "<".
    for (const auto& [entity, value] : kEntities) {
        text = utf8::replace_all(text, entity, value);
    }
    return text;
}

// A caption track is a machine translation when its address asks for a target language.
bool is_translated_track(const Json& formats) {
    if (!formats.is_array()) {
        return false;
    }
    for (const auto& format : formats) {
        if (format.is_object() && format.contains("url") && format["url"].is_string() &&
            format["url"].get<std::string>().find("tlang=") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct Track {
    std::string key;  // the track's language key as yt-dlp names it
    // Selects between --write-auto-subs and --write-subs in the second run.
    bool automatic = false;
};

// The order of languages outranks the kind of track: for "de", "en", automatic German captions are
// taken before English subtitles written by people.
std::optional<Track> choose_track(const Json& info, const std::vector<std::string>& languages) {
    // A named object, because the two references below may be bound to it until the function
    // returns.
    const Json empty = Json::object();
    const Json& manual =
        info.contains("subtitles") && info["subtitles"].is_object() ? info["subtitles"] : empty;
    const Json& automatic =
        info.contains("automatic_captions") && info["automatic_captions"].is_object()
            ? info["automatic_captions"]
            : empty;
    for (const auto& code : languages) {
        if (manual.contains(code)) {
            return Track{code, false};
        }
        // For "en" this tries "en-orig", then "en". A translated track is passed over and the
        // search goes on to the next key or language.
        for (const std::string& key : {code + "-orig", code}) {
            if (automatic.contains(key) && !is_translated_track(automatic[key])) {
                return Track{key, true};
            }
        }
    }
    return std::nullopt;
}

// Tells the two transcript errors apart. Translated captions count here although choose_track
// refuses them, so a video with nothing else gives NoTranscriptFound, not TranscriptsDisabled.
bool has_any_track(const Json& info) {
    for (const char* field : {"subtitles", "automatic_captions"}) {
        if (info.contains(field) && info[field].is_object() && !info[field].empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ytdlp_program(const std::string& configured) {
    if (!utf8::trim(configured).empty()) {
        return configured;
    }
    const char* env = std::getenv("QUILLSONG_YTDLP");
    if (env != nullptr && !utf8::trim(env).empty()) {
        return utf8::trim(env);
    }
    return "yt-dlp";
}

std::vector<std::string> parse_subtitle_lines(std::string_view subtitles) {
    static const Regex kTag("<[^>]*>");
    std::vector<std::string> lines;
    bool in_cue = false;
    std::string text(subtitles);
    // "\r\n" must go first: replacing "\r" alone would make two breaks of it, and the blank line
    // after each timing line would end the cue before its text.
    text = utf8::replace_all(utf8::replace_all(text, "\r\n", "\n"), "\r", "\n");
    for (const auto& raw : utf8::split(text, "\n")) {
        const std::string line = utf8::trim(raw);
        // Tested before anything else, so a timing line opens a cue even when no blank line closed
        // the one before.
        if (line.find("-->") != std::string::npos) {
            in_cue = true;  // a timing line: the cue's text follows until a blank line
            continue;
        }
        if (line.empty()) {
            in_cue = false;
            continue;
        }
        if (!in_cue) {
            continue;  // headers, cue numbers and identifiers, NOTE and STYLE blocks
        }
        // Markup is removed before entities are decoded, so an escaped "&lt;b&gt;" stays in the
        // text as "<b>". A line left empty by this is dropped without ending the cue.
        const std::string clean = utf8::trim(decode_entities(kTag.replace(line, "")));
        if (!clean.empty() && (lines.empty() || lines.back() != clean)) {
            lines.push_back(clean);
        }
    }
    return lines;
}

YtDlpClient::YtDlpClient(YtDlpOptions options) : options_(std::move(options)) {}

std::string YtDlpClient::run(std::vector<std::string> arguments, const std::string& video_url,
                             const std::filesystem::path& folder,
                             std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv{ytdlp_program(options_.program)};
    argv.insert(argv.end(), kCommonArguments.begin(), kCommonArguments.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"-P", folder.string(), "--", video_url});

    ProcessOptions process;
    process.timeout = timeout;
    process.working_dir = folder.string();
    const ProcessResult result = run_process(argv, process);
    if (!result.started) {
        throw VideoToolError("YtDlpNotFound", "The video downloader could not be started (" +
                                                  argv[0] +
                                                  "). Install yt-dlp or set QUILLSONG_YTDLP.");
    }
    // Checked before the exit code, so a run that hit its limit is reported as a time-out whatever
    // code it carries.
    if (result.timed_out) {
        char seconds[32];
        // "%g" leaves out needless zeros: 120000 ms reads "120", 1500 ms reads "1.5".
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
        throw VideoToolError("TimeoutError",
                             std::string("yt-dlp did not finish within ") + seconds + " seconds");
    }
    if (result.exit_code != 0) {
        std::string message = last_error_line(result.err);
        if (message.empty()) {
            message = "yt-dlp failed with exit code " + std::to_string(result.exit_code);
        }
        throw VideoToolError("DownloadError", message);
    }
    return result.out;
}

std::vector<std::string> YtDlpClient::fetch_transcript(const std::string& video_url,
                                                       const std::vector<std::string>& languages,
                                                       const std::filesystem::path& folder) const {
    const std::string dump =
        run({"--skip-download", "--dump-single-json"}, video_url, folder, options_.info_timeout);
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so it
    // ends in the same error as JSON of another type.
    const Json info = Json::parse(dump, nullptr, false);
    if (!info.is_object()) {
        throw VideoToolError("DownloadError", "yt-dlp returned no video information");
    }
    const auto track = choose_track(info, languages);
    if (!track) {
        if (!has_any_track(info)) {
            throw VideoToolError("TranscriptsDisabled", "Subtitles are disabled for this video");
        }
        throw VideoToolError("NoTranscriptFound",
                             "No transcripts were found for any of the requested language "
                             "codes: " +
                                 utf8::join(languages, ", "));
    }
    // The key goes into yt-dlp's language pattern: only plain language tags are accepted.
    static const Regex kPlainKey("^[A-Za-z0-9_-]+$");
    if (!kPlainKey.search(track->key)) {
        throw VideoToolError("NoTranscriptFound",
                             "The video's subtitle language is not usable: " + track->key);
    }
    // For key "en-orig" the pattern is "^en-orig$". "best" may bring a format other than the two
    // named; the search below then finds no file and reports NoTranscriptFound.
    run({"--skip-download", track->automatic ? "--write-auto-subs" : "--write-subs", "--sub-langs",
         "^" + track->key + "$", "--sub-format", "vtt/srt/best", "-o", "%(id)s.%(ext)s"},
        video_url, folder, options_.info_timeout);

    // Any subtitle file in the folder is a candidate, so the caller should pass a folder that
    // holds none yet.
    std::vector<std::filesystem::path> written;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, and so the error below.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string suffix = utf8::to_lower(entry.path().extension().string());
        // is_regular_file follows links, hence the separate symlink test.
        if (entry.is_regular_file() && !entry.is_symlink() &&
            (suffix == ".vtt" || suffix == ".srt")) {
            written.push_back(entry.path());
        }
    }
    if (written.empty()) {
        throw VideoToolError("NoTranscriptFound",
                             "yt-dlp wrote no subtitle file for language " + track->key);
    }
    // Directory order is unspecified; sorting makes the choice of the first file repeatable.
    std::sort(written.begin(), written.end());
    return parse_subtitle_lines(read_file(written.front()));
}

std::string YtDlpClient::download_audio(const std::string& video_url,
                                        const std::filesystem::path& folder) const {
    // "--print" can by itself make yt-dlp only simulate, so "--no-simulate" makes sure the media
    // is fetched. "after_move" prints the path once the file has its final place.
    const std::string out = run({"-f", "bestaudio[ext=m4a]/bestaudio/best", "-o", "%(id)s.%(ext)s",
                                 "--no-simulate", "--print", "after_move:filepath"},
                                video_url, folder, options_.download_timeout);
    // The last non-blank line wins; with no output this stays empty.
    std::string planned;
    for (const auto& line : utf8::split(out, "\n")) {
        if (!utf8::trim(line).empty()) {
            planned = utf8::trim(line);
        }
    }
    return planned;
}

}  // namespace quillsong
