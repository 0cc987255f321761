#pragma once

// A loopback HTTP server that serves one installer file at "/installer.exe", for the update
// download tests. It can honour or ignore Range requests, send slowly, break the connection after
// some bytes, stall until released, answer with an error status or redirect elsewhere. Every
// request's Range header is recorded.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::testing {

class FakeDownloadServer {
  public:
    struct Behaviour {
        bool ranges = true;                 // answer "Range: bytes=N-" with 206 (false: ignore it)
        std::size_t fail_after_bytes = 0;   // break the connection after this many body bytes
        std::size_t stall_after_bytes = 0;  // stop sending after this many until release()
        bool stall_before_answer = false;   // send nothing at all until release()
        std::chrono::milliseconds delay_per_block{0};  // pause before each block of 64 KiB
        int status = 200;         // another status answers with a short text body
        std::string redirect_to;  // answer 302 with this Location
    };

    explicit FakeDownloadServer(std::string content);
    ~FakeDownloadServer();
    FakeDownloadServer(const FakeDownloadServer&) = delete;
    FakeDownloadServer& operator=(const FakeDownloadServer&) = delete;

    void set_behaviour(const Behaviour& behaviour);
    std::string url(const std::string& path = "/installer.exe") const;
    // The Range header of every request so far, in order ("" when a request had none).
    std::vector<std::string> range_headers() const;
    // Lets stalled answers end (they break their connection).
    void release();

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable released_changed;
        bool released = false;
    };

    void handle(const httplib::Request& request, httplib::Response& response);

    std::string content_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<std::string> range_headers_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace quillsong::testing
