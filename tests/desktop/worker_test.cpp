// The background workers: terminal-signal contract, cancellation, the two workflows, speech and
// prompts side by side, import labels, URL outcomes and the preview. The services are replaced
// through the workers' service table, so each step can fail or wait on demand.
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::wait_until;

// Every terminal signal of a worker, in the order sent, plus the status texts.
struct Recorder {
    // Slots take this lock because a status or terminal signal is recorded on the thread that
    // emits it. The tests read the fields directly once the worker thread has been waited for.
    std::mutex mutex;
    std::vector<std::string> terminals;
    std::vector<std::string> statuses;
    // Filled only by the finished slot in run_tts, so an empty value after a run shows that no
    // result was delivered.
    std::optional<RunOutcome> outcome;
    QString text;  // the argument of the terminal signal, if any
    QString label;

    // Each call overwrites the text, and a cancelled signal is recorded without an argument. A
    // cancelled run therefore leaves the text empty, which the error table further down relies on.
    void terminal(const std::string& name, const QString& argument = {}) {
        std::lock_guard lock(mutex);
        terminals.push_back(name);
        text = argument;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return terminals.size();
    }
};

// Only builds path values and touches no file. Two calls with the same folder give equal results,
// so a test can compare the delivered result with a fresh call.
TTSResult fake_result(const std::string& folder = "/tmp/run") {
    return TTSResult{2, std::filesystem::path(folder) / "final.wav",
                     std::filesystem::path(folder) / "trace.json", Json::object()};
}

