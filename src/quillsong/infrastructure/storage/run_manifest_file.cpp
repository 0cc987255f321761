#include "quillsong/infrastructure/storage/run_manifest_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/platform.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// Folds the journal's chunk entries into the manifest document: each line is {"updated_at",
// "chunk"} (and "usage", what the run had cost by then); a later line of a chunk replaces an
// earlier one. The last line may be torn (a crash in the middle of its append) and is then ignored;
// a bad line before it means the journal is damaged.
void replay_journal(const fs::path& path, Json& document) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const Error&) {
        std::error_code error;
        if (!fs::exists(path, error)) {
            return;
        }
        throw;
    }
    Json& chunks = document["chunks"];
    if (!chunks.is_array()) {
        return;
    }
    std::size_t start = 0;
    int line_number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos || end + 1 >= text.size();
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        ++line_number;
        const Json record = Json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record.contains("chunk") ||
            !record["chunk"].is_object() || !record["chunk"].contains("index") ||
            !record["chunk"]["index"].is_number_integer()) {
            if (last && end == std::string::npos) {
                return;  // torn by a crash in the middle of the append
            }
            throw InvalidArgumentError("The run journal " + path.string() + " is damaged: line " +
                                       std::to_string(line_number));
        }
        const int index = record["chunk"]["index"].get<int>();
        Json* target = nullptr;
        if (index >= 1 && static_cast<std::size_t>(index) <= chunks.size() &&
            chunks[static_cast<std::size_t>(index - 1)].value("index", 0) == index) {
            target = &chunks[static_cast<std::size_t>(index - 1)];
        } else {
            for (Json& chunk : chunks) {
                if (chunk.value("index", 0) == index) {
                    target = &chunk;
                }
            }
        }
        if (target != nullptr) {
            *target = record["chunk"];
        }
        if (record.contains("updated_at")) {
            document["updated_at"] = record["updated_at"];
        }
        if (record.contains("usage") && record["usage"].is_object()) {
            document["usage"] = record["usage"];  // what the run had cost by then
        }
    }
}

}  // namespace

std::optional<RunManifest> read_run_manifest(const fs::path& run_dir) {
    const fs::path path = run_dir / kRunManifestFileName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    Json document = Json::parse(read_file(path), nullptr, false);
    if (document.is_discarded()) {
        throw InvalidArgumentError("The run manifest " + path.string() +
                                   " is damaged: it is not JSON");
    }
    if (document.is_object()) {
        replay_journal(run_dir / kRunJournalFileName, document);
    }
    try {
        return RunManifest::from_json(document);
    } catch (const InvalidArgumentError& bad) {
        throw InvalidArgumentError("The run manifest " + path.string() +
                                   " is damaged: " + bad.what());
    }
}

void write_run_manifest(const fs::path& run_dir, const RunManifest& manifest) {
    write_file_durable(run_dir / kRunManifestFileName, dump_json(manifest.to_json()) + "\n");
    // A whole manifest supersedes any journal beside it.
    std::error_code ignored;
    fs::remove(run_dir / kRunJournalFileName, ignored);
}

namespace {

// Appends `bytes` to the file and syncs it (and, when the file is new, its folder).
void append_durable(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    const bool fresh = !fs::exists(path, error);
    const int fd = open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw RuntimeError("Cannot write file: " + path.string() + " (" +
                           std::generic_category().message(errno) + ")");
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            const int why = errno;
            ::close(fd);
            throw RuntimeError("Cannot write file: " + path.string() + " (" +
                               std::generic_category().message(why) + ")");
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = fdatasync(fd) == 0;
    const int why = errno;
    ::close(fd);
    if (!synced) {
        throw RuntimeError("Cannot write file: " + path.string() + " (" +
                           std::generic_category().message(why) + ")");
    }
    if (fresh) {
        sync_folder(path.parent_path());
    }
}

// A chunk's entry as the whole document's pretty print has it: one level inside "chunks", which
// is one level inside the document. JSON text holds no raw line breaks inside strings, so every
// line break is a place to indent.
std::string entry_text(const ManifestChunk& chunk) {
    RunManifest single;
    single.chunks.push_back(chunk);
    const Json doc = single.to_json();
    const std::string alone = dump_json(doc["chunks"][0]);
    std::string out = "    ";
    out.reserve(alone.size() + alone.size() / 8);
    for (const char c : alone) {
        out += c;
        if (c == '\n') {
            out += "    ";
        }
    }
    return out;
}

// The manifest's document without its chunks ("chunks": []); the chunks are set aside meanwhile,
// so a book's are not copied.
Json head_json(RunManifest& manifest) {
    std::vector<ManifestChunk> chunks = std::move(manifest.chunks);
    manifest.chunks.clear();
    Json head;
    try {
        head = manifest.to_json();
    } catch (...) {
        manifest.chunks = std::move(chunks);
        throw;
    }
    manifest.chunks = std::move(chunks);
    return head;
}

}  // namespace

std::string RunManifestWriter::text(RunManifest& manifest) {
    return whole_text(manifest, nullptr);
}

