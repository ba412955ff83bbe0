#include "platform/console_signals_posix.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace livefir::platform::console_signals {

namespace {

int signalFd = -1;  // main thread only
// The request that ended the key wait; an atomic so that any thread may ask.
std::atomic<int> requestedSignal{0};

bool StartedIgnored(int signalNumber) {
  struct sigaction current {};
  return sigaction(signalNumber, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// The signals to take. SIGCONT cannot be ignored in effect (it continues the
// process whatever its disposition), so it is always taken; blocking it only
// keeps the news of it for the key wait.
sigset_t TakenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
    if (!StartedIgnored(signalNumber)) sigaddset(&signals, signalNumber);
  }
  sigaddset(&signals, SIGCONT);
  return signals;
}

void Ignore(int signalNumber) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signalNumber, &ignore, nullptr);
}

// The terminal a fatal signal puts back: its descriptor, or -1 for none, and
// the settings, which are written only while the descriptor is -1 and then
// published by setting it. A handler reads them in whatever thread the
// signal lands on, so only lock-free atomics and async-signal-safe calls.
std::atomic<int> keptTerminalFd{-1};
termios keptSettings{};
static_assert(std::atomic<int>::is_always_lock_free);

// The signals, besides the ones taken above and the job-control ones, whose
// default action ends the process, with or without a core dump; SIGKILL and
// SIGSTOP cannot be caught. The real-time signals come on top.
constexpr int kFatalSignals[] = {SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
                                 SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                 SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

extern "C" void RestoreTerminalAndDie(int signalNumber) {
  const int fd = keptTerminalFd.load();
  // In the background the terminal is another process group's, set as that
  // one wants it (SIGTTOU is ignored, so the kernel would not stop this).
  if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) {
    while (tcsetattr(fd, TCSANOW, &keptSettings) != 0 && errno == EINTR) {
    }
  }
  // SA_RESETHAND put the default action back on entry, and SA_NODEFER left
  // the signal unblocked here: raised again, it ends the process as it would
  // have without this handler (status 128 + the signal, a core where due).
  raise(signalNumber);
}

void RestoreTerminalOn(int signalNumber) {
  struct sigaction current {};
  if (sigaction(signalNumber, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction restore {};
  restore.sa_handler = &RestoreTerminalAndDie;
  restore.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  sigemptyset(&restore.sa_mask);
  sigaction(signalNumber, &restore, nullptr);
}

void RestoreTerminalOnFatalSignals() {
  for (const int signalNumber : kFatalSignals) RestoreTerminalOn(signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    RestoreTerminalOn(signalNumber);
  }
}

}  // namespace

void Catch() {
  if (signalFd >= 0) return;
  // A second call, after a signalfd that could not be had, finds the
  // handlers set and leaves them.
  RestoreTerminalOnFatalSignals();
  const sigset_t signals = TakenSignals();
  // Threads created from now on inherit the mask, so none of them can take a
  // request and be ended by it, or stop the process while the terminal is in
  // raw input.
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) {
    // Without a signalfd, blocked signals could never be seen: leave them as
    // they were, so that they still do what they do by default.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  // A background process that changes the terminal's settings, or writes to
  // a terminal set to "tostop", gets SIGTTOU, and one that reads gets SIGTTIN;
  // by default both stop it. Ignored, the write goes through and the read
  // fails (EIO); the console never sets the terminal from the background.
  Ignore(SIGTTOU);
  Ignore(SIGTTIN);
}

bool Caught() { return signalFd >= 0; }

void KeepTerminal(int fd, const termios& settings) {
  keptSettings = settings;
  keptTerminalFd.store(fd);
}

void ForgetTerminal() { keptTerminalFd.store(-1); }

Signal Take() {
  if (requestedSignal.load() != 0) return Signal::kTerminate;
  if (signalFd < 0) return Signal::kNone;
  for (;;) {
    signalfd_siginfo taken;
    ssize_t got;
    do {
      got = read(signalFd, &taken, sizeof taken);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof taken)) return Signal::kNone;
    switch (taken.ssi_signo) {
      case SIGTSTP:
        return Signal::kStop;
      case SIGCONT:
        return Signal::kContinue;
      case SIGINT:
      case SIGTERM:
      case SIGHUP:
        requestedSignal.store(static_cast<int>(taken.ssi_signo));
        return Signal::kTerminate;
      default:
        break;  // not one of ours; read on
    }
  }
}

void WaitForSignal() {
  pollfd pending{signalFd, POLLIN, 0};  // a negative fd makes poll wait for ever
  while (poll(&pending, 1, -1) < 0 && errno == EINTR) {
  }
}

int Descriptor() { return signalFd; }

void StopProcess() {
  // The SIGTSTP that asked for this was taken from the signalfd, so it is
  // raised again, for this thread, where it is blocked; unblocking it here
  // delivers it at once, and its default action stops every thread. The
  // process goes on from here once continued; an orphaned process group,
  // which nothing could continue, is not stopped at all.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &stop, &previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int TerminationRequest() { return requestedSignal.load(); }

namespace {

// The thread that serves a termination handler: it sleeps in poll() on the
// signalfd and on an eventfd through which SetHandler(null) stops it. It is
// created after Catch, so the signals stay blocked on it too.
struct HandlerWatch {
  void (*handler)(int request) = nullptr;
  int stopFd = -1;
  pthread_t thread{};
};
HandlerWatch watch;  // main thread only

void* WatchForRequests(void*) {
  for (;;) {
    pollfd fds[2] = {{watch.stopFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    // Being stopped wins: a signal that came at the same moment is left
    // pending for the key wait.
    if (fds[0].revents != 0) return nullptr;
    switch (Take()) {
      case Signal::kTerminate:
        watch.handler(requestedSignal.load());
        return nullptr;
      case Signal::kStop:
        StopProcess();
        break;
      case Signal::kContinue:
      case Signal::kNone:
        break;
    }
  }
}

}  // namespace

void SetHandler(void (*handler)(int request)) {
  if (watch.handler != nullptr) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(watch.stopFd, &one, sizeof one);
    pthread_join(watch.thread, nullptr);
    close(watch.stopFd);
    watch = HandlerWatch{};
  }
  if (handler == nullptr || signalFd < 0) return;
  watch.stopFd = eventfd(0, EFD_CLOEXEC);
  if (watch.stopFd < 0) return;
  watch.handler = handler;
  // Without the thread, requests simply wait for the key wait, as before.
  if (pthread_create(&watch.thread, nullptr, &WatchForRequests, nullptr) != 0) {
    close(watch.stopFd);
    watch = HandlerWatch{};
  }
}

}  // namespace livefir::platform::console_signals
