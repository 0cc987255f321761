// Whole runs started from the window against the fake Gemini server: the real synthesis use case
// and speech client on the worker's thread, through to the summary, the done store and Stop.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

class GeminiRunTest : public ::testing::Test {
  protected:
    // The members, and with them the temporary home, exist before this runs. Synchronising any
    // earlier would take the folders of the real home.
    void SetUp() override {
        // The run folders follow the data root of this test's home.
        config::settings().sync_data_paths();
        // Without a key a run ends in the missing-key box before any speech is made, as the last
        // test of this fixture shows.
        config::set_runtime_api_key("test-key");
    }
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    FakeGeminiServer server;
    // Reads the server's address while being built, so it must stay below the server in this list.
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    // Keeps each box for the test to read instead of waiting for a click. Built without an answer
    // it does not say Yes, which the cost question relies on.
    MessageBoxRecorder boxes;
};

TEST_F(GeminiRunTest, DirectRunEndsWithTheSummaryAndADoneRecord) {
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។ ថ្ងៃនេះយើងរៀនភាសាខ្មែរ។"));
    w.btn_run->click();
    // The window holds tts_pair for as long as a run is under way, so its becoming empty marks the
    // end of the run, whether it went well or not.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    // If the run failed, the text of the first box is printed as the reason. The empty check comes
    // first because there may be no box to index.
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."))
        << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
    ASSERT_TRUE(w.last_final_path);
    EXPECT_TRUE(std::filesystem::is_regular_file(*w.last_final_path));
    EXPECT_TRUE(std::filesystem::is_regular_file(*w.last_trace_path));
    EXPECT_TRUE(w.btn_play->isEnabled());
    const QString summary = w.output_info->toPlainText();
    // The start is compared as one piece, so the order of the lines and the path in the summary
    // are checked along with the words.
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Workflow: direct_tts\nFinal:  ") +
                                   QString::fromStdString(w.last_final_path->string())))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("\nChunks: 1\nModel:  ") +
                                 QString::fromStdString(config::settings().default_model) +
                                 QStringLiteral("\n\nKhmer TTS-ready text:\n")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("\nMetrics:\n- runtime: {")));
    EXPECT_GE(server.generate_requests().size(), 1u);

    // A repository of the test's own reads the record back, which shows that the run reached the
    // store and not just the window's list.
    SourceDoneRepository done;
    // Asking for five while expecting one leaves room for a duplicate record to show up.
    const auto rows = done.list_recent(5);
    ASSERT_EQ(rows.size(), 1u);
    const auto record = done.get_record(rows[0].no);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->final_path, w.last_final_path->string());
    EXPECT_EQ(record->type, "run");

    // Playback of the final WAV runs to its end, also without a sound server (the player is told
    // that a device exists; its own test covers the machine without one).
    set_audio_device_probe([] { return true; });
    w.btn_play->click();
    // The probe is needed only while the click is handled. It is cleared at once because it is
    // shared by the whole process.
    set_audio_device_probe({});
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Playing final audio..."));
    // Waits for the end of the media, not just for the start of playback, so the final WAV must be
    // decodable from beginning to end.
    EXPECT_TRUE(wait_until(
        [&] { return w.media_player->mediaStatus() == QMediaPlayer::EndOfMedia; }, 30000))
        << "media status " << static_cast<int>(w.media_player->mediaStatus()) << ", error "
        << w.media_player->errorString().toStdString();
}

TEST_F(GeminiRunTest, RewriteRunWithBothPromptsSavesThemInThePromptsFolder) {
    Quillsong w;
    // The workflow is checked and not set: this test runs the window's default, and a changed
    // default should be noticed here.
    ASSERT_EQ(w.workflow_combo->currentText(), QStringLiteral("rewrite_then_tts"));
    w.check_google->setChecked(true);
    w.check_comfyui->setChecked(true);
    w.text_area->setPlainText(QStringLiteral("Today we learn how a river reaches the sea."));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."))
        << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
    // Asserted before the entries are indexed. Their order is fixed too, with google_flow first
    // and comfy_ui second.
    ASSERT_EQ(w.last_prompt_paths.size(), 2u);
    EXPECT_EQ(w.last_prompt_paths[0].first, "google_flow");
    EXPECT_EQ(w.last_prompt_paths[1].first, "comfy_ui");
    for (const auto& [target, path] : w.last_prompt_paths) {
        // The file name follows from the target, for example prompt_google_flow.txt in the prompts
        // folder.
        EXPECT_EQ(std::filesystem::path(path),
                  user_data::prompts_dir() / ("prompt_" + target + ".txt"));
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    }
    EXPECT_TRUE(w.btn_open_prompt->isEnabled());
    const QString summary = w.output_info->toPlainText();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Workflow: rewrite_then_tts\n")));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nVideo Prompts:\n- google_flow: ")));
    const auto record =
        SourceDoneRepository().get_record(SourceDoneRepository().list_recent(1).at(0).no);
    ASSERT_TRUE(record);
    // The record keeps the text as it was typed, not the rewritten text that was spoken.
    EXPECT_EQ(record->content, "Today we learn how a river reaches the sea.");
    EXPECT_EQ(record->prompt_flow_veo_path, w.last_prompt_paths[0].second);
    EXPECT_EQ(record->prompt_comfy_ui_path, w.last_prompt_paths[1].second);
    // The card's cost is the whole run's: the rewrite and both prompts with the speech.
    ASSERT_TRUE(w.result_card->facts());
    const std::string cost = w.result_card->facts()->cost;
    EXPECT_NE(cost.find("1 rewrite"), std::string::npos) << cost;
    EXPECT_NE(cost.find("2 video prompts"), std::string::npos) << cost;
}

