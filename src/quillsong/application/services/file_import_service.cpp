/*
 * Turns one file into plain text, with the file's extension alone deciding how. Text, PDF, book,
 * Markdown and Word files are read locally, and their branches return straight from the switch in
 * import_file. Images and media go to a Gemini model instead, leave the switch with raw text and
 * pass through the language adaptation before they are returned. Media also needs a fixed order of
 * calls: upload, poll until the file is active, refer to it in the request, delete it. Nothing is
 * kept between calls except the options, and failures leave as exceptions, so a returned result
 * means the import succeeded, perhaps with warnings.
 */
#include "quillsong/application/services/file_import_service.h"

#include "quillsong/application/services/markdown_text.h"
#include "quillsong/application/services/text_adaptation_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"
#include "quillsong/infrastructure/repositories/book_text_reader.h"
#include "quillsong/infrastructure/repositories/docx_text_reader.h"
#include "quillsong/infrastructure/repositories/import_limits.h"
#include "quillsong/infrastructure/repositories/pdf_text_reader.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace quillsong {

namespace {

constexpr const char* kOcrPrompt =
    "Extract ALL text visible in this image. Return only the extracted text, nothing else. "
    "Preserve the original language (Khmer, English, etc.).";

constexpr const char* kTranscribePrompt =
    "Transcribe ALL spoken words in this audio/video. Return only the transcription text, nothing "
    "else. Preserve the original language (Khmer, English, etc.). If multiple speakers exist, do "
    "not label them.";

// The suffix keeps its dot and is only the last one: "Book.tar.PDF" gives ".pdf". A name without
// an extension, or one like ".txt" that is nothing but a leading dot and letters, gives an empty
// string, which method_for ends up refusing.
std::string lower_suffix(const std::filesystem::path& path) {
    return utf8::to_lower(path.extension().string());
}

bool is_one_of(const std::string& suffix, std::initializer_list<const char*> set) {
    for (const char* item : set) {
        if (suffix == item) {
            return true;
        }
    }
    return false;
}

// Byte offset of the first byte that breaks UTF-8 (no overlongs, surrogates or values above
// U+10FFFF), or nullopt when the bytes are well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    // Walks one sequence at a time. The lead byte fixes the length and the range allowed for the
    // second byte; later bytes need only be 0x80 to 0xBF. The offset returned is that of the lead
    // byte, even when a later byte is the wrong one.
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    const auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char c = at(i);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            ++i;
            // 0xC0 and 0xC1 are left out of the two-byte leads below because they could only
            // encode values under 0x80, which is overlong. They fall through to the final else, as
            // do stray continuation bytes and leads above 0xF4.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // The second byte's range is narrowed for the edge leads: after 0xE0 anything below
            // 0xA0 would be overlong, and after 0xED anything above 0x9F would be a surrogate. So
            // ED A0 80 (U+D800) is refused, while ED 9F BF (U+D7FF) passes.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // The same narrowing for four bytes: F0 needs at least 0x90 to reach U+10000, and F4
            // at most 0x8F to stay within U+10FFFF.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        // The length test comes first so that a sequence cut off by the end of the text is
        // reported instead of read past.
        if (i + 1 >= n || at(i + 1) < low || at(i + 1) > high) {
            return i;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (i + k >= n || at(i + k) < 0x80 || at(i + k) > 0xBF) {
                return i;
            }
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace

std::string to_text(ImportMethod method) {
    switch (method) {
        case ImportMethod::kText:
            return "text";
        case ImportMethod::kPdf:
            return "pdf";
        case ImportMethod::kBook:
            return "book";
        case ImportMethod::kMarkdown:
            return "markdown";
        case ImportMethod::kDocx:
            return "docx";
        case ImportMethod::kImageOcr:
            return "image_ocr";
        case ImportMethod::kMediaTranscription:
            return "media_transcription";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new method is left without a name.
    return "text";
}

FileImportService::FileImportService(FileImportOptions options) : options_(std::move(options)) {}

// The one place that maps extensions to methods; import_file, read_text_file and mime_type_for all
// go through it, so an unsupported file is refused before it is opened.
ImportMethod FileImportService::method_for(const std::filesystem::path& path) {
    const std::string suffix = lower_suffix(path);
    if (suffix == ".txt") {
        return ImportMethod::kText;
    }
    if (suffix == ".pdf") {
        return ImportMethod::kPdf;
    }
    if (book_format_for(path)) {
        return ImportMethod::kBook;
    }
    if (suffix == ".md" || suffix == ".markdown") {
        return ImportMethod::kMarkdown;
    }
    if (suffix == ".docx") {
        return ImportMethod::kDocx;
    }
    if (is_one_of(suffix, {".bmp", ".jpg", ".png", ".jpeg", ".webp"})) {
        return ImportMethod::kImageOcr;
    }
    if (is_one_of(suffix, {".m4a", ".mp3", ".ogg", ".wav", ".flac", ".mov", ".mp4", ".webm"})) {
        return ImportMethod::kMediaTranscription;
    }
    throw InvalidArgumentError("Unsupported file type: " + suffix);
}

std::string FileImportService::mime_type_for(const std::filesystem::path& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".png", "image/png"},       {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
        {".bmp", "image/bmp"},       {".webp", "image/webp"}, {".m4a", "audio/mp4"},
        {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},   {".ogg", "audio/ogg"},
        {".flac", "audio/flac"},     {".mp4", "video/mp4"},   {".webm", "video/webm"},
        {".mov", "video/quicktime"},
    };
    const std::string suffix = lower_suffix(path);
    for (const auto& [extension, type] : kTypes) {
        if (suffix == extension) {
            return type;
        }
    }
    // Each image and media suffix that method_for accepts has a row in the table, so those never
    // get here. A suffix added to method_for without a row would be sent under one of these two
    // defaults; an unsupported one throws from method_for.
    return method_for(path) == ImportMethod::kImageOcr ? "image/png" : "audio/mp4";
}

std::string FileImportService::read_text_file(const std::filesystem::path& path) {
    // The kind only words the error message; both kinds are read in the same way.
    const std::string kind = method_for(path) == ImportMethod::kMarkdown ? "Markdown" : "text";
    const std::string bytes =
        read_import_file(path, "the " + kind + " file " + path.filename().string());
    // Checked before line breaks and outer spaces are changed, so the reported offset counts bytes
    // of the file as it was read.
    if (const auto bad = first_invalid_utf8(bytes)) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[*bad]));
        throw RuntimeError("Cannot read " + path.filename().string() +
                           " as text: it is not valid UTF-8 (byte " + byte + " at offset " +
                           std::to_string(*bad) + ")");
    }
    // CR LF must be replaced before lone CR; the other way round each CR LF would become two line
    // breaks and open a false blank line. "a\r\nb\rc" gives "a\nb\nc".
    const std::string unix_breaks =
        utf8::replace_all(utf8::replace_all(bytes, "\r\n", "\n"), "\r", "\n");
    return utf8::trim(unix_breaks);
}

