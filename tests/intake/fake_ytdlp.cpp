/*
 * Builds the fake yt-dlp as shell text and reads back the log it leaves. The script logs its
 * arguments first, then parses them into a mode and runs the matching snippet. Writer and reader
 * share the "---" line that opens each call.
 */
#include "fake_ytdlp.h"

#include "support/test_env.h"

#include <sstream>

namespace quillsong::testing {

std::filesystem::path write_fake_ytdlp(const std::filesystem::path& folder,
                                       const std::filesystem::path& log,
                                       const FakeYtDlpScript& script) {
    const std::filesystem::path path = folder / "fake-yt-dlp";
    std::string text =
        "#!/bin/sh\n"
        "log='" +
        log.string() +
        "'\n"
        "printf '%s\\n' '---' >> \"$log\"\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
        "folder=''; url=''; lang=''; mode=''\n"
        "while [ $# -gt 0 ]; do\n"
        "  case \"$1\" in\n"
        "    --) shift; url=\"$1\"; break ;;\n"
        "    -P) folder=\"$2\"; shift ;;\n"
        "    --dump-single-json) mode=info ;;\n"
        "    --write-subs|--write-auto-subs) mode=subtitles ;;\n"
        "    --sub-langs) lang=\"$2\"; lang=\"${lang#^}\"; lang=\"${lang%$}\"; shift ;;\n"
        "    -f) mode=download; shift ;;\n"
        "  esac\n"
        "  shift\n"
        "done\n"
        "case \"$mode\" in\n"
        "  info)\n" +
        script.on_info +
        "\n  ;;\n"
        "  subtitles)\n" +
        script.on_subtitles +
        "\n  ;;\n"
        "  download)\n" +
        script.on_download +
        "\n  ;;\n"
        "esac\n"
        "exit 0\n";
    write_text(path, text);
    // The script is started as a program, so it needs the execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::vector<std::vector<std::string>> read_ytdlp_calls(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read_text(log));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "---") {
            calls.emplace_back();
        } else if (!calls.empty()) {
            // Lines before the first "---" belong to no call and are dropped.
            calls.back().push_back(line);
        }
    }
    return calls;
}

std::string print_json(const std::string& json) {
    // The quoted marker keeps the shell from expanding $ or backslashes in the JSON.
    return "cat <<'QUILLSONG_JSON'\n" + json + "\nQUILLSONG_JSON";
}

}  // namespace quillsong::testing
