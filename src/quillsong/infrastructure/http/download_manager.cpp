#include "quillsong/infrastructure/http/download_manager.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/http/curl_common.h"

#include <curl/curl.h>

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
using http::CurlHandle;
using FileHandle = std::unique_ptr<std::FILE, FileDeleter>;

bool starts_with_case_insensitive(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && utf8::to_lower(text.substr(0, prefix.size())) == prefix;
}

// The address without user information, query and fragment, for messages: signed download
// addresses carry their credentials there.
std::string address_for_message(std::string_view url) {
    std::string_view rest = url;
    std::string scheme;
    if (const auto pos = rest.find("://"); pos != std::string_view::npos) {
        scheme = std::string(rest.substr(0, pos + 3));
        rest.remove_prefix(pos + 3);
    }
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    const auto authority_end = rest.find('/');
    const std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return scheme + std::string(rest);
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

// The state of one request: the answer's status and headers, the open file, the piece being
// filled, and what the callbacks decided.
struct Transfer {
    const DownloadOptions& options;
    const DownloadProgressCallback& progress;
    const CancelProbe& stop_check;
    const std::filesystem::path& dest;
    CURL* curl = nullptr;
    std::int64_t resume_from = 0;  // n when a range was asked for, else 0

    // The latest response's status line and headers (redirects start a new response).
    long status = 0;
    std::string reason;
    std::string content_range;

    bool body_started = false;
    bool discard_body = false;  // a 416 answer's body
    bool http_error = false;    // an error status: the transfer was aborted
    bool restart = false;       // the range was not honoured as asked; ask again without it
    bool stopped = false;
    bool read_timed_out = false;
    std::exception_ptr error;

    // The read time-out clock: started once the connection stands, restarted by every byte.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_data;
    curl_off_t last_received = 0;

    void note_data() { last_data = Clock::now(); }

    FileHandle file;
    std::string piece;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;

    void open_file(bool append) {
        file.reset(std::fopen(dest.c_str(), append ? "ab" : "wb"));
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

    // Called with the first bytes of the final answer's body. False aborts the transfer.
    bool begin_body() {
        body_started = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 416 && resume_from > 0) {
            discard_body = true;
            return true;
        }
        if (status < 200 || status >= 300) {
            http_error = true;
            return false;
        }
        bool append = false;
        if (resume_from > 0 && status == 206) {
            // Appending is right only when the answer starts exactly where the file ends.
            if (parse_content_range(content_range).start != resume_from) {
                restart = true;
                return false;
            }
            append = true;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        downloaded = append ? resume_from : 0;
        // An unknown length leaves the total unknown (0) rather than claiming the resumed part.
        total = length >= 0 ? static_cast<std::int64_t>(length) + downloaded : 0;
        open_file(append);
        return true;
    }

    bool receive(const char* data, std::size_t size) {
        note_data();
        if (is_cancelled(stop_check)) {
            stopped = true;
            return false;
        }
        if (!body_started && !begin_body()) {
            return false;
        }
        if (discard_body) {
            return true;
        }
        while (size > 0) {
            const std::size_t take = std::min(size, options.piece_size - piece.size());
            piece.append(data, take);
            data += take;
            size -= take;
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

    void header_line(std::string_view line) {
        note_data();
        if (starts_with_case_insensitive(line, "http/")) {
            // "HTTP/1.1 404 Not Found": a new response begins (after a redirect, say).
            status = 0;
            reason.clear();
            content_range.clear();
            const std::string trimmed = utf8::trim(line);
            const auto first = trimmed.find(' ');
            if (first != std::string::npos) {
                const auto second = trimmed.find(' ', first + 1);
                if (second != std::string::npos) {
                    reason = trimmed.substr(second + 1);
                }
            }
        } else if (starts_with_case_insensitive(line, "content-range:")) {
            content_range = utf8::trim(line.substr(14));
        }
    }
};

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return transfer->receive(data, size * count) ? size * count : 0;
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        transfer->header_line(std::string_view(data, size * count));
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return size * count;
}

// Called when the connection stands, right before the request is sent (also on redirects).
int prereq_callback(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->note_data();
    return CURL_PREREQFUNC_OK;
}

// Called about once a second even while no data arrives, so a stop is noticed during a stall.
int xferinfo_callback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        if (is_cancelled(transfer->stop_check)) {
            transfer->stopped = true;
            return 1;
        }
        if (received != transfer->last_received) {
            transfer->last_received = received;
            transfer->note_data();
        } else if (transfer->last_data &&
                   Transfer::Clock::now() - *transfer->last_data > transfer->options.read_timeout) {
            transfer->read_timed_out = true;
            return 1;
        }
    } catch (...) {
        transfer->error = std::current_exception();
        return 1;
    }
    return 0;
}

// The message an HTTP client gives for an error status, with the address cleaned of secrets.
std::string http_error_message(const Transfer& transfer, const std::string& url) {
    const char* effective = nullptr;
    curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string address = address_for_message(effective ? effective : url);
    const long status = transfer.status;
    const char* kind = status >= 500   ? "Server Error"
                       : status >= 400 ? "Client Error"
                                       : "Unexpected Status";
    std::string message = std::to_string(status) + " " + kind + ": ";
    message += transfer.reason.empty() ? std::string("-") : transfer.reason;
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
    const std::string text = utf8::trim(url);
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.size() > scheme.size() && starts_with_case_insensitive(text, scheme)) {
            return true;
        }
    }
    return false;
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
    http::ensure_curl_initialised();

    std::int64_t resume_from = 0;
    if (resume) {
        const auto size = std::filesystem::file_size(dest_path, error);
        if (!error && size > 0) {
            resume_from = static_cast<std::int64_t>(size);
        }
    }

    // At most two requests: the range request, and once more from zero when the server answered
    // the range with another part of the file or refused it for a file that is not complete.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CurlHandle curl(curl_easy_init());
        if (!curl) {
            throw RuntimeError("Cannot start the download");
        }
        Transfer transfer{options_, progress_callback, stop_check, dest_path};
        transfer.curl = curl.get();
        transfer.resume_from = resume_from;
        transfer.piece.reserve(options_.piece_size);
        char error_buffer[CURL_ERROR_SIZE] = {0};

        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        http::set_safe_transfer_options(h);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
        // "No data for the read time-out": below one byte per second for that long.
        // The read time-out (the longest silence once connected) is kept by the callbacks.
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_callback);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
        curl_easy_setopt(
            h, CURLOPT_BUFFERSIZE,
            static_cast<long>(std::min<std::size_t>(options_.piece_size, CURL_MAX_READ_SIZE)));
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillsong-Updater");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_callback);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        const std::string range = std::to_string(resume_from) + "-";
        if (resume_from > 0) {
            curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        }

        const CURLcode code = curl_easy_perform(h);

        if (transfer.error) {
            std::rethrow_exception(transfer.error);
        }
        if (transfer.stopped) {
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
            throw RuntimeError(http_error_message(transfer, url));
        }
        if (code != CURLE_OK) {
            // What arrived before the break is sound data in order: keep it for the next resume.
            if (transfer.file && !transfer.piece.empty()) {
                transfer.write_piece();
            }
            if (transfer.read_timed_out) {
                throw RuntimeError(read_timeout_message(options_.read_timeout));
            }
            const std::string detail =
                error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
            throw RuntimeError(detail);
        }
        if (!transfer.body_started) {
            // An answer without a body: judge it by its status alone.
            transfer.status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
            if (transfer.status == 416 && resume_from > 0) {
                transfer.discard_body = true;
            } else if (transfer.status < 200 || transfer.status >= 300) {
                throw RuntimeError(http_error_message(transfer, url));
            } else if (!(resume_from > 0 && transfer.status == 206)) {
                transfer.open_file(false);
            }
        }
        if (transfer.discard_body) {
            // 416: the server has nothing after byte n. That is the end when the file already
            // holds the whole installer; otherwise the file is not what the server has.
            if (parse_content_range(transfer.content_range).total == resume_from) {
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
