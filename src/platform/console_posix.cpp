// The console on POSIX: the controlling terminal (/dev/tty) through termios,
// and termination signals turned into the end of the key wait.
//
// Keys are read raw, one byte at a time. The escape sequences that terminals
// send for cursor, editing and function keys are decoded into the two-code
// form of a PC console:
//   lead 224: Up 72, Down 80, Left 75, Right 77, Home 71, End 79, Insert 82,
//             Delete 83, PgUp 73, PgDn 81, F11 133, F12 134
//   lead 0:   F1 to F10, 59 to 68
// Modifier parameters (Shift, Ctrl, Alt: "ESC [ 1 ; 5 A") are ignored, so
// Ctrl+Up reads as Up. Any other byte reads as its own code, 0 to 255; a
// character of several bytes (UTF-8) reads as one code per byte, and NUL
// (Ctrl+Space) reads as a plain 0 with no second code.
//
// A lone ESC reads as 27 once no further byte follows within a short gap. ESC
// followed by a byte that cannot start a sequence (Alt+key) reads as 27, and
// the byte is kept for the next call, so a key typed right after ESC is not
// lost. A complete sequence that is not one of the keys above reads as 27 and
// the rest of it is swallowed, so that its bytes do not read as keys.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "platform/console.h"

namespace livefir::platform {

namespace {

constexpr int kSpace = 32;
constexpr int kEscape = 27;

// How long the rest of an escape sequence may take to arrive. Terminals send a
// sequence in one write, so its bytes follow each other at once; a person
// cannot type a second key this fast after ESC.
constexpr int kSequenceGapMs = 25;

// A sequence longer than this is not a key; stop swallowing it there.
constexpr int kLongestSequence = 32;

// Results of the byte readers below, besides the byte itself.
constexpr int kNoByte = -1;                // nothing followed within the gap
constexpr int kTerminationRequested = -2;  // a termination request is pending
constexpr int kUnreadable = -3;            // read error or end of input (hang-up)

// Termination requests are not caught by a signal handler: the signals stay
// blocked and pending until ReadKey takes them from a signalfd. No code runs
// asynchronously, and a request that arrives between a test and a wait still
// wakes the wait, because the wait is on the signalfd itself.
int requestFd = -1;  // the signalfd; main thread only
// The request that ended the key wait; an atomic so that any thread may ask.
std::atomic<int> requestedSignal{0};

// The signals that become requests. One the process was started with ignored
// stays ignored, as nohup and shells that start background jobs intend.
sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    const bool ignored = sigaction(signalNumber, nullptr, &current) == 0 &&
                         (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    if (!ignored) sigaddset(&signals, signalNumber);
  }
  return signals;
}

// Takes a pending request, if there is one, without blocking. The first one
// taken is kept (of several pending at that moment, the lowest-numbered);
// later ones stay pending, unread, and are discarded with the process.
bool TakeTerminationRequest() {
  if (requestedSignal.load() != 0) return true;
  if (requestFd < 0) return false;
  signalfd_siginfo request;
  ssize_t got;
  do {
    got = read(requestFd, &request, sizeof request);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof request)) return false;
  requestedSignal.store(static_cast<int>(request.ssi_signo));
  return true;
}

// Blocks, using no CPU, until a termination request is pending. Without
// CatchTerminationRequests there is nothing to wait on, and this blocks until
// a signal ends the process.
int BlockUntilTerminationRequest() {
  for (;;) {
    if (TakeTerminationRequest()) return kSpace;
    pollfd request{requestFd, POLLIN, 0};  // a negative fd makes poll wait for ever
    poll(&request, 1, -1);
  }
}

struct TwoCodeKey {
  int lead;
  int second;
};

constexpr TwoCodeKey kNotAKey{-1, -1};
constexpr TwoCodeKey kUp{224, 72}, kDown{224, 80}, kLeft{224, 75}, kRight{224, 77};
constexpr TwoCodeKey kHome{224, 71}, kEnd{224, 79}, kInsert{224, 82}, kDelete{224, 83};
constexpr TwoCodeKey kPageUp{224, 73}, kPageDown{224, 81};
constexpr TwoCodeKey kF11{224, 133}, kF12{224, 134};
constexpr TwoCodeKey FunctionKey(int number) { return {0, 58 + number}; }  // F1 to F10

