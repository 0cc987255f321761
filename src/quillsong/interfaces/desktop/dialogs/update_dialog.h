#pragma once

// The software update dialog: what is offered (version, size, security patch level, release
// notes), the download's status, progress and time left, and the buttons of the current mode.
//
// The dialog does no work itself: its buttons send download_requested, install_requested and
// cancel_requested, and the main window answers them and drives the dialog through the setters
// and modes below.
//
// Modes (primary button / secondary button / marked downloaded):
//   download     "Download" enabled      hidden   false
//   downloading  "Downloading..." off    "Pause"  unchanged
//   paused       "Resume" enabled        hidden   unchanged
//   verifying    "Verifying..." off      hidden   unchanged
//   install      "Install Now" enabled   hidden   true
//
// A forced dialog has no close button and ignores Escape and close requests until it is marked
// downloaded. It is modal for the whole application and stays on top; show() does not block.
//
// Threads: user-interface thread only.

#include <QDialog>
#include <QString>

class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quillsong::desktop {

class UpdateDialog : public QDialog {
    Q_OBJECT

  public:
    explicit UpdateDialog(QWidget* parent = nullptr, bool force_update = true);

    bool force_update() const { return force_update_; }
    bool is_marked_downloaded() const { return downloaded_; }

    void set_status(const QString& text);
    // Clamped to 0..100.
    void set_progress(int value);
    // "Time left: --:--:--" for seconds <= 0, else "Time left: HH:MM:SS".
    void set_time_left_seconds(qint64 seconds);
    // The three information lines; the description becomes the notes, or "-" when empty.
    void set_info(const QString& version_text, const QString& size_text,
                  const QString& security_patch_text, const QString& release_notes);
    // Shows the text; a blank text empties and hides the error label.
    void set_error(const QString& text);
    void mark_downloaded(bool flag) { downloaded_ = flag; }

    void set_download_mode();
    void set_downloading_mode();
    void set_paused_mode();
    void set_verifying_mode();
    void set_install_mode();

    // The widgets, public so that the widget tests can read and press them.
    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* time_label = nullptr;
    QFrame* info_card = nullptr;
    QLabel* card_title = nullptr;
    QLabel* info_text = nullptr;
    QLabel* whats_new_label = nullptr;
    QLabel* description_text = nullptr;
    QLabel* error_label = nullptr;
    QPushButton* secondary_button = nullptr;
    QPushButton* primary_button = nullptr;
    QPushButton* later_button = nullptr;  // only when not forced

  signals:
    void download_requested();
    void install_requested();
    void cancel_requested();

  public slots:
    // Escape and the window's close: ignored while forced and not yet marked downloaded.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build_ui();
    void _apply_style();
    void _on_primary_clicked();
    void _on_secondary_clicked();
    void _on_later_clicked();
    bool _close_blocked() const { return force_update_ && !downloaded_; }

    bool force_update_;
    bool downloaded_ = false;
};

}  // namespace quillsong::desktop
