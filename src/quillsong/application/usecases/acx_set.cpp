/*
 * Turns a delivered narration WAV, with optional credits, into a numbered set of MP3 files framed
 * by room tone, and checks each against the ACX rules. write_acx_set drives it all: the
 * narration's 10 ms mean squares serve to pick the room tone, trim the chapters to their speech
 * and place the cuts in long ones. Each piece then passes through two scratch WAVs, one assembled
 * and one levelled, before encoding. The rules are measured on the finished MP3, and a missed rule
 * is recorded in the set and its two reports without stopping the run.
 */
#include "quillsong/application/usecases/acx_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/pause_expander.h"
#include "quillsong/infrastructure/audio/wav_stream.h"
#include "quillsong/presets/delivery_targets.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// Head and tail lengths sit well inside the ranges check_file accepts, 0.5 to 1 s and 1 to 5 s, so
// small shifts from encoding or from measuring in 10 ms steps do not fail a file.
constexpr double kHeadToneSec = 0.75;
constexpr double kTailToneSec = 2.0;
constexpr double kToneSourceSec = 0.5;
constexpr double kMaxFileSec = 120.0 * 60.0;
constexpr double kCutSearchSec = 20.0;
// Louder than this (dBFS over 10 ms) is speech when the head and tail are measured: room tone
// sits under -60, speech at ACX's level around -20.
constexpr double kSpeechDbfs = -45.0;
constexpr std::size_t kBlockSamples = 1 << 16;
constexpr std::size_t kTitleMaxChars = 60;

// Takes a mean square, not an RMS, hence the factor 10: 0.01 gives -20 dB. Zero gives minus
// infinity, which compares as quieter than every limit and which db_text prints as "silent".
double db_of(double mean_square) {
    return mean_square > 0.0 ? 10.0 * std::log10(mean_square)
                             : -std::numeric_limits<double>::infinity();
}

std::string db_text(double value, const char* unit) {
    if (!std::isfinite(value)) {
        return value < 0 ? "silent" : "over full scale";
    }
    return fixed_text(value, 2) + " " + unit;
}

std::string clock_text(double seconds) {
    // Rounds to whole seconds before splitting, so 59.6 s becomes 0:01:00 and never 0:00:60.
    // 3725.4 s gives 1:02:05.
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
    return text;
}

// A title as a file name: no folder separators, reserved or control characters, at most 60
// characters.
std::string file_title(const std::string& title) {
    std::string out;
    for (const char32_t c : utf8::decode(title)) {
        if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|') {
            // A space instead of nothing keeps the words apart: "Home/Away" becomes "Home Away".
            out += ' ';
        } else {
            out += utf8::encode(c);
        }
    }
    // Trimmed after the replacements, since these can leave spaces at the ends, and cut by
    // characters so that no multi-byte one is split.
    out = utf8::left(utf8::trim(out), kTitleMaxChars);
    // Runs after the cut because shortening can expose a new dot or space at the end. A title made
    // only of replaced characters ends up empty and is named "Part"; the track number in front
    // keeps such names distinct.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    return out.empty() ? "Part" : out;
}

// A piece of a WAV file (frames [from, to)) that becomes one file of the set.
struct Piece {
    // Each piece names its own file because credits come from separate WAVs, whereas chapters
    // share the narration.
    fs::path source;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string title;
};

