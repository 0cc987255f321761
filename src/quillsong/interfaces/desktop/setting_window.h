#pragma once

// The settings window: a separate top-level window (no Qt parent) that the main window creates
// once and shows from its sidebar. This is the window's frame and its signal contract with the
// main window; the data-folder and API-key sections live with the settings code.
//
// Threads: user-interface thread only.

#include <QFrame>

class QShowEvent;

namespace quillsong::desktop {

class SettingWindow : public QFrame {
    Q_OBJECT

  public:
    // `main_window` is kept as a reference, not as the Qt parent.
    explicit SettingWindow(QWidget* main_window);

  signals:
    // Sent after the data folder was chosen or released.
    void data_path_changed();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* main_window_;
};

}  // namespace quillsong::desktop
