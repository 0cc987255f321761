/*
 * Works out, from a text and the choices of a run, the document that describes the run: resolved
 * settings, cleaned text, chunks, prompts, requests and a cost estimate. The choices are merged
 * first, since the language, model and pronunciation they settle steer the text stages; the text
 * is then normalised, given its pronunciations and cut into chunks, as one piece or part by part
 * when there are chapters. Plans, prompts, speeches and places are built from the final chunk list
 * and read back by the same index, so nothing may reorder or recut the chunks after planning.
 * Requests are only composed and serialised into the document here.
 */
#include "quillsong/application/usecases/run_preparation.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/parameter_resolver.h"
#include "quillsong/application/services/prompt_builder.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/prosody_planner.h"
#include "quillsong/application/services/cost_estimate.h"
#include "quillsong/application/services/listening_check.h"
#include "quillsong/application/services/text_language.h"
#include "quillsong/presets/languages.h"
#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/application/services/text_pass.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/usecases/chunk_synthesis_loop.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_listening.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/pacing.h"

namespace quillsong {

namespace {

// Optional values become null instead of dropping their key, so a reader finds the same keys in
// every hint.
Json plan_json(const ProsodyAnalysis& plan) {
    Json pauses = Json::array();
    for (const PauseHint& hint : plan.pause_hints) {
        // The test is whether a duration is present, not whether it is non-zero: a hint of 0 ms is
        // written as 0, one without a duration as null.
        pauses.push_back({{"position", hint.position},
                          {"pause_type", to_text(hint.pause_type)},
                          {"duration_ms", hint.duration_ms ? Json(*hint.duration_ms) : Json()},
                          {"reason", hint.reason}});
    }
    Json emphasis = Json::array();
    for (const EmphasisHint& hint : plan.emphasis_hints) {
        emphasis.push_back(
            {{"text", hint.text}, {"level", to_text(hint.level)}, {"reason", hint.reason}});
    }
    Json groups = Json::array();
    for (const PhraseGroup& group : plan.phrase_groups) {
        groups.push_back({{"text", group.text},
                          {"is_natural_group", group.is_natural_group},
                          {"delivery_style", group.delivery_style},
                          {"reason", group.reason}});
    }
    Json out;
    out["recommended_pace"] = plan.recommended_pace;
    out["rhythm_type"] = plan.rhythm_type;
    out["sentence_ending_softness"] = to_text(plan.sentence_ending_softness);
    out["pause_hints"] = pauses;
    out["emphasis_hints"] = emphasis;
    out["phrase_groups"] = groups;
    out["notes"] = plan.notes;
    return out;
}

// Keeps "not set" and "set but empty" apart: the first gives null, the second an empty JSON
// string.
Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

// Fills a command with just the fields the choices are read from and hands it to the overload for
// commands, so a preparation and a real run are judged by the same rules. The call at the end
// picks that other overload by argument type; it does not recurse.
RunChoices run_choices_of(const RunPreparationRequest& request) {
    SynthesizeTextCommand as_command;
    as_command.voice = request.voice;
    as_command.pacing = request.pacing;
    as_command.profile = request.profile;
    as_command.language = request.language;
    as_command.pronunciation = request.pronunciation;
    // Overrides that are not a JSON object, null included, count as none. prepare_run treats them
    // the same way, so the check and the resolution see the same overrides.
    as_command.parameter_overrides =
        request.overrides.is_object() ? request.overrides : Json::object();
    return run_choices_of(as_command);
}

// Throws InvalidArgumentError for a text that is blank after trimming and RuntimeError when the
// text stages leave no chunk. Errors of the helpers it calls pass through to the caller, and no
// partial document is returned.
Json prepare_run(const RunPreparationRequest& request, const config::Settings& settings) {
    if (utf8::trim(request.text).empty()) {
        throw InvalidArgumentError("text is required");
    }

    // Resolution, as a narration run does it: the command's choices become overrides unless the
    // overrides name them.
    check_run_choices(run_choices_of(request));
    // Works on a copy, as the keys added below must not show up in the caller's request.
    Json overrides = request.overrides.is_object() ? request.overrides : Json::object();
    // An override wins over the matching field: with {"voice": "A"} in the overrides and "B" in
    // the request, "A" stays. Only the key's presence is tested, so a key holding null also keeps
    // the field out.
    for (const auto& [key, value] : {std::pair{"voice", request.voice},
                                     {"pacing", request.pacing},
                                     {"profile", request.profile}}) {
        if (!overrides.contains(key)) {
            overrides[key] = value;
        }
    }
    // Unlike the three above, these are optional: an unset or empty value adds no key at all, so
    // the resolver does not see an empty choice.
    for (const auto& [key, value] :
         {std::pair{"pronunciation", request.pronunciation}, {"style", request.style}}) {
        if (value && !value->empty() && !overrides.contains(key)) {
            overrides[key] = *value;
        }
    }
    const SynthesisRequest synthesis(SynthesisRequestFields{
        .input_text = request.text,
        .preset_name = request.profile.empty() ? "teacher_strict" : request.profile,
        .language = request.language.empty() ? "auto" : request.language,
        .deterministic_mode = request.deterministic,
        .enable_postprocess = true,
        .optional_overrides = overrides,
    });
    const ResolvedRunParameters resolved = ParameterResolver().resolve_for_run(synthesis);
    const SynthesisOptions& options = resolved.final_options;
    const LoadedProfile profile = load_profile(synthesis.preset_name());
    const LanguageProfile language = run_language_profile(resolved.language_key, request.text);
    const auto& pacing = presets::pacing::get_pacing(options.pacing());
    // Computed once and used for both the voice identity and the document's pacing entry, so the
    // two agree.
    const std::string pacing_hash = pacing.fingerprint();

    // The text stages, with the Khmer rules where the language preset puts Khmer text.
    const TextLanguage text_language = text_language_for_key(resolved.language_key);
    const TextPassChoices choices{.language = text_language,
                                  .policy = options.pronunciation(),
                                  .user_entries = request.say,
                                  .inject_hints = request.hints};
    const TextNormalizer normalizer(28);
    const PronunciationService pronunciation;
    const ChunkingService chunker(settings.adaptive_policy);
    // A model of nothing but spaces counts as not given and falls back to the settings' default;
    // otherwise the trimmed id is used everywhere below.
    const std::string model_id =
        utf8::trim(request.model).empty() ? settings.default_model : utf8::trim(request.model);
    const presets::models::SpeechModel model = presets::models::speech_model(model_id);
    // A cast's lines are marked before the text stages, as a run marks them.
    std::optional<application::MarkedCastText> marked;
    if (request.cast) {
        marked = application::mark_cast_lines(request.text, *request.cast);
    }
    // A reference into `marked` when there is a cast, so `marked` must stay alive and unchanged
    // while the text stages read it.
    const std::string& text = marked ? marked->text : request.text;
    std::string normalized;
    PronunciationResult pronounced;
    std::vector<Chunk> chunks;
    Json chapters = Json::array();
    if (request.chapters.empty()) {
        TextPassResult pass = run_text_pass(normalizer, pronunciation, text, choices);
        normalized = std::move(pass.normalized);
        pronounced = std::move(pass.pronunciation);
        chunks = chunker.split_with_metadata(pronounced.text).chunks;
    } else {
        // As a run with chapters: each part alone, joined as paragraphs.
        const ChapterParts cut = chapter_parts(
            text, marked ? chapters_in_marked(request.chapters, *marked) : request.chapters);
        std::vector<std::string> normalized_parts;
        std::vector<std::string> ready_parts;
        for (const std::string& part : cut.parts) {
            TextPassResult pass = run_text_pass(normalizer, pronunciation, part, choices);
            normalized_parts.push_back(std::move(pass.normalized));
            ready_parts.push_back(pass.pronunciation.text);
            for (std::string& rule : pass.pronunciation.applied_rules) {
                // Parts often apply the same rule, so each is listed once, in order of first use:
                // [a, b] followed by [b, c] gives [a, b, c].
                if (std::find(pronounced.applied_rules.begin(), pronounced.applied_rules.end(),
                              rule) == pronounced.applied_rules.end()) {
                    pronounced.applied_rules.push_back(std::move(rule));
                }
            }
            // Hints are matched by word alone, and the earliest part wins: a later hint for the
            // same word is dropped even if it differs.
            for (auto& hint : pass.pronunciation.phonetic_hints) {
                const auto same = [&hint](const auto& known) { return known.first == hint.first; };
                if (std::none_of(pronounced.phonetic_hints.begin(), pronounced.phonetic_hints.end(),
                                 same)) {
                    pronounced.phonetic_hints.push_back(std::move(hint));
                }
            }
        }
        // Empty parts are skipped so they leave no extra blank lines: "A", "" and "B" become "A",
        // one blank line, "B".
        const auto joined = [](const std::vector<std::string>& pieces) {
            std::vector<std::string> kept;
            std::copy_if(pieces.begin(), pieces.end(), std::back_inserter(kept),
                         [](const std::string& piece) { return !piece.empty(); });
            return utf8::join(kept, "\n\n");
        };
        normalized = joined(normalized_parts);
        pronounced.text = joined(ready_parts);
        // Takes the unfiltered parts, empty ones included, because `part_of_mark` indexes
        // `first_chunks` by part number. Passing the filtered list would shift every chapter after
        // an empty part.
        SectionSplitResult split = chunker.split_sections(ready_parts);
        chunks = std::move(split.chunks);
        for (std::size_t k = 0; k < cut.marks.size(); ++k) {
            // A part without a first chunk number above zero has nothing to point at, so its
            // chapter is left out of the list.
            const int first = split.first_chunks[static_cast<std::size_t>(cut.part_of_mark[k])];
            if (first > 0) {
                chapters.push_back(Json{{"title", cut.marks[k].title},
                                        {"offset", cut.marks[k].offset},
                                        {"chunk", first}});
            }
        }
    }
    if (chunks.empty()) {
        throw RuntimeError("No chunks produced from input text");
    }
    // Stays empty without a cast, which is how the chunk loop below knows to leave out the speaker
    // turns.
    std::vector<application::CastChunk> pieces;
    if (marked) {
        // The marks have to last through chunking, as the cast cut works from them, but must be
        // gone from the texts before they are reported and before the chunks are located in
        // `pronounced.text`. The chapter offsets go back to the unmarked text for the same reason.
        normalized = application::without_line_marks(normalized);
        pronounced.text = application::without_line_marks(pronounced.text);
        chapters_in_unmarked(chapters, *marked);
        // Can change the chunk list, so it comes before the planner, the prompts and the speeches,
        // which are all made per chunk.
        cut_chunks_by_cast(*request.cast, *marked, model.two_speakers, normalizer, chunks, chapters,
                           pieces);
    }
    const std::vector<ProsodyAnalysis> plans = ProsodyPlanner().analyze_document(chunks);

    const VoiceProfile voice_profile =
        run_voice_profile(profile, resolved.voice_name, options.speaking_rate(), language);
    // Left empty for a model that takes no language code; the request builder gets the empty
    // string then.
    const std::string language_code = model.language_code
                                          ? run_language_code(resolved.language_key, request.text)
                                          : std::string();
    const SpeechRequestComposer composer(model);
    const VoiceIdentity identity =
        run_voice_identity(profile, model_id, resolved.voice_name, request.seed,
                           std::string(pacing.name), pacing_hash);
    const PromptBuilder builder;
    const std::vector<std::string> prompts =
        builder.build_document_prompts(chunks, voice_profile, identity, options, &plans);
    std::vector<ChunkSpeech> speeches = build_chunk_speeches(
        builder, composer, chunks, voice_profile, identity, options, plans, profile.description);
    // Has to come after the speeches are built and before any request is composed from them, or a
    // cast's chunks would be requested without their speakers.
    give_cast_speeches(speeches, pieces);
    const std::vector<ChunkPlace> places = place_chunks(chunks, pronounced.text);

    Json doc;
    doc["resolution"] = {
        {"voice_name", resolved.voice_name},
        {"language_key", resolved.language_key},
        {"merge_trace", resolved.merge_trace},
        {"final_options",
         {{"voice", options.voice()},
          {"pacing", options.pacing()},
          {"profile", options.profile()},
          {"language", options.language()},
          {"pronunciation", optional_json(options.pronunciation())},
          {"temperature", options.temperature()},
          {"speaking_rate", options.speaking_rate()},
          {"pause_policy", to_text(options.pause_policy())},
          {"style_strength", options.style_strength()},
          {"consistency_mode", to_text(options.consistency_mode())}}},
        {"profile", {{"name", profile.name}, {"version", profile.version}, {"hash", profile.hash}}},
        {"pacing", {{"name", pacing.name}, {"version", pacing.version}, {"hash", pacing_hash}}},
        {"language_profile",
         {{"primary_language", language.primary_language},
          {"accent", language.accent},
          {"secondary_languages", language.secondary_languages}}},
        {"voice_identity",
         {{"model", identity.model()},
          {"fingerprint_seed", request.seed},
          {"lock_fingerprint", identity.lock_fingerprint()}}},
    };
    doc["normalized_text"] = normalized;
    doc["tts_ready_text"] = pronounced.text;
    Json hints = Json::object();
    for (const auto& [word, hint] : pronounced.phonetic_hints) {
        hints[word] = hint;
    }
    doc["pronunciation"] = {
        {"preset",
         options.pronunciation().value_or("").empty() ? "none" : *options.pronunciation()},
        {"rules_applied", pronounced.applied_rules},
        {"phonetic_hints", hints},
    };
    Json chunk_list = Json::array();
    // Kept beside the document because the cost estimate at the end is made from these same
    // requests.
    std::vector<SpeechRequest> first_requests;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        // Composes the request with the chunk's continuity hint as its only addition, the form a
        // first take is asked in.
        first_requests.push_back(
            composer.compose(speeches[i], {composer.context_hint(places[i].context)}));
        // The request is serialised as it would be for the model and then parsed again, so it sits
        // in the document as nested JSON instead of one escaped string.
        chunk_list.push_back({
            {"index", chunk.index()},
            {"text", chunk.text()},
            {"boundary_type", to_text(chunk.semantic_boundary_type())},
            {"pause_hint", optional_json(chunk.pause_hint())},
            {"carry_over_context", optional_json(chunk.carry_over_context())},
            {"char_count", chunk.char_count()},
            {"token_count", chunk.token_count()},
            {"prosody", plan_json(plans[i])},
            {"prompt", prompts[i]},
            {"request", Json::parse(gemini_request_json(gemini_speech_request(
                            model_id, first_requests.back(), resolved.voice_name, language_code)))},
        });
        if (i < pieces.size()) {
            Json turns = Json::array();
            for (const application::SpeakerTurn& turn : pieces[i].parts) {
                turns.push_back(
                    {{"speaker", turn.speaker}, {"voice", turn.voice}, {"text", turn.text}});
            }
            // `back()` is the entry just pushed for this chunk. The flag is false when the piece
            // names no speakers, yet its turns are still listed.
            chunk_list.back()["two_speakers"] = !pieces[i].speakers.empty();
            chunk_list.back()["turns"] = std::move(turns);
        }
    }
    doc["chunks"] = chunk_list;
    if (marked) {
        doc["cast"] = cast_line_counts(*marked);
    }
    // Depends on the request, not on the result: if every chapter was left out above, the key is
    // still there with an empty list.
    if (!request.chapters.empty()) {
        doc["chapters"] = chapters;
    }
    // The hash runs over all prompts in chunk order, so changing, adding or swapping a prompt
    // changes it, while the settings outside the prompts do not enter it directly.
    doc["prompting"] = {
        {"model", model_id},
        {"model_generation", to_text(model.generation)},
        {"model_known", model.known},
        {"template_header", builder.prompt_template().header},
        {"template_version", builder.template_version()},
        {"prompt_count", prompts.size()},
        {"prompt_hash", sha256_hex(utf8::join(prompts, "\n\n"))},
    };
    // Each first take is transcribed when the run listens.
    const bool listens = parse_listen_mode(settings.listen) != ListenMode::OFF;
    // An empty listening model is passed when listening is off, so the estimate names no model for
    // transcribing the takes.
    doc["estimate"] = estimate_speech_cost(model_id, first_requests, language.primary_language,
                                           price_table_for(settings),
                                           listens ? listen_model_for(settings.listen_model) : "")
                          .to_json();
    return doc;
}

}  // namespace quillsong
