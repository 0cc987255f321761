/*
 * Lets the user choose the data folder and connect a Gemini API key, and keeps the controls in
 * step with what is stored. ApiKeyRepository does the saving, while the connect buttons' texts
 * hold the state that the other methods read. A folder goes from the dialog to the store, then to
 * the controls, then out as a signal. A key takes a longer path: toggle_api_connection hands it to
 * a worker thread, _on_key_checked receives the answer on the user-interface thread, and
 * _connect_checked_key saves it. The store is written before the runtime key and the signals, so
 * an exception there leaves both untouched.
 */
#include "quillsong/interfaces/desktop/pages/setting_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/api_key_repository.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include <string>
#include <utility>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.settings");

// Object names that a connect button switches between: kPrimary while not connected, kDanger while
// connected. _update_ui_state sets them and repolishes the button.
constexpr const char* kPrimary = "Primary";
constexpr const char* kDanger = "Danger";
constexpr const char* kFailureTitle = "Settings";

QLabel* make_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Sets no font here; the dynamic property only marks the label, so that a style rule can
    // select it.
    label->setProperty("role", QStringLiteral("title"));
    return label;
}

QLabel* make_note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #777; font-size: 10pt;"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// Re-applies the style so that rules for a changed object name take effect.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

// Counts code points rather than bytes or UTF-16 units, so a character outside ASCII still gives
// one star. A key "abcdefghij" has length 10 and becomes six stars followed by "ghij".
QString mask_api_key(const QString& key) {
    const std::string text = key.toStdString();
    const std::size_t length = utf8::length(text);
    // Must come before the subtraction below: length is unsigned, so a key of 3 characters would
    // wrap round to a huge star count.
    if (length <= 4) {
        return QStringLiteral("****");
    }
    return QString(static_cast<qsizetype>(length - 4), QLatin1Char('*')) +
           QString::fromStdString(utf8::right(text, 4));
}

// The order of the steps matters: the store must exist before the saved data is restored, the
// controls must exist before anything sets them, and the explanations come last because they read
// the button texts that the restore may have changed.
SettingWindow::SettingWindow(QWidget* main_window) : QFrame(nullptr), main_window_(main_window) {
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(600, 500);
    // The style sheet gives the window its background by this name.
    setObjectName(QStringLiteral("SettingWindow"));

    // Bound to the data folder in use now: the pointer file's folder when there is a valid one.
    api_key_store_ = std::make_unique<ApiKeyRepository>();

    _build_layout();
    // Starts from the "no folder" state; _restore_saved_data enables the section again when it
    // finds a folder.
    _set_api_key_section_enabled(false);
    _restore_saved_data();
    _update_explanations();
}

// Defined here and not in the header, where ApiKeyRepository is only forward-declared: unique_ptr
// needs the complete type to delete it.
SettingWindow::~SettingWindow() = default;

void SettingWindow::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(15);

    // Stretches above and below keep the two sections together in the middle of the window.
    layout->addStretch(1);

    layout->addWidget(make_title(QStringLiteral("Local Path"), this));
    auto* db_row = new QHBoxLayout();
    db_input = new QLineEdit(this);
    // The path can only come from the folder dialog or the store. _update_ui_state enables this
    // field again after a disconnect, and being read-only still keeps the user from typing into
    // it.
    db_input->setReadOnly(true);
    db_input->setPlaceholderText(QStringLiteral("Choose the folder in your drive..."));
    db_input->setStyleSheet(QStringLiteral("background-color: #1a1a1a; color: #aaa;"));
    btn_add_db_path = new QPushButton(QString::fromLatin1(kChooseText), this);
    btn_add_db_path->setObjectName(QString::fromLatin1(kPrimary));
    btn_add_db_path->setFixedWidth(120);
    connect(btn_add_db_path, &QPushButton::clicked, this, &SettingWindow::toggle_db_connection);
    db_row->addWidget(db_input, 1);
    db_row->addWidget(btn_add_db_path);
    layout->addLayout(db_row);
#ifdef Q_OS_WIN
    // Only Windows has a system drive to keep the data away from.
    layout->addWidget(make_note(
        QStringLiteral(
            "Note: Recommend saving to Drive D: to protect your data if Windows crashes."),
        this));
