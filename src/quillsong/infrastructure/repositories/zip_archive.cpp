/*
 * Opens ZIP bytes with libzip, hands out entries whole and writes changed copies, turning libzip's
 * errors into RuntimeError. The constructor refuses an archive whose stated sizes pass the limit;
 * read then counts what really comes out against the same limit. copy_with builds a new archive in
 * a memory buffer from the open one and the caller's replacements, and copy_without is a call to
 * it. libzip's objects are released by hand, so the order of those calls matters.
 */
#include "quillsong/infrastructure/repositories/zip_archive.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/repositories/import_limits.h"

#include <zip.h>

namespace quillsong {

// Held by pointer, so the const methods can still raise `inflated`. The archive reads from
// `bytes`, which must not change or go while it is open.
struct ZipArchive::State {
    std::string bytes;
    std::string name;
    zip_t* archive = nullptr;
    std::uint64_t max_bytes = 0;  // what its entries may inflate to, each and together
    std::uint64_t inflated = 0;   // what the reads so far inflated to
};

ZipArchive::ZipArchive(std::string bytes, std::string file, std::string expected)
    : state_(std::make_unique<State>()) {
    state_->bytes = std::move(bytes);
    state_->name = std::move(file);
    state_->max_bytes = import_max_bytes();
    zip_error_t error;
    zip_error_init(&error);
    // The source reads the bytes kept in the state, which live as long as the archive.
    zip_source_t* source =
        zip_source_buffer_create(state_->bytes.data(), state_->bytes.size(), 0, &error);
    if (source != nullptr) {
        // On success the archive owns the source; on failure it stays with the caller, hence the
        // free below. ZIP_CHECKCONS asks for stricter consistency checks while opening.
        state_->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
        if (state_->archive == nullptr) {
            zip_source_free(source);
        }
    }
    if (state_->archive == nullptr) {
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw RuntimeError("Cannot read " + state_->name + ": it is damaged or not " + expected +
                           " (" + reason + ")");
    }
    zip_error_fini(&error);
    // What the entries say they hold is checked before anything is inflated; what they really
    // inflate to is checked while reading.
    std::uint64_t claimed = 0;
    const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(state_->archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
            (stat.valid & ZIP_STAT_SIZE) != 0) {
            claimed += stat.size;
            // The test on the single size also covers a sum that wraps: with a limit of 100, 10
            // claimed plus a size of 2^64 - 5 gives 5, but the size alone is refused.
            if (stat.size > state_->max_bytes || claimed > state_->max_bytes) {
                // No destructor runs for an object whose constructor throws, so the archive is
                // closed here.
                zip_discard(state_->archive);
                state_->archive = nullptr;
                throw_too_large(state_->name);
            }
        }
    }
}

ZipArchive::~ZipArchive() {
    if (state_ && state_->archive != nullptr) {
        // There is nothing to write, so the archive is discarded, and this happens before state_
        // frees the bytes it reads.
        zip_discard(state_->archive);
    }
}

bool ZipArchive::has(const std::string& entry) const {
    return zip_name_locate(state_->archive, entry.c_str(), 0) >= 0;
}

std::optional<std::string> ZipArchive::read(const std::string& entry) const {
    const zip_int64_t index = zip_name_locate(state_->archive, entry.c_str(), 0);
    if (index < 0) {
        return std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    const auto damaged = [&](const std::string& reason) {
        return RuntimeError("Cannot read " + state_->name + ": its part " + entry +
                            " is damaged (" + reason + ")");
    };
    if (zip_stat_index(state_->archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        throw damaged(zip_strerror(state_->archive));
    }
    zip_file_t* file = zip_fopen_index(state_->archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        throw damaged(zip_strerror(state_->archive));
    }
    std::string out;
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size <= state_->max_bytes) {
        out.reserve(static_cast<std::size_t>(stat.size));
    }
    char buffer[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            const std::string reason = zip_file_strerror(file);
            zip_fclose(file);
            throw damaged(reason);
        }
        if (got == 0) {
            break;
        }
        // The total runs over all reads of this object, repeats included: with a limit of 100,
        // reading a 60-byte entry twice fails at 120. The test comes before the append, so `out`
        // never grows past the limit.
        state_->inflated += static_cast<std::uint64_t>(got);
        if (state_->inflated > state_->max_bytes) {
            zip_fclose(file);
            throw_too_large(state_->name);
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    // Closing checks the entry's CRC; a mismatch means the entry is damaged.
    if (const int closed = zip_fclose(file); closed != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, closed);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw damaged(reason);
    }
    return out;
}

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // An entry whose name cannot be had is skipped, so positions in the result may differ from
        // archive indexes.
        if (const char* entry = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), 0)) {
            out.emplace_back(entry);
        }
    }
    return out;
}

std::string ZipArchive::copy_without(const std::string& entry) const {
    return copy_with({}, {entry});
}

std::string ZipArchive::copy_with(const std::map<std::string, std::string>& replaced,
                                  const std::set<std::string>& removed) const {
    const auto failed = [this](const std::string& reason) {
        return RuntimeError("Cannot read " + state_->name + ": it cannot be repacked (" + reason +
                            ")");
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* copy = target == nullptr ? nullptr : zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (copy == nullptr) {
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(target);
        throw failed(reason);
    }
    zip_error_fini(&error);
    zip_source_keep(target);  // read back after the archive is closed
    const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), 0);
        // `removed` is tested first, so a name in both arguments is left out. A name in `replaced`
        // that the archive lacks adds nothing, since only existing entries are walked.
        if (name == nullptr || removed.count(name) != 0) {
            continue;
        }
        const auto replacement = replaced.find(name);
        zip_source_t* source =
            replacement != replaced.end()
                ? zip_source_buffer(copy, replacement->second.data(), replacement->second.size(), 0)
                : zip_source_zip(copy, state_->archive, static_cast<zip_uint64_t>(i), 0, 0, -1);
        // zip_file_add takes over the source only when it succeeds; after a failure it is still
        // ours to free. Replacement bytes are not copied here, so `replaced` must last until
        // zip_close.
        if (source == nullptr || zip_file_add(copy, name, source, ZIP_FL_ENC_UTF_8) < 0) {
            const std::string reason = zip_strerror(copy);
            zip_source_free(source);
            zip_discard(copy);
            zip_source_free(target);
            throw failed(reason);
        }
    }
    // The new archive is written only now, so trouble reading an entry can first show here. A
    // failed close leaves the copy open: zip_discard drops its hold on the target, zip_source_free
    // the one kept above.
    if (zip_close(copy) != 0) {
        const std::string reason = zip_strerror(copy);
        zip_discard(copy);
        zip_source_free(target);
        throw failed(reason);
    }
    std::string out;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A failed stat, open or read leaves `out` empty and ends in the error below.
    if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
        out.resize(static_cast<std::size_t>(stat.size));
        const zip_int64_t got = zip_source_read(target, out.data(), out.size());
        zip_source_close(target);
        out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    zip_source_free(target);
    if (out.empty()) {
        throw failed("no bytes were written");
    }
    return out;
}

bool is_ole_compound_file(const std::string& bytes) {
    static const std::string kMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // For input shorter than the mark, compare sees only the bytes there are and finds them
    // unequal, so an empty file gives false.
    return bytes.compare(0, kMagic.size(), kMagic) == 0;
}

}  // namespace quillsong
