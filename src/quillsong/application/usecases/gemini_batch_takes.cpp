/*
 * Sends the first requests of a narration batch through Gemini batch jobs and later serves the
 * answers from disk. prepare_gemini_batch gathers the requests, announces one job per model in
 * batch.json, then goes over the recorded jobs until none is pending: it submits or finds a job
 * that has no name yet, polls it and writes its answers to the takes folder. BatchTakeProvider
 * looks in that folder before it turns to the live provider. The two halves meet in the file name,
 * which both get from batch_take_digest, so answers must be on disk before a run asks for them or
 * its requests go live.
 */
#include "quillsong/application/usecases/gemini_batch_takes.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/infrastructure/storage/batch_folder.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// An announced job whose submitter has not recorded its name within this long is looked for in
// the API's list, and submitted again when it is not there.
constexpr double kSubmitGraceSec = 60.0;

// prepare_gemini_batch writes here and BatchTakeProvider reads here; both take the path from this
// function, so a change moves the two together.
fs::path takes_folder(const fs::path& output_dir) {
    return output_dir / "gemini_batch" / "takes";
}

// Sleeps in slices of at most 100 ms and checks for cancellation before each one, so a stop is
// noticed quickly even in a wait of a minute. A span of zero returns without a check.
void wait_for(std::chrono::milliseconds span, const CancelProbe& cancelled) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        if (is_cancelled(cancelled)) {
            throw CancelledError("Batch stopped by user while the Gemini batch job runs");
        }
        // The cast drops fractions of a millisecond, so the extra 1 ms keeps the end of the wait
        // from spinning: with 0.4 ms left the cast gives 0 and the thread sleeps 1 ms.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(100),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
                std::chrono::milliseconds(1)));
    }
}

// The jobs' requests, one list per model, with the key of each: "<digest>".
struct ModelJob {
    std::string model;
    std::vector<GeminiBatchRequest> requests;
};

// Groups the requests of all documents by model, since a job runs on one model. The digest
// includes the model, so the same text asked of two models stays in both jobs, while a repeat for
// the same model, even from another document, is sent once. Both containers are local, so a second
// call with the same documents gives the same lists.
std::vector<ModelJob> jobs_of(const std::vector<BatchTakeRequests>& documents) {
    std::map<std::string, ModelJob> by_model;
    std::set<std::string> seen;
    for (const BatchTakeRequests& doc : documents) {
        for (const auto& [chunk, request] : doc.chunks) {
            const std::string digest = batch_take_digest(doc.cfg, request);
            if (!seen.insert(digest).second) {
                continue;  // one answer serves every chunk that asks exactly this
            }
            ModelJob& job = by_model[doc.cfg.model];
            job.model = doc.cfg.model;
            job.requests.push_back(
                {digest, gemini_speech_request(doc.cfg.model, request, doc.cfg.voice_name,
                                               doc.cfg.language_code)});
        }
    }
    std::vector<ModelJob> out;
    for (auto& [model, job] : by_model) {
        out.push_back(std::move(job));
    }
    return out;
}

// The job record of batch.json for a model's job.
Json* job_record(Json& gemini_batch, const std::string& display_name) {
    // The display name is the lookup key because it is fixed when the job is announced, while
    // "name" stays empty until the API has given one. The pointer leads into the caller's Json, so
    // it must be used before the jobs array changes; the callers use it inside their update
    // callback.
    for (Json& job : gemini_batch["jobs"]) {
        if (job.value("display_name", "") == display_name) {
            return &job;
        }
    }
    return nullptr;
}

void write_results(const fs::path& output_dir, const std::vector<GeminiBatchResult>& results) {
    const fs::path folder = takes_folder(output_dir);
    fs::create_directories(folder);
    for (const GeminiBatchResult& result : results) {
        // Keys are our digests: 64 hex digits, safe as file names; anything else is not ours.
        if (result.key.size() != 64 ||
            !std::all_of(result.key.begin(), result.key.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            continue;
        }
        // A record holds either "response" or "error", and synthesize tells the two apart by the
        // "error" key. Parsing with exceptions turned off keeps one answer that is not JSON from
        // stopping the results after it.
        const Json record =
            result.error.empty()
                ? Json{{"response", Json::parse(result.response_json, nullptr, false)}}
                : Json{{"error", result.error}};
        write_file_atomic(folder / (result.key + ".json"), record.dump());
    }
}

}  // namespace

// The digest is the file name of an answer, so any change to these fields or to the way they are
// dumped makes files already on disk impossible to find. The request's kind is not part of it: two
// requests of different kinds with the same text, style and settings share one answer. Named JSON
// fields keep the values apart, where plain joining would turn "ab" + "c" and "a" + "bc" into the
// same key.
std::string batch_take_digest(const config::TTSConfig& cfg, const SpeechRequest& request) {
    const Json key = {{"model", cfg.model},
                      {"voice", cfg.voice_name},
                      {"language_code", cfg.language_code},
                      {"text", request.text},
                      {"style", request.style}};
    return sha256_hex(key.dump());
}

