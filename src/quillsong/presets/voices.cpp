/*
 * Looks voices up in the constant PRESETS table and turns user text into a voice name for the
 * speech model. The text lookups trim and lower-case their input before the exact search in
 * find_voice, which does no folding of its own. They differ on a miss: get_voice throws, while
 * resolve_voice_name hands the trimmed text back.
 */
#include "quillsong/presets/voices.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

namespace quillsong::presets::voices {

namespace {

// The returned pointer refers into PRESETS and so stays valid for the life of the program.
const VoicePreset* find_voice(std::string_view key) {
    for (const auto& preset : PRESETS) {
        if (preset.name == key) {
            return &preset;
        }
    }
    return nullptr;
}

}  // namespace

std::string VoicePreset::fingerprint() const {
    // The category is not hashed, so moving a voice to another category keeps its fingerprint.
    const std::vector<std::string> parts = {std::string(name),        std::string(version),
                                            std::string(voice_name),  std::string(locale),
                                            std::string(description), std::string(notes)};
    return sha256_hex(utf8::join(parts, "|"));
}

std::string_view preview_sample(VoiceCategory category) {
    for (const auto& [member, text] : PREVIEW_SAMPLES) {
        if (member == category) {
            return text;
        }
    }
    return PREVIEW_SENTENCE;
}

std::vector<VoicePreset> voices_by_category(VoiceCategory category) {
    std::vector<VoicePreset> found;
    for (const auto& preset : PRESETS) {
        if (preset.category == category) {
            found.push_back(preset);
        }
    }
    return found;
}

std::vector<VoicePreset> voices_by_category(std::string_view category) {
    return voices_by_category(from_text<VoiceCategory>(category));
}

const VoicePreset& get_voice(std::string_view alias) {
    const std::string key = utf8::to_lower(utf8::trim(alias));
    if (const VoicePreset* preset = find_voice(key)) {
        return *preset;
    }
    throw NotFoundError("Unknown voice preset: " + key);
}

std::string resolve_voice_name(std::string_view value) {
    const std::string trimmed = utf8::trim(value);
    if (trimmed.empty()) {
        // The result is dereferenced unchecked, so the "puck" entry has to stay in PRESETS.
        return std::string(find_voice("puck")->voice_name);
    }
    if (const VoicePreset* preset = find_voice(utf8::to_lower(trimmed))) {
        return std::string(preset->voice_name);
    }
    return trimmed;
}

}  // namespace quillsong::presets::voices
