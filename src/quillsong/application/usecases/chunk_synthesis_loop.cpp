/*
 * Turns the chunks of a text into audio files in the run folder, strictly in order, while first
 * requests for later chunks may already be in flight. The scene, role and context of each chunk
 * are worked out from the text alone before the loop starts, so a request can be built before the
 * chunks ahead of it are made. In the loop a chunk is either taken from earlier work through the
 * reuse hook or made by the repair service, then normalised, written, logged and handed to the
 * made hook. Both paths feed the same running state (voice fingerprints, voice states, prompt
 * memory, length check), so their order matters to every later chunk.
 */
#include "quillsong/application/usecases/chunk_synthesis_loop.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/application/usecases/first_take_prefetcher.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/json_safe.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviousTextChars = 200;
constexpr std::size_t kSceneKeyChars = 60;

// The scene of a chunk: the segment holding the first occurrence of the chunk's first 60
// characters in the TTS-ready text; the whole-text scene with confidence 0 otherwise.
std::pair<SceneMode, double> chunk_scene(const std::string& tts_ready,
                                         const std::string& chunk_text,
                                         const std::vector<SceneSegment>& segments,
                                         SceneMode whole_text_scene) {
    // The key is only the start of the chunk, so two chunks that open with the same 60 characters
    // both get the scene of the earlier place in the text.
    const std::string key = utf8::left(chunk_text, kSceneKeyChars);
    const std::size_t byte_position = tts_ready.find(key);
    if (byte_position != std::string::npos) {
        // find() answers in bytes, while segment bounds count code points, so the position is
        // converted before comparing. With a two-byte letter ahead of the match, byte 11 is code
        // point 10.
        const int position = static_cast<int>(utf8::code_point_index(tts_ready, byte_position));
        for (const auto& segment : segments) {
            // The start is inclusive and the end exclusive: with segments 0 to 120 and 120 to 300,
            // position 120 belongs to the second.
            if (segment.start_char <= position && segment.end_char > position) {
                return {segment.mode, segment.confidence};
            }
        }
    }
    return {whole_text_scene, 0.0};
}

// Every chunk passes megabytes through the allocator (the answer, its audio, the normalised copy)
// on several threads, between the small records that stay for the whole run. Left to itself glibc
// raises its mmap and trim thresholds to the largest block it has seen freed and then keeps the
// freed space, fragmented between those records: the resident size creeps up with the length of
// the book. Fixed thresholds (set once, process-wide) and handing free pages back every few chunks
// keep it flat at a small cost in page faults.
constexpr int kTrimEveryChunks = 8;

void keep_allocator_thresholds_fixed() {
#if defined(__GLIBC__)
    // mallopt acts on the whole process, so the flag lets the first run in the process set the
    // thresholds and later or parallel runs pass by. Both are 4 MiB (4 << 20), and setting them by
    // hand also switches off glibc's own adjustment. With another C library the function does
    // nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 4 << 20);
    });
#endif
}

void release_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Why a redo's take was not taken, for its message.
std::string refused_take_message(int chunk, const std::vector<std::string>& reasons) {
    // An empty list of reasons is read as a take without audio, since a refused take that had
    // audio is expected to bring its reasons.
    const std::string number = std::to_string(chunk);
    const std::string why =
        reasons.empty() ? std::string("no answer held audio") : utf8::join(reasons, "; ");
    return "The new take of chunk " + number + " did not pass its checks (" + why + "); chunk " +
           number + ", the final and the run are kept as they were.";
}
// Counts the requests a run makes of its provider (from any thread).
class CountingProvider : public TTSProviderProtocol {
  public:
    // Holds a reference to the wrapped provider, which must outlive it. The counters are atomic
    // because requests sent ahead run beside the loop's own.
    explicit CountingProvider(TTSProviderProtocol& inner) : inner_(inner) {}
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override {
        // Counted before the call, so a request that throws still counts.
        ++speech_;
        return inner_.synthesize(request, cancelled);
    }
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override {
        std::optional<HeardTake> heard = inner_.transcribe(pcm, language, cancelled);
        // Counted only when an answer came back: a provider that returns nothing, or throws, adds
        // nothing here.
        if (heard) {
            ++transcriptions_;
        }
        return heard;
    }
    int speech() const { return speech_.load(); }
    int transcriptions() const { return transcriptions_.load(); }

  private:
    TTSProviderProtocol& inner_;
    std::atomic<int> speech_{0};
    std::atomic<int> transcriptions_{0};
};

}  // namespace

