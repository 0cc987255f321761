/*
 * Runs speech, stored runs, imports, URL reads and previews on background threads. A start
 * function builds a worker and its thread; the caller connects its slots and starts the thread,
 * which calls run(). That method calls into the service table and turns the result or the
 * exception into a terminal signal, which quits the thread, and the finished thread then has both
 * objects deleted. The started pairs share one list of threads, which the counting and waiting
 * functions at the end go through.
 */
#include "quillsong/interfaces/desktop/workers/worker.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/chapter_list.h"

#include <QMetaType>

#include <algorithm>
#include <cctype>
#include <exception>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

std::string to_lower_ascii(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // the bytes of non-ASCII UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool mentions_cancel(const std::exception& error) {
    // Matches the word stem in either case, so "Cancelled" and "cancellation" both count.
    return to_lower_ascii(error.what()).find("cancel") != std::string::npos;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs a speech worker's `work` and turns what it throws into the worker's signals: a stop by the
// user (or an error that speaks of cancelling, the services' way of reporting it) becomes
// cancelled(), anything else failed() with the error's text.
template <typename Worker, typename Work>
void run_speech_work(Worker& worker, const std::atomic<bool>& stopped, Work&& work) {
    // The user's stop flag is tested first: once it is set, whatever error follows is reported as
    // a cancel. The message text is consulted only when the caller of this lambda allows it.
    const auto report = [&](const std::exception& error, bool may_mean_cancel) {
        if (stopped || (may_mean_cancel && mentions_cancel(error))) {
            emit worker.cancelled();
        } else {
            emit worker.failed(qtext(error_text(error)));
        }
    };
    try {
        work();
    } catch (const CancelledError& error) {
        // These two handlers come before the general one because only their messages may be read
        // as a cancel; another exception that happens to contain the word stays a failure.
        report(error, true);
    } catch (const RuntimeError& error) {
        report(error, true);
    } catch (const std::exception& error) {
        report(error, false);
    } catch (...) {
        // Nothing can be read from an exception of unknown type, so the flag alone decides.
        if (stopped) {
            emit worker.cancelled();
        } else {
            emit worker.failed(QStringLiteral("Exception: unknown error"));
        }
    }
}

std::string language_name(const std::string& code) {
    for (const auto& [key, name] : kLangNames) {
        if (key == code) {
            return name;
        }
    }
    // A code without a table entry is shown as it is, so the label never ends in a blank.
    return code;
}

}  // namespace

std::string import_method_label(const std::filesystem::path& path,
                                const std::optional<std::string>& target_language) {
    // The suffix keeps its dot and is lowered, "Clip.MP3" giving ".mp3", so the import lists must
    // hold their entries in that form.
    const std::string suffix = to_lower_ascii(path.extension().string());
    if (contains(kImportAudioVideo, suffix)) {
        return target_language ? "transcription + adapted to " + language_name(*target_language)
                               : "transcription (original language)";
    }
    if (contains(kImportImages, suffix)) {
        return target_language ? "OCR + adapted to " + language_name(*target_language) : "OCR";
    }
    // Other suffixes, and a path without one, get this label whatever the target language is.
    return "file";
}

void register_worker_types() {
    // Signals carrying these types are copied when they cross threads, and Qt can queue them only
    // after registration, so this has to run before the first such signal is sent.
    qRegisterMetaType<RunOutcome>("quillsong::desktop::RunOutcome");
    qRegisterMetaType<TTSResult>("quillsong::TTSResult");
}

// --- TTSWorker
// ------------------------------------------------------------------------------------

