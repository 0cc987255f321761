/*
 * Builds a welcome strip of two setup steps and redraws it from the two flags given to set_steps;
 * it stores neither flag, so each call must pass both.
 */
#include "quillsong/interfaces/desktop/panels/first_run_hint.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillsong::desktop {

namespace {

// The text is appended after arg() has run, so a percent sign in it is never taken for a
// placeholder.
QString step_text(int number, bool done, const QString& text) {
    return (done ? QStringLiteral("\u2713 ") : QStringLiteral("%1. ").arg(number)) + text;
}

}  // namespace

FirstRunHint::FirstRunHint(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("FirstRunHint"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(4);
    title =
        new QLabel(QStringLiteral("Welcome to Quillsong: two steps before the first run."), this);
    title->setObjectName(QStringLiteral("FirstRunTitle"));
    step_folder = new QLabel(this);
    step_key = new QLabel(this);
    for (QLabel* label : {title, step_folder, step_key}) {
        label->setWordWrap(true);
        steps->addWidget(label);
    }
    row->addLayout(steps, 1);
    btn_open_settings = new QPushButton(QStringLiteral("Open Settings"), this);
    btn_open_settings->setObjectName(QStringLiteral("Primary"));
    row->addWidget(btn_open_settings, 0, Qt::AlignVCenter);
    // Has to follow the creation of both step labels, which set_steps writes to.
    set_steps(false, false);
}

void FirstRunHint::set_steps(bool folder_chosen, bool key_available) {
    step_folder->setText(step_text(
        1, folder_chosen,
        QStringLiteral("Choose a data folder (Settings, \"Local Path\"): your runs, sources and "
                       "key are kept there.")));
    step_key->setText(step_text(
        2, key_available,
        QStringLiteral("Paste your Google AI Studio API key (Settings, \"API Google Ai Studio "
                       "Key\") and click Connect.")));
    // The key alone decides: with a folder but no key the strip stays, with a key it goes even if
    // step 1 is open.
    setVisible(!key_available);
}

}  // namespace quillsong::desktop
