// The signals the POSIX console takes: termination requests (SIGINT, SIGTERM,
// SIGHUP) and job control (SIGTSTP, SIGCONT). Within the platform layer only;
// console.h has what the rest of the program sees.
//
// None of them is caught by a handler: from Catch on they stay blocked in
// every thread and pending until the key wait takes them from a signalfd. No
// code runs asynchronously, and a signal that arrives between a test and a
// wait still wakes the wait, because the wait is on the signalfd itself.
//
// Every other signal whose default action ends the process (SIGQUIT, SIGABRT,
// SIGSEGV, SIGUSR1, the real-time signals, ...) gets a handler that puts the
// terminal's saved settings back (KeepTerminal) and then ends the process by
// the same signal, at its default action: it dies as it would have, but
// never leaves the terminal in raw input without echo.
//
// Everything here is for the main thread, except TerminationRequest. While a
// handler is set (SetHandler), a thread of this file's own takes the signals
// instead of the key wait.
#pragma once

#include <termios.h>

namespace livefir::platform::console_signals {

// Once, before any other thread exists (threads inherit the blocking). A
// signal the process was started with ignored stays ignored, as nohup and
// shells that start background jobs intend. SIGTTOU and SIGTTIN are ignored
// from then on: the console checks for itself whether it may use the
// terminal, so that a background job never stops on them. The other fatal
// signals get the handler that restores the terminal, each unless it was
// ignored at the start or already has a handler (a sanitizer's, whose report
// then comes first).
void Catch();

// From now on, until ForgetTerminal, a fatal signal sets the terminal fd back
// to settings (if the process is then in its foreground) before it ends the
// process. For the console, just before it sets raw input; settings is
// copied. Not while a terminal is kept: ForgetTerminal first.
void KeepTerminal(int fd, const termios& settings);

// No terminal to put back any more: the console has restored it, or it has
// gone to another process group.
void ForgetTerminal();

// Whether Catch has set up the signalfd.
bool Caught();

// What the next pending signal asks for.
enum class Signal {
  kNone,       // nothing pending
  kTerminate,  // a termination request: the key wait ends as with the space bar
  kStop,       // SIGTSTP: restore the terminal, then StopProcess
  kContinue,   // SIGCONT: the process was stopped and goes on (the terminal
               // may have changed hands meanwhile)
};

// Takes one pending signal without blocking. Once a termination request has
// been taken, returns kTerminate every time: the first one taken is kept (of
// several pending at that moment, the lowest-numbered); later ones stay
// pending, unread, and are discarded with the process.
Signal Take();

// Blocks, using no CPU, until a signal is pending (Take then has it). Without
// Catch there is nothing to wait on, and this blocks until a signal ends the
// process.
void WaitForSignal();

// The signalfd, or -1: readable while a signal is pending. For a poll(2)
// that also waits for the terminal.
int Descriptor();

// Stops the process as SIGTSTP does by default, and returns once it is
// continued. The caller has restored the terminal.
void StopProcess();

// The termination request taken (its signal number), or 0. Any thread.
int TerminationRequest();

// As SetTerminationHandler in console.h. While the handler is set, a thread
// of its own takes every signal as it arrives: a termination request goes to
// the handler; a stop request stops the process at once, as the key wait
// does not run then and the terminal needs no restoring; SIGCONT is taken
// and dropped.
void SetHandler(void (*handler)(int request));

}  // namespace livefir::platform::console_signals
