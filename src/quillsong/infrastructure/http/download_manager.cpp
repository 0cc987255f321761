#include "quillsong/infrastructure/http/download_manager.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/http/url.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace quillsong {

namespace {

const Logger kLog("quillsong.update");

constexpr const char* kInvalidUrlMessage = "Download URL is missing or invalid";

struct FileDeleter {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileDeleter>;

bool starts_with_case_insensitive(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && utf8::to_lower(text.substr(0, prefix.size())) == prefix;
}

// Parses "bytes START-END/TOTAL" or "bytes */TOTAL".
struct ContentRange {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> total;
};

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    const std::string trimmed = utf8::trim(text);
    if (trimmed.empty() || trimmed.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

ContentRange parse_content_range(std::string_view value) {
    ContentRange range;
    std::string text = utf8::trim(value);
    if (!starts_with_case_insensitive(text, "bytes")) {
        return range;
    }
    text = utf8::trim(std::string_view(text).substr(5));
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        return range;
    }
    range.total = parse_whole_number(std::string_view(text).substr(slash + 1));
    const std::string_view span = std::string_view(text).substr(0, slash);
    if (const auto dash = span.find('-'); dash != std::string_view::npos) {
        range.start = parse_whole_number(span.substr(0, dash));
    }
    return range;
}

// The state of one request: the answer as the HTTP layer saw it, the open file, the piece being
// filled, and what the callbacks decided.
struct Transfer {
    const DownloadOptions& options;
    const DownloadProgressCallback& progress;
    const CancelProbe& stop_check;
    const std::filesystem::path& dest;
    std::int64_t resume_from = 0;  // n when a range was asked for, else 0

    http::HttpResponse head;    // the final answer's status line and headers
    bool discard_body = false;  // a 416 answer's body
    bool http_error = false;    // an error status: the transfer was aborted
    bool restart = false;       // the range was not honoured as asked; ask again without it
    bool stopped = false;

    FileHandle file;
    std::string piece;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;

    void open_file(bool append) {
        file.reset(quillsong::open_file(dest, append ? "ab" : "wb"));
        if (!file) {
            throw RuntimeError("Cannot write the download file: " + dest.filename().string());
        }
    }

    void write_piece() {
        if (piece.empty()) {
            return;
        }
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size() ||
            std::fflush(file.get()) != 0) {
            throw RuntimeError("Cannot write the download file: " + dest.filename().string());
        }
        downloaded += static_cast<std::int64_t>(piece.size());
        piece.clear();
        if (progress) {
            progress(downloaded, total);
        }
    }

    // The final answer's head, before its first byte (or at its end when it has none). False
    // ends the transfer.
    bool begin_body(const http::HttpResponse& answer) {
        head = answer;
        if (head.status == 416 && resume_from > 0) {
            discard_body = true;
            return true;
        }
        if (head.status < 200 || head.status >= 300) {
            http_error = true;
            return false;
        }
        bool append = false;
        if (resume_from > 0 && head.status == 206) {
            // Appending is right only when the answer starts exactly where the file ends.
            if (parse_content_range(head.header("content-range")).start != resume_from) {
                restart = true;
                return false;
            }
            append = true;
        }
        downloaded = append ? resume_from : 0;
        // An unknown length leaves the total unknown (0) rather than claiming the resumed part.
        total = head.content_length >= 0 ? head.content_length + downloaded : 0;
        open_file(append);
        return true;
    }

    bool receive(std::string_view data) {
        if (is_cancelled(stop_check)) {
            stopped = true;
            return false;
        }
        if (discard_body) {
            return true;
        }
        while (!data.empty()) {
            const std::size_t take = std::min(data.size(), options.piece_size - piece.size());
            piece.append(data.substr(0, take));
            data.remove_prefix(take);
            if (piece.size() == options.piece_size) {
                if (is_cancelled(stop_check)) {
                    stopped = true;
                    return false;
                }
                write_piece();
            }
        }
        return true;
    }
};

// The message an HTTP client gives for an error status, with the address cleaned of secrets.
std::string http_error_message(const http::HttpResponse& head, const std::string& url) {
    const std::string address = http::address_for_log(head.url.empty() ? url : head.url);
    const long status = head.status;
    const char* kind = status >= 500   ? "Server Error"
                       : status >= 400 ? "Client Error"
                                       : "Unexpected Status";
    std::string message = std::to_string(status) + " " + kind + ": ";
    message += head.reason.empty() ? std::string("-") : head.reason;
    return message + " for url: " + address;
}

std::string read_timeout_message(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration<double>(timeout).count();
    char text[96];
    std::snprintf(text, sizeof text, "Read timed out: no data for %g seconds", seconds);
    return text;
}

}  // namespace

