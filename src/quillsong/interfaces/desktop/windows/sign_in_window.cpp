/*
 * Drives a sign-in card that switches between a signed-out and a signed-in look while the account
 * calls run on worker threads. Automatic sign-in, interactive sign-in and sign-out follow the same
 * steps: stop the previous thread of that kind, create a worker on the shared service object,
 * prepare its thread, connect the handlers, remember the thread and only then start it. The
 * workers' signals come back to handlers that first set the look and then emit sign_in_success or
 * signed_out or show a message. Closing or destroying the window goes through _shutdown_threads,
 * which cancels a pending interactive sign-in before stopping the threads.
 */
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"

#include "quillsong/common/logging.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/workers/auto_login_worker.h"
#include "quillsong/interfaces/desktop/workers/logout_worker.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMetaType>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.sign_in");

// These texts are shared by _build_layout and the state methods, so a button that showed progress
// text gets its exact original label back.
const QString kWelcome = QStringLiteral("Welcome back! It's nice to see you again.");
const QString kGoogleText = QStringLiteral("Continue with Google");
const QString kSignOutText = QStringLiteral("Sign Out");

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// --- The window -------------------------------------------------------------------------------

void center_on_primary_screen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    // The frame rectangle includes the title bar and borders, and move() positions that frame, so
    // the whole window is centred and not just its contents. With an available area of 1920x1040
    // at (0, 0) and a 600x500 frame, the top-left corner lands at (660, 270).
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

SignInWindow::SignInWindow(QWidget* main_window)
    : QFrame(nullptr), main_window_(main_window), auth_service_(make_auth_service()) {
    // AuthResult travels from the worker's thread in a queued signal, and Qt can only store such
    // an argument if its type is registered. This has to happen before the first sign-in starts.
    qRegisterMetaType<quillsong::AuthResult>();
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Sign In"));
    setFixedSize(600, 500);
    _build_layout();
    // Needs the widgets from _build_layout, since it writes to them without null checks.
    show_signed_out_state();
}

// Runs while the child widgets still exist, which matters because _shutdown_threads may reset
// their look. QWidget's own destructor deletes them later.
SignInWindow::~SignInWindow() {
    _shutdown_threads();
}

// Every widget has the card as its parent and the card has the window, so Qt's parent ownership
// frees them and nothing is deleted by hand.
void SignInWindow::_build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch();

    card = new QFrame(this);
    card->setObjectName(QStringLiteral("AuthCard"));
    card->setFixedSize(550, 400);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(15);

    auto* header = new QHBoxLayout;
    back_button = new QPushButton(QStringLiteral("←"), card);
    back_button->setObjectName(QStringLiteral("BackButton"));
    back_button->setFixedSize(30, 30);
    // Hiding sends no close event, so the back button leaves a running sign-in or sign-out alive
    // and its handlers still update the window. Closing the window stops them instead.
    connect(back_button, &QPushButton::clicked, this, &QWidget::hide);
    title_label = new QLabel(QStringLiteral("Sign in"), card);
    title_label->setObjectName(QStringLiteral("Title"));
    header->addWidget(back_button);
    header->addWidget(title_label);
    header->addStretch();
    layout->addLayout(header);

    subtitle_label = new QLabel(kWelcome, card);
    subtitle_label->setObjectName(QStringLiteral("Subtitle"));
    layout->addWidget(subtitle_label);

    profile_label = new QLabel(QString(), card);
    profile_label->setObjectName(QStringLiteral("ProfileLabel"));
    profile_label->setWordWrap(true);
    profile_label->hide();
    layout->addWidget(profile_label);

    layout->addSpacing(10);

    google_button = new QPushButton(kGoogleText, card);
    google_button->setObjectName(QStringLiteral("GoogleButton"));
    google_button->setFixedHeight(45);
    google_button->setCursor(Qt::PointingHandCursor);
    connect(google_button, &QPushButton::clicked, this, &SignInWindow::_on_google_sign_in);
    layout->addWidget(google_button);

    sign_out_button = new QPushButton(kSignOutText, card);
    sign_out_button->setObjectName(QStringLiteral("Danger"));
    sign_out_button->setFixedHeight(45);
    sign_out_button->setCursor(Qt::PointingHandCursor);
    sign_out_button->hide();
    connect(sign_out_button, &QPushButton::clicked, this, &SignInWindow::_on_sign_out);
    layout->addWidget(sign_out_button);

    auto* info_row = new QHBoxLayout;
    info_icon = new QLabel(QStringLiteral("ⓘ"), card);
    info_icon->setObjectName(QStringLiteral("InfoIcon"));
    disclaimer_label = new QLabel(
        QStringLiteral("By clicking \"Continue with Microsoft/Google/Apple\", you acknowledge "
                       "that your data may be processed outside of the European Union."),
        card);
    disclaimer_label->setObjectName(QStringLiteral("Disclaimer"));
    disclaimer_label->setWordWrap(true);
    info_row->addWidget(info_icon, 0, Qt::AlignTop);
    info_row->addWidget(disclaimer_label);
    layout->addLayout(info_row);

    layout->addSpacing(10);
    link_label = new QLabel(QStringLiteral("New to Tamarind? <b style=\"color:#2B4EFF;\">Create "
                                           "an account</b>"),
                            card);
    link_label->setObjectName(QStringLiteral("Link"));
    link_label->setTextFormat(Qt::RichText);
    layout->addWidget(link_label);

    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch();
    // Lifts the card slightly above the middle: of the 500 pixels of height the card takes 400 and
    // this gap 20, and the two stretches share the other 80, leaving about 40 above and 60 below.
    outer->addSpacing(20);
}