// Keys whose sequence ends in a letter: "ESC [ A", "ESC O A", "ESC [ 1 ; 5 A".
TwoCodeKey LetterKey(int final) {
  switch (final) {
    case 'A':
      return kUp;
    case 'B':
      return kDown;
    case 'C':
      return kRight;
    case 'D':
      return kLeft;
    case 'H':
      return kHome;
    case 'F':
      return kEnd;
    case 'P':
      return FunctionKey(1);
    case 'Q':
      return FunctionKey(2);
    case 'R':
      return FunctionKey(3);
    case 'S':
      return FunctionKey(4);
    default:
      return kNotAKey;
  }
}

// Keys sent as "ESC [ number ~" (VT220, xterm, rxvt).
TwoCodeKey NumberedKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return kHome;
    case 2:
      return kInsert;
    case 3:
      return kDelete;
    case 4:
    case 8:
      return kEnd;
    case 5:
      return kPageUp;
    case 6:
      return kPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionKey(number - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionKey(number - 11);
    case 23:
      return kF11;
    case 24:
      return kF12;
    default:
      return kNotAKey;
  }
}

// Restores the terminal settings it was given on every way out of its scope.
class SavedTerminalMode {
 public:
  SavedTerminalMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~SavedTerminalMode() {
    // TCSANOW, like the switch to raw input: TCSAFLUSH would discard keys
    // typed ahead, and a space typed early must still end the key wait.
    while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }
  SavedTerminalMode(const SavedTerminalMode&) = delete;
  SavedTerminalMode& operator=(const SavedTerminalMode&) = delete;

