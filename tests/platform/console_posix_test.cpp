// The POSIX console against a real terminal: console_probe runs inside a
// pseudo-terminal (or without any terminal), and the test types on the
// master side, reads the screen there and watches the terminal's settings.
//
// The master is in packet mode: besides the screen's bytes it reports when the
// slave's flow control (IXON) is switched off and on, which is how the test
// learns, without polling, that ReadKey has put the terminal in raw input mode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/job_control.h"
#include "support/terminal_settings.h"

namespace livefir::platform {
namespace {

using test::SameSettings;
using test::ShellCommand;

// Every wait for the probe gives up after this long, so that a console that
// never answers fails the test instead of hanging it. Nothing here is expected
// to take more than a few milliseconds.
constexpr std::chrono::milliseconds kHangGuard{10000};

// The settings of the terminal before ReadKey: a cooked terminal, with values
// unlike raw input's wherever raw input changes something, so that a setting
// left unrestored shows.
termios CookedSettings() { return test::CookedTerminal(0, CS8 | CREAD | HUPCL); }

// The probe writes its replies on this descriptor and waits for go bytes on
// the next.
constexpr int kRepliesFd = 3;
constexpr int kGoFd = 4;

// The two ends of the line to the probe for the go signal: a socket, so that
// a byte sent to a probe that has died fails instead of raising SIGPIPE in
// the test.
struct ByteSocket {
  ByteSocket() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
    ours = ends[1];
    theirs = ends[0];
  }
  ~ByteSocket() {
    for (const int fd : {ours, theirs}) {
      if (fd >= 0) close(fd);
    }
  }
  ByteSocket(const ByteSocket&) = delete;
  ByteSocket& operator=(const ByteSocket&) = delete;
  int ours = -1;
  int theirs = -1;
};

// The probe process: its replies (fd 3), its go signal (fd 4), its standard
// output and error, and the master side of its terminal if it has one.
//
// With a job, the probe runs as the one job of job_shell, which leads the
// terminal's session in its place and moves the terminal between its own
// process group and the probe's when told to (Command).
class Probe {
 public:
  enum class Terminal { kPseudoTerminal, kNone };
  enum class HangUpSignal { kDefault, kIgnored };  // kIgnored: started as under nohup
  enum class Job { kNone, kForeground, kBackground };

  Probe(Terminal terminal, const std::vector<std::string>& steps,
        HangUpSignal hangUp = HangUpSignal::kDefault, Job job = Job::kNone,
        tcflag_t extraLocalFlags = 0)
      : child_(Start(Options(terminal, steps, hangUp, extraLocalFlags, go_.theirs), job)) {
    close(go_.theirs);
    go_.theirs = -1;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The probe's process (not job_shell's).
  pid_t Pid() const { return shell_ ? shell_->JobPid() : child_.Pid(); }

  // Has job_shell do a command and waits until it has.
  void Command(test::ShellCommand command) { EXPECT_TRUE(shell_->Do(command)); }

  // Reads job_shell's reports until one is line; all of them so far are in
  // Reports().
  testing::AssertionResult WaitForReport(const std::string& line) {
    return shell_->WaitForReport(line);
  }
  const std::vector<std::string>& Reports() const { return shell_->Reports(); }

  // The next reply line, without its line feed; empty if the probe gave none.
  std::string NextReply() {
    const std::string& replies = child_.PipeText(kRepliesFd);
    std::size_t end = std::string::npos;
    const bool answered = child_.WaitUntilOrEnd(
        [&] {
          end = replies.find('\n', replyStart_);
          return end != std::string::npos || child_.PipeClosed(kRepliesFd);
        },
        kHangGuard);
    end = replies.find('\n', replyStart_);
    if (end == std::string::npos) {
      if (!answered) ADD_FAILURE() << "no reply from the probe";
      return {};
    }
    std::string line = replies.substr(replyStart_, end - replyStart_);
    replyStart_ = end + 1;
    return line;
  }

