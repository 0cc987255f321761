// Import times of a book-sized EPUB and Word file, made by this program: a long plain text in
// chapters, as a classic from a plain-text library would be, turned into an EPUB (with its table
// of contents) and a DOCX (Heading 1 chapter titles). The chapters carry the titles of a
// public-domain classic; each opens with sentences of its first page, and the rest of the text
// is made of pseudo-words drawn from a fixed seed, which compress about as well as prose does,
// so a text of --text-kb 2450 (the default) makes an EPUB file of about 1 MB.
//
//   bench_book_import [--runs N] [--text-kb K] [--keep DIR]
//
// --keep writes the two files into DIR (and leaves them there) for a look with quillsong-cli.
// Prints the EPUB's chapter list, then the figures (JSON, last line):
//   epub_bytes, docx_bytes          file sizes
//   text_chars                      characters of the imported text (code points)
//   epub_chapters, docx_chapters    chapters found
//   epub_ms, docx_ms                median import time over the runs (reading the file included)
//   epub_ms_max, docx_ms_max        slowest run
//   same_text                       both imports gave the same text
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "intake/book_fixtures.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"

namespace fs = std::filesystem;
using namespace quillsong;

namespace {

// The chapter titles of a public-domain classic (Lewis Carroll, 1865).
const char* const kTitles[] = {
    "Chapter I. Down the Rabbit-Hole",
    "Chapter II. The Pool of Tears",
    "Chapter III. A Caucus-Race and a Long Tale",
    "Chapter IV. The Rabbit Sends in a Little Bill",
    "Chapter V. Advice from a Caterpillar",
    "Chapter VI. Pig and Pepper",
    "Chapter VII. A Mad Tea-Party",
    "Chapter VIII. The Queen's Croquet-Ground",
    "Chapter IX. The Mock Turtle's Story",
    "Chapter X. The Lobster Quadrille",
    "Chapter XI. Who Stole the Tarts?",
    "Chapter XII. Alice's Evidence",
};

const char* const kSentences[] = {
    "Alice was beginning to get very tired of sitting by her sister on the bank, and of having "
    "nothing to do.",
    "Once or twice she had peeped into the book her sister was reading, but it had no pictures "
    "or conversations in it.",
    "So she was considering in her own mind whether the pleasure of making a daisy-chain would "
    "be worth the trouble of getting up and picking the daisies.",
    "Suddenly a White Rabbit with pink eyes ran close by her.",
    "There was nothing so very remarkable in that.",
    "She ran across the field after it, and was just in time to see it pop down a large "
    "rabbit-hole under the hedge.",
    "Down, down, down: would the fall never come to an end?",
};

// Pseudo-words of two or three syllables and sentences of eight to twenty of them, from a fixed
// seed: the same text on every run.
class PseudoProse {
  public:
    std::string sentence() {
        static const char* const kSyllables[] = {
            "ka",  "lo",  "mi",  "ran", "tes", "po",  "vu",  "sel", "dar", "ny",
            "qui", "ob",  "fen", "ho",  "jas", "bri", "cum", "el",  "ta",  "wor",
            "gli", "ze",  "mor", "pha", "sti", "u",   "ren", "dol", "ix",  "sa",
            "tro", "mel", "va",  "gin", "lu",  "fe",  "ar",  "chi", "no",  "be",
            "ly",  "pra", "ost", "ke",  "dru", "an",  "si",  "mo",  "ter", "vi"};
        std::string out;
        const int words = 8 + next() % 13;
        for (int w = 0; w < words; ++w) {
            std::string word;
            const int syllables = 2 + next() % 2;
            for (int s = 0; s < syllables; ++s) {
                word += kSyllables[next() % std::size(kSyllables)];
            }
            if (w == 0) {
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            }
            out += (w == 0 ? "" : (next() % 9 == 0 ? ", " : " ")) + word;
        }
        return out + (next() % 7 == 0 ? "?" : ".");
    }

  private:
    unsigned next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(state_ >> 33);
    }
    unsigned long long state_ = 1865;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::size_t text_kb = 2450;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--text-kb" && i + 1 < argc) {
            text_kb = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            std::cerr << "usage: bench_book_import [--runs N] [--text-kb K] [--keep DIR]\n";
            return 2;
        }
    }

    // Each chapter: the first page's sentences, then paragraphs of four to seven sentences until
    // the text is as large as asked.
    const std::size_t chapter_bytes = text_kb * 1024 / std::size(kTitles);
    std::vector<testing::EpubChapter> chapters;
    std::vector<testing::DocxParagraph> paragraphs;
    PseudoProse prose;
    std::size_t turn = 0;
    for (const char* title : kTitles) {
        testing::EpubChapter chapter{title, {}, "", {}};
        paragraphs.push_back({"Heading1", testing::docx_run(title)});
        std::size_t bytes = 0;
        while (bytes < chapter_bytes) {
            std::string paragraph;
            const std::size_t count = 4 + turn % 4;
            for (std::size_t s = 0; s < count; ++s) {
                paragraph += (paragraph.empty() ? "" : " ");
                paragraph += bytes == 0 ? kSentences[s % std::size(kSentences)] : prose.sentence();
            }
            ++turn;
            bytes += paragraph.size() + 7;  // with its <p></p>
            paragraphs.push_back({"", testing::docx_run(paragraph)});
            chapter.paragraphs.push_back(std::move(paragraph));
        }
        chapters.push_back(std::move(chapter));
    }

    const fs::path folder = keep ? *keep : fs::temp_directory_path() / "quillsong_bench_books";
    fs::create_directories(folder);
    const fs::path epub = folder / "wonderland.epub";
    const fs::path docx = folder / "wonderland.docx";
    testing::write_zip(epub, testing::epub_entries(chapters));
    testing::write_zip(docx, testing::docx_entries(paragraphs, ""));

    const FileImportService service;
    const auto timed = [&](const fs::path& path, FileImportResult& result) {
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            const auto started = std::chrono::steady_clock::now();
            result = service.import_file(path);
            ms.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - started)
                             .count());
        }
        return ms;
    };
    FileImportResult from_epub;
    FileImportResult from_docx;
    const std::vector<double> epub_ms = timed(epub, from_epub);
    const std::vector<double> docx_ms = timed(docx, from_docx);

    for (const ChapterMark& mark : from_epub.chapters) {
        std::cout << mark.offset << "\t" << mark.title << "\n";
    }
    Json figures = Json::object();
    figures["epub_bytes"] = fs::file_size(epub);
    figures["docx_bytes"] = fs::file_size(docx);
    figures["text_chars"] = utf8::length(from_epub.text);
    figures["epub_chapters"] = from_epub.chapters.size();
    figures["docx_chapters"] = from_docx.chapters.size();
    figures["epub_ms"] = median(epub_ms);
    figures["docx_ms"] = median(docx_ms);
    figures["epub_ms_max"] = *std::max_element(epub_ms.begin(), epub_ms.end());
    figures["docx_ms_max"] = *std::max_element(docx_ms.begin(), docx_ms.end());
    figures["same_text"] = from_epub.text == from_docx.text;
    figures["runs"] = runs;
    if (!keep) {
        fs::remove_all(folder);
    }
    std::cout << figures.dump() << std::endl;
    return 0;
}
