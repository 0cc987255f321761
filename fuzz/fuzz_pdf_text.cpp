// The PDF import: read_pdf_text_from_memory on any bytes, as a file would hold them.

#include "fuzz_outcome.h"
#include "quillsong/infrastructure/repositories/pdf_text_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        const std::string text = read_pdf_text_from_memory(fuzz::bytes_of(data, size), "fuzz.pdf");
        fuzz::require(!text.empty(), "a PDF that reads has text");
    });
    return 0;
}
