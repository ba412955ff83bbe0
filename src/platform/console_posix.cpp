// The console on POSIX: the controlling terminal (/dev/tty) through termios.
//
// Keys are read raw, one byte at a time, and the key decoder turns the bytes
// into codes; the only thing it needs from here is a pause: the rest of an
// escape sequence is waited for only a short gap.
//
// Job control, as less and vim do it. ReadKey sets raw input only while the
// process is in the terminal's foreground process group, and restores the
// terminal before it returns. In the background it leaves the terminal alone
// and waits for signals only: a termination request ends the wait, and
// SIGCONT (which a shell sends with fg and bg) makes it look again. SIGTSTP
// restores the terminal, then stops the process; once it is continued in the
// foreground, raw input is set again. The signals themselves are
// console_signals_posix.cpp's.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/console.h"
#include "platform/console_signals_posix.h"
#include "platform/key_decoder.h"

namespace livefir::platform {

namespace {

constexpr int kSpace = 32;

// How long the rest of an escape sequence may take to arrive. Terminals send a
// sequence in one write, so its bytes follow each other at once; a person
// cannot type a second key this fast after ESC.
constexpr int kSequenceGapMs = 25;

// Results of the byte readers below, besides the byte itself.
constexpr int kNoByte = -1;           // nothing followed within the gap
constexpr int kSignalPending = -2;    // a signal waits on the signalfd
constexpr int kUnreadable = -3;       // read error or end of input (hang-up)
constexpr int kNotInForeground = -4;  // the terminal has gone to another process group

// EndUnattendedKeyWait's news, for a key wait with no terminal. The flag is
// what counts; the eventfd only wakes a wait already blocked. The key wait
// makes the eventfd (main thread) before it looks at the flag, and the caller
// sets the flag before it looks for the eventfd: with both in one sequentially
// consistent order, either the wait sees the flag or the caller sees the
// eventfd. The eventfd stays readable once written, so that every later wait
// ends at once too.
std::atomic<bool> unattendedEnd{false};
std::atomic<int> unattendedWake{-1};

// Main thread, in the key wait. -1 when no eventfd can be had; the flag is
// then seen only when the wait is next entered.
int UnattendedWake() {
  int fd = unattendedWake.load();
  if (fd < 0) {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    unattendedWake.store(fd);
  }
  return fd;
}

// With no terminal: blocks, using no CPU, until a signal is pending or the
// run has ended by itself.
void WaitUnattended(int wake) {
  // A negative descriptor makes poll skip it.
  pollfd fds[2] = {{console_signals::Descriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
}

termios RawInput(const termios& cooked) {
  termios raw = cooked;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  // No flow control keys, no CR translation, all eight bits, and a break that
  // reads as NUL rather than sending SIGINT.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

class PosixConsole final : public Console {
 public:
  PosixConsole() = default;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  ~PosixConsole() override {
    if (ownsOutput) close(outputFd);
    if (watch >= 0) close(watch);
    if (inputFd >= 0) close(inputFd);
  }

  void Write(const char* text, std::size_t length) override {
    const int fd = OutputFd();
    while (length > 0) {
      const ssize_t written = write(fd, text, length);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // the rest of the message is dropped
      text += written;
      length -= static_cast<std::size_t>(written);
    }
  }

  int ReadKey() override {
    // A code already decoded needs neither the terminal nor a look at the
    // signals: the second code of a two-code key, a byte kept after ESC.
    if (const int code = decoder.Take(); code != KeyDecoder::kNoCode) return code;
    for (;;) {
      if (TerminationTaken()) {
        LeaveRawInput();
        return kSpace;
      }
      // With no terminal to read (none at all, or one that hung up), only a
      // termination request or the run's own end can end the wait: returning
      // -1 would make the key wait call again at once, for ever.
      if (!OpenInput()) {
        const int wake = UnattendedWake();
        if (unattendedEnd.load()) return kSpace;
        WaitUnattended(wake);
        continue;
      }
      const Place place = Where();
      if (place == Place::kUnknown) {
        GiveUpInput();
        continue;
      }
      // Without the signals taken, nothing would tell that the process has
      // come to the foreground: the kernel stops it at tcsetattr instead
      // (SIGTTOU) until it does, as it would any program.
      if (place == Place::kBackground && console_signals::Caught()) {
        ForgetRawInput();  // the terminal is another's now: nothing to restore
        WaitInBackground();
        continue;
      }
      if (!EnterRawInput()) {
        GiveUpInput();
        continue;
      }
      const int key = ReadRawKey();
      if (key >= 0) {
        LeaveRawInput();
        return key;
      }
      if (key == kUnreadable) GiveUpInput();
      // kSignalPending, kNotInForeground: round again.
    }
  }

 private:
  enum class Place { kForeground, kBackground, kUnknown };

  int OutputFd() {
    if (outputFd == kNotOpened) {
      outputFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
      ownsOutput = outputFd >= 0;
      // No terminal (a service, a pipeline): the messages still show in its log.
      if (!ownsOutput) outputFd = STDERR_FILENO;
    }
    return outputFd;
  }

  bool OpenInput() {
    if (inputFd == kNotOpened) {
      inputFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (inputFd < 0) inputFd = kFailed;
    }
    return inputFd >= 0;
  }

  // Takes every pending signal: true on a termination request. A stop
  // request restores the terminal and stops the process here; SIGCONT only
  // makes the caller look at the terminal again.
  bool TerminationTaken() {
    for (;;) {
      switch (console_signals::Take()) {
        case console_signals::Signal::kNone:
          return false;
        case console_signals::Signal::kTerminate:
          return true;
        case console_signals::Signal::kStop:
          LeaveRawInput();
          console_signals::StopProcess();
          break;
        case console_signals::Signal::kContinue:
          break;
      }
    }
  }

  // Whether the process is in the terminal's foreground process group.
  Place Where() const {
    const pid_t foreground = tcgetpgrp(inputFd);
    if (foreground < 0) return Place::kUnknown;
    return foreground == getpgrp() ? Place::kForeground : Place::kBackground;
  }

  // Saves the terminal's settings, unless raw input is already set (again
  // after SIGCONT, or SIGSTOP, which nothing could restore for), and sets raw
  // input.
  bool EnterRawInput() {
    if (!rawInput) {
      if (tcgetattr(inputFd, &saved) != 0) return false;
      // Before raw input is set: a fatal signal from here on puts the saved
      // settings back before it ends the process.
      console_signals::KeepTerminal(inputFd, saved);
    }
    const termios raw = RawInput(saved);
    // TCSANOW, like the restore: TCSAFLUSH would discard keys typed ahead,
    // and a space typed early must still end the key wait.
    if (tcsetattr(inputFd, TCSANOW, &raw) != 0) {
      if (!rawInput) console_signals::ForgetTerminal();
      return false;
    }
    rawInput = true;
    return true;
  }

  // Puts back the settings EnterRawInput saved, unless the terminal has gone
  // to another process group meanwhile.
  void LeaveRawInput() {
    if (!rawInput) return;
    if (Where() != Place::kBackground) {
      while (tcsetattr(inputFd, TCSANOW, &saved) != 0 && errno == EINTR) {
      }
    }
    // Only now: a fatal signal until here still finds the settings to put back.
    ForgetRawInput();
  }

  // Raw input is no longer this process's to undo.
  void ForgetRawInput() {
    rawInput = false;
    console_signals::ForgetTerminal();
  }

  // The terminal is as it was, as far as it can be; only now may the
  // descriptor go.
  void GiveUpInput() {
    LeaveRawInput();
    if (watch >= 0) close(watch);
    watch = -1;
    if (inputFd >= 0) close(inputFd);
    inputFd = kFailed;
  }

  // In the background: blocks until a signal is pending or new input reaches
  // the terminal. Input is how the process learns that the terminal has come
  // to it without a signal to say so: a shell's fg of a job that was running
  // in the background sends none. The terminal is watched edge-triggered, so
  // input meant for another process group wakes the wait once when it
  // arrives, not for as long as it waits to be read.
  void WaitInBackground() {
    if (watch < 0) watch = WatchSignalsAndInput();
    if (watch < 0) {
      console_signals::WaitForSignal();
      return;
    }
    epoll_event ready[2];
    while (epoll_wait(watch, ready, 2, -1) < 0 && errno == EINTR) {
    }
  }

  int WatchSignalsAndInput() const {
    const int descriptor = epoll_create1(EPOLL_CLOEXEC);
    if (descriptor < 0) return -1;
    epoll_event signals{};
    signals.events = EPOLLIN;
    epoll_event input{};
    input.events = EPOLLIN | EPOLLET;
    if (epoll_ctl(descriptor, EPOLL_CTL_ADD, console_signals::Descriptor(), &signals) != 0 ||
        epoll_ctl(descriptor, EPOLL_CTL_ADD, inputFd, &input) != 0) {
      close(descriptor);
      return -1;
    }
    return descriptor;
  }

  // With the terminal in raw input mode: one key, or why there is none
  // (kSignalPending, kUnreadable, kNotInForeground). A signal that comes
  // while a sequence is under way waits until the sequence is complete or
  // cut short.
  int ReadRawKey() {
    for (;;) {
      if (decoder.MidSequence()) {
        const int byte = NextSequenceByte();
        if (byte == kNoByte) {
          decoder.Pause();
        } else {
          decoder.Feed(static_cast<unsigned char>(byte));
        }
      } else {
        const int byte = WaitForByte();
        if (byte < 0) return byte;
        decoder.Feed(static_cast<unsigned char>(byte));
      }
      if (const int code = decoder.Take(); code != KeyDecoder::kNoCode) return code;
    }
  }

  // Blocks in poll(2) on the terminal and the signalfd until a byte can be
  // read or a signal is pending; a pending signal wins, and leaves any typed
  // key unread.
  int WaitForByte() {
    for (;;) {
      pollfd fds[2] = {{inputFd, POLLIN, 0}, {console_signals::Descriptor(), POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return kUnreadable;
      }
      if (fds[1].revents != 0) return kSignalPending;
      if (fds[0].revents == 0) continue;
      // POLLIN, or POLLHUP/POLLERR, which the read turns into an error.
      unsigned char byte;
      const ssize_t got = read(inputFd, &byte, 1);
      if (got == 1) return byte;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read from the background fails (SIGTTIN is ignored): the terminal
      // was handed to another process group without a signal to say so.
      if (got < 0 && errno == EIO && Where() == Place::kBackground) return kNotInForeground;
      return kUnreadable;
    }
  }

  // The next byte of an escape sequence, or kNoByte if none follows in time.
  int NextSequenceByte() {
    pollfd fd{inputFd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&fd, 1, kSequenceGapMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (fd.revents & POLLIN) == 0) return kNoByte;
    unsigned char byte;
    ssize_t got;
    do {
      got = read(inputFd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? byte : kNoByte;
  }

  static constexpr int kNotOpened = -1;
  static constexpr int kFailed = -2;

  int outputFd = kNotOpened;
  bool ownsOutput = false;
  int inputFd = kNotOpened;  // or kFailed
  int watch = -1;            // the epoll set of WaitInBackground, once needed
  bool rawInput = false;     // set by EnterRawInput, and saved holds what to restore
  termios saved{};
  KeyDecoder decoder;
};

}  // namespace

Console& PlatformConsole() {
  static PosixConsole console;
  return console;
}

void EndUnattendedKeyWait() {
  unattendedEnd.store(true);
  if (const int fd = unattendedWake.load(); fd >= 0) {
    const std::uint64_t one = 1;
    // Async-signal-safe; a counter already at its limit is readable anyway.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  }
}

void CatchTerminationRequests() { console_signals::Catch(); }

int TerminationRequest() { return console_signals::TerminationRequest(); }

void SetTerminationHandler(TerminationHandler handler) { console_signals::SetHandler(handler); }

}  // namespace livefir::platform