#endif

    layout->addWidget(make_title(QStringLiteral("API Google Ai Studio Key"), this));
    folder_first_note = new QLabel(QString::fromLatin1(kFolderFirstText), this);
    folder_first_note->setObjectName(QStringLiteral("FolderFirstNote"));
    folder_first_note->setWordWrap(true);
    layout->addWidget(folder_first_note);
    auto* key_row = new QHBoxLayout();
    api_key_input = new QLineEdit(this);
    api_key_input->setPlaceholderText(QStringLiteral("Enter API Key Here..."));
    // The key is typed (or pasted) unseen; once connected the field shows only its mask.
    api_key_input->setEchoMode(QLineEdit::Password);
    btn_add_api_key = new QPushButton(QString::fromLatin1(kConnectText), this);
    btn_add_api_key->setObjectName(QString::fromLatin1(kPrimary));
    btn_add_api_key->setFixedWidth(120);
    connect(btn_add_api_key, &QPushButton::clicked, this, &SettingWindow::toggle_api_connection);
    btn_clear_api_key = new QPushButton(QStringLiteral("Clear"), this);
    btn_clear_api_key->setFixedWidth(80);
    connect(btn_clear_api_key, &QPushButton::clicked, this, &SettingWindow::clear_api_key);
    key_row->addWidget(api_key_input, 1);
    key_row->addWidget(btn_add_api_key);
    key_row->addWidget(btn_clear_api_key);
    layout->addLayout(key_row);
    env_key_note = new QLabel(this);
    env_key_note->setObjectName(QStringLiteral("EnvKeyNote"));
    env_key_note->setWordWrap(true);
    layout->addWidget(env_key_note);
    key_check_note = new QLabel(this);
    key_check_note->setObjectName(QStringLiteral("KeyCheckNote"));
    key_check_note->setWordWrap(true);
    // Selectable, so that the message can be copied.
    key_check_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Takes no room in the layout until a check ends without accepting the key.
    key_check_note->hide();
    layout->addWidget(key_check_note);
    layout->addWidget(make_note(
        QStringLiteral("Note: Keep your API Key private to prevent unauthorized usage."), this));

    layout->addStretch(1);
}

void SettingWindow::set_folder_dialog_handler(FolderDialogHandler handler) {
    folder_dialog_ = std::move(handler);
}

// Both ways of asking return an empty text when the user cancels, which toggle_db_connection takes
// as "change nothing".
QString SettingWindow::_choose_folder() {
    const QString title = QString::fromLatin1(kFolderDialogTitle);
    if (folder_dialog_) {
        return folder_dialog_(this, title);
    }
    return QFileDialog::getExistingDirectory(this, title);
}

// Called from the catch blocks of the store operations: writes the failure to the log, then shows
// the same text in a message box. It changes no control, so each caller returns straight after it.
void SettingWindow::_report_failure(const QString& what, const std::exception& error) {
    // Store errors name files and tables, never the key; the key is not added here either.
    const std::string text = error_text(error);
    kLog.warning("%s %s", what.toStdString().c_str(), text.c_str());
    show_critical(this, QString::fromLatin1(kFailureTitle),
                  what + QStringLiteral("\n") + QString::fromStdString(text));
}

// Reads the button rather than a separate flag, so the button's text must be set before anything
// that asks for this state, such as _update_explanations.
bool SettingWindow::data_folder_chosen() const {
    return btn_add_db_path->text() == QLatin1String(kDisconnectText);
}

bool SettingWindow::api_key_connected() const {
    return btn_add_api_key->text() == QLatin1String(kDisconnectText);
}

void SettingWindow::_update_explanations() {
    // While no folder is chosen the key section is disabled: say why, so typing does not seem
    // to go nowhere.
    folder_first_note->setVisible(!data_folder_chosen());
    // Trimmed first, so a variable holding only spaces counts as not set and the line stays
    // hidden.
    const bool env_key = !utf8::trim(config::settings().gemini_api_key).empty();
    if (!env_key) {
        env_key_note->hide();
        return;
    }
    // The text depends on the connect button, so this has to run again after each connect or
    // disconnect of the key.
    env_key_note->setText(
        api_key_connected()
            ? QStringLiteral("The key entered here is in use; GEMINI_API_KEY from the "
                             "environment is set too and stays unused.")
            : QStringLiteral("A key from the environment (GEMINI_API_KEY) is in use. A key "
                             "entered here replaces it."));
    env_key_note->show();
}

