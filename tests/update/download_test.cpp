// The resumable download against a loopback server, the digest check, the download job's states
// and the installer start.

#include "fake_download_server.h"

#include "quillsong/application/services/update_download_job.h"
#include "quillsong/application/services/update_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/http/download_manager.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillsong {
namespace {

using testing::FakeDownloadServer;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Runs the update download against a loopback server, first through the plain download call and
// then through the job that adds states, verification and the installer start. The first fixture
// serves a megabyte of generated bytes and compares the file on disk, the progress reports and the
// Range headers the server saw. The second serves a shell script that leaves a marker file, so the
// tests can tell whether the installer really ran. The partial file on disk is the link between
// attempts: its size decides where the next request starts. Tests that stall the server must
// release it once the client has given up.
constexpr std::int64_t kPiece = 262144;

// Bytes that differ at every position, so a misplaced piece changes the digest.
std::string installer_bytes(std::size_t size) {
    // The fill is deterministic, so equal sizes give equal bytes and a digest can be recomputed.
    // The unsigned 32-bit state wraps on overflow by definition, and the top eight bits become the
    // byte.
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// One progress call as it arrived. Both numbers describe the whole file, so after a resume they
// include the bytes that were already on disk.
struct Report {
    std::int64_t downloaded;
    std::int64_t total;
};

// Members are initialised in declaration order: the content must exist before the server that
// takes it, and the folder before the target path inside it. GoogleTest builds a new fixture for
// each test, so reports and recorded headers start empty.
class DownloadTest : public ::testing::Test {
  protected:
    const std::string content = installer_bytes(1000000);
    FakeDownloadServer server{content};
    TempFolder folder;
    const std::filesystem::path target = folder.path() / "updates" / "quillsong-1.3.0.exe";
    std::vector<Report> reports;

    // Runs one blocking download to the shared target and appends its progress to reports. Calling
    // it twice in a test acts as a second attempt on the same file, and the reports of both add
    // up. The empty argument before resume is the stop check, which these calls do without.
    DownloadEnd download(bool resume = true, DownloadOptions options = {}) {
        return DownloadManager(options).download(
            server.url(), target,
            [this](std::int64_t downloaded, std::int64_t total) {
                reports.push_back({downloaded, total});
            },
            {}, resume);
    }
};

TEST_F(DownloadTest, StreamsInPiecesOf262144Bytes) {
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(read_text(target), content);
    // 1000000 bytes are three full pieces, 3 * 262144 = 786432, and a last one of 213568, hence
    // four reports with the final one at the exact size.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].downloaded, kPiece);
    EXPECT_EQ(reports[1].downloaded, 2 * kPiece);
    EXPECT_EQ(reports[2].downloaded, 3 * kPiece);
    EXPECT_EQ(reports[3].downloaded, 1000000);
    for (const auto& report : reports) {
        EXPECT_EQ(report.total, 1000000);
    }
    // A single empty entry means one request without a Range header, as there was no file to
    // resume.
    EXPECT_EQ(server.range_headers(), std::vector<std::string>{""});
}

// The first 100000 bytes are correct content, so the request asks for the rest and the 900000
// bytes of the answer are appended. The first report is then 100000 + 262144 = 362144.
TEST_F(DownloadTest, ResumeAppendsThePartialContentAnswer) {
    write_text(target, content.substr(0, 100000));
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers(), std::vector<std::string>{"bytes=100000-"});
    EXPECT_EQ(read_text(target), content);
    ASSERT_FALSE(reports.empty());
    // Totals count the part already on disk plus the answer's length.
    EXPECT_EQ(reports.front().downloaded, 100000 + kPiece);
    EXPECT_EQ(reports.front().total, 1000000);
    EXPECT_EQ(reports.back().downloaded, 1000000);
}

// An answer that ignores the range carries the whole file, so appending it would leave 100000
// wrong bytes in front. The client has to drop the old content and count from zero: the first
// report is 262144, not 362144.
TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsFromZero) {
    server.set_behaviour({.ranges = false});
    write_text(target, std::string(100000, 'x'));  // not even the right bytes
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers(), std::vector<std::string>{"bytes=100000-"});
    EXPECT_EQ(read_text(target), content);
    EXPECT_EQ(reports.front().downloaded, kPiece);
    EXPECT_EQ(reports.front().total, 1000000);
}

TEST_F(DownloadTest, WithoutResumeTheFileIsRewritten) {
    // The old file is twice as long as the new content, so writing over it without truncating
    // would leave a tail of x bytes and fail the comparison.
    write_text(target, std::string(2000000, 'x'));
    EXPECT_EQ(download(false), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers(), std::vector<std::string>{""});
    EXPECT_EQ(read_text(target), content);
}