// The first and one past the last 10 ms level above the speech level; nullopt when none is.
std::optional<std::pair<std::size_t, std::size_t>> speech_span(const std::vector<double>& levels,
                                                               std::size_t from, std::size_t to,
                                                               double speech_db) {
    // The start values are crossed on purpose: without a hit, first stays at `to` and last at
    // `from`, which the test below reads as no speech. Quiet stretches between two loud levels
    // stay inside the span.
    std::size_t first = to;
    std::size_t last = from;
    for (std::size_t i = from; i < to && i < levels.size(); ++i) {
        if (db_of(levels[i]) > speech_db) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    if (first >= last) {
        return std::nullopt;
    }
    return std::pair{first, last};
}

// Trims a piece to its speech (the room tone takes the place of its quiet ends).
void trim_to_speech(Piece& piece, const std::vector<double>& levels, std::uint64_t per_level) {
    // The start is rounded down and the end up, so levels only partly inside the piece are
    // examined too. With 441 frames per level, frames 1000 to 2000 cover levels 2 to 4.
    const auto span =
        speech_span(levels, static_cast<std::size_t>(piece.from / per_level),
                    static_cast<std::size_t>((piece.to + per_level - 1) / per_level), kSpeechDbfs);
    // A border level can reach into the neighbouring chapter, so the result is clamped and
    // trimming never widens a piece. A piece without speech keeps its full length.
    if (span) {
        piece.from = std::max(piece.from, span->first * per_level);
        piece.to = std::min(piece.to, span->second * per_level);
    }
}

// The quietest stretch of the narration, as samples: half a second, or a shorter one (down to
// 0.1 s) when every half second holds speech (short pauses).
std::vector<std::int16_t> room_tone_source(const fs::path& wav, const std::vector<double>& levels,
                                           std::uint64_t per_level, double floor_dbfs,
                                           std::string& words) {
    std::size_t window = 0;
    std::size_t best = 0;
    double best_sum = std::numeric_limits<double>::infinity();
    // Tries windows of 50, 25 and 10 levels and stops at the first whose quietest position is at
    // or below the speech level. If none is, the result of the shortest one is used.
    for (const double seconds : {kToneSourceSec, 0.25, 0.1}) {
        window = static_cast<std::size_t>(std::lround(seconds / 0.010));
        best = 0;
        best_sum = std::numeric_limits<double>::infinity();
        double sum = 0.0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // The sum slides: each step adds the new level and drops the one leaving the window,
            // so a long narration takes one pass per window length. The first complete window of
            // 50 ends at index 49 and starts at 0.
            sum += levels[i];
            if (i >= window) {
                sum -= levels[i - window];
            }
            // The tiny margin keeps rounding noise from moving the choice between equally quiet
            // places, so the earliest stays. The clamp to zero is needed because repeated
            // subtraction can leave a slightly negative sum.
            if (i + 1 >= window && sum < best_sum - 1e-15) {
                best_sum = std::max(sum, 0.0);
                best = i + 1 - window;
            }
        }
        // Summed again, without the running sum's rounding.
        best_sum = 0.0;
        // Digital silence has to come out as exactly 0 here, because the wording below tells it
        // from faint sound by that test. If the narration is shorter than the window, only the
        // existing levels are added.
        for (std::size_t i = best; i < best + window && i < levels.size(); ++i) {
            best_sum += levels[i];
        }
        if (db_of(best_sum / static_cast<double>(window)) <= kSpeechDbfs) {
            break;
        }
    }
    WavBlockReader reader(wav);
    const auto channels = static_cast<std::uint64_t>(std::max(reader.channels(), 1));
    const std::uint64_t frames = window * per_level;
    const double seconds = static_cast<double>(best * per_level) / reader.sample_rate();
    std::string level = "digital silence: the narration's pauses hold no sound";
    if (best_sum > 0.0) {
        level = db_text(db_of(best_sum / static_cast<double>(window)), "dBFS");
        level += " RMS";
    }
    // Fills the caller's text for the report, such as "the narration's quietest 0.50 s, at 0:12:07
    // (-67.31 dBFS RMS)".
    words = "the narration's quietest ";
    words += fixed_text(static_cast<double>(window) * 0.010, 2);
    words += " s, at ";
    words += clock_text(seconds);
    words += " (";
    words += level;
    words += ")";
    // Counts interleaved samples, not frames, to match `at` in the loop. The reader is used
    // strictly forwards, so everything before this position is read and skipped.
    const std::uint64_t from = best * per_level * channels;
    std::vector<std::int16_t> tone;
    std::vector<std::int16_t> block;
    std::uint64_t at = 0;
    while (tone.size() < frames * channels && reader.read(block, kBlockSamples) > 0) {
        for (const std::int16_t sample : block) {
            if (at >= from && tone.size() < frames * channels) {
                tone.push_back(sample);
            }
            ++at;
        }
    }
    // Pads with zeros when the file ends before the window is full, so the length is always a
    // whole number of frames.
    tone.resize(static_cast<std::size_t>(frames * channels), 0);
    // No louder than the pauses are brought to: the room tone is the room, at ACX's floor.
    const double tone_db = db_of(best_sum / static_cast<double>(window));
    // Only ever lowers the level, and leaves digital silence alone because its level is not
    // finite. A tone at -59 dBFS with a floor of -65 gets a gain of about 0.5.
    if (std::isfinite(tone_db) && tone_db > floor_dbfs) {
        const double gain = std::pow(10.0, (floor_dbfs - tone_db) / 20.0);
        for (std::int16_t& sample : tone) {
            sample = static_cast<std::int16_t>(std::lround(sample * gain));
        }
        words += ", brought down to " + db_text(floor_dbfs, "dBFS");
    }
    return tone;
}

