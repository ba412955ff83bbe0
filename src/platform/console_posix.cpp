// The console on POSIX: the controlling terminal (/dev/tty) through termios,
// and termination signals turned into the end of the key wait.
//
// Keys are read raw, one byte at a time, and the key decoder turns the bytes
// into codes; the only thing it needs from here is a pause: the rest of an
// escape sequence is waited for only a short gap.
#include <fcntl.h>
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

#include "platform/console.h"
#include "platform/key_decoder.h"

namespace livefir::platform {

namespace {

constexpr int kSpace = 32;

// How long the rest of an escape sequence may take to arrive. Terminals send a
// sequence in one write, so its bytes follow each other at once; a person
// cannot type a second key this fast after ESC.
constexpr int kSequenceGapMs = 25;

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
    // A code already decoded needs neither the terminal nor a check for
    // requests: the second code of a two-code key, a byte kept after ESC.
    if (const int code = decoder_.Take(); code != KeyDecoder::kNoCode) return code;
    if (TakeTerminationRequest()) return kSpace;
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
  // as the space bar, or kUnreadable. A request that comes while a sequence
  // is under way waits until the sequence is complete or cut short.
  int ReadRawKey() {
    for (;;) {
      if (decoder_.MidSequence()) {
        const int byte = NextSequenceByte();
        if (byte == kNoByte) {
          decoder_.Pause();
        } else {
          decoder_.Feed(static_cast<unsigned char>(byte));
        }
      } else {
        const int byte = WaitForByte();
        if (byte == kTerminationRequested) return kSpace;
        if (byte < 0) return byte;
        decoder_.Feed(static_cast<unsigned char>(byte));
      }
      if (const int code = decoder_.Take(); code != KeyDecoder::kNoCode) return code;
    }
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

  static constexpr int kNotOpened = -1;
  static constexpr int kFailed = -2;

  int outputFd_ = kNotOpened;
  bool ownsOutput_ = false;
  int inputFd_ = kNotOpened;  // or kFailed
  KeyDecoder decoder_;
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

namespace {

// The thread that serves a termination handler: it sleeps in poll() on the
// request signalfd and on an eventfd through which SetTerminationHandler(null)
// stops it. It is created after CatchTerminationRequests, so the signals stay
// blocked on it too.
struct HandlerWatch {
  TerminationHandler handler = nullptr;
  int stopFd = -1;
  pthread_t thread{};
};
HandlerWatch watch;  // main thread only

void* WatchForRequests(void*) {
  for (;;) {
    pollfd fds[2] = {{watch.stopFd, POLLIN, 0}, {requestFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    // Being stopped wins: a request that came at the same moment is left
    // pending for the key wait.
    if (fds[0].revents != 0) return nullptr;
    if (TakeTerminationRequest()) {
      watch.handler(requestedSignal.load());
      return nullptr;
    }
  }
}

}  // namespace

void SetTerminationHandler(TerminationHandler handler) {
  if (watch.handler != nullptr) {
    const std::uint64_t one = 1;
    static_cast<void>(write(watch.stopFd, &one, sizeof one));
    pthread_join(watch.thread, nullptr);
    close(watch.stopFd);
    watch = HandlerWatch{};
  }
  if (handler == nullptr || requestFd < 0) return;
  watch.stopFd = eventfd(0, EFD_CLOEXEC);
  if (watch.stopFd < 0) return;
  watch.handler = handler;
  // Without the thread, requests simply wait for the key wait, as before.
  if (pthread_create(&watch.thread, nullptr, &WatchForRequests, nullptr) != 0) {
    close(watch.stopFd);
    watch = HandlerWatch{};
  }
}

}  // namespace livefir::platform
