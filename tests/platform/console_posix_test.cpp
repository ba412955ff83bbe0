// The POSIX console against a real terminal: console_probe runs inside a
// pseudo-terminal (or without any terminal), and the test types on the
// master side, reads the screen there and watches the terminal's settings.
//
// The master is in packet mode: besides the screen's bytes it reports when the
// slave's flow control (IXON) is switched off and on, which is how the test
// learns, without polling, that ReadKey has put the terminal in raw input mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_contents.h"
#include "support/terminal_settings.h"

namespace livefir::platform {
namespace {

using terminal_test::SameSettings;
using testing_support::FileContents;

// Every wait for the probe gives up after this long, so that a console that
// never answers fails the test instead of hanging it. Nothing here is expected
// to take more than a few milliseconds.
constexpr int kHangGuardMs = 10000;

// The settings of the terminal before ReadKey: a cooked terminal, with values
// unlike raw input's wherever raw input changes something, so that a setting
// left unrestored shows.
termios CookedSettings() { return terminal_test::CookedTerminal(0, CS8 | CREAD | HUPCL); }

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    ASSERT_GT(written, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The probe process: its replies (fd 3), its go signal (fd 4), its standard
// output and error, and the master side of its terminal if it has one.
class Probe {
 public:
  enum class Terminal { kPseudoTerminal, kNone };
  enum class HangUpSignal { kDefault, kIgnored };  // kIgnored: started as under nohup

  Probe(Terminal terminal, const std::vector<std::string>& steps,
        HangUpSignal hangUp = HangUpSignal::kDefault) {
    int replies[2];
    int go[2];
    EXPECT_EQ(pipe2(replies, O_CLOEXEC), 0);
    // A socket, so that a go byte sent to a probe that has died fails instead
    // of raising SIGPIPE in the test.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go), 0);
    replies_ = replies[0];
    go_ = go[1];
    stdout_ = memfd_create("probe-stdout", MFD_CLOEXEC);
    int childError;
    int slave = -1;
    if (terminal == Terminal::kPseudoTerminal) {
      stderr_ = memfd_create("probe-stderr", MFD_CLOEXEC);
      childError = stderr_;
      termios cooked = CookedSettings();
      EXPECT_EQ(openpty(&master_, &slave, nullptr, &cooked, nullptr), 0) << std::strerror(errno);
      fcntl(master_, F_SETFD, FD_CLOEXEC);  // a copy in the probe would stop a hang-up
      int on = 1;
      EXPECT_EQ(ioctl(master_, TIOCPKT, &on), 0);
      EXPECT_EQ(tcgetattr(master_, &before_), 0);
    } else {
      int error[2];
      EXPECT_EQ(pipe2(error, O_CLOEXEC), 0);
      stderr_ = error[0];
      childError = error[1];
    }

    std::vector<std::string> args = {LIVEFIR_CONSOLE_PROBE};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to execv.
      const int reply = fcntl(replies[1], F_DUPFD_CLOEXEC, 10);
      const int goRead = fcntl(go[0], F_DUPFD_CLOEXEC, 10);
      const int out = fcntl(stdout_, F_DUPFD_CLOEXEC, 10);
      const int err = fcntl(childError, F_DUPFD_CLOEXEC, 10);
      if (slave >= 0) {
        if (login_tty(slave) != 0) _exit(101);  // new session, slave as terminal and 0, 1, 2
      } else {
        setsid();  // no controlling terminal
        close(STDIN_FILENO);
      }
      if (hangUp == HangUpSignal::kIgnored) signal(SIGHUP, SIG_IGN);  // kept across execv
      if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 || dup2(reply, 3) < 0 ||
          dup2(goRead, 4) < 0) {
        _exit(102);
      }
      execv(argv[0], argv.data());
      _exit(103);
    }
    EXPECT_GT(pid_, 0);
    close(replies[1]);
    close(go[0]);
    if (slave >= 0) close(slave);
    if (terminal == Terminal::kNone) close(childError);
  }

