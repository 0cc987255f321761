#pragma once

// ChunkContext: what came before a chunk, turned into a short natural-language hint that the
// repair loop appends (after one space) to the chunk's prompt on every attempt. The synthesis run
// fills one per chunk. Immutable value record.

#include <string>

#include "quillsong/application/services/scene_classifier.h"

namespace quillsong {

struct ChunkContext {
    std::string previous_text;
    std::string previous_summary;
    std::string previous_intent = "none";
    std::string previous_role = "none";   // a ChunkRole tag or "none"
    std::string flow_position = "start";  // "start", "middle" or "end"
    SceneMode scene_mode = SceneMode::GENERAL;
    double scene_confidence = 0.0;
    double continuity_weight = 0.5;

    // Sentences joined by single spaces (may be empty), in this order: the flow sentence
    // ("middle": continue naturally when the weight is at least 0.5, keep a similar style when it
    // is above 0; "end": bring to a close), the scene's tone hint, the previous summary, the
    // previous intent, and an easing sentence after an emphasis or intro. previous_text and
    // scene_confidence do not enter the hint.
    std::string as_prompt_hint() const;
};

// The scene's tone sentence ("Use a clear, instructional tone." ...); empty for GENERAL.
std::string scene_hint(SceneMode mode);

}  // namespace quillsong
