#pragma once

// FileImportService: the text of a file the user adds to the source panel, chosen by the file's
// extension (compared in lower case):
//   ".txt"                                   read as strict UTF-8, line breaks made LF, trimmed;
//   ".pdf"                                   the text layer through MuPDF (read_pdf_text);
//   ".epub" ".fb2" ".html" ".htm" ".xhtml"   the text and table of contents through MuPDF
//                                            (read_book; DRM-protected EPUB files are refused);
//   ".md" ".markdown"                        strict UTF-8 text with its markup removed
//                                            (markdown_to_text);
//   ".docx"                                  the paragraphs of a Word document (read_docx);
//   ".bmp" ".jpg" ".jpeg" ".png" ".webp"     text recognition by a Gemini model, the image inline;
//   ".m4a" ".mp3" ".ogg" ".wav" ".flac"
//   ".mov" ".mp4" ".webm"                    transcription by a Gemini model: the file is uploaded
//                                            to the Gemini file store (resumable, streamed from
//                                            disk), polled until ACTIVE, referenced, then deleted.
// Recognised and transcribed text is then adapted to the selected language (TextAdaptationService).
//
//   FileImportService import;
//   std::string text = import.extract(path, {"km"}, [](const std::string& s) { show(s); });
//
// Status texts (images and media only): "Running OCR on <name>...", "Transcribing <name>...", then
// "Adapting to <Khmer|Thai|English>..." when the selection has a target language.
//
// Chapters: books, Markdown and Word files come with their chapter marks (code point offsets
// into the returned text, ascending): one per table-of-contents entry, heading of levels 1 to 3,
// or Heading 1-3 paragraph. Every other way gives none.
//
// Warnings: an import that succeeds with less than the whole file says so. A damaged PDF file
// gives the text of the pages that could be read and the warning "Warning: the PDF file <name> is
// damaged; read N of M pages." (see read_pdf). import_file returns the warnings with the text;
// extract, which returns only the text, passes them to the status callback instead.
//
// Errors: InvalidArgumentError "Unsupported file type: <suffix>"; RuntimeError for files that
// cannot be read (naming the file), text that is not valid UTF-8 (naming the file and the byte),
// damaged or encrypted PDF, EPUB and Word files, DRM-protected EPUB files, "<Kind> contains no
// extractable text" (PDF, EPUB, FB2, HTML, Markdown, DOCX), media above the 2 GiB upload
// limit, a file the service rejects or does not finish processing, answers without text, and
// errors of the REST layer and of the adaptation (unchanged). There is no cancellation.
//
// Threads: stateless; called on the import worker's thread, where the polling sleeps. Each
// recognition or transcription builds its own REST client with the API key current then.

#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/domain/value_objects/import_report.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

using StatusCallback = std::function<void(const std::string&)>;

// How a file's text is obtained.
enum class ImportMethod { kText, kPdf, kBook, kMarkdown, kDocx, kImageOcr, kMediaTranscription };

// "text", "pdf", "book", "markdown", "docx", "image_ocr", "media_transcription".
std::string to_text(ImportMethod method);

inline constexpr std::uintmax_t kUploadLimitBytes = 2147483648ULL;  // 2 GiB

// What an import gives: the text, how it was obtained, and what the user must be told about it.
struct FileImportResult {
    std::string text;
    ImportMethod method = ImportMethod::kText;
    ChapterMarks chapters;              // empty for the ways without chapters
    ImportReport report;                // what the reader left out or changed; empty for none
    std::vector<std::string> warnings;  // full sentences, for the user; empty when all went well
};

struct FileImportOptions {
    double poll_interval_sec = 5.0;  // between two looks at an uploaded file's state
    int max_polls = 120;             // 10 minutes at the default interval
    GeminiClientOptions api;         // base address, time-outs of the REST layer
};

class FileImportService {
  public:
    explicit FileImportService(FileImportOptions options = {});

    // The file's text, the way it was obtained and the warnings (see above). `languages` is the
    // user's selection of language codes.
    FileImportResult import_file(const std::filesystem::path& path,
                                 const std::vector<std::string>& languages = {},
                                 const StatusCallback& status_callback = {}) const;

    // The text of import_file; its warnings go to `status_callback`, after the status texts.
    std::string extract(const std::filesystem::path& path,
                        const std::vector<std::string>& languages = {},
                        const StatusCallback& status_callback = {}) const;

    // The way a path's text is obtained; InvalidArgumentError "Unsupported file type: <suffix>"
    // for any other extension (or none).
    static ImportMethod method_for(const std::filesystem::path& path);

    // The MIME type sent with an image or media file.
    static std::string mime_type_for(const std::filesystem::path& path);

    // Strict UTF-8 text of a ".txt" file, CR LF and lone CR made LF, trimmed.
    static std::string read_text_file(const std::filesystem::path& path);

  private:
    std::string recognise_image(const std::filesystem::path& path) const;
    std::string transcribe_media(const std::filesystem::path& path) const;

    FileImportOptions options_;
};

}  // namespace quillsong
