#include "quillsong/application/usecases/synthesize_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/book_words.h"
#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/application/services/run_choices.h"
#include "quillsong/application/services/run_tracer.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/synthesis_repair_service.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/services/text_language.h"
#include "quillsong/application/services/text_pass.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/application/usecases/chunk_synthesis_loop.h"
#include "quillsong/application/usecases/metered_provider.h"
#include "quillsong/application/usecases/run_delivery.h"
#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/file_lock.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/providers/gemini_listening.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/domain/value_objects/synthesis_request.h"
#include "quillsong/domain/value_objects/voice_identity.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/infrastructure/http/request_limiter.h"
#include "quillsong/infrastructure/providers/gemini_models_client.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/infrastructure/storage/json_safe.h"
#include "quillsong/presets/delivery_targets.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/user_data/data_dirs.h"
#include "quillsong/user_data/stale_temp_files.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A function-local static is built once, on first use, even when several threads arrive together.
const Logger& logger() {
    static const Logger instance("quillsong.synthesis");
    return instance;
}

constexpr int kWordsPerSentence = 28;

// Whole milliseconds since `start`, the fraction dropped.
long long elapsed_ms(Clock::time_point start) {
    // The clock is steady, so a change of the system time during a stage cannot distort or reverse
    // its duration.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Text of a merge-trace value (the resolver writes texts).
std::optional<std::string> trace_text(const Json& merge_trace, const char* key) {
    // A trace that is not an object, a missing key and a null value all give nullopt, so callers
    // choose their own default with value_or. The contains test must stay ahead of the reads by
    // key.
    if (!merge_trace.is_object() || !merge_trace.contains(key) || merge_trace[key].is_null()) {
        return std::nullopt;
    }
    const Json& value = merge_trace[key];
    // A value that is not text is returned as its JSON form: a boolean true becomes "true", which
    // the overrides_applied test in execute accepts.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

LoadedProfile load_profile(std::string_view preset_name) {
    namespace p = presets::profiles;
    const std::string key = utf8::to_lower(utf8::trim(preset_name));
    const p::VoiceProfile* found = p::profile_for_key(key);
    const p::VoiceProfile* chosen = found != nullptr ? found : &p::teacher_strict_v2;
    return {std::string(chosen->name), std::string(chosen->version), chosen->fingerprint(),
            std::string(chosen->instructions), std::string(chosen->description)};
}

std::string run_language_code(std::string_view language_key, std::string_view raw_text) {
    namespace l = presets::languages;
    const std::string key = utf8::to_lower(utf8::trim(language_key));
    try {
        const l::LanguagePreset& preset =
            key.empty() || key == "auto" ? l::pick_language(raw_text) : l::get_language(key);
        return l::speech_language_code(preset.primary);
    } catch (const NotFoundError&) {
        return {};
    }
}

// Decides the languages of the voice profile. The primary language also sets the length
// expectations of the chunk loop and the final check, so a change here moves those limits too.
LanguageProfile run_language_profile(std::string_view language_key, std::string_view raw_text) {
    namespace l = presets::languages;
    const std::string key = utf8::to_lower(utf8::trim(language_key));
    std::string name;
    try {
        // An empty key or "auto" lets the text decide; any other key is looked up in the
        // catalogue, and only an unknown one ends in the catch below.
        name = std::string(key.empty() || key == "auto" ? l::pick_language(raw_text).name
                                                        : l::get_language(key).name);
    } catch (const NotFoundError&) {
        // A key outside the catalogue does not fail the run: the studio is Khmer-first.
        return LanguageProfile{
            .primary_language = "km", .accent = "neutral", .secondary_languages = {"en"}};
    }
    // The tests look for a part of the name and Khmer comes first, so a name holding both "km" and
    // "en" counts as Khmer. Only a name with neither reaches the mixed profile at the end.
    if (name.find("km") != std::string::npos) {
        return LanguageProfile{
            .primary_language = "km", .accent = "neutral", .secondary_languages = {"en"}};
    }
    if (name.find("en") != std::string::npos) {
        return LanguageProfile{.primary_language = "en", .accent = "neutral"};
    }
    return LanguageProfile{
        .primary_language = "mixed", .accent = "neutral", .secondary_languages = {"km", "en"}};
}

// The description of a designed voice ("voice_...") from the data folder, for the trace and the
// run's record; the run's use moves its expiry a year on (as the API does), and a voice that
// expires within 30 days is warned about. Empty for prebuilt voices and for designed ones the
// data folder does not hold (designed elsewhere).
std::string designed_voice_description(const std::string& voice, const std::string& run_id) {
    if (!is_designed_voice_id(voice)) {
        return {};
    }
    const DesignedVoiceStore store;
    const std::optional<DesignedVoice> designed = store.find(voice);
    if (!designed) {
        logger().info("run %s: designed voice %s is not in the data folder", run_id.c_str(),
                      voice.c_str());
        return {};
    }
    const double now = unix_now();
    if (const std::optional<int> days = days_until_expiry(*designed, now);
        days && *days <= kDesignedVoiceWarnDays) {
        logger().warning(
            "the designed voice %s (%s) expires on %s, in %d days; this run uses it, which keeps "
            "it for another year",
            voice.c_str(), designed->name.c_str(), designed->expire_time.c_str(), *days);
    }
    store.mark_used(voice, now);
    return designed->description;
}

// Gender style, tone and tags are the same for all profiles; name, version and instructions are
// what the chosen profile brings, while voice, pace and language come from the resolved run.
VoiceProfile run_voice_profile(const LoadedProfile& profile, const std::string& voice_name,
                               double speaking_rate, const LanguageProfile& language) {
    return VoiceProfile({
        .name = profile.name,
        .version = profile.version,
        .voice_name = voice_name,
        .instructions = profile.instructions,
        .gender_style = GenderStyle::NEUTRAL,
        .narration_tone = NarrationTone::TEACHER,
        .default_pace = speaking_rate,
        .language_profile = language,
        .tags = {"deterministic", "orchestrated_usecase"},
    });
}

// Binds model, voice, profile and pacing into the one identity that all chunks of a run share.
// execute passes the run id as the seed. The pacing hash is shortened to its first 12 characters,
// and substr keeps a shorter hash whole.
VoiceIdentity run_voice_identity(const LoadedProfile& profile, const std::string& model,
                                 const std::string& voice_name, const std::string& seed,
                                 const std::string& pacing_name, const std::string& pacing_hash) {
    return VoiceIdentity({
        .model = model,
        .voice_name = voice_name,
        .profile_id = profile.name,
        .profile_name = profile.name,
        .profile_version = profile.version,
        .profile_hash = profile.hash,
        .fingerprint_seed = seed,
        .timbre_lock_hints = {"stable_timbre", "no_voice_reset"},
        .tone_constraints = {"consistent_tone", "avoid_harsh_tone"},
        .style_constraints = {"keep_style_across_chunks", "pacing=" + pacing_name,
                              "pacing_hash=" + pacing_hash.substr(0, 12)},
    });
}

ChapterParts chapter_parts(const std::string& text, const ChapterMarks& chapters) {
    ChapterParts out;
    out.marks = tidy_chapter_marks(chapters, utf8::length(text));
    std::vector<std::size_t> starts;
    if (out.marks.empty() || out.marks.front().offset > 0) {
        starts.push_back(0);
    }
    for (const ChapterMark& mark : out.marks) {
        out.part_of_mark.push_back(static_cast<int>(starts.size()));
        starts.push_back(mark.offset);
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t begin = utf8::byte_offset(text, starts[i]);
        const std::size_t end =
            i + 1 < starts.size() ? utf8::byte_offset(text, starts[i + 1]) : text.size();
        out.parts.push_back(text.substr(begin, end - begin));
    }
    return out;
}

RunChoices run_choices_of(const SynthesizeTextCommand& cmd) {
    RunChoices choices{.voice = cmd.voice,
                       .pacing = cmd.pacing,
                       .profile = cmd.profile,
                       .language = cmd.language.empty() ? std::string("auto") : cmd.language,
                       .pronunciation = cmd.pronunciation};
    const Json& overrides = cmd.parameter_overrides;
    if (overrides.is_object()) {
        for (const auto& [key, field] : {std::pair{"voice", &choices.voice},
                                         {"pacing", &choices.pacing},
                                         {"profile", &choices.profile},
                                         {"language", &choices.language}}) {
            if (overrides.contains(key) && overrides[key].is_string()) {
                *field = overrides[key].get<std::string>();
            }
        }
        if (overrides.contains("pronunciation")) {
            choices.pronunciation =
                overrides["pronunciation"].is_string()
                    ? std::optional(overrides["pronunciation"].get<std::string>())
                    : std::nullopt;
        }
    }
    return choices;
}

// Shortens a chunk to the summary that the next chunk's context carries. Up to 120 characters it
// is returned unchanged; longer text is cut at 120 and then back to the last space, so it does not
// end inside a word. If that space is at index 113 of plain ASCII text, 113 characters remain.
std::string carry_summary(std::string_view chunk_text) {
    if (utf8::length(chunk_text) <= 120) {
        return std::string(chunk_text);
    }
    const std::string head = utf8::left(chunk_text, 120);
    const std::size_t last_space = head.rfind(' ');
    // Khmer is usually written without spaces between words, so a cut with no space in it is
    // normal and is kept whole. Searching by byte is sound here, as a space byte never occurs
    // inside a multi-byte UTF-8 character.
    return last_space == std::string::npos ? head : head.substr(0, last_space);
}

// Pads to at least two digits: 7 gives chunk_07.wav and 123 gives chunk_123.wav, so from 100
// chunks on, sorting by name no longer follows the chunk order. The buffer has room for any int,
// sign included.
std::string chunk_file_name(int chunk_number) {
    char name[32];
    std::snprintf(name, sizeof name, "chunk_%02d.wav", chunk_number);
    return name;
}

std::unique_ptr<TTSProviderProtocol> SynthesizeTextUseCase::default_provider_factory(
    const config::TTSConfig& cfg) {
    return gemini_provider(cfg, config::settings());
}

std::unique_ptr<TTSProviderProtocol> SynthesizeTextUseCase::gemini_provider(
    const config::TTSConfig& cfg, const config::Settings& settings) {
    // One limiter per run's client: every request of the run, retries included, keeps within
    // SYNTH_CONCURRENCY and SYNTH_MAX_RPM, and a 429 slows all of them down.
    return gemini_provider(cfg, request_limiter(settings));
}

std::unique_ptr<TTSProviderProtocol> SynthesizeTextUseCase::gemini_provider(
    const config::TTSConfig& cfg, std::shared_ptr<http::RequestLimiter> limiter) {
    GeminiTTSClientOptions options;
    options.api.limiter = std::move(limiter);
    return std::make_unique<ClientProvider<GeminiTTSClient>>(
        std::make_unique<GeminiTTSClient>(cfg, std::move(options)));
}

std::shared_ptr<http::RequestLimiter> SynthesizeTextUseCase::request_limiter(
    const config::Settings& settings) {
    return std::make_shared<http::RequestLimiter>(http::RequestLimiterOptions{
        .max_concurrency = settings.synth_concurrency, .max_per_minute = settings.synth_max_rpm});
}

SynthesizeTextUseCase::SynthesizeTextUseCase(std::shared_ptr<TTSServiceProtocol> tts_service,
                                             config::Settings* settings_obj,
                                             ProviderFactory provider_factory)
    : tts_service_(std::move(tts_service)),
      settings_(settings_obj != nullptr ? settings_obj : &config::settings()),
      provider_factory_(provider_factory
                            ? std::move(provider_factory)
                            : ProviderFactory([settings = settings_](const config::TTSConfig& cfg) {
                                  return gemini_provider(cfg, *settings);
                              })),
      resolver_(),
      normalizer_(kWordsPerSentence),
      pronunciation_(),
      prosody_planner_(),
      chunker_(settings_->adaptive_policy),
      prompt_builder_() {}

// Makes one speech per chunk, in the same order, which the chunk loop relies on when it pairs them
// by position. A verbatim composer gets a style and no instructions; any other gets instructions
// and no style.
std::vector<ChunkSpeech> build_chunk_speeches(
    const PromptBuilder& builder, const SpeechRequestComposer& composer,
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& identity, const SynthesisOptions& options,
    const std::vector<ProsodyAnalysis>& plans, std::string_view persona) {
    std::vector<std::string> instructions;
    // Instructions are built for the document in one call, and only when they will be used; for a
    // verbatim composer the vector stays empty and must not be indexed.
    if (!composer.verbatim()) {
        instructions =
            builder.build_document_instructions(chunks, voice_profile, identity, options, &plans);
    }
    std::vector<ChunkSpeech> speeches;
    speeches.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ChunkSpeech speech;
        speech.transcript = chunks[i].text();
        if (composer.verbatim()) {
            // A chunk beyond the end of plans gets a null plan instead of a read past the vector.
            speech.style = builder.build_chunk_style(voice_profile, options, persona,
                                                     i < plans.size() ? &plans[i] : nullptr);
        } else {
            // Not bounds-checked: the builder has to return at least one instruction text per
            // chunk.
            speech.instructions = instructions[i];
        }
        speeches.push_back(std::move(speech));
    }
    return speeches;
}

namespace {

// Checked before anything is made on disk.
void check_text(const std::string& text) {
    if (const auto bad = utf8::first_invalid_byte(text)) {
        throw InvalidArgumentError("The text is not valid UTF-8 (invalid byte at offset " +
                                   std::to_string(*bad) + ").");
    }
    if (utf8::trim(text).empty()) {
        throw InvalidArgumentError("text is required");
    }
}

// The command as a synthesis request: the command's voice, pacing, profile, pronunciation and
// style count as overrides unless its own overrides name them.
SynthesisRequest run_request(const SynthesizeTextCommand& cmd, const std::string& run_id) {
    Json overrides = cmd.parameter_overrides.is_object() ? cmd.parameter_overrides : Json::object();
    for (const auto& [key, value] :
         {std::pair{"voice", cmd.voice}, {"pacing", cmd.pacing}, {"profile", cmd.profile}}) {
        if (!overrides.contains(key)) {
            overrides[key] = value;
        }
    }
    for (const auto& [key, value] :
         {std::pair{"pronunciation", cmd.pronunciation}, {"style", cmd.style}}) {
        if (value && !value->empty() && !overrides.contains(key)) {
            overrides[key] = *value;
        }
    }
    const std::string output_filename = cmd.output_filename && !cmd.output_filename->empty()
                                            ? *cmd.output_filename
                                            : "final_" + run_id + ".wav";
    return SynthesisRequest({
        .input_text = cmd.text,
        .preset_name = cmd.profile.empty() ? std::string("teacher_strict") : cmd.profile,
        .output_filename = output_filename,
        .language = cmd.language.empty() ? std::string("auto") : cmd.language,
        .deterministic_mode = cmd.deterministic_mode,
        .enable_postprocess = true,
        .optional_overrides = overrides,
    });
}

TraceResolution resolution_record(const ResolvedRunParameters& resolved,
                                  const SynthesisRequest& request, const LoadedProfile& profile,
                                  const presets::pacing::PacingPreset& pacing,
                                  const std::string& pacing_hash) {
    const std::string applied =
        utf8::to_lower(trace_text(resolved.merge_trace, "overrides_applied").value_or(""));
    return {
        .voice_name = resolved.voice_name,
        .language_key = resolved.language_key,
        .profile = {profile.name, profile.version, profile.hash},
        .pacing = {std::string(pacing.name), std::string(pacing.version), pacing_hash},
        .merge_preset = trace_text(resolved.merge_trace, "preset").value_or(request.preset_name()),
        .overrides_applied = applied == "yes" || applied == "true" || applied == "1",
        .deterministic_policy =
            trace_text(resolved.merge_trace, "deterministic_policy").value_or("unknown"),
        .final_options = resolved.final_options,
    };
}

// Every request must fit the model's input. A code point is counted as a whole token, which no
// tokenizer exceeds, so a request that passes here is never cut by the model.
void check_request_sizes(const std::vector<ChunkSpeech>& speeches,
                         const presets::models::SpeechModel& model, const std::string& model_id) {
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        const std::size_t size = utf8::length(speeches[i].instructions) +
                                 utf8::length(speeches[i].style) +
                                 utf8::length(speeches[i].transcript) + 400;  // room for repairs
        if (size > static_cast<std::size_t>(model.input_token_limit)) {
            throw InvalidArgumentError(
                "Chunk " + std::to_string(i + 1) + " needs up to " + std::to_string(size) +
                " input tokens, more than the " + std::to_string(model.input_token_limit) +
                " the speech model " + model_id + " takes. Lower CHUNK_MAX.");
        }
    }
}

// A run that must not be assembled ends here: stopped on a rejected chunk as the settings ask,
// or not one answer with audio (an empty final would only look like a result).
void check_chunks_made(const ChunkLoopResult& made, const fs::path& run_dir) {
    if (made.stopped_on_rejected) {
        const RejectedChunk& first = made.rejected.front();
        throw RuntimeError("Chunk " + std::to_string(first.chunk) + " was rejected (" +
                           utf8::join(first.reasons, "; ") +
                           "); the run stopped as ON_REJECTED_CHUNK=stop asks. The chunks made "
                           "so far are kept in " +
                           run_dir.string() + ".");
    }
    if (made.chunk_files.empty()) {
        const RejectedChunk& first = made.rejected.front();
        throw RuntimeError("No chunk produced usable audio (chunk " + std::to_string(first.chunk) +
                           ": " + utf8::join(first.reasons, "; ") + "); nothing was assembled.");
    }
}

// What listening made of the run, tallied chunk by chunk from the repair log as it is made: how
// many chunks were heard to say their text ("verified"), how many were so only after a retake,
// and which ones still differ or went unheard.
struct ListeningTally {
    int verified = 0;
    int repaired = 0;
    Json differs = Json::array();
    Json unheard = Json::array();

    void add(const Json& entry) {
        const std::string heard = entry.value("heard", std::string(kHeardOff));
        const int chunk = entry.value("chunk_index", 0);
        if (heard == kHeardVerified) {
            ++verified;
        } else if (heard == kHeardDiffers) {
            differs.push_back(chunk);
        } else if (heard == kHeardUnheard || heard == kHeardUnavailable) {
            unheard.push_back(chunk);
        }
        bool retaken = false;
        for (const Json& take : entry.value("takes", Json::array())) {
            retaken = retaken || take.value("heard", std::string()) == kHeardDiffers;
        }
        if (retaken && heard == kHeardVerified) {
            ++repaired;
        }
    }
};

// The trace's and the result's "listening": the mode, the tally and the requests made.
Json listening_section(const ListeningSettings& listening, const ListeningTally& tally,
                       const ChunkLoopResult& made) {
    Json out = Json::object();
    out["mode"] = std::string(to_text(listening.mode));
    out["max_error"] = listening.thresholds.max_error;
    out["verified"] = tally.verified;
    out["repaired"] = tally.repaired;
    out["differs"] = tally.differs.size();
    out["differing_chunks"] = tally.differs;
    out["unheard_chunks"] = tally.unheard;
    out["speech_requests"] = made.speech_requests;
    out["transcription_requests"] = made.transcription_requests;
    return out;
}

Json rejected_list(const std::vector<RejectedChunk>& rejected) {
    Json out = Json::array();
    for (const RejectedChunk& chunk : rejected) {
        out.push_back(Json{{"chunk", chunk.chunk}, {"reasons", chunk.reasons}});
    }
    return out;
}

// Hands blocks, in order, to a function on a thread of its own, holding at most a few blocks
// ahead of it; the first error the function throws comes back from finish().
class BlockWorker {
  public:
    explicit BlockWorker(std::function<void(std::string_view)> work)
        : work_(std::move(work)), thread_([this] { run(); }) {}
    ~BlockWorker() { stop(); }
    BlockWorker(const BlockWorker&) = delete;
    BlockWorker& operator=(const BlockWorker&) = delete;

    void push(std::shared_ptr<const std::string> block) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kMaxQueued || failed_; });
        if (failed_) {
            return;  // finish() reports it
        }
        queue_.push_back(std::move(block));
        ready_.notify_one();
    }

    // Waits for every block pushed; rethrows the function's error.
    void finish() {
        stop();
        if (error_) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
    }

  private:
    static constexpr std::size_t kMaxQueued = 8;

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void run() {
        while (true) {
            std::shared_ptr<const std::string> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
                if (queue_.empty()) {
                    return;
                }
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            try {
                work_(*block);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                error_ = std::current_exception();
                failed_ = true;
                queue_.clear();
                room_.notify_all();
                return;
            }
        }
    }

    std::function<void(std::string_view)> work_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool closed_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// What a run takes of its final as the final is written: its check, its loudness (the true peak