// Runs a TTS worker on its own thread through the start function and waits for its end.
void run_tts(const RunParams& params, Recorder& rec, bool cancel_first = false) {
    // The thread is started further down, after the connections and the optional early cancel, so
    // no signal can be sent before somebody records it.
    auto pair = start_worker(params);
    // A direct connection runs the lambda inside the emit, on the emitting thread. That matters
    // because the test thread is blocked in wait() and handles no queued calls there; what was
    // sent is recorded by the time wait() returns.
    QObject::connect(
        pair.worker, &TTSWorker::status, pair.worker,
        [&rec](const QString& s) {
            std::lock_guard lock(rec.mutex);
            rec.statuses.push_back(s.toStdString());
        },
        Qt::DirectConnection);
    QObject::connect(
        pair.worker, &TTSWorker::finished, pair.worker,
        [&rec](const RunOutcome& o) {
            // The outcome is kept apart from the terminal name, so that tests can first assert
            // that the run finished and then dereference it.
            rec.outcome = o;
            rec.terminal("finished");
        },
        Qt::DirectConnection);
    QObject::connect(
        pair.worker, &TTSWorker::failed, pair.worker,
        [&rec](const QString& e) { rec.terminal("failed", e); }, Qt::DirectConnection);
    QObject::connect(
        pair.worker, &TTSWorker::cancelled, pair.worker, [&rec] { rec.terminal("cancelled"); },
        Qt::DirectConnection);
    if (cancel_first) {
        // Called straight from the test thread while the worker thread is not running yet, so the
        // request to stop is already there when the work begins.
        pair.worker->cancel();
    }
    // The raw pointer is for starting and waiting. pair.thread itself turns null once the thread
    // object is deleted, and that is what the last wait watches for.
    QThread* thread = pair.thread;
    thread->start();
    // A fatal assertion leaves only this helper, not the calling test. Callers therefore assert on
    // the terminals themselves before they look into the outcome.
    ASSERT_TRUE(thread->wait(10000));
    // Let the deferred clean-up run before the recorder goes away.
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

// Without arguments this gives the shortest run: the direct workflow and no prompt targets, so a
// test needs to replace nothing but synthesize. The pronunciation stays unset unless a test
// assigns it.
RunParams params(std::string workflow = "direct_tts", std::vector<std::string> targets = {}) {
    RunParams p;
    p.text = "សួស្តី";
    p.voice = "charon";
    p.pacing = "teacher_medium";
    p.profile = "teacher_strict";
    p.language = "km_teaching";
    p.workflow = std::move(workflow);
    p.prompt_targets = std::move(targets);
    return p;
}

class WorkerTest : public ::testing::Test {
  protected:
    // The service table outlives a test, while many of the installed lambdas hold references to
    // locals of the test body. Resetting it here keeps a later test from calling into variables
    // that no longer exist.
    void TearDown() override { set_worker_services({}); }

    // Atomic because the replaced services run on worker threads while the test thread reads the
    // count. The fixture is built anew for each test, so it starts at zero.
    std::atomic<int> service_calls{0};
};

// Uses the rewrite workflow so that both services are candidates for a call. A count of zero then
// shows that the stop is noticed before the first step, not between the rewrite and the speech.
TEST_F(WorkerTest, CancelBeforeStartSendsOnlyCancelledAndCallsNoService) {
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        ++service_calls;
        return fake_result();
    };
    services.rewrite_to_narration = [&](const std::string&, const std::string& t,
                                        const CancelProbe&, const std::shared_ptr<UsageLedger>&) {
        ++service_calls;
        return t;
    };
    set_worker_services(services);
    Recorder rec;
    run_tts(params("rewrite_then_tts"), rec, /*cancel_first=*/true);
    // Comparing the whole list checks two things at once: which terminal signal came, and that no
    // second one followed it.
    EXPECT_EQ(rec.terminals, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(rec.statuses.empty());
    EXPECT_EQ(service_calls.load(), 0);
}

TEST_F(WorkerTest, DirectWorkflowDeliversTheInputTextAndProgress) {
    std::optional<SpeechRequest> seen;
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe&,
                              const ProgressCallback& progress) {
        // Copies the request, since the reference is only good during the call, and the checks run
        // after the worker has ended.
        seen = request;
        progress(1, 2);
        progress(2, 2);
        return fake_result();
    };
    set_worker_services(services);
    Recorder rec;
    RunParams p = params();
    p.pronunciation = "tech_spellout";
    run_tts(p, rec);
    // Must be a fatal assertion, because the following lines dereference the optional outcome,
    // which is empty unless finished was sent.
    ASSERT_EQ(rec.terminals, std::vector<std::string>{"finished"});
    EXPECT_EQ(rec.outcome->workflow, "direct_tts");
    EXPECT_EQ(rec.outcome->khmer_text, "សួស្តី");
    EXPECT_EQ(rec.outcome->result, fake_result());
    EXPECT_TRUE(rec.outcome->prompt_paths.empty());
    // The first text is sent before the service is entered, and each progress call adds one more:
    // progress(1, 2) becomes "Synthesizing chunk 1/2...". The order is part of the check.
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{"Running TTS...", "Synthesizing chunk 1/2...",
                                                      "Synthesizing chunk 2/2..."}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->voice, "charon");
    EXPECT_EQ(seen->pronunciation, std::optional<std::string>("tech_spellout"));
    // No style was set in the parameters, and the request must say so by an absent value rather
    // than a made-up one.
    EXPECT_FALSE(seen->style);
}

