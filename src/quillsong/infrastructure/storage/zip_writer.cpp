/*
 * Builds a ZIP archive in a pending file, reopens it to compare it with what was asked for, and
 * commits it as the last step. Adding an entry only hands libzip a source; the reading and
 * compressing happen in zip_close. A libzip failure is thrown as a RuntimeError through one of two
 * lambdas: `fail` when no archive is open for writing, `give_up` when one is and must be discarded
 * first.
 */
#include "quillsong/infrastructure/storage/zip_writer.h"

#include <zip.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/files.h"

namespace quillsong {

void write_zip(const std::filesystem::path& target, const std::vector<ZipEntry>& entries) {
    const auto fail = [&](const std::string& what) {
        throw RuntimeError("Cannot write " + target.string() + ": " + what);
    };
    PendingFile pending(target);
    int code = 0;
    zip_t* archive =
        zip_open(path_to_utf8(pending.path()).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(reason);
    }
    // The reason is copied into a string before zip_discard, because the text from zip_strerror
    // belongs to the archive. `fail` throws, so nothing after a give_up call runs.
    const auto give_up = [&](const std::string& what) {
        const std::string reason = what + " (" + zip_strerror(archive) + ")";
        zip_discard(archive);
        fail(reason);
    };
    for (const ZipEntry& entry : entries) {
        // Length -1 means up to the end of the file. The final 0 for a buffer tells libzip not to
        // free memory that belongs to `entry`.
        zip_source_t* source =
            entry.file ? zip_source_file(archive, path_to_utf8(*entry.file).c_str(), 0, -1)
                       : zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        if (source == nullptr) {
            give_up("cannot take " + entry.name);
        }
        const zip_int64_t index =
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns a source once zip_file_add succeeds; after a failed add it is still
            // ours to free.
            zip_source_free(source);
            give_up("cannot add " + entry.name);
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) < 0) {
            give_up("cannot compress " + entry.name);
        }
    }
    // The entries' bytes are read here, while `entries` still holds them.
    if (zip_close(archive) < 0) {
        give_up("cannot finish the archive");
    }
    // Read back before it replaces the target: every entry, in order, of the size it was given.
    zip_t* written =
        zip_open(path_to_utf8(pending.path()).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (written == nullptr) {
        fail("the archive written cannot be read back");
    }
    std::string problem;
    // ZIP_FL_OVERWRITE lets a later entry replace an earlier one of the same name: two entries
    // both named "a" leave 1 in the archive, not 2, and are refused here.
    if (zip_get_num_entries(written, 0) != static_cast<zip_int64_t>(entries.size())) {
        problem = "the archive written holds " + std::to_string(zip_get_num_entries(written, 0)) +
                  " entries, not " + std::to_string(entries.size());
    }
    for (std::size_t i = 0; problem.empty() && i < entries.size(); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        const ZipEntry& entry = entries[i];
        const auto size = entry.file ? std::filesystem::file_size(*entry.file)
                                     : static_cast<std::uintmax_t>(entry.bytes.size());
        // stat.size is the uncompressed size, so the comparison holds for deflated entries as well
        // as stored ones.
        if (zip_stat_index(written, i, 0, &stat) < 0 || stat.name == nullptr ||
            entry.name != stat.name || stat.size != size) {
            problem = "its entry " + entry.name + " did not read back as written";
        }
    }
    zip_discard(written);
    if (!problem.empty()) {
        fail(problem);
    }
    pending.commit();
}

}  // namespace quillsong
