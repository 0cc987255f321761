#include "quillsong/infrastructure/storage/run_manifest_file.h"

#include <algorithm>
#include <system_error>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"

namespace quillsong {

namespace fs = std::filesystem;

std::optional<RunManifest> read_run_manifest(const fs::path& run_dir) {
    const fs::path path = run_dir / kRunManifestFileName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const Json document = Json::parse(read_file(path), nullptr, false);
    if (document.is_discarded()) {
        throw InvalidArgumentError("The run manifest " + path.string() +
                                   " is damaged: it is not JSON");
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
}

namespace {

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

}  // namespace

std::string RunManifestWriter::text(RunManifest& manifest) {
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
    // The figures that come from the chunks, in their places.
    head["state"] = to_text(manifest.state());
    head["chunks_done"] = manifest.chunks_done();
    head["chunks_total"] = manifest.chunks_total();
    std::string out = dump_json(head);
    if (manifest.chunks.empty()) {
        return out + "\n";
    }
    // The head ends with the empty list: "chunks": []\n}
    const std::size_t list = out.rfind("[]");
    out.erase(list);
    out += "[\n";
    entries_.resize(manifest.chunks.size());
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
        Entry& entry = entries_[i];
        if (entry.text.empty() || entry.chunk != manifest.chunks[i]) {
            entry.chunk = manifest.chunks[i];
            entry.text = entry_text(entry.chunk);
        }
        out += entry.text;
        out += i + 1 < manifest.chunks.size() ? ",\n" : "\n";
    }
    out += "  ]\n}\n";
    return out;
}

void RunManifestWriter::write(RunManifest& manifest) {
    write_file_durable(run_dir_ / kRunManifestFileName, text(manifest));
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
        std::error_code time_error;
        const auto written = fs::last_write_time(it->path() / kRunManifestFileName, time_error);
        if (!time_error && written >= newest_time) {
            newest = it->path().filename().string();
            newest_time = written;
        }
    }
    return newest;
}

}  // namespace quillsong
