// The Gemini API's generateContent answer: parse_gemini_response on any body, then the answer's
// text as the callers read it.

#include "fuzz_outcome.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        const auto response = parse_gemini_response(fuzz::bytes_of(data, size));
        if (response) {
            fuzz::require(response->text().size() <= size, "the text comes from the answer");
        }
    });
    return 0;
}
