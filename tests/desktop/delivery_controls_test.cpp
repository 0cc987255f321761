// The delivery controls: the "Delivery" choice beside Run reaches the run and its summary, and
// "Export..." writes the selected run as the chosen format against the fake Gemini server.
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/audio/media_encoder.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// Members are built in the order they are declared, before SetUp runs, so the server has its
// address by the time `base_url` reads it, and the variable is in place before a test opens a
// window. They go in reverse order, so the variable's scope ends before the server it points at.
// Keep `server` above `base_url`.
class DeliveryControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    fakes::FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST(DeliveryChoiceTest, StudioFirstThenTheStandards) {
    // No fixture here: nothing is run or exported, the test only reads what the widgets would ask
    // for.
    DeliveryChoice choice;
    EXPECT_EQ(choice.target(), "studio");
    choice.setCurrentText(QStringLiteral("ACX / Audible"));
    EXPECT_EQ(choice.target(), "acx");
    ExportDialog dialog("tts_20270102T000000Z_00000000");
    // Index 1 is M4B, as the expectation on the request shows; a new entry ahead of it in the list
    // would break this test and the two below that pick by index.
    dialog.format_combo->setCurrentIndex(1);
    dialog.target_combo->setCurrentText(QStringLiteral("Podcast"));
    dialog.chapters_combo->setCurrentIndex(1);
    const ExportRequest request = dialog.request();
    EXPECT_EQ(request.format, AudioFormat::M4B);
    EXPECT_EQ(request.target, "podcast");
    EXPECT_EQ(request.chapters, "none");
    dialog.target_combo->setCurrentIndex(0);
    EXPECT_FALSE(dialog.request().target.has_value());  // the run's own
}

TEST_F(DeliveryControlsTest, RunToAcxThenExportAsM4b) {
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    // Sentences with pauses between them: the quiet the noise floor is measured in.
    w.text_area->setPlainText(QStringLiteral(
        "Chapter One\n\nThe rain came early that year. Farmers watched the sky and counted the "
        "days.\n\nChapter Two\n\nThe river rose slowly at first. Then it rose again, faster, "
        "and the bridge was closed."));
    // Chosen before the click, so that the run itself carries the target and its summary can be
    // judged against ACX.
    w.delivery_choice->setCurrentText(QStringLiteral("ACX / Audible"));
    w.btn_run->click();
    // `tts_pair` turns empty when the run is over. The wait is an ASSERT because the steps after
    // it read the finished run's summary and final path.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    const QString summary = w.output_info->toPlainText();
    // The number is written with U+2212, the true minus sign, so a plain hyphen in this pattern
    // would not match.
    EXPECT_TRUE(summary.contains(QStringLiteral("\nLoudness: \u2212")) &&
                summary.contains(QStringLiteral(" dBFS: meets ACX")))
        << summary.toStdString();

    // Export: the dialog is answered with M4B and its defaults.
    QTimer::singleShot(0, [&] {
        // The timer is queued before the click because a modal dialog would keep click() from
        // returning; the callback then runs inside the dialog's own event loop. The lookup works
        // only while the dialog is a child of the window.
        auto* dialog = w.findChild<ExportDialog*>();
        ASSERT_NE(dialog, nullptr);
        dialog->format_combo->setCurrentIndex(1);
        dialog->accept();
    });
    w.btn_export_done->click();
    ASSERT_TRUE(wait_until([&] { return w.btn_export_done->isEnabled(); }, 60000));
    // Only the last extension is replaced: a final named x.wav gives x.acx.m4b. The "acx" part
    // comes from the run, since the dialog's target was left at its default.
    const auto m4b = std::filesystem::path(*w.last_final_path).replace_extension(".acx.m4b");
    ASSERT_TRUE(std::filesystem::is_regular_file(m4b)) << w.status_label->text().toStdString();
    // One chapter for each of the two "Chapter" headings in the text.
    EXPECT_EQ(probe_media(m4b).chapters.size(), 2U);
    EXPECT_TRUE(w.output_info->toPlainText().contains(QStringLiteral("meets ACX")));
}

// Saves pictures of the window after an ACX run (the Delivery choice and the loudness line) and of
// the Export dialog into the folder QUILLSONG_DELIVERY_SCREENSHOTS names; skipped otherwise.
TEST_F(DeliveryControlsTest, PicturesOfTheDeliveryControls) {
    const char* folder = std::getenv("QUILLSONG_DELIVERY_SCREENSHOTS");
    // Unset and empty both skip, and GTEST_SKIP leaves the test here, before any window is built.
    if (folder == nullptr || *folder == '\0') {
        GTEST_SKIP() << "QUILLSONG_DELIVERY_SCREENSHOTS not set";
    }
    load_stylesheet(*qApp);
    Quillsong w;
    w.resize(1400, 900);
    w.show();
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral(
        "Chapter One\n\nThe rain came early that year. Farmers watched the sky and counted the "
        "days.\n\nChapter Two\n\nThe river rose slowly at first. Then it rose again, faster, "
        "and the bridge was closed."));
    w.delivery_choice->setCurrentText(QStringLiteral("ACX / Audible"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    w.output_info->find(QStringLiteral("Loudness:"));  // scrolls the summary's loudness into view
    // The condition is never true, so this just runs the event loop for 300 ms to let the window
    // lay out and paint; the false it returns is expected.
    wait_until([] { return false; }, 300);
    const QString dir = QString::fromLocal8Bit(folder);
    // QPixmap::save returns false when the file cannot be written and does not create folders, so
    // the named folder must already exist.
    EXPECT_TRUE(w.grab().save(dir + QStringLiteral("/delivery_run.png"), "PNG"));
    ExportDialog dialog("tts_20270102T000000Z_00000000", &w);
    dialog.format_combo->setCurrentIndex(1);
    dialog.target_combo->setCurrentText(QStringLiteral("ACX / Audible"));
    dialog.show();
    wait_until([] { return false; }, 300);
    EXPECT_TRUE(dialog.grab().save(dir + QStringLiteral("/delivery_export_dialog.png"), "PNG"));
    w.close();
    // The stylesheet belongs to the one QApplication all tests share; clearing it lets later tests
    // run unstyled.
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace quillsong::desktop
