// Sign-in reactions of the main window and the session heartbeat it sends while signed in.
#include "quillsong/interfaces/desktop/main_window.h"

#include "quillsong/interfaces/desktop/sign_in_window.h"

#include <QTimer>

namespace quillsong::desktop {

void Quillsong::_try_auto_login() {
    sign_in_window->try_auto_login();
}

void Quillsong::_on_sign_in_success(const QVariantMap&) {
    _start_auth_heartbeat();
}

void Quillsong::_on_signed_out() {
    _stop_auth_heartbeat();
}

// Calling start on an active QTimer would begin its interval anew, so a second sign-in while the
// timer runs leaves the schedule of the ticks as it is.
void Quillsong::_start_auth_heartbeat() {
    if (!heartbeat_timer->isActive()) {
        heartbeat_timer->start();
    }
}

void Quillsong::_stop_auth_heartbeat() {
    if (heartbeat_timer->isActive()) {
        heartbeat_timer->stop();
    }
}

void Quillsong::_send_auth_heartbeat() {
    // The account code starts one heartbeat worker per tick here.
}

void Quillsong::_release_heartbeat_pair() {
    // The account code releases its heartbeat worker pair here.
}

}  // namespace quillsong::desktop
