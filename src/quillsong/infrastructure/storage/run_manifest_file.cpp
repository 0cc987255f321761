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