  // True if a reply arrives within timeout: the bounded wait that shows the
  // probe is still blocked.
  bool ReplyWithin(std::chrono::milliseconds timeout) {
    const std::string& replies = child_.PipeText(kRepliesFd);
    return child_.WaitUntilOrEnd(
        [&] { return replies.size() > replyStart_ || child_.PipeClosed(kRepliesFd); }, timeout);
  }

  void Go() { EXPECT_EQ(send(go_.ours, "g", 1, MSG_NOSIGNAL), 1) << std::strerror(errno); }

  void Type(std::string_view keys) { child_.Type(keys); }

  void HangUp() { child_.HangUp(); }

  // Reads the terminal until the screen holds text.
  testing::AssertionResult WaitForScreen(std::string_view text) {
    return child_.WaitForScreen(text, kHangGuard);
  }

  // Reads the terminal until ReadKey has switched flow control off, which it
  // does together with the rest of raw input.
  testing::AssertionResult WaitForRawInput() { return child_.WaitForRawInputSwitch(kHangGuard); }

  const std::string& Screen() const { return child_.Screen(); }
  const termios& SettingsBefore() const { return child_.TerminalSettingsBefore(); }
  termios Settings() const { return child_.TerminalSettings(); }

  std::string StandardOutput() const { return child_.StandardOutput(); }
  // The probe's standard error with a terminal (a file): all of it, once the
  // probe has ended.
  std::string StandardError() const { return child_.StandardError(); }
  // Without a terminal (a pipe): what has come so far, read until it holds
  // text; and, once the probe has ended, all of it.
  testing::AssertionResult WaitForStandardError(std::string_view text) {
    return child_.WaitForStandardError(text, kHangGuard);
  }
  std::string RestOfStandardError() {
    child_.WaitForEnd(kHangGuard);
    return child_.StandardError();
  }

  // The scheduler state in /proc/<pid>/stat: 'S' while blocked.
  char SchedulerState() const { return child_.SchedulerState(); }
  // Waits until the probe sleeps in the background's wait for a signal or
  // input; "ready" on the screen only says that it is about to.
  testing::AssertionResult WaitForBackgroundWait() const {
    return test::WaitForSleepIn(Pid(), {SYS_epoll_wait, SYS_epoll_pwait});
  }

  // Waits for the probe to end; true if it exited with status 0 (and, with a
  // job, job_shell with it). A probe that does not end is killed, so that its
  // pipes close and nothing after this waits for it.
  testing::AssertionResult ExitedCleanly() {
    return shell_ ? shell_->ExitsWith(0) : child_.ExitsWith(0, kHangGuard);
  }

  // Whether the terminal has been in raw input at any time so far.
  bool EverInRawInput() const { return child_.RawInputSeen(); }

 private:
  static test::ChildOptions Options(Terminal terminal, const std::vector<std::string>& steps,
                                    HangUpSignal hangUp, tcflag_t extraLocalFlags, int goEnd) {
    test::ChildOptions options;
    options.argv = {LIVEFIR_CONSOLE_PROBE};
    options.argv.insert(options.argv.end(), steps.begin(), steps.end());
    options.output = test::Sink::kFile;
    if (terminal == Terminal::kPseudoTerminal) {
      options.terminal = test::Terminal::kPseudoTerminal;
      termios settings = CookedSettings();
      settings.c_lflag |= extraLocalFlags;
      options.terminalSettings = settings;
      options.error = test::Sink::kFile;
    } else {
      options.error = test::Sink::kPipe;
    }
    options.ignoreHangUp = hangUp == HangUpSignal::kIgnored;
    options.pipes.push_back(kRepliesFd);
    options.descriptors.emplace_back(kGoFd, goEnd);
    return options;
  }

