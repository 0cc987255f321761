#pragma once

// The settings window: a separate top-level window (no Qt parent, stays on top, 600 x 500) that
// the main window creates once and shows from its sidebar. It has two sections:
//
//   - the data folder: "Choose" opens a folder dialog and moves the data folder there (pointer
//     file, data-root override, folder structure, stored key carried over; ApiKeyRepository does
//     the work); "Disconnect" returns to the default folder. Both send data_path_changed.
//   - the Gemini API key: "Connect" first checks the key with Google by one request (the model
//     list, on a thread of its own; the button reads "Checking..." meanwhile); a key Google
//     accepts is stored encrypted and made the runtime API key, a refused key or a network that
//     does not reach Google is said in words under the field ("This key was rejected by Google:
//     API key not valid.") and nothing is kept. "Disconnect" and "Clear" delete the stored key and
//     empty the runtime key. The section is usable only while a data folder is chosen.
//
// The connect button's text is the section's state: "Disconnect" means connected. A connected key
// is shown masked (mask_api_key); while it is typed the field echoes dots, so the key is never on
// screen in the clear.
//
// The window owns its own ApiKeyRepository, opened at construction (failures to open it
// propagate to the builder, as for the main window's stores). Construction also restores the saved
// state: the pointer file's folder and the saved key, which becomes the runtime key.
//
// Errors: a failing store operation stops the step where it failed (controls keep the state they
// had reached, no signal is sent) and is reported in a message box through ui_hooks; nothing
// escapes into Qt's event loop. Message texts never contain the key.
//
// Threads: user-interface thread only.

#include "quillsong/infrastructure/providers/gemini_key_check.h"

#include <QFrame>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

namespace quillsong {
class ApiKeyRepository;
}

namespace quillsong::desktop {

// What the key field shows for a connected key: one "*" per character (code point) but the last
// four, then the last four; keys of four characters or fewer show exactly "****".
QString mask_api_key(const QString& key);

class SettingWindow : public QFrame {
    Q_OBJECT

  public:
    // Button texts; the connect buttons' texts are the sections' states.
    static constexpr const char* kChooseText = "Choose";
    static constexpr const char* kConnectText = "Connect";
    static constexpr const char* kDisconnectText = "Disconnect";
    static constexpr const char* kCheckingText = "Checking...";
    static constexpr const char* kFolderDialogTitle = "Select Database Folder";
    // Shown in the key section while no data folder is chosen (the section is disabled then).
    static constexpr const char* kFolderFirstText =
        "Choose a data folder first: the key is stored there.";

    // `main_window` is kept as a reference, not as the Qt parent.
    explicit SettingWindow(QWidget* main_window);
    ~SettingWindow() override;

    // Test seam for the folder dialog: the handler gets the parent and the dialog's title and
    // returns the chosen folder, or an empty text when the user cancelled. An empty function
    // restores the system's folder dialog.
    using FolderDialogHandler = std::function<QString(QWidget* parent, const QString& title)>;
    void set_folder_dialog_handler(FolderDialogHandler handler);

    // The data-folder button: "Choose" or "Disconnect".
    void toggle_db_connection();
    // The API key's connect button: "Connect" or "Disconnect".
    void toggle_api_connection();
    // The API key's "Clear" button: deletes a stored key, empties the runtime key and the field.
    void clear_api_key();

    // Disabled: field, connect and "Clear" disabled. Enabled: connect enabled; field and "Clear"
    // enabled only while the key is not connected.
    void _set_api_key_section_enabled(bool enabled);
    // Shows a section as connected (value shown, the API key masked; field disabled; button
    // "Danger"; "Clear" disabled) or not connected (field emptied and enabled; button "Primary";
    // "Clear" enabled). `clear_btn` may be null. The button's text is left to the caller.
    void _update_ui_state(bool is_connected, QLineEdit* input_field, QPushButton* connect_btn,
                          QPushButton* clear_btn, const QString& text_val = QString());
    // Shows the pointer file's folder and the saved key (making it the runtime key).
    void _restore_saved_data();

    // Whether a data folder is chosen (its button reads "Disconnect"), and whether a key is
    // connected here.
    bool data_folder_chosen() const;
    bool api_key_connected() const;

    // The window's own key store (bound to the current data folder's "api_key.db").
    ApiKeyRepository& key_store() { return *api_key_store_; }

    // --- Controls (owned by the window) ---------------------------------------------------------
    QLineEdit* db_input = nullptr;
    QPushButton* btn_add_db_path = nullptr;
    QLineEdit* api_key_input = nullptr;
    QPushButton* btn_add_api_key = nullptr;
    QPushButton* btn_clear_api_key = nullptr;
    // "Choose a data folder first: ..." while no folder is chosen; hidden otherwise.
    QLabel* folder_first_note = nullptr;
    // Says that GEMINI_API_KEY from the environment is in use (or overridden); hidden without it.
    QLabel* env_key_note = nullptr;
    // What the last key check found when it did not accept the key; hidden otherwise.
    QLabel* key_check_note = nullptr;
    // Whether a key check is under way.
    bool checking_key() const { return checking_key_; }

  signals:
    // Sent after the data folder was chosen or released.
    void data_path_changed();
    // Sent after a key was connected here, or removed.
    void api_key_changed();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void _build_layout();
    QString _choose_folder();
    void _report_failure(const QString& what, const std::exception& error);
    // Shows or hides the folder-first line and the environment key line for the current state.
    void _update_explanations();
    // Stores and connects a key that passed its check.
    void _connect_checked_key(const std::string& key);
    void _on_key_checked(const std::string& key, const KeyCheck& check);
    bool checking_key_ = false;

    QWidget* main_window_;
    std::unique_ptr<ApiKeyRepository> api_key_store_;
    FolderDialogHandler folder_dialog_;
};

}  // namespace quillsong::desktop