// Follows the text through both steps: whatever the rewrite returns has to be what synthesize
// speaks and what the outcome reports, in place of the input text.
TEST_F(WorkerTest, AnyOtherWorkflowRewritesFirstWithTheFlashLiteModel) {
    std::string model_seen;
    std::string spoken;
    WorkerServices services;
    services.rewrite_to_narration = [&](const std::string& model, const std::string&,
                                        const CancelProbe&, const std::shared_ptr<UsageLedger>&) {
        model_seen = model;
        return std::string("អត្ថបទថ្មី");
    };
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe&,
                              const ProgressCallback&) {
        spoken = request.text;
        return fake_result();
    };
    set_worker_services(services);
    // The second name is not a workflow of its own, yet it takes the rewrite path too, and the
    // outcome then reports "rewrite_then_tts" instead of the name passed in.
    for (const std::string workflow : {"rewrite_then_tts", ""}) {
        Recorder rec;
        run_tts(params(workflow), rec);
        ASSERT_EQ(rec.terminals, std::vector<std::string>{"finished"}) << workflow;
        EXPECT_EQ(rec.outcome->workflow, "rewrite_then_tts");
        EXPECT_EQ(rec.outcome->khmer_text, "អត្ថបទថ្មី");
        EXPECT_EQ(spoken, "អត្ថបទថ្មី");
        EXPECT_EQ(model_seen, "gemini-3.5-flash-lite");
        // Only the first and last status are pinned down, so other texts may appear between them
        // without breaking this test.
        EXPECT_EQ(rec.statuses.front(), "Analyzing text with Flash-Lite...");
        EXPECT_EQ(rec.statuses.back(), "Running TTS + Prompt generation...");
    }
}

