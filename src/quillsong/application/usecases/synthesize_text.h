#pragma once

// SynthesizeTextUseCase: one narration run from text to files.
//
// execute() resolves the options, normalises the text, applies the pronunciation rules, cuts it
// into chunks, plans prosody, builds one prompt per chunk, synthesises every chunk through the
// repair loop (quality rules, voice consistency), normalises each chunk to the target loudness and
// writes it as "chunk_NN.wav" in the run folder (<data>/audio/<run id>/), joins the chunks into
// the final WAV, runs the final audio check, writes the run trace (<data>/traces/<run id>.json)
// and returns a TTSResult.
//
//   SynthesizeTextUseCase use_case;                       // process-wide settings, Gemini client
//   std::atomic<bool> stop{false};
//   TTSResult result = use_case.execute(
//       {.text = text, .voice = "kore"},
//       [&] { return stop.load(); },                         // cancellation probe
//       [&](int chunk, int total) { report(chunk, total); });  // before each chunk
//
// Errors propagate unchanged: InvalidArgumentError "text is required" (blank text), an unknown
// language, pacing, profile, pronunciation or voice key (check_run_choices, before anything is
// made on disk) and the resolver's range errors; NotFoundError for a pacing key that is no preset;
// RuntimeError "No chunks produced from input text", the missing-API-key message (after the run
// folder was made), speech-client and file errors; CancelledError "TTS synthesis cancelled by user"
// (before a chunk, or during one) and "Cancelled before postprocess". A run that fails or is
// cancelled leaves the chunk files written so far and no trace.
//
// Threads: execute runs entirely on the calling thread (the desktop's worker thread) and is not
// re-entrant for one instance; the probe may read a flag another thread sets (use an atomic).
// The progress callback is called on the same thread. The stage services built at construction
// hold no run state; everything a run creates is dropped when execute returns.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/dto/tts_result.h"
#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/parameter_resolver.h"
#include "quillsong/application/services/prompt_builder.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/prosody_planner.h"
#include "quillsong/application/services/run_choices.h"
#include "quillsong/application/services/run_tracer.h"
#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/voice_profile.h"

namespace quillsong::http {
class RequestLimiter;
}

namespace quillsong {

// Builds the run's speech provider from its audio configuration.
using ProviderFactory =
    std::function<std::unique_ptr<TTSProviderProtocol>(const config::TTSConfig& cfg)>;

// Called with the 1-based number of the chunk about to be synthesised and the chunk count.
using ProgressCallback = std::function<void(int chunk, int total)>;

// Told how long a text stage took, in whole milliseconds.
using StageTiming = std::function<void(std::string_view stage, long long elapsed_ms)>;

// The first request of every chunk of a run, as execute would send them, and the audio
// configuration (model, voice) they go to.
struct RunFirstRequests {
    config::TTSConfig cfg;
    std::vector<SpeechRequest> requests;  // in chunk order
};

// The delivery profile a run uses (from the compiled-in profile catalogue).
struct LoadedProfile {
    std::string name;
    std::string version;
    std::string hash;  // the profile's fingerprint()
    std::string instructions;
    std::string description;  // a short description, the start of a verbatim model's style
};

// The profile for a preset key, trimmed and lower-cased: "teacher_strict"/"khmer_narrator",
// "teacher"/"v1_teacher", "general_narration"/"narration"/"v1_general_narration",
// "documentary"/"v1_documentary", "news"/"v1_news", "storytelling"/"v1_storytelling",
// "social"/"v1_social"; anything else (the empty key too) gives "teacher_strict".
LoadedProfile load_profile(std::string_view preset_name);

// The run's language profile from the resolved language key (empty or "auto": picked from
// `raw_text`); primary "km", "en" or "mixed" by the preset's name, accent "neutral". A key that
// is no language preset gives primary "km" with secondary "en".
LanguageProfile run_language_profile(std::string_view language_key, std::string_view raw_text);
// speechConfig.languageCode of a run whose language is fixed (km_teaching: "km-KH", en_neutral:
// "en-US"); empty for the mixed presets and keys outside the catalogue.
std::string run_language_code(std::string_view language_key, std::string_view raw_text);

// The voice profile a run's prompts carry: the loaded profile's text, the resolved voice, the
// options' speaking rate and the run's language profile.
VoiceProfile run_voice_profile(const LoadedProfile& profile, const std::string& voice_name,
                               double speaking_rate, const LanguageProfile& language);

// The voice identity a run's prompts carry; `seed` is the run id (the prepare command passes its
// own), `pacing_name` and `pacing_hash` those of the run's pacing preset.
VoiceIdentity run_voice_identity(const LoadedProfile& profile, const std::string& model,
                                 const std::string& voice_name, const std::string& seed,
                                 const std::string& pacing_name, const std::string& pacing_hash);

// What a chunk carries to the next one as its summary: the text when it has at most 120
// characters, else its first 120 cut back to before the last space among them.
std::string carry_summary(std::string_view chunk_text);

// A text cut at its chapters' starts (tidy_chapter_marks): the parts in order (a text before the
// first chapter is a part of its own), the marks kept and, for each, the part it starts. Each
// part is normalised, rewritten and chunked alone, so every chapter boundary ends a chunk.
struct ChapterParts {
    std::vector<std::string> parts;
    ChapterMarks marks;
    std::vector<int> part_of_mark;
};
ChapterParts chapter_parts(const std::string& text, const ChapterMarks& chapters);

// The keys a command's run would use (its --set style overrides of voice, pacing, profile and
// pronunciation win over its own fields), for check_run_choices (run_choices.h).
RunChoices run_choices_of(const SynthesizeTextCommand& cmd);

// "chunk_" + the number with at least two digits + ".wav".
std::string chunk_file_name(int chunk_number);

// The request material of every chunk for the composer's model: the builder's instruction blocks
// for instruction models, its style (with the profile's `persona`) for verbatim ones. Shared with
// the prepare command, so what it prints is what a run sends.
std::vector<ChunkSpeech> build_chunk_speeches(
    const PromptBuilder& builder, const SpeechRequestComposer& composer,
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& identity, const SynthesisOptions& options,
    const std::vector<ProsodyAnalysis>& plans, std::string_view persona);

// A cast's run (cast_service.h), shared with the prepare command. The chapters' offsets of the
// text in its marked form (mark_cast_lines); and back, for the "offset" of each of `chapters`
// ([{"title", "offset", "chunk"}]).
ChapterMarks chapters_in_marked(ChapterMarks chapters, const application::MarkedCastText& marked);
void chapters_in_unmarked(Json& chapters, const application::MarkedCastText& marked);

// Cuts the chunks, whose texts hold the cast's line marks, by the cast's turns
// (application::cast_chunks), renumbering them and moving the chapters' first chunks with them;
// `pieces` gets each new chunk's speakers. A piece that is not its chunk's last ends on a clause
// with no pause of its own; the last keeps the chunk's end. Each turn is shown as the book
// writes it: the book's words of its chunk (book_words.h) cut at the same marks, and a whole line
// with its own quote marks.
void cut_chunks_by_cast(const application::Cast& cast, const application::MarkedCastText& marked,
                        bool two_speakers, const TextNormalizer& normalizer,
                        std::vector<Chunk>& chunks, Json& chapters,
                        std::vector<application::CastChunk>& pieces);

// Gives each chunk's speech its piece's voice, speakers, turns and shown texts.
void give_cast_speeches(std::vector<ChunkSpeech>& speeches,
                        const std::vector<application::CastChunk>& pieces);

// {"lines": the lines a character speaks, "kept": those found in the text, "to_narrator": the
// others}.
Json cast_line_counts(const application::MarkedCastText& marked);

class SynthesizeTextUseCase {
  public:
    // `settings_obj` defaults to the process-wide settings (which must outlive the use case);
    // `provider_factory` to gemini_provider() with those settings (which fails without an API
    // key).
    // `tts_service` is accepted for callers that hold one; execute does not use it.
    explicit SynthesizeTextUseCase(std::shared_ptr<TTSServiceProtocol> tts_service = nullptr,
                                   config::Settings* settings_obj = nullptr,
                                   ProviderFactory provider_factory = {});

