#pragma once

// A fake yt-dlp for the tests: a small shell script that records its arguments (one per line,
// each call starting with "---") and behaves like yt-dlp for the three calls the studio makes:
// the video information ("--dump-single-json"), the subtitles ("--write-subs" or
// "--write-auto-subs", written into the "-P" folder as "<id>.<lang>.vtt") and the audio download
// ("-f ..."; writes into the "-P" folder and prints the path). Each call's behaviour is a piece
// of shell given by the test; in it, $folder is the "-P" folder, $lang the requested subtitle
// language and $url the address after "--".

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong::testing {

struct FakeYtDlpScript {
    std::string on_info = "exit 1";
    std::string on_subtitles = "exit 1";
    std::string on_download = "exit 1";
};

// Writes the script (executable) into `folder` and returns its path; its log is `log`.
std::filesystem::path write_fake_ytdlp(const std::filesystem::path& folder,
                                       const std::filesystem::path& log,
                                       const FakeYtDlpScript& script);

// The recorded calls, each as its list of arguments.
std::vector<std::vector<std::string>> read_ytdlp_calls(const std::filesystem::path& log);

// Shell that prints `json` on standard output.
std::string print_json(const std::string& json);

}  // namespace quillsong::testing
