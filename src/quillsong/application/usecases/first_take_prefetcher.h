#pragma once

// FirstTakePrefetcher: sends the first request of the chunks ahead of a run's in-order loop, on a
// fixed pool of worker threads, so that several speech requests are in flight while the loop
// still decides about every chunk in chunk order.
//
// A chunk's first request depends only on its text and place (prompt, continuity context), never
// on what the chunks before it left behind; its retries do (the run's voice, prompt memory and
// length prior). So the loop submits first requests ahead of itself, and asks this object - as its
// provider - for every take of the chunk it works on: the chunk's first request is answered from
// the prefetched take (waiting for it when it is still out), every other request is sent at once
// on the calling thread. With the same answers the loop therefore makes exactly the decisions, and
// the files, of a run that sends one request after another.
//
//   FirstTakePrefetcher prefetch(provider, 8, probe);
//   prefetch.submit(3, first_request_of_chunk_3);
//   prefetch.begin_chunk(3);
//   SpeechTake take = prefetch.synthesize(first_request_of_chunk_3, probe);  // the prefetched take
//
// Errors: a prefetched request's error (quota, a refused request) is thrown when the loop asks
// for that take; once one request failed, no request of a later chunk is started. A stop (the
// probe) aborts every request in flight; the destructor stops and joins the workers, which takes
// about as long as the HTTP layer needs to see a stop (0.1 s).
//
// Threads: submit, begin_chunk and synthesize are called on the run's thread; the workers call
// the wrapped provider (which must allow calls from several threads at once) and the probe.

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quillsong/application/services/tts_provider.h"
#include "quillsong/common/cancel.h"

namespace quillsong {

class FirstTakePrefetcher : public TTSProviderProtocol {
  public:
    // Told about each take a worker got, before the loop sees it, on a listener thread of its
    // own (as many as workers), so the worker goes on to the next speech request meanwhile; may
    // fill the take's `heard` (the listening check of the take, in flight beside the speech
    // requests instead of after them).
    using AfterTake = std::function<void(SpeechTake& take, const CancelProbe& cancelled)>;

    // `provider` is borrowed for the object's lifetime; `workers` (1 or more) threads start now.
    FirstTakePrefetcher(TTSProviderProtocol& provider, int workers, CancelProbe cancelled,
                        AfterTake after_take = {});
    ~FirstTakePrefetcher() override;
    FirstTakePrefetcher(const FirstTakePrefetcher&) = delete;
    FirstTakePrefetcher& operator=(const FirstTakePrefetcher&) = delete;

    // Queues chunk `chunk`'s first request; the lowest queued chunk goes out first.
    void submit(int chunk, SpeechRequest request);
    // The chunk the loop works on from now; its submitted request is the one answered from the
    // prefetch (once).
    void begin_chunk(int chunk);

    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override;
    // The wrapped provider's, on the calling thread.
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override;

    // Requests this object sent whose answers no chunk took (their chunk's first request turned
    // out different, or the loop passed the chunk): so far, and counting those still in flight.
    int unused() const;

  private:
    enum class State { kQueued, kRunning, kHeard, kListening, kDone };
    struct Entry {
        SpeechRequest request;
        State state = State::kQueued;
        SpeechTake take;
        std::exception_ptr error;
    };

    void work();
    void listen();
    bool stopping() const;

    TTSProviderProtocol& provider_;
    CancelProbe cancelled_;
    AfterTake after_take_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Entry> entries_;
    int current_chunk_ = 0;
    int sent_ = 0;  // requests started by the workers
    int used_ = 0;  // of them, answers the loop took
    std::optional<int> first_failed_chunk_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::vector<std::thread> listeners_;
};

}  // namespace quillsong
