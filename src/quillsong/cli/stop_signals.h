#pragma once

// Routes the signals that ask a command to stop - SIGINT (Ctrl-C), SIGTERM (what scancel, a
// Slurm time limit, preemption, a pod's deletion and GNU parallel send) and SIGHUP (a closed
// terminal or ssh session) - to a flag that the command's cancellation probe reads, for the life
// of a StopSignals object. The command then ends as a cancelled run ends: requests in flight
// stopped, leases released, the run manifest true, and the exit code says which signal it was
// (128 + the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP). A stop signal
// that comes again more than 2 s after the first ends the program at once, as the default action
// would; repeats within those 2 s (an engine or a terminal passing one stop on twice) are the same
// stop.
//
// On Windows the console's Ctrl-C counts as SIGINT, and Ctrl-Break, a closed console window, a
// log-off or a shutdown as SIGTERM.
//
// Only one StopSignals may live at a time (they share the process's signal dispositions); the
// flag is read from any thread.

#include <csignal>

namespace quillsong::cli {

class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a stop signal arrived since construction.
    static bool requested();
    // The number of the first stop signal that arrived; 0 before one did.
    static int signal_number();
    // The exit code of a command stopped by that signal: 128 + its number, or 130 (as for
    // Ctrl-C) when the stop came from elsewhere.
    static int exit_code();

  private:
#ifndef _WIN32
    struct sigaction previous_[3]{};
#endif
};

}  // namespace quillsong::cli
