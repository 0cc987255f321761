#pragma once

// Writes a ZIP archive with libzip: entries from bytes in memory or from files on disk, each
// deflated or stored, in the order given (an EPUB's "mimetype" must come first and stored).
// The archive is written next to its target, read back (every entry in order, of its size, the
// archive's consistency checked) and renamed over it once complete.
//
//   write_zip(book, {{.name = "mimetype", .bytes = "application/epub+zip", .store = true},
//                    {.name = "EPUB/audio/narration.mp3", .file = mp3, .store = true}});
//
// Stateless; safe from any thread for different targets. Errors: RuntimeError "Cannot write
// <target>: <what>" (libzip's reason, or what did not read back), and those of the files named.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {

struct ZipEntry {
    std::string name;
    std::string bytes;                          // the entry, unless `file` is given
    std::optional<std::filesystem::path> file;  // read from this file instead
    bool store = false;                         // stored as it is, not deflated
};

void write_zip(const std::filesystem::path& target, const std::vector<ZipEntry>& entries);

}  // namespace quillsong
