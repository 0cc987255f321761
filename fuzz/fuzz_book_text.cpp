// The document imports of our own making on any bytes: the first byte picks the reader (a Word
// file through libzip and pugixml, or Markdown), the rest is the file. (EPUB, FB2 and HTML are
// read by MuPDF's reflowable-document engine: fuzz_markup_book.)

#include "fuzz_outcome.h"

#include <cstdlib>

#include "quillsong/application/services/markdown_text.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/docx_text_reader.h"

// The import limit is lowered to 8 MB, so that bombs in the corpus (and those the fuzzer makes)
// meet it within the fuzzer's memory and time limits.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("IMPORT_MAX_MB", "8", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    if (size == 0) {
        return 0;
    }
    const std::string bytes = fuzz::bytes_of(data + 1, size - 1);
    fuzz::run_parser([&] {
        BookText book;
        if (data[0] % 2 == 0) {
            book = read_docx_from_memory(bytes, "fuzz.docx");
        } else if (utf8::is_valid(bytes)) {  // the import reads Markdown as strict UTF-8 first
            book = markdown_to_text(bytes, "fuzz.md");
        } else {
            return;
        }
        // The promises of every reader: marks inside the text, ascending, with titles.
        const std::size_t length = utf8::length(book.text);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < book.chapters.size(); ++i) {
            const ChapterMark& mark = book.chapters[i];
            fuzz::require(mark.offset < length, "a chapter starts inside the text");
            fuzz::require(i == 0 || mark.offset > previous, "chapters ascend");
            fuzz::require(!mark.title.empty(), "a chapter has a title");
            previous = mark.offset;
        }
        fuzz::require(utf8::is_valid(book.text), "the text is UTF-8");
    });
    return 0;
}