void prepare_gemini_batch(const fs::path& output_dir, const std::string& worker,
                          const std::function<std::vector<BatchTakeRequests>()>& collect,
                          const GeminiBatchPolling& polling, const CancelProbe& cancelled,
                          const std::function<void(const std::string&)>& report) {
    const auto tell = [&report](const std::string& line) {
        if (report) {
            report(line);
        }
    };
    const GeminiRestClient client(config::settings().require_api_key());

    // Who submits: the first process to find no job in batch.json announces them there. The
    // requests are put together before the lock is taken (it is held for moments only).
    std::vector<ModelJob> to_submit;
    const std::optional<BatchManifest> before = read_batch_manifest(output_dir);
    if (!before || before->gemini_batch.is_null()) {
        to_submit = jobs_of(collect());
    }
    update_batch_manifest(output_dir, [&](BatchManifest& batch) {
        // Checked again inside the update, because another process may have announced its jobs
        // since the read above; its record then stands and ours is dropped.
        if (!batch.gemini_batch.is_null() || to_submit.empty()) {
            return;
        }
        Json jobs = Json::array();
        const std::string stamp = std::to_string(static_cast<long long>(unix_now()));
        for (const ModelJob& job : to_submit) {
            // The empty name together with the state "submitting" marks a job that is announced
            // but not yet submitted. The stamp and the model make up the display name, so the jobs
            // of one announcement differ by model and can be told apart in the API's list.
            jobs.push_back({{"model", job.model},
                            {"display_name", "quillsong-" + stamp + "-" + job.model},
                            {"name", ""},
                            {"state", "submitting"},
                            {"submitter", worker},
                            {"announced_at", unix_now()},
                            {"requests", job.requests.size()},
                            {"input", ""},
                            {"created_at", ""},
                            {"results_fetched", false},
                            {"error", ""}});
        }
        batch.gemini_batch = {{"jobs", jobs}};
    });

    auto poll_wait = polling.first;
    for (;;) {
        // batch.json is read anew in each pass, so a name, state or result recorded by another
        // process of the batch is picked up here.
        const std::optional<BatchManifest> batch = read_batch_manifest(output_dir);
        const Json jobs = batch ? batch->gemini_batch.value("jobs", Json::array()) : Json::array();
        bool all_done = true;
        for (const Json& job : jobs) {
            const std::string display_name = job.value("display_name", "");
            std::string name = job.value("name", "");
            const std::string state = job.value("state", "");
            // "submitting" is this code's own marker and not a state of the API, so it is kept
            // away from finished(). A job that ended without results is skipped here too, and does
            // not hold up the loop.
            if (job.value("results_fetched", false) ||
                (state != "submitting" && GeminiBatchJob{.state = state}.finished())) {
                continue;
            }
            all_done = false;
            if (name.empty()) {
                // Announced but not recorded: ours to submit, or a dead submitter's.
                const bool mine = job.value("submitter", "") == worker;
                // The difference has to exceed the limit: a job announced at 1000 is still left to
                // its submitter at 1060 and is taken over at 1061. A record without "announced_at"
                // counts from 0 and so is stale at once.
                const bool stale = unix_now() - job.value("announced_at", 0.0) > kSubmitGraceSec;
                if (!mine && !stale) {
                    // all_done is already false, so the loop waits and looks at this job again in
                    // the next pass.
                    continue;
                }
                std::optional<GeminiBatchJob> found;
                // Only another worker's job is searched for in the list; our own goes straight to
                // submission.
                if (!mine) {
                    for (const GeminiBatchJob& listed : client.list_batches(cancelled)) {
                        if (listed.display_name == display_name) {
                            found = listed;
                        }
                    }
                }
                if (!found) {
                    std::vector<GeminiBatchRequest> requests;
                    for (ModelJob& planned : to_submit) {
                        if (planned.model == job.value("model", "")) {
                            // Moving empties the planned list, so these requests can be used for
                            // one submission; a later need for them falls through to collect()
                            // below.
                            requests = std::move(planned.requests);
                        }
                    }
                    // Nothing was planned here when batch.json already held the jobs at the start,
                    // as after a restart. The requests are then gathered again and the list for
                    // this job's model is picked out.
                    if (requests.empty()) {
                        for (ModelJob& planned : jobs_of(collect())) {
                            if (planned.model == job.value("model", "")) {
                                requests = std::move(planned.requests);
                            }
                        }
                    }
                    found = client.create_batch(job.value("model", ""), display_name, requests,
                                                polling.inline_limit_bytes, cancelled);
                    const std::string input =
                        found->input_file.empty() ? std::string("inline") : found->input_file;
                    tell("submitted " + found->name + " (" + std::to_string(requests.size()) +
                         " requests, " + input + ", model " + job.value("model", "") + ")");
                    update_batch_manifest(output_dir, [&](BatchManifest& m) {
                        if (Json* record = job_record(m.gemini_batch, display_name)) {
                            (*record)["input"] = input;
                        }
                    });
                } else {
                    tell("found " + found->name + " in the API's list; it is not submitted again");
                }
                name = found->name;
                // Recorded right after the job is known and before it is polled, so that other
                // processes poll this job by name instead of submitting one.
                update_batch_manifest(output_dir, [&](BatchManifest& m) {
                    if (Json* record = job_record(m.gemini_batch, display_name)) {
                        (*record)["name"] = found->name;
                        (*record)["state"] = found->state;
                        (*record)["created_at"] = utc_iso_now();
                    }
                });
            }
            const GeminiBatchJob now = client.get_batch(name, cancelled);
            // Compared with the state read at the start of this pass, not with the one just
            // recorded, so a job submitted in this pass is reported as changed from "submitting".
            if (now.state != state) {
                tell(name + ": " + now.state);
            }
            std::string error;
            bool fetched = false;
            if (now.succeeded()) {
                const std::vector<GeminiBatchResult> results = client.batch_results(now, cancelled);
                write_results(output_dir, results);
                int failed = 0;
                for (const GeminiBatchResult& result : results) {
                    failed += result.error.empty() ? 0 : 1;
                }
                tell(name + ": " + std::to_string(results.size()) + " results fetched (" +
                     std::to_string(failed) + " failed requests)");
                fetched = true;
            } else if (now.finished()) {
                // Falling back to the state keeps the error from being empty, and a non-empty
                // error is what makes the update below run for a job that failed.
                error = now.error_message.empty() ? now.state : now.error_message;
                tell(name + " ended " + now.state + " (" + error +
                     "); its chunks are made with ordinary requests");
            }
            if (now.state != state || fetched || !error.empty()) {
                // Comes after write_results, so a record with results_fetched set means the answer
                // files were written first. An unchanged, unfinished job causes no write.
                update_batch_manifest(output_dir, [&](BatchManifest& m) {
                    if (Json* record = job_record(m.gemini_batch, display_name)) {
                        (*record)["state"] = now.state;
                        (*record)["results_fetched"] = fetched;
                        (*record)["error"] = error;
                    }
                });
            }
        }
        if (all_done) {
            return;
        }
        wait_for(poll_wait, cancelled);
        // A growth below 1 counts as 1, so it cannot shorten the wait. With the defaults the waits
        // run 5000, 7500, 11250, 16875, 25312, 37968, 56952 and then 60000 ms, where the next
        // product, 85428, is cut to the maximum. The first wait is used as given, without the cap.
        poll_wait =
            std::min(polling.max,
                     std::chrono::milliseconds(static_cast<long long>(
                         static_cast<double>(poll_wait.count()) * std::max(1.0, polling.growth))));
    }
}

