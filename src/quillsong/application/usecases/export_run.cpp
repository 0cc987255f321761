/*
 * Turns a finished narration run into something to hand over: one encoded audio file, a read-along
 * EPUB or a folder of ACX files. The run's manifest, its final WAV and its trace JSON are the
 * inputs; the small readers at the top recover chunk endings, speaker turns and chapters from the
 * trace and give unknown or empty values when it does not hold them. ExportRun::run checks the
 * final and the chapters first, has deliver_run measure or process the audio, then leaves by one
 * of three exits. Each exit appends its result to the trace's list of exports. Only the single
 * audio file is read back and compared with what was meant before it counts as a success.
 */
#include "quillsong/application/usecases/export_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

#include "quillsong/application/services/book_words.h"
#include "quillsong/application/usecases/read_along_epub.h"
#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {

namespace fs = std::filesystem;
using presets::delivery::DeliveryTarget;

namespace {

// Cuts the title taken from the text's first line, and the titles and credits quoted in messages.
// Chapter titles themselves are kept whole, up to their own limit below.
constexpr std::size_t kTitleMaxChars = 80;

// The chapter file's limits: what every format's chapter list holds (FLAC and Opus number their
// chapter comments with three digits).
constexpr std::size_t kChapterTitleMaxChars = 200;
// Tested before a chapter is added, so the 999th is taken and the 1000th refused.
constexpr std::size_t kMaxChapters = 999;
// 1,048,576 bytes; a file of exactly that size still passes, since only a larger one is refused.
constexpr std::uintmax_t kChapterFileMaxBytes = 1 << 20;

// Compares with the six ASCII spaces directly, so neither the locale nor a negative char value
// plays a part and the bytes of a multi-byte UTF-8 character never match.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An empty line counts as blank too, because all_of holds for an empty range.
bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), is_space);
}

// ASCII digits only: a time written in Khmer digits is not read as one.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One chapter line, "[H:]MM:SS[.mmm] Title" (minutes and seconds below 60, a comma for the dot
// too); nullopt when it is none. One pass over the line, whatever its length.
std::optional<MediaChapter> chapter_line(std::string_view line) {
    // The one read position of the whole function. The digits lambda moves it as well, so each
    // step starts at the first character the step before did not take.
    std::size_t at = 0;
    while (at < line.size() && is_space(line[at])) {
        ++at;
    }
    // Reads one number of at most `most` digits, and refuses it when there is no digit or one too
    // many: with a limit of 2, "075" stops after "07", sees the 5 and gives nullopt instead of
    // splitting the number. The limit also keeps `value` far from overflow.
    const auto digits = [&](std::size_t most) -> std::optional<long long> {
        const std::size_t start = at;
        long long value = 0;
        while (at < line.size() && is_digit(line[at]) && at - start < most) {
            value = value * 10 + (line[at] - '0');
            ++at;
        }
        if (at == start || (at < line.size() && is_digit(line[at]))) {
            return std::nullopt;
        }
        return value;
    };
    std::vector<long long> fields;
    for (;;) {
        // The first field may be hours or, in the short form, minutes, so it gets six digits; the
        // later ones get one or two. "90:00 Title" is therefore a valid start at 5400 seconds.
        const std::optional<long long> field = digits(fields.empty() ? 6 : 2);
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        // Stops after three fields even when another colon follows; "1:02:03:04 Title" then fails
        // at the test for a space after the time.
        if (fields.size() == 3 || at >= line.size() || line[at] != ':') {
            break;
        }
        ++at;
    }
    // A lone number, as in "12 Title", is not taken for a time.
    if (fields.size() < 2) {
        return std::nullopt;
    }
    // Minutes and seconds are counted from the back, so both the two-field and the three-field
    // form land in the right places.
    const long long hours = fields.size() == 3 ? fields[0] : 0;
    const long long minutes = fields[fields.size() - 2];
    const long long seconds = fields.back();
    // Minutes are held below 60 only when hours are given; in the short form they may run on, as
    // in "90:00".
    if (seconds >= 60 || (fields.size() == 3 && minutes >= 60)) {
        return std::nullopt;
    }
    long long millis = 0;
    if (at < line.size() && (line[at] == '.' || line[at] == ',')) {
        ++at;
        const std::size_t start = at;
        // One to three digits must follow the separator, so "1:02. Title" and "1:02.1234 Title"
        // are both refused.
        const std::optional<long long> fraction = digits(3);
        if (!fraction) {
            return std::nullopt;
        }
        millis = *fraction;
        // Scales a short fraction up to milliseconds: ".5" reads as 5 with a width of 1 and
        // becomes 500, while ".05" reads as 5 with a width of 2 and becomes 50.
        for (std::size_t width = at - start; width < 3; ++width) {
            millis *= 10;
        }
    }
    // The time must end in a space. This refuses "1:02Title", and also a line that stops right
    // after its time.
    if (at >= line.size() || !is_space(line[at])) {
        return std::nullopt;
    }
    // The end is trimmed first and never moves past `at`, so for a title of spaces alone both
    // positions meet and the line is refused below.
    std::size_t end = line.size();
    while (end > at && is_space(line[end - 1])) {
        --end;
    }
    while (at < end && is_space(line[at])) {
        ++at;
    }
    if (at == end) {
        return std::nullopt;
    }
    // "1:02:03.5 Intro" gives 3600 + 120 + 3 seconds plus 500 / 1000, so a start of 3723.5.
    return MediaChapter{.title = std::string(line.substr(at, end - at)),
                        .start_sec = static_cast<double>(hours * 3600 + minutes * 60 + seconds) +
                                     static_cast<double>(millis) / 1000.0};
}