  ~Probe() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {replies_, go_, stdout_, stderr_, master_}) {
      if (fd >= 0) close(fd);
    }
  }

  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t Pid() const { return pid_; }

  // The next reply line, without its line feed; empty if the probe gave none.
  std::string NextReply() {
    for (;;) {
      const std::size_t end = replyBuffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = replyBuffer_.substr(0, end);
        replyBuffer_.erase(0, end + 1);
        return line;
      }
      if (!WaitReadable(replies_, kHangGuardMs)) {
        ADD_FAILURE() << "no reply from the probe";
        return {};
      }
      char chunk[256];
      const ssize_t got = read(replies_, chunk, sizeof chunk);
      if (got <= 0) return {};
      replyBuffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // True if a reply arrives within timeoutMs: the bounded wait that shows the
  // probe is still blocked.
  bool ReplyWithin(int timeoutMs) const { return WaitReadable(replies_, timeoutMs); }

  void Go() { EXPECT_EQ(send(go_, "g", 1, MSG_NOSIGNAL), 1) << std::strerror(errno); }

  void Type(std::string_view keys) { WriteAll(master_, keys); }

  void HangUp() {
    close(master_);
    master_ = -1;
  }

  // Reads the terminal until the screen holds text.
  bool WaitForScreen(std::string_view text) {
    while (screen_.find(text) == std::string::npos) {
      if (!ReadMaster()) return false;
    }
    return true;
  }

  // Reads the terminal until ReadKey has switched flow control off, which it
  // does together with the rest of raw input.
  bool WaitForRawInput() {
    while (!rawInputSeen_) {
      if (!ReadMaster()) return false;
    }
    rawInputSeen_ = false;
    return true;
  }

  const std::string& Screen() const { return screen_; }
  const termios& SettingsBefore() const { return before_; }
  termios Settings() const {
    termios now{};
    EXPECT_EQ(tcgetattr(master_, &now), 0);  // on a master: the slave's settings
    return now;
  }

  std::string StandardOutput() const { return FileContents(stdout_); }
  // The probe's standard error with a terminal (a file): all of it, once the
  // probe has ended.
  std::string StandardError() const { return FileContents(stderr_); }
  // Without a terminal (a pipe): what has come so far, read until it holds
  // text; and, once the probe has ended, all of it.
  bool WaitForStandardError(std::string_view text) {
    while (errorText_.find(text) == std::string::npos) {
      if (!WaitReadable(stderr_, kHangGuardMs)) return false;
      char chunk[256];
      const ssize_t got = read(stderr_, chunk, sizeof chunk);
      if (got <= 0) return false;
      errorText_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::string RestOfStandardError() {
    char chunk[256];
    ssize_t got;
    while ((got = read(stderr_, chunk, sizeof chunk)) > 0) {
      errorText_.append(chunk, static_cast<std::size_t>(got));
    }
    return errorText_;
  }

  // The scheduler state in /proc/<pid>/stat: 'S' while blocked.
  char SchedulerState() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t commEnd = line.rfind(')');
    return commEnd != std::string::npos && commEnd + 2 < line.size() ? line[commEnd + 2] : '?';
  }

  // Waits for the probe to end; true if it exited with status 0. A probe that
  // does not end is killed, so that its pipes close and nothing after this
  // waits for it.
  testing::AssertionResult ExitedCleanly() {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    const bool endedInTime = ended >= 0 && WaitReadable(ended, kHangGuardMs);
    if (ended >= 0) close(ended);
    if (!endedInTime) kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return testing::AssertionFailure() << "waitpid";
    reaped_ = true;
    if (!endedInTime) return testing::AssertionFailure() << "the probe did not end";
    if (WIFSIGNALED(status)) {
      return testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
    }
    if (WEXITSTATUS(status) != 0) {
      return testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    }
    return testing::AssertionSuccess();
  }

 private:
  bool ReadMaster() {
    if (!WaitReadable(master_, kHangGuardMs)) {
      ADD_FAILURE() << "the terminal stayed silent; screen so far: "
                    << testing::PrintToString(screen_);
      return false;
    }
    unsigned char packet[512];
    const ssize_t got = read(master_, packet, sizeof packet);
    if (got <= 0) return false;  // EIO once the probe's side is closed
    if (packet[0] == TIOCPKT_DATA) {
      screen_.append(reinterpret_cast<const char*>(packet + 1), static_cast<std::size_t>(got - 1));
    } else if ((packet[0] & TIOCPKT_NOSTOP) != 0) {
      rawInputSeen_ = true;
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int replies_ = -1;
  int go_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  int master_ = -1;
  termios before_{};
  std::string replyBuffer_;
  std::string screen_;
  std::string errorText_;
  bool rawInputSeen_ = false;
};

void ExpectRawInput(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << std::hex << t.c_lflag;
  EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u) << std::hex << t.c_iflag;
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(TerminalConsoleTest, PrintWritesItsExactBytesToTheTerminalAndNothingElse) {
  const std::string lines[] = {"Filter started\n", "tab\tcarriage\rreturn\n",
                               "\xc3\xa9t\xc3\xa9\n"};
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"print=" + lines[0], "print=" + lines[1], "print=" + lines[2], "key"});
  const std::string expected = lines[0] + lines[1] + lines[2];

  // On screen while the probe waits for a key: nothing was held in a buffer.
  ASSERT_TRUE(probe.WaitForScreen(expected));
  ASSERT_TRUE(probe.WaitForRawInput());
  probe.Type(" ");
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_TRUE(probe.ExitedCleanly());

  EXPECT_EQ(probe.Screen(), expected);
  EXPECT_EQ(probe.StandardOutput(), "");
  EXPECT_EQ(probe.StandardError(), "");
}

struct KeyCase {
  const char* name;
  std::string typed;
  std::vector<int> codes;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ReadKeyDecodeTest : public testing::TestWithParam<KeyCase> {};

TEST_P(ReadKeyDecodeTest, TypedBytesGiveTheirCodesWithoutEchoAndTheTerminalIsRestored) {
  const KeyCase& c = GetParam();
  std::vector<std::string> steps = {"catch"};
  steps.insert(steps.end(), c.codes.size(), "key");
  steps.insert(steps.end(), {"term", "print=END", "wait"});
  Probe probe(Probe::Terminal::kPseudoTerminal, steps);
  EXPECT_EQ(probe.NextReply(), "catch 0");

  ASSERT_TRUE(probe.WaitForRawInput());
  ExpectRawInput(probe.Settings());
  probe.Type(c.typed);
  for (const int code : c.codes) EXPECT_EQ(probe.NextReply(), "key " + std::to_string(code));
  EXPECT_EQ(probe.NextReply(), "term 0");

  // Anything echoed would reach the screen before the probe's own text.
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "END");
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Go();
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.StandardError(), "");
}