TEST_F(DownloadTest, CompletePartialFileIsNotDownloadedAgain) {
    // The server refuses a range after the last byte (416); the file already holds it all.
    write_text(target, content);
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers(), std::vector<std::string>{"bytes=1000000-"});
    EXPECT_EQ(read_text(target), content);
    // The one report gives the full size, so a progress display still reaches the end although no
    // body was transferred.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].downloaded, 1000000);
}

// The junk is 13 bytes long, so the first request starts at 1000013 and is refused. Unlike a file
// of exactly the right size, this one cannot be taken as complete, and a second request without a
// range fetches everything again.
TEST_F(DownloadTest, OverlongPartialFileStartsAgainFromZero) {
    write_text(target, content + "trailing junk");
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers(), (std::vector<std::string>{"bytes=1000013-", ""}));
    EXPECT_EQ(read_text(target), content);
}

TEST_F(DownloadTest, BrokenConnectionKeepsWhatArrivedForTheNextResume) {
    server.set_behaviour({.fail_after_bytes = 300000});
    EXPECT_THROW(download(), RuntimeError);
    // 300000 bytes are one full piece plus 37856 bytes. The incomplete second piece must reach the
    // disk too, or the next attempt would resume from 262144.
    EXPECT_EQ(read_text(target), content.substr(0, 300000));

    // An empty behaviour restores the defaults, so the server honours ranges and no longer breaks
    // the connection.
    server.set_behaviour({});
    EXPECT_EQ(download(), DownloadEnd::kCompleted);
    EXPECT_EQ(server.range_headers().back(), "bytes=300000-");
    EXPECT_EQ(read_text(target), content);
}

TEST_F(DownloadTest, HttpErrorStatusFailsWithTheClientMessage) {
    write_text(target, content.substr(0, 5000));
    for (const auto& [status, text] :
         std::vector<std::pair<int, std::string>>{{404, "404 Client Error: Not Found for url: "},
                                                  {500,
                                                   "500 Server Error: Internal Server Error "
                                                   "for url: "}}) {
        // The server sends a short text body with these statuses. It must not be appended to the
        // partial file, which is why the file is compared after each failure.
        server.set_behaviour({.status = status});
        try {
            download();
            ADD_FAILURE() << "no error for " << status;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), text + server.url());
        }
        // The partial file stays for a later attempt.
        EXPECT_EQ(read_text(target), content.substr(0, 5000));
    }
}