  // The process the test talks to: the probe itself, or job_shell with the
  // probe as its job.
  test::ChildProcess& Start(test::ChildOptions options, Job job) {
    if (job == Job::kNone) return plain_.emplace(std::move(options));
    return shell_
        .emplace(
            std::move(options),
            job == Job::kForeground ? test::JobPlace::kForeground : test::JobPlace::kBackground,
            kHangGuard)
        .Shell();
  }

  ByteSocket go_;  // made before the probe starts
  std::optional<test::ChildProcess> plain_;
  std::optional<test::JobShell> shell_;
  test::ChildProcess& child_;
  std::size_t replyStart_ = 0;  // where the next reply begins
};

void ExpectRawInput(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << std::hex << t.c_lflag;
  EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u) << std::hex << t.c_iflag;
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(TerminalConsoleTest, PrintWritesItsExactBytesToTheTerminalAndNothingElse) {
  const std::string lines[] = {"Started\n", "tab\tcarriage\rreturn\n", "\xc3\xa9t\xc3\xa9\n"};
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
  EXPECT_FALSE(probe.ReplyWithin(std::chrono::milliseconds(100)));
  EXPECT_EQ(probe.SchedulerState(), 'S');

  ASSERT_EQ(kill(probe.Pid(), SIGHUP), 0);  // still ignored
  ASSERT_EQ(kill(probe.Pid(), SIGTERM), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGTERM));
  EXPECT_TRUE(probe.ExitedCleanly());
}

TEST(NoTerminalConsoleTest, PrintGoesToStandardErrorAndReadKeyBlocksUntilTerminated) {
  const std::string text = "Press any key\n";
  Probe probe(Probe::Terminal::kNone, {"catch", "print=" + text, "key", "term"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForStandardError(text));

  // ReadKey has nothing to read: it must neither return nor spin.
  EXPECT_FALSE(probe.ReplyWithin(std::chrono::milliseconds(100)));
  EXPECT_EQ(probe.SchedulerState(), 'S');

  ASSERT_EQ(kill(probe.Pid(), SIGTERM), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(SIGTERM));
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.RestOfStandardError(), text);
  EXPECT_EQ(probe.StandardOutput(), "");
}

// The run ending by itself (EndUnattendedKeyWait, as a failed device calls
// it): with no terminal the key wait ends, whether it was already blocked or
// not yet entered; with one, it goes on until a key. TerminationRequest stays
// 0 either way: no request came.
struct UnattendedCase {
  const char* name;
  Probe::Terminal terminal;
  bool whileBlocked;  // from another thread during the wait, else before it
};

void PrintTo(const UnattendedCase& c, std::ostream* os) { *os << c.name; }

class UnattendedEndTest : public testing::TestWithParam<UnattendedCase> {};

