/*
 * Turns the characters of a cast into requests for designed voices and records the results in
 * three places: the voice store, the cast itself and the returned list. The language code is
 * worked out first from the quoted lines or the story, then goes into both the persona prompt and
 * the request. Because a character with a designed id is skipped, running the design again on the
 * same cast continues where a stopped run ended.
 */
#include "quillsong/application/services/cast_voice_designer.h"

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/presets/languages.h"

#include <filesystem>

namespace quillsong::application {

namespace {

// Matches by prefix, so "km" and "km-KH" both give Khmer; any other code gives an empty name, and
// the prompt then leaves the language out.
std::string language_name(std::string_view code) {
    if (code.starts_with("km")) {
        return "Khmer";
    }
    if (code.starts_with("en")) {
        return "English";
    }
    return {};
}

}  // namespace

// The prefix is six characters long, so a bare "voice_" with no id after it does not count.
bool is_designed_voice(std::string_view voice) {
    return voice.size() > 6 && voice.starts_with("voice_");
}

std::string story_language_code(std::string_view text) {
    return presets::languages::speech_language_code(
        presets::languages::pick_language(text).primary);
}

std::string cast_language_code(const Cast& cast) {
    std::string spoken;
    for (const CastLine& line : cast.lines) {
        // The newline keeps the last word of one line from running into the first of the next.
        spoken += line.text + "\n";
    }
    return story_language_code(spoken);
}

// For Mara, female, "en-US", described as "Shy and quick", the result begins "The voice of Mara, a
// female character in an audiobook's dialogue, speaking natural English. Shy and quick."
std::string character_voice_prompt(const CastCharacter& character, std::string_view language_code) {
    std::string prompt = "The voice of " + character.name + ", ";
    prompt += character.gender == "female" ? "a female character"
              : character.gender == "male" ? "a male character"
                                           : "a character";
    prompt += " in an audiobook's dialogue";
    const std::string language = language_name(language_code);
    if (!language.empty()) {
        prompt += ", speaking natural " + language;
    }
    prompt += ".";
    if (!character.description.empty()) {
        prompt += " " + character.description;
        if (!character.description.ends_with('.')) {
            prompt += ".";
        }
    }
    prompt += " A clear, expressive voice that stays the same from line to line.";
    return prompt;
}

CastVoiceDesigner::CastVoiceDesigner(const GeminiVoicesClient& voices,
                                     const DesignedVoiceStore& store)
    : voices_(voices), store_(store) {}

std::vector<CastVoiceDesign> CastVoiceDesigner::design(
    Cast& cast, const std::string& language_code, const std::string& model,
    const CancelProbe& cancelled,
    const std::function<void(const CastVoiceDesign&, const Cast&)>& on_each) const {
    std::vector<CastVoiceDesign> out;
    for (CastCharacter& character : cast.characters) {
        // Checked before each character; the throw discards the list, but voices already set in
        // the caller's cast stay.
        if (is_cancelled(cancelled)) {
            throw CancelledError("Cancelled.");
        }
        CastVoiceDesign done{character.name, character.voice, false, {}};
        if (!is_designed_voice(character.voice)) {
            GeminiVoiceDesign request;
            request.display_name = character.name;
            request.description = character_voice_prompt(character, language_code);
            request.model = model;
            // Other values, such as "unknown", are sent as an empty gender.
            request.gender =
                character.gender == "female" || character.gender == "male" ? character.gender : "";
            request.language_code = language_code;
            const GeminiVoice made = voices_.design(request, cancelled);
            std::string sample;
            if (!made.sample_audio.empty()) {
                const std::filesystem::path path = store_.sample_path_of(made.id);
                std::filesystem::create_directories(path.parent_path());
                write_file_atomic(path, made.sample_audio);
                sample = path.string();
            }
            // Saved before the cast takes the id: if this throws, the character keeps its old
            // voice.
            store_.save(DesignedVoice{
                .id = made.id,
                .name = made.display_name.empty() ? character.name : made.display_name,
                .description = request.description,
                .model = made.model.empty() ? model : made.model,
                .language_code = language_code,
                .gender = request.gender,
                .created_at = utc_iso_now(),
                .expire_time = made.expire_time,
                .sample_path = sample});
            character.voice = made.id;
            done = {character.name, made.id, true, sample};
        }
        out.push_back(done);
        // Runs after the assignment above, so the cast passed on already holds this character's
        // new id.
        if (on_each) {
            on_each(done, cast);
        }
    }
    return out;
}

}  // namespace quillsong::application
