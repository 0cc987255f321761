/*
 * Builds the style hint for one chunk of narration from its place in the flow, its scene and what
 * is known of the chunk before it. Each part that applies adds one sentence, in fixed order, and
 * the sentences are joined with single spaces; when none applies the hint is empty.
 */
#include "quillsong/application/services/chunk_context.h"

#include <vector>

#include "quillsong/common/utf8.h"

namespace quillsong {

std::string scene_hint(SceneMode mode) {
    // There is no default case, so compilers that check enum switches can warn when a new
    // SceneMode is not handled. GENERAL gives an empty hint, which as_prompt_hint leaves out.
    switch (mode) {
        case SceneMode::TEACHING:
            return "Use a clear, instructional tone.";
        case SceneMode::STORYTELLING:
            return "Use an engaging, narrative tone.";
        case SceneMode::EXPLANATION_BLOCK:
            return "Use a calm, explanatory tone.";
        case SceneMode::NARRATION:
            return "Use a neutral, documentary narration tone.";
        case SceneMode::DIALOGUE:
            return "Speak naturally as in conversation.";
        case SceneMode::GENERAL:
            break;
    }
    return {};
}

std::string ChunkContext::as_prompt_hint() const {
    std::vector<std::string> parts;
    // Weight counts only in the middle: 0.5 asks to continue, 0.3 for a similar style, 0.0 adds
    // nothing.
    if (flow_position == "middle") {
        if (continuity_weight >= 0.5) {
            parts.emplace_back("Continue naturally from the previous section.");
        } else if (continuity_weight > 0.0) {
            parts.emplace_back("Maintain a similar style to the previous section.");
        }
    } else if (flow_position == "end") {
        parts.emplace_back("Bring the narration to a natural close.");
    }
    if (std::string hint = scene_hint(scene_mode); !hint.empty()) {
        parts.push_back(std::move(hint));
    }
    if (!previous_summary.empty()) {
        parts.push_back("The previous section covered: " + previous_summary + ".");
    }
    if (!previous_intent.empty() && previous_intent != "none") {
        parts.push_back("Its intent was " + previous_intent + ".");
    }
    if (previous_role == "emphasis") {
        parts.emplace_back("Ease the intensity slightly from the previous emphasis.");
    } else if (previous_role == "intro") {
        parts.emplace_back("The introduction is complete; maintain momentum.");
    }
    return utf8::join(parts, " ");
}

}  // namespace quillsong