void SignInWindow::show_signed_in_state(const QVariantMap& profile) {
    title_label->setText(QStringLiteral("Account"));
    subtitle_label->setText(QStringLiteral("Signed in as ") +
                            profile.value(QStringLiteral("name")).toString());
    // A missing or null e-mail shows as "?", while an empty string that is present shows as blank.
    // An empty profile map is therefore accepted and gives "Signed in as " with no name, and "?".
    const QVariant email = profile.value(QStringLiteral("email"));
    profile_label->setText(email.isValid() && !email.isNull() ? email.toString()
                                                              : QStringLiteral("?"));
    profile_label->show();
    google_button->hide();
    sign_out_button->show();
    // Undoes the disabled "Signing out..." state that _on_sign_out leaves behind;
    // show_signed_out_state only hides that button.
    sign_out_button->setEnabled(true);
    sign_out_button->setText(kSignOutText);
    info_icon->hide();
    disclaimer_label->hide();
    link_label->hide();
}

void SignInWindow::show_signed_out_state() {
    title_label->setText(QStringLiteral("Sign in"));
    subtitle_label->setText(kWelcome);
    profile_label->clear();
    profile_label->hide();
    google_button->show();
    // Undoes the disabled "Signing in..." state, so every failed or cancelled sign-in must come
    // through here for the user to be able to try again.
    google_button->setEnabled(true);
    google_button->setText(kGoogleText);
    sign_out_button->hide();
    info_icon->show();
    disclaimer_label->show();
    link_label->show();
}

// --- Automatic sign-in ------------------------------------------------------------------------

void SignInWindow::try_auto_login() {
    stop_account_thread(auto_login_thread);
    auto* worker = new AutoLoginWorker(auth_service_);
    QThread* thread = prepare_account_thread(worker);
    // Connected before the thread starts, so even a worker that finishes at once cannot report
    // before the handlers are attached.
    connect(worker, &AutoLoginWorker::success, this, &SignInWindow::_on_auto_login_success);
    connect(worker, &AutoLoginWorker::signed_out, this, &SignInWindow::_on_auto_login_signed_out);
    connect(worker, &AutoLoginWorker::error, this, &SignInWindow::_on_auto_login_error);
    auto_login_thread = thread;
    thread->start();
}

void SignInWindow::_on_auto_login_success(const QVariantMap& result) {
    // The result wraps the account under "customer". If that key is absent the profile becomes an
    // empty map, and the signed-in look and the signal still follow.
    const QVariantMap profile = result.value(QStringLiteral("customer")).toMap();
    show_signed_in_state(profile);
    emit sign_in_success(profile);
}

void SignInWindow::_on_auto_login_signed_out() {
    show_signed_out_state();
}

// Failure of the automatic attempt is only logged, with no dialog, because the user did not ask
// for it.
void SignInWindow::_on_auto_login_error(const QString& text) {
    kLog.warning("Automatic sign-in failed: %s", text.toStdString().c_str());
    show_signed_out_state();
}