// only when the delivery target reads it) and the SHA-256 of the file. Each has a thread of its
// own, fed the blocks the assembly writes, so the final is read by no one afterwards and its
// measures take about as long as the slowest of them, beside the writing.
class FinalPass {
  public:
    FinalPass(const FinalAudioQA& qa, const WavConfig& cfg,
              const presets::delivery::DeliveryTarget& target)
        : qa_(qa),
          cfg_(cfg),
          meter_(
              cfg.sample_rate, cfg.channels,
              presets::delivery::reads_true_peak(target) ? TruePeak::kMeasure : TruePeak::kSkip) {}

    // The tap the assembly writes through (this object must outlive the writing).
    FinalPcmTap tap() {
        return FinalPcmTap{.begin = [this](std::uint64_t bytes) { begin(bytes); },
                           .block = [this](std::string_view block) { feed(block); }};
    }

    FinalQAResult check(const FinalRunFacts& facts) {
        checking_->finish();
        return check_->finish(facts);
    }

    LoudnessFigures loudness() {
        measuring_->finish();
        return meter_.figures();
    }

    // The digest of the file: its canonical header, then its samples.
    std::string digest() {
        hashing_->finish();
        return hasher_.hex_digest();
    }

  private:
    // Blocks go to the threads in pieces of this size, a few at a time: what waits between the
    // writer and the slowest measure stays small.
    static constexpr std::size_t kPieceBytes = 256 * 1024;

