#pragma once

// YtDlpClient: the video transcript fetcher and the video-page downloader, both done by the
// external program yt-dlp. The program is QUILLSONG_YTDLP when set, else "yt-dlp" on the PATH.
//
// How yt-dlp is run, so that no address or download can reach outside its folder:
// - no shell: the arguments are a list (run_process), and the address comes after "--", so an
//   address that starts with "-" is never read as an option;
// - the user's yt-dlp configuration files and cache are ignored ("--ignore-config",
//   "--no-cache-dir"), so nothing there can add options or write elsewhere;
// - output goes to the given folder only ("-P", the working folder too), named by the template
//   "%(id)s.%(ext)s" with "--restrict-filenames", one video, never a playlist;
// - every run has a time-out, after which yt-dlp and its children are killed.
//
// Errors: VideoToolError, a RuntimeError whose kind name tells what failed: "YtDlpNotFound" (the
// program cannot be started), "TimeoutError", "DownloadError" (yt-dlp failed; its own ERROR line
// is the message), "TranscriptsDisabled" (the video offers no subtitles at all),
// "NoTranscriptFound" (none in the requested languages).
//
// Threads: stateless; each call works in the folder it is given.

#include "quillsong/common/errors.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// A failure of the video tools, with its own kind name.
class VideoToolError : public RuntimeError {
  public:
    VideoToolError(std::string kind, const std::string& message)
        : RuntimeError(message), kind_(std::move(kind)) {}
    const char* kind_name() const noexcept override { return kind_.c_str(); }

  private:
    std::string kind_;
};

struct YtDlpOptions {
    std::string program;  // empty: QUILLSONG_YTDLP, else "yt-dlp" on the PATH
    std::chrono::milliseconds info_timeout{std::chrono::minutes(2)};       // page and subtitles
    std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};  // media download
};

// The program to run: `configured` when not blank, else QUILLSONG_YTDLP, else "yt-dlp".
std::string ytdlp_program(const std::string& configured = {});

// The plain lines of a WebVTT or SubRip subtitle file: cue texts without markup, entities
// decoded, blank lines dropped, and a line equal to the one before it dropped (automatic
// captions repeat each line in the next cue).
std::vector<std::string> parse_subtitle_lines(std::string_view subtitles);

class YtDlpClient {
  public:
    explicit YtDlpClient(YtDlpOptions options = {});

    // The lines of the video's subtitles in the first language of `languages` that the video
    // offers: for each language in order, subtitles written by people first, then the video's
    // own automatic captions (never captions machine-translated from another language).
    // Written into `folder`, which the caller owns and removes.
    std::vector<std::string> fetch_transcript(const std::string& video_url,
                                              const std::vector<std::string>& languages,
                                              const std::filesystem::path& folder) const;

    // Downloads the best audio ("bestaudio[ext=m4a]/bestaudio/best") of one video into `folder`
    // and returns the path yt-dlp reports for the file (possibly empty; the caller checks it).
    std::string download_audio(const std::string& video_url,
                               const std::filesystem::path& folder) const;

  private:
    std::string run(std::vector<std::string> arguments, const std::string& video_url,
                    const std::filesystem::path& folder, std::chrono::milliseconds timeout) const;

    YtDlpOptions options_;
};

}  // namespace quillsong
