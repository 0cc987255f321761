#include "quillsong/cli/stop_signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <atomic>

namespace quillsong::cli {

namespace {

#ifndef _WIN32
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
#endif

// A job engine or a terminal often delivers one stop twice (Ctrl-C reaches GNU parallel and its
// children, and parallel passes it on): repeats this soon after the first are the same stop.
constexpr long long kRepeatGraceNs = 2'000'000'000LL;

std::atomic<int> g_signal{0};
std::atomic<long long> g_first_ns{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<long long>::is_always_lock_free,
              "the signal handler needs a lock-free clock");

#ifdef _WIN32
long long monotonic_ns() {
    return static_cast<long long>(GetTickCount64()) * 1'000'000LL;
}

constexpr int kSigTerm = 15;

// Runs on a thread of its own that the system starts for the console event.
BOOL WINAPI on_console_event(DWORD event) {
    const int number = event == CTRL_C_EVENT ? SIGINT : kSigTerm;
    int none = 0;
    if (g_signal.compare_exchange_strong(none, number)) {
        g_first_ns.store(monotonic_ns());
        return TRUE;
    }
    // Asked again later: the user wants out now (the system's own handler ends the process).
    return monotonic_ns() - g_first_ns.load() < kRepeatGraceNs ? TRUE : FALSE;
}
#else
long long monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

extern "C" void on_stop_signal(int number) {
    int none = 0;
    if (g_signal.compare_exchange_strong(none, number)) {
        g_first_ns.store(monotonic_ns());
        return;
    }
    if (monotonic_ns() - g_first_ns.load() < kRepeatGraceNs) {
        return;
    }
    // Asked again later: the user wants out now. signal() and raise() are async-signal-safe.
    std::signal(number, SIG_DFL);
    raise(number);
}
#endif

}  // namespace

#ifdef _WIN32
StopSignals::StopSignals() {
    g_signal.store(0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
}
#else
StopSignals::StopSignals() {
    g_signal.store(0);
    for (int i = 0; i < 3; ++i) {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a blocking wait that a signal interrupts returns and sees the flag.
        action.sa_flags = 0;
        sigaction(kSignals[i], &action, &previous_[i]);
    }
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], &previous_[i], nullptr);
    }
}
#endif

bool StopSignals::requested() {
    return g_signal.load() != 0;
}

int StopSignals::signal_number() {
    return g_signal.load();
}

int StopSignals::exit_code() {
    const int number = g_signal.load();
    return number != 0 ? 128 + number : 130;
}

}  // namespace quillsong::cli