// What needs the terminal itself: the keys raw input keeps from the line
// discipline (signal, flow control and CR keys, all eight bits), a sequence
// read through the terminal, the gap after a lone ESC, and codes that a
// later call returns. The whole key table is the key decoder's test.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReadKeyDecodeTest,
    testing::Values(KeyCase{"Letter", "a", {'a'}}, KeyCase{"CtrlC", "\x03", {3}},
                    KeyCase{"CtrlZ", "\x1a", {26}}, KeyCase{"CtrlBackslash", "\x1c", {28}},
                    KeyCase{"CtrlS", "\x13", {19}}, KeyCase{"EnterUntranslated", "\r", {13}},
                    KeyCase{"Utf8ByteByByte", "\xc3\xa9", {0xc3, 0xa9}},
                    KeyCase{"Up", "\x1b[A", {224, 72}}, KeyCase{"LoneEscape", "\x1b", {27}},
                    KeyCase{"AltLetterKeepsTheLetter", "\x1bx", {27, 'x'}},
                    KeyCase{"EscapeTwiceThenUp", "\x1b\x1b[A", {27, 224, 72}},
                    KeyCase{"KeysAfterATwoCodeKey", "\x1b[Aq", {224, 72, 'q'}}),
    [](const testing::TestParamInfo<KeyCase>& param) { return param.param.name; });

