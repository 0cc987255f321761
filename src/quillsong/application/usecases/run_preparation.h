#pragma once

// A dry run of a narration run's text stages: what the run would send to the speech model, and
// nothing sent or written. The resolution of the choices, the normalised and the TTS-ready text,
// the pronunciation log, the chunks with their prosody plans and prompts, and for every chunk the
// exact request body of its first attempt on the chosen model. The command-line tool's `prepare`
// prints this document; the studio's "Preview Text" shows it.
//
//   RunPreparationRequest request{.text = text, .say = {{"GPU", "G-P-U"}}};
//   Json doc = prepare_run(request, config::settings());
//   doc["tts_ready_text"], doc["chunks"][0]["request"], ...
//
// The document's keys: "resolution", "normalized_text", "tts_ready_text", "pronunciation"
// ("preset", "rules_applied", "phonetic_hints"), "chunks" (objects "index", "text",
// "boundary_type", "pause_hint", "carry_over_context", "char_count", "token_count", "prosody",
// "prompt", "request"), "prompting" and "estimate" (what the run's first takes will cost:
// RunCostEstimate::to_json, priced by the settings' price table).
//
// Errors: InvalidArgumentError "text is required" for a blank text, and for an unknown voice,
// pacing, profile, language or pronunciation key (check_run_choices, as a run checks them);
// RuntimeError "No chunks produced from input text"; the resolver's range errors. Stateless; any
// thread (it reads the settings it is given).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/cast_service.h"
#include "quillsong/application/services/run_choices.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/chapter_mark.h"

namespace quillsong {

// The run's choices, with the defaults of a synthesis command.
struct RunPreparationRequest {
    std::string text;
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    std::optional<std::string> pronunciation = "km_translit";  // absent or empty: none
    std::string seed = "prepare";  // the voice identity's fingerprint seed
    std::string model;             // empty: the settings' DEFAULT_MODEL
    bool hints = false;
    // Term -> spoken form, applied as a run applies its pronunciation overrides.
    std::vector<std::pair<std::string, std::string>> say;
    std::optional<std::string> style;  // absent or empty: none
    Json overrides = Json::object();   // option -> value, as a run's parameter overrides
    bool deterministic = true;
    // Where the text's chapters start: each is prepared and chunked alone, as a run does it, and
    // the document lists them under "chapters" ([{"title", "offset", "chunk"}]).
    ChapterMarks chapters;
    // Who speaks each quoted line (cast_service.h): the chunks are cut into turns as a run cuts
    // them, each chunk lists its "turns" ({"speaker", "voice", "text"}) and "two_speakers", and
    // the document counts the lines under "cast" ({"lines", "kept", "to_narrator"}).
    std::optional<application::Cast> cast;
};

Json prepare_run(const RunPreparationRequest& request, const config::Settings& settings);

// The choices of a request as a narration run of the same choices would check them.
RunChoices run_choices_of(const RunPreparationRequest& request);

}  // namespace quillsong
