#pragma once

// The limits every document reader keeps, so that no file - broken or hostile - makes an import
// crash, hang or take memory without bound:
//   - only regular files are read (no folders, devices or pipes, nor links to them), of at most
//     IMPORT_MAX_MB (the settings; 256 MB by default);
//   - no archive entry, and no archive's entries together, inflate to more than IMPORT_MAX_MB,
//     checked while inflating (ZipArchive), so a bomb is stopped after that much;
//   - markup that MuPDF lays out (an HTML or FB2 file, an EPUB page) holds at most
//     kMaxLaidOutBytes;
//   - markup (HTML, XHTML, FB2, Word's XML) is nested at most kMaxMarkupDepth elements deep,
//     checked by one linear scan before any parser or layout engine sees it.
// Refusals are RuntimeErrors in the readers' words: "The Word file a.docx is too large to import:
// more than 256 MB of text.", "The HTML file a.html is nested too deeply to import: more than 1000
// levels of elements.", "The EPUB file a.epub is not a regular file and cannot be imported."
//
// Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::size_t kMaxMarkupDepth = 1000;
// The most markup MuPDF's layout engine takes at once (an HTML or FB2 file, one EPUB page): it
// needs about a hundred times that in memory, so 16 MB of markup is laid out in under 2 GB.
inline constexpr std::uint64_t kMaxLaidOutBytes = 16ULL << 20;

// IMPORT_MAX_MB (as the settings read it, 256 by default), in bytes; read once per process.
std::uint64_t import_max_bytes();

// How a markup scan counts elements: XML closes every element explicitly; HTML leaves the end of
// some elements out (<p>, <li>, <td>, ...) and has empty ones (<br>, <img>, ...), which nest
// nothing.
enum class MarkupKind { kXml, kHtml };

// The deepest nesting of elements in `bytes`, counted up to `stop_above` + 1 (the scan stops
// there). Comments, CDATA, processing instructions, declarations and the text of <script> and
// <style> are passed over. One pass, whatever the input.
std::size_t markup_depth(std::string_view bytes, MarkupKind kind,
                         std::size_t stop_above = kMaxMarkupDepth);

// `file` names the file as the readers do ("the HTML file a.html"). Each throws the refusal
// above; nothing when the limit holds.
void check_markup_depth(std::string_view bytes, MarkupKind kind, const std::string& file);
void check_import_size(std::uint64_t bytes, const std::string& file);
// "The HTML file a.html is too large to import: more than 16 MB of text." past kMaxLaidOutBytes.
void check_laid_out_size(std::uint64_t bytes, const std::string& file);
[[noreturn]] void throw_too_large(const std::string& file);

// The whole file after checking it is a regular file within IMPORT_MAX_MB; RuntimeError "Cannot
// read file: <path>" when it does not exist or cannot be read.
std::string read_import_file(const std::filesystem::path& path, const std::string& file);

}  // namespace quillsong