// `seconds` of room tone: the source played forwards, then backwards, and so on (no jump at the
// joins).
std::vector<std::int16_t> room_tone(const std::vector<std::int16_t>& source, int rate, int channels,
                                    double seconds) {
    const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
    const std::size_t width = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t source_frames = source.size() / width;
    std::vector<std::int16_t> out(frames * width, 0);
    // Without a source the result is digital silence of the requested length, which also avoids a
    // division by zero below.
    if (source_frames == 0) {
        return out;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        // Odd laps run backwards, so each join repeats the same frame instead of jumping. With
        // 22050 source frames, a head of 33075 frames plays 0 to 22049 and then 22049 down to
        // 11025. Whole frames are copied, which keeps the channels in place.
        const std::size_t lap = i / source_frames;
        const std::size_t in = i % source_frames;
        const std::size_t at = lap % 2 == 0 ? in : source_frames - 1 - in;
        for (std::size_t c = 0; c < width; ++c) {
            out[i * width + c] = source[at * width + c];
        }
    }
    return out;
}

// Writes one piece with its room tone into `out`.
void write_piece(const Piece& piece, const std::vector<std::int16_t>& tone_source,
                 const fs::path& out) {
    WavBlockReader reader(piece.source);
    const int rate = reader.sample_rate();
    const int channels = std::max(reader.channels(), 1);
    // The tone samples are taken to have this file's rate and channel count, so a credits WAV must
    // match the narration in both.
    WavBlockWriter writer(out, {.sample_rate = rate, .channels = channels, .sample_width = 2});
    writer.write(room_tone(tone_source, rate, channels, kHeadToneSec));
    const auto width = static_cast<std::uint64_t>(channels);
    std::vector<std::int16_t> block;
    std::vector<std::int16_t> kept;
    std::uint64_t at = 0;  // samples
    // Bounds are frames times channels because `at` counts samples. Reading stops once the piece's
    // end is passed, so later audio is not read for an early chapter.
    while (at < piece.to * width && reader.read(block, kBlockSamples) > 0) {
        kept.clear();
        for (const std::int16_t sample : block) {
            if (at >= piece.from * width && at < piece.to * width) {
                kept.push_back(sample);
            }
            ++at;
        }
        writer.write(kept);
    }
    writer.write(room_tone(tone_source, rate, channels, kTailToneSec));
    writer.commit();
}