TEST_P(UnattendedEndTest, EndsTheKeyWaitOnlyWithoutATerminal) {
  const UnattendedCase& c = GetParam();
  const bool terminal = c.terminal == Probe::Terminal::kPseudoTerminal;
  Probe probe(c.terminal,
              {"catch", c.whileBlocked ? "endlater" : "unattended", "key", "term", "print=END"});
  EXPECT_EQ(probe.NextReply(), "catch 0");
  if (!c.whileBlocked) {
    EXPECT_EQ(probe.NextReply(), "unattended 0");
  }
  if (terminal) {
    ASSERT_TRUE(probe.WaitForRawInput());
  }
  if (c.whileBlocked) {
    ASSERT_FALSE(probe.ReplyWithin(std::chrono::milliseconds(100)));
    EXPECT_EQ(probe.SchedulerState(), 'S');
    probe.Go();
  }
  if (terminal) {
    // The call has been made, and the wait still waits for the key that
    // ends it.
    if (c.whileBlocked) {
      EXPECT_EQ(probe.NextReply(), "unattended 0");
    }
    EXPECT_FALSE(probe.ReplyWithin(std::chrono::milliseconds(100)));
    probe.Type("x");
    EXPECT_EQ(probe.NextReply(), "key 120");
  } else if (c.whileBlocked) {
    // The thread's reply may come before, between or after the main
    // thread's two, which keep their order.
    std::vector<std::string> replies = {probe.NextReply(), probe.NextReply(), probe.NextReply()};
    const auto thread = std::find(replies.begin(), replies.end(), "unattended 0");
    ASSERT_NE(thread, replies.end()) << "the thread never replied";
    replies.erase(thread);
    EXPECT_EQ(replies, (std::vector<std::string>{"key 32", "term 0"}));
  } else {
    EXPECT_EQ(probe.NextReply(), "key 32");
  }
  if (terminal || !c.whileBlocked) {
    EXPECT_EQ(probe.NextReply(), "term 0");
  }
  EXPECT_TRUE(probe.ExitedCleanly());
  if (terminal) {
    EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  } else {
    EXPECT_EQ(probe.RestOfStandardError(), "END");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnattendedEndTest,
    testing::Values(UnattendedCase{"NoTerminalWhileBlocked", Probe::Terminal::kNone, true},
                    UnattendedCase{"NoTerminalBeforeTheWait", Probe::Terminal::kNone, false},
                    UnattendedCase{"TerminalWhileBlocked", Probe::Terminal::kPseudoTerminal, true},
                    UnattendedCase{"TerminalBeforeTheWait", Probe::Terminal::kPseudoTerminal,
                                   false}),
    [](const testing::TestParamInfo<UnattendedCase>& test) { return test.param.name; });

// Job control: the probe as the job of job_shell, in the background or the
// foreground of the terminal.

struct BackgroundCase {
  const char* name;
  int request;
  tcflag_t localFlags;  // with TOSTOP, even a write from the background stops a process
};

class BackgroundJobTest : public testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundJobTest, LeavesTheTerminalAloneAndARequestEndsTheWait) {
  const BackgroundCase& c = GetParam();
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "print=ready\n", "key", "term", "print=END"}, Probe::HangUpSignal::kDefault,
              Probe::Job::kBackground, c.localFlags);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForScreen("ready\n"));

  ASSERT_EQ(kill(probe.Pid(), c.request), 0);
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term " + std::to_string(c.request));
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(probe.Reports(),
            (std::vector<std::string>{"job " + std::to_string(probe.Pid()), "exited 0"}));
  EXPECT_EQ(probe.Screen(), "ready\nEND");
  EXPECT_FALSE(probe.EverInRawInput());
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
}

INSTANTIATE_TEST_SUITE_P(Requests, BackgroundJobTest,
                         testing::Values(BackgroundCase{"Interrupt", SIGINT, 0},
                                         BackgroundCase{"Terminate", SIGTERM, 0},
                                         BackgroundCase{"HangUp", SIGHUP, 0},
                                         BackgroundCase{"TerminateWithTostop", SIGTERM, TOSTOP}),
                         [](const testing::TestParamInfo<BackgroundCase>& param) {
                           return param.param.name;
                         });

TEST(HandOverTest, ABackgroundJobGivenTheTerminalWithSigcontReadsKeysRaw) {
  // fg of a stopped job (and of any job, in some shells): SIGCONT says so.
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "print=ready\n", "key", "term", "print=END"}, Probe::HangUpSignal::kDefault,
              Probe::Job::kBackground);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForScreen("ready\n"));

  probe.Command(ShellCommand::kContinueInForeground);
  ASSERT_TRUE(probe.WaitForRawInput());
  ExpectRawInput(probe.Settings());
  probe.Type(" ");
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term 0");
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "ready\nEND");  // nothing echoed
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  EXPECT_TRUE(probe.ExitedCleanly());
}

