#pragma once

// A ZIP archive held in memory, read with libzip: the container of EPUB and DOCX files. Entries
// are looked up by their exact name and read whole.
//
//   const ZipArchive archive(bytes, "the EPUB file novel.epub", "an EPUB file");
//   if (archive.has("META-INF/rights.xml")) { ... }
//   std::string xml = archive.read("word/document.xml");
//
// Errors: RuntimeError "Cannot read <file>: it is damaged or not <expected> (<reason>)" when the
// bytes are no readable archive, and "Cannot read <file>: its part <entry> is damaged (<reason>)"
// when an entry cannot be inflated or fails its checksum. `read` of a missing entry gives
// nothing. No entry, and not all entries read together, may inflate to more than IMPORT_MAX_MB
// (import_limits.h): the sizes the archive states are checked when it is opened, the bytes really
// inflated while reading, and either refusal is "The <file> is too large to import: more than N
// MB of text.". <file> and <expected> are the constructor's words for the file ("the Word file
// a.docx") and for what it should be ("a Word (.docx) file").
//
// Threads: one archive belongs to one thread; separate archives may be read at once. The bytes
// are copied into the archive, which owns them.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillsong {

class ZipArchive {
  public:
    ZipArchive(std::string bytes, std::string file, std::string expected);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool has(const std::string& entry) const;
    // The whole entry, or nothing when the archive has no entry of that name.
    std::optional<std::string> read(const std::string& entry) const;
    // The names of all entries, in the archive's order.
    std::vector<std::string> names() const;
    // The bytes of a copy of the archive without the named entry (entries recompressed).
    std::string copy_without(const std::string& entry) const;
    // The bytes of a copy with the entries named in `replaced` holding the new bytes, and
    // without the entries named in `removed` (an entry in neither is copied as it is).
    std::string copy_with(const std::map<std::string, std::string>& replaced,
                          const std::set<std::string>& removed = {}) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when the bytes start like an OLE compound file: how Office stores a password-protected
// document (the encrypted ZIP package sits inside such a file).
bool is_ole_compound_file(const std::string& bytes);

}  // namespace quillsong
