// Nothing typed is lost: the editor's text is kept as a draft in the data folder while typing and
// comes back at the next start; the panel's choices come back too; the first start keeps the
// built-in defaults.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::ScopedHome;
using testing::wait_until;

// The panel's choices as the user sees them.
std::vector<QString> panel_texts(const Quillsong& w) {
    return {w.workflow_combo->currentText(),
            w.category_combo->currentText(),
            w.voice_combo->currentText(),
            w.pacing_combo->currentText(),
            w.profile_combo->currentText(),
            w.lang_combo->currentText(),
            w.pron_combo->currentText(),
            w.delivery_choice->currentText(),
            w.url_lang_combo->currentText(),
            w.url_insert_mode_combo->currentText(),
            w.check_google->isChecked() ? QStringLiteral("google") : QString(),
            w.chk_allow_fallback->isChecked() ? QStringLiteral("fallback") : QString()};
}

TEST(Drafts, TypedTextAndChangedChoicesComeBackAfterARestart) {
    ScopedHome home;
    user_data::reset_data_root();
    std::vector<QString> defaults;
    std::vector<QString> changed;
    const QString typed = QStringLiteral("សួស្តី ពិភពលោក។\nA second line, typed and never run.");
    {
        Quillsong w;
        defaults = panel_texts(w);
        // The first start: no draft, the built-in defaults.
        EXPECT_TRUE(w.text_area->toPlainText().isEmpty());
        EXPECT_EQ(w.workflow_combo->currentText(), QStringLiteral("rewrite_then_tts"));
        EXPECT_EQ(w.delivery_choice->target(), "studio");

        w.draft_timer->setInterval(50);
        w.text_area->setPlainText(typed);
        ASSERT_TRUE(wait_until([] { return std::filesystem::exists(draft_path()); }));
        EXPECT_EQ(testing::read_text(draft_path()), typed.toStdString());

        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        w.category_combo->setCurrentIndex(w.category_combo->count() - 1);
        w.voice_combo->setCurrentIndex(w.voice_combo->count() - 1);
        w.pacing_combo->setCurrentIndex(w.pacing_combo->count() - 1);
        w.lang_combo->setCurrentIndex(w.lang_combo->count() - 1);
        w.delivery_choice->setCurrentText(QStringLiteral("ACX / Audible"));
        w.url_insert_mode_combo->setCurrentText(QStringLiteral("Replace"));
        w.check_google->setChecked(true);
        w.chk_allow_fallback->setChecked(false);
        changed = panel_texts(w);
        // Typed after the last write: kept when the window closes.
        w.text_area->append(QStringLiteral("And one more."));
        w.close();
    }
    EXPECT_NE(changed, defaults);
    // The draft is written whole, in one step: no temporary files beside it.
    for (const auto& entry : std::filesystem::directory_iterator(draft_path().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }

    Quillsong again;
    EXPECT_EQ(again.text_area->toPlainText(), typed + QStringLiteral("\nAnd one more."));
    EXPECT_EQ(panel_texts(again), changed);
    EXPECT_EQ(again.delivery_choice->target(), "acx");
}

TEST(Drafts, TypingWritesTheDraftAtMostOncePerInterval) {
    ScopedHome home;
    user_data::reset_data_root();
    Quillsong w;
    w.text_area->setPlainText(QStringLiteral("a"));
    ASSERT_TRUE(w.draft_timer->isActive());
    const int left = w.draft_timer->remainingTime();
    wait_until([] { return false; }, 30);
    w.text_area->setPlainText(QStringLiteral("ab"));
    // A pending write is not pushed back by further typing.
    EXPECT_LE(w.draft_timer->remainingTime(), left);
    EXPECT_LE(w.draft_timer->interval(), 5000);
    EXPECT_FALSE(std::filesystem::exists(draft_path()));  // nothing yet: the interval runs
}

}  // namespace
}  // namespace quillsong::desktop
