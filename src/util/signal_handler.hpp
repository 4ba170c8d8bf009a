#pragma once

#include <signal.h>
#include <termios.h>

namespace tarvik {

// The process's one handler of the signals that end a run (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, and SIGPIPE and SIGXFSZ, which a failed write raises). It puts back a terminal whose echo
// is off, removes the temporary files that are still registered and then ends the process by the same signal
// with its default action, so the exit status tells which signal it was. It touches only lock-free state and
// async-signal-safe calls.

// Installs the handler; signals that are ignored stay ignored. Called once,
// by `main`, before any thread is started.
void install_signal_handler();

// Holds back the signals sent from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) in the calling thread for its lifetime.
// Threads started meanwhile (libcurl's name resolver) inherit the mask and
// never take the signals, which reach the thread that owns the state.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// From construction on, SIGINT, SIGTERM and SIGHUP (and SIGPIPE and
// SIGXFSZ, whose write fails as it would unhandled) no longer end the
// process: the handler only notes the signal (see deferred_signal()), so
// that what is under way can finish and the rest be left undone. SIGQUIT
// still ends it at once. The deferral ends with the object; the noted
// signal stays for the caller to act on.
class SignalsDeferred {
 public:
  SignalsDeferred() noexcept;
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;
};

// Returns the first signal noted while signals were deferred, or 0.
int deferred_signal() noexcept;

// Ends the process by the signal deferred_signal() noted, with its default
// action, so that the exit status tells which it was; returns when none
// was noted.
void end_by_deferred_signal() noexcept;

// Registers a file for the handler to remove; returns its slot, or -1 when
// the path does not fit or every slot is taken.
int remove_on_signal(const char* path) noexcept;

// Takes the file in `slot` (from remove_on_signal) off the handler's list.
void forget_on_signal(int slot) noexcept;

// Makes the handler set terminal `fd` back to `mode`, until
// forget_terminal_on_signal().
void restore_on_signal(int fd, const termios& mode) noexcept;
void forget_terminal_on_signal() noexcept;

}  // namespace tarvik
