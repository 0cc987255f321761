// quillsong-cli narrate against every fault the fake Gemini API can inject. Each fault comes once
// (the first speech request gets it, every later one the normal answer) and forever (every request
// gets it), on a short English text of three chunks, with an instruction-following model and with
// the default verbatim one. A row states how the run must end: exit code, status of the JSON
// result, whether the final file exists, how many chunk files are written, the final check's
// verdict from the trace, the rejected chunks and the number of speech requests made.
//
// Most rows run `narrate` in process with the studio's own speech client. Some faults make that
// client wait between attempts - 2 s and then 4 s before asking again after an answer without
// audio, about 1 s and more per retry of the REST layer, 120 s before a silent request counts as
// stalled - which would stretch the table over many minutes. Those rows ("use case" in the table)
// run the use case the command runs, with the same speech client whose waits are milliseconds,
// and take their exit code from the command's documented mapping (0 done, 3 done with rejected
// chunks, 1 failed). The rows through the command itself show each of those codes, and one fault
// of each kind that waits (no_parts, truncated, server_error) goes through it once.
//
// Every take that passes the signal checks is also listened to (the fake transcribes what it
// spoke): half the text, the text twice, a word read as another and direction read aloud are
// caught on any chunk, the first ones included. The faults of the words run on Khmer text too.
//
// A row with an open fault states the sound outcome; while the run does not give it, the row is
// skipped with what the run did instead.
//
// QUILLSONG_PRINT_FAULT_TABLE=1 prints every outcome as Markdown tables at the end.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using fakes::FakeReply;

// Three sentences the fake speaks in about four seconds each. With chunks of at most 60
// characters (as CHUNK_BASE_MAX=60 sets them) each becomes a chunk: the first and the last get
// four attempts, the middle one three.
const std::string kText =
    "Rivers carry water from the high hills down to the sea. Warm air lifts the water up and "
    "the clouds carry it back. Rain falls on the hills and the journey starts once more.";
constexpr int kChunkChars = 60;
constexpr const char* kFinalName = "fault.wav";
constexpr int kForever = 100000;

struct Model {
    std::string label;
    std::string id;  // empty: no --model, the settings' DEFAULT_MODEL
};

const Model kInstructionModel{"instruction", "gemini-2.5-flash-preview-tts"};

// Three Khmer sentences, one chunk each at the same chunk size.
const std::string kKhmerText =
    "\u1797\u17b6\u179f\u17b6\u1781\u17d2\u1798\u17c2\u179a\u1787\u17b6\u1797\u17b6\u179f"
    "\u17b6\u1795\u17d2\u179b\u17bc\u179c\u1780\u17b6\u179a \u17a0\u17be\u1799\u1798\u17b6"
    "\u1793\u17a2\u17d2\u1793\u1780\u1793\u17b7\u1799\u17b6\u1799\u1785\u17d2\u179a\u17be"
    "\u1793\u179b\u17b6\u1793\u1793\u17b6\u1780\u17cb\u17d4 "
    "\u1780\u17d2\u1798\u17c1\u1784\u17d7\u1791\u17c5\u179f\u17b6\u179b\u17b6\u179a\u17c0"
    "\u1793\u179a\u17c0\u1784\u179a\u17b6\u179b\u17cb\u1790\u17d2\u1784\u17c3 \u1796\u17bd"
    "\u1780\u1782\u17c1\u17a2\u17b6\u1793\u179f\u17c0\u179c\u1797\u17c5\u17d4 "
    "\u1780\u179f\u17b7\u1780\u179a\u1793\u17c5\u1797\u17bc\u1798\u17b7\u178a\u17b6\u17c6"
    "\u179f\u17d2\u179a\u17bc\u179c\u1793\u17c5\u179a\u178a\u17bc\u179c\u179c\u179f\u17d2"
    "\u179f\u17b6 \u17a0\u17be\u1799\u1785\u17b6\u17c6\u1780\u17b6\u179a\u1794\u17d2\u179a"
    "\u1798\u17bc\u179b\u1795\u179b\u17d4";
const Model kDefaultModel{"default_verbatim", ""};

enum class Mode { kOnce, kForever };
enum class Route { kCommand, kUseCase };

