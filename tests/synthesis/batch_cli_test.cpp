// Narrating a library through the real quillsong-cli binary against the fake Gemini API: a folder
// plan is narrated document by document and a re-run touches nothing; a manifest plan's voices and
// names reach the runs; three --shard processes cover the plan exactly once; three --worker
// processes share one folder, one is killed with SIGKILL mid-document, and another takes over its
// document after its lease and resumes the run, every chunk being asked for once. Markdown and
// books are read as the file import reads them, with their chapters; every final is delivered to
// its plan line's target or the batch's.
//
// QUILLSONG_BATCH_FIGURES=1 prints the figures of the worker and shard runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/presets/model_prices.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/application/usecases/batch_narration.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/storage/batch_folder.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "intake/book_fixtures.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

extern char** environ;

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

const fs::path kCli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";

// A document of `paragraphs` paragraphs; with the child's chunk sizes each paragraph is a chunk.
std::string document(int number, int paragraphs) {
    std::string text;
    for (int p = 0; p < paragraphs; ++p) {
        text += p == 0 ? "" : "\n\n";
        for (int i = 1; i <= 3; ++i) {
            text += "Doc " + std::to_string(number) + " p" + std::to_string(p) + " line " +
                    std::to_string(i) + " of the river. ";
        }
    }
    return text;
}

bool figures_wanted() {
    // Being set is what counts, not the value: an empty value turns the figures on too.
    return std::getenv("QUILLSONG_BATCH_FIGURES") != nullptr;
}

// Gives each test its own fake server, home folder and work folder. The CLI runs as a separate
// process, through cli when the test can wait for it and through spawn with wait_exit when
// something must happen while it runs. Tests then compare what the server received with the files
// and exit codes the processes left.
class BatchCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kCli)) {
            // A skip in SetUp also keeps the test's body from running, so no test tries to start a
            // missing binary.
            GTEST_SKIP() << "quillsong-cli is not built";
        }
    }

    std::vector<std::string> child_env() const {
        // HOME and the service address keep a child on this test's folder and server. The chunk
        // limits fit document(): one paragraph of 90 characters lies between 30 and 100, while two
        // together pass 140. Changing either side breaks the chunk counts the tests expect.
        return {"HOME=" + home.path().string(),
                "GEMINI_API_BASE_URL=" + server.base_url(),
                "GEMINI_API_KEY=batch-test-key",
                "CHUNK_BASE_MAX=100",
                "CHUNK_MIN=30",
                "CHUNK_MAX=140"};
    }

    // `count` documents of `paragraphs` paragraphs in a plan folder.
    fs::path plan_folder(int count, int paragraphs) {
        const fs::path plan = work.path() / "plan";
        fs::create_directories(plan);
        for (int i = 1; i <= count; ++i) {
            char name[32];
            // Two digits keep the order of the names equal to the order of the numbers up to 99,
            // so that documents[1] of a batch is book_02.txt.
            std::snprintf(name, sizeof name, "book_%02d.txt", i);
            write_text(plan / name, document(i, paragraphs));
        }
        // An image is read only by a Gemini text model: no document of a batch.
        write_text(plan / "cover.png", "not a document of the plan");
        return plan;
    }

    ProcessResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), kCli.string());
        // This call blocks until the CLI ends or 120 seconds pass. A test that has to signal the
        // process or watch it at work needs spawn instead.
        ProcessOptions options;
        options.extra_env = child_env();
        options.timeout = std::chrono::seconds(120);
        return run_process(args, options);
    }

    // Starts the CLI without waiting; standard output goes to `out` and standard error to `out`
    // + ".err".
    pid_t spawn(std::vector<std::string> args, const fs::path& out) const {
        args.insert(args.begin(), kCli.string());
        // The two streams go to separate files because standard output is later parsed as one JSON
        // value, and progress lines would spoil it.
        const pid_t pid = testing::spawn_process(args, child_env(), out, out.string() + ".err");
        EXPECT_GT(pid, 0);
        return pid;
    }

    static int wait_exit(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A process ended by a signal gives -1, so a test that expects 143 also proves that the
        // program caught SIGTERM and exited by itself. The wait also reaps the child, so a pid is
        // waited for once.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static Json batch_of(const fs::path& out) { return Json::parse(read_text(out / "batch.json")); }

    // File name -> digest of every file in the run folders (chunks, finals, manifests).
    static std::map<std::string, std::string> run_files(const fs::path& out) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const std::string name = entry.path().string();
            // The match is on the path, so files inside a folder whose name starts with "tts_"
            // count as well. The summary, the document states and the claims stay out, since a
            // re-run may update those. Comparing two of these maps shows a changed digest as well
            // as a new or missing file.
            if (entry.is_regular_file() && name.find("/tts_") != std::string::npos) {
                files[name] = sha256_file(name);
            }
        }
        return files;
    }

    // The chunks of all runs of the batch, from their manifests.
    static int total_chunks(const Json& batch) {
        int chunks = 0;
        for (const Json& doc : batch["documents"]) {
            // Tests compare this sum with the server's request count: when the two are equal, no
            // chunk was asked for twice.
            chunks += doc["chunks_total"].get<int>();
        }
        return chunks;
    }

    // The server lives in the test's own process, so a test can script its replies and count its
    // requests while a CLI process is still talking to it.
    FakeGeminiServer server;
    TempFolder home;
    TempFolder work;
};

