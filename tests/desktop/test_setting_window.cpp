// The settings window: start states from the pointer file and the saved key, connecting,
// disconnecting and clearing the key (the runtime key follows; the key is never on screen),
// choosing and releasing the data folder (pointer file, data root, key carried over, signal), and
// failing store operations reported in a message box.
#include "quillsong/interfaces/desktop/pages/setting_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/api_key_repository.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using testing::MessageBoxRecorder;
using testing::ScopedHome;

// Has 17 characters, so its mask below is 13 stars followed by "1234". The two constants have to
// change together, because the display checks compare the field with kKeyMask literally.
constexpr const char* kKey = "AIzaSyTestKey1234";
const QString kKeyMask = QStringLiteral("*************1234");

// Names the key store that belongs to a data folder. Tests open it with a repository of their own,
// or compare it with the window's key_store().db_path() to prove which folder is in use.
fs::path key_db(const fs::path& root) {
    return root / "db" / ApiKeyRepository::kFileName;
}

// The raw value of the key row, as the file holds it.
std::optional<std::string> stored_key_row(const fs::path& db_file) {
    // Plain SQL goes round ApiKeyRepository here, so a test sees the encrypted token itself and
    // not the decrypted key. The api_key table must already exist, since SQLite cannot prepare a
    // query on a missing table.
    SqliteDb db(db_file);
    auto statement = db.prepare("SELECT key FROM api_key WHERE id = 1");
    // No row means that no key is stored, which callers tell apart from a row holding an empty
    // text.
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

// Makes an existing database file unusable: a folder takes its place.
void block_database(const fs::path& db_file) {
    // The file has to go first, because create_directories cannot make a folder where a regular
    // file stands. A missing file is no error for remove, and missing parent folders are created
    // too, so this also works for a store that was not opened yet. SQLite cannot open a folder as
    // a database, so later store calls on this path fail.
    fs::remove(db_file);
    fs::create_directories(db_file);
}

// Collects the texts of the labels at any depth below the window: those whose "role" property is
// "title" when `titles` is true, the remaining ones otherwise. Callers compare the whole list, so
// the order of the labels counts as well.
QStringList label_texts(const SettingWindow& window, bool titles) {
    QStringList out;
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        // isHidden() is true for a child that was hidden explicitly. isVisible() would not do
        // here, because it is false for every child as long as the window itself has not been
        // shown.
        if (label->isHidden()) {
            continue;
        }
        if ((label->property("role").toString() == QLatin1String("title")) == titles) {
            out << label->text();
        }
    }
    return out;
}

// Gives each test a fake Google server, a home of its own, a message box recorder and a cleared
// data root and runtime key. The members are built before SetUp runs and destroyed after TearDown,
// so both resets happen while home and server are in place. Tests create the window themselves,
// after preparing the pointer file and stores, because it reads them when it is constructed.
class SettingWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data root and the runtime key belong to the process and not to a window, so they
        // would carry over from the test before. The reset after the test keeps them from reaching
        // whatever runs next.
        user_data::reset_data_root();
        config::set_runtime_api_key("");
    }
    // Connect checks every key with Google's model list: here the fake's, which accepts any key
    // unless told which one it expects.
    fakes::FakeGeminiServer gemini;
    // Must stay declared after `gemini`, whose base_url() it reads while being initialised.
    // Members are destroyed in reverse order, so the variable's scope ends before the server goes
    // away.
    testing::ScopedEnv gemini_url{"GEMINI_API_BASE_URL", gemini.base_url()};
    void TearDown() override {
        user_data::reset_data_root();
        config::set_runtime_api_key("");
    }

    fs::path default_root() const { return user_data::default_data_dir(); }

    // A folder the user chose earlier: it exists, and the pointer file names it.
    fs::path chosen_folder_with_pointer() {
        // The folder is built before the pointer names it, because a pointer to a folder that does
        // not exist counts as no choice. Call this before constructing the window, which takes its
        // start state from the pointer.
        const fs::path folder = home.path() / "chosen";
        user_data::ensure_structure(folder);
        user_data::write_pointer(folder);
        return folder;
    }

    // Answers the folder dialog with `answer`, noting the titles it was opened with.
    void answer_folder_dialog(SettingWindow& window, const QString& answer) {
        // The answer is captured by value because the handler runs later, at the click, when the
        // reference parameter may be gone. `this` stays valid since the windows are locals of the
        // test body and die before the fixture. An empty answer stands for a cancelled dialog.
        window.set_folder_dialog_handler([this, answer](QWidget*, const QString& title) {
            dialog_titles << title;
            return answer;
        });
    }

    ScopedHome home;
    MessageBoxRecorder boxes;
    // Grows by one title per opened dialog, so its size also shows whether a click opened a dialog
    // at all.
    QStringList dialog_titles;
};

// --- Masking
// --------------------------------------------------------------------------------------