// "H:MM:SS.mmm", for the chapter file's messages.
std::string clock_of(double seconds) {
    // Rounds to whole milliseconds before splitting, so a carry reaches the larger units: 59.9996
    // becomes 60000 ms and prints as "0:01:00.000", not as 60 seconds.
    const auto millis = static_cast<long long>(std::llround(seconds * 1000.0));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", millis / 3600000,
                  millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    return text;
}

// The chapter file's text: a regular file (not a folder, device or pipe, nor a link to one) of
// at most 1 MB.
std::string read_chapter_file(const fs::path& path) {
    std::error_code ec;
    // The kind of file is settled before anything is opened, since opening a pipe could wait for a
    // writer. `status` follows links, so a link is judged by what it points to.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        throw RuntimeError("Cannot read the chapter file " + path.string());
    }
    if (!fs::is_regular_file(status)) {
        throw InvalidArgumentError("Chapter file " + path.string() + " is not a regular file");
    }
    // When the size cannot be had, file_size returns the largest uintmax_t, so such a file is
    // refused here as well.
    if (fs::file_size(path, ec) > kChapterFileMaxBytes) {
        throw InvalidArgumentError("Chapter file " + path.string() +
                                   " is too large: more than 1 MB");
    }
    try {
        return read_file(path);
    } catch (const Error&) {
        throw RuntimeError("Cannot read the chapter file " + path.string());
    }
}