    void begin(std::uint64_t bytes) {
        hasher_.update(canonical_wav_header(cfg_, static_cast<std::uint32_t>(bytes)));
        meter_.expect_frames(bytes / static_cast<std::uint64_t>(cfg_.sample_width * cfg_.channels));
        check_ = std::make_unique<FinalAudioQA::Stream>(qa_, bytes);
        checking_ =
            std::make_unique<BlockWorker>([this](std::string_view block) { check_->feed(block); });
        hashing_ = std::make_unique<BlockWorker>(
            [this](std::string_view block) { hasher_.update(block); });
        measuring_ = std::make_unique<BlockWorker>([this](std::string_view block) {
            samples_.resize(block.size() / 2);
            std::memcpy(samples_.data(), block.data(), samples_.size() * 2);
            meter_.add(samples_);
        });
    }

    void feed(std::string_view block) {
        for (std::size_t at = 0; at < block.size(); at += kPieceBytes) {
            const auto piece = std::make_shared<const std::string>(block.substr(at, kPieceBytes));
            checking_->push(piece);
            hashing_->push(piece);
            measuring_->push(piece);
        }
    }

    const FinalAudioQA& qa_;
    WavConfig cfg_;
    LoudnessMeter meter_;
    Sha256 hasher_;
    std::vector<std::int16_t> samples_;
    std::unique_ptr<FinalAudioQA::Stream> check_;
    // Last, so that they stop (and join) before what they use goes.
    std::unique_ptr<BlockWorker> checking_;
    std::unique_ptr<BlockWorker> hashing_;
    std::unique_ptr<BlockWorker> measuring_;
};