TEST(MaskApiKey, StarsAllButTheLastFourCharacters) {
    // With more than four characters the last four stay readable: 12 give 8 stars plus 4, and 5
    // give 1 star plus 4. With four or fewer the mask is a fixed "****", so "x" and "abcd" look
    // alike and neither content nor length shows. The literal with the key sign is split before
    // "5678" because a hex escape would otherwise swallow the digits after it.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("abcdefgh1234"), QStringLiteral("********1234")},  // 12 characters
        {QStringLiteral("abcde"), QStringLiteral("*bcde")},
        {QStringLiteral("abcd"), QStringLiteral("****")},
        {QStringLiteral("ab"), QStringLiteral("****")},
        {QStringLiteral("x"), QStringLiteral("****")},
        // Characters are code points: a key with a character outside the BMP.
        {QString::fromUtf8("k\xF0\x9F\x94\x91"
                           "5678"),
         QString::fromUtf8("**5678")},
        {QString::fromUtf8("\xE1\x9E\x80\xE1\x9E\x81\xE1\x9E\x82\xE1\x9E\x83\xE1\x9E\x84"),
         QString::fromUtf8("*\xE1\x9E\x81\xE1\x9E\x82\xE1\x9E\x83\xE1\x9E\x84")},
    };
    // The key sign takes two UTF-16 units in a QString, so "k", the sign and "5678" are 7 units
    // but 6 code points. The expected mask has 6 - 4 = 2 stars; counting units would give 3.
    for (const auto& [key, mask] : cases) {
        EXPECT_EQ(mask_api_key(key), mask) << key.toStdString();
    }
}

// --- The window's frame
// ---------------------------------------------------------------------------

TEST_F(SettingWindowTest, FrameLabelsAndControls) {
    // The fixture has written no pointer file at this point, so this checks the frame in the state
    // without a chosen folder.
    SettingWindow window(nullptr);
    EXPECT_EQ(window.parent(), nullptr);
    EXPECT_TRUE(window.isWindow());
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Settings"));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window.minimumSize(), QSize(600, 500));
    EXPECT_EQ(window.maximumSize(), QSize(600, 500));

    EXPECT_EQ(label_texts(window, true), (QStringList{"Local Path", "API Google Ai Studio Key"}));
    // The Windows drive note only on Windows; the folder-first line while no folder is chosen.
    QStringList notes;
#ifdef Q_OS_WIN
    notes << "Note: Recommend saving to Drive D: to protect your data if Windows crashes.";
#endif
    notes << "Choose a data folder first: the key is stored there."
          << "Note: Keep your API Key private to prevent unauthorized usage.";
    // An exact comparison: a further label that is visible from the start would fail it, while
    // labels that begin hidden are left out by label_texts.
    EXPECT_EQ(label_texts(window, false), notes);

    EXPECT_TRUE(window.db_input->isReadOnly());
    EXPECT_EQ(window.db_input->placeholderText(),
              QStringLiteral("Choose the folder in your drive..."));
    EXPECT_EQ(window.db_input->styleSheet(),
              QStringLiteral("background-color: #1a1a1a; color: #aaa;"));
    EXPECT_EQ(window.api_key_input->placeholderText(), QStringLiteral("Enter API Key Here..."));
    EXPECT_EQ(window.btn_add_db_path->width(), 120);
    EXPECT_EQ(window.btn_add_api_key->width(), 120);
    EXPECT_EQ(window.btn_clear_api_key->text(), QStringLiteral("Clear"));
    EXPECT_EQ(window.btn_clear_api_key->width(), 80);
    // The key is typed unseen.
    EXPECT_EQ(window.api_key_input->echoMode(), QLineEdit::Password);
}

// --- Start states
// -----------------------------------------------------------------------------------

struct StartCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // characters that GoogleTest accepts there, such as letters and digits.
    const char* name;
    bool pointer;    // a valid pointer file names a chosen folder
    bool saved_key;  // the store of the data folder in use holds kKey
    // Expected data-folder section.
    bool db_connected;
    // Expected API key section.
    const char* key_button;
    // Kept apart from the caption because the two vary independently: without a chosen folder a
    // saved key gives a "Disconnect" button that cannot be pressed.
    bool key_button_enabled;
    const char* key_button_object;
    bool key_input_enabled;
    bool clear_enabled;
    bool shows_mask;
};

// Joins the fixture's set-up with GoogleTest's parameter access, so GetParam() works next to the
// inherited members and helpers.
class SettingWindowStartTest : public SettingWindowTest,
                               public ::testing::WithParamInterface<StartCase> {};

