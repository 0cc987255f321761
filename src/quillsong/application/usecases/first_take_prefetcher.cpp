/*
 * Runs speech requests ahead of an in-order caller and hands each finished take back when that
 * caller asks for it. submit() queues an entry, a worker thread sends it, a listener thread may
 * then process the take, and synthesize() waits for the current chunk's entry and removes it.
 * Entries, counters and the failure mark are shared under one mutex, and one condition variable
 * announces their changes. Provider calls, the after-take callback and cancel probes run with the
 * mutex released.
 */
#include "quillsong/application/usecases/first_take_prefetcher.h"

#include <chrono>
#include <utility>

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

// A cancel request doesn't notify the condition variable, so a waiting caller wakes at this
// interval to look at its probe.
constexpr auto kProbeInterval = std::chrono::milliseconds(50);

// Both text and style must match, so a retry with the same text but another style gets a fresh
// request.
bool same_request(const SpeechRequest& a, const SpeechRequest& b) {
    return a.text == b.text && a.style == b.style;
}

}  // namespace

FirstTakePrefetcher::FirstTakePrefetcher(TTSProviderProtocol& provider, int workers,
                                         CancelProbe cancelled, AfterTake after_take)
    : provider_(provider), cancelled_(std::move(cancelled)), after_take_(std::move(after_take)) {
    // Zero or a negative count still gives one worker; without it, submitted requests would stay
    // queued and synthesize() would wait for them.
    const int count = workers < 1 ? 1 : workers;
    workers_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        workers_.emplace_back([this] { work(); });
    }
    if (after_take_) {
        listeners_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            listeners_.emplace_back([this] { listen(); });
        }
    }
}

FirstTakePrefetcher::~FirstTakePrefetcher() {
    {
        // Setting the flag under the mutex keeps a thread from missing the wake-up between its
        // check of stop_ and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    for (std::thread& listener : listeners_) {
        listener.join();
    }
}

// Takes the non-recursive mutex itself, so it must not be called with the mutex held.
bool FirstTakePrefetcher::stopping() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            return true;
        }
    }
    return is_cancelled(cancelled_);
}

void FirstTakePrefetcher::submit(int chunk, SpeechRequest request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[chunk];
        // Submitting a chunk again discards its earlier state, take and error.
        entry = Entry{};
        entry.request = std::move(request);
    }
    changed_.notify_all();
}

int FirstTakePrefetcher::unused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 5 requests started and 3 answers taken this gives 2; an error handed to the loop counts
    // as taken.
    return sent_ - used_;
}

void FirstTakePrefetcher::begin_chunk(int chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_chunk_ = chunk;
    // Takes of chunks the loop has passed are of no use any more.
    entries_.erase(entries_.begin(), entries_.lower_bound(chunk));
}

void FirstTakePrefetcher::work() {
    const CancelProbe probe = [this] { return stopping(); };
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        auto next = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.state == State::kQueued &&
                (!first_failed_chunk_ || it->first < *first_failed_chunk_)) {
                next = it;
                break;
            }
        }
        if (stop_) {
            return;
        }
        if (next == entries_.end()) {
            changed_.wait(lock);
            continue;
        }
        const int chunk = next->first;
        next->second.state = State::kRunning;
        ++sent_;
        // Copied because begin_chunk() may erase the entry while the mutex is released.
        const SpeechRequest request = next->second.request;
        lock.unlock();
        SpeechTake take;
        std::exception_ptr error;
        try {
            take = provider_.synthesize(request, probe);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        // Keeps the lowest failure: if chunk 7 fails and then chunk 4, the mark becomes 4, so
        // queued chunks 5 and 6 stay unsent while chunk 3 may still go out.
        if (error && (!first_failed_chunk_ || chunk < *first_failed_chunk_)) {
            first_failed_chunk_ = chunk;
        }
        // Looked up again, since the loop may have passed this chunk meanwhile; its take is then
        // dropped.
        if (auto it = entries_.find(chunk); it != entries_.end()) {
            it->second.take = std::move(take);
            it->second.error = error;
            // A failed take skips the listeners, so its error reaches the loop directly.
            it->second.state = after_take_ && !error ? State::kHeard : State::kDone;
        }
        changed_.notify_all();
    }
}

void FirstTakePrefetcher::listen() {
    const CancelProbe probe = [this] { return stopping(); };
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (stop_) {
            return;
        }
        auto next = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.state == State::kHeard) {
                next = it;
                break;
            }
        }
        if (next == entries_.end()) {
            changed_.wait(lock);
            continue;
        }
        const int chunk = next->first;
        next->second.state = State::kListening;
        SpeechTake take = std::move(next->second.take);
        lock.unlock();
        std::exception_ptr error;
        try {
            after_take_(take, probe);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        // A callback failure holds back later chunks just as a failed speech request does.
        if (error && (!first_failed_chunk_ || chunk < *first_failed_chunk_)) {
            first_failed_chunk_ = chunk;
        }
        if (auto it = entries_.find(chunk); it != entries_.end()) {
            it->second.take = std::move(take);
            it->second.error = error;
            it->second.state = State::kDone;
        }
        changed_.notify_all();
    }
}

SpeechTake FirstTakePrefetcher::synthesize(const SpeechRequest& request,
                                           const CancelProbe& cancelled) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = entries_.find(current_chunk_);
        if (it != entries_.end() && same_request(it->second.request, request)) {
            while (true) {
                it = entries_.find(current_chunk_);
                // A chunk after a failed one is never started; the loop sends it itself.
                const bool skipped = it->second.state == State::kQueued && first_failed_chunk_ &&
                                     current_chunk_ > *first_failed_chunk_;
                if (it->second.state == State::kDone || skipped) {
                    break;
                }
                lock.unlock();
                if (is_cancelled(cancelled)) {
                    throw CancelledError("TTS synthesis cancelled by user");
                }
                lock.lock();
                // A notification sent while the mutex was released is missed, but the time limit
                // bounds the delay.
                changed_.wait_for(lock, kProbeInterval);
            }
            if (it->second.state == State::kDone) {
                // Removing the entry makes the answer single-use: repeating the same request goes
                // to the provider.
                Entry done = std::move(it->second);
                entries_.erase(it);
                ++used_;
                if (done.error) {
                    std::rethrow_exception(done.error);
                }
                return std::move(done.take);
            }
            entries_.erase(it);
        }
    }
    return provider_.synthesize(request, cancelled);
}

std::optional<HeardTake> FirstTakePrefetcher::transcribe(std::string_view pcm,
                                                         std::string_view language,
                                                         const CancelProbe& cancelled) {
    return provider_.transcribe(pcm, language, cancelled);
}

}  // namespace quillsong