 private:
  int fd_;
  termios saved_;
};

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
    if (ownsOutput_) close(outputFd_);
    if (inputFd_ >= 0) close(inputFd_);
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
    if (pendingCode_ >= 0) return Take(pendingCode_);
    if (TakeTerminationRequest()) return kSpace;
    // A byte kept back after ESC needs the terminal only if it starts a sequence.
    if (pendingByte_ >= 0 && pendingByte_ != kEscape) return Take(pendingByte_);
    if (!OpenInput()) return BlockUntilTerminationRequest();

    int key = kUnreadable;
    termios cooked;
    if (tcgetattr(inputFd_, &cooked) == 0) {
      SavedTerminalMode restore(inputFd_, cooked);
      const termios raw = RawInput(cooked);
      if (tcsetattr(inputFd_, TCSANOW, &raw) == 0) key = ReadRawKey();
    }
    // The terminal is as it was; only now may the descriptor go.
    if (key == kUnreadable) return GiveUpInput();
    return key;
  }

 private:
  static int Take(int& pending) {
    const int code = pending;
    pending = -1;
    return code;
  }

  int OutputFd() {
    if (outputFd_ == kNotOpened) {
      outputFd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
      ownsOutput_ = outputFd_ >= 0;
      // No terminal (a service, a pipeline): the messages still show in its log.
      if (!ownsOutput_) outputFd_ = STDERR_FILENO;
    }
    return outputFd_;
  }

  bool OpenInput() {
    if (inputFd_ == kNotOpened) {
      inputFd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (inputFd_ < 0) inputFd_ = kFailed;
    }
    return inputFd_ >= 0;
  }

  // Returning -1 would make the key wait call again at once, for ever; with no
  // terminal to read, only a termination request can end the wait.
  int GiveUpInput() {
    if (inputFd_ >= 0) close(inputFd_);
    inputFd_ = kFailed;
    return BlockUntilTerminationRequest();
  }

  // With the terminal in raw input mode: one key, a termination request read
  // as the space bar, or kUnreadable.
  int ReadRawKey() {
    int first;
    if (pendingByte_ >= 0) {
      first = Take(pendingByte_);
    } else {
      first = WaitForByte();
      if (first == kTerminationRequested) return kSpace;
      if (first < 0) return first;
    }
    return first == kEscape ? DecodeEscape() : first;
  }

  // Blocks in poll(2) on the terminal and the termination requests until a
  // byte can be read or a request is pending; a pending request wins, and
  // leaves any typed key unread.
  int WaitForByte() {
    for (;;) {
      if (TakeTerminationRequest()) return kTerminationRequested;
      pollfd fds[2] = {{inputFd_, POLLIN, 0}, {requestFd, POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return kUnreadable;
      }
      if (fds[1].revents != 0) continue;
      if (fds[0].revents == 0) continue;
      // POLLIN, or POLLHUP/POLLERR, which the read turns into an error.
      unsigned char byte;
      const ssize_t got = read(inputFd_, &byte, 1);
      if (got == 1) return byte;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return kUnreadable;
    }
  }

  // The next byte of an escape sequence, or kNoByte if none follows in time.
  int NextSequenceByte() {
    pollfd fd{inputFd_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&fd, 1, kSequenceGapMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (fd.revents & POLLIN) == 0) return kNoByte;
    unsigned char byte;
    ssize_t got;
    do {
      got = read(inputFd_, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? byte : kNoByte;
  }

  // After ESC: "ESC [ params final" (CSI) or "ESC O params final" (SS3), and the
  // Linux console's "ESC [ [ A" to "ESC [ [ E" for F1 to F5.
  int DecodeEscape() {
    const int introducer = NextSequenceByte();
    if (introducer == kNoByte) return kEscape;
    if (introducer != '[' && introducer != 'O') {
      pendingByte_ = introducer;  // Alt+key, or ESC typed twice
      return kEscape;
    }

    int number = 0;       // the first parameter; the others (modifiers) are ignored
    bool inFirst = true;  // still reading the first parameter
    bool plain = true;    // digits and ';' only: no private or intermediate bytes
    for (int length = 2; length < kLongestSequence; ++length) {
      const int byte = NextSequenceByte();
      if (byte == kNoByte) {
        // "ESC [" alone is Alt+[; a sequence cut short is swallowed.
        if (length == 2) pendingByte_ = introducer;
        return kEscape;
      }
      if (length == 2 && introducer == '[' && byte == '[') {
        const int letter = NextSequenceByte();
        return Deliver(letter >= 'A' && letter <= 'E' ? FunctionKey(letter - 'A' + 1) : kNotAKey);
      }
      if (byte >= '0' && byte <= '9') {
        if (inFirst && number < 1000) number = number * 10 + (byte - '0');
      } else if (byte == ';') {
        inFirst = false;
      } else if (byte >= 0x20 && byte <= 0x3F) {
        plain = false;  // a private marker such as '?' or '<', or an intermediate
      } else if (byte >= 0x40 && byte <= 0x7E) {
        if (!plain) return Deliver(kNotAKey);
        return Deliver(byte == '~' ? (introducer == '[' ? NumberedKey(number) : kNotAKey)
                                   : LetterKey(byte));
      } else {
        return Deliver(kNotAKey);  // a control byte inside a sequence: malformed
      }
    }
    return Deliver(kNotAKey);
  }

  int Deliver(TwoCodeKey key) {
    if (key.lead < 0) return kEscape;
    pendingCode_ = key.second;
    return key.lead;
  }

  static constexpr int kNotOpened = -1;
  static constexpr int kFailed = -2;

  int outputFd_ = kNotOpened;
  bool ownsOutput_ = false;
  int inputFd_ = kNotOpened;  // or kFailed
  int pendingCode_ = -1;      // the second code of a two-code key
  int pendingByte_ = -1;      // a byte read after ESC that belongs to the next key
};

}  // namespace

Console& PlatformConsole() {
  static PosixConsole console;
  return console;
}

void CatchTerminationRequests() {
  if (requestFd >= 0) return;
  const sigset_t signals = TerminationSignals();
  // Threads created from now on inherit the mask, so none of them can take a
  // request and be ended by it.
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  requestFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  // Without a signalfd, blocked requests could never be seen: leave the
  // signals as they were, so that they still end the process.
  if (requestFd < 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int TerminationRequest() { return requestedSignal.load(); }

}  // namespace livefir::platform