// Cuts the last four characters, the extension, off the chunk's file name and adds a new ending,
// so "x.wav" becomes "x.take.wav". The name lies in the same folder as the chunk but never equals
// its name.
std::string redo_take_file_name(int chunk_number) {
    std::string name = chunk_file_name(chunk_number);
    return name.substr(0, name.size() - 4) + ".take.wav";
}

// Walks the chunks once, carrying the role and summary of each to the next. The result has one
// place per chunk and depends on nothing but the text, so a resumed run gives its chunks the same
// places as an uninterrupted one.
std::vector<ChunkPlace> place_chunks(const std::vector<Chunk>& chunks,
                                     const std::string& tts_ready) {
    const std::vector<SceneSegment> segments = classify_scene_segments(tts_ready);
    const SceneMode whole_text_scene = classify_scene(tts_ready);
    std::vector<ChunkPlace> places;
    places.reserve(chunks.size());
    std::string previous_role = "none";
    std::string previous_summary;
    const int total = static_cast<int>(chunks.size());
    for (int i = 1; i <= total; ++i) {
        const std::size_t position = static_cast<std::size_t>(i - 1);
        const std::string& chunk_text = chunks[position].text();
        ChunkPlace place;
        place.role = classify_chunk(chunk_text, i, total);
        // The start is tested first, so a text of a single chunk is "start", not "end". Three
        // chunks give start, middle, end.
        place.flow = i == 1 ? "start" : (i == total ? "end" : "middle");
        std::tie(place.scene_mode, place.scene_confidence) =
            chunk_scene(tts_ready, chunk_text, segments, whole_text_scene);

        ChunkContext& context = place.context;
        context.previous_text =
            i > 1 ? utf8::left(chunks[position - 1].text(), kPreviousTextChars) : "";
        context.previous_summary = previous_summary;
        context.previous_intent = previous_role;
        context.previous_role = previous_role;
        context.flow_position = place.flow;
        context.scene_mode = place.scene_mode;
        context.scene_confidence = place.scene_confidence;
        // Only chunks with neighbours on both sides get the higher weight: three chunks get 0.3,
        // 0.7 and 0.3.
        context.continuity_weight = place.flow == "middle" ? 0.7 : 0.3;

        // Updated only after the context above is filled, otherwise a chunk would be given its own
        // role and summary as the previous ones.
        previous_role = to_text(place.role);
        previous_summary = carry_summary(chunk_text);
        places.push_back(std::move(place));
    }
    return places;
}

ChunkSynthesisLoop::ChunkSynthesisLoop(TTSProviderProtocol& provider,
                                       const SpeechRequestComposer& composer,
                                       const SynthesisRepairService& repair,
                                       const WavAssembler& assembler, ChunkLoopSettings settings)
    : provider_(provider),
      composer_(composer),
      repair_(repair),
      assembler_(assembler),
      settings_(std::move(settings)) {}