// Covers two things at once: the model picked in the box reaches the requests, and a chunk whose
// takes all fail is reported as a warning and not as a failed run.
TEST_F(GeminiRunTest, PickedModelSpeaksAndAChunkWithoutAGoodTakeIsReported) {
    // Every take of the only chunk is silence: no take passes, the run still assembles its final.
    server.push(FakeReply::silence(3.0), 20);
    Quillsong w;
    // The lookup goes by the item's data, not its visible text. It gives -1 when the model is not
    // offered, and selecting -1 would clear the box, hence the assertion.
    const int index = w.tts_model_combo->findData(QStringLiteral("gemini-2.5-flash-preview-tts"));
    ASSERT_GE(index, 0);
    w.tts_model_combo->setCurrentIndex(index);
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
    // The message after the arrows is evaluated only when the assertion fails, and then there is
    // at least one box to index.
    ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text.toStdString();
    // The status line says the run's one status: which chunk, and the targets it misses.
    EXPECT_TRUE(w.status_label->text().startsWith(
        QStringLiteral("Done, needs attention: chunk 1 rejected (too_silent")))
        << w.status_label->text().toStdString();
    // Both the facts and the status inside them can be absent, so each is checked before the
    // double dereference below.
    ASSERT_TRUE(w.result_card->facts() && w.result_card->facts()->status);
    EXPECT_EQ(w.status_label->text(),
              QString::fromStdString(run_status_headline(*w.result_card->facts()->status)));
    EXPECT_EQ(w.result_card->verdict->text(), w.status_label->text());
    ASSERT_TRUE(w.last_final_path);
    EXPECT_TRUE(std::filesystem::is_regular_file(*w.last_final_path));
    const auto requests = server.generate_requests();
    // Silence leads to more than one request, and the loop requires the picked model in each of
    // them, not just in the first.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.model(), "gemini-2.5-flash-preview-tts");
    }
    const QString summary = w.output_info->toPlainText();
    EXPECT_TRUE(summary.contains(
        QStringLiteral("\nChunks: 1\nModel:  gemini-2.5-flash-preview-tts\n\n"
                       "Warning: chunk 1 had no take that passed its checks; the final audio "
                       "needs attention.\n- chunk 1: ")))
        << summary.toStdString();
    // Cuts out the reason in two steps: everything after the first "- chunk 1: ", then the part up
    // to the line break. From "- chunk 1: a, b\nmore" this leaves "a, b".
    const QString reasons = summary.section(QStringLiteral("- chunk 1: "), 1).section('\n', 0, 0);
    EXPECT_FALSE(reasons.isEmpty());
    // A placeholder would also pass the check for an empty text, so it is ruled out separately.
    EXPECT_NE(reasons, QStringLiteral("no reason recorded"));
}