TEST_F(WorkerTest, PromptPathsFollowTheRequestedOrder) {
    quillsong::testing::TempFolder prompts;
    WorkerServices services;
    services.synthesize = [](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        return fake_result();
    };
    services.generate_video_prompt = [](const std::string&, const std::string& target,
                                        const std::filesystem::path& folder, const CancelProbe&,
                                        const std::shared_ptr<UsageLedger>&) {
        // The later target finishes first; the order must still be the requested one.
        if (target == "google_flow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return folder / ("prompt_" + target + ".txt");
    };
    // The folder each prompt call receives comes from this service, which is why the expected
    // paths lie below the temporary folder.
    services.prompts_dir = [&] { return prompts.path(); };
    set_worker_services(services);
    Recorder rec;
    run_tts(params("direct_tts", {"google_flow", "comfy_ui"}), rec);
    ASSERT_EQ(rec.terminals, std::vector<std::string>{"finished"});
    // Order of completion and alphabetical order would both put comfy_ui first, so this list can
    // only come from the order of the request.
    const PromptPaths expected = {
        {"google_flow", (prompts.path() / "prompt_google_flow.txt").string()},
        {"comfy_ui", (prompts.path() / "prompt_comfy_ui.txt").string()}};
    EXPECT_EQ(rec.outcome->prompt_paths, expected);
}

// Shows how an exception picks the terminal signal. A RuntimeError whose message holds
// "CANCELLED", in capitals, counts as a cancel, as does a CancelledError. The InvalidArgumentError
// that merely says "cancel" is a failure, and its text starts with the kind name. An exception
// from outside the project's own kinds is shown as "Exception".
TEST_F(WorkerTest, ErrorsBecomeCancelledOrFailedByKindMessageAndFlag) {
    struct Case {
        std::function<void()> raise;
        std::string terminal;
        QString text;
    };
    const std::vector<Case> cases = {
        {[] { throw RuntimeError("Request CANCELLED upstream"); }, "cancelled", {}},
        {[] { throw CancelledError("TTS synthesis cancelled by user"); }, "cancelled", {}},
        {[] { throw InvalidArgumentError("please cancel this"); }, "failed",
         QStringLiteral("InvalidArgumentError: please cancel this")},
        {[] { throw RuntimeError("API key is missing. Please open Settings"); }, "failed",
         QStringLiteral("RuntimeError: API key is missing. Please open Settings")},
        {[] { throw std::logic_error("odd"); }, "failed", QStringLiteral("Exception: odd")},
    };
    for (const auto& c : cases) {
        WorkerServices services;
        services.synthesize = [&](const SpeechRequest&, const CancelProbe&,
                                  const ProgressCallback&) -> TTSResult {
            // Each entry throws here. The compiler cannot see that through a std::function, so the
            // return below only satisfies the declared type.
            c.raise();
            return {};
        };
        set_worker_services(services);
        // A new recorder per case, because terminals are appended and would otherwise carry over
        // from the case before.
        Recorder rec;
        run_tts(params(), rec);
        ASSERT_EQ(rec.terminals, std::vector<std::string>{c.terminal}) << c.text.toStdString();
        EXPECT_EQ(rec.text, c.text);
    }
}

TEST_F(WorkerTest, StopDuringTheRunEndsCancelledAndDeliversNoResult) {
    std::atomic<bool> started{false};
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe& probe,
                              const ProgressCallback&) {
        // Tells the test thread that the service has been entered. Without this handshake the stop
        // could arrive before the run and repeat the cancel-before-start case instead.
        started = true;
        // Finishes normally even after the stop: the flag alone must turn it into a cancel.
        while (!is_cancelled(probe)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fake_result();
    };
    set_worker_services(services);
    Recorder rec;
    // run_tts cannot be used here: it blocks until the thread ends, while this test has to call
    // cancel() in the middle of the run.
    auto pair = start_worker(params());
    QObject::connect(
        pair.worker, &TTSWorker::finished, pair.worker, [&] { rec.terminal("finished"); },
        Qt::DirectConnection);
    QObject::connect(
        pair.worker, &TTSWorker::cancelled, pair.worker, [&] { rec.terminal("cancelled"); },
        Qt::DirectConnection);
    QThread* thread = pair.thread;
    thread->start();
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    // The probe given to the service reports this stop, which ends its loop. The service then
    // returns a valid result that the worker has to drop.
    pair.worker->cancel();
    ASSERT_TRUE(thread->wait(5000));
    // The failed signal is not recorded in this test, but if it were sent instead of cancelled the
    // list would be empty and the comparison would still fail.
    EXPECT_EQ(rec.terminals, std::vector<std::string>{"cancelled"});
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

// Speech and prompt run side by side, and the speech fails at once. The worker has to hold that
// error back until the prompt task is done, so that no task is still running when the failure is
// announced.
TEST_F(WorkerTest, SpeechFailureIsReportedOnlyAfterThePromptTaskEnded) {
    std::atomic<bool> prompt_ended{false};
    std::atomic<bool> prompt_ended_at_failure{false};
    WorkerServices services;
    services.synthesize = [](const SpeechRequest&, const CancelProbe&,
                             const ProgressCallback&) -> TTSResult {
        // A lambda that does nothing but throw would be deduced to return void, which does not fit
        // the service's signature, hence the explicit return type above.
        throw RuntimeError("speech model unavailable");
    };
    services.generate_video_prompt = [&](const std::string&, const std::string&,
                                         const std::filesystem::path& folder, const CancelProbe&,
                                         const std::shared_ptr<UsageLedger>&) {
        // The delay leaves a wide gap between the speech error and the end of the prompt, so a
        // worker that reported too early would be caught with the flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        prompt_ended = true;
        return folder / "prompt.txt";
    };
    services.prompts_dir = [] { return std::filesystem::path("/tmp"); };
    set_worker_services(services);
    Recorder rec;
    auto pair = start_worker(params("direct_tts", {"google_flow"}));
    QObject::connect(
        pair.worker, &TTSWorker::failed, pair.worker,
        [&](const QString& e) {
            // The flag is sampled inside the slot, at the moment of the signal. Read after the
            // thread has ended it would be true in either case and prove nothing.
            prompt_ended_at_failure = prompt_ended.load();
            rec.terminal("failed", e);
        },
        Qt::DirectConnection);
    QThread* thread = pair.thread;
    thread->start();
    ASSERT_TRUE(thread->wait(5000));
    EXPECT_EQ(rec.terminals, std::vector<std::string>{"failed"});
    EXPECT_EQ(rec.text, QStringLiteral("RuntimeError: speech model unavailable"));
    EXPECT_TRUE(prompt_ended_at_failure.load());
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

TEST_F(WorkerTest, OneFailingPromptFailsTheWholeRun) {
    WorkerServices services;
    services.synthesize = [](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        return fake_result();
    };
    services.generate_video_prompt =
        [](const std::string&, const std::string& target, const std::filesystem::path& folder,
           const CancelProbe&, const std::shared_ptr<UsageLedger>&) -> std::filesystem::path {
        // One target throws and the other returns a path, while the speech succeeds. Even so the
        // run has to end as failed, with the prompt's own message.
        if (target == "comfy_ui") {
            throw RuntimeError("prompt model refused");
        }
        return folder / "prompt_google_flow.txt";
    };
    services.prompts_dir = [] { return std::filesystem::path("/tmp"); };
    set_worker_services(services);
    Recorder rec;
    run_tts(params("direct_tts", {"google_flow", "comfy_ui"}), rec);
    EXPECT_EQ(rec.terminals, std::vector<std::string>{"failed"});
    EXPECT_EQ(rec.text, QStringLiteral("RuntimeError: prompt model refused"));
    // Neither the finished speech nor the path of the prompt that worked is handed over as a
    // partial outcome.
    EXPECT_FALSE(rec.outcome);
}

// A plain TEST without the fixture, since the label is computed from the path and the target
// alone, with no worker or service involved.
TEST(ImportLabel, LabelsBySuffixAndTargetLanguage) {
    struct Case {
        const char* path;
        std::optional<std::string> target;
        const char* label;
    };
    // The suffix decides the group regardless of case, as .TXT and .WEBM show. The target then
    // only matters for transcription and OCR: the PDF stays "file" although "en" is given. A known
    // code is spelled out, "th" as Thai, while the unknown "xx" appears as it is. Without a
    // target, a video is marked as original language but an image just says "OCR".
    const std::vector<Case> cases = {
        {"/d/NOTES.TXT", std::nullopt, "file"},
        {"/d/talk.mp4", std::string("km"), "transcription + adapted to Khmer"},
        {"/d/talk.WEBM", std::nullopt, "transcription (original language)"},
        {"/d/scan.png", std::nullopt, "OCR"},
        {"/d/scan.jpeg", std::string("th"), "OCR + adapted to Thai"},
        {"/d/scan.webp", std::string("xx"), "OCR + adapted to xx"},
        {"/d/paper.pdf", std::string("en"), "file"},
        {"/d/noext", std::nullopt, "file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_method_label(c.path, c.target), c.label) << c.path;
    }
}

TEST_F(WorkerTest, ImportPassesStatusThroughAndLabelsTheResult) {
    std::vector<std::string> languages_seen;
    WorkerServices services;
    services.import_file = [](const std::filesystem::path&, const std::vector<std::string>&,
                              const StatusCallback& status) {
        // Sent while the service runs, so it has to show up as the first status, ahead of the
        // warnings that are only known from the result.
        status("Transcribing talk.mp4...");
        FileImportResult result;
        result.text = "text from video";
        result.warnings = {"Warning: one part was lost."};
        result.chapters = {{"Opening", 0}, {"Video", 10}};
        return result;
    };
    services.target_language =
        [&](const std::vector<std::string>& languages) -> std::optional<std::string> {
        languages_seen = languages;
        // This answer, not the list of languages in the parameters, is what puts "Khmer" into the
        // label checked below.
        return std::string("km");
    };
    set_worker_services(services);
    auto pair = start_import_worker(ImportParams{"/videos/talk.mp4", {"km", "en"}});
    // The spies are attached before the thread starts; a signal sent earlier than that would be
    // missed.
    QSignalSpy status(pair.worker.data(), &ImportWorker::status);
    QSignalSpy finished(pair.worker.data(), &ImportWorker::finished);
    pair.thread->start();
    ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }));
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Transcribing talk.mp4..."));
    // Warnings have no signal of their own here: they arrive through status after the service has
    // returned.
    EXPECT_EQ(status.at(1).at(0).toString(), QStringLiteral("Warning: one part was lost."));
    EXPECT_EQ(finished.at(0).at(0).toString(), QStringLiteral("text from video"));
    EXPECT_EQ(finished.at(0).at(1).toString(), QStringLiteral("transcription + adapted to Khmer"));
    // The third argument carries the chapters as JSON text. Both sides are parsed, so spacing in
    // that text does not matter, while titles, offsets and their order do.
    EXPECT_EQ(
        Json::parse(finished.at(0).at(2).toString().toStdString()),
        Json::parse(R"([{"title": "Opening", "offset": 0}, {"title": "Video", "offset": 10}])"));
    // The languages of the parameters must reach the target-language service complete and in their
    // order.
    EXPECT_EQ(languages_seen, (std::vector<std::string>{"km", "en"}));
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

TEST_F(WorkerTest, ImportFailureCarriesTheErrorKind) {
    WorkerServices services;
    services.import_file = [](const std::filesystem::path&, const std::vector<std::string>&,
                              const StatusCallback&) -> FileImportResult {
        // The message alone is thrown; the "RuntimeError: " in front of it in the expected text
        // has to be added by the worker.
        throw RuntimeError("File not found: x.pdf");
    };
    set_worker_services(services);
    auto pair = start_import_worker(ImportParams{"x.pdf", {"km"}});
    QSignalSpy failed(pair.worker.data(), &ImportWorker::failed);
    pair.thread->start();
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("RuntimeError: File not found: x.pdf"));
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

// One row of the URL table: what the service does, whether the audio fallback is allowed, the one
// signal expected, and its arguments. A second argument left unset is not compared.
struct UrlCase {
    std::function<UrlText()> service;
    bool allow_fallback;
    const char* signal;
    QString first;
    QString second;
};

TEST_F(WorkerTest, UrlOutcomes) {
    // The two reasons given to UrlBothFailedError each get a section of their own, and, unlike
    // other failures, the text does not start with the name of the error kind.
    const QString seven_lines = QStringLiteral(
        "Both transcript and audio fallback failed.\n\n\u2691 Transcript:\nno captions\n\n"
        "\u2691 Audio fallback:\ndownload refused");
    // The same "Unsupported URL" error ends differently depending on the fallback flag. When it is
    // false the worker sends no_transcript with the bare message; when it is true it sends failed
    // with the kind name in front. On success the method name is made readable, so
    // "audio_fallback" becomes "audio fallback".
    const std::vector<UrlCase> cases = {
        {[] {
             return UrlText{"captions", "transcript"};
         },
         false, "finished", "captions", "transcript"},
        {[] {
             return UrlText{"heard", "audio_fallback"};
         },
         true, "finished", "heard", "audio fallback"},
        {[]() -> UrlText { throw InvalidArgumentError("Unsupported URL: ftp://x"); },
         false,
         "no_transcript",
         "Unsupported URL: ftp://x",
         {}},
        {[]() -> UrlText { throw InvalidArgumentError("Unsupported URL: ftp://x"); },
         true,
         "failed",
         "InvalidArgumentError: Unsupported URL: ftp://x",
         {}},
        {[]() -> UrlText { throw UrlBothFailedError("no captions", "download refused"); },
         true,
         "failed",
         seven_lines,
         {}},
    };
    for (const auto& c : cases) {
        WorkerServices services;
        services.url_to_text = [&](const std::string&, const std::vector<std::string>&, bool) {
            return c.service();
        };
        set_worker_services(services);
        auto pair = start_url_worker(
            UrlParams{"https://www.youtube.com/watch?v=abc", {"km", "en"}, c.allow_fallback});
        QSignalSpy finished(pair.worker.data(), &UrlWorker::finished);
        QSignalSpy failed(pair.worker.data(), &UrlWorker::failed);
        QSignalSpy no_transcript(pair.worker.data(), &UrlWorker::no_transcript);
        pair.thread->start();
        // Waits for any of the three signals, so that a wrong one ends the wait at once and shows
        // up in the checks below instead of as a timeout.
        ASSERT_TRUE(wait_until(
            [&] { return finished.count() + failed.count() + no_transcript.count() > 0; }));
        const std::string signal = c.signal;
        QSignalSpy& spy =
            signal == "finished" ? finished : (signal == "failed" ? failed : no_transcript);
        // Fatal, because the argument checks below index into the spy and need an entry to be
        // there.
        ASSERT_EQ(spy.count(), 1) << c.signal;
        EXPECT_EQ(finished.count() + failed.count() + no_transcript.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toString(), c.first);
        if (!c.second.isEmpty()) {
            EXPECT_EQ(spy.at(0).at(1).toString(), c.second);
        }
        // Lets the pair disappear before the next round replaces the service table and the spies
        // go out of scope.
        wait_until([&] { return pair.thread.isNull(); }, 5000);
    }
}

TEST_F(WorkerTest, PreviewWithEmptyVoiceUsesCharonAndTheFixedSettings) {
    std::optional<SpeechRequest> seen;
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe& probe,
                              const ProgressCallback& progress) {
        seen = request;
        // Both callbacks must be empty: a preview gives the service no way to ask for a stop or to
        // report progress.
        EXPECT_FALSE(probe);
        EXPECT_FALSE(progress);
        return fake_result("/tmp/preview");
    };
    set_worker_services(services);
    auto pair = start_preview_worker(PreviewParams{"sample", ""});
    QSignalSpy status(pair.worker.data(), &PreviewWorker::status);
    QSignalSpy finished(pair.worker.data(), &PreviewWorker::finished);
    pair.thread->start();
    ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }));
    // The status does not name charon; the voice chosen in its place appears only in the request
    // checked below.
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Generating preview for ..."));
    EXPECT_EQ(finished.at(0).at(0).toString(), QStringLiteral("/tmp/preview/final.wav"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, "sample");
    EXPECT_EQ(seen->voice, "charon");
    // None of these values was passed in. The worker fills them in itself, so a preview sounds the
    // same whatever is set for a full run.
    EXPECT_EQ(seen->pacing, "teacher_medium");
    EXPECT_EQ(seen->profile, "teacher_strict");
    EXPECT_EQ(seen->language, "km_teaching");
    EXPECT_EQ(seen->pronunciation, std::optional<std::string>("km_translit"));
    wait_until([&] { return pair.thread.isNull(); }, 5000);
}