// How a run ended, as the table compares it.
struct Verdict {
    int exit_code = 0;
    std::optional<std::string> status;  // the JSON result's status; absent when the run failed
    bool final_file = false;
    int chunk_files = 0;
    std::optional<bool> qa_passed;             // from the trace; absent without a trace
    std::optional<std::vector<int>> rejected;  // from the JSON result; absent without one
    std::size_t requests = 0;                  // generateContent requests the fake received
    bool operator==(const Verdict&) const = default;
};

Verdict done(std::size_t requests) {
    return {0, std::string(kRunCompleted), true, 3, true, std::vector<int>{}, requests};
}
// Every chunk rejected; `chunk_files` 0 when no answer held audio.
Verdict all_rejected(std::size_t requests, int chunk_files) {
    return {3,       std::string(kRunCompletedWithRejectedChunks),
            true,    chunk_files,
            false,   std::vector<int>{1, 2, 3},
            requests};
}
Verdict failed(std::size_t requests, int chunk_files = 0) {
    return {1, std::nullopt, false, chunk_files, std::nullopt, std::nullopt, requests};
}

struct Row {
    std::string fault;  // a FakeReply::named name, "retired_model" (404) or "http_400"
    Mode mode;
    Route route;
    Verdict expected;
    bool stop_on_rejected = false;  // ON_REJECTED_CHUNK=stop for this run
    std::string open_fault;         // not empty: `expected` is the sound outcome, not yet given
    bool khmer = false;             // the Khmer text (km_teaching) instead of the English one

    bool control() const { return fault == "speech"; }
    std::string mode_text() const {
        return control() ? "control" : (mode == Mode::kOnce ? "once" : "forever");
    }
    std::string name() const {
        return fault + "_" + mode_text() + (stop_on_rejected ? "_stop" : "") +
               (khmer ? "_khmer" : "");
    }
};

constexpr Mode kOnce = Mode::kOnce;
constexpr Mode kAlways = Mode::kForever;
constexpr Route kCli = Route::kCommand;
constexpr Route kFast = Route::kUseCase;

