// export's chapter file on any text: parse_chapter_file with an audio length taken from the
// first two bytes (0 to 65535 s, or none when both are zero). Whatever it returns must keep the
// promises the exporter relies on.

#include "fuzz_outcome.h"
#include "quillsong/application/usecases/export_run.h"
#include "quillsong/common/utf8.h"

#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    if (size < 2) {
        return 0;
    }
    const unsigned seconds = static_cast<unsigned>(data[0]) << 8 | data[1];
    const std::optional<double> audio_sec =
        seconds == 0 ? std::nullopt : std::optional<double>(seconds);
    const std::string text = fuzz::bytes_of(data + 2, size - 2);
    fuzz::run_parser([&] {
        const std::vector<MediaChapter> chapters =
            parse_chapter_file(text, "fuzz.chapters", audio_sec);
        fuzz::require(chapters.size() <= 999, "at most 999 chapters");
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            fuzz::require(!chapters[i].title.empty(), "a chapter has a title");
            fuzz::require(utf8::length(chapters[i].title) <= 200, "titles keep their limit");
            fuzz::require(i == 0 || chapters[i].start_sec > chapters[i - 1].start_sec,
                          "times ascend");
            fuzz::require(!audio_sec || chapters[i].start_sec < *audio_sec,
                          "chapters start inside the audio");
        }
    });
    return 0;
}
