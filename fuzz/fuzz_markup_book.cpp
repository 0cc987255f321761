// The books MuPDF's reflowable-document engine lays out, on any bytes: the first byte picks the
// format (EPUB, FB2 or HTML), the rest is the file, read as the import reads it - the limits on
// size and nesting first, then the page cleaning, then MuPDF. MuPDF keeps some of what it built
// when a broken book stops its layout half-way; those leaks are its own and are suppressed by
// name in fuzz/lsan.supp (scripts/fuzz passes it), every other leak is a finding.

#include "fuzz_outcome.h"

#include <cstdlib>

#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/book_text_reader.h"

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
    static constexpr BookFormat kFormats[] = {BookFormat::kEpub, BookFormat::kFb2,
                                              BookFormat::kHtml};
    static constexpr const char* kNames[] = {"fuzz.epub", "fuzz.fb2", "fuzz.html"};
    const std::size_t pick = data[0] % 3;
    const std::string bytes = fuzz::bytes_of(data + 1, size - 1);
    fuzz::run_parser([&] {
        const BookText book = read_book_from_memory(bytes, kNames[pick], kFormats[pick]);
        const std::size_t length = utf8::length(book.text);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < book.chapters.size(); ++i) {
            const ChapterMark& mark = book.chapters[i];
            fuzz::require(mark.offset < length, "a chapter starts inside the text");
            fuzz::require(i == 0 || mark.offset > previous, "chapters ascend");
            previous = mark.offset;
        }
        fuzz::require(utf8::is_valid(book.text), "the text is UTF-8");
    });
    return 0;
}
