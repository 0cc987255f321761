#pragma once

// The services the desktop workers call, gathered in one table of plain functions. The default
// table (default_worker_services) builds the application's services afresh for each call, on the
// calling worker's thread; worker_services.cpp is the one place that knows their types.
//
// The table is also the seam the worker tests use to make a step fail or wait on demand. A worker
// copies the current table when it is constructed (on the user-interface thread), so replacing
// the table never affects a worker that already exists.

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/common/cancel.h"
#include "quillsong/common/errors.h"
#include "quillsong/interfaces/tts_result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::desktop {

// The data folder's sub-folder of voice previews.
inline constexpr const char* kPreviewsFolder = "previews";

// What a speech task asks of the synthesis use case; absent fields keep the use case's defaults.
struct SpeechRequest {
    std::string text;
    std::string voice;
    std::string pacing;
    std::string profile;
    std::string language;
    std::optional<std::string> pronunciation;
    std::optional<std::string> style;
    std::optional<std::string> model;  // speech model id; absent: the settings' default_model
    ChapterMarks chapters;             // of `text`; empty for none
    std::string delivery_target = "studio";
    // Term -> spoken form, as the command's pronunciation overrides.
    std::vector<std::pair<std::string, std::string>> pronunciation_overrides;
    // A voice preview: made in the data folder's "previews" folder (with its traces there), so it
    // is no run of the Runs page, the run list or `quillsong-cli runs`.
    bool preview = false;
    ImportReport import_report;  // of the import that gave `text`; empty for none
    // The ledger the run counts its requests in, shared with the rewrite and the video prompts
    // of the same run; null: the run keeps a ledger of its own.
    std::shared_ptr<UsageLedger> usage;
    // Who speaks each quoted line, as `narrate --cast`; absent: one voice throughout.
    std::optional<application::Cast> cast;
};

// Text taken from a video address and how it was obtained ("transcript" or "audio_fallback").
struct UrlText {
    std::string text;
    std::string method;
};

// Raised by the URL service seam when both the transcript and the audio fallback failed; carries
// both messages (without type names).
class UrlBothFailedError : public RuntimeError {
  public:
    UrlBothFailedError(std::string transcript_error, std::string fallback_error);
    const std::string& transcript_error() const { return transcript_error_; }
    const std::string& fallback_error() const { return fallback_error_; }

  private:
    std::string transcript_error_;
    std::string fallback_error_;
};

using ProgressCallback = std::function<void(int index, int total)>;
using StatusCallback = std::function<void(const std::string& message)>;

struct WorkerServices {
    // SynthesizeTextUseCase::execute; progress gets (1-based chunk number, chunk count).
    std::function<TTSResult(const SpeechRequest&, const CancelProbe&, const ProgressCallback&)>
        synthesize;
    // GeminiTextClient(model).rewrite_to_tts_ready_khmer, its request counted in `usage` (null:
    // not counted).
    std::function<std::string(const std::string& model, const std::string& text, const CancelProbe&,
                              const std::shared_ptr<UsageLedger>& usage)>
        rewrite_to_narration;
    // VideoPromptService::generate_and_save; returns the written file's path.
    // Its request is counted in `usage` (null: not counted).
    std::function<std::filesystem::path(const std::string& text, const std::string& target,
                                        const std::filesystem::path& output_dir, const CancelProbe&,
                                        const std::shared_ptr<UsageLedger>& usage)>
        generate_video_prompt;
    // FileImportService::import_file: the text, its chapters and warnings.
    std::function<FileImportResult(const std::filesystem::path&,
                                   const std::vector<std::string>& languages,
                                   const StatusCallback&)>
        import_file;
    // TextAdaptationService::target_language_for_transcribed_text.
    std::function<std::optional<std::string>(const std::vector<std::string>& languages)>
        target_language;
    // UrlToTextService::extract; UrlBothFailedError when both ways failed.
    std::function<UrlText(const std::string& url, const std::vector<std::string>& languages,
                          bool allow_fallback)>
        url_to_text;
    // resume_stored_run / redo_stored_chunk (stored_run.h) on the current audio folder.
    std::function<TTSResult(const std::string& run_id, const CancelProbe&, const ProgressCallback&)>
        resume_run;
    std::function<TTSResult(const std::string& run_id, const ChunkRedo&, const CancelProbe&,
                            const ProgressCallback&)>
        redo_chunk;
    // The prompts folder of the current data root.
    std::function<std::filesystem::path()> prompts_dir;
};

// The application's services.
WorkerServices default_worker_services();

// The table new workers copy: the default one unless replaced. User-interface thread only.
const WorkerServices& worker_services();
// Replaces the table; functions left empty keep their default. An empty table restores all.
void set_worker_services(WorkerServices services);

}  // namespace quillsong::desktop
