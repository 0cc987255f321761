#pragma once

// What UrlToTextService::extract returns: the extracted text and the way it was obtained,
// "transcript" (the video's own subtitles) or "audio_fallback" (downloaded and transcribed audio).

#include <string>

namespace quillsong {

inline constexpr const char* kMethodTranscript = "transcript";
inline constexpr const char* kMethodAudioFallback = "audio_fallback";

struct UrlExtractResult {
    std::string text;
    std::string method;

    bool operator==(const UrlExtractResult&) const = default;
};

}  // namespace quillsong