// Prepares the pointer and the store first and constructs the window last. The checks read the
// widgets straight after construction, with no click and no waiting.
TEST_P(SettingWindowStartTest, ShowsTheSavedState) {
    const StartCase& c = GetParam();
    std::optional<fs::path> folder;
    if (c.pointer) {
        folder = chosen_folder_with_pointer();
    }
    if (c.saved_key) {
        // The key goes into the store of the folder in use, the chosen one if there is a pointer
        // and the default one otherwise. The repository is a temporary and is gone before the
        // window opens the same file.
        ApiKeyRepository(key_db(folder ? *folder : default_root())).save_key(kKey);
    }

    SettingWindow window(nullptr);

    // A case may set db_connected only together with pointer, because the branch dereferences
    // `folder`, which is empty without one.
    if (c.db_connected) {
        EXPECT_EQ(window.db_input->text(), QString::fromStdString(folder->string()));
        EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Disconnect"));
        EXPECT_EQ(window.btn_add_db_path->objectName(), QStringLiteral("Danger"));
        EXPECT_FALSE(window.db_input->isEnabled());
    } else {
        EXPECT_EQ(window.db_input->text(), QString());
        EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Choose"));
        EXPECT_EQ(window.btn_add_db_path->objectName(), QStringLiteral("Primary"));
        EXPECT_TRUE(window.db_input->isEnabled());
    }
    EXPECT_TRUE(window.btn_add_db_path->isEnabled());

    EXPECT_EQ(window.btn_add_api_key->text(), QString::fromLatin1(c.key_button));
    EXPECT_EQ(window.btn_add_api_key->isEnabled(), c.key_button_enabled);
    EXPECT_EQ(window.btn_add_api_key->objectName(), QString::fromLatin1(c.key_button_object));
    EXPECT_EQ(window.api_key_input->isEnabled(), c.key_input_enabled);
    EXPECT_EQ(window.btn_clear_api_key->isEnabled(), c.clear_enabled);
    EXPECT_EQ(window.api_key_input->text(), c.shows_mask ? kKeyMask : QString());
    // Checked in each case, since the mask must replace the key on screen even when the section is
    // disabled.
    EXPECT_FALSE(window.api_key_input->displayText().contains(QString::fromLatin1(kKey)));
    // A saved key is the runtime key as soon as the window exists.
    EXPECT_EQ(config::get_runtime_api_key(), c.saved_key ? std::string(kKey) : std::string());
    EXPECT_TRUE(boxes.boxes().empty());
}