std::vector<std::string> final_check_errors(const FinalQAResult& final_qa) {
    std::vector<std::string> errors;
    for (const QAIssue& issue : final_qa.issues) {
        if (issue.severity == "error") {
            errors.push_back(issue.message);
        }
    }
    return errors;
}

// The trace's warnings: an unknown model, each rejected chunk, each failed final check.
std::vector<std::string> run_warnings(const presets::models::SpeechModel& model,
                                      const std::string& model_id,
                                      const std::vector<RejectedChunk>& rejected,
                                      const std::vector<std::string>& final_errors) {
    std::vector<std::string> warnings;
    if (!model.known) {
        warnings.push_back("Speech model " + model_id +
                           " is not in the catalogue; it was sent the text alone with its "
                           "direction as style.");
    }
    for (const RejectedChunk& chunk : rejected) {
        warnings.push_back("Chunk " + std::to_string(chunk.chunk) +
                           " was rejected: " + utf8::join(chunk.reasons, "; "));
    }
    for (const std::string& error : final_errors) {
        warnings.push_back("Final check: " + error);
    }
    return warnings;
}

}  // namespace

// The text stages' products, in the order they are made.
struct SynthesizeTextUseCase::PreparedText {
    std::string normalized;
    PronunciationResult pronunciation;  // .text is the TTS-ready text
    std::vector<Chunk> chunks;
    // The command's chapters with the chunk each starts at: [{"title", "offset", "chunk"}];
    // empty without chapters.
    Json chapters = Json::array();
    std::vector<ProsodyAnalysis> plans;
    // What the trace shows of the builder's whole prompts (they are not kept).
    std::unique_ptr<TracePromptDigest> prompt_digest = std::make_unique<TracePromptDigest>();
    std::vector<ChunkSpeech> speeches;
    std::vector<application::CastChunk> cast_chunks;  // a cast run's speakers per chunk
    // A cast run's lines: {"lines": the lines a character speaks, "kept": those found in the
    // text (they keep their speaker), "to_narrator": the others}; empty without a cast.
    Json cast = Json::object();
};

ChapterMarks chapters_in_marked(ChapterMarks chapters, const application::MarkedCastText& marked) {
    for (ChapterMark& mark : chapters) {
        mark.offset = application::offset_in_marked(marked, mark.offset);
    }
    return chapters;
}

void chapters_in_unmarked(Json& chapters, const application::MarkedCastText& marked) {
    for (Json& chapter : chapters) {
        chapter["offset"] =
            application::offset_in_unmarked(marked.text, chapter["offset"].get<std::size_t>());
    }
}

Json cast_line_counts(const application::MarkedCastText& marked) {
    return Json{{"lines", marked.voiced},
                {"kept", marked.kept()},
                {"to_narrator", marked.voiced - marked.kept()}};
}