// The pieces of the narration: chapters, and parts of those longer than ACX takes.
std::vector<Piece> narration_pieces(const AcxSetInput& input, const std::vector<double>& levels,
                                    std::uint64_t per_level, std::uint64_t total, int rate) {
    std::vector<Piece> chapters;
    // Without a chapter list the whole narration becomes one piece, which may still be split into
    // parts below.
    if (input.chapters.empty()) {
        chapters.push_back({.source = input.delivered_wav,
                            .from = 0,
                            .to = total,
                            .title = input.book_title.empty() ? "Narration" : input.book_title});
    }
    for (std::size_t i = 0; i < input.chapters.size(); ++i) {
        const auto start =
            static_cast<std::uint64_t>(std::llround(input.chapters[i].start_sec * rate));
        // A chapter ends where the next one starts, computed with the same rounding, so neighbours
        // neither overlap nor leave a gap. This relies on ascending start times.
        const std::uint64_t end =
            i + 1 < input.chapters.size()
                ? static_cast<std::uint64_t>(std::llround(input.chapters[i + 1].start_sec * rate))
                : total;
        // Drops chapters without audio: of two with the same start the first is empty, and a start
        // at or past the end of the file yields nothing.
        if (start < std::min(end, total)) {
            chapters.push_back({.source = input.delivered_wav,
                                .from = start,
                                .to = std::min(end, total),
                                .title = input.chapters[i].title});
        }
    }
    std::vector<Piece> out;
    for (Piece& chapter : chapters) {
        // Trimmed before the length is taken, so quiet ends do not push a chapter over the limit.
        trim_to_speech(chapter, levels, per_level);
        const double seconds = static_cast<double>(chapter.to - chapter.from) / rate;
        if (seconds <= input.max_part_sec) {
            out.push_back(chapter);
            continue;
        }
        // Rounding up keeps the even length within the limit: 2.5 hours at a limit of one hour
        // make three parts of 50 minutes. The cuts then move and write_piece adds 2.75 s of tone,
        // so max_part_sec is a target, not a hard cap, and belongs below the two-hour rule.
        const auto parts = static_cast<std::uint64_t>(std::ceil(seconds / input.max_part_sec));
        std::uint64_t from = chapter.from;
        for (std::uint64_t k = 1; k <= parts; ++k) {
            std::uint64_t to = chapter.to;
            if (k < parts) {
                // An even cut, moved to the quietest 10 ms within 20 s of it.
                const std::uint64_t even = chapter.from + (chapter.to - chapter.from) * k / parts;
                // Short limits shrink the search: 60 s parts are searched 6 s either way. Even
                // cuts lie more than half of max_part_sec apart, so with a tenth as reach the
                // searches of neighbouring cuts cannot overlap.
                const auto reach = static_cast<std::uint64_t>(
                    std::min(kCutSearchSec, input.max_part_sec / 10.0) * rate);
                // Starts from the even cut, which therefore stays when nothing nearby is quieter.
                std::size_t best = static_cast<std::size_t>(even / per_level);
                // The inner minimum keeps the unsigned subtraction from wrapping below zero.
                for (std::uint64_t f = even - std::min(even, reach); f < even + reach;
                     f += per_level) {
                    const auto i = static_cast<std::size_t>(f / per_level);
                    // Candidates must lie after the previous cut and before the chapter's end. The
                    // strict comparison lets the earliest of equally quiet levels win.
                    if (i < levels.size() && f > from && f < chapter.to &&
                        levels[i] < levels[best]) {
                        best = i;
                    }
                }
                to = best * per_level;
            }
            out.push_back({.source = chapter.source,
                           .from = from,
                           .to = to,
                           .title = chapter.title + ", part " + std::to_string(k)});
            // The next part begins on the very frame where this one ended, so no audio is lost or
            // repeated at a cut.
            from = to;
        }
    }
    return out;
}

// A credits file as a piece: all of it, trimmed to its speech.
Piece credits_piece(const fs::path& wav, const std::string& title) {
    // Credits are measured on their own: these levels and this step belong to their file and
    // cannot be exchanged with the narration's.
    std::uint64_t per_level = 0;
    std::uint64_t total = 0;
    const std::vector<double> levels = frame_mean_squares(wav, per_level, total);
    Piece piece{.source = wav, .from = 0, .to = total, .title = title};
    trim_to_speech(piece, levels, per_level);
    return piece;
}

