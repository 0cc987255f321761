#pragma once

// The first-run hint at the top of the main window's centre panel. Until a Gemini API key is
// available (connected in the settings window, or GEMINI_API_KEY in the environment) a new user
// sees the two steps in the order the settings window asks for them - a data folder first, since
// the key is stored there, then the key - with each step ticked once done, and a button that
// opens the settings window. With a key available the hint is hidden: nothing blocks a run.
//
//   auto* hint = new FirstRunHint(panel);
//   connect(hint->btn_open_settings, &QPushButton::clicked, window, &Quillsong::display_settings);
//   hint->set_steps(folder_chosen, key_available);
//
// Threads: user-interface thread only.

#include <QFrame>

class QLabel;
class QPushButton;

namespace quillsong::desktop {

class FirstRunHint : public QFrame {
    Q_OBJECT

  public:
    explicit FirstRunHint(QWidget* parent = nullptr);

    // Ticks the steps that are done; hides the hint once a key is available.
    void set_steps(bool folder_chosen, bool key_available);

    QLabel* title = nullptr;
    QLabel* step_folder = nullptr;
    QLabel* step_key = nullptr;
    QPushButton* btn_open_settings = nullptr;
};

}  // namespace quillsong::desktop