void give_cast_speeches(std::vector<ChunkSpeech>& speeches,
                        const std::vector<application::CastChunk>& pieces) {
    for (std::size_t i = 0; i < pieces.size() && i < speeches.size(); ++i) {
        const application::CastChunk& piece = pieces[i];
        speeches[i].voice = piece.voice;
        speeches[i].speaker = piece.speaker;
        speeches[i].speakers = piece.speakers;
        speeches[i].turns = piece.turns;
        speeches[i].shown.clear();
        for (const application::SpeakerTurn& part : piece.parts) {
            speeches[i].shown.push_back(part.written);
        }
    }
}

void cut_chunks_by_cast(const application::Cast& cast, const application::MarkedCastText& marked,
                        bool two_speakers, const TextNormalizer& normalizer,
                        std::vector<Chunk>& chunks, Json& chapters,
                        std::vector<application::CastChunk>& pieces) {
    std::vector<std::string> texts;
    for (const Chunk& chunk : chunks) {
        texts.push_back(chunk.text());
    }
    std::vector<std::vector<application::SpeakerTurn>> turns =
        application::marked_turns(texts, marked, cast);
    const std::vector<std::vector<application::SpeakerTurn>> book_turns = application::marked_turns(
        book_words_of_chunks(chunks, marked.text, normalizer), marked, cast);
    for (std::size_t i = 0; i < turns.size() && i < book_turns.size(); ++i) {
        const auto same = [](const application::SpeakerTurn& a, const application::SpeakerTurn& b) {
            return a.speaker == b.speaker && a.voice == b.voice;
        };
        if (std::equal(turns[i].begin(), turns[i].end(), book_turns[i].begin(), book_turns[i].end(),
                       same)) {
            for (std::size_t t = 0; t < turns[i].size(); ++t) {
                turns[i][t].written = book_turns[i][t].written;
            }
        }
    }
    for (std::string& text : texts) {
        text = application::without_line_marks(text);
    }
    pieces = application::cast_chunks(texts, turns, cast.narrator_voice, two_speakers);
    std::vector<int> first_of(chunks.size(), 0);
    std::vector<Chunk> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const application::CastChunk& piece = pieces[k];
        ChunkFields fields = chunks[piece.source].fields();
        if (first_of[piece.source] == 0) {
            first_of[piece.source] = static_cast<int>(k + 1);
        }
        fields.index = static_cast<int>(k + 1);
        fields.text = piece.text;
        fields.token_count.reset();
        fields.char_count.reset();
        if (!piece.last_of_source) {
            fields.semantic_boundary_type = SemanticBoundaryType::CLAUSE;
            fields.pause_hint.reset();
            fields.carry_over_context.reset();
        } else if (fields.carry_over_context) {
            fields.carry_over_context = application::without_line_marks(*fields.carry_over_context);
        }
        out.emplace_back(fields);
    }
    for (Json& chapter : chapters) {
        const int old = chapter["chunk"].get<int>();
        if (old >= 1 && static_cast<std::size_t>(old) <= first_of.size()) {
            chapter["chunk"] = first_of[static_cast<std::size_t>(old - 1)];
        }
    }
    chunks = std::move(out);
}

SynthesizeTextUseCase::PreparedText SynthesizeTextUseCase::prepare_text(
    const SynthesizeTextCommand& cmd, const SynthesisOptions& options,
    const VoiceProfile& voice_profile, const VoiceIdentity& identity,
    const SpeechRequestComposer& composer, std::string_view persona,
    const StageTiming& record_timing) const {
    PreparedText out;
    const auto timed = [&record_timing](std::string_view stage, auto&& work) {
        const auto started = Clock::now();
        work();
        if (record_timing) {
            record_timing(stage, elapsed_ms(started));
        }
    };
    // Khmer rules for Khmer text only: the run's language preset decides, per sentence when
    // mixed (the options carry the resolved language key).
    const TextLanguage language = text_language_for_key(options.language());
    // A cast's lines are marked before the text stages and found again in the chunks, however
    // the stages rewrote their words; the chapters' offsets move past the marks.
    std::optional<application::MarkedCastText> marked;
    SynthesizeTextCommand marked_cmd;
    if (cmd.cast) {
        marked = application::mark_cast_lines(cmd.text, *cmd.cast);
        marked_cmd = cmd;
        marked_cmd.text = marked->text;
        marked_cmd.chapters = chapters_in_marked(cmd.chapters, *marked);
    }
    const SynthesizeTextCommand& source = marked ? marked_cmd : cmd;
    if (!source.chapters.empty()) {
        prepare_chapters(source, options, language, timed, record_timing, out);
    } else {
        TextPassResult pass = run_text_pass(normalizer_, pronunciation_, source.text,
                                            {.language = language,
                                             .policy = options.pronunciation(),
                                             .user_entries = cmd.pronunciation_overrides,
                                             .inject_hints = cmd.inject_phonetic_hints},
                                            record_timing);
        out.normalized = std::move(pass.normalized);
        out.pronunciation = std::move(pass.pronunciation);
        timed("chunking",
              [&] { out.chunks = chunker_.split_with_metadata(out.pronunciation.text).chunks; });
    }
    if (out.chunks.empty()) {
        throw RuntimeError("No chunks produced from input text");
    }
    if (marked) {
        out.normalized = application::without_line_marks(out.normalized);
        out.pronunciation.text = application::without_line_marks(out.pronunciation.text);
        chapters_in_unmarked(out.chapters, *marked);
        cut_chunks_by_cast(*cmd.cast, *marked, composer.model().two_speakers, normalizer_,
                           out.chunks, out.chapters, out.cast_chunks);
        out.cast = cast_line_counts(*marked);
    }
    timed("prosody", [&] { out.plans = prosody_planner_.analyze_document(out.chunks); });
    timed("prompt_build", [&] {
        prompt_builder_.visit_document_prompts(
            out.chunks, voice_profile, identity, options, &out.plans,
            [&out](const std::string& prompt) { out.prompt_digest->add(prompt); });
        out.speeches = build_chunk_speeches(prompt_builder_, composer, out.chunks, voice_profile,
                                            identity, options, out.plans, persona);
        give_cast_speeches(out.speeches, out.cast_chunks);
    });
    return out;
}

