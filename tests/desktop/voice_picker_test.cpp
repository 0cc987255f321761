// The voice picker against the fake Gemini server over loopback: the designed voices of the data
// folder and of the Voices API listed first under their own heading, the prebuilt ones after, and
// a run that speaks with a picked designed voice's id.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using fakes::FakeGeminiServer;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemText(i);
    }
    return out;
}

class VoicePickerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(VoicePickerTest, DesignedVoicesComeFirstUnderTheirHeadingThenThePrebuiltOnes) {
    // One voice designed elsewhere (the API holds it, the data folder does not), one kept here.
    const GeminiVoice remote = GeminiVoicesClient("test-key")
                                   .design({.display_name = "Old Monk",
                                            .description = "An old monk, slow and deep.",
                                            .gender = "male"});
    const GeminiVoice kept = GeminiVoicesClient("test-key")
                                 .design({.display_name = "Teacher Dara",
                                          .description = "A warm teacher from Phnom Penh."});
    DesignedVoiceStore().save({.id = kept.id,
                               .name = "Teacher Dara",
                               .description = "A warm teacher from Phnom Penh.",
                               .gender = "female"});

    Quillsong w;
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.designed_voices.empty(); }));
    EXPECT_TRUE(w.voices_offline_reason.isEmpty()) << w.voices_offline_reason.toStdString();
    EXPECT_EQ(
        items(w.voice_combo),
        (QStringList{"Your voices", "Teacher Dara \u2013 female, A warm teacher from Phnom Penh.",
                     "Old Monk \u2013 male, An old monk, slow and deep.", "Prebuilt voices",
                     "Kore \u2013 female, warm, steady", "Charon \u2013 male, calm, informative"}));
    // The headings are never picked; the prebuilt choice of the category stays selected.
    const auto* model = qobject_cast<QStandardItemModel*>(w.voice_combo->model());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->item(0)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(model->item(3)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(w.voice_combo->currentData().toString(), QStringLiteral("charon"));

    w.voice_combo->setCurrentIndex(2);
    EXPECT_EQ(w.voice_combo->currentData().toString(), QString::fromStdString(remote.id));
    EXPECT_TRUE(w.voice_combo->toolTip().startsWith(QStringLiteral("An old monk, slow and deep.")))
        << w.voice_combo->toolTip().toStdString();
    // Another category keeps the designed voices and the pick.
    w.category_combo->setCurrentText(QStringLiteral("News"));
    EXPECT_EQ(items(w.voice_combo).first(), QStringLiteral("Your voices"));
}

TEST_F(VoicePickerTest, WithoutAKeyThePickerListsTheCompiledInVoices) {
    config::set_runtime_api_key("");
    Quillsong w;
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.voices_offline_reason.isEmpty(); }));
    EXPECT_EQ(items(w.voice_combo), (QStringList{"Kore \u2013 female, warm, steady",
                                                 "Charon \u2013 male, calm, informative"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(VoicePickerTest, ARunWithAPickedDesignedVoiceSpeaksWithItsId) {
    const GeminiVoice made = GeminiVoicesClient("test-key")
                                 .design({.display_name = "Narrator",
                                          .description = "A calm narrator with a low voice."});
    DesignedVoiceStore().save({.id = made.id, .name = "Narrator", .description = "A calm one."});
    Quillsong w;
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.designed_voices.empty(); }));
    w.voice_combo->setCurrentIndex(w.voice_combo->findData(QString::fromStdString(made.id)));
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."))
        << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
    const auto spoken = server.generate_requests();
    ASSERT_FALSE(spoken.empty());
    for (const auto& request : spoken) {
        EXPECT_EQ(request.voice(), made.id);
    }
}

}  // namespace
}  // namespace quillsong::desktop
