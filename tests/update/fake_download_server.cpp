/*
 * Answers requests from one in-memory string, in the way the current Behaviour decides. A
 * background thread runs the HTTP loop from construction to destruction. For each request handle()
 * copies the behaviour, records the Range header and picks a redirect, error or file answer, after
 * a stall if one is set. The library then pulls the file body block by block through a callback,
 * after handle() has returned. One mutex guards the behaviour and the recorded headers; a separate
 * shared state lets release() wake waiting answers.
 */
#include "fake_download_server.h"

#include <algorithm>
#include <stdexcept>

namespace quillsong::testing {

namespace {

constexpr std::size_t kBlock = 65536;

}  // namespace

FakeDownloadServer::FakeDownloadServer(std::string content) : content_(std::move(content)) {
    server_.Get("/installer.exe",
                [this](const httplib::Request& request, httplib::Response& response) {
                    handle(request, response);
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the fake download server cannot bind");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the loop runs, so that a destructor called soon after does not call stop()
    // before there is a loop to end.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FakeDownloadServer::~FakeDownloadServer() {
    // Release comes first, since a stalled answer could otherwise hold up the shutdown for as long
    // as 30 seconds.
    release();
    server_.stop();
    thread_.join();
}

void FakeDownloadServer::set_behaviour(const Behaviour& behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
}

std::string FakeDownloadServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakeDownloadServer::range_headers() const {
    std::lock_guard lock(mutex_);
    return range_headers_;
}

void FakeDownloadServer::release() {
    {
        std::lock_guard lock(shared_->mutex);
        // Nothing sets this back to false, so after one release() later stalls end at once too.
        shared_->released = true;
    }
    shared_->released_changed.notify_all();
}

void FakeDownloadServer::handle(const httplib::Request& request, httplib::Response& response) {
    Behaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        behaviour = behaviour_;
        range_headers_.push_back(request.get_header_value("Range"));
    }
    // The library would cut the body to the asked range by itself; this server decides alone,
    // so that it can also behave like one that ignores ranges.
    const httplib::Ranges ranges = request.ranges;
    const_cast<httplib::Request&>(request).ranges.clear();

    // After this wait the request goes on to the cases below and gets an ordinary answer.
    if (behaviour.stall_before_answer) {
        std::unique_lock lock(shared_->mutex);
        shared_->released_changed.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return shared_->released; });
    }
    if (!behaviour.redirect_to.empty()) {
        response.status = 302;
        response.set_header("Location", behaviour.redirect_to);
        return;
    }
    if (behaviour.status != 200) {
        response.status = behaviour.status;
        response.set_content("no installer here", "text/plain");
        return;
    }

    std::size_t offset = 0;
    response.status = 200;
    // Only the start of a single range counts; its end is ignored. With 1000000 bytes,
    // "bytes=100000-" gives 206 and "bytes 100000-999999/1000000", while "bytes=1000000-" gives
    // 416.
    if (behaviour.ranges && ranges.size() == 1 && ranges[0].first >= 0) {
        offset = static_cast<std::size_t>(ranges[0].first);
        const std::string size = std::to_string(content_.size());
        if (offset >= content_.size()) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + size);
            return;
        }
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                 std::to_string(content_.size() - 1) + "/" + size);
    }

    const std::string* content = &content_;
    // The callback outlives this call, so it holds copies and a shared pointer instead of
    // references to locals.
    std::shared_ptr<Shared> shared = shared_;
    response.set_content_provider(
        content_.size() - offset, "application/octet-stream",
        [content, offset, behaviour, shared](std::size_t sent, std::size_t length,
                                             httplib::DataSink& sink) {
            // The count covers the body bytes of this answer, without offset. Returning false
            // makes the library drop the connection.
            if (behaviour.fail_after_bytes > 0 && sent >= behaviour.fail_after_bytes) {
                return false;
            }
            if (behaviour.stall_after_bytes > 0 && sent >= behaviour.stall_after_bytes) {
                std::unique_lock lock(shared->mutex);
                shared->released_changed.wait_for(lock, std::chrono::seconds(30),
                                                  [&] { return shared->released; });
                return false;
            }
            if (behaviour.delay_per_block.count() > 0) {
                std::this_thread::sleep_for(behaviour.delay_per_block);
            }
            std::size_t block = std::min(kBlock, length);
            for (std::size_t limit : {behaviour.fail_after_bytes, behaviour.stall_after_bytes}) {
                if (limit > 0) {
                    // This cannot wrap below zero, because sent >= limit has already returned
                    // above. A limit of 300000 gives four blocks of 65536 bytes and one of 37856.
                    block = std::min(block, limit - sent);
                }
            }
            return sink.write(content->data() + offset + sent, block);
        });
}

}  // namespace quillsong::testing