void SynthesizeTextUseCase::prepare_chapters(
    const SynthesizeTextCommand& cmd, const SynthesisOptions& options, TextLanguage language,
    const std::function<void(std::string_view, const std::function<void()>&)>& timed,
    const StageTiming& record_timing, PreparedText& out) const {
    // The text is cut at the chapter starts (a text before the first chapter is a part of its
    // own, without a chapter); each part is normalised, rewritten and chunked alone, and the
    // parts are joined as paragraphs.
    ChapterParts cut = chapter_parts(cmd.text, cmd.chapters);
    const ChapterMarks& marks = cut.marks;
    const std::vector<int>& part_of_mark = cut.part_of_mark;
    std::vector<std::string>& parts = cut.parts;
    const auto joined = [](const std::vector<std::string>& pieces) {
        std::vector<std::string> kept;
        for (const std::string& piece : pieces) {
            if (!piece.empty()) {
                kept.push_back(piece);
            }
        }
        return utf8::join(kept, "\n\n");
    };

    long long normalize_ms = 0;
    long long pronunciation_ms = 0;
    const auto add_timing = [&](std::string_view stage, long long ms) {
        (stage == "normalize" ? normalize_ms : pronunciation_ms) += ms;
    };
    std::vector<std::string> normalized_parts;
    {
        for (std::string& part : parts) {
            TextPassResult pass = run_text_pass(normalizer_, pronunciation_, part,
                                                {.language = language,
                                                 .policy = options.pronunciation(),
                                                 .user_entries = cmd.pronunciation_overrides,
                                                 .inject_hints = cmd.inject_phonetic_hints},
                                                add_timing);
            normalized_parts.push_back(std::move(pass.normalized));
            PronunciationResult& rewritten = pass.pronunciation;
            part = std::move(rewritten.text);
            for (std::string& rule : rewritten.applied_rules) {
                if (std::find(out.pronunciation.applied_rules.begin(),
                              out.pronunciation.applied_rules.end(),
                              rule) == out.pronunciation.applied_rules.end()) {
                    out.pronunciation.applied_rules.push_back(std::move(rule));
                }
            }
            for (auto& hint : rewritten.phonetic_hints) {
                const auto same = [&hint](const auto& known) { return known.first == hint.first; };
                if (std::none_of(out.pronunciation.phonetic_hints.begin(),
                                 out.pronunciation.phonetic_hints.end(), same)) {
                    out.pronunciation.phonetic_hints.push_back(std::move(hint));
                }
            }
        }
        out.normalized = joined(normalized_parts);
        out.pronunciation.text = joined(parts);
    }
    if (record_timing) {
        record_timing("normalize", normalize_ms);
        record_timing("pronunciation", pronunciation_ms);
    }
    timed("chunking", [&] {
        SectionSplitResult split = chunker_.split_sections(parts);
        out.chunks = std::move(split.chunks);
        for (std::size_t k = 0; k < marks.size(); ++k) {
            const int first = split.first_chunks[static_cast<std::size_t>(part_of_mark[k])];
            if (first > 0) {  // a chapter that leaves nothing to say has no place in the audio
                out.chapters.push_back(
                    Json{{"title", marks[k].title}, {"offset", marks[k].offset}, {"chunk", first}});
            }
        }
    });
}