    TTSResult execute(const SynthesizeTextCommand& cmd, const CancelProbe& cancelled = {},
                      const ProgressCallback& progress_callback = {});

    // What execute of `cmd` under `run_id` would send as the first attempt of each chunk; writes
    // nothing and sends nothing (a redo's edits are not applied). Errors as execute's before its
    // first request.
    RunFirstRequests first_requests(const SynthesizeTextCommand& cmd,
                                    const std::string& run_id) const;

    // The default factory: a GeminiTTSClient over `cfg` (API key and base address from the
    // settings and the environment).
    static std::unique_ptr<TTSProviderProtocol> default_provider_factory(
        const config::TTSConfig& cfg);
    // A GeminiTTSClient over `cfg` whose requests keep within the concurrency and rate limits of
    // `settings` (SYNTH_CONCURRENCY, SYNTH_MAX_RPM); what a use case without a factory builds.
    static std::unique_ptr<TTSProviderProtocol> gemini_provider(const config::TTSConfig& cfg,
                                                                const config::Settings& settings);
    // The same over a limiter the caller shares among several runs (a batch's documents): their
    // requests together keep within its limits.
    static std::unique_ptr<TTSProviderProtocol> gemini_provider(
        const config::TTSConfig& cfg, std::shared_ptr<http::RequestLimiter> limiter);
    // A limiter of SYNTH_CONCURRENCY and SYNTH_MAX_RPM from `settings`.
    static std::shared_ptr<http::RequestLimiter> request_limiter(const config::Settings& settings);

  private:
    struct PreparedText;
    // prepare_text for a command with chapters.
    void prepare_chapters(
        const SynthesizeTextCommand& cmd, const SynthesisOptions& options, TextLanguage language,
        const std::function<void(std::string_view, const std::function<void()>&)>& timed,
        const StageTiming& record_timing, PreparedText& out) const;
    // Normalises, applies the pronunciation rules, cuts the chunks, plans prosody and builds
    // each chunk's request material, recording each stage's time.
    PreparedText prepare_text(const SynthesizeTextCommand& cmd, const SynthesisOptions& options,
                              const VoiceProfile& voice_profile, const VoiceIdentity& identity,
                              const SpeechRequestComposer& composer, std::string_view persona,
                              const StageTiming& record_timing) const;

    std::shared_ptr<TTSServiceProtocol> tts_service_;
    config::Settings* settings_;
    ProviderFactory provider_factory_;
    ParameterResolver resolver_;
    TextNormalizer normalizer_;
    PronunciationService pronunciation_;
    ProsodyPlanner prosody_planner_;
    ChunkingService chunker_;
    PromptBuilder prompt_builder_;
};

}  // namespace quillsong