// Works from the key button's text: with a key connected, choosing a folder enables only
// "Disconnect", while the masked field and "Clear" stay disabled.
void SettingWindow::_set_api_key_section_enabled(bool enabled) {
    if (!enabled) {
        api_key_input->setEnabled(false);
        btn_add_api_key->setEnabled(false);
        btn_clear_api_key->setEnabled(false);
        return;
    }
    const bool connected = btn_add_api_key->text() == QLatin1String(kDisconnectText);
    btn_add_api_key->setEnabled(true);
    api_key_input->setEnabled(!connected);
    btn_clear_api_key->setEnabled(!connected);
}

// Shared by both sections; comparing input_field with api_key_input tells them apart, since only
// the key is masked and only its field changes echo mode. Callers set the button's text themselves
// afterwards.
void SettingWindow::_update_ui_state(bool is_connected, QLineEdit* input_field,
                                     QPushButton* connect_btn, QPushButton* clear_btn,
                                     const QString& text_val) {
    const bool is_key_field = input_field == api_key_input;
    if (is_connected) {
        if (is_key_field) {
            // The mask is not secret; show it as it is rather than as dots.
            input_field->setEchoMode(QLineEdit::Normal);
            input_field->setText(mask_api_key(text_val));
        } else {
            input_field->setText(text_val);
        }
        input_field->setEnabled(false);
        connect_btn->setObjectName(QString::fromLatin1(kDanger));
        if (clear_btn != nullptr) {
            clear_btn->setEnabled(false);
        }
    } else {
        // Emptied before the echo mode goes back to dots, so the old mask is not left behind as if
        // it were a typed key.
        input_field->clear();
        if (is_key_field) {
            input_field->setEchoMode(QLineEdit::Password);
        }
        input_field->setEnabled(true);
        connect_btn->setObjectName(QString::fromLatin1(kPrimary));
        if (clear_btn != nullptr) {
            clear_btn->setEnabled(true);
        }
    }
    repolish(connect_btn);
}

void SettingWindow::_restore_saved_data() {
    // An empty text means that no folder was chosen; the field then keeps its placeholder and the
    // button reads "Choose".
    const std::string folder = api_key_store_->load_db_path();
    if (!folder.empty()) {
        // Only the display uses native separators: on Windows "D:/data" is shown as "D:\data",
        // while the stored value keeps its form.
        _update_ui_state(true, db_input, btn_add_db_path, nullptr,
                         QDir::toNativeSeparators(QString::fromStdString(folder)));
        btn_add_db_path->setText(QString::fromLatin1(kDisconnectText));
        // The key button still reads "Connect" here, so this enables the field and "Clear" as
        // well. If a saved key is found below, _update_ui_state disables those two again.
        _set_api_key_section_enabled(true);
    }

    const std::string key = api_key_store_->load_key();
    if (!key.empty()) {
        // Makes the saved key usable from the start, without a new check by Google and without
        // sending api_key_changed.
        config::set_runtime_api_key(key);
        _update_ui_state(true, api_key_input, btn_add_api_key, btn_clear_api_key,
                         QString::fromStdString(key));
        btn_add_api_key->setText(QString::fromLatin1(kDisconnectText));
    }
}

// One button for both directions: its text decides whether this chooses a folder or gives the
// current one up.
void SettingWindow::toggle_db_connection() {
    if (btn_add_db_path->text() == QLatin1String(kChooseText)) {
        const QString folder = _choose_folder();
        if (folder.isEmpty()) {
            return;
        }
        try {
            // Saved before any control changes: if the store throws, the button still reads
            // "Choose" and the user can try again.
            api_key_store_->save_db_path(folder.toStdString());
        } catch (const std::exception& error) {
            _report_failure(QStringLiteral("Could not use this folder for your data:"), error);
            return;
        }
        _update_ui_state(true, db_input, btn_add_db_path, nullptr,
                         QDir::toNativeSeparators(folder));
        btn_add_db_path->setText(QString::fromLatin1(kDisconnectText));
        _set_api_key_section_enabled(true);
        _update_explanations();
        // Sent last, so that receivers find the store, the button text and the key section already
        // in the new state.
        emit data_path_changed();
        return;
    }

    try {
        api_key_store_->clear_db_path();
    } catch (const std::exception& error) {
        _report_failure(QStringLiteral("Could not return to the default data folder:"), error);
        return;
    }
    _update_ui_state(false, db_input, btn_add_db_path, nullptr);
    btn_add_db_path->setText(QString::fromLatin1(kChooseText));
    _set_api_key_section_enabled(false);
    _update_explanations();
    emit data_path_changed();
}

