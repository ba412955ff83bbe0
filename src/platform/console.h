// Console services: the messages the program prints and the key it waits for.
//
// Both are used on the main thread only and take no lock. They go to the
// user's terminal itself, never through standard output, so the messages
// still reach the user when standard output is redirected.
#pragma once

#include <cstddef>

namespace livefir::platform {

// Formats like printf (the program uses plain text and %d) and writes the text
// straight to the console, unbuffered and untranslated. A write that fails
// drops the rest of the message. Formats into a fixed buffer: no allocation;
// a message longer than 1023 bytes is cut there.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blocks until a key is pressed and returns its code, 0 to 255, without echo.
// A key with a two-code form (cursor and function keys) returns its lead code
// (0 or 224) and leaves its second code for the next call. Returns -1 when the
// console cannot be read.
//
// Once a termination request is pending (see CatchTerminationRequests), returns
// 32, as the space bar does, without waiting. The POSIX console never returns
// -1: with no terminal to read (none at all, or one that hung up) the key wait
// could never end, so it blocks instead, using no CPU, until a termination
// request arrives or EndUnattendedKeyWait is called. Keys typed before the
// call are kept and read.
//
// Job control on POSIX (with CatchTerminationRequests): while the process is
// not in the terminal's foreground process group, ReadKey leaves the terminal
// alone and waits for a termination request, SIGCONT or new input, whichever
// comes first, and reads keys once the terminal is its own. A stop request
// (SIGTSTP) during the call restores the terminal, then stops the process;
// once continued, raw input is set again. One that comes while no call runs
// takes effect when the next begins, or at once while a termination handler
// is set (see SetTerminationHandler).
int ReadKey();

// Says that the run has ended by itself (a device failed), so that a key wait
// nobody can answer need not go on. From then on, while the console has none
// to read (none at all, or one that hung up: a service, a job started with
// setsid), ReadKey returns 32 at once, as for a termination request, and a
// call blocked there returns. With a console to read, nothing changes: the key
// wait ends on a key or a request as before, so that the user is there to see
// what the program reports. It cannot be undone. TerminationRequest still
// reports 0.
//
// Any thread, and safe in a signal handler: an atomic store and one write to
// a kernel object made beforehand; no lock, no allocation, no wait.
void EndUnattendedKeyWait();

// Formats like ConsolePrint and writes the text to standard error, never the
// console: what the program has to say after the run (recovered xruns, a
// device that failed), so that the console shows only the program's own
// messages and scripts can still read the report. Main thread, off the
// streaming path.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Main thread, as the program ends after a failure, its messages written.
// On Windows, a console that no other process is attached to (one made for
// this process alone, as when it is started from Explorer) closes with it,
// before anyone could read them: this says "Press a key to close this
// window" and waits for a key, or returns at once if a termination request
// (closing the window, Ctrl+C) is pending or comes. Anywhere else (a console
// that a command prompt shares, no console, POSIX) it returns at once.
void HoldConsoleAfterFailure();

// The console behind ConsolePrint and ReadKey.
class Console {
 public:
  virtual ~Console() = default;
  // Writes the bytes as they are.
  virtual void Write(const char* text, std::size_t length) = 0;
  // As ReadKey above.
  virtual int ReadKey() = 0;
  // Writes the bytes to standard error, as ReportError above.
  virtual void Report(const char* text, std::size_t length);
  // As HoldConsoleAfterFailure above; by default returns at once.
  virtual void HoldAfterFailure() {}
};

// The platform's console (one per process, opened on first use).
Console& PlatformConsole();

// Makes console the one ConsolePrint and ReadKey use; null restores the
// platform's. For tests, which script the keys and capture the text.
void SetConsole(Console* console);

// Main thread, once, before the workers are built. From then on, a request
// from the system to interrupt, terminate or hang up (SIGINT, SIGTERM and
// SIGHUP on POSIX; Ctrl+C, Ctrl+Break and closing the window on Windows) no
// longer kills the process: it ends the key wait as the space bar does, so
// that the program winds down cleanly and leaves the terminal as it was.
//
// On POSIX the three signals, and SIGTSTP and SIGCONT for job control, are
// blocked from then on and ReadKey takes them; threads created later inherit
// the blocking, which is why this must come before any other thread exists. A
// request that arrives while no key wait runs stays pending until the next
// ReadKey. A signal the process was started with ignored (nohup) stays
// ignored. SIGTTOU and SIGTTIN are ignored from then on, so that the process
// never stops on them in the background: the console does not set the
// terminal from there, and its messages are still written.
void CatchTerminationRequests();

// The request that ended the key wait (the signal number on POSIX), or 0. Any
// thread.
int TerminationRequest();

// Called with the request's number (as TerminationRequest reports it), on a
// thread of the console's own.
using TerminationHandler = void (*)(int request);

// Main thread, after CatchTerminationRequests. While a handler is set, a
// termination request does not wait for the key wait: it is taken as soon as
// it arrives (TerminationRequest then reports it) and the handler is called
// with it at once, even while the main thread is blocked elsewhere, such as
// in a device open that hangs. With null, requests wait for the key wait
// again; the call returns once any call of the handler under way has
// returned, and a request that arrives from then on is the key wait's. A
// request that comes while the handler is being removed goes to one or the
// other, never to both and never to neither. On POSIX a stop request
// (SIGTSTP) that comes while the handler is set stops the process at once,
// as the program does not have the terminal in raw input then.
void SetTerminationHandler(TerminationHandler handler);

}  // namespace livefir::platform
