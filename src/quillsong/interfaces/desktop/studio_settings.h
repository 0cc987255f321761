#pragma once

// The studio's own choices that outlive a session, kept in "settings.json" in the data folder
// (so they move with it, like the stored key). Today it holds one choice, the speech model
// picked in the voice panel:
//
//   {"speech_model": "gemini-3.8-flash-tts"}
//
// The file is small JSON, rewritten whole and atomically (write_file_atomic), so a crash leaves
// either the old or the new file. Keys this version does not know are kept when it writes.
//
//   save_speech_model("gemini-2.5-flash-preview-tts");
//   std::optional<std::string> model = load_speech_model();  // at the next start
//
// Errors: loading never throws (a missing, unreadable or malformed file reads as "no choice" and
// is logged as a warning); saving throws RuntimeError naming the file when it cannot be written.
// Threads: user-interface thread (no locking; the window is the only writer).

#include <filesystem>
#include <optional>
#include <string>

namespace quillsong::desktop {

inline constexpr const char* kStudioSettingsFileName = "settings.json";
inline constexpr const char* kSpeechModelKey = "speech_model";

// "settings.json" in the current data root.
std::filesystem::path studio_settings_path();

// The saved speech model id (trimmed); absent when the file, the key or a non-blank text value is
// missing.
std::optional<std::string> load_speech_model(
    const std::filesystem::path& file = studio_settings_path());

// Records `model` (trimmed) as the speech model, keeping the file's other keys. A file that is not
// a JSON object is replaced.
void save_speech_model(const std::string& model,
                       const std::filesystem::path& file = studio_settings_path());

}  // namespace quillsong::desktop
