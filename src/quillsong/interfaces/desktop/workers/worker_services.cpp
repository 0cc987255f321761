/*
 * Connects the desktop workers to the application's services through a table of functions.
 * default_worker_services fills the table with the adapters below, which build the service they
 * need, pass the arguments on and return its result. The current table is one static object:
 * worker_services hands it out by reference and set_worker_services overwrites it after merging
 * the given functions into a fresh set of defaults. No lock guards that object, so reading and
 * replacing it must stay on one thread, while the adapters themselves keep no state between calls.
 */
#include "quillsong/interfaces/desktop/workers/worker_services.h"

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/dto/url_extract_result.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/application/services/text_adaptation_service.h"
#include "quillsong/application/services/url_to_text_service.h"
#include "quillsong/application/services/video_prompt_service.h"
#include "quillsong/application/usecases/metered_provider.h"
#include "quillsong/application/usecases/stored_run.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"
#include "quillsong/user_data/data_dirs.h"

#include <utility>

namespace quillsong::desktop {

// The base class gets a fixed summary; the two causes travel separately, so a handler has to read
// both accessors to show what went wrong.
UrlBothFailedError::UrlBothFailedError(std::string transcript_error, std::string fallback_error)
    : RuntimeError("Both transcript and audio fallback failed."),
      transcript_error_(std::move(transcript_error)),
      fallback_error_(std::move(fallback_error)) {}

namespace {

// Wiring of the application's services. Each function builds its service afresh on the calling
// worker's thread, so a change of the runtime API key or data folder reaches the next operation.

TTSResult synthesize_text(const SpeechRequest& request, const CancelProbe& cancelled,
                          const ProgressCallback& progress) {
    // The request is copied field by field: a field added to SpeechRequest has no effect on the
    // run until it is copied here as well.
    SynthesizeTextCommand command;
    command.text = request.text;
    command.voice = request.voice;
    command.pacing = request.pacing;
    command.profile = request.profile;
    command.language = request.language;
    command.pronunciation = request.pronunciation;  // absent stays absent: the run chooses
    command.style = request.style;
    command.model = request.model;
    command.chapters = request.chapters;
    command.import_report = request.import_report;
    command.delivery_target = request.delivery_target;
    command.pronunciation_overrides = request.pronunciation_overrides;
    command.usage = request.usage;
    command.cast = request.cast;
    // A preview redirects both folders, to "previews" and "previews/traces" under the data root.
    // For an ordinary run neither is assigned, so the command's own defaults stand.
    if (request.preview) {
        command.runs_dir = user_data::data_root() / kPreviewsFolder;
        command.traces_dir = user_data::data_root() / kPreviewsFolder / "traces";
    }
    SynthesizeTextUseCase use_case;
    return use_case.execute(command, cancelled, progress);
}

TTSResult resume_run(const std::string& run_id, const CancelProbe& cancelled,
                     const ProgressCallback& progress) {
    // The stored-run function borrows this use case by reference; it lives on the stack until the
    // call has returned or thrown.
    SynthesizeTextUseCase use_case;
    return resume_stored_run(use_case, config::settings().audio_dir(), run_id, cancelled, progress);
}

TTSResult redo_chunk(const std::string& run_id, const ChunkRedo& redo, const CancelProbe& cancelled,
                     const ProgressCallback& progress) {
    SynthesizeTextUseCase use_case;
    return redo_stored_chunk(use_case, config::settings().audio_dir(), run_id, redo, cancelled,
                             progress);
}

// The client options that count a request of `kind` in `usage`, if there is one.
GeminiClientOptions counted_in(const std::shared_ptr<UsageLedger>& usage, UsageKind kind) {
    // Without a ledger the client gets default options, so callers can pass a null `usage`
    // straight through.
    return usage ? counting_usage(usage, kind) : GeminiClientOptions{};
}

std::string rewrite_to_narration(const std::string& model, const std::string& text,
                                 const CancelProbe& cancelled,
                                 const std::shared_ptr<UsageLedger>& usage) {
    // A run may share one ledger between its steps; the kind given here keeps the rewrite's
    // request distinct from those of the video prompts.
    const GeminiTextClient client(model, counted_in(usage, UsageKind::REWRITE));
    return client.rewrite_to_tts_ready_khmer(text, cancelled);
}

std::filesystem::path generate_video_prompt(const std::string& text, const std::string& target,
                                            const std::filesystem::path& output_dir,
                                            const CancelProbe& cancelled,
                                            const std::shared_ptr<UsageLedger>& usage) {
    const VideoPromptService service(std::nullopt, counted_in(usage, UsageKind::VIDEO_PROMPTS));
    return service.generate_and_save(text, target, output_dir, cancelled);
}

FileImportResult import_file(const std::filesystem::path& path,
                             const std::vector<std::string>& languages,
                             const StatusCallback& status) {
    const FileImportService service;
    return service.import_file(path, languages, status);
}

std::optional<std::string> target_language(const std::vector<std::string>& languages) {
    // This is a static function of the service, so no service object is built for it.
    return TextAdaptationService::target_language_for_transcribed_text(languages);
}

UrlText url_to_text(const std::string& url, const std::vector<std::string>& languages,
                    bool allow_fallback) {
    // The try block covers building the service as well as the extraction. Only FallbackError is
    // translated, which keeps that type out of the workers; any other exception reaches the caller
    // unchanged.
    try {
        const UrlToTextService service;
        const UrlExtractResult result = service.extract(url, languages, allow_fallback);
        return UrlText{result.text, result.method};
    } catch (const FallbackError& error) {
        // The worker shows both messages without their kind names.
        throw UrlBothFailedError(error.transcript_error().message, error.fallback_error().message);
    }
}

WorkerServices& current_table() {
    // Built on the first call, so it doesn't depend on the initialization order of other static
    // objects. The language makes that first construction thread-safe, but not later assignments
    // through the returned reference.
    static WorkerServices table = default_worker_services();
    return table;
}

}  // namespace

// A new member of WorkerServices needs a line here and a keep_given line in set_worker_services;
// without the second, a replacement passed by a caller would be silently dropped.
WorkerServices default_worker_services() {
    WorkerServices services;
    services.synthesize = synthesize_text;
    services.rewrite_to_narration = rewrite_to_narration;
    services.generate_video_prompt = generate_video_prompt;
    services.import_file = import_file;
    services.target_language = target_language;
    services.url_to_text = url_to_text;
    services.resume_run = resume_run;
    services.redo_chunk = redo_chunk;
    // The lambda asks for the folder when it is called, not when the table is built, so a
    // long-lived table still follows a changed data root.
    services.prompts_dir = [] { return user_data::prompts_dir(); };
    return services;
}

// The reference is to the live table, whose contents change with set_worker_services; whoever
// needs a stable set has to copy it.
const WorkerServices& worker_services() {
    return current_table();
}

void set_worker_services(WorkerServices services) {
    // Merging starts from the defaults, not from the current table, so replacements don't add up:
    // after one call giving only `synthesize` and a second giving only `import_file`, `synthesize`
    // is the default again.
    WorkerServices table = default_worker_services();
    // Each service the caller gives replaces the default one; the others stay.
    const auto keep_given = [](auto& slot, auto& given) {
        // An empty std::function tests false and leaves the default in its slot. The lambda is
        // generic because the slots have different signatures.
        if (given) {
            slot = std::move(given);
        }
    };
    keep_given(table.synthesize, services.synthesize);
    keep_given(table.rewrite_to_narration, services.rewrite_to_narration);
    keep_given(table.generate_video_prompt, services.generate_video_prompt);
    keep_given(table.import_file, services.import_file);
    keep_given(table.target_language, services.target_language);
    keep_given(table.url_to_text, services.url_to_text);
    keep_given(table.resume_run, services.resume_run);
    keep_given(table.redo_chunk, services.redo_chunk);
    keep_given(table.prompts_dir, services.prompts_dir);
    // The current table is assigned only once the merged one is complete.
    current_table() = std::move(table);
}

}  // namespace quillsong::desktop