// The field is read as a key only while the button says "Connect". Once connected the field holds
// the mask, and the button leads to clear_api_key instead, so the mask is never sent for checking.
void SettingWindow::toggle_api_connection() {
    if (btn_add_api_key->text() == QLatin1String(kConnectText)) {
        const std::string key = utf8::trim(api_key_input->text().toStdString());
        // Spaces alone trim to nothing and are ignored without a message. The flag keeps a second
        // check from starting while one is under way.
        if (key.empty() || checking_key_) {
            return;
        }
        // One request to Google before anything is kept; the answer comes back queued.
        checking_key_ = true;
        // Hides the result of the previous attempt, which says nothing about the key being checked
        // now.
        key_check_note->hide();
        btn_add_api_key->setText(QString::fromLatin1(kCheckingText));
        btn_add_api_key->setEnabled(false);
        // The window may be destroyed while the request runs. The worker only carries this pointer
        // along; it is tested in the queued call, on the thread that also destroys the window, so
        // the window cannot vanish between the test and the use.
        QPointer<SettingWindow> self(this);
        // The key is captured by value, so later edits to the field do not affect which key is
        // checked and saved.
        QThread* thread = QThread::create([self, key] {
            const KeyCheck check = check_gemini_key(key);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, key, check] {
                    if (self) {
                        self->_on_key_checked(key, check);
                    }
                },
                Qt::QueuedConnection);
        });
        // The thread object has no parent, so it arranges its own deletion once its function has
        // returned.
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
        return;
    }
    clear_api_key();
}

// Runs on the user-interface thread through the queued call. The button goes back to "Connect"
// whatever the outcome, so a refused key, an unreachable network or a failed save all leave it
// ready for another try.
void SettingWindow::_on_key_checked(const std::string& key, const KeyCheck& check) {
    checking_key_ = false;
    btn_add_api_key->setText(QString::fromLatin1(kConnectText));
    btn_add_api_key->setEnabled(true);
    if (check.outcome == KeyCheckOutcome::ACCEPTED) {
        _connect_checked_key(key);
        return;
    }
    kLog.warning("key check: %s", check.message.c_str());
    key_check_note->setText(QString::fromStdString(check.message));
    // Any outcome other than ACCEPTED and REJECTED is marked "unreachable".
    key_check_note->setProperty(
        "role", check.outcome == KeyCheckOutcome::REJECTED ? "rejected" : "unreachable");
    key_check_note->show();
}

void SettingWindow::_connect_checked_key(const std::string& key) {
    try {
        // Saved first, so a key that could not be stored does not become the runtime key either.
        api_key_store_->save_key(key);
    } catch (const std::exception& error) {
        _report_failure(QStringLiteral("Could not save the API key:"), error);
        return;
    }
    config::set_runtime_api_key(key);
    _update_ui_state(true, api_key_input, btn_add_api_key, btn_clear_api_key,
                     QString::fromStdString(key));
    btn_add_api_key->setText(QString::fromLatin1(kDisconnectText));
    _update_explanations();
    emit api_key_changed();
}

// Reached from "Clear" and from "Disconnect". It runs the same steps whether or not a key was
// connected, so api_key_changed is sent even when there was only typed text to remove.
void SettingWindow::clear_api_key() {
    try {
        // If the stored key cannot be removed, the runtime key stays in use and the window goes on
        // showing it as connected.
        api_key_store_->clear_key();
    } catch (const std::exception& error) {
        _report_failure(QStringLiteral("Could not remove the saved API key:"), error);
        return;
    }
    // Empty, so that a key from the environment (if any) is used again.
    config::set_runtime_api_key("");
    _update_ui_state(false, api_key_input, btn_add_api_key, btn_clear_api_key);
    btn_add_api_key->setText(QString::fromLatin1(kConnectText));
    _update_explanations();
    emit api_key_changed();
}

void SettingWindow::showEvent(QShowEvent* event) {
    // Done at each show, so a window that was moved and then closed comes back in the centre.
    center_on_primary_screen(this);
    QFrame::showEvent(event);
}

}  // namespace quillsong::desktop