// The four cases are the combinations of pointer and saved key. The pointer decides whether the
// key button can be pressed; the saved key decides its caption, its object name and the mask. The
// field and "Clear" are usable in just one case, a chosen folder without a key. The values are
// positional and mostly bools, so a swapped pair still compiles.
INSTANTIATE_TEST_SUITE_P(
    States, SettingWindowStartTest,
    ::testing::Values(
        // No folder chosen: the key section is disabled whatever it shows.
        StartCase{"NoPointerNoKey", false, false, false, "Connect", false, "Primary", false, false,
                  false},
        StartCase{"NoPointerSavedKey", false, true, false, "Disconnect", false, "Danger", false,
                  false, true},
        // A chosen folder: the key section is usable.
        StartCase{"PointerNoKey", true, false, true, "Connect", true, "Primary", true, true, false},
        StartCase{"PointerSavedKey", true, true, true, "Disconnect", true, "Danger", false, false,
                  true}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(SettingWindowTest, PointerToADeletedFolderCountsAsNoFolder) {
    const fs::path folder = chosen_folder_with_pointer();
    ApiKeyRepository(key_db(folder)).save_key(kKey);
    // Takes the stored key along with the folder and leaves the pointer file naming a path that is
    // gone. The window then falls back to the default folder, whose store holds no key, so the
    // runtime key stays empty.
    fs::remove_all(folder);

    SettingWindow window(nullptr);
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Choose"));
    EXPECT_EQ(window.db_input->text(), QString());
    EXPECT_FALSE(window.btn_add_api_key->isEnabled());
    EXPECT_EQ(window.key_store().db_path(), key_db(default_root()));
    EXPECT_EQ(config::get_runtime_api_key(), "");
}

// A store is bound to its folder: the window does not fall back to the default folder's key when
// the chosen folder has none.
TEST_F(SettingWindowTest, KeyOfTheDefaultFolderIsNotReadWhileAnotherFolderIsChosen) {
    ApiKeyRepository(key_db(default_root())).save_key(kKey);
    chosen_folder_with_pointer();

    SettingWindow window(nullptr);
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_EQ(config::get_runtime_api_key(), "");
}

TEST_F(SettingWindowTest, KeyThatCannotBeDecryptedStartsNotConnected) {
    const fs::path folder = chosen_folder_with_pointer();
    ApiKeyRepository{key_db(folder)};  // creates the tables
    {
        // A token as another machine would have written it: the right shape, a foreign key.
        SqliteDb db(key_db(folder));
        // Written with SQL because save_key would encrypt for this machine and so produce a token
        // that can be read. The row must have id 1, the one the key is kept under. The enclosing
        // block closes this connection before the window opens the file.
        db.prepare("INSERT INTO api_key (id, key) VALUES (1, ?)")
            .bind(1,
                  "gAAAAABkAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")
            .run();
    }

    SettingWindow window(nullptr);
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    // An unreadable token is treated like a missing key, so the field stays open for typing a new
    // one.
    EXPECT_TRUE(window.api_key_input->isEnabled());
    EXPECT_EQ(window.api_key_input->text(), QString());
    EXPECT_EQ(config::get_runtime_api_key(), "");
}

// --- The API key
// ----------------------------------------------------------------------------------

TEST_F(SettingWindowTest, ConnectStoresTheTrimmedKeyEncryptedAndShowsOnlyItsMask) {
    const fs::path folder = chosen_folder_with_pointer();
    SettingWindow window(nullptr);

    // The blanks around the key must be gone by the time it is stored: the later checks compare
    // with the bare 17 characters.
    window.api_key_input->setText(QStringLiteral("  AIzaSyTestKey1234 \t"));
    EXPECT_FALSE(window.api_key_input->displayText().contains(QStringLiteral("AIza")));
    window.btn_add_api_key->click();
    // The click only starts the check with the server; the key is stored and shown as connected
    // once the answer is in. Checks made before that would see the window in its checking state.
    testing::wait_until([&] { return !window.checking_key(); });

    EXPECT_EQ(config::get_runtime_api_key(), kKey);
    // A second repository on the same file decrypts the key, which proves that it reached the disk
    // and not just the window's memory. The raw row is then checked for being encrypted and free
    // of the plain key.
    EXPECT_EQ(ApiKeyRepository(key_db(folder)).load_key(), kKey);
    const auto row = stored_key_row(key_db(folder));
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(machine_key::is_encrypted(*row));
    EXPECT_EQ(row->find(kKey), std::string::npos);

    EXPECT_EQ(window.api_key_input->text(), kKeyMask);
    // text() and displayText() agree only when the field no longer hides its content, so the field
    // has left password mode and shows the mask's last four characters.
    EXPECT_EQ(window.api_key_input->displayText(), kKeyMask);
    EXPECT_FALSE(window.api_key_input->isEnabled());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.btn_add_api_key->objectName(), QStringLiteral("Danger"));
    EXPECT_TRUE(window.btn_add_api_key->isEnabled());
    EXPECT_FALSE(window.btn_clear_api_key->isEnabled());
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SettingWindowTest, ConnectChecksTheKeyWithOneRequestAndKeepsOnlyAnAcceptedOne) {
    const fs::path folder = chosen_folder_with_pointer();
    // From here on the fake refuses every other key, which lets one test go through a refusal and
    // an acceptance.
    gemini.set_expected_key("AIlbNpHlyJsqyhCmu62");
    SettingWindow window(nullptr);

    // A wrong key: Google's reason in words, one request, nothing kept, still "Connect".
    window.api_key_input->setText(QStringLiteral("wrong-key"));
    window.btn_add_api_key->click();
    // Read directly after the click, while the answer is still outstanding. The disabled button
    // keeps a second click from starting another check.
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Checking..."));
    EXPECT_FALSE(window.btn_add_api_key->isEnabled());
    ASSERT_TRUE(testing::wait_until([&] { return !window.checking_key(); }));
    EXPECT_EQ(window.key_check_note->text(),
              QStringLiteral("This key was rejected by Google: API key not valid."));
    EXPECT_FALSE(window.key_check_note->isHidden());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(window.btn_add_api_key->isEnabled());
    EXPECT_EQ(config::get_runtime_api_key(), "");
    EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    // The server's list grows over the whole test, so one request here and two after the second
    // attempt mean one request per click.
    ASSERT_EQ(gemini.requests().size(), 1u);
    EXPECT_EQ(gemini.requests()[0].path, "/v1beta/models");

    // The right key: one more request, then connected, and the note is gone.
    window.api_key_input->setText(QStringLiteral("AIlbNpHlyJsqyhCmu62"));
    window.btn_add_api_key->click();
    ASSERT_TRUE(testing::wait_until([&] { return !window.checking_key(); }));
    EXPECT_EQ(gemini.requests().size(), 2u);
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Disconnect"));
    // The refusal from the first attempt must not stay on screen beside a connected key.
    EXPECT_TRUE(window.key_check_note->isHidden());
    EXPECT_EQ(config::get_runtime_api_key(), "AIlbNpHlyJsqyhCmu62");
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SettingWindowTest, ANetworkThatDoesNotReachGoogleIsNotCalledABadKey) {
    const fs::path folder = chosen_folder_with_pointer();
    // Nothing listens there: the connection is refused.
    testing::ScopedEnv nowhere{"GEMINI_API_BASE_URL", "http://127.0.0.1:9"};
    // The fixture's address was replaced just above, before the window exists, so no request of
    // this test can reach the fake server.
    SettingWindow window(nullptr);
    window.api_key_input->setText(QStringLiteral("AIzaSyUnchecked0001"));
    window.btn_add_api_key->click();
    ASSERT_TRUE(testing::wait_until([&] { return !window.checking_key(); }, 30000));
    const QString note = window.key_check_note->text();
    // Only the start and the end of the note are compared. The part between them carries the
    // reason for the failed connection, whose wording is not fixed here.
    EXPECT_TRUE(note.startsWith(QStringLiteral("Could not reach Google's Gemini API (")))
        << note.toStdString();
    EXPECT_TRUE(note.endsWith(
        QStringLiteral("Check the internet connection; the key was not checked and is not kept.")));
    EXPECT_FALSE(note.contains(QStringLiteral("rejected")));
    // The key itself must not appear in the note, not even when the request that carried it
    // failed.
    EXPECT_FALSE(note.contains(QStringLiteral("AIzaSyUnchecked0001")));
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    EXPECT_EQ(config::get_runtime_api_key(), "");
}

TEST_F(SettingWindowTest, ConnectWithOnlyBlanksDoesNothing) {
    const fs::path folder = chosen_folder_with_pointer();
    SettingWindow window(nullptr);

    // Covers an empty field and one that becomes empty when trimmed. Both end before anything is
    // stored, and the button stays at "Connect".
    for (const QString& text : {QString(), QStringLiteral("   \t ")}) {
        window.api_key_input->setText(text);
        window.btn_add_api_key->click();
        // Returns at once if no check was started, because the condition then already holds.
        testing::wait_until([&] { return !window.checking_key(); });
        EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
        EXPECT_TRUE(window.api_key_input->isEnabled());
        EXPECT_EQ(config::get_runtime_api_key(), "");
        EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    }
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SettingWindowTest, DisconnectDeletesTheStoredKeyAndEmptiesTheRuntimeKey) {
    const fs::path folder = chosen_folder_with_pointer();
    ApiKeyRepository(key_db(folder)).save_key(kKey);
    SettingWindow window(nullptr);
    // Makes sure the window really began connected. The same button connects or disconnects
    // depending on its state, so otherwise the click below would not test a removal.
    ASSERT_EQ(config::get_runtime_api_key(), kKey);

    window.btn_add_api_key->click();

    testing::wait_until([&] { return !window.checking_key(); });

    EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    EXPECT_EQ(config::get_runtime_api_key(), "");
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_EQ(window.btn_add_api_key->objectName(), QStringLiteral("Primary"));
    EXPECT_TRUE(window.api_key_input->isEnabled());
    // The mask has to leave the field together with the key; if it stayed, the next "Connect"
    // would take the stars for a key.
    EXPECT_EQ(window.api_key_input->text(), QString());
    // Connected, the field showed its mask openly, so the switch back to hidden typing needs its
    // own check.
    EXPECT_EQ(window.api_key_input->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(window.btn_clear_api_key->isEnabled());

    // A new key can be connected again.
    window.api_key_input->setText(QStringLiteral("second-key-5678"));
    window.btn_add_api_key->click();
    testing::wait_until([&] { return !window.checking_key(); });
    EXPECT_EQ(config::get_runtime_api_key(), "second-key-5678");
    // "second-key-5678" has 15 characters, so 11 stars precede the last four.
    EXPECT_EQ(window.api_key_input->text(), QStringLiteral("***********5678"));
}

TEST_F(SettingWindowTest, ClearRemovesAKeyStoredMeanwhileAndEmptiesTheField) {
    const fs::path folder = chosen_folder_with_pointer();
    SettingWindow window(nullptr);
    // Stored behind the window's back (the main window's own store, say).
    ApiKeyRepository(key_db(folder)).save_key(kKey);
    // The window was built without a key and still believes it has none. Store and runtime key are
    // now both set, so "Clear" must act on them and not on the window's own state.
    config::set_runtime_api_key(kKey);
    window.api_key_input->setText(QStringLiteral("half-typed"));

    window.btn_clear_api_key->click();

    // There is no waiting before this check, since removing a key asks nothing of the server and
    // is finished when click() returns.
    EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    EXPECT_EQ(config::get_runtime_api_key(), "");
    EXPECT_EQ(window.api_key_input->text(), QString());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(window.btn_clear_api_key->isEnabled());
}

// --- The data folder
// ------------------------------------------------------------------------------

TEST_F(SettingWindowTest, ChoosingAFolderMovesTheKeyThereAndReleasingReturnsToTheDefault) {
    // The window therefore starts with a connected but unusable key section: the key is loaded
    // from the default folder, and its buttons wait for a folder to be chosen.
    ApiKeyRepository(key_db(default_root())).save_key(kKey);
    SettingWindow window(nullptr);
    QSignalSpy changed(&window, &SettingWindow::data_path_changed);
    const fs::path folder = home.path() / "my data";
    fs::create_directories(folder);
    answer_folder_dialog(window, QString::fromStdString(folder.string()));

    // The first click chooses a folder and the second, further down, releases it. The same button
    // does both, depending on whether a folder is connected.
    window.btn_add_db_path->click();

    EXPECT_EQ(dialog_titles, QStringList{"Select Database Folder"});
    EXPECT_EQ(changed.count(), 1);
    // Pointer file, data root and settings are checked one by one, because each could lag behind
    // the others: the file decides the next start, the other two the running program.
    EXPECT_EQ(testing::read_text(user_data::pointer_path()), folder.string());
    EXPECT_EQ(user_data::read_pointer(), folder);
    EXPECT_EQ(user_data::data_root(), folder);
    for (const char* sub : {"audio", "db", "logs", "traces", "prompts"}) {
        EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
    }
    // The settings must follow at once, without a restart, or new audio would still go to the old
    // folder.
    EXPECT_EQ(config::settings().audio_dir(), folder / "audio");
    // The key went with the folder, encrypted anew.
    EXPECT_EQ(window.key_store().db_path(), key_db(folder));
    EXPECT_EQ(ApiKeyRepository(key_db(folder)).load_key(), kKey);
    EXPECT_TRUE(machine_key::is_encrypted(stored_key_row(key_db(folder)).value_or("")));

    EXPECT_EQ(window.db_input->text(), QString::fromStdString(folder.string()));
    EXPECT_FALSE(window.db_input->isEnabled());
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.btn_add_db_path->objectName(), QStringLiteral("Danger"));
    // The key section is usable now; the key is still connected.
    EXPECT_TRUE(window.btn_add_api_key->isEnabled());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Disconnect"));
    EXPECT_FALSE(window.api_key_input->isEnabled());
    EXPECT_FALSE(window.btn_clear_api_key->isEnabled());

    window.btn_add_db_path->click();

    EXPECT_EQ(dialog_titles.size(), 1);  // no dialog on release
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(user_data::data_root(), default_root());
    EXPECT_EQ(config::settings().audio_dir(), default_root() / "audio");
    // The window's store must move back too, otherwise a later change of the key would still be
    // written to the released folder.
    EXPECT_EQ(window.key_store().db_path(), key_db(default_root()));
    // Nothing at the chosen place is deleted.
    EXPECT_EQ(ApiKeyRepository(key_db(folder)).load_key(), kKey);

    EXPECT_EQ(window.db_input->text(), QString());
    EXPECT_TRUE(window.db_input->isEnabled());
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Choose"));
    EXPECT_EQ(window.btn_add_db_path->objectName(), QStringLiteral("Primary"));
    // The key section is disabled and keeps its display; the runtime key stays.
    EXPECT_FALSE(window.btn_add_api_key->isEnabled());
    EXPECT_FALSE(window.api_key_input->isEnabled());
    EXPECT_FALSE(window.btn_clear_api_key->isEnabled());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.api_key_input->text(), kKeyMask);
    EXPECT_EQ(config::get_runtime_api_key(), kKey);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SettingWindowTest, ChoosingAFolderWithoutAKeyLeavesTheKeySectionReadyForOne) {
    SettingWindow window(nullptr);
    const fs::path folder = home.path() / "d";
    fs::create_directories(folder);
    answer_folder_dialog(window, QString::fromStdString(folder.string()));

    window.btn_add_db_path->click();

    // With no key to carry over, the new store must exist but hold no row; an empty key must not
    // be saved in its place.
    EXPECT_FALSE(stored_key_row(key_db(folder)).has_value());
    EXPECT_TRUE(window.btn_add_api_key->isEnabled());
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(window.api_key_input->isEnabled());
    EXPECT_TRUE(window.btn_clear_api_key->isEnabled());

    // A key connected now lands in the chosen folder's store.
    window.api_key_input->setText(QString::fromLatin1(kKey));
    window.btn_add_api_key->click();
    testing::wait_until([&] { return !window.checking_key(); });
    EXPECT_EQ(ApiKeyRepository(key_db(folder)).load_key(), kKey);
    // Together with the line above this proves that the window's store was switched, and not
    // merely that a copy was written to the chosen folder.
    EXPECT_FALSE(stored_key_row(key_db(default_root())).has_value());
}

