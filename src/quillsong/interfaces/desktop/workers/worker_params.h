#pragma once

// What the window hands its background workers and what a synthesis run hands back.

#include "quillsong/application/usecases/run_workflow.h"
#include "quillsong/interfaces/desktop/workers/worker_services.h"
#include "quillsong/interfaces/tts_result.h"

#include <QMetaType>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::desktop {

// Target to prompt file path, in the order of the requested targets.
using PromptPaths = std::vector<std::pair<std::string, std::string>>;

// One synthesis run, built by the window from its controls.
struct RunParams {
    std::string text;
    std::string voice;
    std::string pacing;
    std::string profile;
    std::string language;
    std::optional<std::string> pronunciation;  // absent: the synthesis run chooses
    std::optional<std::string> style;          // the window always leaves it absent
    std::string workflow;                      // "direct_tts" or "rewrite_then_tts"
    std::vector<std::string> prompt_targets;   // "google_flow", "comfy_ui"; may be empty
    std::optional<std::string> model;          // speech model id; absent: DEFAULT_MODEL
    // The chapters of `text`; a rewrite (the other workflow) narrates without them.
    ChapterMarks chapters;
    std::string delivery_target = "studio";  // the loudness standard of the final
    // Term -> spoken form, replaced in the text before chunking (the pronunciation list).
    std::vector<std::pair<std::string, std::string>> say;
    // What the import of `text` left out or changed; a rewrite narrates without it.
    ImportReport import_report;
    // Who speaks each quoted line (the cast table); absent: the voice box's voice throughout.
    std::optional<application::Cast> cast;
};

struct ImportParams {
    std::filesystem::path path;
    std::vector<std::string> languages;  // out of "km", "th", "en"
};

struct UrlParams {
    std::string url;
    std::vector<std::string> languages;
    bool allow_fallback = true;  // a missing transcript may be replaced by transcribed audio
};

struct PreviewParams {
    std::string text;                  // the sample sentence
    std::string voice;                 // voice preset name; may be empty
    std::optional<std::string> model;  // speech model id; absent: DEFAULT_MODEL
};

// What a successful synthesis run delivers.
struct RunOutcome {
    std::string workflow;    // whichever workflow ran
    std::string khmer_text;  // the text actually narrated
    TTSResult result;
    PromptPaths prompt_paths;  // one entry per requested target, in request order
};

using quillsong::kDirectWorkflow;
using quillsong::kRewriteWorkflow;
inline constexpr const char* kRewriteModel = "gemini-3.5-flash-lite";

// File suffixes (lower case, with the dot) that an import treats as audio/video or as images.
inline const std::vector<std::string> kImportAudioVideo = {".m4a", ".mov", ".mp3",  ".mp4",
                                                           ".ogg", ".wav", ".flac", ".webm"};
inline const std::vector<std::string> kImportImages = {".bmp", ".jpg", ".png", ".jpeg", ".webp"};
inline const std::vector<std::pair<std::string, std::string>> kLangNames = {
    {"km", "Khmer"}, {"th", "Thai"}, {"en", "English"}};

// The method label an import reports for a file suffix and the target language of its selection.
std::string import_method_label(const std::filesystem::path& path,
                                const std::optional<std::string>& target_language);

// Registers RunOutcome and TTSResult for queued delivery. Called once before the first worker
// starts.
void register_worker_types();

// Going on with a run kept in the data folder (stored_run.h): finish it (resume) or make one of
// its chunks again (redo), with the run's own text and settings.
struct StoredRunParams {
    std::string run_id;
    std::optional<ChunkRedo> redo;  // absent: resume
};

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::desktop::RunOutcome)
Q_DECLARE_METATYPE(quillsong::TTSResult)