// The length of a WAV file's audio by its header; nullopt when it cannot be read.
std::optional<double> wav_seconds(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    try {
        const WavLayout layout = read_wav_layout(in, path.string());
        // The layout's sizes are in bytes: 24000 samples a second, one channel and 2 bytes a
        // sample make 48000 bytes a second, so 480000 bytes of data last 10 seconds.
        const double bytes_per_second =
            static_cast<double>(layout.sample_rate) * layout.channels * layout.sample_width;
        // A header with a zero rate, channel count or width gives a known length of 0.0, not
        // nullopt. Callers that check chapters against it then refuse every start, whereas nullopt
        // makes them skip the check.
        return bytes_per_second > 0 ? static_cast<double>(layout.data_size) / bytes_per_second
                                    : 0.0;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// With the empty object every later lookup misses: the final's digest counts as unrecorded, the
// chunk endings are unknown, and the chapters deliver_run finds are kept.
Json read_trace(const fs::path& path) {
    try {
        return Json::parse(read_file(path));
    } catch (const std::exception&) {
        return Json::object();  // no trace (or a broken one): the run's files still hold
    }
}

// How each chunk ends, as the run's trace recorded its chunking.
std::vector<SemanticBoundaryType> traced_boundaries(const Json& trace, std::size_t chunks) {
    // Sized by the run's chunks, not by the trace, and filled in place. A trace with fewer
    // entries, or one that fails partway, leaves the remaining chunks UNKNOWN and keeps those
    // already read.
    std::vector<SemanticBoundaryType> out(chunks, SemanticBoundaryType::UNKNOWN);
    try {
        const Json& traced = trace.at("processing").at("chunking").at("chunks");
        for (std::size_t i = 0; i < chunks && i < traced.size(); ++i) {
            out[i] =
                from_text<SemanticBoundaryType>(traced[i].at("boundary_type").get<std::string>());
        }
    } catch (const std::exception&) {
        // Unknown endings: chapters are then matched by their titles.
    }
    return out;
}

// A cast's run: each chunk's turns as the trace recorded them (speaker, what its subtitles show,
// what was said), so the export's cues name the speakers as the run's did; empty for a run
// without a cast, or when a chunk's turns are missing.
std::vector<std::vector<CueTurn>> traced_turns(const Json& trace, std::size_t chunks) {
    // All or nothing, unlike the endings above: one unreadable field, or one chunk left without
    // turns, gives an empty result, so no run gets cues that name speakers in some chunks only.
    std::vector<std::vector<CueTurn>> out(chunks);
    try {
        const Json& traced = trace.at("processing").at("quality_repair").at("chunks");
        for (const Json& chunk : traced) {
            const int index = chunk.at("chunk_index").get<int>();
            // `chunk_index` is 1-based and decides the slot, so the entries need not be in order.
            // An index outside the run's chunks is skipped instead of failing the whole list.
            if (index < 1 || static_cast<std::size_t>(index) > chunks || !chunk.contains("turns")) {
                continue;
            }
            for (const Json& turn : chunk.at("turns")) {
                const std::string speaker = turn.at("speaker").get<std::string>();
                const std::string said = turn.at("text").get<std::string>();
                // A turn without "shown" displays the words that were said.
                out[static_cast<std::size_t>(index - 1)].push_back(
                    {speaker == application::kNarrator ? std::string("Narrator") : speaker,
                     turn.contains("shown") ? turn.at("shown").get<std::string>() : said, said});
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    if (std::any_of(out.begin(), out.end(), [](const auto& turns) { return turns.empty(); })) {
        return {};
    }
    return out;
}

// The chapter marks the run placed, as marks on its chunks' texts, each with how far into its
// chunk it starts (a heading inside a chunk of packed paragraphs); nullopt when none recorded.
std::optional<std::vector<PlacedChapter>> traced_chapters(const Json& trace) {
    try {
        std::vector<PlacedChapter> out;
        const Json& timeline = trace.at("audio").at("timeline");
        // Chapter and chunk starts both come from the timeline the run recorded, so their
        // difference stays valid even if the chunk now lies elsewhere: a chapter at 14.5 in a
        // chunk that began at 12.0 is 2.5 seconds in. Without recorded chunk times, or with a
        // chunk number out of range, the chapter starts with its chunk.
        for (const Json& chapter : timeline.at("chapters")) {
            const int chunk = chapter.at("chunk").get<int>();
            double into_chunk = 0.0;
            const Json& chunks = timeline.contains("chunks") ? timeline["chunks"] : Json::array();
            if (chunk >= 1 && static_cast<std::size_t>(chunk) <= chunks.size() &&
                chapter.contains("start_sec")) {
                into_chunk = std::max(
                    0.0,
                    chapter["start_sec"].get<double>() -
                        chunks[static_cast<std::size_t>(chunk - 1)].at("start_sec").get<double>());
            }
            // `start_sec` holds the distance into the chunk here, not a time in the audio; run()
            // adds the chunk's start before anyone reads it as a time.
            out.push_back({.title = chapter.at("title").get<std::string>(),
                           .chunk = chunk,
                           .start_sec = into_chunk});
        }
        // An empty list is not the same as nullopt: it makes run() drop the chapters deliver_run
        // found, while nullopt leaves them in place.
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives the default title. Leading "#" marks are peeled off one by one with the spaces after them,
// so "## Part One" gives "Part One"; a line of marks alone is passed over, and a text with no
// other line gives an empty title.
std::string first_line(const std::string& text) {
    for (const std::string& line : utf8::split(text, "\n")) {
        std::string trimmed = utf8::trim(line);
        while (trimmed.starts_with("#")) {
            trimmed = utf8::trim(trimmed.substr(1));
        }
        if (!trimmed.empty()) {
            return utf8::left(trimmed, kTitleMaxChars);
        }
    }
    return {};
}

// The run's language as a tag: "km" or "en" (Khmer/English is written as Khmer: the studio is
// Khmer-first).
std::string language_tag(const SynthesizeTextCommand& command) {
    const std::string primary =
        run_language_profile(command.language, command.text).primary_language;
    return primary == "en" ? "en" : "km";
}

// Chapter starts are written to the millisecond; the MP4 track clock rounds once more.
constexpr double kChapterToleranceSec = 0.002;
// Encoders pad the audio (LAME's delay, AAC's priming frame): a few tens of milliseconds.
constexpr double kDurationToleranceSec = 0.1;
// Lossy coding moves the level a little (LAME about 0.3 dB on speech).
constexpr double kLoudnessToleranceDb = 1.0;

}  // namespace

// Gathers every difference instead of stopping at the first, so one error can name them all; an
// empty list means the file matches.
std::vector<std::string> compare_written(const WrittenExpectation& meant, const MediaInfo& written,
                                         std::optional<double> written_lufs) {
    std::vector<std::string> out;
    // Titles and starts are compared only when the counts agree. With one chapter missing, pairing
    // by position would report every chapter after it as wrong.
    if (written.chapters.size() != meant.chapters.size()) {
        out.push_back("it holds " + std::to_string(written.chapters.size()) +
                      " chapters, not the " + std::to_string(meant.chapters.size()) +
                      " it was given");
    } else {
        for (std::size_t i = 0; i < meant.chapters.size(); ++i) {
            const MediaChapter& want = meant.chapters[i];
            const MediaChapter& got = written.chapters[i];
            const std::string which = "chapter " + std::to_string(i + 1);
            // The whole titles are compared, though the message shows just their first characters.
            if (got.title != want.title) {
                out.push_back(which + " is titled \"" + utf8::left(got.title, kTitleMaxChars) +
                              "\", not \"" + utf8::left(want.title, kTitleMaxChars) + "\"");
            }
            // A chapter meant for 12.3456 and read back as 12.345 is 0.0006 seconds off and
            // passes; read back as 12.350 it is 0.0044 off and is reported.
            if (std::abs(got.start_sec - want.start_sec) > kChapterToleranceSec) {
                out.push_back(which + " starts at " + clock_of(got.start_sec) + ", not " +
                              clock_of(want.start_sec));
            }
        }
    }
    if (std::abs(written.duration_sec - meant.duration_sec) > kDurationToleranceSec) {
        out.push_back("it lasts " + clock_of(written.duration_sec) + ", not " +
                      clock_of(meant.duration_sec));
    }
    // Checks one way only: a tag the file holds beyond those meant is no difference. The cover is
    // treated the same way.
    for (const auto& [key, value] : meant.tags) {
        const auto found = written.tags.find(key);
        if (found == written.tags.end()) {
            out.push_back("its " + key + " tag is missing");
        } else if (found->second != value) {
            out.push_back("its " + key + " tag is \"" + found->second + "\", not \"" + value +
                          "\"");
        }
    }
    if (meant.cover && !written.has_cover) {
        out.push_back("its cover is missing");
    }
    // Silence can measure as minus infinity, and a difference of infinities is not a usable
    // number, so loudness is compared only when both figures exist and are finite.
    if (meant.loudness_lufs && written_lufs && std::isfinite(*meant.loudness_lufs) &&
        std::isfinite(*written_lufs) &&
        std::abs(*written_lufs - *meant.loudness_lufs) > kLoudnessToleranceDb) {
        out.push_back("its loudness is " + fixed_text(*written_lufs, 1) + " LUFS, not " +
                      fixed_text(*meant.loudness_lufs, 1));
    }
    return out;
}

namespace {

// Credits spoken with the run's voice and settings, as a run of their own; its final WAV.
fs::path narrate_credits(const SynthesizeTextCommand& run, const std::string& text) {
    // Settings are copied one by one, so a new command field that shapes the sound has to be added
    // here too, or the credits will differ from the book. The run's cast is not carried over.
    SynthesizeTextCommand credits;
    credits.text = text;
    credits.voice = run.voice;
    credits.pacing = run.pacing;
    credits.profile = run.profile;
    credits.language = run.language;
    credits.pronunciation = run.pronunciation;
    credits.style = run.style;
    credits.model = run.model;
    credits.deterministic_mode = run.deterministic_mode;
    credits.parameter_overrides = run.parameter_overrides;
    credits.pronunciation_overrides = run.pronunciation_overrides;
    credits.inject_phonetic_hints = run.inject_phonetic_hints;
    credits.crossfade_ms = run.crossfade_ms;
    credits.target_rms = run.target_rms;
    // The process-wide settings, as every export's caller passes them.
    const TTSResult made = SynthesizeTextUseCase(nullptr, nullptr).execute(credits);
    // Stops the export instead of putting flawed credits into the set. The credits' run keeps its
    // files, and the message names its folder so they can be listened to.
    if (made.needs_attention()) {
        throw RuntimeError("The credits \"" + utf8::left(text, kTitleMaxChars) +
                           "\" could not be narrated cleanly (run " +
                           made.final_path.parent_path().filename().string() + ")");
    }
    return made.final_path;
}

// "<final's name>.<target><extension>" in `folder`, or beside the final.
fs::path export_path(const fs::path& final_path, const std::optional<fs::path>& folder,
                     const std::string& target, const std::string& extension) {
    // Appends to the stem instead of replacing an extension, so the target stays in the name:
    // "final.wav" for target "acx" becomes "final.acx.mp3". `extension` brings its own dot.
    const fs::path name = final_path.stem().string() + "." + target + extension;
    return (folder ? *folder : final_path.parent_path()) / name;
}

// The read-along EPUB: the narration as MP3 inside, its sentences timed from the timeline and
// grouped under the chapters.
void write_epub(const ExportRequest& request, const MediaMetadata& metadata,
                const RunDeliveryInput& input, const DeliveryTarget& target,
                const fs::path& scratch, ExportResult& result) {
    // Lies in run()'s scratch folder, so it must be packed into the book before run() returns. It
    // is encoded without chapter marks, as the book carries the chapters itself.
    const fs::path mp3 = scratch / "narration.mp3";
    encode_wav(input.delivered_path, mp3,
               {.format = AudioFormat::MP3,
                .sample_rate = target.mp3_sample_rate,
                .bitrate_kbps = target.mp3_bitrate_kbps},
               metadata, {});
    ReadAlongBook book{.output = export_path(result.final_path, request.output_dir,
                                             std::string(target.name), ".epub"),
                       .audio_mp3 = mp3,
                       .identifier = "urn:quillsong:" + request.run_id,
                       .title = metadata.title,
                       .author = metadata.artist,
                       .language = metadata.language,
                       .modified = utc_iso_now(),
                       .cover = request.cover,
                       .font = khmer_font_file()};
    // The book's chapters are made in the order of result.chapters, one for one; the index found
    // below is used on both lists, so neither may be sorted or filtered on its own.
    for (const MediaChapter& chapter : result.chapters) {
        book.chapters.push_back({.title = chapter.title});
    }
    // Without chapters the whole text goes under a single one, which also makes index 0 valid for
    // every sentence.
    if (book.chapters.empty()) {
        book.chapters.push_back(
            {.title = metadata.title.empty() ? std::string("Narration") : metadata.title});
    }
    for (const TimedSentence& sentence :
         sentence_timings(input.chunk_texts, result.delivery.spans)) {
        // The last chapter that starts by the sentence's start (the first for what comes
        // before it).
        std::size_t at = 0;
        // Runs through all chapters so that the last match wins. The extra millisecond absorbs
        // rounding: with chapters at 0 and 60, a sentence starting at 59.9995 belongs to the
        // second.
        for (std::size_t k = 0; k < result.chapters.size(); ++k) {
            if (result.chapters[k].start_sec <= sentence.start_sec + 0.001) {
                at = k;
            }
        }
        book.chapters[at].sentences.push_back({.text = sentence.text,
                                               .start_sec = sentence.start_sec,
                                               .end_sec = sentence.end_sec,
                                               .starts_paragraph = sentence.starts_paragraph});
    }
    write_read_along_epub(book);
    result.output = book.output;
    std::size_t sentences = 0;
    for (const ReadAlongChapter& chapter : book.chapters) {
        sentences += chapter.sentences.size();
    }
    result.epub_sentences = sentences;
}

// Reads the trace from disk again instead of taking the copy run() parsed earlier, so anything
// written to it in between is kept. A run without a trace gets none created here.
void record_export(const fs::path& trace_path, const Json& entry) {
    std::error_code ec;
    if (!fs::exists(trace_path, ec)) {
        return;
    }
    Json trace = Json::parse(read_file(trace_path));
    // Indexing creates the missing levels as null, so a first export starts from null and is given
    // its array below; an existing list is extended.
    Json& exports = trace["audio"]["exports"];
    if (!exports.is_array()) {
        exports = Json::array();
    }
    exports.push_back(entry);
    write_file_atomic(trace_path, dump_json(trace) + "\n");
}

}  // namespace

std::vector<MediaChapter> parse_chapter_file(const std::string& text, const std::string& name,
                                             std::optional<double> audio_sec) {
    // Stays empty for a file of blank lines alone, which exports without chapters and is no error.
    std::vector<MediaChapter> out;
    int number = 0;
    // Builds the exception and leaves the throwing to the caller. `number` is captured by
    // reference, so the message names the line being read at that moment; blank lines are counted
    // too, to match what an editor shows.
    const auto refuse = [&](const std::string& problem) {
        return InvalidArgumentError("Chapter file " + name + ", line " + std::to_string(number) +
                                    ": " + problem);
    };
    for (const std::string& line : utf8::split(utf8::replace_all(text, "\r\n", "\n"), "\n")) {
        ++number;
        if (is_blank(line)) {
            continue;
        }
        const std::optional<MediaChapter> chapter = chapter_line(line);
        if (!chapter) {
            throw refuse("want H:MM:SS Title");
        }
        if (utf8::length(chapter->title) > kChapterTitleMaxChars) {
            throw refuse("the title is longer than " + std::to_string(kChapterTitleMaxChars) +
                         " characters");
        }
        // Starts must rise strictly: two chapters at the same time are refused, as is one that
        // goes back.
        if (!out.empty() && chapter->start_sec <= out.back().start_sec) {
            throw refuse(clock_of(chapter->start_sec) + " is not after the chapter before it (" +
                         clock_of(out.back().start_sec) + ")");
        }
        // A start equal to the length is refused as well, since no audio would follow it. With an
        // unknown length this check is left out.
        if (audio_sec && chapter->start_sec >= *audio_sec) {
            throw refuse(clock_of(chapter->start_sec) + " is past the end of the audio (" +
                         clock_of(*audio_sec) + ")");
        }
        if (out.size() == kMaxChapters) {
            throw refuse("more than " + std::to_string(kMaxChapters) + " chapters");
        }
        out.push_back(*chapter);
    }
    return out;
}

// Throws when the run or the request cannot be exported. The stored run, the digest and a given
// chapter file are all checked before deliver_run, so a mistake there costs no audio work. Of the
// three exits, only the last fills `written` and `encoded`.
ExportResult ExportRun::run(const ExportRequest& request) const {
    const fs::path audio_dir = settings_.audio_dir();
    // Checks the id and reads the run's text and command (RunLedger's own rules).
    const SynthesizeTextCommand command = stored_run_command(audio_dir, request.run_id);
    const fs::path run_dir = audio_dir / request.run_id;
    const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
    std::error_code ec;
    // A manifest alone is not enough: the run must be marked assembled and its final must still be
    // on disk.
    if (!manifest || !manifest->assembled || manifest->final_file.empty() ||
        !fs::is_regular_file(manifest->final_file, ec)) {
        throw RuntimeError("Run " + request.run_id +
                           " has no final file yet; finish it with: quillsong-cli narrate "
                           "--resume " +
                           request.run_id);
    }
    const fs::path trace_path = user_data::traces_dir() / (request.run_id + ".json");
    const Json trace = read_trace(trace_path);
    const std::optional<std::string> traced_target = traced_delivery_target(trace);
    // The target asked for wins, then the one the run was made for, then "studio".
    const std::string target_name = request.target.value_or(traced_target.value_or("studio"));
    const DeliveryTarget target =
        presets::delivery::delivery_target_for_run(target_name, command.target_rms);
    ExportResult result;
    result.final_path = manifest->final_file;
    // The final must be the file its run made: the digest the trace recorded when it was written.
    const std::string recorded = trace.contains("integrity") && trace["integrity"].is_object()
                                     ? trace["integrity"].value("final_sha256", std::string())
                                     : std::string();
    // Without a recorded digest the export goes on and says so in `final_check`. `force` matters
    // only when the digests differ; a matching file is reported as "matches" even with it set.
    if (recorded.empty()) {
        result.final_check = "unrecorded";
    } else if (sha256_file(result.final_path.string()) == recorded) {
        result.final_check = "matches";
    } else if (request.force) {
        result.final_check = "forced";
    } else {
        throw RuntimeError("The final file of run " + request.run_id + " (" +
                           result.final_path.string() +
                           ") is not the one its run made: its SHA-256 differs from the one its "
                           "trace recorded. Make it again with: quillsong-cli narrate --resume " +
                           request.run_id + ", or add --force to export it as it is.");
    }
    // "auto" and "none" are reserved words here, so a chapter file of that name must be given with
    // a path, such as "./auto". It is parsed this early so that a bad line is reported before any
    // audio is processed.
    const std::vector<MediaChapter> file_chapters =
        request.chapters != "auto" && request.chapters != "none"
            ? parse_chapter_file(read_chapter_file(request.chapters), request.chapters,
                                 wav_seconds(result.final_path))
            : std::vector<MediaChapter>{};
    // The name for the single audio file; the EPUB and ACX exits replace it with their own.
    result.output = export_path(result.final_path, request.output_dir, std::string(target.name),
                                extension_of(request.format));

    // The final is already at the run's own target: it is measured, not processed again.
    const bool already_there =
        target.name == presets::delivery::kStudioTarget ||
        traced_target.value_or(std::string(presets::delivery::kStudioTarget)) == target.name;
    // Holds the processed WAV, the EPUB's MP3 and the ACX set's working files, so it has to
    // outlive every step below that reads them.
    const TempDir scratch("quillsong_export_");
    // `delivered_path` and `assess_only` go together: when the path is the run's own final,
    // deliver_run must only measure, or it would be asked to write over its input. `target` is a
    // pointer to the local above and must outlive this struct.
    RunDeliveryInput input{
        .final_path = result.final_path,
        .run_dir = run_dir,
        .delivered_path = already_there ? result.final_path : scratch.path() / "delivered.wav",
        .target = &target,
        .text = command.text,
        .cfg = {},
        .crossfade_ms = command.crossfade_ms,
        .assess_only = already_there};
    // Must come first: the endings, the shown texts and the turns below are all sized by this
    // list, so that index i means the same chunk in each.
    for (const ManifestChunk& chunk : manifest->chunks) {
        input.chunk_texts.push_back(chunk.text);
    }
    input.boundaries = traced_boundaries(trace, input.chunk_texts.size());
    input.shown_texts =
        book_words_of_chunks(input.chunk_texts, input.boundaries, command.text, TextNormalizer());
    if (command.cast) {
        input.chunk_turns = traced_turns(trace, input.chunk_texts.size());
    }
    result.delivery = deliver_run(input);
    // The run's own chapters keep their chunks; their times are those of the final as it is.
    if (const auto traced = traced_chapters(trace)) {
        // Cleared only when the trace recorded chapters, so the run's own marks replace those
        // deliver_run worked out instead of being added to them.
        result.delivery.chapters.clear();
        for (const PlacedChapter& chapter : *traced) {
            // A mark on a chunk that has no span in this delivery is dropped, as there is no time
            // to give it.
            if (chapter.chunk >= 1 &&
                chapter.chunk <= static_cast<int>(result.delivery.spans.size())) {
                // The chunk's start in the present final plus the distance into it: a span
                // starting at 100.0 with a chapter 2.5 seconds in gives 102.5.
                result.delivery.chapters.push_back(
                    {.title = chapter.title,
                     .chunk = chapter.chunk,
                     .start_sec = result.delivery.spans[static_cast<std::size_t>(chapter.chunk - 1)]
                                      .start_sec +
                                  chapter.start_sec});
            }
        }
    }
    if (request.chapters == "auto") {
        const std::optional<double> audio_sec = wav_seconds(result.final_path);
        for (const PlacedChapter& chapter : result.delivery.chapters) {
            // Even the run's own marks are checked against the final on disk, which may be another
            // length than the one they were placed on, for instance with `force`.
            if (audio_sec && chapter.start_sec >= *audio_sec) {
                throw InvalidArgumentError(
                    "The run's chapter " + std::to_string(result.chapters.size() + 1) + " (" +
                    utf8::left(chapter.title, kTitleMaxChars) + ") starts at " +
                    clock_of(chapter.start_sec) + ", past the end of the audio (" +
                    clock_of(*audio_sec) + ")");
            }
            result.chapters.push_back({.title = chapter.title, .start_sec = chapter.start_sec});
        }
    } else if (request.chapters != "none") {
        result.chapters = file_chapters;
    }

    // Only MP3 takes its rate and bitrate from the target; the other formats keep the defaults of
    // the encoding settings.
    result.encoding = {.format = request.format};
    if (request.format == AudioFormat::MP3) {
        result.encoding.sample_rate = target.mp3_sample_rate;
        result.encoding.bitrate_kbps = target.mp3_bitrate_kbps;
    }
    MediaMetadata metadata;
    // A title given by the request is used as it is, even an empty one; only a missing one falls
    // back to the text's first line.
    metadata.title = request.title.value_or(first_line(command.text));
    metadata.artist = request.author.value_or("");
    metadata.album = metadata.title;
    metadata.genre = request.format == AudioFormat::M4B ? "Audiobook" : "Speech";
    metadata.cover = request.cover;
    metadata.language = language_tag(command);
    // Left until here so that a request refused above does not leave an empty folder behind.
    if (request.output_dir) {
        fs::create_directories(*request.output_dir);
    }
    // Asked before the ACX set, so a request for both gives the EPUB alone.
    if (request.epub) {
        write_epub(request, metadata, input, target, scratch.path(), result);
        record_export(trace_path, result.to_json());
        return result;
    }
    if (request.acx_set) {
        // A folder of its own: one MP3 per chapter, each checked against every ACX rule.
        AcxSetInput set{
            .delivered_wav = input.delivered_path,
            .chapters = result.chapters,
            .folder = (request.output_dir ? *request.output_dir : result.final_path.parent_path()) /
                      (result.final_path.stem().string() + ".acx"),
            .scratch = scratch.path(),
            .book_title = metadata.title,
            .author = metadata.artist,
            .language = metadata.language,
            .cover = request.cover};
        // Credits are narrated before the set is written, so a failure in either one stops the
        // export while there is still no set.
        if (request.credits_open) {
            set.credits_open = narrate_credits(command, *request.credits_open);
        }
        if (request.credits_close) {
            set.credits_close = narrate_credits(command, *request.credits_close);
        }
        result.acx = write_acx_set(set);
        result.output = result.acx->folder;
        record_export(trace_path, result.to_json());
        return result;
    }
    encode_wav(input.delivered_path, result.output, result.encoding, metadata, result.chapters);
    // What the file holds, as a player reads it back, against what was meant: a difference is an
    // error, never a success.
    result.written = probe_media(result.output);
    const LoudnessFigures encoded_figures = measure_media_loudness(result.output);
    // The expected length comes from the WAV that was encoded, not from the run's final, which may
    // have been processed since. If it cannot be read, 0.0 is expected and any file longer than
    // the tolerance is reported.
    WrittenExpectation meant{.chapters = result.chapters,
                             .duration_sec = wav_seconds(input.delivered_path).value_or(0.0),
                             .cover = request.cover.has_value(),
                             .loudness_lufs = result.delivery.report.after.integrated_lufs};
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"title", metadata.title},
                                     {"artist", metadata.artist},
                                     {"album", metadata.album},
                                     {"genre", metadata.genre}}) {
        // An empty value is not expected back, so a book without an author does not fail over a
        // missing artist tag.
        if (!value.empty()) {
            meant.tags[key] = value;
        }
    }
    const std::vector<std::string> mismatches =
        compare_written(meant, result.written, encoded_figures.integrated_lufs);
    // Thrown ahead of record_export, so a file that differs does not enter the trace's list of
    // exports.
    if (!mismatches.empty()) {
        throw RuntimeError("The exported file " + result.output.string() +
                           " is not what was meant: " + utf8::join(mismatches, "; "));
    }
    result.encoded = LoudnessDelivery::assess(encoded_figures, target);
    record_export(trace_path, result.to_json());
    return result;
}

// Gives the entry kept in the trace. The fields common to all exits are set first; the EPUB and
// ACX branches then take out those their exits never measured, so no default values pass for
// readings.
Json ExportResult::to_json() const {
    Json out = Json::object();
    out["output"] = output.string();
    out["format"] = std::string(to_text(encoding.format));
    out["sample_rate"] = encoding.sample_rate;
    out["bitrate_kbps"] = encoding.bitrate_kbps;
    out["target"] = delivery.report.target;
    out["delivery"] = delivery_report_json(delivery.report);
    out["encoded"] = delivery_report_json(encoded);
    Json marks = Json::array();
    for (const MediaChapter& chapter : chapters) {
        // Times are rounded to the millisecond here only; the values in the result stay as
        // computed.
        marks.push_back({{"title", chapter.title}, {"start_sec", round_to(chapter.start_sec, 3)}});
    }
    out["chapters"] = marks;
    Json held = Json::array();
    for (const MediaChapter& chapter : written.chapters) {
        held.push_back({{"title", chapter.title},
                        {"start_sec", round_to(chapter.start_sec, 3)},
                        {"end_sec", round_to(chapter.end_sec, 3)}});
    }
    out["written"] = {{"codec", written.codec},
                      {"sample_rate", written.sample_rate},
                      {"channels", written.channels},
                      {"duration_sec", round_to(written.duration_sec, 3)},
                      {"chapters", held},
                      {"has_cover", written.has_cover}};
    out["final_check"] = final_check;
    if (epub_sentences) {
        // `encoding.format` still holds the audio format of the request, so the name is replaced
        // here.
        out["format"] = "epub";
        out["encoded"] = nullptr;
        out.erase("written");
        out["epub"] = {{"chapters", chapters.size()}, {"sentences", *epub_sentences}};
    }
    if (acx) {
        // The set's files are checked one by one, in "acx".
        out["encoded"] = nullptr;
        out.erase("written");
        out["acx"] = acx->to_json();
    }
    out["subtitles"] = {{"srt", delivery.srt_path.string()}, {"vtt", delivery.vtt_path.string()}};
    return out;
}

}  // namespace quillsong
