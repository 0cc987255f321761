#pragma once

// A read-along EPUB 3 of a narration: the run's text, one XHTML document per chapter (the
// chapters are the navigation), the narration's audio inside (MP3), and an EPUB Media Overlay
// (SMIL) per chapter that times every sentence from the run's timeline, so a reader that plays
// overlays highlights each sentence as it is spoken. Khmer text is set in Noto Sans Khmer, which
// the book carries when the system has it (Debian's fonts-noto-core).
//
//   write_read_along_epub({.output = book_epub, .audio_mp3 = mp3, .title = "...", ...});
//
// The book as written:
//   mimetype                          stored, first
//   META-INF/container.xml
//   EPUB/package.opf                  metadata (title, language, author, media:duration per
//                                     overlay and in all, media:active-class), manifest, spine
//   EPUB/nav.xhtml                    the chapters
//   EPUB/style.css                    the font and the highlight of the sentence being spoken
//   EPUB/text/chapter_NNN.xhtml       each sentence a <span id="sNNNN">
//   EPUB/smil/chapter_NNN.smil        one <par> per sentence: its text and its clip of the audio
//   EPUB/audio/narration.mp3
//   EPUB/fonts/NotoSansKhmer-Regular.ttf, EPUB/images/cover.*   when there are
//
// Runs on the caller's thread; the file is replaced atomically. Errors: those of write_zip and of
// reading the audio, font and cover files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {

struct ReadAlongSentence {
    std::string text;
    double start_sec = 0.0;
    double end_sec = 0.0;
    bool starts_paragraph = false;
};

struct ReadAlongChapter {
    std::string title;
    std::vector<ReadAlongSentence> sentences;
};

struct ReadAlongBook {
    std::filesystem::path output;     // the .epub file
    std::filesystem::path audio_mp3;  // the narration
    std::string identifier;           // unique to the book (the run id)
    std::string title;
    std::string author;
    std::string language;  // "km", "en"
    std::string modified;  // "2027-01-04T07:00:00Z"
    std::vector<ReadAlongChapter> chapters;
    std::optional<std::filesystem::path> cover;  // JPEG or PNG
    std::optional<std::filesystem::path> font;   // a TrueType font for Khmer
};

// The system's Noto Sans Khmer, when installed.
std::optional<std::filesystem::path> khmer_font_file();

void write_read_along_epub(const ReadAlongBook& book);

}  // namespace quillsong