// The message for an error status contains the address, as the previous test shows, so the query
// part has to be left out of it. The text is looked for in the whole message, wherever the address
// may appear.
TEST_F(DownloadTest, SecretsInTheAddressStayOutOfErrorMessages) {
    server.set_behaviour({.status = 403});
    const std::string signed_url = server.url() + "?signature=s3cr3t";
    try {
        DownloadManager().download(signed_url, target, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
    }
}

TEST_F(DownloadTest, SilentServerTimesOut) {
    server.set_behaviour({.stall_after_bytes = 300000});
    DownloadOptions options;
    // Shortens the wait so the test ends quickly; the same number shows up in the expected
    // message.
    options.read_timeout = std::chrono::seconds(1);
    try {
        download(true, options);
        ADD_FAILURE() << "no time-out";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Read timed out: no data for 1 seconds");
    }
    // Lets the stalled answer end on the server side. The file check below is a lower bound,
    // because the 37856 bytes after the first piece may or may not have been written by the
    // time-out.
    server.release();
    // The first piece was written before the server fell silent.
    EXPECT_GE(std::filesystem::file_size(target), static_cast<std::uintmax_t>(kPiece));
}

TEST_F(DownloadTest, ServerThatNeverAnswersTimesOut) {
    server.set_behaviour({.stall_before_answer = true});
    DownloadOptions options;
    options.read_timeout = std::chrono::seconds(1);
    EXPECT_THROW(download(true, options), RuntimeError);
    server.release();
    // No answer came, so the target must not have been created; an empty file here would look like
    // the start of a download.
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The address is checked before a transfer starts: an unsupported scheme in either letter case, a
// missing scheme and plain http to another host give the same message and leave no file behind.
TEST_F(DownloadTest, OnlyHttpsOrLoopbackAddressesAreDownloaded) {
    for (const char* url :
         {"", "installer.exe", "file:///etc/hostname", "ftp://127.0.0.1/installer.exe",
          "FILE:///etc/passwd", "http://example.com/installer.exe"}) {
        try {
            DownloadManager().download(url, target, {}, {});
            ADD_FAILURE() << "accepted " << url;
        } catch (const InvalidArgumentError& error) {
            EXPECT_STREQ(error.what(), "Download URL is missing or invalid");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The first address passes the check because it is a loopback one; the refusal has to come when
// the redirect is followed. The target may exist but must be empty, so nothing of the local file
// was copied.
TEST_F(DownloadTest, RedirectToAFileAddressIsRefused) {
    const std::filesystem::path secret = folder.path() / "secret.txt";
    write_text(secret, "local secret");
    server.set_behaviour({.redirect_to = "file://" + secret.string()});
    EXPECT_THROW(download(), RuntimeError);
    EXPECT_TRUE(!std::filesystem::exists(target) || read_text(target).empty());
}

TEST_F(DownloadTest, StopCheckEndsTheDownloadBetweenPieces) {
    // The stop check is false until the first report raises the counter to 1, so exactly one piece
    // is written before the download ends. Stopping is a normal return value, not an exception,
    // and the piece stays on disk.
    int calls = 0;
    const DownloadEnd end = DownloadManager().download(
        server.url(), target, [&](std::int64_t, std::int64_t) { ++calls; },
        [&] { return calls >= 1; });
    EXPECT_EQ(end, DownloadEnd::kStopped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(read_text(target), content.substr(0, kPiece));
}

TEST(VerifySha256, DigestRules) {
    TempFolder folder;
    const auto file = folder.path() / "installer.exe";
    const std::string bytes = installer_bytes(3 * 1048576 + 17);  // more than one hash block
    write_text(file, bytes);
    const std::string digest = sha256_hex(bytes);

    // Surrounding blanks and letter case of the expected digest do not matter. An empty or blank
    // digest counts as a mismatch, not as permission to skip the check, and a missing file gives
    // false where an exception might be expected.
    EXPECT_TRUE(DownloadManager::verify_sha256(file, digest));
    EXPECT_TRUE(DownloadManager::verify_sha256(file, "  " + utf8::to_upper(digest) + " \n"));
    EXPECT_FALSE(DownloadManager::verify_sha256(file, sha256_hex("other")));
    EXPECT_FALSE(DownloadManager::verify_sha256(file, ""));
    EXPECT_FALSE(DownloadManager::verify_sha256(file, "   "));
    EXPECT_FALSE(DownloadManager::verify_sha256(folder.path() / "missing.exe", digest));
}

// --- The download job and the installer start -------------------------------------------------

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<UpdateState, std::string>> states;
    std::vector<UpdateProgress> progress;

    UpdateDownloadCallbacks callbacks() {
        return {[this](const UpdateProgress& report) {
                    {
                        std::lock_guard lock(mutex);
                        progress.push_back(report);
                    }
                    // Notifies after the inner scope has released the mutex, so the woken thread
                    // can take it at once. State changes do not notify, since the waiter looks at
                    // progress alone.
                    changed.notify_all();
                },
                [this](UpdateState state, const std::string& message) {
                    std::lock_guard lock(mutex);
                    states.emplace_back(state, message);
                }};
    }
    std::vector<std::string> state_tags() {
        std::lock_guard lock(mutex);
        std::vector<std::string> tags;
        for (const auto& [state, message] : states) {
            tags.push_back(to_text(state));
        }
        return tags;
    }
    void wait_for_progress() {
        std::unique_lock lock(mutex);
        // The predicate covers a report that arrived before the wait began. There is no time
        // limit, so a job that ends without a report would leave the waiting thread blocked.
        changed.wait(lock, [&] { return !progress.empty(); });
    }
};

// An "installer" that only leaves a marker file behind when it runs.
std::string marker_script(const std::filesystem::path& marker) {
    // The 400000 # characters form one shell comment line. They make the script longer than one
    // piece of 262144 bytes but shorter than two, so a download can be interrupted after the first
    // piece and finished with the second.
    return "#!/bin/sh\n# " + std::string(400000, '#') + "\nprintf started > '" + marker.string() +
           "'\n";
}

bool wait_for_file(const std::filesystem::path& path) {
    // Polls up to 200 times with 50 ms between looks, about ten seconds at most, and returns as
    // soon as the file appears. Needed because the installer runs in its own process.
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(path);
}

// The declaration order is a chain: the marker path needs the folder, the script contains the
// marker path, and the server serves the script. Moving a member up would use another one before
// it is built.
class UpdateJobTest : public ::testing::Test {
  protected:
    TempFolder folder;
    const std::filesystem::path marker = folder.path() / "installer_ran";
    const std::string script = marker_script(marker);
    FakeDownloadServer server{script};
    const UpdateService service{folder.path() / "updates", {"/bin/sh"}};
    Recorder recorder;

    // Describes an update to 1.3.0 served by the fixture. The digest is a parameter because it is
    // what the tests vary: correct, wrong, or empty.
    UpdateMetadata metadata(std::string sha256) const {
        UpdateMetadata m;
        m.current_version = "1.2.8";
        m.latest_version = "1.3.0";
        m.update_required = true;
        m.force_update = true;
        m.download_url = server.url();
        m.sha256 = std::move(sha256);
        return m;
    }
};

TEST_F(UpdateJobTest, VerifiedDownloadWithUpperCaseDigestStartsTheInstaller) {
    const std::string digest = "  " + utf8::to_upper(sha256_hex(script)) + "\t\n";
    const UpdateMetadata m = metadata(digest);
    UpdateDownloadJob job(m, service.build_download_path(m));
    const UpdateDownloadResult result = job.run(recorder.callbacks());

    ASSERT_EQ(result.outcome, UpdateDownloadOutcome::kFinished) << result.message;
    EXPECT_EQ(result.path, folder.path() / "updates" / "quillsong-1.3.0.exe");
    EXPECT_EQ(recorder.state_tags(),
              (std::vector<std::string>{"downloading", "verifying", "ready_to_install"}));
    EXPECT_EQ(recorder.states.front().second, "Downloading update...");
    EXPECT_EQ(recorder.states.back().second, "Ready to install");
    // The script is a little over 400000 bytes, so it arrives as one full piece and one shorter
    // one. The first has no earlier report to measure a speed against.
    ASSERT_EQ(recorder.progress.size(), 2u);
    EXPECT_EQ(recorder.progress[0].speed, 0.0);  // the first report has no speed yet
    EXPECT_EQ(recorder.progress[0].eta, 0);
    EXPECT_EQ(recorder.progress.back().percent, 100);

    // The start takes the digest again and checks the file itself, so it gets the same padded
    // upper-case text as the job did.
    service.start_installer(result.path, digest);
    EXPECT_TRUE(wait_for_file(marker));
}

// Covers both barriers: the job rejects and deletes the file after the download, and the service
// refuses to start it even when the same file is put back by hand.
TEST_F(UpdateJobTest, DigestMismatchNeverStartsTheInstaller) {
    const std::string wrong = sha256_hex("another installer");
    const UpdateMetadata m = metadata(wrong);
    const auto path = service.build_download_path(m);
    UpdateDownloadJob job(m, path);
    const UpdateDownloadResult result = job.run(recorder.callbacks());

    EXPECT_EQ(result.outcome, UpdateDownloadOutcome::kFailed);
    EXPECT_EQ(result.message, "Package verification failed");
    EXPECT_EQ(recorder.state_tags(),
              (std::vector<std::string>{"downloading", "verifying", "failed"}));
    // The state message is the general text, while the result carries the specific reason.
    EXPECT_EQ(recorder.states.back().second, "Download failed");
    // The file that can never verify is gone, so the next attempt does not resume from it.
    EXPECT_FALSE(std::filesystem::exists(path));

    // Even with the file in place, the start checks the digest and refuses.
    write_text(path, script);
    for (const std::string& expected : {wrong, std::string(), std::string("  ")}) {
        try {
            service.start_installer(path, expected);
            ADD_FAILURE() << "started with digest '" << expected << "'";
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(), "Package verification failed");
        }
    }
    // The digest is the right one here, so the missing file alone causes the failure.
    EXPECT_THROW(service.start_installer(folder.path() / "missing.exe", sha256_hex(script)),
                 RuntimeError);
    // Give a wrongly started script ample time to leave its marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The server delivers the correct script, so the empty digest is the sole cause of the failure.
TEST_F(UpdateJobTest, MissingDigestFailsVerification) {
    UpdateDownloadJob job(metadata(""), service.build_download_path(metadata("")));
    const UpdateDownloadResult result = job.run(recorder.callbacks());
    EXPECT_EQ(result.outcome, UpdateDownloadOutcome::kFailed);
    EXPECT_EQ(result.message, "Package verification failed");
}

TEST_F(UpdateJobTest, PauseThenResumeContinuesFromThePartialFile) {
    const UpdateMetadata m = metadata(sha256_hex(script));
    const auto path = service.build_download_path(m);

    UpdateDownloadJob first(m, path);
    UpdateDownloadCallbacks callbacks = recorder.callbacks();
    // Replaces the recorder's progress callback and asks for the pause from inside the first
    // report. That makes the stopping point exact: one piece on disk, no second thread and no
    // timing involved.
    callbacks.progress = [&](const UpdateProgress&) { first.request_pause(); };
    const UpdateDownloadResult paused = first.run(callbacks);
    EXPECT_EQ(paused.outcome, UpdateDownloadOutcome::kPaused);
    EXPECT_EQ(recorder.state_tags(), (std::vector<std::string>{"downloading", "paused"}));
    EXPECT_EQ(recorder.states.back().second, "Download paused");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kPiece));

    Recorder second_recorder;
    // A new job on the same path knows nothing of the first one; the size of the partial file is
    // what tells it to ask for bytes from 262144 on. The rest fits in one piece, so its first
    // report already shows the full size.
    UpdateDownloadJob second(m, path);
    const UpdateDownloadResult finished = second.run(second_recorder.callbacks());
    ASSERT_EQ(finished.outcome, UpdateDownloadOutcome::kFinished) << finished.message;
    EXPECT_EQ(server.range_headers().back(), "bytes=" + std::to_string(kPiece) + "-");
    EXPECT_EQ(read_text(path), script);
    EXPECT_EQ(second_recorder.progress.front().downloaded,
              static_cast<std::int64_t>(script.size()));
}

TEST_F(UpdateJobTest, PauseFromAnotherThreadWhileTheServerIsSilent) {
    // The server falls silent right after the first piece: only the idle check can see the pause.
    server.set_behaviour({.stall_after_bytes = static_cast<std::size_t>(kPiece)});
    const UpdateMetadata m = metadata(sha256_hex(script));
    UpdateDownloadJob job(m, service.build_download_path(m));
    const std::shared_ptr<DownloadControl> control = job.control();

    // The second thread plays the user interface: it waits for the first report, then asks for the
    // pause through the shared control while run() blocks this thread.
    std::thread ui([&] {
        recorder.wait_for_progress();
        control->request_pause();
    });
    const UpdateDownloadResult result = job.run(recorder.callbacks());
    ui.join();
    // Released after run() has returned, so the pause itself must have ended the wait for data.
    server.release();
    EXPECT_EQ(result.outcome, UpdateDownloadOutcome::kPaused);
    EXPECT_TRUE(std::filesystem::exists(result.path));
    // A request after the end is harmless.
    control->request_cancel();
}

TEST_F(UpdateJobTest, CancelDeletesThePartialFile) {
    // Slows the server so the cancel arrives in time. The script is seven blocks of 64 KiB and the
    // first piece takes four, which leaves about 300 ms before the transfer could finish.
    server.set_behaviour({.delay_per_block = std::chrono::milliseconds(100)});
    const UpdateMetadata m = metadata(sha256_hex(script));
    auto job = std::make_unique<UpdateDownloadJob>(m, service.build_download_path(m));
    const std::shared_ptr<DownloadControl> control = job->control();

    std::thread ui([&] {
        recorder.wait_for_progress();
        control->request_cancel();
    });
    const UpdateDownloadResult result = job->run(recorder.callbacks());
    ui.join();
    // Destroys the job while the control is still held; the shared pointer keeps the control alive
    // for the late request.
    job.reset();
    control->request_pause();  // after the job is gone: still harmless

    EXPECT_EQ(result.outcome, UpdateDownloadOutcome::kCancelled);
    // Cancelling returns to idle, unlike a pause, and also removes the partial file, so a later
    // attempt starts from zero.
    EXPECT_EQ(recorder.state_tags(), (std::vector<std::string>{"downloading", "idle"}));
    EXPECT_EQ(recorder.states.back().second, "Download cancelled");
    EXPECT_FALSE(std::filesystem::exists(result.path));
}

// The job announces downloading before the address is rejected, and turns the exception of the
// download into a failed result carrying its message.
TEST_F(UpdateJobTest, FileAddressFailsTheJob) {
    UpdateMetadata m = metadata(sha256_hex(script));
    m.download_url = "file:///etc/hostname";
    UpdateDownloadJob job(m, service.build_download_path(m));
    const UpdateDownloadResult result = job.run(recorder.callbacks());
    EXPECT_EQ(result.outcome, UpdateDownloadOutcome::kFailed);
    EXPECT_EQ(result.message, "Download URL is missing or invalid");
    EXPECT_EQ(recorder.state_tags(), (std::vector<std::string>{"downloading", "failed"}));
    EXPECT_FALSE(std::filesystem::exists(result.path));
}

}  // namespace
}  // namespace quillsong