// The status is taken once from the result card, and the other views are then compared with it. A
// view that worked out its own status or wording would differ here.
TEST_F(GeminiRunTest, ARunThatNeedsAttentionReadsTheSameOnEveryView) {
    // Every take is silence: the chunk is rejected and the final misses ACX; the status line, the
    // result card, the chunk list, the Runs page and `runs --json` say the same of it.
    server.push(FakeReply::silence(3.0), 20);
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    // The delivery choice brings the ACX targets into the run; without it the headline would have
    // no "misses ACX" part to compare.
    w.delivery_choice->setCurrentText(QStringLiteral("ACX / Audible"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
    ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text.toStdString();

    ASSERT_TRUE(w.result_card->facts() && w.result_card->facts()->status);
    // A copy, so the comparisons further down do not depend on what the card shows after the
    // window moves to another page.
    const RunStatus status = *w.result_card->facts()->status;
    EXPECT_EQ(status.condition, RunCondition::ATTENTION);
    ASSERT_EQ(status.attention_chunks.size(), 1u);
    EXPECT_EQ(status.attention_chunks[0].chunk, 1);
    ASSERT_FALSE(status.missed_targets.empty());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(status.missed_targets[0].rfind("misses ACX: ", 0), 0u) << status.missed_targets[0];
    const QString headline = QString::fromStdString(run_status_headline(status));
    EXPECT_TRUE(headline.startsWith(QStringLiteral("Done, needs attention: chunk 1 rejected")));
    EXPECT_TRUE(headline.contains(QStringLiteral("misses ACX")));

    EXPECT_EQ(w.status_label->text(), headline);
    EXPECT_EQ(w.result_card->verdict->text(), headline);
    EXPECT_TRUE(w.result_card->title->text().contains(QStringLiteral("needs attention")));
    ASSERT_TRUE(w.chunk_list->status());
    // Compares the whole status through its equality operator and not just the headline, so a
    // difference in a count or in the run's id is caught too.
    EXPECT_EQ(*w.chunk_list->status(), status);
    EXPECT_TRUE(w.chunk_list->title->text().contains(QStringLiteral("run done, needs attention")));
    EXPECT_TRUE(w.chunk_list->title->text().contains(headline));
    EXPECT_TRUE(w.chunk_list->btn_resume->isHidden());  // finished: a redo, not a resume
    // Long as it is, the status fits a laptop's window: it wraps, nothing is cut or out of reach.
    w.resize(1346, 728);
    w.show();
    // The condition never holds, so this simply lets the event loop run for 200 ms. The layout has
    // to settle before it is measured.
    wait_until([] { return false; }, 200);
    EXPECT_EQ(testing::layout_faults(w.stack->widget(0)), QStringList());
    // Content no wider than the viewport means that nothing has to be scrolled sideways to be
    // read.
    EXPECT_LE(w.center_scroll->widget()->width(), w.center_scroll->viewport()->width());

    w.btn_nav_remote->click();
    RunsPage& page = *w.runs_page;
    // The page is asked for the run by its id, so the comparison does not rest on the order of the
    // rows.
    page.select_run(QString::fromStdString(status.run_id));
    ASSERT_NE(page.selected_status(), nullptr);
    EXPECT_EQ(*page.selected_status(), status);
    const int row = page.table->currentRow();
    EXPECT_EQ(page.table->item(row, RunsPage::kState)->text(),
              QStringLiteral("\u26A0 done, needs attention"));
    EXPECT_EQ(page.table->item(row, RunsPage::kState)->toolTip(), headline);
    EXPECT_EQ(page.table->item(row, RunsPage::kAudio)->text(), duration_text(status.duration_sec));
    // The rejected chunk was kept in the final: the progress is whole, as the state says.
    EXPECT_EQ(status.chunks_done, status.chunks_total);
    // One argument fills both places of %1. For this single chunk the cell reads "1/1 chunks
    // (100%)", and the last percent sign stays because no digit follows it.
    EXPECT_EQ(page.table->item(row, RunsPage::kProgress)->text(),
              QStringLiteral("%1/%1 chunks (100%)").arg(status.chunks_total));
    EXPECT_TRUE(w.chunk_list->title->text().contains(
        QStringLiteral(": %1 of %1 done").arg(status.chunks_total)))
        << w.chunk_list->title->text().toStdString();
    EXPECT_TRUE(page.btn_export->isEnabled());  // its final exists and exports
    EXPECT_FALSE(page.btn_resume->isEnabled());

    // The command line's document of the run, from the same folder.
    const std::optional<RunStatus> read = read_run_status(
        config::settings().audio_dir() / status.run_id, config::settings().traces_dir());
    // Reading the status back from the audio and traces folders can give nothing, and the document
    // below is built from the value.
    ASSERT_TRUE(read);
    const Json doc = run_status_json(*read);
    EXPECT_EQ(doc["state"], "attention");
    EXPECT_EQ(doc["chunks_done"], status.chunks_total);
    EXPECT_EQ(QString::fromStdString(doc["headline"].get<std::string>()), headline);
}

TEST_F(GeminiRunTest, TheEstimateStandsBesideRunAndARunAboveTheThresholdAsksFirst) {
    // Puts the threshold back in its destructor, so it is restored even when an assertion leaves
    // the test early.
    struct ScopedThreshold {
        double previous = config::settings().confirm_cost_usd;
        ~ScopedThreshold() { config::settings().confirm_cost_usd = previous; }
    } keep;
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(
        QStringLiteral("The river carries water down to the sea. The sea warms in the sun."));
    // The estimate is not there as soon as the text is set, so the label is polled for up to ten
    // seconds.
    ASSERT_TRUE(wait_until(
        [&] { return w.cost_estimate->text().startsWith(QStringLiteral("Estimate: about $")); },
        10000))
        << w.cost_estimate->text().toStdString();
    EXPECT_TRUE(w.cost_estimate->text().contains(QStringLiteral("\u00b7 1 request \u00b7")))
        << w.cost_estimate->text().toStdString();
    EXPECT_TRUE(server.generate_requests().empty());  // an estimate sends nothing

    // Under the threshold the run starts at once; above it, only after a Yes.
    config::settings().confirm_cost_usd = 0.0;
    // The threshold is now zero, so an estimate above zero has to be confirmed. The question is
    // answered within the click, which is why the checks below need no waiting.
    w.btn_run->click();
    EXPECT_FALSE(w.tts_pair);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kQuestion);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Start this run?"));
    EXPECT_TRUE(boxes.boxes()[0].text.contains(QStringLiteral("more than CONFIRM_COST_USD")))
        << boxes.boxes()[0].text.toStdString();
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Run not started."));
    EXPECT_TRUE(server.generate_requests().empty());

    // From here the question is answered with Yes and lands in this recorder. Its count of one
    // shows that a confirmed run asks a single time.
    MessageBoxRecorder yes(QMessageBox::Yes);
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Done."));
    EXPECT_EQ(yes.boxes().size(), 1u);
    // The take and the listening check's transcription of it.
    EXPECT_TRUE(w.result_card->cost->text().startsWith(
        QStringLiteral("2 requests (1 first take, 1 transcription)")))
        << w.result_card->cost->text().toStdString();
}

TEST_F(GeminiRunTest, AVoicePreviewIsNoRun) {
    Quillsong w;
    w.btn_preview_voice->click();
    // A preview has its own worker pair, separate from the one of a run, so waiting on tts_pair
    // would end at once.
    ASSERT_TRUE(wait_until([&] { return !w.preview_pair; }, 60000));
    ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text.toStdString();
    EXPECT_GE(server.generate_requests().size(), 1u);
    // The preview did send requests, yet it must leave no manifest in the audio folder, since the
    // Runs page would then list it.
    EXPECT_TRUE(list_run_manifests(config::settings().audio_dir()).empty());
    w.btn_nav_remote->click();
    EXPECT_EQ(w.runs_page->table->rowCount(), 0);
}

// Each hanging answer lasts 30 seconds, while the end is awaited for only 10. The test can pass
// only if Stop breaks off the request instead of waiting for it. Several are queued so that a
// repeated request hangs as well.
TEST_F(GeminiRunTest, StopWhileTheModelIsAnsweringEndsAsCancelled) {
    server.push(FakeReply::hang(30.0), 5);
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
    w.btn_run->click();
    // Stop is pressed only after a request has reached the server. Pressed earlier, it could
    // cancel the run before the model was asked.
    ASSERT_TRUE(wait_until([&] { return server.generate_requests().size() >= 1; }, 20000));
    w.btn_stop->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 10000));
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Cancelled."));
    EXPECT_TRUE(boxes.boxes().empty());
    // A cancelled run leaves no record, unlike one that ended with a final.
    EXPECT_TRUE(SourceDoneRepository().list_recent(5).empty());
}

TEST_F(GeminiRunTest, RunWithoutAnyKeyShowsTheMissingKeyBox) {
    // Takes back the key that SetUp put in place for the other tests.
    config::set_runtime_api_key("");
    ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
    // The settings may hold a key whatever the variable says now. The missing-key path could then
    // not be reached, so the test is skipped.
    if (!config::settings().gemini_api_key.empty()) {
        GTEST_SKIP() << "a key is configured for this test run";
    }
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 20000));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("TTS Failed"));
    // This fixture chooses no data folder, so the box carries the second paragraph about the
    // folder below the error.
    EXPECT_EQ(boxes.boxes()[0].text,
              QStringLiteral("RuntimeError: ") + QString::fromUtf8(config::kMissingApiKeyMessage) +
                  QStringLiteral("\n\nChoose a data folder first: the key is stored there."));
    EXPECT_TRUE(w.status_label->text().startsWith(
        QStringLiteral("Error: RuntimeError: API key is missing.")));
}

}  // namespace
}  // namespace quillsong::desktop