// Expects `speeches` to run parallel to `chunks`: the loop counts speeches, while places come one
// per chunk and are read with at(), so a surplus speech ends in an out_of_range exception. A
// user's stop and a refused redo leave by exception, without a result; files already written stay
// in the run folder.
ChunkLoopResult ChunkSynthesisLoop::run(const std::vector<Chunk>& chunks,
                                        const std::vector<ChunkSpeech>& speeches,
                                        const std::string& tts_ready, const CancelProbe& cancelled,
                                        const std::function<void(int, int)>& progress) const {
    keep_allocator_thresholds_fixed();
    ChunkLoopResult out;
    out.chunk_files.reserve(chunks.size());
    const VoiceConsistencyService consistency(assembler_.cfg().sample_rate,
                                              assembler_.cfg().sample_width);
    // Each voice is compared with its own earlier chunks only: a cast's characters and narrator
    // (and a two-speaker pair) each have their reference.
    std::map<std::string, std::optional<VoiceFingerprint>> base_fingerprints;
    // The key is the voice followed by each speaker and their voice, for example "v|Ann=x|Ben=y".
    // The order of the speakers is part of it, so the same pair listed the other way round would
    // start a reference of its own.
    const auto voice_key = [&speeches](std::size_t at) {
        const ChunkSpeech& speech = speeches[at];
        std::string key = speech.voice;
        for (const auto& [speaker, voice] : speech.speakers) {
            key += "|" + speaker + "=" + voice;
        }
        return key;
    };
    // The speakers and voices of a cast's chunk, for the trace and the manifest, each turn with
    // what its subtitles show ("shown", which an export reads back); null otherwise.
    const auto turns_of = [&speeches](std::size_t at) {
        const ChunkSpeech& speech = speeches[at];
        Json turns = Json::array();
        // Falls back to the spoken text when no subtitle text was given for that turn.
        const auto shown = [&speech](std::size_t turn, const std::string& said) {
            return turn < speech.shown.size() ? speech.shown[turn] : said;
        };
        // A speech with several speakers lists its turns, one with a single named speaker becomes
        // one turn holding the whole transcript, and plain narration leaves the array empty. A
        // turn whose speaker is not among the named ones keeps an empty voice.
        if (!speech.speakers.empty()) {
            for (const auto& [speaker, text] : speech.turns) {
                std::string voice;
                for (const auto& [name, named_voice] : speech.speakers) {
                    if (name == speaker) {
                        voice = named_voice;
                    }
                }
                // turns.size() is read before the new turn is added, so it is the index of that
                // turn: 0 for the first, 1 for the second.
                turns.push_back(Json{{"speaker", speaker},
                                     {"voice", voice},
                                     {"text", text},
                                     {"shown", shown(turns.size(), text)}});
            }
        } else if (!speech.speaker.empty()) {
            turns.push_back(Json{{"speaker", speech.speaker},
                                 {"voice", speech.voice},
                                 {"text", speech.transcript},
                                 {"shown", shown(0, speech.transcript)}});
        }
        return turns;
    };
    std::map<std::string, GlobalVoiceState> voice_states;  // one per voice, as the fingerprints
    // Unlike the fingerprints and voice states, the memory and the length check below are shared
    // by all voices of the run.
    PromptMemory memory;
    SpokenLengthCheck length_check(settings_.language);

    const std::vector<ChunkPlace> places = place_chunks(chunks, tts_ready);
    const int total = static_cast<int>(speeches.size());

    // With requests in flight ahead of the loop, the chunks inside the window are looked at in
    // order as they enter it: taken from earlier work, or their first request sent.
    CountingProvider counted(provider_);
    const ListeningSettings* listening = settings_.listening ? &*settings_.listening : nullptr;
    // Declared after the counting provider so that it is destroyed before it: its callback keeps a
    // reference to that provider, also when the loop leaves by an exception.
    std::unique_ptr<FirstTakePrefetcher> prefetch;
    if (settings_.concurrency > 1) {
        FirstTakePrefetcher::AfterTake after_take;
        // Without listening the callback stays empty. With it, a take fetched ahead is also
        // transcribed ahead, through the counting provider, so those requests are counted too.
        if (listening != nullptr && listening->mode != ListenMode::OFF) {
            after_take = [this, &counted, listening](SpeechTake& take, const CancelProbe& probe) {
                repair_.listen_ahead(counted, take, *listening, probe);
            };
        }
        prefetch = std::make_unique<FirstTakePrefetcher>(counted, settings_.concurrency, cancelled,
                                                         std::move(after_take));
    }
    // The repair service gets one provider either way. The prefetcher is built on the counting
    // provider, so the totals cover both cases.
    TTSProviderProtocol& provider =
        prefetch ? *prefetch : static_cast<TTSProviderProtocol&>(counted);
    // With a log callback the entries go there one by one and the result's repair log stays empty;
    // otherwise they gather in the result.
    const auto log_entry = [this, &out](Json entry) {
        if (settings_.log) {
            settings_.log(entry);
        } else {
            out.repair_log.push_back(std::move(entry));
        }
    };
    // The window includes the current chunk. With a concurrency of 4 it is 8 chunks: chunk 1 looks
    // ahead to chunk 8, chunk 5 to chunk 12.
    const int window = 2 * settings_.concurrency;
    std::map<int, std::optional<MadeChunk>> looked_at;
    int next_to_look_at = 1;
    // Looks at each chunk once, in ascending order, because the counter outlives the call; the
    // reuse hook is thus asked once per chunk. A chunk with earlier work sends no request. Must
    // only be called when there is a prefetcher.
    const auto look_ahead = [&](int last) {
        for (; next_to_look_at <= std::min(last, total); ++next_to_look_at) {
            const int j = next_to_look_at;
            const auto at = static_cast<std::size_t>(j - 1);
            std::optional<MadeChunk> kept =
                settings_.hooks.reuse ? settings_.hooks.reuse(j) : std::nullopt;
            if (!kept) {
                prefetch->submit(j, SynthesisRepairService::first_request(composer_, speeches[at],
                                                                          places.at(at).context));
            }
            // Stored even when nothing was kept, because the loop reads the entry with at(), which
            // throws for a missing one.
            looked_at.emplace(j, std::move(kept));
        }
    };

    for (int i = 1; i <= total; ++i) {
        if (is_cancelled(cancelled)) {
            throw CancelledError("TTS synthesis cancelled by user");
        }
        if (progress) {
            progress(i, total);
        }
        const std::size_t position = static_cast<std::size_t>(i - 1);
        const ChunkPlace& place = places.at(position);
        const ChunkRole role = place.role;

        std::optional<MadeChunk> kept;
        if (prefetch) {
            // Has to come first: it guarantees an entry for chunk i before that entry is read.
            // Near the end the range is cut to the last chunk.
            look_ahead(i + window - 1);
            prefetch->begin_chunk(i);
            kept = std::move(looked_at.at(i));
            // Drops the entry once used, so the map never holds more than the window's chunks and
            // their audio.
            looked_at.erase(i);
        } else if (settings_.hooks.reuse) {
            kept = settings_.hooks.reuse(i);
        }
        {
            if (kept) {
                // Fed to the run's state in the order and form making it would have.
                std::optional<VoiceFingerprint>& base_fingerprint =
                    base_fingerprints[voice_key(position)];
                // Only the first accepted chunk with audio sets a voice's reference. The kept
                // audio is what the made hook was given, the normalised form, so a resumed run
                // compares against the same kind of audio as a fresh one.
                if (!kept->pcm.empty() && !base_fingerprint && kept->accepted) {
                    base_fingerprint = consistency.extract_fingerprint(kept->pcm);
                }
                if (kept->voice_update) {
                    voice_states[voice_key(position)].update(*kept->voice_update,
                                                             kept->duration_sec);
                }
                if (kept->memory) {
                    memory.record(i, kept->memory->attempt, kept->memory->adjustment,
                                  kept->memory->accepted);
                }
                // A kept chunk that was rejected is reported again but teaches the length check
                // nothing. It does not stop the run either, since the stop is decided only for
                // chunks made here.
                if (kept->accepted) {
                    length_check.record_accepted(speeches[position].transcript, kept->duration_sec);
                } else {
                    out.rejected.push_back({i, kept->reasons});
                }
                if (kept->clipped) {
                    out.clipped_chunks.push_back(i);
                }
                // Attempts, scores and takes stay as logged when the chunk was made; the number,
                // role, scene and flow are overwritten with those of this run.
                Json entry = kept->log_entry;
                entry["chunk_index"] = i;
                entry["role"] = to_text(role);
                entry["scene_mode"] = to_text(place.scene_mode);
                entry["scene_confidence"] = round_decimal(place.scene_confidence, 3);
                entry["flow_position"] = place.flow;
                entry["reused"] = true;
                log_entry(std::move(entry));
                // Only the path is listed and nothing is written, so the file must already be in
                // the run folder.
                if (!kept->pcm.empty()) {
                    out.chunk_files.push_back(settings_.run_dir / chunk_file_name(i));
                }
                continue;
            }
        }
        // Compared with the size after the repair, to tell whether this chunk added an entry to
        // the memory.
        const std::size_t memory_size_before = memory.history().size();
        // Creates an empty entry at a voice's first chunk. References into a std::map stay valid
        // when other keys are added.
        std::optional<VoiceFingerprint>& base_fingerprint = base_fingerprints[voice_key(position)];

        // Uses the same speech and place context as the request look_ahead may already have
        // submitted for this chunk.
        RepairOutcome outcome = repair_.synthesize_chunk_with_repair(
            provider, composer_, speeches[position], i,
            {.base_fingerprint = base_fingerprint,
             .cancelled = cancelled,
             .role = role,
             .memory = &memory,
             .global_state = &voice_states[voice_key(position)],
             .chunk_context = place.context,
             .length_check = &length_check,
             .listening = listening});

        const bool has_audio = !outcome.result.audio_bytes().empty();
        const fs::path chunk_file = settings_.run_dir / chunk_file_name(i);
        const bool redoing = settings_.redo_chunk == i;
        std::string chunk_audio;
        // Thrown before anything is written, so the existing chunk file is untouched.
        if (redoing && (!has_audio || !outcome.accepted)) {
            // Only a take that passes replaces what the run has.
            throw RuntimeError(refused_take_message(i, outcome.quality_reasons));
        }
        if (has_audio) {
            chunk_audio =
                assembler_.normalize_chunk(outcome.result.audio_bytes(), settings_.target_rms);
            if (redoing) {
                // Beside the old file until it is complete, then in its place in one step.
                const fs::path take = settings_.run_dir / redo_take_file_name(i);
                assembler_.write_wav(take, chunk_audio);
                // The error-code forms are used so that a failed clean-up cannot replace the
                // message about the chunk file with an exception of its own.
                std::error_code error;
                fs::rename(take, chunk_file, error);
                if (error) {
                    fs::remove(take, error);
                    throw RuntimeError("Cannot write file: " + chunk_file.string());
                }
                sync_folder(settings_.run_dir);
            } else {
                assembler_.write_wav(chunk_file, chunk_audio);
            }
            // A rejected take never becomes the reference, or later chunks would be measured
            // against a voice that failed its checks.
            if (!base_fingerprint && outcome.accepted) {
                base_fingerprint = consistency.extract_fingerprint(chunk_audio);
            }
        }
        // The duration recorded is the one passed to the made hook below, so replaying the chunk
        // in a later run teaches the length check the same value.
        if (outcome.accepted) {
            length_check.record_accepted(speeches[position].transcript, outcome.result.duration);
        } else {
            out.rejected.push_back({i, outcome.quality_reasons});
        }
        if (outcome.result.has_clipping) {
            out.clipped_chunks.push_back(i);
        }

        Json entry = Json::object();
        entry["chunk_index"] = i;
        entry["accepted"] = outcome.accepted;
        entry["attempts"] = outcome.attempt_used;
        entry["quality_score"] = round_decimal(outcome.result.quality_score(), 4);
        entry["consistency_adjusted"] = outcome.consistency_adjusted;
        entry["reasons"] = outcome.quality_reasons;
        entry["role"] = to_text(role);
        entry["scene_mode"] = to_text(place.scene_mode);
        entry["scene_confidence"] = round_decimal(place.scene_confidence, 3);
        entry["flow_position"] = place.flow;
        entry["status"] = outcome.accepted ? "accepted" : "rejected";
        // Plain narration has neither field. "two_speakers" is false for a chunk spoken by one
        // named character.
        if (Json turns = turns_of(position); !turns.empty()) {
            entry["two_speakers"] = !speeches[position].speakers.empty();
            entry["turns"] = std::move(turns);
        }
        entry["duration_sec"] = round_decimal(outcome.result.duration, 3);
        if (outcome.length) {
            entry["length_ratio"] = round_decimal(outcome.length->ratio, 3);
            entry["expected_duration_sec"] = round_decimal(outcome.length->expected_sec, 3);
        }
        if (!outcome.finish_reason.empty()) {
            entry["finish_reason"] = outcome.finish_reason;
        }
        if (composer_.verbatim()) {
            entry["style"] = outcome.request.style;
        }
        entry["heard"] = outcome.heard_state;
        if (outcome.listening) {
            entry["listening"] = outcome.listening->to_json();
        }
        entry["takes"] = outcome.attempt_log;
        if (settings_.hooks.made) {
            // The audio is moved rather than copied, so the file and the fingerprint must be
            // finished before this point. The score is read back from the entry and so carries the
            // same rounding to four decimals as the log.
            MadeChunk made{
                .pcm = std::move(chunk_audio),
                .accepted = outcome.accepted,
                .attempts = outcome.attempt_used,
                .quality_score = entry["quality_score"].get<double>(),
                .duration_sec = outcome.result.duration,
                .reasons = outcome.quality_reasons,
                .clipped = outcome.result.has_clipping,
                .voice_update = outcome.voice_update,
                .memory = std::nullopt,
                .log_entry = entry,
            };
            // If the history grew, say from 5 entries to 6, its last entry is this chunk's and is
            // kept for replay; otherwise the record says there was none.
            if (const std::vector<PromptMemoryEntry>& history = memory.history();
                history.size() > memory_size_before) {
                made.memory = history.back();
            }
            // Called after the chunk's file is written, so a caller that records the chunk as made
            // can rely on the file being there.
            settings_.hooks.made(i, made);
            chunk_audio = std::move(made.pcm);
        }
        // A rejected chunk that has audio is listed as well; one without audio has no file and is
        // missing from the list.
        if (has_audio) {
            out.chunk_files.push_back(settings_.run_dir / chunk_file_name(i));
        }
        log_entry(std::move(entry));
        if (i % kTrimEveryChunks == 0) {
            release_free_pages();
        }

        // Checked last, so the rejected chunk is already written, logged and reported when the run
        // stops. First takes requested for chunks beyond it may then go unused.
        if (!outcome.accepted && settings_.stop_on_rejected) {
            out.stopped_on_rejected = true;
            break;
        }
    }
    if (prefetch) {
        out.first_takes_unused = prefetch->unused();
    }
    // Includes requests sent ahead whose answers were not used. Chunks taken from earlier work add
    // nothing.
    out.speech_requests = counted.speech();
    out.transcription_requests = counted.transcriptions();
    return out;
}

}  // namespace quillsong