// --- Interactive sign-in ----------------------------------------------------------------------

void SignInWindow::_on_google_sign_in() {
    // Disabled first so that a second click cannot start another sign-in while this one waits.
    google_button->setEnabled(false);
    google_button->setText(QStringLiteral("Signing in..."));
    stop_account_thread(auth_thread);
    auto* worker = new AuthWorker(auth_service_);
    QThread* thread = prepare_account_thread(worker);
    connect(worker, &AuthWorker::finished, this, &SignInWindow::_on_auth_finished);
    connect(worker, &AuthWorker::failed, this, &SignInWindow::_on_auth_failed);
    auth_thread = thread;
    // Only this worker is remembered, because it is the only one that _shutdown_threads cancels.
    // The QPointer turns null once the worker is deleted, so it never dangles.
    auth_worker_ = worker;
    thread->start();
}

// A success without a profile is passed on as an empty map. Any status other than success or
// cancelled is treated as a failure and shows the service's message. The look is reset before a
// dialog appears, so the button is usable again behind it.
void SignInWindow::_on_auth_finished(const AuthResult& result) {
    if (result.status == AuthStatus::kSuccess) {
        const QVariantMap profile =
            result.profile ? to_variant_map(*result.profile) : QVariantMap();
        show_signed_in_state(profile);
        emit sign_in_success(profile);
    } else if (result.status == AuthStatus::kCancelled) {
        show_signed_out_state();
        show_warning(this, QStringLiteral("Sign In"),
                     QStringLiteral("Sign in was cancelled or timed out."));
    } else {
        show_signed_out_state();
        show_critical(this, QStringLiteral("Sign In Failed"), qtext(result.message));
    }
}

void SignInWindow::_on_auth_failed(const QString& text) {
    show_signed_out_state();
    show_critical(this, QStringLiteral("Sign In Error"), text);
}

// --- Sign-out ---------------------------------------------------------------------------------

void SignInWindow::_on_sign_out() {
    sign_out_button->setEnabled(false);
    sign_out_button->setText(QStringLiteral("Signing out..."));
    stop_account_thread(logout_thread);
    auto* worker = new LogoutWorker(auth_service_);
    QThread* thread = prepare_account_thread(worker);
    connect(worker, &LogoutWorker::success, this, &SignInWindow::_on_logout_success);
    connect(worker, &LogoutWorker::error, this, &SignInWindow::_on_logout_error);
    logout_thread = thread;
    thread->start();
}

void SignInWindow::_on_logout_success() {
    show_signed_out_state();
    emit signed_out();
}

// A failed sign-out still ends in the signed-out look and emits signed_out, so the rest of the
// application treats the session as over either way. The signal goes out before the error is
// shown.
void SignInWindow::_on_logout_error(const QString& text) {
    show_signed_out_state();
    emit signed_out();
    show_critical(this, QStringLiteral("Sign In Error"), text);
}

// --- Showing and closing ----------------------------------------------------------------------

void SignInWindow::_shutdown_threads() {
    // A blocked browser flow would outlast any wait: cancel it, and drop its result, since the
    // user closed the window rather than answering.
    if (auth_worker_ && auth_thread && auth_thread->isRunning()) {
        // Must come before cancel(), otherwise the cancelled result could reach _on_auth_finished
        // and raise its warning. Only connections to this window are removed; the worker's links
        // to other objects stay.
        disconnect(auth_worker_, nullptr, this, nullptr);
        // A direct call from the user-interface thread, since a queued one would wait for an event
        // loop that is blocked by the running sign-in.
        auth_worker_->cancel();
        // With the handlers disconnected nothing else would restore the Google button, and the
        // window may be shown again later.
        show_signed_out_state();
    }
    stop_account_thread(auth_thread);
    stop_account_thread(auto_login_thread);
    stop_account_thread(logout_thread);
}

void SignInWindow::showEvent(QShowEvent* event) {
    // Runs on each show event, so a position the user dragged the window to is not kept after
    // hiding and reopening it.
    center_on_primary_screen(this);
    QFrame::showEvent(event);
}

// The threads are stopped before the close proceeds, so the user interface waits here until
// stopping them has returned.
void SignInWindow::closeEvent(QCloseEvent* event) {
    _shutdown_threads();
    QFrame::closeEvent(event);
}

}  // namespace quillsong::desktop
