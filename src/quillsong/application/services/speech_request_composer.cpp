/*
 * Turns a chunk's fixed text and one attempt's adjustments into a SpeechRequest, in one of two
 * layouts picked by verbatim(). context_hint and repair_adjustment word the adjustments for the
 * same layout, and compose then trims them, drops blank ones and places them. Callers can
 * therefore pass an empty hint or repair without testing it first. The model is set once in the
 * constructor and no method changes it.
 */
#include "quillsong/application/services/speech_request_composer.h"

#include <utility>

#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

std::vector<std::string> trimmed_nonempty(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& item : items) {
        std::string trimmed = utf8::trim(item);
        if (!trimmed.empty()) {
            out.push_back(std::move(trimmed));
        }
    }
    return out;
}

}  // namespace

std::string cut_at_word(const std::string& text, std::size_t max_chars) {
    // The limit counts code points, while rfind and substr work on bytes; a space is one byte in
    // UTF-8, so cutting there never splits a character. "Speak warmly now" with a limit of 10
    // gives "Speak warm", then "Speak". A space at position 0 is ignored, as cutting there would
    // leave nothing.
    if (utf8::length(text) <= max_chars) {
        return text;
    }
    const std::string head = utf8::left(text, max_chars);
    const std::size_t space = head.rfind(' ');
    return utf8::trim_right(space == std::string::npos || space == 0 ? head
                                                                     : head.substr(0, space));
}

SpeechRequestComposer::SpeechRequestComposer(presets::models::SpeechModel model)
    : model_(std::move(model)) {}

bool SpeechRequestComposer::verbatim() const {
    return model_.generation == presets::models::SpeechGeneration::VERBATIM;
}

SpeechRequest SpeechRequestComposer::compose(const ChunkSpeech& chunk,
                                             const std::vector<std::string>& adjustments) const {
    const std::vector<std::string> lines = trimmed_nonempty(adjustments);
    if (verbatim()) {
        // The base direction goes first, so when the style is too long the cut takes text from the
        // latest adjustments before it.
        std::vector<std::string> style = trimmed_nonempty({chunk.style});
        style.insert(style.end(), lines.begin(), lines.end());
        return SpeechRequest{
            .text = chunk.transcript,
            .style = cut_at_word(utf8::join(style, " "), presets::models::kMaxStyleChars),
            .voice = chunk.voice,
            .speakers = chunk.speakers,
            .turns = chunk.turns,
        };
    }
    std::string prompt = chunk.instructions;
    if (!lines.empty()) {
        prompt.append("DIRECTION:\n").append(utf8::join(lines, "\n")).append("\n\n");
    }
    prompt.append("TRANSCRIPT:\n").append(chunk.transcript).append("\n");
    return SpeechRequest{.text = std::move(prompt), .style = {}, .voice = chunk.voice};
}

std::string SpeechRequestComposer::context_hint(const ChunkContext& context) const {
    if (!verbatim()) {
        return context.as_prompt_hint();
    }
    std::vector<std::string> parts;
    if (context.flow_position == "middle") {
        parts.emplace_back("Continue in the same voice as the previous passage.");
    } else if (context.flow_position == "end") {
        parts.emplace_back(
            "Continue in the same voice and bring the narration to a natural close.");
    }
    if (std::string hint = scene_hint(context.scene_mode); !hint.empty()) {
        parts.push_back(std::move(hint));
    }
    return utf8::join(parts, " ");
}

std::string SpeechRequestComposer::repair_adjustment(const RepairAction& repair) const {
    if (!verbatim()) {
        // Applying the repair to an empty prompt leaves just the repair's own text.
        return utf8::trim(apply_prompt_repair(std::string(), repair));
    }
    std::string text = utf8::trim(repair.prompt_suffix);
    // A suffix "Speak clearly." with the override pace = slow becomes "Speak clearly. Delivery:
    // pace slow."
    if (!repair.prosody_overrides.empty()) {
        std::vector<std::string> items;
        for (const auto& [key, value] : repair.prosody_overrides) {
            items.push_back(key + " " + value);
        }
        if (!text.empty()) {
            text += ' ';
        }
        text.append("Delivery: ").append(utf8::join(items, ", ")).append(".");
    }
    return text;
}

}  // namespace quillsong