TTSResult SynthesizeTextUseCase::execute(const SynthesizeTextCommand& cmd,
                                         const CancelProbe& cancelled,
                                         const ProgressCallback& progress_callback) {
    check_text(cmd.text);
    check_run_choices(run_choices_of(cmd));
    // The studio target holds the final to the run's own level.
    const presets::delivery::DeliveryTarget delivery_target =
        presets::delivery::delivery_target_for_run(cmd.delivery_target, cmd.target_rms);
    // The listening settings are checked before anything is written or sent.
    ListeningSettings listening{
        .mode = parse_listen_mode(settings_->listen),
        .thresholds = {.max_error = parse_listen_max_error(settings_->listen_max_error)}};
    const auto resolve_started = Clock::now();
    const fs::path audio_dir = cmd.runs_dir ? *cmd.runs_dir : settings_->audio_dir();
    const std::string run_id = run_id_for(cmd, audio_dir);
    const SynthesisRequest request = run_request(cmd, run_id);
    const ResolvedRunParameters resolved = resolver_.resolve_for_run(request);
    const SynthesisOptions& options = resolved.final_options;
    const LoadedProfile profile = load_profile(request.preset_name());
    const LanguageProfile language_profile = run_language_profile(resolved.language_key, cmd.text);
    const presets::pacing::PacingPreset& pacing = presets::pacing::get_pacing(options.pacing());
    const std::string pacing_hash = pacing.fingerprint();

    // The output is claimed before the run folder exists: a path another run is writing is
    // refused without leaving anything behind.
    const fs::path run_dir = audio_dir / run_id;
    const fs::path requested_output(request.output_filename());
    const fs::path final_path =
        requested_output.is_absolute() ? requested_output : run_dir / requested_output;
    const std::unique_ptr<FileLock> output_claim = FileLock::claim(final_path);
    fs::create_directories(run_dir);
    // With the claim held no other process writes here: what interrupted writes of this run left
    // behind (a killed run, a power cut) goes, however young.
    user_data::remove_run_temp_files(run_dir, final_path);

    config::TTSConfig cfg;
    cfg.model = cmd.model && !utf8::trim(*cmd.model).empty() ? utf8::trim(*cmd.model)
                                                             : settings_->default_model;
    cfg.voice_name = resolved.voice_name;
    const presets::models::SpeechModel model = presets::models::speech_model(cfg.model);
    // A model the last refresh of the key's models did not list fails here, before any text
    // is sent.
    if (const std::string unlisted =
            unlisted_model_message(cfg.model, true, available_models_path());
        !unlisted.empty()) {
        throw RuntimeError(unlisted);
    }
    // So does the text model that listens to every take, when the run listens.
    const std::string listener =
        listening.mode != ListenMode::OFF ? listen_model_for(settings_->listen_model) : "";
    if (!listener.empty()) {
        if (const std::string unlisted =
                unlisted_model_message(listener, false, available_models_path());
            !unlisted.empty()) {
            throw RuntimeError(unlisted + " (LISTEN_MODEL)");
        }
    }
    if (model.language_code) {
        cfg.language_code = run_language_code(resolved.language_key, cmd.text);
    }
    cfg.voice_description = designed_voice_description(cfg.voice_name, run_id);
    if (!model.known) {
        logger().warning(
            "speech model %s is not in the catalogue; treating it as verbatim (text only, "
            "direction as style)",
            cfg.model.c_str());
    }
    const SpeechRequestComposer composer(model);

    RunTracer tracer(settings_->project_root, run_id, "rewrite_then_tts",
                     cmd.traces_dir ? *cmd.traces_dir : user_data::traces_dir());
    tracer.record_config(cfg);
    tracer.record_request(TraceRequest::of(request));
    tracer.record_resolution(resolution_record(resolved, request, profile, pacing, pacing_hash));
    tracer.record_stage_timing("resolve", elapsed_ms(resolve_started));

    const VoiceProfile voice_profile =
        run_voice_profile(profile, resolved.voice_name, options.speaking_rate(), language_profile);
    const VoiceIdentity identity = run_voice_identity(
        profile, cfg.model, resolved.voice_name, run_id, std::string(pacing.name), pacing_hash);
    const PreparedText text = prepare_text(
        cmd, options, voice_profile, identity, composer, profile.description,
        [&tracer](std::string_view stage, long long ms) { tracer.record_stage_timing(stage, ms); });
    const std::string& tts_ready = text.pronunciation.text;
    check_request_sizes(text.speeches, model, cfg.model);
    // What a verbatim model's first request was styled with, for the trace (the ledger takes the
    // requests' material over).
    const std::optional<std::string> first_style =
        composer.verbatim() ? std::optional<std::string>(text.speeches[0].style) : std::nullopt;

    // What the run's requests use and cost; a resume starts from what the run cost before.
    const std::shared_ptr<UsageLedger> usage =
        cmd.usage
            ? cmd.usage
            : std::make_shared<UsageLedger>(price_table_for(*settings_), settings_->max_cost_usd);

    // The run's manifest: what a resume, a reuse after an edit and a redo work from.
    RunLedger ledger({.run_dir = run_dir,
                      .run_id = run_id,
                      .command = &cmd,
                      .cfg = cfg,
                      .output_filename = request.output_filename(),
                      .options = &options,
                      .chunking = settings_->adaptive_policy,
                      .store = run_chunk_store(*settings_),
                      .chapters = text.chapters,
                      .usage = usage.get()},
                     text.chunks, std::move(text.speeches), tts_ready, composer);

    const std::unique_ptr<TTSProviderProtocol> provider = provider_factory_(cfg);
    MeteredProvider metered(*provider, *usage, cfg.model, listener,
                            language_profile.primary_language);
    listening.language = language_profile.primary_language;
    const WavAssembler assembler(cfg);
    const AudioQualityAnalyzer analyzer(cfg.sample_rate, cfg.channels, cfg.sample_width);
    const SynthesisRepairService repair(analyzer, RetryPolicy{},
                                        VoiceConsistencyService(cfg.sample_rate, cfg.sample_width));
    // Each chunk's log entry goes to the run folder as the chunk is decided, and into the trace
    // when it is written: a book's run does not keep its log in memory.
    tracer.keep_chunk_log_in(run_dir);
    ListeningTally heard;
    const auto synthesis_started = Clock::now();
    ChunkLoopResult made =
        ChunkSynthesisLoop(metered, composer, repair, assembler,
                           {.run_dir = run_dir,
                            .target_rms = cmd.target_rms,
                            .stop_on_rejected = settings_->on_rejected_chunk == "stop",
                            .language = language_profile.primary_language,
                            .concurrency = settings_->synth_concurrency,
                            .redo_chunk = cmd.redo ? cmd.redo->chunk : 0,
                            .hooks = ledger.hooks(),
                            .log =
                                [&heard, &tracer](const Json& entry) {
                                    heard.add(entry);
                                    tracer.record_chunk_log(entry);
                                },
                            .listening = listening})
            .run(text.chunks, ledger.speeches(), tts_ready, cancelled, progress_callback);
    tracer.record_stage_timing("synthesis", elapsed_ms(synthesis_started));
    check_chunks_made(made, run_dir);

    // Trim, crossfade, normalise and write the final file; then the final check, which describes
    // the file and changes nothing, and with the run's facts also fails an empty or mis-sized
    // final and one holding rejected or clipped chunks.
    const auto postprocess_started = Clock::now();
    if (is_cancelled(cancelled)) {
        throw CancelledError("Cancelled before postprocess");
    }
    std::vector<int> rejected_numbers;
    for (const RejectedChunk& chunk : made.rejected) {
        rejected_numbers.push_back(chunk.chunk);
    }
    // Streamed from the chunk files: memory stays at about one chunk whatever the book's length.
    // The final's check, loudness and digest are taken from the samples as they are written;
    // nothing reads the final again unless the delivery target changes it.
    const FinalAudioQA final_check(cfg.sample_rate, cfg.sample_width);
    FinalPass final_pass(final_check, assembler.cfg(), delivery_target);
    const FinalPcmTap final_tap = final_pass.tap();
    const PostprocessResult post = PostprocessAudio(assembler).export_final_from_files(
        made.chunk_files, final_path, cmd.crossfade_ms, cmd.target_rms, kDefaultTrimThreshold,
        &final_tap);
    // From here the final WAV is complete on disk; what follows only reads it.
    ledger.record_assembled(final_path);
    tracer.record_stage_timing("merge", 0);
    tracer.record_stage_timing("postprocess", elapsed_ms(postprocess_started));

    const FinalQAResult final_qa = final_pass.check(
        {.expected_duration_sec =
             SpokenLengthCheck(language_profile.primary_language).expected_seconds(tts_ready),
         .rejected_chunks = rejected_numbers,
         .clipped_chunks = made.clipped_chunks});
    const std::string final_digest = final_pass.digest();
    std::error_code stamp_error;
    const auto final_stamp = fs::last_write_time(final_path, stamp_error);
    const std::string status = !made.rejected.empty() ? kRunCompletedWithRejectedChunks
                               : !final_qa.passed     ? kRunCompletedWithFailedFinalCheck
                                                      : kRunCompleted;

    // Delivery: the whole final brought to its target (nothing changes for "studio"), then where
    // each chunk landed in it, its chapters and its subtitles.
    const auto delivery_started = Clock::now();
    RunDeliveryInput delivery_input{.final_path = final_path,
                                    .run_dir = run_dir,
                                    .delivered_path = final_path,
                                    .target = &delivery_target,
                                    .text = cmd.text,
                                    .cfg = assembler.cfg(),
                                    .crossfade_ms = cmd.crossfade_ms,
                                    .final_figures = final_pass.loudness()};
    for (const Json& chapter : text.chapters) {
        delivery_input.chapter_chunks.emplace_back(chapter["title"].get<std::string>(),
                                                   chapter["chunk"].get<int>());
    }
    for (const Chunk& chunk : text.chunks) {
        delivery_input.chunk_texts.push_back(chunk.text());
        delivery_input.boundaries.push_back(chunk.semantic_boundary_type());
    }
    if (text.cast_chunks.empty()) {
        delivery_input.shown_texts = book_words_of_chunks(text.chunks, cmd.text, normalizer_);
    }
    // A cast's run: each piece's turns, each shown as written and named in the subtitles.
    for (const application::CastChunk& piece : text.cast_chunks) {
        const auto display = [](const std::string& speaker) {
            return speaker == application::kNarrator ? std::string("Narrator") : speaker;
        };
        std::vector<CueTurn> turns;
        std::vector<std::string> shown;
        for (const application::SpeakerTurn& part : piece.parts) {
            turns.push_back({display(part.speaker), part.written, part.text});
            shown.push_back(part.written);
        }
        delivery_input.chunk_turns.push_back(std::move(turns));
        delivery_input.shown_texts.push_back(utf8::join(shown, " "));
    }
    const RunDelivery delivered = deliver_run(delivery_input);
    // The trace's stage timings are a fixed set; the delivery's time goes with its report.
    Json delivery_section = delivered.trace_section();
    delivery_section["delivery"]["elapsed_ms"] = elapsed_ms(delivery_started);
    tracer.record_audio(delivery_section);

    const int chunk_count = static_cast<int>(text.chunks.size());
    const Json rejected = rejected_list(made.rejected);
    const Json listening_summary = listening_section(listening, heard, made);
    tracer.record_text({.original = request.input_text(),
                        .normalized = text.normalized,
                        .tts_ready = tts_ready,
                        .chunk_count = chunk_count});
    tracer.record_processing({
        .normalized = true,
        .pronunciation_preset = options.pronunciation() && !options.pronunciation()->empty()
                                    ? *options.pronunciation()
                                    : std::string("none"),
        .pronunciation = &text.pronunciation,
        .plans = &text.plans,
        .chunks = &text.chunks,
        .quality_repair = TraceQualityRepair{.scene_mode = to_text(classify_scene(tts_ready)),
                                             .chunks_from_log = true,
                                             .rejected_chunks = rejected,
                                             .first_takes_unused = made.first_takes_unused},
        .final_qa = &final_qa,
    });
    tracer.record_processing(Json{{"listening", listening_summary}});
    if (!text.cast.empty()) {
        tracer.record_processing(Json{{"cast", text.cast}});
    }
    tracer.record_prompting({
        .template_header = prompt_builder_.prompt_template().header,
        .prompt_digest = text.prompt_digest.get(),
        .model = cfg.model,
        .model_generation = to_text(model.generation),
        .model_known = model.known,
        .first_style = first_style,
    });
    tracer.record_audio_postprocess({.enabled = request.enable_postprocess(),
                                     .crossfade_ms = cmd.crossfade_ms,
                                     .target_rms = cmd.target_rms,
                                     .result = &post});
    std::error_code size_error;
    const auto final_size = fs::exists(final_path, size_error)
                                ? static_cast<long long>(fs::file_size(final_path, size_error))
                                : 0LL;
    const Json metrics = tracer.record_metrics({
        .audio_duration_sec = post.output_duration_sec,
        .chunk_count = chunk_count,
        .bytes = final_size,
        .profile = {profile.name, profile.version, profile.hash},
        .voice_name = identity.voice_name(),
        .voice_fingerprint = identity.lock_fingerprint(),
        .plans = &text.plans,
    });

    // What the run's requests used and cost, beside the manifest that carries it across resumes.
    const Json usage_section = usage->to_json();
    tracer.record_processing(
        Json{{"run_manifest", ledger.trace_section()}, {"usage", usage_section}});
    if (!text.chapters.empty()) {
        tracer.record_chapters(text.chapters);
    }
    if (!cmd.import_report.empty()) {
        tracer.record_import_report(cmd.import_report.to_json());
    }

    // The trace is the last file written, once, with the run's final state.
    // The chunk files' digests were taken as the files were written.
    const std::map<std::string, std::string> chunk_digests = ledger.chunk_file_digests();
    // The digest taken as the final was checked holds unless the delivery rewrote the file.
    std::error_code now_error;
    const bool final_unchanged =
        !stamp_error && fs::last_write_time(final_path, now_error) == final_stamp && !now_error;
    tracer.record_output(run_dir, final_path, chunk_count, chunk_digests,
                         final_unchanged ? std::optional<std::string>(final_digest) : std::nullopt);
    const std::vector<std::string> final_errors = final_check_errors(final_qa);
    std::vector<std::string> warnings = run_warnings(model, cfg.model, made.rejected, final_errors);
    for (const std::string& unmet : delivered.report.unmet) {
        warnings.push_back("Delivery to " + std::string(delivery_target.name) + ": " + unmet);
    }
    // The final and the manifest are done: a trace that cannot be written (a full disk) leaves
    // the run done with a warning, and a resume writes it.
    fs::path trace_path;
    std::string trace_error;
    try {
        trace_path = tracer.finalize(status == kRunCompleted, warnings, {}, status);
    } catch (const RuntimeError& error) {
        trace_error = error.what();
        logger().warning("run %s is done but its trace was not written: %s", run_id.c_str(),
                         error.what());
    }

    return TTSResult{
        .chunks = chunk_count,
        .final_path = final_path,
        .trace_path = trace_path,
        .metrics = metrics,
        .status = status,
        .rejected_chunks = rejected,
        .final_check_errors = final_errors,
        .model = cfg.model,
        .delivery = delivery_section,
        .trace_error = trace_error,
        .usage = usage_section,
        .listening = listening_summary,
        .cast = text.cast,
    };
}

