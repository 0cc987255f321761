// quillsong-cli review RUN_ID [--json]: what listening found in a run. Every chunk whose takes
// were heard to say other words than its text is listed: "repaired" (a later take was heard as
// written), "flagged" (LISTEN=flag kept a take that differs) or "rejected" (no take was heard as
// written), each with its written and heard text, the spans marked [[like this]], and what each
// span is. Reads the run's manifest only. Exit codes: 0 when no chunk is left differing, 3 when
// one is, 1 for a run that is not there, 2 for a usage error.
//
// --json prints {"run_id", "verified", "repaired", "differs", "chunks": [{"chunk", "state",
// "written", "heard", "error_rate", "failures", "spans", "takes"}]}, where "heard", "error_rate",
// "failures" and "spans" are those of the take that differed (the kept one for a chunk that still
// differs, else the last one heard differing).

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli review RUN_ID [--json]\n"
    "Lists the chunks of a run that listening heard say other words than their text: repaired,\n"
    "flagged (LISTEN=flag) or rejected, with the written and the heard text and the spans\n"
    "marked [[like this]]. Exit 0 when no chunk is left differing, 3 when one is.\n";

// `text` with each of the code point ranges [at, at + length) put between "[[" and "]]".
std::string marked(const std::string& text, std::vector<std::pair<int, int>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    const std::u32string chars = utf8::decode(text);
    std::u32string out;
    std::size_t next = 0;
    for (const auto& [at, length] : ranges) {
        const auto begin = static_cast<std::size_t>(std::max(at, 0));
        if (begin < next || begin > chars.size() || length <= 0) {
            continue;
        }
        const std::size_t end = std::min(chars.size(), begin + static_cast<std::size_t>(length));
        out.append(chars, next, begin - next);
        out += U"[[";
        out.append(chars, begin, end - begin);
        out += U"]]";
        next = end;
    }
    out.append(chars, std::min(next, chars.size()), std::u32string::npos);
    return utf8::encode(out);
}

struct Reviewed {
    int chunk = 0;
    std::string state;  // "repaired", "flagged", "rejected"
    std::string written;
    Json listening;  // the take that differed
    int takes = 0;
};

}  // namespace

int command_review(CommandContext& context) {
    bool json = false;
    std::string run_id;
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (run_id.empty() && !arg.empty() && arg[0] != '-') {
            run_id = arg;
        } else {
            context.err << "quillsong-cli review: unexpected argument '" << arg << "'\n" << kUsage;
            return 2;
        }
    }
    if (run_id.empty()) {
        context.err << "quillsong-cli review: which run? Give its RUN_ID (quillsong-cli runs)\n"
                    << kUsage;
        return 2;
    }
    const auto& settings = config::settings();
    const std::optional<RunManifest> manifest = read_run_manifest(settings.audio_dir() / run_id);
    if (!manifest) {
        context.err << "quillsong-cli review: no run " << run_id << " in "
                    << settings.audio_dir().string() << "\n";
        return 1;
    }

    int verified = 0;
    std::vector<Reviewed> reviewed;
    for (const ManifestChunk& chunk : manifest->chunks) {
        if (!chunk.carry.is_object() || !chunk.carry.contains("log_entry")) {
            continue;
        }
        const Json& log = chunk.carry["log_entry"];
        const std::string heard = log.value("heard", std::string());
        const Json takes = log.value("takes", Json::array());
        Json differing;
        for (const Json& take : takes) {
            if (take.value("heard", std::string()) == "differs" && take.contains("listening")) {
                differing = take["listening"];
            }
        }
        if (heard == "verified") {
            ++verified;
        }
        if (heard == "differs") {
            differing = log.value("listening", differing);
        }
        if (differing.is_null()) {
            continue;
        }
        Reviewed item;
        item.chunk = chunk.index;
        item.state = heard == "verified"                                       ? "repaired"
                     : heard == "differs" && chunk.state == ChunkState::FAILED ? "rejected"
                     : heard == "differs"                                      ? "flagged"
                                                                               : "repaired";
        item.written = chunk.text;
        item.listening = differing;
        item.takes = static_cast<int>(takes.size());
        reviewed.push_back(std::move(item));
    }
    const auto differs = std::count_if(reviewed.begin(), reviewed.end(),
                                       [](const Reviewed& r) { return r.state != "repaired"; });
    const auto repaired = static_cast<long>(reviewed.size()) - differs;

    if (json) {
        Json doc = Json::object();
        doc["run_id"] = run_id;
        doc["verified"] = verified;
        doc["repaired"] = repaired;
        doc["differs"] = differs;
        Json list = Json::array();
        for (const Reviewed& r : reviewed) {
            Json entry = Json::object();
            entry["chunk"] = r.chunk;
            entry["state"] = r.state;
            entry["written"] = r.written;
            entry["heard"] = r.listening.value("transcript", std::string());
            entry["error_rate"] = r.listening.value("error_rate", 0.0);
            entry["failures"] = r.listening.value("failures", Json::array());
            entry["spans"] = r.listening.value("spans", Json::array());
            entry["takes"] = r.takes;
            list.push_back(std::move(entry));
        }
        doc["chunks"] = std::move(list);
        context.out << doc.dump(2) << "\n";
    } else {
        context.out << "Run " << run_id << ": " << verified << " chunk(s) verified by listening, "
                    << repaired << " repaired, " << differs << " still differ.\n";
        for (const Reviewed& r : reviewed) {
            std::vector<std::pair<int, int>> written_ranges;
            std::vector<std::pair<int, int>> heard_ranges;
            std::vector<std::string> notes;
            for (const Json& span : r.listening.value("spans", Json::array())) {
                const std::string written = span.value("written", std::string());
                const std::string heard = span.value("heard", std::string());
                written_ranges.emplace_back(span.value("written_at", 0),
                                            static_cast<int>(utf8::length(written)));
                heard_ranges.emplace_back(span.value("heard_at", 0),
                                          static_cast<int>(utf8::length(heard)));
                const std::string kind = span.value("kind", std::string());
                notes.push_back(kind == "replaced" ? "replaced '" + written + "' -> '" + heard + "'"
                                : kind == "missing" ? "missing '" + written + "'"
                                                    : kind + " '" + heard + "'");
            }
            std::string failures;
            for (const Json& failure : r.listening.value("failures", Json::array())) {
                failures += (failures.empty() ? "" : ", ") + failure.get<std::string>();
            }
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f%%",
                          r.listening.value("error_rate", 0.0) * 100.0);
            context.out << "\nchunk " << r.chunk << ": " << r.state << " (" << failures
                        << ", error rate " << rate << ", " << r.takes << " take(s))\n";
            context.out << "  written: " << marked(r.written, written_ranges) << "\n";
            context.out << "  heard:   "
                        << marked(r.listening.value("transcript", std::string()), heard_ranges)
                        << "\n";
            for (const std::string& note : notes) {
                context.out << "  - " << note << "\n";
            }
        }
    }
    return differs > 0 ? 3 : 0;
}

}  // namespace quillsong::cli
