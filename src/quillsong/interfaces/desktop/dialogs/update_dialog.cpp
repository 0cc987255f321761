/*
 * Presents a software update and reports the user's choices as signals; the download and the
 * installation are left to the receiver. The receiver moves the dialog from stage to stage with
 * the mode methods, which set the two buttons' text and state. That text doubles as the dialog's
 * state, since the click handlers read it to choose a signal. A separate flag, downloaded_,
 * governs closing: a forced dialog refuses to be dismissed until it is set. On construction the
 * dialog also adds its style sheet to the application's, unless its rules are already there.
 */
#include "quillsong/interfaces/desktop/dialogs/update_dialog.h"

#include "quillsong/application/services/eta_engine.h"
#include "quillsong/common/logging.h"
#include "quillsong/interfaces/desktop/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <system_error>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.update");

// Walks back from the end, so leading blanks are kept. Two letters followed by two blanks go from
// size 4 to 2, and a text of blanks alone becomes empty.
QString without_trailing_blanks(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    return text.left(end);
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* parent, bool force_update)
    : QDialog(parent), force_update_(force_update) {
    setObjectName(QStringLiteral("UpdateWindow"));
    setWindowTitle(QStringLiteral("Software Update"));
    setFixedSize(460, 620);
    setWindowModality(Qt::ApplicationModal);
    if (force_update_) {
        // Title bar without a close button: a forced update cannot be dismissed before it is
        // downloaded.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowStaysOnTopHint);
    } else {
        // Adds to the flags already set, so the title bar keeps its close button; the forced
        // branch replaces the flags instead.
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    }
    _build_ui();
    _apply_style();
}

void UpdateDialog::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(30, 36, 30, 30);
    root->setSpacing(14);

    status_label = new QLabel(QStringLiteral("Update required"), this);
    status_label->setObjectName(QStringLiteral("StatusLabel"));
    status_label->setAlignment(Qt::AlignCenter);
    root->addWidget(status_label);

    progress_bar = new QProgressBar(this);
    progress_bar->setObjectName(QStringLiteral("UpdateProgressBar"));
    progress_bar->setFixedHeight(8);
    progress_bar->setTextVisible(false);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    root->addWidget(progress_bar);

    // Uses the same formatter as set_time_left_seconds(), so the first text has the form of the
    // later ones.
    time_label = new QLabel(QString::fromStdString(format_time_left(0)), this);
    time_label->setObjectName(QStringLiteral("TimeLabel"));
    time_label->setAlignment(Qt::AlignCenter);
    root->addWidget(time_label);

    root->addSpacing(8);

    info_card = new QFrame(this);
    info_card->setObjectName(QStringLiteral("InfoCard"));
    auto* card = new QVBoxLayout(info_card);
    card->setContentsMargins(20, 20, 20, 20);
    card->setSpacing(10);

    card_title = new QLabel(QStringLiteral("Software update information"), info_card);
    card_title->setObjectName(QStringLiteral("CardTitle"));
    card->addWidget(card_title);

    info_text = new QLabel(info_card);
    info_text->setObjectName(QStringLiteral("InfoText"));
    info_text->setWordWrap(true);
    card->addWidget(info_text);

    auto* whats_new_row = new QHBoxLayout();
    whats_new_label = new QLabel(QStringLiteral("What's new"), info_card);
    whats_new_label->setObjectName(QStringLiteral("WhatsNewLabel"));
    whats_new_row->addWidget(whats_new_label);
    whats_new_row->addStretch();
    card->addLayout(whats_new_row);

    description_text = new QLabel(QStringLiteral("-"), info_card);
    description_text->setObjectName(QStringLiteral("DescriptionText"));
    description_text->setWordWrap(true);
    card->addWidget(description_text);
    card->addStretch();
    root->addWidget(info_card, 1);

    error_label = new QLabel(this);
    error_label->setObjectName(QStringLiteral("ErrorLabel"));
    error_label->setAlignment(Qt::AlignCenter);
    // Messages of the HTTP client can be long; the dialog's width is fixed.
    error_label->setWordWrap(true);
    error_label->hide();
    root->addWidget(error_label);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    secondary_button = new QPushButton(QStringLiteral("Pause"), this);
    secondary_button->setObjectName(QStringLiteral("SecondaryButton"));
    secondary_button->setFixedHeight(44);
    // The buttons start out as set_download_mode() would leave them, so a new dialog is ready for
    // use without a mode call.
    secondary_button->hide();
    primary_button = new QPushButton(QStringLiteral("Download"), this);
    primary_button->setObjectName(QStringLiteral("PrimaryButton"));
    primary_button->setFixedHeight(44);
    buttons->addWidget(secondary_button);
    buttons->addWidget(primary_button);
    root->addLayout(buttons);
    connect(primary_button, &QPushButton::clicked, this, &UpdateDialog::_on_primary_clicked);
    connect(secondary_button, &QPushButton::clicked, this, &UpdateDialog::_on_secondary_clicked);

    // later_button stays null in a forced dialog, so code that uses it has to check it first.
    if (!force_update_) {
        later_button = new QPushButton(QStringLiteral("Later"), this);
        later_button->setObjectName(QStringLiteral("GhostButton"));
        later_button->setFixedHeight(40);
        root->addWidget(later_button);
        connect(later_button, &QPushButton::clicked, this, &UpdateDialog::_on_later_clicked);
    }

    // info_text was created empty; this fills its three lines with dashes until the receiver
    // supplies real values.
    set_info(QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), QString());
}