FileImportResult FileImportService::import_file(const std::filesystem::path& path,
                                                const std::vector<std::string>& languages,
                                                const StatusCallback& status_callback) const {
    const auto report = [&status_callback](const std::string& text) {
        if (status_callback) {
            status_callback(text);
        }
    };
    FileImportResult result;
    result.method = method_for(path);
    // Moves a reader's parts into the result and keeps the method already set there. Books, Word
    // files and Markdown share it because their readers all give a BookText.
    const auto take = [&result](BookText book) {
        result.text = std::move(book.text);
        result.chapters = std::move(book.chapters);
        result.warnings = std::move(book.notes);
        result.report = book.report;
        return result;
    };
    // Filled only by the image and media branches, the two that break out of the switch and go on
    // to the adaptation.
    std::string text;
    switch (result.method) {
        case ImportMethod::kText:
            result.text = read_text_file(path);
            return result;
        case ImportMethod::kPdf: {
            PdfText pdf = read_pdf(path);
            result.text = std::move(pdf.text);
            result.chapters = std::move(pdf.chapters);
            result.report = pdf.report;
            if (pdf.warning) {
                result.warnings.push_back(std::move(*pdf.warning));
            }
            return result;
        }
        case ImportMethod::kBook:
            // The optional holds a value here, since method_for answers kBook only when
            // book_format_for gave one for this path.
            return take(read_book(path, *book_format_for(path)));
        case ImportMethod::kDocx:
            return take(read_docx(path));
        case ImportMethod::kMarkdown: {
            BookText book = markdown_to_text(read_text_file(path), path.filename().string());
            if (book.text.empty()) {
                throw RuntimeError("Markdown contains no extractable text");
            }
            return take(std::move(book));
        }
        case ImportMethod::kImageOcr:
            report("Running OCR on " + path.filename().string() + "...");
            text = recognise_image(path);
            break;
        case ImportMethod::kMediaTranscription:
            report("Transcribing " + path.filename().string() + "...");
            text = transcribe_media(path);
            break;
    }
    // The target found here only decides whether a status text is shown. The adaptation is called
    // either way and is given the whole selection.
    const auto target = TextAdaptationService::target_language_for_transcribed_text(languages);
    if (target) {
        report("Adapting to " + language_display_name(*target) + "...");
    }
    result.text = TextAdaptationService(options_.api).adapt_transcribed_text(text, languages);
    return result;
}