// Covers giving up a pair whose thread is still busy: the caller loses its handle at once, but the
// thread and the worker have to stay alive until the service returns.
TEST_F(WorkerTest, ReleasedPairsAreDeletedOnlyAfterTheirThreadsFinished) {
    std::atomic<bool> release{false};
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        // Keeps the service busy for as long as the test wants, so the short wait in release_pair
        // is sure to run out.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fake_result();
    };
    set_worker_services(services);
    auto pair = start_preview_worker(PreviewParams{"sample", "kore"});
    // Separate guarded pointers are needed because release_pair empties the pair. They turn null
    // when the objects are deleted, which makes the deletion visible.
    QPointer<QThread> thread = pair.thread;
    QPointer<PreviewWorker> worker = pair.worker;
    thread->start();
    release_pair(pair, 50);  // the wait runs out while the preview still runs
    EXPECT_FALSE(pair);
    EXPECT_TRUE(thread->isRunning());
    // The condition never holds, so this simply spends 100 ms in which a deletion that came too
    // early would show in the two checks that follow.
    wait_until([] { return false; }, 100);
    EXPECT_FALSE(thread.isNull());
    EXPECT_FALSE(worker.isNull());
    // At least one rather than exactly one, because the count covers worker threads in general and
    // not just this pair.
    EXPECT_GE(running_worker_threads(), 1);
    release = true;
    // Has to come before the test returns, since the service still reads the local release flag
    // until its loop ends.
    EXPECT_TRUE(wait_for_worker_threads(5000));
    // Polled separately, because a finished thread and a deleted object are two different moments.
    EXPECT_TRUE(wait_until([&] { return thread.isNull() && worker.isNull(); }, 5000));
}

}  // namespace
}  // namespace quillsong::desktop
