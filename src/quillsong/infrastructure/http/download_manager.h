#pragma once

// Resumable download of one file over HTTP(S) through the HTTP layer, and the SHA-256 check of the
// result.
//
// The body is streamed to the target file in pieces of 262144 bytes (the last one may be
// shorter); after each piece is written the progress callback receives (downloaded, total). With
// resume on and a non-empty target file of n bytes, only the rest is asked for ("Range:
// bytes=n-"): a 206 answer is appended, any other successful answer rewrites the file from the
// beginning (a server that ignores ranges), and a 416 answer whose Content-Range names exactly n
// bytes means the file is already complete.
//
// The request goes through the HTTP layer (http_client.h), so its address rule holds for the
// address and for every redirect: "https://", or plain "http://" only to this machine. TLS
// certificates are always verified. Connecting, and each wait for data, time out after 30 s of
// silence (not the whole download).
//
// Threads: a DownloadManager holds only its options; download() runs on the calling thread and
// calls the callbacks on it. The stop check may read flags set from other threads (atomics); it is
// asked between pieces and about every 0.1 s while the connection waits for data.

#include "quillsong/common/cancel.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillsong {

// (bytes downloaded so far including a resumed part, total expected; 0 when unknown)
using DownloadProgressCallback = std::function<void(std::int64_t downloaded, std::int64_t total)>;

struct DownloadOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Longest wait without any data once connected.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    std::size_t piece_size = 262144;
    long max_redirects = 10;
};

// How a download call ended (errors are thrown instead).
enum class DownloadEnd {
    kCompleted,  // the whole body is in the file
    kStopped,    // the stop check answered true; the file keeps what was written before
};

class DownloadManager {
  public:
    static constexpr std::size_t CHUNK_SIZE = 262144;
    static constexpr std::size_t HASH_BLOCK_SIZE = 1048576;
    static constexpr int TIMEOUT_SECONDS = 30;

    DownloadManager() = default;
    explicit DownloadManager(DownloadOptions options) : options_(options) {}

    // Streams `url` into `dest_path` (its folder is created with parents). Throws
    // InvalidArgumentError "Download URL is missing or invalid" for an address that is empty,
    // lacks "://" or breaks the address rule; RuntimeError with the HTTP client's message
    // for an HTTP error status ("404 Client Error: Not Found for url: ..."), a time-out or a
    // broken connection (what arrived before the break stays in the file, for the next resume);
    // RuntimeError when the file cannot be written. Exceptions thrown by the callbacks pass
    // through unchanged.
    DownloadEnd download(const std::string& url, const std::filesystem::path& dest_path,
                         const DownloadProgressCallback& progress_callback,
                         const CancelProbe& stop_check, bool resume = true) const;

    // True when the file's SHA-256 (read in blocks of 1048576 bytes) equals `expected` trimmed
    // and lower-cased. An empty expectation or a missing file is never verified.
    static bool verify_sha256(const std::filesystem::path& file_path, std::string_view expected);

    // The address rule of the HTTP layer (http::is_allowed_address) for the trimmed address:
    // "https://" anywhere, plain "http://" only to 127.0.0.1, localhost or [::1].
    static bool is_allowed_url(std::string_view url);

  private:
    DownloadOptions options_;
};

}  // namespace quillsong