std::string FileImportService::extract(const std::filesystem::path& path,
                                       const std::vector<std::string>& languages,
                                       const StatusCallback& status_callback) const {
    // If the import throws, no warning is passed on. Chapters, report and method are dropped here;
    // callers that need them use import_file.
    FileImportResult result = import_file(path, languages, status_callback);
    if (status_callback) {
        for (const std::string& warning : result.warnings) {
            status_callback(warning);
        }
    }
    // A member of a local is not moved implicitly on return, so without std::move the whole text
    // would be copied.
    return std::move(result.text);
}

std::string FileImportService::recognise_image(const std::filesystem::path& path) const {
    // The file is read before the API key is asked for, so an unreadable image is reported as such
    // even when no key is set.
    std::string bytes = read_import_file(path, "the image file " + path.filename().string());
    const GeminiRestClient client(config::settings().require_api_key(), options_.api);
    GeminiGenerateRequest request;
    request.model = config::settings().text_model;
    request.model_setting = "TEXT_MODEL";
    request.contents.push_back(GeminiContent{
        "user",
        std::vector<GeminiPart>{GeminiPart::from_inline_data(mime_type_for(path), std::move(bytes)),
                                GeminiPart::from_text(kOcrPrompt)}});
    return read_gemini_text_answer(
        client.generate_content(request),
        {"Gemini Vision returned empty response", "Gemini Vision returned no candidates",
         "Gemini Vision produced empty OCR result"});
}

std::string FileImportService::transcribe_media(const std::filesystem::path& path) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // On an error file_size returns the largest possible value, so this test has to come before
    // the size limit, or a missing file would be called too large.
    if (error || !std::filesystem::is_regular_file(path, error)) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    // A file of exactly 2147483648 bytes still passes. The message counts in units of 1048576
    // bytes: 3221225472 bytes is shown as 3072 MB.
    if (size > kUploadLimitBytes) {
        char megabytes[32];
        std::snprintf(megabytes, sizeof megabytes, "%.0f", static_cast<double>(size) / 1048576.0);
        throw RuntimeError(std::string("File is too large to upload (") + megabytes +
                           " MB). Gemini's upload limit is 2 GB. Please use a shorter or "
                           "compressed file.");
    }
    const std::string mime_type = mime_type_for(path);
    const GeminiRestClient client(config::settings().require_api_key(), options_.api);
    // Streamed from disk: the request is the same as for bytes held in memory.
    const GeminiFile uploaded = client.upload_file(path, mime_type);

    // The uploaded copy is removed whatever happens next, so failed imports do not leave the
    // user's media (and the project's storage quota) in the file store.
    struct Cleanup {
        // Holds references, so it must be declared after the client and the uploaded file: locals
        // are destroyed in reverse order, and both are then still alive when the deletion runs.
        const GeminiRestClient& client;
        const std::string& name;
        ~Cleanup() {
            // Destructors are noexcept by default, so an exception leaving this one would end the
            // program, also while another error is on its way to the caller.
            try {
                client.delete_file(name);
            } catch (...) {
                // A failed deletion does not fail the import; the store expires files itself.
            }
        }
    } cleanup{client, uploaded.name};

    bool active = false;
    // The first look comes without a wait, and any state other than ACTIVE or FAILED counts as
    // still processing. At the defaults, 120 waits of 5 seconds make 600 seconds, the 10 minutes
    // in the message below, which is fixed text and has to be changed along with the defaults.
    for (int poll = 0; poll < options_.max_polls && !active; ++poll) {
        const GeminiFile state = client.get_file(uploaded.name);
        if (state.state == "ACTIVE") {
            active = true;
        } else if (state.state == "FAILED") {
            throw RuntimeError(
                "Gemini rejected the uploaded file (state=FAILED). The file may be corrupt or in "
                "an unsupported format.");
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(options_.poll_interval_sec));
        }
    }
    if (!active) {
        throw RuntimeError(
            "Gemini file processing timed out after 10 minutes. The file may be too long. Try a "
            "shorter clip.");
    }

    GeminiGenerateRequest request;
    request.model = config::settings().text_model;
    request.model_setting = "TEXT_MODEL";
    request.contents.push_back(GeminiContent{
        "user", std::vector<GeminiPart>{GeminiPart::from_file(mime_type, uploaded.uri),
                                        GeminiPart::from_text(kTranscribePrompt)}});
    // The uploaded copy is still in the store during this call: the cleanup runs only when the
    // function is left, after the answer has been read.
    const auto response = client.generate_content(request);
    return read_gemini_text_answer(response, {"Gemini returned empty transcription response",
                                              "Gemini returned no transcription candidates",
                                              "Gemini produced empty transcription"});
}

}  // namespace quillsong