TEST(TerminalConsoleTest, AKeyTypedBeforeReadKeyIsStillRead) {
  Probe probe(Probe::Terminal::kPseudoTerminal, {"catch", "wait", "key", "print=END", "wait"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  probe.Type(" ");
  // The cooked terminal echoes the space once it holds it.
  ASSERT_TRUE(probe.WaitForScreen(" "));
  probe.Go();
  EXPECT_EQ(probe.NextReply(), "key 32");
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Go();
  EXPECT_TRUE(probe.ExitedCleanly());
}

class TerminationDuringReadKeyTest : public testing::TestWithParam<int> {};

TEST_P(TerminationDuringReadKeyTest, EndsTheWaitAsSpaceAndRestoresTheTerminal) {
  const int signalNumber = GetParam();
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "key", "wait", "term", "print=END", "wait"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForRawInput());
  ExpectRawInput(probe.Settings());

  ASSERT_EQ(kill(probe.Pid(), signalNumber), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  // A second request while winding down changes nothing.
  ASSERT_EQ(kill(probe.Pid(), signalNumber == SIGTERM ? SIGINT : SIGTERM), 0);
  probe.Go();
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(signalNumber));

  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "END");
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Go();
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.StandardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationDuringReadKeyTest,
                         testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

TEST(TerminalConsoleTest, ARequestWithAWorkerThreadRunningEndsTheWaitAndNotTheProcess) {
  // As in the program, whose workers start after CatchTerminationRequests: a
  // signal sent to the process could otherwise be delivered to one of them.
  Probe probe(Probe::Terminal::kPseudoTerminal, {"catch", "thread", "key", "term", "wait"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForRawInput());
  ASSERT_EQ(kill(probe.Pid(), SIGTERM), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGTERM));
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Go();
  EXPECT_TRUE(probe.ExitedCleanly());
}

TEST(TerminalConsoleTest, ATerminationRequestBeforeReadKeyEndsItAtOnce) {
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "wait", "key", "term", "print=END", "wait"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  // The probe is blocked waiting for the go byte, so the request is handled
  // before ReadKey begins. No key is typed.
  ASSERT_EQ(kill(probe.Pid(), SIGINT), 0);
  probe.Go();
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGINT));
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "END");
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Go();
  EXPECT_TRUE(probe.ExitedCleanly());
}

TEST(TerminalConsoleTest, ATerminalHangingUpDuringReadKeyEndsTheWait) {
  // The last message meets a terminal that is gone: its write fails, the
  // message is dropped, and the probe still ends.
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "print=before\n", "key", "term", "print=lost\n"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForScreen("before\n"));
  ASSERT_TRUE(probe.WaitForRawInput());
  probe.HangUp();
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGHUP));
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.StandardOutput(), "");
  EXPECT_EQ(probe.StandardError(), "");
}

TEST(TerminalConsoleTest, UnderNohupAHangUpLeavesReadKeyBlockedUntilAnotherRequest) {
  // No SIGHUP request comes, and the terminal can no longer be read: ReadKey
  // must neither return nor spin.
  Probe probe(Probe::Terminal::kPseudoTerminal, {"catch", "key", "term"},
              Probe::HangUpSignal::kIgnored);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForRawInput());
  probe.HangUp();
  EXPECT_FALSE(probe.ReplyWithin(100));
  EXPECT_EQ(probe.SchedulerState(), 'S');

  ASSERT_EQ(kill(probe.Pid(), SIGHUP), 0);  // still ignored
  ASSERT_EQ(kill(probe.Pid(), SIGTERM), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGTERM));
  EXPECT_TRUE(probe.ExitedCleanly());
}

TEST(NoTerminalConsoleTest, PrintGoesToStandardErrorAndReadKeyBlocksUntilTerminated) {
  const std::string text = "Press space to finish\n";
  Probe probe(Probe::Terminal::kNone, {"catch", "print=" + text, "key", "term"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForStandardError(text));

  // ReadKey has nothing to read: it must neither return nor spin.
  EXPECT_FALSE(probe.ReplyWithin(100));
  EXPECT_EQ(probe.SchedulerState(), 'S');

  ASSERT_EQ(kill(probe.Pid(), SIGTERM), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGTERM));
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.RestOfStandardError(), text);
  EXPECT_EQ(probe.StandardOutput(), "");
}

}  // namespace
}  // namespace livefir::platform