std::string RunManifestWriter::whole_text(RunManifest& manifest,
                                          const std::vector<std::size_t>* changed) {
    Json head = head_json(manifest);
    // The figures that come from the chunks, in their places.
    head["state"] = to_text(manifest.state());
    head["chunks_done"] = manifest.chunks_done();
    head["chunks_total"] = manifest.chunks_total();
    std::string out = dump_json(head);
    if (changed == nullptr || entries_.size() != manifest.chunks.size()) {
        entries_.assign(manifest.chunks.size(), std::string());
        changed = nullptr;
    }
    if (changed == nullptr) {
        for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
            entries_[i] = entry_text(manifest.chunks[i]);
        }
    } else {
        for (const std::size_t i : *changed) {
            entries_.at(i) = entry_text(manifest.chunks.at(i));
        }
    }
    if (manifest.chunks.empty()) {
        return out + "\n";
    }
    // The head ends with the empty list: "chunks": []\n}
    const std::size_t list = out.rfind("[]");
    out.erase(list);
    std::size_t size = out.size() + 16;
    for (const std::string& entry : entries_) {
        size += entry.size() + 2;
    }
    out.reserve(size);
    out += "[\n";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        out += entries_[i];
        out += i + 1 < entries_.size() ? ",\n" : "\n";
    }
    out += "  ]\n}\n";
    return out;
}

std::string RunManifestWriter::head_key(RunManifest& manifest) {
    const std::size_t count = manifest.chunks.size();
    Json head = head_json(manifest);
    head.erase("updated_at");
    head.erase("usage");  // grows with every chunk: it travels with the chunk records
    head["chunk_count"] = count;
    return head.dump();
}

void RunManifestWriter::write_whole(RunManifest& manifest, std::string key,
                                    const std::vector<std::size_t>* changed) {
    const std::string whole = whole_text(manifest, changed);
    write_file_durable(run_dir_ / kRunManifestFileName, whole);
    // Only once run.json holds everything: a crash in between replays entries it already has.
    std::error_code ignored;
    fs::remove(run_dir_ / kRunJournalFileName, ignored);
    head_key_ = std::move(key);
    whole_bytes_ = whole.size();
    journal_bytes_ = 0;
}

void RunManifestWriter::write(RunManifest& manifest) {
    write_changes(manifest, nullptr);
}

void RunManifestWriter::write(RunManifest& manifest, const std::vector<std::size_t>& changed) {
    write_changes(manifest, &changed);
}

void RunManifestWriter::write_changes(RunManifest& manifest,
                                      const std::vector<std::size_t>* changed) {
    // A journal as long as run.json itself is folded in: bytes written stay in proportion to
    // the run's length (each whole write is paid for by as many bytes of journal).
    constexpr std::size_t kSmallestFold = 64 * 1024;
    std::string key = head_key(manifest);
    if (key != head_key_ || entries_.size() != manifest.chunks.size() ||
        journal_bytes_ > std::max(whole_bytes_, kSmallestFold)) {
        write_whole(manifest, std::move(key), changed);
        return;
    }
    std::vector<std::size_t> positions;
    if (changed != nullptr) {
        positions = *changed;
    } else {
        for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
            positions.push_back(i);
        }
    }
    std::string lines;
    for (const std::size_t i : positions) {
        const ManifestChunk& chunk = manifest.chunks.at(i);
        std::string entry = entry_text(chunk);
        if (entry == entries_.at(i)) {
            continue;
        }
        entries_[i] = std::move(entry);
        RunManifest single;
        single.chunks.push_back(chunk);
        Json record = {{"updated_at", manifest.updated_at},
                       {"chunk", single.to_json()["chunks"][0]}};
        if (manifest.usage.is_object()) {
            record["usage"] = manifest.usage;
        }
        lines += record.dump() + "\n";
    }
    if (lines.empty()) {
        return;
    }
    append_durable(run_dir_ / kRunJournalFileName, lines);
    journal_bytes_ += lines.size();
}

void RunManifestWriter::compact(RunManifest& manifest) {
    write_whole(manifest, head_key(manifest), nullptr);
}

void RunManifestWriter::compact(RunManifest& manifest, const std::vector<std::size_t>& changed) {
    write_whole(manifest, head_key(manifest), &changed);
}

std::vector<RunManifest> list_run_manifests(const fs::path& audio_dir) {
    std::vector<RunManifest> runs;
    std::error_code error;
    for (fs::directory_iterator it(audio_dir, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) {
            continue;
        }
        try {
            if (auto manifest = read_run_manifest(it->path())) {
                runs.push_back(std::move(*manifest));
            }
        } catch (const Error&) {
            // A damaged manifest is for a resume of that run to report; a listing goes on.
        }
    }
    std::sort(runs.begin(), runs.end(), [](const RunManifest& a, const RunManifest& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.run_id < b.run_id;
    });
    return runs;
}

std::optional<std::string> newest_run_written_since(const fs::path& audio_dir,
                                                    fs::file_time_type since) {
    std::optional<std::string> newest;
    fs::file_time_type newest_time = since;
    std::error_code error;
    for (fs::directory_iterator it(audio_dir, error), end; !error && it != end;
         it.increment(error)) {
        for (const char* name : {kRunManifestFileName, kRunJournalFileName}) {
            std::error_code time_error;
            const auto written = fs::last_write_time(it->path() / name, time_error);
            if (!time_error && written >= newest_time) {
                newest = it->path().filename().string();
                newest_time = written;
            }
        }
    }
    return newest;
}

}  // namespace quillsong