RunFirstRequests SynthesizeTextUseCase::first_requests(const SynthesizeTextCommand& cmd,
                                                       const std::string& run_id) const {
    // The same steps as execute up to the first request of each chunk, writing nothing.
    check_text(cmd.text);
    check_run_choices(run_choices_of(cmd));
    const SynthesisRequest request = run_request(cmd, run_id);
    const ResolvedRunParameters resolved = resolver_.resolve_for_run(request);
    const SynthesisOptions& options = resolved.final_options;
    const LoadedProfile profile = load_profile(request.preset_name());
    const LanguageProfile language_profile = run_language_profile(resolved.language_key, cmd.text);
    const presets::pacing::PacingPreset& pacing = presets::pacing::get_pacing(options.pacing());
    const std::string pacing_hash = pacing.fingerprint();

    RunFirstRequests out;
    out.cfg.model = cmd.model && !utf8::trim(*cmd.model).empty() ? utf8::trim(*cmd.model)
                                                                 : settings_->default_model;
    out.cfg.voice_name = resolved.voice_name;
    const presets::models::SpeechModel model = presets::models::speech_model(out.cfg.model);
    if (model.language_code) {
        out.cfg.language_code = run_language_code(resolved.language_key, cmd.text);
    }
    const SpeechRequestComposer composer(model);
    const VoiceProfile voice_profile =
        run_voice_profile(profile, resolved.voice_name, options.speaking_rate(), language_profile);
    const VoiceIdentity identity = run_voice_identity(
        profile, out.cfg.model, resolved.voice_name, run_id, std::string(pacing.name), pacing_hash);
    const PreparedText text =
        prepare_text(cmd, options, voice_profile, identity, composer, profile.description, {});
    check_request_sizes(text.speeches, model, out.cfg.model);
    const std::vector<ChunkPlace> places = place_chunks(text.chunks, text.pronunciation.text);
    for (std::size_t i = 0; i < text.speeches.size(); ++i) {
        out.requests.push_back(
            SynthesisRepairService::first_request(composer, text.speeches[i], places[i].context));
    }
    return out;
}

}  // namespace quillsong
