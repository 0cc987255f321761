// Imports real documents that Debian ships (manuals and guides as PDF, EPUB and HTML, a Khmer
// help page) as a user would, when they are installed, and prints what came out: chapters,
// characters, the import report, and the time. A document that is not installed is skipped and
// said so; nothing is installed for this program. Compressed files (".gz") are read after
// decompressing them into a temporary folder with gzip.
//
//   bench_real_books [FILE...]      (no files: the Debian documents below)
//
// Debian packages of the default list: debian-reference-en, debmake-doc, live-manual-epub,
// ubuntu-packaging-guide-epub, bzip2-doc, debian-faq, libreoffice-help-km.
// Prints one line per document, then the figures (JSON, last line): per document "path",
// "chapters", "levels" (chapters per level), "chars", "report" and "ms" (one import, reading
// the file included), or "skipped".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/utf8.h"

namespace fs = std::filesystem;
using namespace quillsong;

namespace {

const char* const kDocuments[] = {
    "/usr/share/debian-reference/debian-reference.en.pdf",
    "/usr/share/doc/debmake-doc/debmake-doc.en.pdf",
    "/usr/share/doc/debmake-doc/debmake-doc.en.epub",
    "/usr/share/doc/live-manual/epub/live-manual.en.epub",
    "/usr/share/doc/ubuntu-packaging-guide-epub/ubuntu-packaging-guide.epub",
    "/usr/share/doc/bzip2/manual.pdf.gz",
    "/usr/share/doc/debian/FAQ/debian-faq.en.pdf.gz",
    "/usr/share/libreoffice/help/km/text/shared/01/02100001.html",
};

// A readable copy of `path`: the file itself, or for "x.pdf.gz" the decompressed "x.pdf" in
// `scratch` (empty when gzip fails).
fs::path readable(const fs::path& path, const fs::path& scratch) {
    if (path.extension() != ".gz") {
        return path;
    }
    const fs::path out = scratch / path.stem();
    const ProcessResult gunzip =
        run_process({"/bin/sh", "-c", "gzip -dc \"$0\" > \"$1\"", path.string(), out.string()});
    return gunzip.exit_code == 0 ? out : fs::path();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cerr << "usage: bench_real_books [FILE...]\n";
            return 2;
        }
        paths.push_back(arg);
    }
    if (paths.empty()) {
        paths.assign(std::begin(kDocuments), std::end(kDocuments));
    }
    const fs::path scratch = fs::temp_directory_path() / "bench_real_books";
    fs::create_directories(scratch);
    const FileImportService service;
    Json documents = Json::array();
    for (const std::string& given : paths) {
        std::error_code error;
        if (!fs::is_regular_file(given, error)) {
            std::cout << given << ": not installed, skipped\n";
            documents.push_back(Json{{"path", given}, {"skipped", true}});
            continue;
        }
        const fs::path file = readable(given, scratch);
        if (file.empty()) {
            std::cout << given << ": cannot be decompressed, skipped\n";
            documents.push_back(Json{{"path", given}, {"skipped", true}});
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            const FileImportResult result = service.import_file(file);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            std::map<int, int> levels;
            for (const ChapterMark& mark : result.chapters) {
                ++levels[mark.level];
            }
            Json by_level = Json::object();
            for (const auto& [level, count] : levels) {
                by_level[std::to_string(level)] = count;
            }
            const std::size_t chars = utf8::length(result.text);
            std::cout << given << ": " << result.chapters.size() << " chapters, " << chars
                      << " characters, " << static_cast<long>(ms) << " ms. "
                      << result.report.summary() << "\n";
            documents.push_back(Json{{"path", given},
                                     {"chapters", result.chapters.size()},
                                     {"levels", by_level},
                                     {"chars", chars},
                                     {"report", result.report.to_json()},
                                     {"ms", static_cast<long>(ms)}});
        } catch (const std::exception& failure) {
            std::cout << given << ": " << failure.what() << "\n";
            documents.push_back(Json{{"path", given}, {"error", failure.what()}});
        }
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::cout << Json{{"documents", documents}}.dump() << "\n";
    return 0;
}
