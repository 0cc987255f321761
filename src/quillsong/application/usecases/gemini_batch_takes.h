#pragma once

// The first takes of a narration batch through the Gemini Batch API: every chunk's first request
// goes to the API as one job (per speech model), at half the price of ordinary requests, and the
// answers are kept in the batch's output folder for the runs to take as their first attempts.
//
// A job is submitted once for the whole batch. Its name is written into batch.json ("gemini_batch"
// "jobs") as soon as the API returns it - and before that the job is announced there with its
// display name, so a process that died between the two finds its job again in the API's list
// instead of submitting another. Any process of the batch (a restart, another worker) then keeps
// polling the recorded job, with a wait that grows from `poll_first` by `poll_growth` up to
// `poll_max`. When it succeeded, the results are written to "<output>/gemini_batch/takes/<request
// digest>.json" (the answer as the API gave it, or the error of that request); a job that failed,
// was cancelled or expired is recorded with its error, and its chunks are made with ordinary
// requests instead.
//
// BatchTakeProvider answers a run's request from those files when one holds the answer to exactly
// that request (model, voice, text, style) - once per run - and sends every other request (the
// repairs of takes that fail their checks, chunks without a batch answer) to the live provider.
// The answers go through the same checks as live answers: an answer without usable audio is a
// failed attempt; bad audio is judged by the repair loop like any take.
//
// Threads: prepare_gemini_batch blocks the calling thread (polling sleeps there); the provider
// may be called from several threads at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quillsong/application/services/tts_provider.h"
#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/speech_request.h"

namespace quillsong {

// The digest a batch answer is filed under: SHA-256 of the model, voice and request.
std::string batch_take_digest(const config::TTSConfig& cfg, const SpeechRequest& request);

// The first requests of one document's chunks that still need an answer.
struct BatchTakeRequests {
    std::string document_id;
    config::TTSConfig cfg;
    std::vector<std::pair<int, SpeechRequest>> chunks;  // chunk number (1-based), request
};

struct GeminiBatchPolling {
    std::chrono::milliseconds first{5000};
    double growth = 1.5;
    std::chrono::milliseconds max{60000};
    std::size_t inline_limit_bytes = 20u * 1000u * 1000u;  // larger jobs go as a file
};

// Makes sure the batch's job exists (submitting it when batch.json has none, with the requests
// `collect` returns) and has ended, and that the answers of a succeeded job are on disk. `report`
// gets one line per event (submitted, state changes, results, failure). Throws CancelledError when
// `cancelled` says so while waiting, RuntimeError for the API's errors (creating or polling the
// job) and the batch folder's errors.
void prepare_gemini_batch(const std::filesystem::path& output_dir, const std::string& worker,
                          const std::function<std::vector<BatchTakeRequests>()>& collect,
                          const GeminiBatchPolling& polling, const CancelProbe& cancelled,
                          const std::function<void(const std::string&)>& report);

class BatchTakeProvider : public TTSProviderProtocol {
  public:
    BatchTakeProvider(std::filesystem::path output_dir, config::TTSConfig cfg,
                      std::unique_ptr<TTSProviderProtocol> live);

    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override;
    // A batch answer to exactly this request is on disk and this run has not taken it yet.
    bool holds_answer(const SpeechRequest& request) const override;

    // How many takes came from the batch's answers.
    int batch_takes() const;

  private:
    std::filesystem::path takes_;
    config::TTSConfig cfg_;
    std::unique_ptr<TTSProviderProtocol> live_;
    mutable std::mutex mutex_;
    std::set<std::string> used_;
    int batch_takes_ = 0;
};

}  // namespace quillsong