void UpdateDialog::_apply_style() {
    // The cast gives null when there is no application object or it is not a QApplication; the
    // sheet is then left out.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The sheet is set on the application and outlives this dialog. Looking for the dialog's own
    // selector keeps a later dialog from appending the same rules again, provided that the loaded
    // sheet contains it.
    if (app != nullptr && !app->styleSheet().contains(QStringLiteral("#UpdateWindow"))) {
        const auto qss_file = desktop_resource(kStyleSheetResource);
        // With an error code, is_regular_file() returns false on a failed lookup instead of
        // throwing. That matters here because the call stands outside the try block.
        std::error_code error;
        if (std::filesystem::is_regular_file(qss_file, error)) {
            try {
                const QString extra = read_stylesheet(qss_file);
                // setStyleSheet() replaces the whole text, so the existing sheet is put in front
                // to keep it. Coming last, the dialog's rules win over earlier ones of equal
                // specificity. The outer trim removes the leading blank lines when there was no
                // sheet before.
                app->setStyleSheet(
                    (without_trailing_blanks(app->styleSheet()) + QStringLiteral("\n\n") + extra)
                        .trimmed());
            } catch (const std::exception& failure) {
                // The dialog works with Qt's look; only its colours are missing.
                kLog.warning("update dialog style not loaded: %s", failure.what());
            }
        }
    }
    // Makes the style evaluate the dialog afresh, whether the sheet was added just now or earlier.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void UpdateDialog::set_status(const QString& text) {
    status_label->setText(text);
}

void UpdateDialog::set_progress(int value) {
    // QProgressBar ignores a value outside its range. Without the clamp, 120 would leave the bar
    // where it was instead of filling it.
    progress_bar->setValue(std::clamp(value, 0, 100));
}

void UpdateDialog::set_time_left_seconds(qint64 seconds) {
    time_label->setText(QString::fromStdString(format_time_left(seconds)));
}

void UpdateDialog::set_info(const QString& version_text, const QString& size_text,
                            const QString& security_patch_text, const QString& release_notes) {
    info_text->setText(QStringLiteral("• Version: ") + version_text + QStringLiteral("\n• Size: ") +
                       size_text + QStringLiteral("\n• Security patch level: ") +
                       security_patch_text);
    description_text->setText(release_notes.isEmpty() ? QStringLiteral("-") : release_notes);
}

void UpdateDialog::set_error(const QString& text) {
    if (text.trimmed().isEmpty()) {
        error_label->clear();
        // A hidden label takes no room in the layout, so the card above gets the space back.
        error_label->hide();
        return;
    }
    error_label->setText(text);
    error_label->show();
}

void UpdateDialog::set_download_mode() {
    primary_button->setText(QStringLiteral("Download"));
    primary_button->setEnabled(true);
    secondary_button->hide();
    // Clearing the mark locks a forced dialog again, even if an earlier download had made it
    // closable.
    downloaded_ = false;
}

void UpdateDialog::set_downloading_mode() {
    primary_button->setText(QStringLiteral("Downloading..."));
    primary_button->setEnabled(false);
    secondary_button->setText(QStringLiteral("Pause"));
    secondary_button->setEnabled(true);
    secondary_button->show();
}

void UpdateDialog::set_paused_mode() {
    primary_button->setText(QStringLiteral("Resume"));
    primary_button->setEnabled(true);
    secondary_button->hide();
}

void UpdateDialog::set_verifying_mode() {
    primary_button->setText(QStringLiteral("Verifying..."));
    primary_button->setEnabled(false);
    secondary_button->hide();
}

void UpdateDialog::set_install_mode() {
    primary_button->setText(QStringLiteral("Install Now"));
    primary_button->setEnabled(true);
    secondary_button->hide();
    // From here on _close_blocked() is false, so a forced dialog can be closed until the mark is
    // cleared again.
    downloaded_ = true;
}

void UpdateDialog::_on_primary_clicked() {
    // The button's text selects the action, trimmed and in lower case: "Install Now" is compared
    // as "install now". Whoever changes a text in a mode method must change the comparison here as
    // well, as a text without a match does nothing.
    const QString action = primary_button->text().trimmed().toLower();
    // Download and Resume send the same signal, so the receiver itself has to tell a fresh start
    // from a continued one.
    if (action == QLatin1String("download") || action == QLatin1String("resume")) {
        emit download_requested();
    } else if (action == QLatin1String("install now")) {
        emit install_requested();
    }
}

void UpdateDialog::_on_secondary_clicked() {
    // Pause sends the same signal as Later. The buttons do not change here; the receiver has to
    // call set_paused_mode() for that.
    if (secondary_button->text().trimmed().toLower() == QLatin1String("pause")) {
        emit cancel_requested();
    }
}

void UpdateDialog::_on_later_clicked() {
    // The signal goes out before close(), so a directly connected slot still finds the dialog
    // open. This button exists only in a dialog that is not forced, so the close is not blocked.
    emit cancel_requested();
    close();
}

void UpdateDialog::reject() {
    // QDialog turns Escape into a call of reject(), so refusing here covers the key.
    if (_close_blocked()) {
        return;
    }
    QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
    // Close requests from the window system and calls of close() arrive here. Ignoring the event
    // keeps the dialog on screen.
    if (_close_blocked()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace quillsong::desktop