TEST_F(SettingWindowTest, CancelledFolderDialogChangesNothing) {
    SettingWindow window(nullptr);
    QSignalSpy changed(&window, &SettingWindow::data_path_changed);
    // An empty path is what a cancelled dialog gives back. One title in the list afterwards shows
    // that the click did get as far as the dialog.
    answer_folder_dialog(window, QString());

    window.btn_add_db_path->click();

    EXPECT_EQ(dialog_titles.size(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Choose"));
    EXPECT_FALSE(window.btn_add_api_key->isEnabled());
}

TEST_F(SettingWindowTest, ChoosingTheFolderInUseStillShowsItAndSendsTheSignal) {
    SettingWindow window(nullptr);
    QSignalSpy changed(&window, &SettingWindow::data_path_changed);
    // The chosen folder equals the current data root, so root and key store do not change. The
    // window must still show the folder as connected and unlock the key section: being chosen
    // counts, not being different from the default.
    answer_folder_dialog(window, QString::fromStdString(default_root().string()));

    window.btn_add_db_path->click();

    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.db_input->text(), QString::fromStdString(default_root().string()));
    EXPECT_EQ(user_data::data_root(), default_root());
    EXPECT_EQ(window.key_store().db_path(), key_db(default_root()));
    EXPECT_TRUE(window.btn_add_api_key->isEnabled());
}

// --- Failing store operations
// ---------------------------------------------------------------------

TEST_F(SettingWindowTest, FolderThatCannotBeUsedIsReportedAndNothingChanges) {
    SettingWindow window(nullptr);
    QSignalSpy changed(&window, &SettingWindow::data_path_changed);
    // A file stands where the folder's sub-folders would go.
    const fs::path blocked = home.path() / "blocked";
    // Sub-folders cannot be created below a regular file, so preparing the folder fails before the
    // pointer or the data root is touched.
    testing::write_text(blocked, "not a folder");
    answer_folder_dialog(window, QString::fromStdString(blocked.string()));

    window.btn_add_db_path->click();

    // The same failure, produced again on a store of our own, gives the expected reason.
    std::string reason;
    // The reason comes from the system and the store and can differ between platforms, so it is
    // provoked again here instead of being written out.
    try {
        ApiKeyRepository(key_db(default_root())).save_db_path(blocked.string());
    } catch (const std::exception& error) {
        reason = error_text(error);
    }
    // Without this check a call that unexpectedly succeeds would leave the reason empty, and the
    // comparison below would fail with a misleading message.
    ASSERT_FALSE(reason.empty());
    ASSERT_EQ(boxes.boxes().size(), 1U);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Settings"));
    EXPECT_EQ(boxes.boxes()[0].text, QStringLiteral("Could not use this folder for your data:\n") +
                                         QString::fromStdString(reason));

    // A failed choice leaves everything as it was: no signal, no pointer file, the old data root,
    // and the key section still locked.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(user_data::data_root(), default_root());
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Choose"));
    EXPECT_EQ(window.db_input->text(), QString());
    EXPECT_FALSE(window.btn_add_api_key->isEnabled());
}

TEST_F(SettingWindowTest, KeyThatCannotBeSavedIsReportedWithoutShowingIt) {
    const fs::path folder = chosen_folder_with_pointer();
    SettingWindow window(nullptr);
    // Blocked only after the window has started, so that reading the store at construction
    // succeeds and the failure falls on the save. The fake server accepts the key, which means the
    // check passes before the error appears.
    block_database(key_db(folder));
    window.api_key_input->setText(QString::fromLatin1(kKey));

    window.btn_add_api_key->click();

    testing::wait_until([&] { return !window.checking_key(); });

    std::string reason;
    try {
        // The text saved here does not matter: the call fails because the database path is now a
        // folder, and it serves only to obtain the same error text.
        window.key_store().save_key("x");
    } catch (const std::exception& error) {
        reason = error_text(error);
    }
    ASSERT_FALSE(reason.empty());
    ASSERT_EQ(boxes.boxes().size(), 1U);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Settings"));
    EXPECT_EQ(boxes.boxes()[0].text,
              QStringLiteral("Could not save the API key:\n") + QString::fromStdString(reason));
    EXPECT_FALSE(boxes.boxes()[0].text.contains(QString::fromLatin1(kKey)));

    // The step stopped before the runtime key and the display.
    EXPECT_EQ(config::get_runtime_api_key(), "");
    // The key is saved before the runtime key and the display change, so a failed save leaves the
    // window ready for another attempt.
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(window.api_key_input->isEnabled());
    EXPECT_EQ(window.api_key_input->echoMode(), QLineEdit::Password);
}

TEST_F(SettingWindowTest, KeyThatCannotBeRemovedIsReportedAndStaysConnected) {
    const fs::path folder = chosen_folder_with_pointer();
    ApiKeyRepository(key_db(folder)).save_key(kKey);
    SettingWindow window(nullptr);
    // The key is already loaded at this point, so the window is connected and only the removal
    // meets the unusable file.
    block_database(key_db(folder));

    window.btn_add_api_key->click();

    testing::wait_until([&] { return !window.checking_key(); });
    // "Clear" is disabled while connected; its handler fails the same way.
    window.clear_api_key();

    std::string reason;
    try {
        window.key_store().clear_key();
    } catch (const std::exception& error) {
        reason = error_text(error);
    }
    ASSERT_FALSE(reason.empty());
    // One box from the click on "Disconnect" and one from the direct call, both with the same
    // title and text.
    ASSERT_EQ(boxes.boxes().size(), 2U);
    for (const auto& box : boxes.boxes()) {
        EXPECT_EQ(box.kind, MessageKind::kCritical);
        EXPECT_EQ(box.title, QStringLiteral("Settings"));
        EXPECT_EQ(box.text, QStringLiteral("Could not remove the saved API key:\n") +
                                QString::fromStdString(reason));
    }
    // The stored key is removed first and the runtime key emptied afterwards. When the first step
    // fails, the program goes on working with the key and the window does not claim to be
    // disconnected.
    EXPECT_EQ(config::get_runtime_api_key(), kKey);
    EXPECT_EQ(window.btn_add_api_key->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.api_key_input->text(), kKeyMask);
}

TEST_F(SettingWindowTest, DefaultFolderThatCannotBeUsedOnReleaseIsReported) {
    const fs::path folder = chosen_folder_with_pointer();
    SettingWindow window(nullptr);
    QSignalSpy changed(&window, &SettingWindow::data_path_changed);
    // The window runs on the chosen folder, so the default store is first needed at release.
    // Blocking it beforehand also creates the default folder's "db" path if it is missing.
    block_database(key_db(default_root()));

    window.btn_add_db_path->click();

    ASSERT_EQ(boxes.boxes().size(), 1U);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Settings"));
    // Only the beginning is compared: the heading and the error's type are fixed, the details
    // after them are left open.
    EXPECT_TRUE(boxes.boxes()[0].text.startsWith(
        QStringLiteral("Could not return to the default data folder:\nRuntimeError: ")))
        << boxes.boxes()[0].text.toStdString();
    // Without a usable default folder the release does not go through: no signal is sent, and the
    // window still shows the chosen folder as connected.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(window.btn_add_db_path->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(window.db_input->text(), QString::fromStdString(folder.string()));
}

// --- With the main window
// -------------------------------------------------------------------------

TEST_F(SettingWindowTest, MainWindowSourceListsFollowTheDataFolder) {
    const fs::path folder = home.path() / "library";
    fs::create_directories(folder);
    // Puts one record into the library before any window knows the folder. The list can then reach
    // a count of 1 only by reading this folder's store.
    SourceRecordRepository(folder / "db" / "source_area.db")
        .add_record("Text kept in the chosen folder");

    Quillsong main_window;
    // The settings window belongs to the main window here, so the main window's reaction to a
    // changed data folder is part of what is tested.
    SettingWindow& window = *main_window.setting_window;
    answer_folder_dialog(window, QString::fromStdString(folder.string()));
    // A list that is empty at first makes the later count of 1 meaningful.
    ASSERT_EQ(main_window.source_list->count(), 0);

    window.btn_add_db_path->click();
    // Both source stores must move with the folder and the list must be read again. This is done
    // when click() returns, so nothing has to be awaited.
    EXPECT_EQ(main_window.source_store->db_path(), folder / "db" / "source_area.db");
    EXPECT_EQ(main_window.source_done_store->db_path().parent_path(), folder / "db");
    EXPECT_EQ(main_window.source_list->count(), 1);

    window.btn_add_db_path->click();
    EXPECT_EQ(main_window.source_store->db_path().parent_path(), default_root() / "db");
    // Back on the default folder the list must be emptied again; a leftover entry would show a
    // record that the current store does not hold.
    EXPECT_EQ(main_window.source_list->count(), 0);
}

// --- Picture for the record
// -------------------------------------------------------------------------

// Writes a picture of the window in its connected state when QUILLSONG_SETTINGS_SCREENSHOT names a
// PNG file (run it on a real display server, e.g. under xvfb-run); skipped otherwise.
TEST_F(SettingWindowTest, ScreenshotOfTheConnectedState) {
    const char* target = std::getenv("QUILLSONG_SETTINGS_SCREENSHOT");
    // A variable that is set but empty counts as not set, since it names no file to write.
    if (target == nullptr || *target == '\0') {
        GTEST_SKIP() << "QUILLSONG_SETTINGS_SCREENSHOT not set";
    }
    // Style sheet and font apply to the whole application, not just to this window, so the style
    // sheet is taken off again at the end for tests that run later.
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    const fs::path folder = home.path() / "Quillsong Data";
    fs::create_directories(folder);
    SettingWindow window(nullptr);
    answer_folder_dialog(window, QString::fromStdString(folder.string()));
    window.btn_add_db_path->click();
    window.api_key_input->setText(QStringLiteral("AIzaSyD-example-not-a-real-key-7Qx4"));
    // The fake server accepts this sample because no expected key was set. The picture then shows
    // stars and "7Qx4".
    window.btn_add_api_key->click();
    testing::wait_until([&] { return !window.checking_key(); });
    window.show();
    ASSERT_TRUE(testing::wait_until([&] { return window.isVisible(); }));
    // The condition is never true, so this waits for the full time given.
    testing::wait_until([] { return false; }, 500);  // let the window paint
    // The path comes from the environment as bytes in the local encoding and is converted as such.
    // The format is given explicitly, so the file is a PNG whatever its extension.
    EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(target), "PNG"));
    window.hide();
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace quillsong::desktop