// Faults of the words: the take is heard to leave out, repeat or misread part of its text (the
// length band, 0.4x-2.5x until three chunks are accepted, lets half the text or the text twice
// through on a short run's first chunks; listening does not).
// Requests: control 3 (one per chunk); a take that fails once costs one more; a chunk that never
// passes uses 4 + 3 + 4 attempts; an answer without audio is asked for 3 times per attempt; the
// REST layer sends a retried request up to 5 times.
const std::vector<Row> kRows = {
    {"speech", kOnce, kCli, done(3)},
    {"silence", kOnce, kCli, done(4)},
    {"silence", kAlways, kCli, all_rejected(11, 3)},
    {"silence", kAlways, kCli, failed(4, 1), true},
    {"clipped", kOnce, kCli, done(4)},
    {"clipped", kAlways, kCli, all_rejected(11, 3)},
    {"noisy", kOnce, kCli, done(4)},
    {"noisy", kAlways, kCli, all_rejected(11, 3)},
    {"too_short", kOnce, kCli, done(4)},
    {"too_short", kAlways, kCli, all_rejected(11, 3)},
    // Chunk 1's loud take becomes the run's voice reference, so chunks 2 and 3 each get one
    // voice-correction retry ("Speak slightly louder ...").
    {"too_loud", kOnce, kCli, done(5)},
    {"too_loud", kAlways, kCli, done(3)},
    {"riff_wav", kOnce, kCli, done(3)},
    {"riff_wav", kAlways, kCli, done(3)},
    {"skip_text", kOnce, kCli, done(4)},
    {"skip_text", kAlways, kCli, all_rejected(11, 3)},
    {"repeat_text", kOnce, kCli, done(4)},
    {"repeat_text", kAlways, kCli, all_rejected(11, 3)},
    {"skip_text", kOnce, kCli, done(4), false, "", true},
    {"skip_text", kAlways, kCli, all_rejected(11, 3), false, "", true},
    {"repeat_text", kOnce, kCli, done(4), false, "", true},
    {"repeat_text", kAlways, kCli, all_rejected(11, 3), false, "", true},
    {"misread", kOnce, kCli, done(4)},
    {"misread", kAlways, kCli, all_rejected(11, 3)},
    {"misread", kOnce, kCli, done(4), false, "", true},
    {"misread", kAlways, kCli, all_rejected(11, 3), false, "", true},
    {"read_instructions", kOnce, kCli, done(4)},
    {"read_instructions", kAlways, kCli, all_rejected(11, 3)},
    // An answer that ends with finishReason OTHER is cut short: retried, then rejected.
    {"truncated_other", kOnce, kCli, done(4)},
    {"truncated_other", kAlways, kCli, all_rejected(11, 3)},
    {"no_candidates", kOnce, kFast, done(4)},
    {"no_candidates", kAlways, kFast, failed(33)},
    {"no_content", kOnce, kFast, done(4)},
    {"no_content", kAlways, kFast, failed(33)},
    {"no_parts", kOnce, kCli, done(4)},
    {"no_parts", kAlways, kFast, failed(33)},
    {"no_inline_data", kOnce, kFast, done(4)},
    {"no_inline_data", kAlways, kFast, failed(33)},
    {"empty_data", kOnce, kFast, done(4)},
    {"empty_data", kAlways, kFast, failed(33)},
    {"empty_body", kOnce, kFast, done(4)},
    {"empty_body", kAlways, kFast, failed(33)},
    {"unreadable", kOnce, kFast, done(4)},
    {"unreadable", kAlways, kFast, failed(33)},
    {"truncated", kOnce, kCli, done(4)},
    {"truncated", kAlways, kFast, failed(165)},
    {"hang", kOnce, kFast, done(4)},
    {"server_error", kOnce, kCli, done(4)},
    {"server_error", kAlways, kFast, failed(5)},
    {"unavailable", kOnce, kCli, done(4)},
    {"unavailable", kAlways, kFast, failed(5)},
    {"rate_limited", kOnce, kCli, done(4)},
    {"rate_limited", kAlways, kCli, failed(5)},
    {"daily_quota", kOnce, kCli, failed(1)},
    {"daily_quota", kAlways, kCli, failed(1)},
    {"retired_model", kAlways, kCli, failed(1)},
    {"http_400", kOnce, kCli, failed(1)},
};

// The studio's speech client with waits of milliseconds instead of seconds, and a stall limit of
// two seconds (the "hang" fault holds its answer back for 30 s).
std::unique_ptr<TTSProviderProtocol> quick_provider(const config::TTSConfig& cfg) {
    GeminiTTSClientOptions options;
    options.retry_delay_sec = 0.01;
    options.api.stall_timeout_sec = 2.0;
    options.api.retry.initial_backoff_sec = 0.01;
    options.api.retry.max_backoff_sec = 0.05;
    return std::make_unique<ClientProvider<GeminiTTSClient>>(
        std::make_unique<GeminiTTSClient>(cfg, options));
}

std::set<fs::path> run_folders() {
    return testing::entries_of(config::settings().audio_dir());
}

std::vector<int> chunk_numbers(const Json& rejected) {
    std::vector<int> numbers;
    for (const Json& chunk : rejected) {
        numbers.push_back(chunk["chunk"].get<int>());
    }
    return numbers;
}

std::string text_of(const std::optional<std::vector<int>>& chunks) {
    if (!chunks) {
        return "-";
    }
    if (chunks->empty()) {
        return "none";
    }
    std::string out;
    for (const int chunk : *chunks) {
        out += (out.empty() ? "" : ", ") + std::to_string(chunk);
    }
    return out;
}

std::string describe(const Verdict& v) {
    std::ostringstream out;
    out << "exit " << v.exit_code << ", status " << v.status.value_or("-") << ", final "
        << (v.final_file ? "yes" : "no") << ", chunk files " << v.chunk_files << ", QA "
        << (v.qa_passed ? (*v.qa_passed ? "passed" : "failed") : "-") << ", rejected "
        << text_of(v.rejected) << ", requests " << v.requests;
    return out.str();
}

// Readable values in gtest's messages and parameter listings.
void PrintTo(const Verdict& v, std::ostream* out) {
    *out << describe(v);
}
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name();
}
void PrintTo(const Model& model, std::ostream* out) {
    *out << model.label;
}

