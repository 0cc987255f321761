/*
 * Turns the address of a YouTube or Facebook video into text. A Facebook video is always
 * downloaded as audio and transcribed. For YouTube the published transcript is tried first and the
 * audio route only if that fails and the caller allows it; when both fail, one error carries both
 * reasons. The address is first split into parts, and its host and video id decide the route
 * before anything is fetched. Downloads go into temporary folders that live only as long as the
 * step using them, so their contents must be read before that step returns.
 */
#include "quillsong/application/services/url_to_text_service.h"

#include "quillsong/application/services/text_adaptation_service.h"
#include "quillsong/common/form_decode.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quillsong {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsupportedUrl =
    "Unsupported URL. Currently YouTube and Facebook video URLs are supported.";

bool is_video_id(const std::string& text) {
    if (text.size() != 11) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// The first non-empty value of a query parameter.
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
    // Pairs may be separated by "&" or ";", so both are split. Names are decoded before they are
    // compared. An empty value is passed over, so "v=&v=abc" gives "abc", and a piece without "="
    // is ignored.
    for (const auto& pair : utf8::split(query, "&")) {
        for (const auto& piece : utf8::split(pair, ";")) {
            const auto equals = piece.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            if (form_decode(piece.substr(0, equals)) == name) {
                std::string value = form_decode(piece.substr(equals + 1));
                if (!value.empty()) {
                    return value;
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> segments;
    for (auto& segment : utf8::split(path, "/")) {
        // Dropping empty segments makes doubled and trailing slashes harmless: "//live//x/" gives
        // "live" and "x".
        if (!segment.empty()) {
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

// The downloaded file: the reported path when it is a regular file directly inside the folder,
// otherwise the first media file of the folder in name order. Symbolic links are never followed,
// so nothing outside the folder is read.
std::optional<fs::path> find_download(const fs::path& folder, const std::string& planned) {
    static const char* kMediaExtensions[] = {".m4a", ".mov", ".mp3",  ".mp4",
                                             ".ogg", ".wav", ".flac", ".webm"};
    std::error_code error;
    // Both sides of the later comparison are made canonical, because the temporary folder may
    // itself be reached through a symbolic link and plain path texts would then differ. If this
    // fails, the reported path is not used and the folder is searched.
    const fs::path root = fs::canonical(folder, error);
    if (!planned.empty() && !error) {
        fs::path candidate(planned);
        if (candidate.is_relative()) {
            candidate = folder / candidate;
        }
        const fs::path parent = fs::weakly_canonical(candidate.parent_path(), error);
        // Only the parent is resolved. The file itself is examined with symlink_status, which
        // reports a link as a link, so a link in the file's place is refused.
        if (!error && parent == root &&
            fs::symlink_status(candidate, error).type() == fs::file_type::regular) {
            return root / candidate.filename();
        }
    }
    std::vector<fs::path> media;
    // If the folder cannot be opened, the error code form gives an empty range and the function
    // returns nothing.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string suffix = utf8::to_lower(entry.path().extension().string());
        const bool accepted = std::find_if(std::begin(kMediaExtensions), std::end(kMediaExtensions),
                                           [&suffix](const char* extension) {
                                               return suffix == extension;
                                           }) != std::end(kMediaExtensions);
        if (accepted && entry.symlink_status().type() == fs::file_type::regular) {
            media.push_back(entry.path());
        }
    }
    if (media.empty()) {
        return std::nullopt;
    }
    // A directory is listed in no fixed order, so sorting makes the choice the same on each run
    // over the same files.
    std::sort(media.begin(), media.end());
    return media.front();
}

CarriedError carried(const std::exception& error) {
    return {error_kind_name(error), error.what()};
}

}  // namespace

// The base class is initialised before the members, so the message is built from both errors
// before they are moved away.
FallbackError::FallbackError(CarriedError transcript_error, CarriedError fallback_error)
    : RuntimeError("Transcript error: " + transcript_error.text() +
                   "\nFallback error: " + fallback_error.text()),
      transcript_error_(std::move(transcript_error)),
      fallback_error_(std::move(fallback_error)) {}

UrlParts parse_url(const std::string& url) {
    UrlParts parts;
    std::string rest = url;
    const auto fragment = rest.find('#');
    if (fragment != std::string::npos) {
        rest.erase(fragment);
    }
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
    const auto colon = rest.find(':');
    if (colon != std::string::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        parts.scheme = utf8::to_lower(rest.substr(0, colon));
        rest.erase(0, colon + 1);
    }
    const auto question = rest.find('?');
    if (question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.erase(question);
    }
    // Only a text with "//" here has a host. "youtube.com/watch" therefore becomes a path with no
    // host and no scheme, and extract refuses it as unsupported.
    if (utf8::starts_with(rest, "//")) {
        const auto slash = rest.find('/', 2);
        std::string authority =
            rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        parts.path = slash == std::string::npos ? std::string() : rest.substr(slash);
        const auto at = authority.rfind('@');
        if (at != std::string::npos) {
            authority.erase(0, at + 1);
        }
        // An IPv6 address holds colons of its own, so it is cut after the closing bracket instead
        // of at the first colon: "[::1]:80" gives "[::1]".
        if (utf8::starts_with(authority, "[")) {
            const auto close = authority.find(']');
            authority =
                authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
        } else {
            const auto port = authority.find(':');
            if (port != std::string::npos) {
                authority.erase(port);
            }
        }
        parts.host = utf8::to_lower(authority);
    } else {
        parts.path = rest;
    }
    return parts;
}

UrlToTextService::UrlToTextService(UrlToTextOptions options) : options_(std::move(options)) {}

std::vector<std::string> UrlToTextService::normalize_languages(
    const std::vector<std::string>& languages) {
    std::vector<std::string> out;
    for (const auto& code : languages) {
        std::string clean = utf8::to_lower(utf8::trim(code));
        // Order is kept, since it comes from the caller, and a repeat is dropped after cleaning: "
        // EN", "th", "en" gives "en", "th". If nothing usable is left, the default list below is
        // returned, so the result is never empty.
        if (!clean.empty() && std::find(out.begin(), out.end(), clean) == out.end()) {
            out.push_back(std::move(clean));
        }
    }
    if (out.empty()) {
        out = {"km", "th", "en"};
    }
    return out;
}

// The host must equal a listed name exactly and already be in lower case, as parse_url leaves it.
// Other subdomains, such as music.youtube.com, are not accepted.
bool UrlToTextService::is_youtube_host(const std::string& host) {
    return host == "youtube.com" || host == "www.youtube.com" || host == "m.youtube.com" ||
           host == "youtu.be";
}

bool UrlToTextService::is_facebook_host(const std::string& host) {
    return host == "facebook.com" || host == "www.facebook.com" || host == "m.facebook.com" ||
           host == "web.facebook.com" || host == "fb.com" || host == "www.fb.com" ||
           host == "fb.watch";
}

std::optional<std::string> UrlToTextService::youtube_video_id(const std::string& url) {
    const UrlParts parts = parse_url(url);
    if ((parts.scheme != "http" && parts.scheme != "https") || !is_youtube_host(parts.host)) {
        return std::nullopt;
    }
    std::optional<std::string> id;
    const auto segments = path_segments(parts.path);
    if (parts.host == "youtu.be") {
        // The first segment of the path with the slashes at both ends removed.
        const auto first = parts.path.find_first_not_of('/');
        std::string inner = first == std::string::npos ? std::string() : parts.path.substr(first);
        while (!inner.empty() && inner.back() == '/') {
            inner.pop_back();
        }
        id = utf8::split(inner, "/").front();
    } else if (parts.path == "/watch") {
        id = query_value(parts.query, "v");
    } else if (segments.size() >= 2 &&
               (segments[0] == "live" || segments[0] == "embed" || segments[0] == "shorts")) {
        id = segments[1];
    }
    if (id && is_video_id(*id)) {
        return id;
    }
    return std::nullopt;
}

std::string UrlToTextService::download_and_transcribe(const std::string& video_url,
                                                      const char* prefix,
                                                      const char* empty_message) const {
    const TempDir folder(prefix);  // removed with everything in it, whatever happens
    const std::string planned =
        YtDlpClient(options_.ytdlp).download_audio(video_url, folder.path());
    // The reported path is only a hint; find_download decides which file is really used. The text
    // must be extracted while the folder object is alive, since its end deletes the media.
    const auto media = find_download(folder.path(), planned);
    if (!media) {
        throw RuntimeError("Downloaded media file not found in " + folder.path().string() +
                           ". Expected path: " + planned);
    }
    const std::string text = FileImportService(options_.import).extract(*media);
    if (utf8::trim(text).empty()) {
        throw RuntimeError(empty_message);
    }
    return utf8::trim(text);
}

UrlExtractResult UrlToTextService::extract(const std::string& url,
                                           const std::vector<std::string>& languages,
                                           bool allow_fallback) const {
    const std::string address = utf8::trim(url);
    if (address.empty()) {
        throw InvalidArgumentError("URL is required");
    }
    const std::vector<std::string> codes = normalize_languages(languages);
    const TextAdaptationService adaptation(options_.import.api);
    const UrlParts parts = parse_url(address);
    const bool web = parts.scheme == "http" || parts.scheme == "https";

    // This route does not look at allow_fallback, because there is no transcript step it could
    // fall back from. Its errors reach the caller as they are, not wrapped in a FallbackError.
    if (web && is_facebook_host(parts.host)) {
        const std::string text = download_and_transcribe(address, "quillsong_fb_",
                                                         "Audio download produced empty "
                                                         "transcription");
        return {adaptation.adapt_transcribed_text(text, codes), kMethodAudioFallback};
    }

    const auto video_id = youtube_video_id(address);
    if (!video_id) {
        throw InvalidArgumentError(kUnsupportedUrl);
    }
    // yt-dlp gets the canonical address of the one video, whatever else the user's address held.
    const std::string video_url = "https://www.youtube.com/watch?v=" + *video_id;

    std::optional<CarriedError> transcript_error;
    try {
        const TempDir folder("quillsong_subs_");
        std::vector<std::string> lines;
        for (const auto& snippet :
             YtDlpClient(options_.ytdlp).fetch_transcript(video_url, codes, folder.path())) {
            std::string line = utf8::trim(snippet);
            if (!line.empty()) {
                lines.push_back(std::move(line));
            }
        }
        // Thrown inside the try block on purpose of control flow: a transcript with only blank
        // lines is handled like a failed fetch and can still lead to the audio route.
        if (lines.empty()) {
            throw RuntimeError("No transcript text found for this YouTube video.");
        }
        return {utf8::join(lines, "\n"), kMethodTranscript};
    } catch (const std::exception& error) {
        // The error is kept as a copy of its kind and message, because the exception object is
        // gone once the handler ends and both the refusal and the FallbackError below need its
        // text.
        transcript_error = carried(error);
    }

    if (!allow_fallback) {
        throw RuntimeError("Transcript unavailable. " + transcript_error->text());
    }
    try {
        const std::string text = download_and_transcribe(
            video_url, "quillsong_yt_", "Audio fallback produced empty transcription");
        // The adaptation runs inside the try block too, so an error in it is also reported
        // together with the transcript error. Only transcribed audio is adapted; a published
        // transcript is returned as its trimmed lines.
        return {adaptation.adapt_transcribed_text(text, codes), kMethodAudioFallback};
    } catch (const std::exception& error) {
        throw FallbackError(*transcript_error, carried(error));
    }
}

}  // namespace quillsong
