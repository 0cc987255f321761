// The ".env" reader: parse_env_text on any text (it reports no errors: bad lines are skipped).

#include "fuzz_outcome.h"
#include "quillsong/config/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        for (const auto& [key, value] : config::parse_env_text(fuzz::bytes_of(data, size))) {
            fuzz::require(!key.empty() && key.find_first_of(" \t\r\n=#\"'") == std::string::npos,
                          "a key is a plain name");
            fuzz::require(value.size() <= size, "the value comes from the text");
        }
    });
    return 0;
}
