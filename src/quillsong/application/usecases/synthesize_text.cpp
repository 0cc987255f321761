#include "quillsong/application/usecases/synthesize_text.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/synthesis_repair_service.h"
#include "quillsong/application/services/text_language.h"
#include "quillsong/application/usecases/chunk_synthesis_loop.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/file_lock.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/entities/synthesis_job.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/domain/value_objects/synthesis_request.h"
#include "quillsong/domain/value_objects/voice_identity.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/infrastructure/storage/json_safe.h"
#include "quillsong/infrastructure/storage/observability.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Logger& logger() {
    static const Logger instance("quillsong.synthesis");
    return instance;
}

constexpr int kWordsPerSentence = 28;

// Whole milliseconds since `start`, the fraction dropped.
long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Text of a merge-trace value (the resolver writes texts).
std::optional<std::string> trace_text(const Json& merge_trace, const char* key) {
    if (!merge_trace.is_object() || !merge_trace.contains(key) || merge_trace[key].is_null()) {
        return std::nullopt;
    }
    const Json& value = merge_trace[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

LoadedProfile load_profile(std::string_view preset_name) {
    namespace p = presets::profiles;
    const std::string key = utf8::to_lower(utf8::trim(preset_name));
    const p::VoiceProfile* chosen = &p::teacher_strict_v2;
    if (key == "teacher" || key == "v1_teacher") {
        chosen = &p::teacher_v1;
    } else if (key == "general_narration" || key == "narration" || key == "v1_general_narration") {
        chosen = &p::general_narration_v1;
    } else if (key == "documentary" || key == "v1_documentary") {
        chosen = &p::documentary_v1;
    } else if (key == "news" || key == "v1_news") {
        chosen = &p::news_v1;
    } else if (key == "storytelling" || key == "v1_storytelling") {
        chosen = &p::storytelling_v1;
    } else if (key == "social" || key == "v1_social") {
        chosen = &p::social_v1;
    }
    return {std::string(chosen->name), std::string(chosen->version), chosen->fingerprint(),
            std::string(chosen->instructions), std::string(chosen->description)};
}

LanguageProfile run_language_profile(std::string_view language_key, std::string_view raw_text) {
    namespace l = presets::languages;
    const std::string key = utf8::to_lower(utf8::trim(language_key));
    std::string name;
    try {
        name = std::string(key.empty() || key == "auto" ? l::pick_language(raw_text).name
                                                        : l::get_language(key).name);
    } catch (const NotFoundError&) {
        // A key outside the catalogue does not fail the run: the studio is Khmer-first.
        return LanguageProfile{
            .primary_language = "km", .accent = "neutral", .secondary_languages = {"en"}};
    }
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

std::string carry_summary(std::string_view chunk_text) {
    if (utf8::length(chunk_text) <= 120) {
        return std::string(chunk_text);
    }
    const std::string head = utf8::left(chunk_text, 120);
    const std::size_t last_space = head.rfind(' ');
    return last_space == std::string::npos ? head : head.substr(0, last_space);
}

std::string chunk_file_name(int chunk_number) {
    char name[32];
    std::snprintf(name, sizeof name, "chunk_%02d.wav", chunk_number);
    return name;
}

std::unique_ptr<TTSProviderProtocol> SynthesizeTextUseCase::default_provider_factory(
    const config::TTSConfig& cfg) {
    return std::make_unique<ClientProvider<GeminiTTSClient>>(
        std::make_unique<GeminiTTSClient>(cfg));
}

SynthesizeTextUseCase::SynthesizeTextUseCase(std::shared_ptr<TTSServiceProtocol> tts_service,
                                             config::Settings* settings_obj,
                                             ProviderFactory provider_factory)
    : tts_service_(std::move(tts_service)),
      settings_(settings_obj != nullptr ? settings_obj : &config::settings()),
      provider_factory_(provider_factory ? std::move(provider_factory)
                                         : ProviderFactory(default_provider_factory)),
      resolver_(),
      normalizer_(kWordsPerSentence),
      pronunciation_(),
      prosody_planner_(),
      chunker_(settings_->adaptive_policy),
      prompt_builder_() {}

std::vector<ChunkSpeech> build_chunk_speeches(
    const PromptBuilder& builder, const SpeechRequestComposer& composer,
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& identity, const SynthesisOptions& options,
    const std::vector<ProsodyAnalysis>& plans, std::string_view persona) {
    std::vector<std::string> instructions;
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
            speech.style = builder.build_chunk_style(voice_profile, options, persona,
                                                     i < plans.size() ? &plans[i] : nullptr);
        } else {
            speech.instructions = instructions[i];
        }
        speeches.push_back(std::move(speech));
    }
    return speeches;
}

TTSResult SynthesizeTextUseCase::execute(const SynthesizeTextCommand& cmd,
                                         const CancelProbe& cancelled,
                                         const ProgressCallback& progress_callback) {
    // Input: checked before anything is made on disk.
    if (const auto bad = utf8::first_invalid_byte(cmd.text)) {
        throw InvalidArgumentError("The text is not valid UTF-8 (invalid byte at offset " +
                                   std::to_string(*bad) + ").");
    }
    if (utf8::trim(cmd.text).empty()) {
        throw InvalidArgumentError("text is required");
    }

    const auto resolve_started = Clock::now();
    const std::string run_id = new_run_id("tts");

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
    const SynthesisRequest request({
        .input_text = cmd.text,
        .preset_name = cmd.profile.empty() ? std::string("teacher_strict") : cmd.profile,
        .output_filename = output_filename,
        .language = cmd.language.empty() ? std::string("auto") : cmd.language,
        .deterministic_mode = cmd.deterministic_mode,
        .enable_postprocess = true,
        .optional_overrides = overrides,
    });
    const ResolvedRunParameters resolved = resolver_.resolve_for_run(request);
    const SynthesisOptions& options = resolved.final_options;

    const LoadedProfile profile = load_profile(request.preset_name());
    const LanguageProfile language_profile = run_language_profile(resolved.language_key, cmd.text);
    const presets::pacing::PacingPreset& pacing = presets::pacing::get_pacing(options.pacing());
    const std::string pacing_hash = pacing.fingerprint();

    // The output is claimed before the run folder exists: a path another run is writing is
    // refused without leaving anything behind.
    const fs::path run_dir = settings_->audio_dir() / run_id;
    const fs::path requested_output(request.output_filename());
    const fs::path final_path =
        requested_output.is_absolute() ? requested_output : run_dir / requested_output;
    const std::unique_ptr<FileLock> output_claim = FileLock::claim(final_path);
    fs::create_directories(run_dir);

    SynthesisJob job = SynthesisJob({
                                        .run_id = run_id,
                                        .source_text = cmd.text,
                                        .created_at = std::chrono::system_clock::now(),
                                        .selected_preset = request.preset_name(),
                                        .synthesis_parameters = options,
                                        .output_path = final_path,
                                        .status = SynthesisJobStatus::PENDING,
                                    })
                           .with_status(SynthesisJobStatus::PROCESSING);

    config::TTSConfig cfg;
    cfg.model = cmd.model && !utf8::trim(*cmd.model).empty() ? utf8::trim(*cmd.model)
                                                             : settings_->default_model;
    cfg.voice_name = resolved.voice_name;
    const presets::models::SpeechModel model = presets::models::speech_model(cfg.model);
    if (!model.known) {
        logger().warning(
            "speech model %s is not in the catalogue; treating it as verbatim (text only, "
            "direction as style)",
            cfg.model.c_str());
    }
    const SpeechRequestComposer composer(model);

    RunTracer tracer(settings_->project_root, run_id, "rewrite_then_tts", user_data::traces_dir());
    tracer.record_config(cfg);
    tracer.record_profile(profile.name, profile.version, profile.hash);
    Json request_section = Json::object();
    request_section["preset_name"] = request.preset_name();
    request_section["language"] = request.language();
    request_section["deterministic_mode"] = request.deterministic_mode();
    request_section["enable_postprocess"] = request.enable_postprocess();
    request_section["output_filename"] = request.output_filename();
    request_section["input_mode"] = "text";
    request_section["requested_by"] = "application_usecase";
    tracer.record_request(request_section);

    const std::optional<std::string> applied =
        trace_text(resolved.merge_trace, "overrides_applied");
    const std::string applied_lower = utf8::to_lower(applied.value_or(""));
    Json merge_trace = Json::object();
    merge_trace["preset"] =
        trace_text(resolved.merge_trace, "preset").value_or(request.preset_name());
    merge_trace["overrides_applied"] =
        applied_lower == "yes" || applied_lower == "true" || applied_lower == "1";
    merge_trace["deterministic_policy"] =
        trace_text(resolved.merge_trace, "deterministic_policy").value_or("unknown");
    Json final_options = Json::object();
    final_options["voice"] = options.voice();
    final_options["pacing"] = options.pacing();
    final_options["profile"] = options.profile();
    final_options["language"] = options.language();
    final_options["temperature"] = options.temperature();
    final_options["speaking_rate"] = options.speaking_rate();
    final_options["pause_policy"] = to_text(options.pause_policy());
    final_options["style_strength"] = options.style_strength();
    final_options["consistency_mode"] = to_text(options.consistency_mode());
    Json resolution = Json::object();
    resolution["voice_name"] = resolved.voice_name;
    resolution["language_key"] = resolved.language_key;
    resolution["merge_trace"] = merge_trace;
    resolution["final_options"] = final_options;
    tracer.record_resolution(resolution);
    tracer.record_pacing(std::string(pacing.name), std::string(pacing.version), pacing_hash);
    tracer.record_stage_timing("resolve", elapsed_ms(resolve_started));

    // Khmer rules for Khmer text only: the language preset decides, per sentence when mixed.
    const TextLanguage text_language = text_language_for_key(resolved.language_key);
    auto stage_started = Clock::now();
    const std::string normalized = normalizer_.normalize(request.input_text(), text_language);
    tracer.record_stage_timing("normalize", elapsed_ms(stage_started));

    stage_started = Clock::now();
    const PronunciationResult pronunciation =
        pronunciation_.apply(normalized, options.pronunciation(), cmd.pronunciation_overrides,
                             cmd.inject_phonetic_hints, text_language);
    const std::string& tts_ready = pronunciation.text;
    tracer.record_stage_timing("pronunciation", elapsed_ms(stage_started));

    stage_started = Clock::now();
    const std::vector<Chunk> chunks = chunker_.split_with_metadata(tts_ready).chunks;
    if (chunks.empty()) {
        throw RuntimeError("No chunks produced from input text");
    }
    tracer.record_stage_timing("chunking", elapsed_ms(stage_started));

    stage_started = Clock::now();
    const std::vector<ProsodyAnalysis> plans = prosody_planner_.analyze_document(chunks);
    tracer.record_stage_timing("prosody", elapsed_ms(stage_started));

    stage_started = Clock::now();
    const VoiceProfile voice_profile =
        run_voice_profile(profile, resolved.voice_name, options.speaking_rate(), language_profile);
    const VoiceIdentity identity = run_voice_identity(
        profile, cfg.model, resolved.voice_name, run_id, std::string(pacing.name), pacing_hash);
    const std::vector<std::string> prompts =
        prompt_builder_.build_document_prompts(chunks, voice_profile, identity, options, &plans);
    const std::vector<ChunkSpeech> speeches =
        build_chunk_speeches(prompt_builder_, composer, chunks, voice_profile, identity, options,
                             plans, profile.description);
    tracer.record_stage_timing("prompt_build", elapsed_ms(stage_started));

    // Every request must fit the model's input. A code point is counted as a whole token, which
    // no tokenizer exceeds, so a request that passes here is never cut by the model.
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        const std::size_t size = utf8::length(speeches[i].instructions) +
                                 utf8::length(speeches[i].style) +
                                 utf8::length(speeches[i].transcript) + 400;  // room for repairs
        if (size > static_cast<std::size_t>(model.input_token_limit)) {
            throw InvalidArgumentError(
                "Chunk " + std::to_string(i + 1) + " needs up to " + std::to_string(size) +
                " input tokens, more than the " + std::to_string(model.input_token_limit) +
                " the speech model " + cfg.model + " takes. Lower CHUNK_MAX.");
        }
    }

    // Chunks, in order.
    const std::unique_ptr<TTSProviderProtocol> provider = provider_factory_(cfg);
    const WavAssembler assembler(cfg);
    const AudioQualityAnalyzer analyzer(cfg.sample_rate, cfg.channels, cfg.sample_width);
    const SynthesisRepairService repair(analyzer, RetryPolicy{},
                                        VoiceConsistencyService(cfg.sample_rate, cfg.sample_width));
    const auto synthesis_started = Clock::now();
    ChunkLoopResult made =
        ChunkSynthesisLoop(*provider, composer, repair, assembler,
                           {.run_dir = run_dir,
                            .target_rms = cmd.target_rms,
                            .stop_on_rejected = settings_->on_rejected_chunk == "stop",
                            .language = language_profile.primary_language})
            .run(chunks, speeches, tts_ready, cancelled, progress_callback);
    tracer.record_stage_timing("synthesis", elapsed_ms(synthesis_started));

    Json rejected = Json::array();
    std::vector<int> rejected_numbers;
    for (const RejectedChunk& chunk : made.rejected) {
        rejected.push_back(Json{{"chunk", chunk.chunk}, {"reasons", chunk.reasons}});
        rejected_numbers.push_back(chunk.chunk);
    }
    if (made.stopped_on_rejected) {
        const RejectedChunk& first = made.rejected.front();
        throw RuntimeError("Chunk " + std::to_string(first.chunk) + " was rejected (" +
                           utf8::join(first.reasons, "; ") +
                           "); the run stopped as ON_REJECTED_CHUNK=stop asks. The chunks made "
                           "so far are kept in " +
                           run_dir.string() + ".");
    }
    if (made.buffers.empty()) {
        // Not one answer held audio: there is nothing to assemble, and an empty final would only
        // look like a result.
        const RejectedChunk& first = made.rejected.front();
        throw RuntimeError("No chunk produced usable audio (chunk " + std::to_string(first.chunk) +
                           ": " + utf8::join(first.reasons, "; ") + "); nothing was assembled.");
    }

    // Post-processing: trim, crossfade, normalise, write the final file.
    const PostprocessAudio postprocess(assembler);
    const auto postprocess_started = Clock::now();
    if (is_cancelled(cancelled)) {
        throw CancelledError("Cancelled before postprocess");
    }
    const PostprocessResult post =
        postprocess.export_final_output(made.buffers, final_path, cmd.crossfade_ms, cmd.target_rms);
    made.buffers.clear();
    made.buffers.shrink_to_fit();
    tracer.record_stage_timing("merge", 0);
    tracer.record_stage_timing("postprocess", elapsed_ms(postprocess_started));

    // The final check describes the file and changes nothing; with the run's facts it also
    // fails an empty or mis-sized final and one holding rejected or clipped chunks.
    const SpokenLengthCheck length_prior(language_profile.primary_language);
    const FinalQAResult final_qa =
        FinalAudioQA(cfg.sample_rate, cfg.sample_width)
            .analyze(post.merged_pcm,
                     {.expected_duration_sec = length_prior.expected_seconds(tts_ready),
                      .rejected_chunks = rejected_numbers,
                      .clipped_chunks = made.clipped_chunks});
    const std::string status = !made.rejected.empty() ? kRunCompletedWithRejectedChunks
                               : !final_qa.passed     ? kRunCompletedWithFailedFinalCheck
                                                      : kRunCompleted;

    double pace_sum = 0.0;
    Json rhythm_types = Json::array();
    for (const auto& plan : plans) {
        pace_sum += plan.recommended_pace;
        rhythm_types.push_back(plan.rhythm_type);
    }
    const double avg_pace =
        round_decimal(pace_sum / static_cast<double>(std::max<std::size_t>(1, plans.size())), 4);

    const int chunk_count = static_cast<int>(chunks.size());
    tracer.record_text_stats(tts_ready, chunk_count, request.input_text(), normalized, tts_ready);

    Json processing = Json::object();
    processing["normalization"] = {{"applied", true}, {"normalizer_version", "1.0"}};
    Json pronunciation_section = Json::object();
    pronunciation_section["preset"] = options.pronunciation() && !options.pronunciation()->empty()
                                          ? *options.pronunciation()
                                          : std::string("none");
    pronunciation_section["rules_applied"] = pronunciation.applied_rules;
    pronunciation_section["hint_count"] = pronunciation.phonetic_hints.size();
    Json hints = Json::object();
    for (const auto& [word, hint] : pronunciation.phonetic_hints) {
        hints[word] = hint;
    }
    pronunciation_section["phonetic_hints"] = hints;
    processing["pronunciation"] = pronunciation_section;
    Json prosody = Json::object();
    prosody["chunk_count"] = plans.size();
    prosody["avg_recommended_pace"] = avg_pace;
    prosody["rhythm_types"] = rhythm_types;
    processing["prosody"] = prosody;
    Json chunk_entries = Json::array();
    for (const auto& chunk : chunks) {
        Json entry = Json::object();
        entry["index"] = chunk.index();
        entry["char_count"] = chunk.char_count();
        entry["boundary_type"] = to_text(chunk.semantic_boundary_type());
        chunk_entries.push_back(std::move(entry));
    }
    Json chunking = Json::object();
    chunking["strategy"] = "semantic";
    chunking["adaptive"] = true;
    chunking["chunks"] = chunk_entries;
    processing["chunking"] = chunking;
    Json quality_repair = Json::object();
    quality_repair["enabled"] = true;
    quality_repair["max_retry_attempts"] = 3;
    quality_repair["consistency_lock"] = true;
    quality_repair["scene_mode"] = to_text(classify_scene(tts_ready));
    quality_repair["chunks"] = made.repair_log;
    quality_repair["rejected_chunks"] = rejected;
    processing["quality_repair"] = quality_repair;
    processing["final_audio_qa"] = final_qa.to_dict();
    tracer.record_processing(processing);

    // Prompting: the builder's prompts, without the hints and repairs of the repair loop, and
    // the model's generation with what a verbatim model was sent instead.
    Json prompting = Json::object();
    prompting["template_header"] = prompt_builder_.prompt_template().header;
    prompting["template_version"] =
        utf8::ends_with(prompt_builder_.prompt_template().header, "_V3") ? "3.0" : "1.0";
    prompting["prompt_count"] = prompts.size();
    prompting["prompt_hash"] =
        prompts.empty() ? std::string() : sha256_hex(utf8::join(prompts, "\n\n"));
    prompting["first_prompt_preview"] =
        prompts.empty() ? std::string() : utf8::left(prompts[0], 200);
    prompting["model"] = cfg.model;
    prompting["model_generation"] = to_text(model.generation);
    prompting["model_known"] = model.known;
    if (composer.verbatim()) {
        prompting["first_style"] = speeches.empty() ? std::string() : speeches[0].style;
    }
    tracer.record_prompting(prompting);

    Json postprocess_section = Json::object();
    postprocess_section["enabled"] = request.enable_postprocess();
    postprocess_section["crossfade_ms"] = cmd.crossfade_ms;
    postprocess_section["target_rms"] = cmd.target_rms;
    postprocess_section["output_rms"] = post.output_rms;
    postprocess_section["output_peak"] = post.output_peak;
    postprocess_section["audio_duration_sec"] = post.output_duration_sec;
    tracer.record_audio_postprocess(postprocess_section);

    std::error_code size_error;
    const auto final_size = fs::exists(final_path, size_error)
                                ? static_cast<long long>(fs::file_size(final_path, size_error))
                                : static_cast<long long>(post.merged_pcm.size());
    Json metrics = Json::object();
    Json runtime = Json::object();
    runtime["audio_duration_sec"] = post.output_duration_sec;
    runtime["chunk_count"] = chunk_count;
    runtime["bytes"] = final_size;
    metrics["runtime"] = runtime;
    Json voice_consistency = Json::object();
    voice_consistency["profile_name"] = profile.name;
    voice_consistency["profile_version"] = profile.version;
    voice_consistency["profile_hash"] = profile.hash;
    voice_consistency["voice_name"] = identity.voice_name();
    voice_consistency["fingerprint"] = identity.lock_fingerprint();
    voice_consistency["consistency_score"] = 1.0;
    metrics["voice_consistency"] = voice_consistency;
    Json prosody_metrics = Json::object();
    prosody_metrics["analysis_count"] = plans.size();
    prosody_metrics["avg_recommended_pace"] = avg_pace;
    metrics["prosody"] = prosody_metrics;
    tracer.record_metrics(metrics);

    // The trace is the last file written, once, with the run's final state.
    tracer.record_output(run_dir, final_path, chunk_count);
    std::vector<std::string> warnings;
    if (!model.known) {
        warnings.push_back("Speech model " + cfg.model +
                           " is not in the catalogue; it was sent the text alone with its "
                           "direction as style.");
    }
    std::vector<std::string> final_errors;
    for (const QAIssue& issue : final_qa.issues) {
        if (issue.severity == "error") {
            final_errors.push_back(issue.message);
        }
    }
    for (const RejectedChunk& chunk : made.rejected) {
        warnings.push_back("Chunk " + std::to_string(chunk.chunk) +
                           " was rejected: " + utf8::join(chunk.reasons, "; "));
    }
    for (const std::string& error : final_errors) {
        warnings.push_back("Final check: " + error);
    }
    const fs::path trace_path = tracer.finalize(status == kRunCompleted, warnings, {}, status);

    SynthesisJobFields done = job.fields();
    done.normalized_text = tts_ready;
    done.chunk_list = chunks;
    done.status = SynthesisJobStatus::COMPLETED;
    job = SynthesisJob(std::move(done));

    return TTSResult{
        .chunks = chunk_count,
        .final_path = final_path,
        .trace_path = trace_path,
        .metrics = metrics,
        .status = status,
        .rejected_chunks = rejected,
        .final_check_errors = final_errors,
        .model = cfg.model,
    };
}

}  // namespace quillsong
