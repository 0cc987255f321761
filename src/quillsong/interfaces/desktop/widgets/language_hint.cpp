/*
 * Keeps a row of message and button hidden until show_mismatch fills in both texts; clear hides it
 * again. A click only emits switch_requested: the receiver does the switching, and the row stays
 * visible until clear is called.
 */
#include "quillsong/interfaces/desktop/widgets/language_hint.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quillsong::desktop {

LanguageHint::LanguageHint(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LanguageHint"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    message = new QLabel(this);
    message->setWordWrap(true);
    btn_switch = new QPushButton(this);
    // The stretch gives spare width to the wrapping message.
    layout->addWidget(message, 1);
    layout->addWidget(btn_switch);
    connect(btn_switch, &QPushButton::clicked, this, &LanguageHint::switch_requested);
    hide();
}

void LanguageHint::show_mismatch(const QString& text, const QString& button_text) {
    message->setText(text);
    message->setToolTip(text);
    btn_switch->setText(button_text);
    show();
}

void LanguageHint::clear() {
    message->clear();
    hide();
}

}  // namespace quillsong::desktop
