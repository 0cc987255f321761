// Runs that survive, through the real quillsong-cli binary against the fake Gemini API: a run
// killed with SIGKILL at any moment leaves a true manifest and resumes to the very bytes of an
// uninterrupted run; an edited text with --reuse-unchanged sends only the requests that changed;
// a redo makes one chunk again and nothing else; a resume with other settings is refused; `runs`
// lists the runs.
//
// The child's chunks are short (CHUNK_BASE_MAX=100), so twelve paragraphs make twelve chunks and
// a run takes about a second. QUILLSONG_KILL_MOMENTS=N kills at N random moments instead of 3,
// QUILLSONG_EDIT_CHUNKS=N edits a text of N paragraphs instead of 12; both print their figures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

// Drives the built CLI as a child process and judges it by what it leaves behind: exit code, JSON
// on stdout, files in the run folder and requests that reached the fake server. The fixture owns
// the server and a temporary HOME, and child_env() points the child at both. A test usually makes
// a finished run with narrate(), clears the server's request log, runs a second command, then
// counts requests and compares file digests. Clearing the log between the two steps matters,
// because the counts would otherwise include the first run's requests.
extern char** environ;

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The folder is fixed at compile time by QUILLSONG_BIN_DIR, so the tests run the binary from that
// build folder and not one found through PATH.
const fs::path kCli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";

// `count` paragraphs of about 80 characters; with the child's chunk sizes each is one chunk.
// `changed` gets one word replaced.
std::string paragraphs(int count, int changed = -1) {
    std::string text;
    for (int p = 0; p < count; ++p) {
        text += p == 0 ? "" : "\n\n";
        for (int i = 1; i <= 3; ++i) {
            text += "Part " + std::to_string(p) + " line " + std::to_string(i) + " of the " +
                    (p == changed && i == 2 ? "harbor" : "river") + ". ";
        }
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, an empty
// HOME and no runs from another test. The helpers that return a value use EXPECT rather than
// ASSERT, because a fatal assertion can be used only in a function returning void.
class RunsSurviveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a build without the CLI
        // reports skipped tests instead of failures to start a process.
        if (!fs::exists(kCli)) {
            GTEST_SKIP() << "quillsong-cli is not built";
        }
    }

    std::vector<std::string> child_env() const {
        // HOME decides where the child keeps its runs, so it has to agree with audio_dir(). The
        // three chunk sizes belong together with the sentence lengths in paragraphs(); changing
        // either side alone can break the rule of one chunk per paragraph, on which the request
        // counts rest.
        return {"HOME=" + home.path().string(),
                "GEMINI_API_BASE_URL=" + server.base_url(),
                "GEMINI_API_KEY=resume-test-key",
                "CHUNK_BASE_MAX=100",
                "CHUNK_MIN=30",
                "CHUNK_MAX=140"};
    }

    fs::path audio_dir() const { return home.path() / ".local" / "share" / "Quillsong" / "audio"; }

    // Runs the CLI to its end and hands back exit code, stdout and stderr unjudged, since many
    // tests expect a failure. The arguments are taken by value, so putting the binary's path in
    // front leaves the caller's list alone. The timeout bounds a child that hangs.
    ProcessResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), kCli.string());
        ProcessOptions options;
        options.extra_env = child_env();
        options.timeout = std::chrono::seconds(120);
        return run_process(args, options);
    }

    // Narrates `text` (written to a file) with the given extra options; the result JSON.
    Json narrate(const std::string& text, std::vector<std::string> extra = {}) {
        // The counter gives successive calls different names, text_1.txt and then text_2.txt, so a
        // second narration in one test does not overwrite the first one's input.
        const fs::path file = work.path() / ("text_" + std::to_string(++files_) + ".txt");
        write_text(file, text);
        std::vector<std::string> args = {"narrate", file.string(), "--language", "en_neutral"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult run = cli(args);
        // Covers only runs that should exit with 0. A run expected to end with rejected chunks
        // exits with 3 and has to go through cli() instead. On any other code the failure is
        // recorded with the child's stderr and an empty object is returned, as stdout may then
        // hold no JSON.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.exit_code == 0 ? Json::parse(run.out) : Json::object();
    }

    // Starts the CLI without waiting; its output goes nowhere.
    pid_t spawn(std::vector<std::string> args) const {
        // The caller owns the returned process and must collect it with waitpid(), which is also
        // how it learns whether the child exited or was ended by a signal.
        args.insert(args.begin(), kCli.string());
        const pid_t pid = testing::spawn_process(args, child_env());
        EXPECT_GT(pid, 0);
        return pid;
    }

    // Taken once before a spawn and again while polling, the set shows the new run's folder as the
    // entry that was not there before.
    std::set<fs::path> run_dirs() const { return testing::entries_of(audio_dir()); }

    // The manifest as a resume reads it: run.json with its journal replayed.
    static Json manifest_of(const fs::path& run_dir) {
        // Reading run.json alone could miss progress that is still in the journal, so state checks
        // go through here. A folder without a readable manifest gives JSON null.
        const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
        return manifest ? manifest->to_json() : Json(nullptr);
    }

    // Every chunk the manifest calls done has its file with the recorded digest.
    static int checked_done_chunks(const fs::path& run_dir) {
        // Returns the number of done chunks, from which the kill test derives what a resume still
        // has to request: with 6 chunks and 2 done, 4 requests. The check goes one way, from
        // manifest to files; a chunk file the manifest does not call done is not reported.
        int done = 0;
        // The manifest is held in a local because the loop refers into it; looping directly over
        // an element of the returned temporary would leave the loop with a destroyed object.
        const Json manifest = manifest_of(run_dir);
        for (const Json& chunk : manifest["chunks"]) {
            if (chunk["state"] == "done") {
                ++done;
                const fs::path file = run_dir / chunk["file"].get<std::string>();
                EXPECT_TRUE(fs::is_regular_file(file)) << file;
                EXPECT_EQ(sha256_file(file.string()), chunk["file_sha256"]) << file;
            }
        }
        return done;
    }

    // Maps file name to digest, so comparing two maps shows changed content as well as added or
    // missing chunk files. A leftover such as chunk_03.take.wav would be included, while temporary
    // files that begin with a dot are not.
    static std::map<std::string, std::string> chunk_digests(const fs::path& run_dir) {
        std::map<std::string, std::string> out;
        for (const auto& path : testing::entries_of(run_dir)) {
            const std::string name = path.filename().string();
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test.
            if (name.rfind("chunk_", 0) == 0) {
                out[name] = sha256_file(path.string());
            }
        }
        return out;
    }

    // The server must outlive the children that call it, and a child's environment is built from
    // its address and from home, so these live as long as the test.
    FakeGeminiServer server;
    TempFolder home;
    TempFolder work;

  private:
    int files_ = 0;
};

