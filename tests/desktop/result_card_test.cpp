// The result card after a run: the facts read from the result and the run's trace (reused,
// repaired and failed chunks, the final check in words), and a real run against the fake Gemini
// server that fills the card, measures the final's loudness and exports it.
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"

#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using fakes::FakeGeminiServer;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// Builds the result and trace by hand, so that each kind of chunk occurs once and each verdict can
// be reached by changing only a few fields, with no run needed.
TEST(RunFacts, CountsReusedRepairedAndFailedChunksAndSaysTheVerdict) {
    ScopedHome home;
    const fs::path trace = home.path() / "trace.json";
    // Chunk 2 came from an earlier run (its attempts are that run's); chunk 3 needed a second
    // attempt; chunk 4 never passed.
    testing::write_text(trace, R"({"processing": {
        "run_manifest": {"reused_chunks": [{"chunk": 2, "from": "store"}]},
        "quality_repair": {"chunks": [
            {"chunk_index": 1, "attempts": 1, "accepted": true},
            {"chunk_index": 2, "attempts": 3, "accepted": true},
            {"chunk_index": 3, "attempts": 2, "accepted": true},
            {"chunk_index": 4, "attempts": 3, "accepted": false}]}}})");
    TTSResult result{.chunks = 4,
                     .final_path = home.path() / "final.wav",
                     .trace_path = trace,
                     .metrics = {{"runtime", {{"audio_duration_sec", 3725.4}}},
                                 {"voice_consistency", {{"voice_name", "Kore"}}}},
                     .status = kRunCompletedWithRejectedChunks,
                     .rejected_chunks = Json::array({{{"chunk", 4}, {"reasons", {"too_silent"}}}}),
                     .model = "gemini-3.8-flash-tts"};
    // Each of the last three chunks counts once, under one heading. Chunk 2 shows three attempts
    // but is only reused, chunk 3 is the one repaired, and chunk 4 is failed and not repaired,
    // because its three attempts ended without an accepted take.
    RunFacts facts = read_run_facts(result);
    EXPECT_EQ(facts.reused, 1);
    EXPECT_EQ(facts.repaired, 1);
    EXPECT_EQ(facts.failed, 1);
    EXPECT_EQ(facts.voice, "Kore");
    // 3725.4 seconds are 3600 + 2 * 60 + 5, with the fraction dropped.
    EXPECT_EQ(duration_text(facts.duration_sec), QStringLiteral("1:02:05"));
    EXPECT_TRUE(facts.needs_attention);
    EXPECT_EQ(facts.verdict, "Needs attention: 1 chunk had no take that passed its checks.");

    // With no rejected chunks left, the verdict has to come from the final check, whose error text
    // is quoted after the prefix.
    result.rejected_chunks = Json::array();
    result.status = kRunCompletedWithFailedFinalCheck;
    result.final_check_errors = {"The final audio lasts 2.0 s; its text needs about 9.0 s."};
    EXPECT_EQ(read_run_facts(result).verdict,
              "Needs attention: The final audio lasts 2.0 s; its text needs about 9.0 s.");

    // Without a trace the card still has the result's facts.
    result.trace_path = home.path() / "missing.json";
    // The old status and errors are cleared too, since either would keep the verdict at "Needs
    // attention".
    result.status = kRunCompleted;
    result.final_check_errors.clear();
    facts = read_run_facts(result);
    // The reused and repaired counts exist only in the trace, so they fall back to zero when it
    // cannot be read, while the number of chunks comes from the result itself.
    EXPECT_EQ(facts.reused, 0);
    EXPECT_EQ(facts.repaired, 0);
    EXPECT_EQ(facts.chunks, 4);
    EXPECT_FALSE(facts.needs_attention);
    EXPECT_EQ(facts.verdict, "Passed: no clipping, no loudness drift, no long silences or clicks.");
}

