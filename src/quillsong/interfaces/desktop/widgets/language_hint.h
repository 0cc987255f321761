#pragma once

// A line under the editor that says when the text's script disagrees with the chosen language
// (English text with a Khmer preset, Khmer text with the English one), with one button that
// switches the language box to the preset that suits the text. Hidden while they agree.
//
//   hint->show_mismatch("The text is English ...", "Use English, neutral");
//   connect(hint, &LanguageHint::switch_requested, ...);
//
// Threads: user-interface thread only.

#include <QWidget>

class QLabel;
class QPushButton;

namespace quillsong::desktop {

class LanguageHint : public QWidget {
    Q_OBJECT

  public:
    explicit LanguageHint(QWidget* parent = nullptr);

    void show_mismatch(const QString& message, const QString& button_text);
    void clear();

    QLabel* message = nullptr;
    QPushButton* btn_switch = nullptr;

  signals:
    void switch_requested();
};

}  // namespace quillsong::desktop