TEST_F(RunsSurviveTest, KilledAtAnyMomentResumesToTheSameBytes) {
    const char* moments_text = std::getenv("QUILLSONG_KILL_MOMENTS");
    const int moments = moments_text != nullptr ? std::atoi(moments_text) : 3;
    // Setting the variable does more than change the count: it also selects twelve chunks, the
    // slower server, a random seed and the printed figures.
    const bool report = moments_text != nullptr;
    // Six chunks keep the test short; the figures are taken on twelve.
    const int total = report ? 12 : 6;

    // The figures' run is slower, so that random moments fall between its requests too.
    server.set_latency(report ? 0.2 : 0.05);
    const std::string text = paragraphs(total);
    const auto started = std::chrono::steady_clock::now();
    const Json reference = narrate(text);
    // Time of the whole child process, start-up included. The kill moments below are fractions of
    // it, so they follow the speed of the machine.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(reference["chunks"], total);
    // One request per chunk in an undisturbed run is what makes the later sum, total minus done,
    // the right number for a resume.
    ASSERT_EQ(server.generate_requests().size(), static_cast<std::size_t>(total));
    const std::string reference_wav = read_text(reference["final_path"].get<std::string>());

    std::mt19937 random(moments_text != nullptr ? std::random_device{}() : 20u);
    // Moments over the whole run, from its start to its last file.
    std::uniform_real_distribution<double> moment(0.0, wall);
    const fs::path file = work.path() / "kill.txt";
    write_text(file, text);

    for (int k = 0; k < moments; ++k) {
        // The snapshot has to precede the spawn; it holds the reference run and the runs of
        // earlier rounds, so none of them can be mistaken for the new one.
        const std::set<fs::path> before = run_dirs();
        // Without the variable the three rounds are fixed at 0.15, 0.50 and 0.85 of the reference
        // time, so for a run of 1 s the kills come at 0.15 s, 0.5 s and 0.85 s. With it, each
        // round draws its moment at random.
        const double at = k < 3 && !report ? wall * (0.15 + 0.35 * k) : moment(random);
        const pid_t pid = spawn({"narrate", file.string(), "--language", "en_neutral"});
        // The run folder and its first manifest come first; the kill lands `at` seconds later.
        fs::path run_dir;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for run.json and not just the folder, since a resume needs a manifest to read. The
        // short pause keeps the sighting close to the moment the file appears, and the deadline
        // ends the wait if the child fails early.
        while (run_dir.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const fs::path& dir : run_dirs()) {
                if (before.count(dir) == 0 && fs::exists(dir / "run.json")) {
                    run_dir = dir;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up or complete a write. If
        // the run has already ended, the process still holds its pid until waitpid() collects it,
        // so the call cannot reach another process; the resume then has 0 chunks to request.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Checked after the kill and the wait, so that a run which never showed its folder is
        // still ended and collected before the test stops.
        ASSERT_FALSE(run_dir.empty());

        // Counted before the resume, which completes the manifest and would make this figure equal
        // to the total. The log is cleared after the child is gone, so no late request of the
        // killed run is counted.
        const int done = checked_done_chunks(run_dir);
        server.clear_requests();
        const ProcessResult resumed = cli({"narrate", "--resume", run_dir.filename().string()});
        ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
        const Json result = Json::parse(resumed.out);
        const std::size_t requests = server.generate_requests().size();
        // Only the chunks not done are asked for, each once.
        EXPECT_EQ(requests, static_cast<std::size_t>(total - done));
        // Compared outside the assertion, so a mismatch reports the moment of the kill instead of
        // the contents of two WAV files; the printed figures use the result as well.
        const bool same = read_text(result["final_path"].get<std::string>()) == reference_wav;
        EXPECT_TRUE(same) << "killed at " << at << " s";
        EXPECT_EQ(manifest_of(run_dir)["state"], "done");
        const Json trace = Json::parse(read_text(result["trace_path"].get<std::string>()));
        // No request was sent ahead for a chunk the run then took from its folder.
        EXPECT_EQ(trace["processing"]["quality_repair"]["first_takes_unused"], 0);
        // The trace has to tell the same story as the request count: chunks found done are listed
        // as reused, 2 of 6 in the example of 4 requests.
        EXPECT_EQ(trace["processing"]["run_manifest"]["reused_chunks"].size(),
                  static_cast<std::size_t>(done));
        if (report) {
            std::printf(
                "kill at %.2f s of %.2f s: %d/%d done, resume sent %zu requests, final "
                "identical: %s\n",
                at, wall, done, total, requests, same ? "yes" : "no");
        }
    }
}

TEST_F(RunsSurviveTest, SigtermAndSighupStopARunLikeCtrlC) {
    // Eight chunks at this latency have to last longer than the 300 ms pause before the signal,
    // because the test expects fewer than eight chunks done.
    server.set_latency(0.2);
    const fs::path file = work.path() / "stop.txt";
    write_text(file, paragraphs(8));
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        // Taken anew for each signal, so the run stopped by SIGTERM, which is resumed by then, is
        // not picked up in the SIGHUP round.
        const std::set<fs::path> before = run_dirs();
        const pid_t pid = spawn({"narrate", file.string(), "--language", "en_neutral"});
        fs::path run_dir;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run_dir.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const fs::path& dir : run_dirs()) {
                if (before.count(dir) == 0 && fs::exists(dir / "run.json")) {
                    run_dir = dir;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(run_dir.empty());
        // The pause lets the run get past its first manifest, so the signal meets it at work on
        // the chunks.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Tells an orderly exit from death by the signal's default action. In the second case no
        // exit status exists, and the cleanup and manifest checks below would have no meaning.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // The exit code names the signal, as a shell reports it: 143 for SIGTERM, 129 for SIGHUP.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        // A run that stops itself has to remove its lock file on the way out.
        for (const fs::path& entry : testing::entries_of(run_dir)) {
            EXPECT_FALSE(entry.filename().string().ends_with(".lock")) << entry;
        }
        const int done = checked_done_chunks(run_dir);
        EXPECT_LT(done, 8);
        // Here the run had time to record its own end, so the state must say that it stopped
        // early, and the id alone must be enough to continue it.
        EXPECT_EQ(manifest_of(run_dir)["state"], "incomplete");
        const ProcessResult resumed = cli({"narrate", "--resume", run_dir.filename().string()});
        EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    }
}

TEST_F(RunsSurviveTest, AResumeRemovesItsRunsTempFilesAndWritesATraceThatFailedBefore) {
    const Json run = narrate(paragraphs(3));
    const fs::path final_path = run["final_path"].get<std::string>();
    const fs::path trace_path = run["trace_path"].get<std::string>();
    const fs::path run_dir = final_path.parent_path();
    const std::string id = run_dir.filename().string();
    // What writes killed half-way leave behind, however young.
    const std::vector<fs::path> leftovers = {
        run_dir / ".chunk_02.wav.tmp.Ab12Cd",
        run_dir / std::string(".").append(final_path.filename().string()).append(".tmp.ZZ99zz"),
        run_dir / ".run.json.tmp.q1w2e3",
        run_dir / "chunk_02.take.wav",
    };
    for (const fs::path& path : leftovers) {
        write_text(path, "half");
    }
    // A file the run did not make and whose name fits none of the leftover patterns; the cleanup
    // must spare it.
    write_text(run_dir / "notes.txt", "mine");

    // A trace that cannot be written (here a folder stands in its place; a full disk does the
    // same) leaves the run done with a warning.
    fs::remove(trace_path);
    // A file cannot be renamed over a folder, and the file put inside also keeps a plain remove
    // from clearing the way, so the trace write is sure to fail.
    fs::create_directories(trace_path);
    write_text(trace_path / "in_the_way", "");
    const ProcessResult blocked = cli({"narrate", "--resume", id});
    // Exit code 3 reports a result with something left to see to. Stdout still carries the result
    // JSON, now with trace_error, and the manifest stays done because the audio is complete.
    EXPECT_EQ(blocked.exit_code, 3) << blocked.err;
    EXPECT_NE(blocked.err.find("the run is done but its trace was not written"), std::string::npos)
        << blocked.err;
    EXPECT_NE(blocked.err.find("narrate --resume " + id), std::string::npos) << blocked.err;
    EXPECT_TRUE(Json::parse(blocked.out).contains("trace_error"));
    EXPECT_EQ(manifest_of(run_dir)["state"], "done");
    // The leftovers must be gone although this resume could not write its trace, so the cleanup
    // does not depend on that last step.
    for (const fs::path& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(run_dir / "notes.txt"));

    // With room again, the resume writes it.
    fs::remove_all(trace_path);
    server.clear_requests();
    const ProcessResult resumed = cli({"narrate", "--resume", id});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    // With every chunk done, rebuilding the trace must cost no request, and the digest in it must
    // match the final file on disk.
    EXPECT_EQ(server.generate_requests().size(), 0u);
    EXPECT_TRUE(fs::is_regular_file(trace_path));
    EXPECT_EQ(Json::parse(read_text(trace_path))["integrity"]["final_sha256"],
              sha256_file(final_path.string()));
}

TEST_F(RunsSurviveTest, ReuseUnchangedAfterAnEditSendsOnlyTheChangedRequests) {
    const char* count_text = std::getenv("QUILLSONG_EDIT_CHUNKS");
    const int count = count_text != nullptr ? std::atoi(count_text) : 12;
    // Picks a paragraph near the middle, counted from 0: with 12 paragraphs it is 12 / 2 - 1 = 5,
    // which is chunk 6. Chunks on both sides of the edit can then be seen to be reused.
    const int edited_paragraph = count / 2 - 1;
    const Json first = narrate(paragraphs(count));
    ASSERT_EQ(first["chunks"], count);
    const fs::path first_dir = fs::path(first["final_path"].get<std::string>()).parent_path();
    // The request digests of the first run stand for everything that could be reused. A digest of
    // the edited run that is not among them belongs to a request that really changed.
    std::set<std::string> known;
    const Json first_manifest = manifest_of(first_dir);
    for (const Json& chunk : first_manifest["chunks"]) {
        known.insert(chunk["request_digest"].get<std::string>());
    }

    server.clear_requests();
    // This is a new run from a new text file, not a resume; its reusable chunks come from the
    // first run's folder.
    const Json edited = narrate(paragraphs(count, edited_paragraph), {"--reuse-unchanged"});
    ASSERT_EQ(edited["chunks"], count);
    const fs::path edited_dir = fs::path(edited["final_path"].get<std::string>()).parent_path();
    std::size_t changed = 0;
    const Json edited_manifest = manifest_of(edited_dir);
    for (const Json& chunk : edited_manifest["chunks"]) {
        changed += known.count(chunk["request_digest"].get<std::string>()) == 0 ? 1 : 0;
    }
    // Exactly the chunks whose request changed were sent: here the edited paragraph's.
    EXPECT_EQ(server.generate_requests().size(), changed);
    // The comparison above would also hold if both numbers were too high, so this fixes the figure
    // itself: a changed word must not alter the requests of neighbouring chunks.
    EXPECT_EQ(changed, 1u);
    const Json trace = Json::parse(read_text(edited["trace_path"].get<std::string>()));
    EXPECT_EQ(trace["processing"]["run_manifest"]["reused_chunks"].size(),
              static_cast<std::size_t>(count) - 1);
    // Chunk numbers start at 1, so paragraph index 5 appears here as 6, and the other 11 chunks of
    // 12 are the reused ones.
    EXPECT_EQ(trace["processing"]["run_manifest"]["synthesised_chunks"],
              Json::array({edited_paragraph + 1}));
    if (count_text != nullptr) {
        std::printf("edited paragraph %d of %d chunks: %zu requests sent, %zu chunks reused\n",
                    edited_paragraph + 1, count, server.generate_requests().size(),
                    trace["processing"]["run_manifest"]["reused_chunks"].size());
    }

    // The same bytes as a run that made every chunk of the edited text.
    const Json fresh = narrate(paragraphs(count, edited_paragraph));
    EXPECT_EQ(read_text(edited["final_path"].get<std::string>()),
              read_text(fresh["final_path"].get<std::string>()));
}

// Takes digests around a redo to show that one chunk and the final change, then checks that a
// resume accepts the redone state.
TEST_F(RunsSurviveTest, RedoMakesOneChunkAgainAndTheRunKeepsIt) {
    const Json run = narrate(paragraphs(4));
    ASSERT_EQ(run["chunks"], 4);
    const fs::path run_dir = fs::path(run["final_path"].get<std::string>()).parent_path();
    const std::string id = run_dir.filename().string();
    const auto before = chunk_digests(run_dir);
    const std::string final_before = read_text(run["final_path"].get<std::string>());

    server.clear_requests();
    const ProcessResult redo = cli({"redo", id, "--chunk", "3", "--say", "river=harbor"});
    ASSERT_EQ(redo.exit_code, 0) << redo.err;
    EXPECT_EQ(server.generate_requests().size(), 1u);
    // The source text has only "river", so "harbor" in the request proves that --say was applied
    // to what was sent.
    EXPECT_NE(server.generate_requests()[0].json().dump().find("harbor"), std::string::npos);
    const auto after = chunk_digests(run_dir);
    // The map takes in any file beginning with "chunk_", so a size of 4 also shows that the redo
    // left no extra take behind.
    ASSERT_EQ(after.size(), 4u);
    for (const auto& [name, digest] : after) {
        if (name == "chunk_03.wav") {
            EXPECT_NE(digest, before.at(name));
        } else {
            EXPECT_EQ(digest, before.at(name)) << name;
        }
    }
    EXPECT_NE(read_text(run["final_path"].get<std::string>()), final_before);
    const Json trace = Json::parse(read_text(run["trace_path"].get<std::string>()));
    // The history has to link old and new audio: its digests are compared with those of
    // chunk_03.wav taken from disk before and after the redo.
    const Json& history = trace["processing"]["run_manifest"]["redo_history"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["chunk"], 3);
    EXPECT_EQ(history[0]["say"], Json::parse(R"([["river", "harbor"]])"));
    EXPECT_EQ(history[0]["before"]["file_sha256"], before.at("chunk_03.wav"));
    EXPECT_EQ(history[0]["after"]["file_sha256"], after.at("chunk_03.wav"));

    // A resume keeps the redone chunk: nothing is sent and the final stays.
    server.clear_requests();
    const std::string final_redone = read_text(run["final_path"].get<std::string>());
    ASSERT_EQ(cli({"narrate", "--resume", id}).exit_code, 0);
    EXPECT_EQ(server.generate_requests().size(), 0u);
    EXPECT_EQ(read_text(run["final_path"].get<std::string>()), final_redone);

    // Refusals, each before anything is sent.
    const ProcessResult missing_term = cli({"redo", id, "--chunk", "2", "--say", "ocean=sea"});
    EXPECT_EQ(missing_term.exit_code, 1);
    EXPECT_NE(missing_term.err.find("\"ocean\" does not occur in chunk 2."), std::string::npos);
    const ProcessResult no_chunk = cli({"redo", id, "--chunk", "9"});
    EXPECT_EQ(no_chunk.exit_code, 1);
    EXPECT_NE(no_chunk.err.find("has 4 chunks; there is no chunk 9."), std::string::npos);
    // Leaving out --chunk is a usage error with code 2; a well-formed command that does not fit
    // the run, as in the two cases above, gives 1.
    EXPECT_EQ(cli({"redo", id}).exit_code, 2);
    EXPECT_EQ(server.generate_requests().size(), 0u);
}

TEST_F(RunsSurviveTest, ARedosStyleAddsTheUsersWordsToTheRunsOwnDirection) {
    const Json run = narrate(paragraphs(2));
    const std::string id =
        fs::path(run["final_path"].get<std::string>()).parent_path().filename().string();
    const auto first = server.generate_requests();
    ASSERT_FALSE(first.empty());
    // The run's own direction for its chunks (profile, language, voice lock).
    const std::string own = first.back().speech_style();
    ASSERT_FALSE(own.empty());

    server.clear_requests();
    const ProcessResult redo = cli({"redo", id, "--chunk", "2", "--style", "a little slower"});
    ASSERT_EQ(redo.exit_code, 0) << redo.err;
    ASSERT_EQ(server.generate_requests().size(), 1u);
    const std::string sent = server.generate_requests()[0].speech_style();
    // The direction stays, whole, and the user's words follow it (then the chunk's place hint).
    const std::string direction = own.substr(0, own.find(" Continue in the same voice"));
    EXPECT_EQ(sent.rfind(direction + " a little slower", 0), 0u)
        << "own: " << own << "\nsent: " << sent;
}

TEST_F(RunsSurviveTest, RedoKeepsTheOtherRejectedChunksAndCanMendOne) {
    // Chunk 2 gets silence on each of its three attempts and is rejected; the run finishes.
    server.push(fakes::FakeReply::speech());
    server.push(fakes::FakeReply::silence(2.0), 3);
    const fs::path file = work.path() / "rejected.txt";
    write_text(file, paragraphs(4));
    // Goes through cli() because narrate() treats exit code 3 as a failure. The run still yields a
    // final file and a JSON result, yet its manifest says "failed" while a chunk is rejected.
    const ProcessResult run = cli({"narrate", file.string(), "--language", "en_neutral"});
    ASSERT_EQ(run.exit_code, 3) << run.err;
    const Json result = Json::parse(run.out);
    ASSERT_EQ(result["rejected_chunks"].size(), 1u);
    ASSERT_EQ(result["rejected_chunks"][0]["chunk"], 2);
    const fs::path run_dir = fs::path(result["final_path"].get<std::string>()).parent_path();
    const std::string id = run_dir.filename().string();
    EXPECT_EQ(manifest_of(run_dir)["state"], "failed");
    const auto before = chunk_digests(run_dir);

    // Another chunk's redo leaves the rejected chunk as it is.
    server.clear_requests();
    const ProcessResult other = cli({"redo", id, "--chunk", "4"});
    // The redo itself works, but the code stays 3 because chunk 2 is still rejected. A single
    // request shows that the rejected chunk was not tried again along the way.
    EXPECT_EQ(other.exit_code, 3) << other.err;
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_EQ(chunk_digests(run_dir).at("chunk_02.wav"), before.at("chunk_02.wav"));

    // Its own redo mends it, and the run is done.
    server.clear_requests();
    const ProcessResult mended = cli({"redo", id, "--chunk", "2"});
    EXPECT_EQ(mended.exit_code, 0) << mended.err;
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_EQ(manifest_of(run_dir)["state"], "done");
    const auto after = chunk_digests(run_dir);
    EXPECT_NE(after.at("chunk_02.wav"), before.at("chunk_02.wav"));
    // Chunk 4 was redone in between and still has to match its first digest: its request was
    // repeated without new options, and the fake server answers it with the same audio.
    for (const char* name : {"chunk_01.wav", "chunk_03.wav", "chunk_04.wav"}) {
        EXPECT_EQ(after.at(name), before.at(name)) << name;
    }
}

TEST_F(RunsSurviveTest, ARedoWhoseTakeDoesNotPassLeavesTheRunAsItWas) {
    // One way for a take to fail: a label for the test's messages, the reply that causes it, and
    // text that must appear on stderr. The noise case stops at the bracket, so it does not tie the
    // test to a particular check's name.
    struct Case {
        const char* fault;
        fakes::FakeReply reply;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no audio", fakes::FakeReply::of(fakes::FakeReply::Kind::kNoInlineData),
         "The new take of chunk 3 did not pass its checks (no_audio"},
        {"noise", fakes::FakeReply::of(fakes::FakeReply::Kind::kNoisy),
         "The new take of chunk 3 did not pass its checks ("},
        {"429 forever", fakes::FakeReply::rate_limited("0s"), "429"},
    };
    const Json run = narrate(paragraphs(4));
    ASSERT_EQ(run["chunks"], 4);
    const fs::path final_path = run["final_path"].get<std::string>();
    const fs::path trace_path = run["trace_path"].get<std::string>();
    const fs::path run_dir = final_path.parent_path();
    const std::string id = run_dir.filename().string();
    // Reads everything anew on each call. Adding the final, run.json and the trace to the chunk
    // files means one comparison covers the run's audio and its records. run.json is hashed as raw
    // bytes, so a rewrite that changes any byte counts as a difference.
    const auto digests = [&] {
        std::map<std::string, std::string> out = chunk_digests(run_dir);
        out["final"] = sha256_file(final_path.string());
        out["run.json"] = sha256_file((run_dir / "run.json").string());
        out["trace"] = sha256_file(trace_path.string());
        return out;
    };
    const auto before = digests();
    for (const Case& c : cases) {
        // Drops what the previous case left in the queue, then queues far more copies than a redo
        // should use, so its retries do not run out of bad replies and reach a good one.
        server.clear_replies();
        server.push(c.reply, 200);
        const ProcessResult redo = cli({"redo", id, "--chunk", "3", "--style", "Slower."});
        EXPECT_EQ(redo.exit_code, 1) << c.fault << redo.out;
        EXPECT_NE(redo.err.find(c.message), std::string::npos) << c.fault << ": " << redo.err;
        EXPECT_EQ(digests(), before) << c.fault;
        EXPECT_FALSE(fs::exists(run_dir / "chunk_03.take.wav")) << c.fault;
        // The list must agree with the untouched files. Index 0 is enough because this test's HOME
        // holds a single run.
        const ProcessResult listed = cli({"runs", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(Json::parse(listed.out)[0]["state"], "done") << c.fault;
    }
    // Without this the remaining bad replies would also spoil the redo below that is meant to
    // pass. The export in between shows that the run is still usable after three failed redos.
    server.clear_replies();
    const ProcessResult exported = cli({"export", id, "--format", "flac", "--chapters", "none"});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;

    // A take that passes still replaces the chunk, and only that chunk.
    const ProcessResult mended = cli({"redo", id, "--chunk", "3", "--say", "river=harbor"});
    ASSERT_EQ(mended.exit_code, 0) << mended.err;
    const auto after = digests();
    EXPECT_NE(after.at("chunk_03.wav"), before.at("chunk_03.wav"));
    EXPECT_NE(after.at("final"), before.at("final"));
    EXPECT_EQ(after.at("chunk_02.wav"), before.at("chunk_02.wav"));
}

TEST_F(RunsSurviveTest, ResumeWithOtherSettingsIsRefusedUnlessUnchangedChunksAreReused) {
    const Json run = narrate(paragraphs(3));
    const std::string id =
        fs::path(run["final_path"].get<std::string>()).parent_path().filename().string();
    server.clear_requests();
    const ProcessResult refused = cli({"narrate", "--resume", id, "--voice", "kore"});
    EXPECT_EQ(refused.exit_code, 1);
    // The message has to name the settings that differ and the way out, so that the user need not
    // compare the two runs by hand.
    EXPECT_NE(refused.err.find("was made with other settings (voice_name, command.voice, "
                               "final_options.voice). Resume it with the same settings, add "
                               "--reuse-unchanged"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(server.generate_requests().size(), 0u);
    // Another voice changes every request.
    const ProcessResult reused =
        cli({"narrate", "--resume", id, "--voice", "kore", "--reuse-unchanged"});
    EXPECT_EQ(reused.exit_code, 0) << reused.err;
    // The voice is part of every request, so --reuse-unchanged finds nothing to reuse and all
    // three chunks are made again.
    EXPECT_EQ(server.generate_requests().size(), 3u);

    // These do not have the form of a run id and are turned down for that. The id further below
    // has the right form but no run, and gets a NotFoundError instead.
    for (const std::string& bad : {std::string("../../etc"), std::string("tts_1_2")}) {
        const ProcessResult wrong = cli({"narrate", "--resume", bad});
        EXPECT_EQ(wrong.exit_code, 1);
        EXPECT_NE(wrong.err.find("Not a run id: " + bad), std::string::npos) << wrong.err;
    }
    const ProcessResult unknown = cli({"narrate", "--resume", "tts_20260101T000000Z_0badc0de"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("NotFoundError: No run tts_20260101T000000Z_0badc0de"),
              std::string::npos);
    // Combining --resume with --workflow is a usage error, hence 2 and not 1.
    EXPECT_EQ(cli({"narrate", "--resume", id, "--workflow", "rewrite"}).exit_code, 2);
}

TEST_F(RunsSurviveTest, RunsListsEveryRunWithItsState) {
    const Json run = narrate(paragraphs(2));
    const std::string id =
        fs::path(run["final_path"].get<std::string>()).parent_path().filename().string();
    const ProcessResult listed = cli({"runs", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const Json runs = Json::parse(listed.out);
    // The temporary HOME is new for this test, so exactly the run just made may be listed.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["run_id"], id);
    EXPECT_EQ(runs[0]["state"], "done");
    EXPECT_EQ(runs[0]["chunks_done"], 2);
    EXPECT_EQ(runs[0]["chunks_total"], 2);
    EXPECT_EQ(runs[0]["model"], "gemini-3.8-flash-tts");
    EXPECT_TRUE(runs[0]["created_at"].is_string());
    const ProcessResult table = cli({"runs"});
    EXPECT_EQ(table.exit_code, 0);
    // Matches the column spacing as well as the words: "done" is followed by eight spaces, so a
    // change to the width of the state column has to be made here too.
    EXPECT_NE(table.out.find(id + "   done        2/2"), std::string::npos) << table.out;
    EXPECT_EQ(cli({"runs", "--yaml"}).exit_code, 2);
}

}  // namespace
}  // namespace quillsong