TEST(HandOverTest, ABackgroundJobGivenTheTerminalWithoutASignalReadsTheNextLine) {
  // fg of a job that is running, in bash: no signal, only the keys typed next
  // tell. The terminal is still in the shell's line mode, so it is the end of
  // the line that wakes the job, and the whole line, echoed by then, reads as
  // keys (the Enter as the line feed that the line discipline made of it).
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "print=ready\n", "key", "key", "term", "print=END"},
              Probe::HangUpSignal::kDefault, Probe::Job::kBackground);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForScreen("ready\n"));
  // Given the terminal before it waits, the probe would find itself in the
  // foreground at once and read raw.
  ASSERT_TRUE(probe.WaitForBackgroundWait());

  probe.Command(ShellCommand::kForeground);
  probe.Type(" \r");
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "key 10");
  EXPECT_EQ(probe.NextReply(), "term 0");
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "ready\n \nEND");
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  EXPECT_TRUE(probe.ExitedCleanly());
}

struct StopCase {
  const char* name;
  int stop;
  bool restoredWhileStopped;  // SIGSTOP cannot be caught: nothing restores for it
};

class StopAndContinueTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopAndContinueTest, RawInputIsSetAgainInTheForeground) {
  const StopCase& c = GetParam();
  Probe probe(Probe::Terminal::kPseudoTerminal, {"catch", "key", "term", "print=END"},
              Probe::HangUpSignal::kDefault, Probe::Job::kForeground);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForRawInput());

  ASSERT_EQ(kill(probe.Pid(), c.stop), 0);
  ASSERT_TRUE(probe.WaitForReport("stopped " + std::to_string(c.stop)));
  if (c.restoredWhileStopped) {
    EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  } else {
    ExpectRawInput(probe.Settings());
  }
  // As a shell: the terminal back, with the shell's own settings, and then
  // fg.
  probe.Command(ShellCommand::kTakeTerminalBack);
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  probe.Command(ShellCommand::kContinueInForeground);
  ASSERT_TRUE(probe.WaitForReport("continued"));

  ASSERT_TRUE(probe.WaitForRawInput());
  ExpectRawInput(probe.Settings());
  probe.Type(" ");
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term 0");
  ASSERT_TRUE(probe.WaitForScreen("END"));
  EXPECT_EQ(probe.Screen(), "END");  // nothing echoed
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
  EXPECT_TRUE(probe.ExitedCleanly());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAndContinueTest,
                         testing::Values(StopCase{"Tstp", SIGTSTP, true},
                                         StopCase{"Stop", SIGSTOP, false}),
                         [](const testing::TestParamInfo<StopCase>& param) {
                           return param.param.name;
                         });

TEST(StopAndContinueTest, AStopWhileATerminationHandlerIsSetStopsAtOnce) {
  // As during the program's start-up: the key wait is not running, so the
  // handler's thread takes the stop request, and the terminal is not in raw
  // input then.
  Probe probe(Probe::Terminal::kPseudoTerminal,
              {"catch", "handler", "print=building\n", "wait", "nohandler", "key", "term"},
              Probe::HangUpSignal::kDefault, Probe::Job::kForeground);
  EXPECT_EQ(probe.NextReply(), "catch 0");
  ASSERT_TRUE(probe.WaitForScreen("building\n"));

  ASSERT_EQ(kill(probe.Pid(), SIGTSTP), 0);
  ASSERT_TRUE(probe.WaitForReport("stopped " + std::to_string(SIGTSTP)));
  probe.Command(ShellCommand::kTakeTerminalBack);
  probe.Command(ShellCommand::kContinueInForeground);
  ASSERT_TRUE(probe.WaitForReport("continued"));

  // The stop request was taken: the key wait does not stop again.
  probe.Go();
  ASSERT_TRUE(probe.WaitForRawInput());
  probe.Type(" ");
  EXPECT_EQ(probe.NextReply(), "key 32");
  EXPECT_EQ(probe.NextReply(), "term 0");
  EXPECT_TRUE(probe.ExitedCleanly());
  EXPECT_EQ(std::count(probe.Reports().begin(), probe.Reports().end(),
                       "stopped " + std::to_string(SIGTSTP)),
            1);
  EXPECT_TRUE(SameSettings(probe.SettingsBefore(), probe.Settings()));
}

}  // namespace
}  // namespace livefir::platform