TTSWorker::TTSWorker(RunParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

// The returned probe points back at this worker and must not be called after the worker is gone.
CancelProbe TTSWorker::probe() const {
    return [this] { return cancelled_.load(); };
}

void TTSWorker::run() {
    // A stop can arrive before the thread gets here. The terminal signal is still sent, because it
    // is what quits the thread.
    if (cancelled_) {
        emit cancelled();
        return;
    }
    run_speech_work(*this, cancelled_, [&] {
        // A workflow value other than kDirectWorkflow runs as kRewriteWorkflow. The call blocks
        // until the workflow is over, and what it throws is handled by run_speech_work.
        const WorkflowOutcome outcome =
            RunWorkflow(workflow_steps())
                .run(
                    {
                        .workflow =
                            std::string(params_.workflow == kDirectWorkflow ? kDirectWorkflow
                                                                            : kRewriteWorkflow),
                        .text = params_.text,
                        .prompt_targets = params_.prompt_targets,
                    },
                    probe(), [this](const std::string& message) { emit status(qtext(message)); },
                    [this](int index, int total) {
                        emit status(
                            QStringLiteral("Synthesizing chunk %1/%2...").arg(index).arg(total));
                        emit progress(index, total);
                    });
        if (cancelled_) {
            // What the run already wrote stays on disk; its result is not delivered.
            emit cancelled();
            return;
        }
        PromptPaths prompt_paths;
        // The outcome's paths are turned into plain strings, in their original order.
        for (const auto& [target, path] : outcome.prompt_paths) {
            prompt_paths.emplace_back(target, path.string());
        }
        emit finished(RunOutcome{outcome.workflow, outcome.narrated_text, outcome.result,
                                 std::move(prompt_paths)});
    });
}

// Each step captures this worker and reads its parameters and services when called, so the
// returned table must not outlive the worker.
WorkflowSteps TTSWorker::workflow_steps() const {
    WorkflowSteps steps;
    steps.narrate = [this](const std::string& text, const CancelProbe& cancel_probe,
                           const std::function<void(int, int)>& progress) {
        // The request is filled by position, so its order has to follow the fields of
        // SpeechRequest; a field added in the middle there means a change here and in the
        // preview's request.
        const SpeechRequest request{text, params_.voice, params_.pacing, params_.profile,
                                    params_.language, params_.pronunciation, params_.style,
                                    params_.model,
                                    // The chapters mark the editor's text, not a rewrite of it.
                                    text == params_.text ? params_.chapters : ChapterMarks{},
                                    params_.delivery_target, params_.say};
        return services_.synthesize(request, cancel_probe, progress);
    };
    steps.rewrite = [this](const std::string& text, const CancelProbe& cancel_probe) {
        // The model name is read from the settings when the step runs, not when the worker is
        // made.
        return services_.rewrite_to_narration(config::settings().rewrite_model, text, cancel_probe);
    };
    steps.video_prompt = [this](const std::string& text, const std::string& target,
                                const CancelProbe& cancel_probe) {
        return services_.generate_video_prompt(text, target, services_.prompts_dir(), cancel_probe);
    };
    return steps;
}

// --- StoredRunWorker
// -----------------------------------------------------------------------------

StoredRunWorker::StoredRunWorker(StoredRunParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

// One worker serves two jobs: with params_.redo set it makes a single chunk of the stored run
// again, otherwise it resumes that run. Both report through the same probe and chunk callback.
void StoredRunWorker::run() {
    if (cancelled_) {
        emit cancelled();
        return;
    }
    const CancelProbe probe = [this] { return cancelled_.load(); };
    const ProgressCallback progress_callback = [this](int index, int total) {
        emit status(QStringLiteral("Synthesizing chunk %1/%2...").arg(index).arg(total));
        emit progress(index, total);
    };
    run_speech_work(*this, cancelled_, [&] {
        // With a redo of chunk 3 the message reads "Redoing chunk 3...".
        emit status(params_.redo ? QStringLiteral("Redoing chunk %1...").arg(params_.redo->chunk)
                                 : QStringLiteral("Resuming run %1...").arg(qtext(params_.run_id)));
        const TTSResult result =
            params_.redo
                ? services_.redo_chunk(params_.run_id, *params_.redo, probe, progress_callback)
                : services_.resume_run(params_.run_id, probe, progress_callback);
        // A stop may come too late for the service to notice it. This second look keeps finished()
        // from answering a run the user has already cancelled.
        if (cancelled_) {
            emit cancelled();
            return;
        }
        emit finished(result);
    });
}

// --- ImportWorker
// ---------------------------------------------------------------------------------

ImportWorker::ImportWorker(ImportParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void ImportWorker::run() {
    try {
        const FileImportResult result = services_.import_file(
            params_.path, params_.languages,
            [this](const std::string& message) { emit status(qtext(message)); });
        // Warnings do not fail the import. They go out as status messages ahead of finished(),
        // since that signal ends the thread.
        for (const std::string& warning : result.warnings) {
            emit status(qtext(warning));
        }
        // The label is worked out from the path's suffix and the target language, not from the
        // import's result.
        const std::string label =
            import_method_label(params_.path, services_.target_language(params_.languages));
        // The chapters travel as JSON text, so the signal carries only strings and needs no
        // registered type.
        emit finished(qtext(result.text), qtext(label),
                      qtext(dump_json(chapter_marks_to_json(result.chapters))));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

// --- UrlWorker
// ------------------------------------------------------------------------------------

UrlWorker::UrlWorker(UrlParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void UrlWorker::run() {
    try {
        const UrlText result =
            services_.url_to_text(params_.url, params_.languages, params_.allow_fallback);
        emit finished(qtext(result.text), result.method == "transcript"
                                              ? QStringLiteral("transcript")
                                              : QStringLiteral("audio fallback"));
    } catch (const UrlBothFailedError& error) {
        // The general handler would report one message, whereas here both attempts failed and each
        // reason gets its own paragraph.
        const QStringList lines = {QStringLiteral("Both transcript and audio fallback failed."),
                                   QString(),
                                   QStringLiteral("\u2691 Transcript:"),
                                   qtext(error.transcript_error()),
                                   QString(),
                                   QStringLiteral("\u2691 Audio fallback:"),
                                   qtext(error.fallback_error())};
        emit failed(lines.join(QLatin1Char('\n')));
    } catch (const std::exception& error) {
        // allow_fallback picks the signal: when it is off, the receiver learns that only the
        // transcript was tried and can react differently from a plain failure.
        if (params_.allow_fallback) {
            emit failed(qtext(error_text(error)));
        } else {
            emit no_transcript(qtext(error.what()));
        }
    } catch (...) {
        if (params_.allow_fallback) {
            emit failed(QStringLiteral("Exception: unknown error"));
        } else {
            emit no_transcript(QStringLiteral("unknown error"));
        }
    }
}

// --- PreviewWorker
// --------------------------------------------------------------------------------

PreviewWorker::PreviewWorker(PreviewParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void PreviewWorker::run() {
    try {
        emit status(qtext("Generating preview for " + params_.voice + "..."));
        // A full run with the fixed education settings; only the voice and the speech model come
        // from the panel, so the sample sounds as the next run will.
        const SpeechRequest request{
            params_.text,     params_.voice.empty() ? std::string("charon") : params_.voice,
            "teacher_medium", "teacher_strict",
            "km_teaching",    std::string("km_translit"),
            std::nullopt,     params_.model};
        // The empty probe and callback mean that a preview has neither a cancel nor chunk
        // progress, so the service has to accept both being empty.
        const TTSResult result = services_.synthesize(request, CancelProbe{}, ProgressCallback{});
        emit finished(qtext(result.final_path.string()));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

// --- Start functions and thread bookkeeping
// -------------------------------------------------------

namespace {

// Holds guarded pointers, which turn null when a thread object is deleted. No lock protects the
// list, so the functions that start, count and wait for threads belong on one thread.
std::vector<QPointer<QThread>>& tracked_threads() {
    static std::vector<QPointer<QThread>> threads;
    return threads;
}

void track(QThread* thread) {
    auto& threads = tracked_threads();
    // Entries of deleted threads are dropped at each start, which keeps the list from growing with
    // the number of past runs.
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const QPointer<QThread>& t) { return t.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
}

// `terminal` names the signals that end a run of W. Each one has to be listed, because a run that
// ends with an unlisted signal would leave its thread's event loop running. The thread is returned
// unstarted, and since the cleanup hangs on its finished signal, the caller must start it for the
// pair to be freed.
template <typename W, typename P, typename... Terminal>
WorkerPair<W> make_pair(const P& params, Terminal... terminal) {
    auto* thread = new QThread;
    auto* worker = new W(params);
    // The worker is made without a parent because Qt does not move an object that has one.
    worker->moveToThread(thread);
    // The terminal signals call quit() directly on the emitting thread. The QThread object belongs
    // to the thread that created it, so a queued quit would need that thread's event loop and
    // could not arrive while it blocks in wait().
    QObject::connect(thread, &QThread::started, worker, &W::run);
    (QObject::connect(worker, terminal, thread, &QThread::quit, Qt::DirectConnection), ...);
    // Deleted on the user-interface thread (the thread object's own), only after the thread has
    // finished; the guarded pointers of a pair that still holds them then read as empty.
    QPointer<W> guarded_worker(worker);
    // Deleting through the guarded pointer does nothing if the worker is already gone. The thread
    // object is the sender of the signal being handled, so its own deletion is put off.
    QObject::connect(thread, &QThread::finished, thread, [thread, guarded_worker] {
        delete guarded_worker.data();
        thread->deleteLater();
    });
    track(thread);
    return WorkerPair<W>{thread, worker};
}

}  // namespace

// The signals listed here are the three ways a speech run can end; status() and progress() are
// left out because the run goes on after them.
WorkerPair<TTSWorker> start_worker(const RunParams& params) {
    return make_pair<TTSWorker>(params, &TTSWorker::finished, &TTSWorker::failed,
                                &TTSWorker::cancelled);
}

WorkerPair<StoredRunWorker> start_stored_run_worker(const StoredRunParams& params) {
    return make_pair<StoredRunWorker>(params, &StoredRunWorker::finished, &StoredRunWorker::failed,
                                      &StoredRunWorker::cancelled);
}

WorkerPair<ImportWorker> start_import_worker(const ImportParams& params) {
    return make_pair<ImportWorker>(params, &ImportWorker::finished, &ImportWorker::failed);
}

WorkerPair<UrlWorker> start_url_worker(const UrlParams& params) {
    // no_transcript() is listed as well, since it is the last signal of a run that failed with the
    // fallback off.
    return make_pair<UrlWorker>(params, &UrlWorker::finished, &UrlWorker::failed,
                                &UrlWorker::no_transcript);
}

WorkerPair<PreviewWorker> start_preview_worker(const PreviewParams& params) {
    return make_pair<PreviewWorker>(params, &PreviewWorker::finished, &PreviewWorker::failed);
}

// quit() ends only the event loop: a run still inside a service call goes on until that call
// returns, and no cancel is asked for here. After wait_ms the function returns even if the thread
// is still running.
void release_thread(QThread* thread, int wait_ms) {
    if (thread != nullptr && thread->isRunning()) {
        thread->quit();
        thread->wait(wait_ms);
    }
}

int running_worker_threads() {
    int count = 0;
    for (const auto& thread : tracked_threads()) {
        // A thread that was built but not yet started does not count.
        if (!thread.isNull() && thread->isRunning()) {
            ++count;
        }
    }
    return count;
}

bool wait_for_worker_threads(int timeout_ms) {
    // One deadline covers the whole list: with 3000 ms, a first thread that takes 2000 leaves at
    // most 1000 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (const auto& thread : tracked_threads()) {
        if (thread.isNull()) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the remainder is negative and would become a huge wait as an unsigned
        // number; held at zero, it merely checks the thread.
        thread->wait(static_cast<unsigned long>(std::max<long long>(0, left.count())));
    }
    // Counting afresh, instead of collecting the wait results, also credits a thread that ran out
    // of time above but ended while a later one was waited for. An empty list gives true.
    return running_worker_threads() == 0;
}

}  // namespace quillsong::desktop