TEST_F(BatchCliTest, FolderPlanIsNarratedAndARerunTouchesNothing) {
    const fs::path plan = plan_folder(3, 3);
    const fs::path out = work.path() / "out";
    const ProcessResult first =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const Json result = Json::parse(first.out);
    // The exact list also shows that cover.png, which plan_folder puts beside the texts, was
    // passed over.
    EXPECT_EQ(result["narrated"], Json::array({"book_01.txt", "book_02.txt", "book_03.txt"}));
    // Progress goes to standard error; standard output was parsed whole just above, so it holds
    // the result and nothing else.
    EXPECT_NE(first.err.find("[3/3 documents,"), std::string::npos) << first.err;

    const Json batch = batch_of(out);
    ASSERT_EQ(batch["documents"].size(), 3u);
    std::set<std::string> run_ids;
    for (const Json& doc : batch["documents"]) {
        EXPECT_EQ(doc["state"], "done");
        EXPECT_EQ(doc["chunks_done"], 3);
        EXPECT_GT(doc["duration_sec"].get<double>(), 1.0);
        EXPECT_EQ(doc["speech_requests"], 3);
        const fs::path run = out / doc["run_id"].get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(run / doc["output_name"].get<std::string>())) << run;
        EXPECT_TRUE(
            fs::is_regular_file(out / "traces" / (doc["run_id"].get<std::string>() + ".json")));
        run_ids.insert(doc["run_id"].get<std::string>());
    }
    // The set drops duplicates, so a size of 3 means that no two documents shared a run folder.
    EXPECT_EQ(run_ids.size(), 3u);
    EXPECT_EQ(batch["summary"]["done"], 3);
    // Three documents of three paragraphs make nine chunks, with one request for each.
    EXPECT_EQ(server.generate_requests().size(), 9u);

    // The summary is rebuilt from the documents' own files.
    fs::remove(out / "batch.json");
    // The status call is given no plan, so what it reports has to come from the output folder. It
    // writes batch.json again as well, which the next lines read.
    const ProcessResult status = cli({"batch", "--status", "--output-dir", out.string()});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(Json::parse(status.out)["summary"]["done"], 3);
    EXPECT_EQ(batch_of(out)["summary"]["done"], 3);
    EXPECT_NE(status.err.find("[3/3 documents,"), std::string::npos) << status.err;

    // Taken after the status call, so that a difference found below can come from the re-run
    // alone.
    const auto before = run_files(out);
    const ProcessResult again =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The list names what this run narrated, so finished documents are absent from it although the
    // batch still counts them as done.
    EXPECT_EQ(Json::parse(again.out)["narrated"], Json::array());
    EXPECT_EQ(server.generate_requests().size(), 9u);  // nothing sent
    EXPECT_EQ(run_files(out), before);                 // nothing rewritten
}

TEST_F(BatchCliTest, InterruptedDocumentIsResumedAndAFailedOneTriedAgain) {
    const fs::path plan = plan_folder(2, 4);
    const fs::path out = work.path() / "out";
    // The second document's third chunk meets a request the API refuses: that document fails,
    // the batch goes on and reports it.
    server.push(fakes::FakeReply::speech(), 6);
    server.push(fakes::FakeReply::http_error(400, "Request refused"));
    const ProcessResult first =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    // One failed document makes the whole command end with 1, even though the other one was
    // finished.
    EXPECT_EQ(first.exit_code, 1) << first.err;
    Json batch = batch_of(out);
    EXPECT_EQ(batch["documents"][0]["state"], "done");
    EXPECT_EQ(batch["documents"][1]["state"], "failed");
    EXPECT_NE(batch["documents"][1]["error"].get<std::string>().find("Request refused"),
              std::string::npos);
    EXPECT_EQ(batch["summary"]["failures"][0]["title"], "book_02.txt");
    EXPECT_NE(first.err.find("failed: book_02.txt: "), std::string::npos) << first.err;

    // The re-run resumes that run: the chunks it made stay, only those left are sent.
    const Json failed_run = Json::parse(
        read_text(out / batch["documents"][1]["run_id"].get<std::string>() / "run.json"));
    // How many chunks were saved when the refusal came can vary with requests in flight, so the
    // count is read from the run's own file. At least the refused chunk is missing, and at least
    // one of the four was kept, hence the range from 1 to 3.
    const int left = failed_run["chunks_total"].get<int>() - failed_run["chunks_done"].get<int>();
    EXPECT_GE(left, 1);
    EXPECT_LT(left, 4);
    // From here the server's list holds the second run's requests alone, which makes it comparable
    // with the chunks left.
    server.clear_requests();
    const ProcessResult again =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(server.generate_requests().size(), static_cast<std::size_t>(left));
    batch = batch_of(out);
    EXPECT_EQ(batch["documents"][1]["state"], "done");
    // Attempts add up over separate runs of the command, while the error text of the first attempt
    // is cleared once the document succeeds.
    EXPECT_EQ(batch["documents"][1]["attempts"], 2);
    EXPECT_EQ(batch["documents"][1]["error"], "");
}

TEST_F(BatchCliTest, ManifestPlanCarriesEachDocumentsSettings) {
    const fs::path plan_dir = work.path() / "texts";
    fs::create_directories(plan_dir);
    write_text(plan_dir / "a.txt", document(1, 2));
    write_text(plan_dir / "b.md", document(2, 2));
    const fs::path plan = work.path() / "plan.jsonl";
    // Paths in a manifest count from the manifest's own folder: texts/a.txt in work/plan.jsonl is
    // work/texts/a.txt. The blank line between the entries checks that such lines are passed over.
    write_text(plan,
               "{\"path\": \"texts/a.txt\", \"title\": \"Lesson A\", \"voice\": \"kore\"}\n"
               "\n"
               "{\"path\": \"texts/b.md\", \"output_name\": \"lesson_b.wav\"}\n");
    const fs::path out = work.path() / "out";
    const ProcessResult run =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json batch = batch_of(out);
    ASSERT_EQ(batch["documents"].size(), 2u);
    EXPECT_EQ(batch["documents"][0]["title"], "Lesson A");
    // Without a title in the plan, the file's name is used, without its folder.
    EXPECT_EQ(batch["documents"][1]["title"], "b.md");
    const fs::path b_run = out / batch["documents"][1]["run_id"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(b_run / "lesson_b.wav"));
    // The first document's requests carry its own voice, the second's the default one.
    const auto requests = server.generate_requests();
    // More requests than chunks are accepted here, because this test is about which voice a
    // request carries and not about how many there are.
    ASSERT_GE(requests.size(), static_cast<std::size_t>(total_chunks(batch)));
    for (const auto& request : requests) {
        // The space after the number keeps "Doc 1 " from matching a document 10. Comparing the two
        // truths checks both directions: the first document's requests must name the voice, and
        // the second's must not.
        const bool first = request.body.find("Doc 1 ") != std::string::npos;
        EXPECT_EQ(request.body.find("Kore") != std::string::npos, first) << request.body;
    }

    const fs::path bad = work.path() / "bad.jsonl";
    // Each pair breaks one rule of the plan: a missing path, a line that is no JSON, a file named
    // twice, and an output name that leaves its folder. Lines are counted from 1. The file
    // texts/a.txt exists, so the refusals come from the rule and not from a missing document.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"title\": \"no path\"}\n", "Line 1 of the plan"},
             {"{\"path\": \"texts/a.txt\"}\nnot json\n", "Line 2 of the plan"},
             {"{\"path\": \"texts/a.txt\"}\n{\"path\": \"texts/a.txt\"}\n", "twice"},
             {"{\"path\": \"texts/a.txt\", \"output_name\": \"../x.wav\"}\n", "a file name"},
         }) {
        write_text(bad, text);
        const ProcessResult refused =
            cli({"batch", bad.string(), "--output-dir", (work.path() / "bad_out").string()});
        // Exit code 2 stands for a plan or an option that is refused, as opposed to 1 for a
        // document that failed while being narrated.
        EXPECT_EQ(refused.exit_code, 2) << text;
        EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
    }
}