// Every rule of ACX on one encoded file.
std::vector<AcxRule> check_file(const fs::path& mp3, bool with_artist, double& duration) {
    // Works on the decoded MP3 and not on the WAV before it, because lossy encoding can shift
    // peaks and levels.
    const MediaInfo info = probe_media(mp3);
    std::unique_ptr<LoudnessMeter> meter;
    std::vector<double> levels;
    double sum = 0.0;
    std::size_t in_level = 0;
    std::size_t per_level = 0;
    decode_audio(mp3, [&](std::span<const float> samples, int rate, int channels) {
        // The rate and channel count arrive with the first decoded block, so the meter and the 10
        // ms step are set up there.
        if (!meter) {
            meter = std::make_unique<LoudnessMeter>(rate, channels);
            per_level = static_cast<std::size_t>(std::max(1, rate / 100));
        }
        meter->add(samples);
        const auto width = static_cast<std::size_t>(std::max(channels, 1));
        // A 10 ms level can span two blocks; its sum and counter therefore live outside the
        // callback. At 44100 Hz a level takes 441 frames, and an incomplete one at the end is
        // dropped.
        for (std::size_t i = 0; i + width <= samples.size(); i += width) {
            double frame = 0.0;
            for (std::size_t c = 0; c < width; ++c) {
                frame += static_cast<double>(samples[i + c]) * samples[i + c];
            }
            // Averages over the channels, so the level does not grow with their number.
            sum += frame / static_cast<double>(width);
            if (++in_level == per_level) {
                levels.push_back(sum / static_cast<double>(per_level));
                sum = 0.0;
                in_level = 0;
            }
        }
    });
    const LoudnessFigures figures = meter ? meter->figures() : LoudnessFigures{};
    duration = info.duration_sec;
    const auto span = speech_span(levels, 0, levels.size(), kSpeechDbfs);
    // Level 75 as the first loud one means 0.75 s of head. The tail is counted back from the
    // probed duration, which may differ slightly from the decoded length, hence the clamp at 0.
    // Without speech both equal the whole duration.
    const double head = span ? static_cast<double>(span->first) * 0.010 : duration;
    const double tail =
        span ? std::max(0.0, duration - static_cast<double>(span->second) * 0.010) : duration;

    std::vector<AcxRule> rules;
    const bool format_ok = info.codec == "mp3" && info.bit_rate == 192000 &&
                           info.sample_rate == 44100 && info.channels == 1;
    rules.push_back(
        {.rule = "format",
         .measured = info.codec + ", " + std::to_string(info.bit_rate / 1000) + " kbps CBR, " +
                     std::to_string(info.sample_rate) + " Hz, " +
                     (info.channels == 1 ? "mono" : std::to_string(info.channels) + " channels"),
         .limit = "mp3, 192 kbps CBR, 44100 Hz, mono",
         .passed = format_ok});
    // A level of minus infinity fails the lower bound here, though it would pass the upper limits
    // for peak and noise floor.
    rules.push_back({.rule = "rms",
                     .measured = db_text(figures.rms_dbfs, "dBFS"),
                     .limit = "-23..-18 dBFS",
                     .passed = figures.rms_dbfs >= -23.0 && figures.rms_dbfs <= -18.0});
    rules.push_back({.rule = "peak",
                     .measured = db_text(figures.sample_peak_dbfs, "dBFS"),
                     .limit = "at most -3 dBFS",
                     .passed = figures.sample_peak_dbfs <= -3.0});
    rules.push_back({.rule = "noise_floor",
                     .measured = db_text(figures.noise_floor_dbfs, "dBFS"),
                     .limit = "at most -60 dBFS",
                     .passed = figures.noise_floor_dbfs <= -60.0});
    rules.push_back({.rule = "head_room_tone",
                     .measured = fixed_text(head, 2) + " s",
                     .limit = "0.5..1 s",
                     .passed = head >= 0.5 && head <= 1.0});
    rules.push_back({.rule = "tail_room_tone",
                     .measured = fixed_text(tail, 2) + " s",
                     .limit = "1..5 s",
                     .passed = tail >= 1.0 && tail <= 5.0});
    rules.push_back({.rule = "length",
                     .measured = clock_text(duration),
                     .limit = "at most 2:00:00",
                     .passed = duration <= kMaxFileSec});
    std::vector<std::string> wanted = {"title", "album", "track", "genre"};
    // The artist tag is demanded only when the set has an author, so a book without one can still
    // pass. It is inserted second so the report lists it after the title.
    if (with_artist) {
        wanted.insert(wanted.begin() + 1, "artist");
    }
    std::vector<std::string> missing;
    for (const std::string& key : wanted) {
        // A tag that is present but empty counts as missing. The presence test has to come first,
        // since at() throws for an absent key.
        if (!info.tags.contains(key) || info.tags.at(key).empty()) {
            missing.push_back(key);
        }
    }
    rules.push_back({.rule = "tags",
                     .measured = missing.empty() ? utf8::join(wanted, ", ")
                                                 : "missing " + utf8::join(missing, ", "),
                     .limit = utf8::join(wanted, ", "),
                     .passed = missing.empty()});
    return rules;
}

