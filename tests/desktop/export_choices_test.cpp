// The export dialog's ACX set and read-along EPUB: the request each choice makes (the command
// line's), the words for what was written (an ACX file that misses a rule is attention, never
// success), and a real run against the fake Gemini server exported both ways.
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"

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

using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

void choose(QComboBox* combo, const char* data) {
    combo->setCurrentIndex(combo->findData(QString::fromLatin1(data)));
}

TEST(ExportChoices, TheAcxSetAndTheEpubAskWhatTheCommandLineAsks) {
    ExportDialog dialog("tts_20270102T000000Z_00000000");
    dialog.target_combo->setCurrentText(QStringLiteral("Podcast"));
    dialog.credits_open_edit->setText(QStringLiteral("Opening"));
    EXPECT_FALSE(dialog.credits_open_edit->isEnabled());  // credits belong to the ACX set
    EXPECT_FALSE(dialog.request().credits_open.has_value());

    // The ACX set: ACX's level by definition (the target cannot be changed), with credits.
    choose(dialog.format_combo, ExportDialog::kAcxSet);
    EXPECT_FALSE(dialog.target_combo->isEnabled());
    EXPECT_TRUE(dialog.credits_open_edit->isEnabled());
    dialog.credits_close_edit->setText(QStringLiteral("  The end.  "));
    ExportRequest request = dialog.request();
    EXPECT_TRUE(request.acx_set);
    EXPECT_FALSE(request.epub);
    EXPECT_EQ(request.target, "acx");
    EXPECT_EQ(request.format, AudioFormat::MP3);
    EXPECT_EQ(request.credits_open, "Opening");
    EXPECT_EQ(request.credits_close, "The end.");

    // The read-along EPUB: any target, no credits.
    choose(dialog.format_combo, ExportDialog::kEpub);
    EXPECT_TRUE(dialog.target_combo->isEnabled());
    dialog.target_combo->setCurrentText(QStringLiteral("Podcast"));
    request = dialog.request();
    EXPECT_TRUE(request.epub);
    EXPECT_FALSE(request.acx_set);
    EXPECT_EQ(request.target, "podcast");
    EXPECT_FALSE(request.credits_close.has_value());
}

TEST(ExportChoices, WhatWasWrittenInWordsAndWhatNeedsAttention) {
    const auto acx_file = [](const char* name, bool passed) {
        AcxFile file{.path = fs::path("/shelf/final_x.acx") / name, .title = name};
        file.rules = {
            {.rule = "rms", .measured = "-20.1 dBFS", .limit = "-23..-18", .passed = true},
            {.rule = "noise_floor",
             .measured = "-52.3 dBFS",
             .limit = "at most -60",
             .passed = passed}};
        file.passed = passed;
        return file;
    };
    ExportRequest request;
    request.acx_set = true;
    ExportResult result;
    result.output = "/shelf/final_x.acx";
    result.acx = AcxSet{.folder = result.output,
                        .files = {acx_file("01_credits.mp3", true), acx_file("02_one.mp3", true)},
                        .passed = true,
                        .check_txt = "/shelf/final_x.acx/acx_check.txt"};
    ExportOutcome outcome = export_outcome(request, result);
    EXPECT_FALSE(outcome.attention);
    EXPECT_EQ(outcome.output, QStringLiteral("/shelf/final_x.acx"));
    EXPECT_EQ(outcome.words, QStringLiteral("ACX set, 2 files: every file meets ACX's rules; "
                                            "the check is in acx_check.txt"));
    EXPECT_EQ(outcome.files, QStringList({QStringLiteral("01_credits.mp3: passes"),
                                          QStringLiteral("02_one.mp3: passes")}));

    // A file that misses a rule: written, but attention, with the rule and its figures.
    result.acx->files[1] = acx_file("02_one.mp3", false);
    result.acx->passed = false;
    outcome = export_outcome(request, result);
    EXPECT_TRUE(outcome.attention);
    EXPECT_TRUE(
        outcome.words.contains(QStringLiteral("1 file misses ACX's rules, needs attention")))
        << outcome.words.toStdString();
    EXPECT_EQ(outcome.files[1],
              QStringLiteral("02_one.mp3: misses noise_floor (-52.3 dBFS, at most -60)"));

    // One audio file: the encoded file's verdict against its target decides.
    request = ExportRequest{.format = AudioFormat::M4B};
    result = ExportResult{};
    result.output = "/shelf/final_x.podcast.m4b";
    result.chapters = {{.title = "One", .start_sec = 0.0}};
    result.encoded.passed = true;
    EXPECT_FALSE(export_outcome(request, result).attention);
    EXPECT_TRUE(export_outcome(request, result).words.startsWith(QStringLiteral("M4B, 1 chapter")));
    result.encoded.passed = false;
    EXPECT_TRUE(export_outcome(request, result).attention);
    result.encoded.passed = true;
    result.final_check = "forced";
    EXPECT_TRUE(export_outcome(request, result).attention);

    // The read-along EPUB: its chapters and timed sentences.
    request = ExportRequest{.epub = true};
    result = ExportResult{};
    result.chapters = {{.title = "One"}, {.title = "Two"}};
    result.epub_sentences = 5;
    outcome = export_outcome(request, result);
    EXPECT_FALSE(outcome.attention);
    EXPECT_EQ(outcome.words, QStringLiteral("Read-along EPUB, 2 chapters, 5 timed sentences"));
}

class ExportChoicesRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    void TearDown() override {
        set_dialog_runner({});
        config::set_runtime_api_key("");
    }

    ScopedHome home;
    fakes::FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(ExportChoicesRunTest, ARunExportsAsTheAcxSetAndAsAReadAlongEpub) {
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral(
        "Chapter One\n\nThe rain came early that year. Farmers watched the sky and counted the "
        "days.\n\nChapter Two\n\nThe river rose slowly at first. Then it rose again, faster, "
        "and the bridge was closed."));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_TRUE(w.last_final_path.has_value());
    const fs::path final_path = *w.last_final_path;
    const auto export_as = [&](const char* format, const QString& credits) {
        w.status_label->clear();
        set_dialog_runner([&](QDialog& shown) {
            auto& dialog = dynamic_cast<ExportDialog&>(shown);
            choose(dialog.format_combo, format);
            dialog.credits_open_edit->setText(credits);
            return static_cast<int>(QDialog::Accepted);
        });
        w.result_card->btn_export->click();
        set_dialog_runner({});
        return wait_until([&] { return w.result_card->btn_export->isEnabled(); }, 120000);
    };

    // The ACX set: the folder beside the final, one file per chapter and the credits, the
    // check's table, and every file with its verdict in the summary.
    ASSERT_TRUE(export_as(ExportDialog::kAcxSet, QStringLiteral("Read by Charon.")));
    const fs::path folder = final_path.parent_path() / (final_path.stem().string() + ".acx");
    ASSERT_TRUE(fs::is_directory(folder)) << w.status_label->text().toStdString();
    EXPECT_TRUE(fs::is_regular_file(folder / "acx_check.txt"));
    std::size_t mp3s = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        mp3s += entry.path().extension() == ".mp3" ? 1 : 0;
    }
    EXPECT_EQ(mp3s, 3U);  // the opening credits and the two chapters
    const QString status = w.status_label->text();
    const QString summary = w.output_info->toPlainText();
    EXPECT_TRUE(
        summary.contains(QStringLiteral("Exported: ") + QString::fromStdString(folder.string())))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("ACX set, 3 files: "))) << summary.toStdString();
    const bool passed = status.startsWith(QStringLiteral("Exported "));
    // Either every file passes, or the window says the set needs attention - and which file
    // misses what - never both.
    EXPECT_EQ(summary.count(QStringLiteral(".mp3: passes")) == 3, passed) << summary.toStdString();
    EXPECT_EQ(status.startsWith(QStringLiteral("Needs attention: ")), !passed)
        << status.toStdString();
    EXPECT_EQ(boxes.boxes().empty(), passed);

    // The read-along EPUB beside the final, named after the final and the target.
    ASSERT_TRUE(export_as(ExportDialog::kEpub, QString()));
    EXPECT_TRUE(w.status_label->text().startsWith(QStringLiteral("Exported ")))
        << w.status_label->text().toStdString();
    EXPECT_TRUE(w.status_label->text().contains(QStringLiteral(": Read-along EPUB, 2 chapters, ")))
        << w.status_label->text().toStdString();
    const fs::path epub = final_path.parent_path() / (final_path.stem().string() + ".studio.epub");
    EXPECT_TRUE(fs::is_regular_file(epub)) << w.status_label->text().toStdString();
}

}  // namespace
}  // namespace quillsong::desktop