bool DownloadManager::is_allowed_url(std::string_view url) {
    return http::is_allowed_address(utf8::trim(url));
}

DownloadEnd DownloadManager::download(const std::string& url,
                                      const std::filesystem::path& dest_path,
                                      const DownloadProgressCallback& progress_callback,
                                      const CancelProbe& stop_check, bool resume) const {
    if (url.empty() || url.find("://") == std::string::npos || !is_allowed_url(url)) {
        throw InvalidArgumentError(kInvalidUrlMessage);
    }
    std::error_code error;
    if (dest_path.has_parent_path()) {
        std::filesystem::create_directories(dest_path.parent_path(), error);
        if (error) {
            throw RuntimeError("Cannot create the download folder: " + error.message());
        }
    }
    if (is_cancelled(stop_check)) {
        return DownloadEnd::kStopped;
    }

    std::int64_t resume_from = 0;
    if (resume) {
        const auto size = std::filesystem::file_size(dest_path, error);
        if (!error && size > 0) {
            resume_from = static_cast<std::int64_t>(size);
        }
    }

    const http::HttpClient client("Quillsong-Updater");
    http::HttpRequest request;
    request.url = utf8::trim(url);
    request.follow_redirects = true;
    request.max_redirects = options_.max_redirects;
    request.connect_timeout = options_.connect_timeout;
    // No whole-request limit: an installer takes as long as it takes, as long as data flows.
    request.stall_timeout = options_.read_timeout;

    // At most two requests: the range request, and once more from zero when the server answered
    // the range with another part of the file or refused it for a file that is not complete.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Transfer transfer{options_, progress_callback, stop_check, dest_path};
        transfer.resume_from = resume_from;
        transfer.piece.reserve(options_.piece_size);
        request.range_from = resume_from > 0 ? resume_from : -1;
        const http::BodyReceiver receiver{
            [&transfer](const http::HttpResponse& head) { return transfer.begin_body(head); },
            [&transfer](std::string_view data) { return transfer.receive(data); }};

        const http::HttpResult result = client.perform(request, stop_check, &receiver);

        if (transfer.stopped || result.failure == http::HttpFailure::kCancelled) {
            return DownloadEnd::kStopped;
        }
        if (transfer.restart) {
            kLog.warning(
                "The server answered the range request with another range; starting "
                "again from zero");
            resume_from = 0;
            continue;
        }
        if (transfer.http_error) {
            throw RuntimeError(http_error_message(transfer.head, url));
        }
        if (!result.answered()) {
            // What arrived before the break is sound data in order: keep it for the next resume.
            if (transfer.file && !transfer.piece.empty()) {
                transfer.write_piece();
            }
            if (result.failure == http::HttpFailure::kStalled) {
                throw RuntimeError(read_timeout_message(options_.read_timeout));
            }
            throw RuntimeError(result.detail);
        }
        if (transfer.discard_body) {
            // 416: the server has nothing after byte n. That is the end when the file already
            // holds the whole installer; otherwise the file is not what the server has.
            if (parse_content_range(transfer.head.header("content-range")).total == resume_from) {
                if (progress_callback) {
                    progress_callback(resume_from, resume_from);
                }
                return DownloadEnd::kCompleted;
            }
            kLog.warning("The server refused the range request; starting again from zero");
            resume_from = 0;
            continue;
        }
        if (!transfer.piece.empty()) {
            if (is_cancelled(stop_check)) {
                return DownloadEnd::kStopped;
            }
            transfer.write_piece();
        }
        if (transfer.file) {
            std::FILE* file = transfer.file.release();
            if (std::fclose(file) != 0) {
                throw RuntimeError("Cannot write the download file: " +
                                   dest_path.filename().string());
            }
        }
        return DownloadEnd::kCompleted;
    }
    throw RuntimeError("The server did not answer the download request consistently");
}

bool DownloadManager::verify_sha256(const std::filesystem::path& file_path,
                                    std::string_view expected) {
    const std::string wanted = utf8::to_lower(utf8::trim(expected));
    if (wanted.empty()) {
        return false;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file_path, error)) {
        return false;
    }
    // sha256_file reads in blocks of HASH_BLOCK_SIZE, so the installer is never held whole.
    return sha256_file(file_path.string()) == wanted;
}

}  // namespace quillsong
