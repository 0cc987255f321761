#pragma once

// UrlToTextService: the spoken words of an online video as text. YouTube and Facebook are
// supported. A YouTube video's transcript (its subtitles, through yt-dlp) is tried first; when it
// has none, the video's audio is downloaded and transcribed by a Gemini model (FileImportService)
// and adapted to the selected language. Facebook videos always take the download way.
//
//   UrlToTextService service;
//   UrlExtractResult result = service.extract("https://youtu.be/dQw4w9WgXcQ", {"km", "en"});
//   // result.method is "transcript" or "audio_fallback"
//
// Addresses: trimmed; only http and https addresses whose host (lower case, without port and
// user information) is one of the YouTube hosts (youtube.com, www., m., youtu.be) or Facebook
// hosts (facebook.com, www., m., web., fb.com, www.fb.com, fb.watch). A YouTube address is reduced
// to its 11-character video id and yt-dlp is given the canonical watch address built from it; a
// Facebook address is given to yt-dlp as it is, after "--".
//
// Downloads land in a new private folder in the system's temporary folder ("quillsong_yt_..." or
// "quillsong_fb_..."), which is always removed; only a regular file inside that folder is ever
// read, whatever path the downloader reports.
//
// Errors: InvalidArgumentError "URL is required" and "Unsupported URL. Currently YouTube and
// Facebook video URLs are supported."; RuntimeError "Transcript unavailable. <kind>: <message>"
// (fallback not allowed), "No transcript text found for this YouTube video.", "Downloaded media
// file not found in <folder>. Expected path: <path>", "Audio fallback produced empty
// transcription" / "Audio download produced empty transcription"; FallbackError when both the
// transcript and the fallback failed; errors of yt-dlp (VideoToolError), of the import and of the
// adaptation pass through. There is no cancellation: a call runs until it ends.
//
// Threads: stateless; runs on the URL worker's thread. Temporary folders are private to a call.

#include "quillsong/application/dto/url_extract_result.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/providers/ytdlp_client.h"

#include <optional>
#include <string>
#include <vector>

namespace quillsong {

// One failure carried by FallbackError: its kind name and message.
struct CarriedError {
    std::string kind;
    std::string message;
    std::string text() const { return kind + ": " + message; }
};

// Both ways failed for a YouTube video. The message is "Transcript error: <kind>: <message>",
// a line break, "Fallback error: <kind>: <message>".
class FallbackError : public RuntimeError {
  public:
    FallbackError(CarriedError transcript_error, CarriedError fallback_error);
    const char* kind_name() const noexcept override { return "FallbackError"; }
    const CarriedError& transcript_error() const { return transcript_error_; }
    const CarriedError& fallback_error() const { return fallback_error_; }

  private:
    CarriedError transcript_error_;
    CarriedError fallback_error_;
};

struct UrlToTextOptions {
    YtDlpOptions ytdlp;
    FileImportOptions import;  // the transcription of downloaded audio, and the adaptation
};

// The parts of an address the service looks at. `host` is lower case, without port and user
// information; empty when the address has no "scheme://host" part.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    std::string path;
    std::string query;
};
UrlParts parse_url(const std::string& url);

class UrlToTextService {
  public:
    explicit UrlToTextService(UrlToTextOptions options = {});

    UrlExtractResult extract(const std::string& url, const std::vector<std::string>& languages = {},
                             bool allow_fallback = true) const;

    // Trimmed, lower-cased, without empty codes and repeats; "km", "th", "en" when nothing is left.
    static std::vector<std::string> normalize_languages(const std::vector<std::string>& languages);

    static bool is_youtube_host(const std::string& host);
    static bool is_facebook_host(const std::string& host);

    // The video id of a YouTube address (short link, "/watch?v=", or "/live/", "/embed/",
    // "/shorts/" followed by the id), when it matches the id rule: 11 characters of A-Z, a-z,
    // 0-9, "_" and "-".
    static std::optional<std::string> youtube_video_id(const std::string& url);

  private:
    std::string download_and_transcribe(const std::string& video_url, const char* prefix,
                                        const char* empty_message) const;

    UrlToTextOptions options_;
};

}  // namespace quillsong