// `server` must be declared before `base_url`, which reads its address. The settings are synced in
// SetUp, when the temporary home and the server's address are already in place.
class ResultCardRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    // The key is kept for the whole process, so it is cleared for the tests that follow.
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(ResultCardRunTest, ARunFillsTheCardMeasuresItsLoudnessAndExports) {
    Quillsong w;
    // `isHidden` tells whether the card itself was hidden, so it works although the test never
    // shows the window.
    EXPECT_TRUE(w.result_card->isHidden());
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។ ថ្ងៃនេះយើងរៀនភាសាខ្មែរ។"));
    w.btn_run->click();
    // The run is over when `tts_pair` is empty again. The status then has to be "Done.", or the
    // card below would describe a failed run.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."));

    ResultCard& card = *w.result_card;
    EXPECT_FALSE(card.isHidden());
    EXPECT_EQ(card.title->text(), QStringLiteral("Run finished"));
    // Only the start is compared, which accepts any length under ten seconds, since the exact one
    // depends on the audio the fake server returns.
    EXPECT_TRUE(card.duration->text().startsWith(QStringLiteral("0:00:0")))
        << card.duration->text().toStdString();
    EXPECT_EQ(card.chunks->text(), QStringLiteral("1 (0 reused, 0 repaired, 0 failed)"));
    // The test picks neither a model nor a voice, so the card must show the configured default and
    // the voice the window starts with.
    EXPECT_EQ(card.model->text(), QString::fromStdString(config::settings().default_model));
    EXPECT_EQ(card.voice->text(), QStringLiteral("Charon"));
    EXPECT_TRUE(card.verdict->text().startsWith(QStringLiteral("Passed")));
    // The loudness is measured after the card has been filled, so its label is waited for
    // separately from the run.
    ASSERT_TRUE(wait_until([&] { return card.loudness->text().contains(QStringLiteral("LUFS")); }))
        << card.loudness->text().toStdString();
    EXPECT_TRUE(card.loudness->text().contains(QStringLiteral("true peak")));
    // The run's output text stays below the card.
    EXPECT_TRUE(w.output_info->toPlainText().startsWith(QStringLiteral("Workflow: direct_tts")));

    // Export goes through the one export dialog: place, title, author, chapters; the status
    // says what was written.
    const fs::path shelf = fs::path(w.last_final_path->parent_path()).parent_path() / "shelf";
    QString shown_title;
    // The runner answers the dialog in place of a user: it notes the suggested title, fills in the
    // fields and accepts. The cast to a reference throws if some other dialog is opened. The
    // format is found by its stored key, so its position and label may change.
    set_dialog_runner([&](QDialog& shown) {
        auto& dialog = dynamic_cast<ExportDialog&>(shown);
        shown_title = dialog.title_edit->text();
        dialog.format_combo->setCurrentIndex(dialog.format_combo->findData(QStringLiteral("mp3")));
        dialog.folder_edit->setText(QString::fromStdString(shelf.string()));
        dialog.title_edit->setText(QStringLiteral("River Lessons"));
        dialog.author_edit->setText(QStringLiteral("A. Teacher"));
        return static_cast<int>(QDialog::Accepted);
    });
    card.btn_export->click();
    // The dialog has been answered by the time the click returns. The runner holds references to
    // local variables, so it is removed at once and cannot be called after they are gone.
    set_dialog_runner({});
    EXPECT_EQ(shown_title, w.text_area->toPlainText());  // the document's own title: its line
    // The export itself continues after the dialog closes, so its end is seen only in the status
    // line.
    ASSERT_TRUE(wait_until(
        [&] { return w.status_label->text().startsWith(QStringLiteral("Exported ")); }, 30000))
        << w.status_label->text().toStdString();
    const QString status = w.status_label->text();
    // "Exported " is nine characters long, and the path runs from there to the first ": ". With
    // "Exported /x/a.mp3: MP3" the colon is at 17, so 17 - 9 = 8 characters are taken, giving
    // "/x/a.mp3". A change to the wording of the status needs a change here.
    const QString written = status.mid(9, status.indexOf(QStringLiteral(": ")) - 9);
    EXPECT_EQ(fs::path(written.toStdString()).parent_path(), shelf);
    // Named as the command line names it: after the final and the target (the run's own).
    EXPECT_EQ(fs::path(written.toStdString()).filename(),
              w.last_final_path->stem().string() + ".studio.mp3");
    // `file_size` throws when the file does not exist, so this checks that it was written as well
    // as that it is not empty.
    EXPECT_GT(fs::file_size(written.toStdString()), 0u);
    EXPECT_TRUE(status.contains(QStringLiteral(": MP3, "))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("chapter"))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("loudness"))) << status.toStdString();
}

}  // namespace
}  // namespace quillsong::desktop