BatchTakeProvider::BatchTakeProvider(fs::path output_dir, config::TTSConfig cfg,
                                     std::unique_ptr<TTSProviderProtocol> live)
    : takes_(takes_folder(output_dir)), cfg_(std::move(cfg)), live_(std::move(live)) {}

// Serves a stored answer at most once per provider object, then goes live. Repeating a request
// after a rejected take therefore brings a new take and not the same stored one. A failed batch
// request comes back as a take with its failure set, not as an exception.
SpeechTake BatchTakeProvider::synthesize(const SpeechRequest& request,
                                         const CancelProbe& cancelled) {
    const std::string digest = batch_take_digest(cfg_, request);
    const fs::path file = takes_ / (digest + ".json");
    bool take_it = false;
    {
        // The check and the claim happen under one lock, so two threads with the same request
        // cannot both take the file. The lock ends before the live call and the file read, so
        // threads do not wait for each other's requests.
        const std::lock_guard<std::mutex> lock(mutex_);
        std::error_code error;
        // The error_code form returns false when the folder cannot be examined, which sends the
        // request to the live provider instead of throwing.
        if (used_.count(digest) == 0 && fs::is_regular_file(file, error)) {
            used_.insert(digest);
            take_it = true;
        }
    }
    if (!take_it) {
        return live_->synthesize(request, cancelled);
    }
    const Json record = Json::parse(read_file(file), nullptr, false);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the answer is judged, so a failed or unreadable answer adds to the number
        // as well.
        ++batch_takes_;
    }
    if (!record.is_object() || record.contains("error")) {
        return SpeechTake{.failure = "the Gemini batch request failed: " +
                                     (record.is_object() ? record.value("error", "")
                                                         : std::string("unreadable answer")),
                          .from_batch = true};
    }
    try {
        SpeechTake take =
            speech_take_from_answer(parse_gemini_response(record["response"].dump()), cfg_);
        take.from_batch = true;
        return take;
    } catch (const GeminiAnswerError& bad) {
        return SpeechTake{.failure = bad.what(), .from_batch = true};
    }
}

// Makes the same test as synthesize but claims nothing, so asking does not use up the answer. It
// must keep to the same rule as synthesize, because MeteredProvider decides from it whether a
// request costs anything.
bool BatchTakeProvider::holds_answer(const SpeechRequest& request) const {
    const std::string digest = batch_take_digest(cfg_, request);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::error_code error;
    return used_.count(digest) == 0 && fs::is_regular_file(takes_ / (digest + ".json"), error);
}

int BatchTakeProvider::batch_takes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return batch_takes_;
}

}  // namespace quillsong