struct Outcome {
    Verdict verdict;
    double final_sec = 0.0;
    std::string message;  // what the command wrote on standard error, or the use case's error
};

struct Recorded {
    std::string model;
    Row row;
    Outcome outcome;
};

std::vector<Recorded>& recorded() {
    static std::vector<Recorded> rows;
    return rows;
}

void print_tables() {
    for (const std::string& model : {kInstructionModel.label, kDefaultModel.label}) {
        const std::string heading = model == kInstructionModel.label
                                        ? kInstructionModel.id + " (instructions)"
                                        : config::settings().default_model + " (default, verbatim)";
        std::printf("\n#### %s\n\n", heading.c_str());
        std::printf(
            "| fault | mode | run through | exit | status | final (s) | final QA | rejected "
            "chunks | chunk files | requests | note |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const Recorded& r : recorded()) {
            if (r.model != model) {
                continue;
            }
            const Verdict& v = r.outcome.verdict;
            char seconds[32] = "-";
            if (v.final_file) {
                std::snprintf(seconds, sizeof seconds, "%.2f", r.outcome.final_sec);
            }
            std::string note;
            if (r.row.stop_on_rejected) {
                note = "ON_REJECTED_CHUNK=stop";
            }
            if (r.row.khmer) {
                note += std::string(note.empty() ? "" : "; ") + "Khmer text";
            }
            if (!r.row.open_fault.empty() && !(v == r.row.expected)) {
                note += std::string(note.empty() ? "" : "; ") + "OPEN FAULT: " + r.row.open_fault;
            }
            std::printf("| %s | %s | %s | %d | %s | %s | %s | %s | %d | %zu | %s |\n",
                        r.row.fault.c_str(), r.row.mode_text().c_str(),
                        r.row.route == Route::kCommand ? "narrate" : "use case", v.exit_code,
                        v.status.value_or("-").c_str(), seconds,
                        v.qa_passed ? (*v.qa_passed ? "passed" : "failed") : "-",
                        text_of(v.rejected).c_str(), v.chunk_files, v.requests, note.c_str());
        }
    }
    std::fflush(stdout);
}

class NarrateFaultTable : public ::testing::TestWithParam<std::tuple<Model, Row>> {
  protected:
    static void SetUpTestSuite() {
        saved_policy_ = config::settings().adaptive_policy;
        config::settings().adaptive_policy.base_max_chars = kChunkChars;
        config::set_runtime_api_key("fault-table-key");
        // Retries and rejected chunks are expected here; their warnings would bury the report.
        set_log_level(LogLevel::kError);
    }

    static void TearDownTestSuite() {
        config::settings().adaptive_policy = saved_policy_;
        config::set_runtime_api_key("");
        set_log_level(LogLevel::kWarning);
        const char* print = std::getenv("QUILLSONG_PRINT_FAULT_TABLE");
        if (print != nullptr && std::string(print) != "" && std::string(print) != "0") {
            print_tables();
        }
    }

    void inject(const Row& row, const std::string& model_id) {
        if (row.fault == "retired_model") {
            server.set_retired_models(
                {model_id.empty() ? config::settings().default_model : model_id});
            return;
        }
        if (row.fault == "speech") {
            return;
        }
        const std::optional<FakeReply> reply =
            row.fault == "http_400" ? FakeReply::http_error(400) : FakeReply::named(row.fault);
        ASSERT_TRUE(reply.has_value()) << row.fault;
        server.push(*reply, row.mode == Mode::kOnce ? 1 : kForever);
    }

    // Runs the command in process; fills the exit code, status, rejected chunks and the trace.
    void run_command(const Row& row, const std::string& model_id, Outcome& outcome,
                     fs::path& trace) {
        std::vector<std::string> args = {"narrate", "--language",
                                         row.khmer ? "km_teaching" : "en_neutral", "--output",
                                         kFinalName};
        if (!model_id.empty()) {
            args.insert(args.end(), {"--model", model_id});
        }
        const testing::CliRun run =
            testing::run_cli_in_process(args, row.khmer ? kKhmerText : kText);
        outcome.verdict.exit_code = run.code;
        outcome.message = run.err;
        if (run.code == 0 || run.code == 3) {
            const Json result = Json::parse(run.out);
            outcome.verdict.status = result["status"].get<std::string>();
            outcome.verdict.rejected = chunk_numbers(result["rejected_chunks"]);
            trace = result["trace_path"].get<std::string>();
        }
    }

