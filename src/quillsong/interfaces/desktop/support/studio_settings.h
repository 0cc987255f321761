#pragma once

// The studio's own choices that outlive a session, kept in "settings.json" in the data folder
// (so they move with it, like the stored key): the speech model picked in the voice panel, and
// the pronunciation list (term -> spoken form) applied to every run, as the command line's --say:
//
//   {"speech_model": "gemini-3.8-flash-tts",
//    "pronunciation_list": [{"term": "GPU", "spoken": "G-P-U"}]}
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

#include "quillsong/common/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::desktop {

inline constexpr const char* kStudioSettingsFileName = "settings.json";
inline constexpr const char* kSpeechModelKey = "speech_model";
inline constexpr const char* kPronunciationListKey = "pronunciation_list";

// Term -> spoken form, in the user's order.
using PronunciationList = std::vector<std::pair<std::string, std::string>>;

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

// Any other kept choice of the studio (the window's column widths, the panel's choices): the
// value under `key`; absent when the file or the key is missing.
std::optional<Json> load_studio_choice(const std::string& key,
                                       const std::filesystem::path& file = studio_settings_path());
// Records `value` under `key`, keeping the file's other keys.
void save_studio_choice(const std::string& key, Json value,
                        const std::filesystem::path& file = studio_settings_path());

// The kept pronunciation list; absent when the file or the key is missing. Entries that are not
// {term, spoken} texts, or whose term is blank, are skipped (logged).
std::optional<PronunciationList> load_pronunciation_list(
    const std::filesystem::path& file = studio_settings_path());
// Records the list, keeping the file's other keys.
void save_pronunciation_list(const PronunciationList& list,
                             const std::filesystem::path& file = studio_settings_path());
// The list as a run takes it: terms and spoken forms trimmed, blank terms dropped, a term given
// twice kept once with its later spoken form.
PronunciationList clean_pronunciation_list(const PronunciationList& list);

}  // namespace quillsong::desktop