std::string check_text(const AcxSet& set) {
    std::string out = "ACX check of " + set.folder.string() + "\n";
    out += "Room tone: " + set.room_tone + "\n";
    std::size_t missed = 0;
    for (const AcxFile& file : set.files) {
        out += "\n" + file.path.filename().string() + ": " + (file.passed ? "pass" : "FAIL") + "\n";
        for (const AcxRule& rule : file.rules) {
            char line[512];
            // The widths are minimums: longer text pushes the later columns to the right, and
            // snprintf ends the row at the buffer's size.
            std::snprintf(line, sizeof line, "  %-15s %-38s %-36s %s\n", rule.rule.c_str(),
                          rule.measured.c_str(), rule.limit.c_str(), rule.passed ? "pass" : "FAIL");
            out += line;
        }
        // Counts files, not rules, so a file missing three rules adds one.
        missed += file.passed ? 0 : 1;
    }
    out += "\n";
    out += missed == 0 ? "All " + std::to_string(set.files.size()) + " files pass every ACX rule.\n"
                       : std::to_string(missed) + " of " + std::to_string(set.files.size()) +
                             " files miss an ACX rule.\n";
    return out;
}

}  // namespace

AcxSet write_acx_set(const AcxSetInput& input) {
    const presets::delivery::DeliveryTarget& acx = presets::delivery::delivery_target("acx");
    std::uint64_t per_level = 0;
    std::uint64_t total = 0;
    const std::vector<double> levels = frame_mean_squares(input.delivered_wav, per_level, total);
    const int rate = WavBlockReader(input.delivered_wav).sample_rate();
    AcxSet set;
    set.folder = input.folder;
    // One tone, taken from the narration, serves every file including the credits, so the
    // background stays the same across the set. The call also fills set.room_tone for the reports.
    const std::vector<std::int16_t> tone =
        room_tone_source(input.delivered_wav, levels, per_level,
                         acx.pause_floor_dbfs.value_or(-65.0), set.room_tone);

    // The order here fixes the track numbers and file names: opening credits, narration, closing
    // credits.
    std::vector<Piece> pieces;
    if (input.credits_open) {
        pieces.push_back(credits_piece(*input.credits_open, "Opening credits"));
    }
    for (const Piece& piece : narration_pieces(input, levels, per_level, total, rate)) {
        pieces.push_back(piece);
    }
    if (input.credits_close) {
        pieces.push_back(credits_piece(*input.credits_close, "Closing credits"));
    }

    fs::create_directories(input.folder);
    const int count = static_cast<int>(pieces.size());
    // Zero-padding to at least two digits makes the files sort by name in playing order: 01 to 12,
    // or 001 onwards from a hundred pieces.
    const int digits = count >= 100 ? 3 : 2;
    for (int n = 1; n <= count; ++n) {
        const Piece& piece = pieces[static_cast<std::size_t>(n - 1)];
        const fs::path raw = input.scratch / ("piece_" + std::to_string(n) + ".wav");
        const fs::path level = input.scratch / ("piece_" + std::to_string(n) + ".acx.wav");
        // The tone is joined on before levelling, so the delivery step measures exactly what the
        // file will hold.
        write_piece(piece, tone, raw);
        // Each file at ACX's level on its own: the room tone and the file's length move its RMS.
        LoudnessDelivery().deliver(raw, level, acx);
        char number[16];
        std::snprintf(number, sizeof number, "%0*d", digits, n);
        AcxFile file;
        file.title = piece.title;
        file.track = n;
        file.path = input.folder / (std::string(number) + " " + file_title(piece.title) + ".mp3");
        // The total is part of the track tag, as in "3/12", so all pieces must be known before the
        // first file is encoded.
        MediaMetadata metadata{.title = piece.title,
                               .artist = input.author,
                               .album = input.book_title,
                               .genre = "Audiobook",
                               .language = input.language,
                               .track = std::to_string(n) + "/" + std::to_string(count),
                               .cover = input.cover};
        // Rate and bit rate come from the delivery target, while check_file compares against fixed
        // figures of its own; a change to one needs the other to follow.
        encode_wav(level, file.path,
                   {.format = AudioFormat::MP3,
                    .sample_rate = acx.mp3_sample_rate,
                    .bitrate_kbps = acx.mp3_bitrate_kbps},
                   metadata, {});
        // Removing both WAVs per piece keeps scratch use to one piece at a time. An exception
        // earlier in the loop leaves them behind.
        fs::remove(raw);
        fs::remove(level);
        // Also fills file.duration_sec through its reference parameter, which to_json later
        // writes.
        file.rules = check_file(file.path, !input.author.empty(), file.duration_sec);
        file.passed = std::all_of(file.rules.begin(), file.rules.end(),
                                  [](const AcxRule& rule) { return rule.passed; });
        set.files.push_back(std::move(file));
    }
    // all_of is true for an empty list, so the separate test keeps a set without files from
    // passing.
    set.passed = !set.files.empty() && std::all_of(set.files.begin(), set.files.end(),
                                                   [](const AcxFile& file) { return file.passed; });
    set.check_txt = input.folder / "acx_check.txt";
    set.check_json = input.folder / "acx_check.json";
    // The reports come last and are written for failing sets too. If an earlier step throws, the
    // MP3s already encoded remain but no new report is written.
    write_file_atomic(set.check_txt, check_text(set));
    write_file_atomic(set.check_json, dump_json(set.to_json()) + "\n");
    return set;
}

// Files are listed by name only, relative to the folder given once at the top. Limits and
// measurements are the same display strings as in the text report, so a reader of the JSON should
// rely on the passed flags and not parse the figures.
Json AcxSet::to_json() const {
    Json out = Json::object();
    out["folder"] = folder.string();
    out["room_tone"] = room_tone;
    out["passed"] = passed;
    Json list = Json::array();
    for (const AcxFile& file : files) {
        Json rules_json = Json::array();
        for (const AcxRule& rule : file.rules) {
            rules_json.push_back({{"rule", rule.rule},
                                  {"measured", rule.measured},
                                  {"limit", rule.limit},
                                  {"passed", rule.passed}});
        }
        list.push_back({{"file", file.path.filename().string()},
                        {"title", file.title},
                        {"track", file.track},
                        {"duration_sec", round_to(file.duration_sec, 3)},
                        {"passed", file.passed},
                        {"rules", rules_json}});
    }
    out["files"] = list;
    return out;
}

}  // namespace quillsong