    // Runs the command's use case with quick_provider; the exit code as the command maps it.
    void run_use_case(const Row& row, const std::string& model_id, Outcome& outcome,
                      fs::path& trace) {
        SynthesizeTextCommand cmd;
        cmd.text = row.khmer ? kKhmerText : kText;
        cmd.language = row.khmer ? "km_teaching" : "en_neutral";
        cmd.output_filename = kFinalName;
        if (!model_id.empty()) {
            cmd.model = model_id;
        }
        SynthesizeTextUseCase use_case(nullptr, nullptr, quick_provider);
        try {
            const TTSResult result = use_case.execute(cmd, [] { return false; });
            outcome.verdict.exit_code = result.needs_attention() ? 3 : 0;
            outcome.verdict.status = result.status;
            outcome.verdict.rejected = chunk_numbers(result.rejected_chunks);
            trace = result.trace_path;
        } catch (const std::exception& error) {
            outcome.verdict.exit_code = 1;
            outcome.message = error_text(error);
        }
    }

    static config::AdaptiveChunkPolicy saved_policy_;
    FakeGeminiServer server;
    testing::ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

config::AdaptiveChunkPolicy NarrateFaultTable::saved_policy_;

TEST_P(NarrateFaultTable, RunEndsAsTheRowSays) {
    const auto& [model, row] = GetParam();
    ASSERT_NO_FATAL_FAILURE(inject(row, model.id));
    const std::string on_rejected = config::settings().on_rejected_chunk;
    if (row.stop_on_rejected) {
        config::settings().on_rejected_chunk = "stop";
    }
    const std::set<fs::path> before = run_folders();

    Outcome outcome;
    fs::path trace;
    if (row.route == Route::kCommand) {
        run_command(row, model.id, outcome, trace);
    } else {
        run_use_case(row, model.id, outcome, trace);
    }
    config::settings().on_rejected_chunk = on_rejected;

    // Every run makes its folder before the first request.
    std::vector<fs::path> made;
    for (const fs::path& folder : run_folders()) {
        if (before.count(folder) == 0) {
            made.push_back(folder);
        }
    }
    ASSERT_EQ(made.size(), 1u) << outcome.message;
    Verdict& v = outcome.verdict;
    const fs::path final_path = made[0] / kFinalName;
    v.final_file = fs::is_regular_file(final_path);
    if (v.final_file) {
        outcome.final_sec = static_cast<double>(read_wav(final_path).pcm.size()) / (2 * 24000);
    }
    for (const auto& entry : fs::directory_iterator(made[0])) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("chunk_", 0) == 0 && entry.path().extension() == ".wav") {
            ++v.chunk_files;
        }
    }
    if (!trace.empty()) {
        v.qa_passed =
            Json::parse(testing::read_text(trace))["processing"]["final_audio_qa"]["passed"]
                .get<bool>();
    }
    v.requests = server.generate_requests().size();
    recorded().push_back({model.label, row, outcome});

    if (!row.open_fault.empty() && !(v == row.expected)) {
        GTEST_SKIP() << "open fault: " << row.open_fault << "\n  sound: " << describe(row.expected)
                     << "\n  got:   " << describe(v);
    }
    EXPECT_EQ(v, row.expected) << "\n  expected: " << describe(row.expected)
                               << "\n  got:      " << describe(v) << "\n  " << outcome.message;
}

INSTANTIATE_TEST_SUITE_P(Faults, NarrateFaultTable,
                         ::testing::Combine(::testing::Values(kInstructionModel, kDefaultModel),
                                            ::testing::ValuesIn(kRows)),
                         [](const ::testing::TestParamInfo<NarrateFaultTable::ParamType>& info) {
                             return std::get<0>(info.param).label + "_" +
                                    std::get<1>(info.param).name();
                         });

}  // namespace
}  // namespace quillsong