TEST_F(BatchCliTest, MarkdownAndBooksAreReadAsTheImportReadsThemWithTheirChapters) {
    const fs::path plan = work.path() / "shelf";
    fs::create_directories(plan);
    write_text(plan / "lesson.md",
               "# Rivers\n\nThe **river** runs to the _sea_ in spring.\n\n## Banks\n\nSee "
               "[the map](http://example.com/map) of the green banks.\n");
    // The book is built here from two chapters, so the titles and sentences checked below are
    // known without a stored sample file.
    testing::write_zip(
        plan / "story.epub",
        testing::epub_entries(
            {{"Chapter One",
              {"It was a dark night by the river.", "The wind howled over the water."},
              "",
              {}},
             {"Chapter Two", {"Morning came to the hills."}, "", {}}}));
    write_text(plan / "cover.png", "an image is no document of a batch");
    const fs::path out = work.path() / "out";
    const ProcessResult first =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out)["narrated"], Json::array({"lesson.md", "story.epub"}));

    // The speech model hears the words, not the markup.
    std::string sent;
    // The bodies are joined because the test does not care which chunk holds a phrase, just
    // whether it was sent at all.
    for (const auto& request : server.generate_requests()) {
        sent += request.body;
    }
    EXPECT_NE(sent.find("river"), std::string::npos);
    EXPECT_NE(sent.find("Morning came to the hills."), std::string::npos);
    // The pieces searched for are longer than a lone sign, such as "_sea_" instead of "_", because
    // a request's own JSON may hold single underscores or brackets.
    for (const char* markup : {"**", "_sea_", "](", "# Rivers", "<p>", "<h1>"}) {
        EXPECT_EQ(sent.find(markup), std::string::npos) << markup;
    }

    // Each run has its document's chapters, the second starting on a later chunk; the ids
    // still come from the names in the plan.
    const Json batch = batch_of(out);
    const std::map<std::string, std::vector<std::string>> expected = {
        {"lesson.md", {"Rivers", "Banks"}}, {"story.epub", {"Chapter One", "Chapter Two"}}};
    ASSERT_EQ(batch["documents"].size(), 2u);
    for (const Json& doc : batch["documents"]) {
        const std::string key = doc["key"].get<std::string>();
        // The id is the first 16 hex digits of the SHA-256 of the document's key, here its name in
        // the plan. It does not depend on the text, so an edited document keeps its id.
        EXPECT_EQ(doc["id"], sha256_hex(key).substr(0, 16));
        EXPECT_EQ(doc["state"], "done");
        const Json run =
            Json::parse(read_text(out / doc["run_id"].get<std::string>() / "run.json"));
        std::vector<std::string> titles;
        for (const Json& chapter : run["chapters"]) {
            titles.push_back(chapter["title"].get<std::string>());
        }
        // A key outside the map makes at() throw, so an unexpected document fails the test too.
        EXPECT_EQ(titles, expected.at(key)) << key;
        ASSERT_EQ(run["chapters"].size(), 2u);
        EXPECT_EQ(run["chapters"][0]["chunk"], 1);
        // The lesson's plain text has about 85 characters and would fit into one chunk. A later
        // start for its second chapter therefore shows that a chapter opens a new chunk instead of
        // being packed behind the previous one.
        EXPECT_GT(run["chapters"][1]["chunk"].get<int>(), 1);
    }

    // The count is remembered instead of being fixed, since this test does not say how many chunks
    // the two documents make.
    const std::size_t sent_count = server.generate_requests().size();
    const auto before = run_files(out);
    const ProcessResult again =
        cli({"batch", plan.string(), "--output-dir", out.string(), "--language", "en_neutral"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Json::parse(again.out)["narrated"], Json::array());
    EXPECT_EQ(server.generate_requests().size(), sent_count);
    EXPECT_EQ(run_files(out), before);

    // A manifest may not name a file only a Gemini model reads.
    write_text(work.path() / "images.jsonl", "{\"path\": \"shelf/cover.png\"}\n");
    // The same image was passed over without a word in the folder plan. Naming it in a manifest is
    // an explicit wish that cannot be met, so there it is an error.
    const ProcessResult refused = cli({"batch", (work.path() / "images.jsonl").string(),
                                       "--output-dir", (work.path() / "refused").string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("shelf/cover.png is no .txt"), std::string::npos) << refused.err;
}

TEST_F(BatchCliTest, EachFinalIsDeliveredToItsOwnTargetOrTheBatchs) {
    const fs::path plan_dir = work.path() / "texts";
    fs::create_directories(plan_dir);
    write_text(plan_dir / "a.txt", document(1, 2));
    write_text(plan_dir / "b.txt", document(2, 2));
    const fs::path plan = work.path() / "plan.jsonl";
    write_text(plan,
               "{\"path\": \"texts/a.txt\", \"target\": \"podcast\"}\n"
               "{\"path\": \"texts/b.txt\"}\n");
    const fs::path out = work.path() / "out";
    // The command line asks for broadcast, while the first plan line asks for podcast. The line's
    // own target has to win, and the second document falls back to the batch's.
    const ProcessResult run = cli({"batch", plan.string(), "--output-dir", out.string(),
                                   "--language", "en_neutral", "--target", "broadcast"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("delivered to podcast"), std::string::npos) << run.err;
    const Json batch = batch_of(out);
    ASSERT_EQ(batch["documents"].size(), 2u);
    // Targets with their integrated loudness, in plan order, because the loop pairs entry i with
    // document i. They lie 4 apart, so the tolerance of 0.5 below cannot take one for the other.
    const std::vector<std::pair<std::string, double>> expected = {{"podcast", -19.0},
                                                                  {"broadcast", -23.0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& doc = batch["documents"][i];
        const auto& [target, lufs] = expected[i];
        EXPECT_EQ(doc["state"], "done");
        EXPECT_EQ(doc["delivery"]["target"], target);
        EXPECT_TRUE(doc["delivery"]["passed"].get<bool>()) << doc["delivery"];
        const std::string run_id = doc["run_id"].get<std::string>();
        const fs::path final_path = out / run_id / doc["output_name"].get<std::string>();
        // Measured from the delivered file itself, so the check does not rest on the passed flag
        // the batch recorded.
        EXPECT_NEAR(measure_wav_loudness(final_path).integrated_lufs, lufs, 0.5) << target;
        const Json trace = Json::parse(read_text(out / "traces" / (run_id + ".json")));
        EXPECT_EQ(trace["audio"]["delivery"]["target"], target);
    }

    // An unknown target is refused before anything is sent, in the plan and on the command line.
    server.clear_requests();
    write_text(plan, "{\"path\": \"texts/a.txt\", \"target\": \"loud\"}\n");
    // The bad target stands in the plan here, so the message has to name the line as well as the
    // target.
    const ProcessResult in_plan =
        cli({"batch", plan.string(), "--output-dir", (work.path() / "loud").string()});
    EXPECT_EQ(in_plan.exit_code, 2);
    EXPECT_NE(in_plan.err.find("Line 1 of the plan"), std::string::npos) << in_plan.err;
    EXPECT_NE(in_plan.err.find("Unknown delivery target: loud"), std::string::npos) << in_plan.err;
    // This run uses the folder as its plan, so the unknown target can come from the option alone.
    const ProcessResult on_line = cli({"batch", plan_dir.string(), "--output-dir",
                                       (work.path() / "loud").string(), "--target", "loud"});
    EXPECT_EQ(on_line.exit_code, 2);
    EXPECT_NE(on_line.err.find("Unknown delivery target: loud"), std::string::npos) << on_line.err;
    EXPECT_EQ(server.generate_requests().size(), 0u);
}

TEST_F(BatchCliTest, ThreeShardsCoverThePlanExactlyOnce) {
    const int documents = 9;
    const fs::path plan = plan_folder(documents, 2);
    const fs::path out = work.path() / "out";
    std::vector<pid_t> pids;
    for (int shard = 0; shard < 3; ++shard) {
        // Shards are numbered from 0, so the three shares are 0/3, 1/3 and 2/3. All three
        // processes run at once and write into the same output folder.
        pids.push_back(spawn({"batch", plan.string(), "--output-dir", out.string(), "--shard",
                              std::to_string(shard) + "/3", "--language", "en_neutral"},
                             work.path() / ("shard_" + std::to_string(shard) + ".json")));
    }
    std::vector<std::set<std::string>> shares;
    std::set<std::string> all;
    for (int shard = 0; shard < 3; ++shard) {
        // Each process is waited for before its output is read, since the file is complete only
        // after the exit.
        ASSERT_EQ(wait_exit(pids[static_cast<std::size_t>(shard)]), 0);
        const fs::path out_file = work.path() / ("shard_" + std::to_string(shard) + ".json");
        const Json result = Json::parse(read_text(out_file));
        std::set<std::string> share;
        for (const Json& title : result["narrated"]) {
            share.insert(title.get<std::string>());
            // insert reports false for a title that is already there, which means an earlier shard
            // had narrated it too.
            EXPECT_TRUE(all.insert(title.get<std::string>()).second)
                << title << " was narrated by two shards";
        }
        // A shard has to narrate the whole share it selected; a smaller list would mean it left
        // documents behind.
        EXPECT_EQ(result["selected"].get<std::size_t>(), share.size());
        shares.push_back(share);
    }
    std::set<std::string> plan_titles;
    for (int i = 1; i <= documents; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "book_%02d.txt", i);
        plan_titles.insert(name);
    }
    // Equal sets mean that nothing in the plan was missed. Together with the check for doubles
    // above, each document was narrated exactly once.
    EXPECT_EQ(all, plan_titles);
    const Json batch = batch_of(out);
    EXPECT_EQ(batch["summary"]["done"], documents);
    // Nine documents of two paragraphs give 18 chunks. An equal number of requests shows that the
    // shards did not repeat each other's work.
    EXPECT_EQ(server.generate_requests().size(), static_cast<std::size_t>(total_chunks(batch)));
    if (figures_wanted()) {
        for (int shard = 0; shard < 3; ++shard) {
            std::string names;
            for (const std::string& title : shares[static_cast<std::size_t>(shard)]) {
                names += " " + title;
            }
            std::printf("shard %d/3: %zu documents:%s\n", shard,
                        shares[static_cast<std::size_t>(shard)].size(), names.c_str());
        }
        std::printf(
            "union %zu of %d plan documents, overlap 0, speech requests %zu for %d chunks\n",
            all.size(), documents, server.generate_requests().size(), total_chunks(batch));
    }
}

TEST_F(BatchCliTest, SigtermEndsAWorkerAsCtrlCDoesAndTheNextTakesTheDocumentAtOnce) {
    // SIGTERM is what scancel, a time limit, preemption and a pod's deletion send: the worker
    // stops its requests, records the document as pending, releases its lease and exits 143.
    const fs::path plan = plan_folder(1, 6);
    const fs::path out = work.path() / "out";
    // Slow answers keep requests open long enough for the signal to reach the worker in the middle
    // of the document.
    server.set_latency(0.3);
    const std::vector<std::string> args = {"batch",      plan.string(), "--output-dir",
                                           out.string(), "--worker",    "--lease",
                                           "30",         "--language",  "en_neutral"};
    const pid_t first = spawn(args, work.path() / "first.json");
    // The function gives the id under which the document's state and claim files are stored, so
    // the test can find them by name.
    const std::string id = batch_document_id("book_01.txt");
    const fs::path state = out / "documents" / (id + ".json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The test waits for real requests instead of a fixed time, because how fast a process starts
    // varies. Two requests prove that the worker holds the document; the deadline ends the loop if
    // it never gets there.
    while (std::chrono::steady_clock::now() < deadline && server.generate_requests().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server.generate_requests().size(), 2u);
    kill(first, SIGTERM);
    // 143 is 128 plus 15, the number of SIGTERM. wait_exit gives -1 for a process the signal
    // itself ended, so the worker must have cleaned up and exited.
    EXPECT_EQ(wait_exit(first), 143);
    const Json stopped = Json::parse(read_text(state));
    EXPECT_EQ(stopped["state"], "pending");
    // The number in the file name is the claim's generation: the first holder has 1, and the next
    // one to take the document has 2.
    const Json lease = Json::parse(read_text(out / "claims" / (id + ".1.lease")));
    EXPECT_TRUE(lease["released"].get<bool>());

    // A lease of 30 s, but the next worker does not wait for it: the document was given back.
    const ProcessResult next = cli(args);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const Json claim = Json::parse(read_text(out / "claims" / (id + ".2.claim")));
    // Empty because the first worker had released the document. After a kill this field names the
    // worker whose lease ran out.
    EXPECT_EQ(claim["taken_from"], "");
    const Json done = Json::parse(read_text(state));
    EXPECT_EQ(done["state"], "done");
    // The interrupted attempt counts, although it ended as pending and not as failed.
    EXPECT_EQ(done["attempts"], 2);
    // Every request is counted, the stopped worker's included.
    EXPECT_EQ(done["speech_requests"].get<std::size_t>(), server.generate_requests().size());
}

TEST_F(BatchCliTest, ExitCodesTellAnEngineWhatIsLeft) {
    // A share whose document another live worker holds ends with 75 (run it again later), not
    // 0; a document that needs attention ends with 3, or 0 with --attention-exit 0.
    const fs::path plan = plan_folder(2, 1);
    const fs::path out = work.path() / "out";
    const std::string held_id = batch_document_id("book_01.txt");
    LeaseWatch watch;
    // The test process plays the other worker itself: it takes the claim before the CLI starts,
    // under a worker name from elsewhere and with a lease of one second.
    auto claim =
        DocumentClaim::acquire(out, held_id, "elsewhere@far:1", std::chrono::seconds(1), watch);
    ASSERT_TRUE(claim);
    std::atomic<bool> stop{false};
    // A renewal every 200 ms gives about five within the lease of one second, so the CLI keeps
    // seeing a living holder. Put no ASSERT between here and the join: its early return would
    // destroy a running thread, which ends the whole test program.
    std::thread renewer([&] {
        while (!stop) {
            claim->renew();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Shard 0/1 is the whole plan as a single share, so both documents belong to this run.
    const ProcessResult share = cli({"batch", plan.string(), "--output-dir", out.string(),
                                     "--shard", "0/1", "--lease", "1", "--language", "en_neutral"});
    stop = true;
    // The thread must be finished before the release below, because both use the same claim.
    renewer.join();
    EXPECT_EQ(share.exit_code, 75) << share.err;
    // One of the two documents was free and got narrated; the held one is what remains.
    EXPECT_EQ(Json::parse(share.out)["remaining"], 1);
    EXPECT_NE(share.err.find("run it again later"), std::string::npos) << share.err;
    claim->release();

    // The holder gave it back: the share finishes with 0.
    const ProcessResult again = cli({"batch", plan.string(), "--output-dir", out.string(),
                                     "--shard", "0/1", "--language", "en_neutral"});
    EXPECT_EQ(again.exit_code, 0) << again.err;

    // Every take of a one-chunk document is silent: done, needing attention.
    const fs::path quiet = work.path() / "quiet";
    fs::create_directories(quiet);
    write_text(quiet / "q.txt", document(9, 1));
    // Fifty silent answers are far more than one chunk should need. If they ran out, the server's
    // usual speech would follow and the document would turn out well.
    server.push(fakes::FakeReply::silence(3.0), 50);
    const fs::path quiet_out = work.path() / "quiet_out";
    const ProcessResult attention = cli(
        {"batch", quiet.string(), "--output-dir", quiet_out.string(), "--language", "en_neutral"});
    EXPECT_EQ(attention.exit_code, 3) << attention.err;
    const std::size_t sent = server.generate_requests().size();
    // The second run differs in the option alone. The document keeps its state, so the exit code
    // changes while the request count stays.
    const ProcessResult accepted = cli({"batch", quiet.string(), "--output-dir", quiet_out.string(),
                                        "--language", "en_neutral", "--attention-exit", "0"});
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
    EXPECT_EQ(server.generate_requests().size(), sent);  // recorded, not narrated again
    EXPECT_EQ(batch_of(quiet_out)["documents"][0]["state"], "needs_attention");
}

TEST_F(BatchCliTest, AWorkerWhoseClockRunsAheadTakesNothingALiveWorkerHolds) {
    // Leases are judged by whether they change, on the taker's own clock: a worker whose clock
    // is two minutes ahead (libfaketime) sees the other's lease as alive, waits, and leaves the
    // document to it.
    if (!fs::exists("/usr/bin/faketime")) {
        GTEST_SKIP() << "faketime is not installed";
    }
    const fs::path plan = plan_folder(1, 8);
    const fs::path out = work.path() / "out";
    server.set_latency(0.3);
    const std::vector<std::string> worker = {"batch",      plan.string(), "--output-dir",
                                             out.string(), "--worker",    "--lease",
                                             "2",          "--language",  "en_neutral"};
    const pid_t honest = spawn(worker, work.path() / "honest.json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first request proves that the honest worker has claimed the document. Starting the other
    // one earlier would make it a race who gets it.
    while (std::chrono::steady_clock::now() < deadline && server.generate_requests().size() < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The clock is set 120 seconds ahead with a lease of 2 seconds. If the worker compared a
    // written time with its own clock, the lease would look long expired.
    std::vector<std::string> ahead = {"/usr/bin/faketime", "-f", "+120s", kCli.string()};
    ahead.insert(ahead.end(), worker.begin(), worker.end());
    std::vector<std::string> env = child_env();
    // libfaketime is preloaded before a sanitizer build's own runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    // Called directly instead of through spawn, which would put the CLI in front; here faketime is
    // the program and the CLI its argument.
    const pid_t skewed =
        testing::spawn_process(ahead, env, work.path() / "ahead.json", work.path() / "ahead.err");
    ASSERT_GT(skewed, 0);
    EXPECT_EQ(wait_exit(honest), 0);
    EXPECT_EQ(wait_exit(skewed), 0) << read_text(work.path() / "ahead.err");
    const std::string id = batch_document_id("book_01.txt");
    // A second claim generation would mean that the document was taken from its holder, so its
    // absence is the main check.
    EXPECT_FALSE(fs::exists(out / "claims" / (id + ".2.claim")));
    const Json doc = Json::parse(read_text(out / "documents" / (id + ".json")));
    EXPECT_EQ(doc["state"], "done");
    EXPECT_EQ(doc["attempts"], 1);
    // One request for each chunk: the two workers did not narrate the same text side by side.
    EXPECT_EQ(doc["speech_requests"], doc["chunks_total"]);
    // The waiting worker ends well with nothing narrated, so finding its document done by another
    // is no error.
    EXPECT_EQ(Json::parse(read_text(work.path() / "ahead.json"))["narrated"], Json::array());
}

TEST_F(BatchCliTest, WorkersShareAFolderAndTakeOverAKilledWorkersDocument) {
    const int documents = 12;
    const int paragraphs = 4;
    const fs::path plan = plan_folder(documents, paragraphs);
    const fs::path out = work.path() / "out";
    // A short delay for each answer spreads the work over time, so that the first worker can be
    // caught with part of a document done.
    server.set_latency(0.05);
    const auto start_worker = [&](int n) {
        const std::string name = std::string("w").append(std::to_string(n));
        // The lease of 2 seconds sets how long a survivor has to wait after the kill. Worker names
        // appear in the files as the given name followed by "@", which the checks below rely on.
        return spawn({"batch", plan.string(), "--output-dir", out.string(), "--worker",
                      "--worker-name", name, "--lease", "2", "--language", "en_neutral"},
                     work.path() / ("worker_" + std::to_string(n) + ".json"));
    };
    // Three workers at once; the first is killed once it has made part of a document.
    const pid_t victim = start_worker(1);
    const pid_t second = start_worker(2);
    const pid_t third = start_worker(3);
    std::string victim_doc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (victim_doc.empty() && std::chrono::steady_clock::now() < deadline) {
        // The pause stands first in the loop, so the continue statements below cannot turn it into
        // a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The documents as their workers last wrote them (batch.json is a summary rebuilt
        // every few seconds).
        Json batch;
        // The workers write these files while the test reads them. A missing or half-written state
        // is normal here and means trying again on the next round.
        try {
            const auto live = read_batch_manifest(out);
            if (!live) {
                continue;
            }
            batch = live->to_json();
        } catch (const std::exception&) {
            continue;  // being written
        }
        for (const Json& doc : batch["documents"]) {
            const fs::path run = out / doc["run_id"].get<std::string>();
            // The search wants a document that w1 is still working on, with at least two chunks
            // saved. rfind with position 0 tests the start of the text, and the "@" keeps "w1"
            // from matching "w10". The file's existence is checked before it is read, since a run
            // may be announced before its manifest is there.
            if (doc["state"] == "running" &&
                doc["worker"].get<std::string>().rfind("w1@", 0) == 0 &&
                fs::exists(run / "run.json") && read_run_manifest(run)->chunks_done() >= 2) {
                victim_doc = doc["id"].get<std::string>();
            }
        }
    }
    // Without a document to take over, the rest would prove nothing, so the test stops here.
    ASSERT_FALSE(victim_doc.empty()) << "the first worker never got going";
    // SIGKILL cannot be caught, so the worker has no chance to release its lease. That is the
    // difference from the SIGTERM test, where the document is given back.
    kill(victim, SIGKILL);
    // Reaps the killed process. The returned -1 is expected and says nothing about the test.
    wait_exit(victim);
    const auto killed_at = std::chrono::steady_clock::now();
    const std::size_t requests_at_kill = server.generate_requests().size();
    // The survivors have to end before the folder is judged, because until then the taken-over
    // document may still be in progress.
    ASSERT_EQ(wait_exit(second), 0) << read_text(work.path() / "worker_2.json.err");
    ASSERT_EQ(wait_exit(third), 0) << read_text(work.path() / "worker_3.json.err");

    const Json batch = batch_of(out);
    EXPECT_EQ(batch["summary"]["done"], documents);
    int chunks = 0;
    std::set<std::string> finals;
    for (const Json& doc : batch["documents"]) {
        EXPECT_EQ(doc["state"], "done") << doc;
        EXPECT_EQ(doc["chunks_done"], paragraphs);
        chunks += doc["chunks_total"].get<int>();
        const fs::path final_file =
            out / doc["run_id"].get<std::string>() / doc["output_name"].get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(final_file));
        finals.insert(final_file.string());
    }
    // Twelve different paths: no two documents wrote to the same final file, even with several
    // workers choosing runs at once.
    EXPECT_EQ(finals.size(), static_cast<std::size_t>(documents));

    // The victim's document was taken over (a second claim generation) by a surviving worker,
    // which resumed its run: the chunks the victim had made were not asked for again.
    const fs::path claims = out / "claims";
    // Generation 1 was the killed worker's claim. The file for generation 2 exists only if someone
    // claimed the document after it.
    EXPECT_TRUE(fs::exists(claims / (victim_doc + ".2.claim")));
    const Json takeover = Json::parse(read_text(claims / (victim_doc + ".2.claim")));
    EXPECT_NE(takeover["taken_from"].get<std::string>().find("w1@"), std::string::npos);
    // Points into batch, so batch must stay alive and unchanged while this is in use.
    const Json* victim_entry = nullptr;
    for (const Json& doc : batch["documents"]) {
        if (doc["id"] == victim_doc) {
            victim_entry = &doc;
        }
    }
    ASSERT_NE(victim_entry, nullptr);
    EXPECT_EQ((*victim_entry)["attempts"], 2);
    const std::string survivor = (*victim_entry)["worker"].get<std::string>();
    // Either survivor may win the document; the test only demands that it is not w1 again.
    EXPECT_TRUE(survivor.rfind("w2@", 0) == 0 || survivor.rfind("w3@", 0) == 0) << survivor;
    const Json trace = Json::parse(
        read_text(out / "traces" / ((*victim_entry)["run_id"].get<std::string>() + ".json")));
    const Json& manifest_section = trace["processing"]["run_manifest"];
    EXPECT_TRUE(manifest_section["resumed"].get<bool>());
    // The wait above asked for two saved chunks before the kill, so at least that many must be
    // reused. More may have been saved before the signal arrived.
    EXPECT_GE(manifest_section["reused_chunks"].size(), 2u);

    // Every chunk was asked for once; only the requests in flight at the kill (at most
    // SYNTH_CONCURRENCY, 4 by default) were lost with the victim.
    const std::size_t requests = server.generate_requests().size();
    EXPECT_GE(requests, static_cast<std::size_t>(chunks));
    // Twelve documents of four paragraphs make 48 chunks, so between 48 and 52 requests are
    // accepted. A survivor that started the document again from its first chunk could go past
    // that.
    EXPECT_LE(requests, static_cast<std::size_t>(chunks) + 4);

    // The worker that took it over waited for the lease (2 s) to run out first.
    const double takeover_after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    if (figures_wanted()) {
        std::map<std::string, int> by_worker;
        for (const Json& doc : batch["documents"]) {
            // The first two characters turn a name such as "w2@host:1" into "w2", which is enough
            // for workers numbered with one digit.
            by_worker[doc["worker"].get<std::string>().substr(0, 2)]++;
        }
        std::printf("documents %d, chunks %d, speech requests %zu (%zu before the kill)\n",
                    documents, chunks, requests, requests_at_kill);
        std::printf(
            "killed w1 on %s (%s) after %d chunks; resumed by %s, reused %zu chunks, "
            "its speech requests: %d\n",
            (*victim_entry)["title"].get<std::string>().c_str(), victim_doc.c_str(),
            static_cast<int>(manifest_section["reused_chunks"].size()), survivor.c_str(),
            manifest_section["reused_chunks"].size(),
            (*victim_entry)["speech_requests"].get<int>());
        for (const auto& [worker, count] : by_worker) {
            std::printf("worker %s narrated %d documents\n", worker.c_str(), count);
        }
        std::printf("all done %.1f s after the kill\n", takeover_after);
    }
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

// The first takes through the Gemini Batch API.
class GeminiBatchCliTest : public BatchCliTest {
  protected:
    std::vector<std::string> batch_args(const fs::path& plan, const fs::path& out) const {
        // The model's name stands at index 7, and the test of a refused model replaces it there,
        // so new options belong at the end. The poll interval of 0.05 seconds keeps the wait for a
        // job short.
        return {"batch",          plan.string(),  "--output-dir", out.string(),
                "--language",     "en_neutral",   "--model",      "gemini-3.1-flash-tts-preview",
                "--gemini-batch", "--batch-poll", "0.05"};
    }
    std::size_t count(const std::string& path_part, const std::string& method = "") const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) {
            // Counts requests by a part of their path: ":batchGenerateContent" finds submitted
            // jobs, and "/v1beta/batches/" with GET finds the polls of their state. An empty
            // method accepts any.
            n += request.path.find(path_part) != std::string::npos &&
                         (method.empty() || request.method == method)
                     ? 1
                     : 0;
        }
        return n;
    }
};

TEST_F(GeminiBatchCliTest, OneJobGivesTheFirstTakesAndFailingChunksAreRepairedOnline) {
    const fs::path plan = plan_folder(2, 3);
    const fs::path out = work.path() / "out";
    // The job is reported as unfinished for two polls before it succeeds, which is why at least
    // three polls are expected below.
    server.set_batch(2, "BATCH_STATE_SUCCEEDED");
    // The job's six answers, in plan order: the second and the sixth are far too short.
    server.push(fakes::FakeReply::speech());
    server.push(fakes::FakeReply::of(fakes::FakeReply::Kind::kTooShort));
    server.push(fakes::FakeReply::speech(), 3);
    server.push(fakes::FakeReply::of(fakes::FakeReply::Kind::kTooShort));
    const ProcessResult run = cli(batch_args(plan, out));
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // Both documents' chunks travel in a single job instead of one job for each document.
    EXPECT_EQ(count(":batchGenerateContent"), 1u);
    EXPECT_GE(count("/v1beta/batches/", "GET"), 3u);
    // Only the two failing chunks were asked for again, with ordinary requests.
    const auto online = server.generate_requests();
    // Requests inside a job are not in this list, so the two found here are the repairs. The six
    // scripted answers are used up by then, and the repairs get the server's usual speech.
    EXPECT_EQ(online.size(), 2u);
    const Json batch = batch_of(out);
    const Json& job = batch["gemini_batch"]["jobs"][0];
    EXPECT_EQ(job["state"], "BATCH_STATE_SUCCEEDED");
    EXPECT_EQ(job["requests"], 6);
    EXPECT_EQ(job["input"], "inline");
    EXPECT_TRUE(job["results_fetched"].get<bool>());
    int repaired = 0;
    for (const Json& doc : batch["documents"]) {
        EXPECT_EQ(doc["state"], "done");
        // The count covers ordinary requests alone; the job's three answers for the document
        // appear under their own kind in the usage.
        EXPECT_EQ(doc["speech_requests"], 1);  // one online repair each
        // The job's answers are counted as its own kind, at half the price of a request.
        const Json& kinds = doc["usage"]["by_kind"];
        ASSERT_TRUE(kinds.contains("batch_first_take")) << doc["usage"].dump();
        const Json& from_job = kinds["batch_first_take"];
        EXPECT_EQ(from_job["requests"], 3);
        EXPECT_EQ(kinds["repair"]["requests"], 1);
        // An ordinary first take would mean that a chunk was paid for outside the job although the
        // job had answered it.
        EXPECT_FALSE(kinds.contains("first_take"));
        const presets::models::ModelPrice* price =
            presets::models::compiled_prices().find("gemini-3.1-flash-tts-preview");
        ASSERT_NE(price, nullptr);
        // The expected cost is worked out again from the recorded tokens at the normal price and
        // then halved. The small tolerance leaves room for rounding in the stored figure.
        EXPECT_NEAR(from_job["cost_usd"].get<double>(),
                    presets::models::cost_usd(*price, TokenUsage::from_json(from_job)) / 2.0, 2e-6);
        const Json trace =
            Json::parse(read_text(out / "traces" / (doc["run_id"].get<std::string>() + ".json")));
        for (const Json& chunk : trace["processing"]["quality_repair"]["chunks"]) {
            EXPECT_TRUE(chunk["accepted"].get<bool>());
            // The job's answer counts as the first attempt, so a chunk with more than one was
            // repaired online.
            repaired += chunk["attempts"].get<int>() > 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(repaired, 2);
    EXPECT_NE(run.err.find("Gemini batch job: submitted batches/"), std::string::npos) << run.err;
    if (figures_wanted()) {
        std::printf(
            "batch jobs created %zu, state polls %zu, first takes from the job %d, "
            "online requests %zu (chunks repaired %d)\n",
            count(":batchGenerateContent"), count("/v1beta/batches/", "GET"),
            job["requests"].get<int>(), online.size(), repaired);
    }
}

TEST_F(GeminiBatchCliTest, AnswersTheJobAlreadyGaveAreTakenUnderACostCap) {
    // The job was paid for when it ran: a cap below one request's price stops no run that only
    // takes the job's answers.
    const testing::ScopedEnv cap("MAX_COST_USD", "0.0001");
    const testing::ScopedEnv listen("LISTEN", "off");
    const fs::path plan = plan_folder(1, 3);
    const fs::path out = work.path() / "out";
    server.set_batch(2, "BATCH_STATE_SUCCEEDED");
    const ProcessResult run = cli(batch_args(plan, out));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(server.generate_requests().size(), 0u);
    const Json batch = batch_of(out);
    const Json& usage = batch["documents"][0]["usage"];
    // Three chunks, three answers from the job, and no ordinary request at all, as the check above
    // shows.
    EXPECT_EQ(usage["by_kind"]["batch_first_take"]["requests"], 3);
    // The recorded cost lies above the cap and the run still ended with 0, which shows that the
    // cap did not count the job's answers against it.
    EXPECT_GT(usage["cost_usd"].get<double>(), 0.0001);
}

TEST_F(GeminiBatchCliTest, ARestartWhileTheJobIsPendingKeepsPollingIt) {
    const fs::path plan = plan_folder(2, 2);
    const fs::path out = work.path() / "out";
    server.set_batch(100000, "BATCH_STATE_SUCCEEDED");  // pending until told otherwise
    const pid_t first = spawn(batch_args(plan, out), work.path() / "first.json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls can begin only once the job exists, so three of them prove that the process is past
    // submitting and is waiting for the result.
    while (count("/v1beta/batches/", "GET") < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(count("/v1beta/batches/", "GET"), 3u);
    kill(first, SIGKILL);
    wait_exit(first);
    // The killed process had no chance to save anything at its end. The job's name and state must
    // therefore have been written while it was still polling, or a restart could not find the job
    // again.
    const Json pending = batch_of(out)["gemini_batch"]["jobs"][0];
    EXPECT_EQ(pending["state"], "BATCH_STATE_RUNNING");
    // Read after the kill has been waited for, so no late poll of the first process can slip in.
    const std::size_t polls_before = count("/v1beta/batches/", "GET");

    // The job ends a few polls after the restart; the restart never submits another one.
    server.set_batch(static_cast<int>(polls_before) + 3, "BATCH_STATE_SUCCEEDED");
    const ProcessResult again = cli(batch_args(plan, out));
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Still one submission over both runs; a second would mean paying for the same takes twice.
    EXPECT_EQ(count(":batchGenerateContent"), 1u);
    EXPECT_GT(count("/v1beta/batches/", "GET"), polls_before);
    EXPECT_EQ(server.generate_requests().size(), 0u);  // every first take came from the job
    const Json batch = batch_of(out);
    // The same name before and after shows that the restart went on with the stored job and did
    // not replace its entry.
    EXPECT_EQ(batch["gemini_batch"]["jobs"][0]["name"], pending["name"]);
    EXPECT_EQ(batch["summary"]["done"], 2);
    if (figures_wanted()) {
        std::printf(
            "killed while %s was %s after %zu polls; after the restart: batch jobs "
            "created %zu, polls %zu, online requests %zu, documents done %d\n",
            pending["name"].get<std::string>().c_str(), pending["state"].get<std::string>().c_str(),
            polls_before, count(":batchGenerateContent"), count("/v1beta/batches/", "GET"),
            server.generate_requests().size(), batch["summary"]["done"].get<int>());
    }
}

TEST_F(GeminiBatchCliTest, AFailedJobLeavesItsChunksToOrdinaryRequests) {
    const fs::path plan = plan_folder(1, 3);
    const fs::path out = work.path() / "out";
    // The job ends as expired after one poll, without giving any takes.
    server.set_batch(1, "BATCH_STATE_EXPIRED");
    const ProcessResult run = cli(batch_args(plan, out));
    // A failed job does not fail the batch: the command still ends with 0, because its chunks can
    // be asked for one by one.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json batch = batch_of(out);
    EXPECT_EQ(batch["gemini_batch"]["jobs"][0]["state"], "BATCH_STATE_EXPIRED");
    EXPECT_NE(batch["gemini_batch"]["jobs"][0]["error"].get<std::string>(), "");
    // Three paragraphs, three ordinary requests, so each chunk the job left open was asked for
    // once.
    EXPECT_EQ(server.generate_requests().size(), 3u);
    EXPECT_EQ(batch["summary"]["done"], 1);
    EXPECT_NE(run.err.find("ordinary requests"), std::string::npos) << run.err;
}

TEST_F(GeminiBatchCliTest, AModelWithoutBatchJobsIsRefusedBeforeAnythingIsSent) {
    const fs::path plan = plan_folder(1, 2);
    std::vector<std::string> args = batch_args(plan, work.path() / "out");
    // Index 7 is the value after --model in batch_args.
    args[7] = "gemini-3.8-flash-tts";
    const ProcessResult run = cli(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("takes no Gemini Batch API jobs"), std::string::npos) << run.err;
    // This counts requests of any kind. The list of ordinary speech requests would stay empty even
    // if a job had been submitted, so it could not prove that nothing was sent.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quillsong
