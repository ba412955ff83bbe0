// Termination requests that reach the real program at each stage of a run:
// while it is being built, while it announces the stream, inside the key wait
// with the terminal raw, and while it winds down after the space bar.
//
// Once the stream is built, every request must leave the run to end as the
// space bar ends it: the workers wind down, the devices are closed (the output
// file's header is completed only by closing the playback PCM, and what the
// file holds is the filtered input, bit-exact up to the wind-down), and the
// terminal is left exactly as it was. The exit status says what ended the
// run: 128 + the signal's number when a request ended the key wait (or would
// have, had it begun), 0 when the space bar did. A request that comes after
// the space bar finds no key wait left to end and changes nothing.
//
// While the stream is being built, a device open may hang (a sound server
// that does not answer, a plugin waiting for its file): a request then ends
// the program at once, with its status, before anything was announced or the
// terminal touched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "program/livefir_run.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

enum class Stage {
  // The workers run (the capture has read its input), but the announcement
  // cannot reach the terminal: its output is stopped (Ctrl+S) until after the
  // signal.
  kAnnouncing,
  // ReadKey waits with the terminal in raw input.
  kKeyWait,
  // The space bar was read; the program is held in the close of its capture
  // device until after the signal.
  kWindingDown,
};

struct SignalCase {
  const char* name;
  int signalNumber;
  Stage stage;
  int exitStatus;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, EndsTheRunCleanlyWithTheStatusOfTheRequest) {
  const SignalCase& c = GetParam();
  RunOptions options;
  options.stopTerminalOutput = c.stage == Stage::kAnnouncing;
  options.holdCaptureClose = c.stage == Stage::kWindingDown;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());

  switch (c.stage) {
    case Stage::kAnnouncing:
      ASSERT_TRUE(run.WaitForFirstCapture());
      run.Signal(c.signalNumber);
      run.ResumeTerminalOutput();
      break;
    case Stage::kKeyWait:
      ASSERT_TRUE(run.WaitForAnnouncement());
      ASSERT_TRUE(run.WaitForKeyWait());
      run.Signal(c.signalNumber);
      ASSERT_TRUE(run.WaitForCookedInput());
      break;
    case Stage::kWindingDown:
      ASSERT_TRUE(run.WaitForAnnouncement());
      ASSERT_TRUE(run.WaitForKeyWait());
      run.PressSpace();
      ASSERT_TRUE(run.WaitForHold());
      run.Signal(c.signalNumber);
      run.ReleaseHold();
      break;
  }
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), c.exitStatus) << DescribeExit(run.ExitStatus());
  // The announcement, whole and alone: the stream was built and started, and
  // nothing failed.
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  // A request that came before the key wait ends it before the terminal is
  // touched.
  EXPECT_EQ(run.RawInputSeen(), c.stage == Stage::kKeyWait || c.stage == Stage::kWindingDown);
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_TRUE(ClosedAndConsistent(run));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SignalTest,
    testing::Values(SignalCase{"SigintWhileAnnouncing", SIGINT, Stage::kAnnouncing, 128 + SIGINT},
                    SignalCase{"SigtermWhileAnnouncing", SIGTERM, Stage::kAnnouncing,
                               128 + SIGTERM},
                    SignalCase{"SighupWhileAnnouncing", SIGHUP, Stage::kAnnouncing, 128 + SIGHUP},
                    SignalCase{"SigintInTheKeyWait", SIGINT, Stage::kKeyWait, 128 + SIGINT},
                    SignalCase{"SigtermInTheKeyWait", SIGTERM, Stage::kKeyWait, 128 + SIGTERM},
                    SignalCase{"SighupInTheKeyWait", SIGHUP, Stage::kKeyWait, 128 + SIGHUP},
                    SignalCase{"SigintAfterTheSpaceBar", SIGINT, Stage::kWindingDown, 0},
                    SignalCase{"SigtermAfterTheSpaceBar", SIGTERM, Stage::kWindingDown, 0},
                    SignalCase{"SighupAfterTheSpaceBar", SIGHUP, Stage::kWindingDown, 0}),
    [](const testing::TestParamInfo<SignalCase>& test) { return test.param.name; });

// Any other signal whose default action ends the process (a crash, an
// abort, SIGQUIT from Ctrl+\\ in another program's terminal, a user signal
// nobody meant for livefir) still ends it by that signal, as its default
// action would, but only once the terminal is as it was before raw input.
struct FatalSignalCase {
  int signalNumber;
  bool toAWorker;  // sent to one worker thread, as a fault in it would be
};

std::string FatalSignalName(const FatalSignalCase& c) {
  std::string name;
  if (c.signalNumber == SIGRTMAX) {
    name = "SIGRTMAX";
  } else if (c.signalNumber >= SIGRTMIN) {
    name = "SIGRTMIN" + std::to_string(c.signalNumber - SIGRTMIN);
  } else {
    name = std::string("SIG") + sigabbrev_np(c.signalNumber);
  }
  return c.toAWorker ? name + "ToAWorker" : name;
}

void PrintTo(const FatalSignalCase& c, std::ostream* os) { *os << FatalSignalName(c); }

// A thread of the program other than the main thread.
pid_t AWorkerThread(pid_t pid) {
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (tid != pid) return tid;
  }
  return -1;
}

bool AtItsDefaultAction(int signalNumber) {
  struct sigaction current {};
  return sigaction(signalNumber, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

class FatalSignalTest : public testing::TestWithParam<FatalSignalCase> {};

TEST_P(FatalSignalTest, InTheKeyWaitRestoresTheTerminalAndEndsByThatSignal) {
  const FatalSignalCase& c = GetParam();
  // A sanitizer's own handler (SIGSEGV, SIGBUS, SIGFPE) comes before
  // livefir's; the program, built the same way, has it too.
  if (!AtItsDefaultAction(c.signalNumber)) GTEST_SKIP() << "the signal has a handler here";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds an asynchronous signal back until the thread it
  // was sent to next calls into the C library, which a worker blocked in a
  // system call that it does not intercept never does.
  if (c.toAWorker) GTEST_SKIP() << "ThreadSanitizer delays signals to a blocked thread";
#endif
  // No core files from the signals that dump one.
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  core.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);

  LivefirRun run(RunOptions{});
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  ASSERT_TRUE(run.WaitForKeyWait());
  if (c.toAWorker) {
    const pid_t worker = AWorkerThread(run.Pid());
    ASSERT_GT(worker, 0);
    ASSERT_EQ(syscall(SYS_tgkill, run.Pid(), worker, c.signalNumber), 0) << std::strerror(errno);
    run.KeepFeeding();
  } else {
    run.Signal(c.signalNumber);
  }
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), -c.signalNumber) << DescribeExit(run.ExitStatus());
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(run.StandardError(), "");
}

std::vector<FatalSignalCase> FatalSignalCases() {
  std::vector<FatalSignalCase> cases;
  for (const int signalNumber :
       {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
        SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS}) {
    cases.push_back({signalNumber, false});
  }
  cases.push_back({SIGRTMIN, false});
  cases.push_back({SIGRTMAX, false});
  cases.push_back({SIGSEGV, true});
  cases.push_back({SIGABRT, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest, testing::ValuesIn(FatalSignalCases()),
                         [](const testing::TestParamInfo<FatalSignalCase>& test) {
                           return FatalSignalName(test.param);
                         });

// A request while the capture device's open hangs ends the program within a
// second.
constexpr std::chrono::seconds kStartUpGuard{5};

enum class Hang {
  kInputWithheld,  // the file plugin waits for a writer of its input FIFO
  kServerStopped,  // the pulse plugin waits for a sound server that is stopped
};

struct StartUpCase {
  const char* name;
  int signalNumber;
  Hang hang;
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

class StartUpRequestTest : public testing::TestWithParam<StartUpCase> {};

TEST_P(StartUpRequestTest, WhileADeviceOpenHangsEndsTheProgramAtOnce) {
  const StartUpCase& c = GetParam();
  RunOptions options;
  options.withholdInput = c.hang == Hang::kInputWithheld;
  if (c.hang == Hang::kServerStopped) {
    if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
    options.clock = Clock::kSoundServer;
  }
  LivefirRun run(options);
  // Ended before the run's folder, which holds the server's, is removed.
  SoundServer pulse;
  if (c.hang == Hang::kServerStopped) {
    ASSERT_TRUE(pulse.Start(ServerKind::kPulseAudio, run.Dir() / "pulse", "paced"));
    run.UseSoundServer(pulse.AlsaClientEnvironment());
    pulse.Pause();
  }
  ASSERT_NO_FATAL_FAILURE(run.Start());
  // alsa-lib reads its configuration inside the capture open, after the
  // program has taken over the termination signals; the open then hangs.
  ASSERT_TRUE(run.WaitForConfigurationRead());
  run.Signal(c.signalNumber);
  ASSERT_TRUE(run.WaitForExit(kStartUpGuard));
  pulse.Resume();

  EXPECT_EQ(run.ExitStatus(), 128 + c.signalNumber) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.Screen(), "") << "construction finished although a device open hung";
  EXPECT_FALSE(run.RawInputSeen());
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_EQ(run.StandardError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StartUpRequestTest,
    testing::Values(StartUpCase{"SigintInputWithheld", SIGINT, Hang::kInputWithheld},
                    StartUpCase{"SigtermInputWithheld", SIGTERM, Hang::kInputWithheld},
                    StartUpCase{"SighupInputWithheld", SIGHUP, Hang::kInputWithheld},
                    StartUpCase{"SigintServerStopped", SIGINT, Hang::kServerStopped},
                    StartUpCase{"SigtermServerStopped", SIGTERM, Hang::kServerStopped}),
    [](const testing::TestParamInfo<StartUpCase>& test) { return test.param.name; });

// Further requests while the program winds down (an impatient second Ctrl+C,
// a service manager's SIGTERM after SIGINT) change nothing: no crash, the
// status of what ended the run, the terminal restored, the output whole.
struct SecondRequestCase {
  const char* name;
  int first;   // what ends the key wait: a signal, or 0 for the space bar
  int second;  // sent twice while the program winds down
  int exitStatus;
};

void PrintTo(const SecondRequestCase& c, std::ostream* os) { *os << c.name; }

class SecondRequestTest : public testing::TestWithParam<SecondRequestCase> {};

TEST_P(SecondRequestTest, WhileWindingDownChangesNothing) {
  const SecondRequestCase& c = GetParam();
  RunOptions options;
  options.holdCaptureClose = true;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  ASSERT_TRUE(run.WaitForKeyWait());
  if (c.first == 0) {
    run.PressSpace();
  } else {
    run.Signal(c.first);
  }
  ASSERT_TRUE(run.WaitForHold());
  run.Signal(c.second);
  run.Signal(c.second);
  run.ReleaseHold();
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), c.exitStatus) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_TRUE(ClosedAndConsistent(run));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SecondRequestTest,
    testing::Values(SecondRequestCase{"SigintThenSigint", SIGINT, SIGINT, 128 + SIGINT},
                    SecondRequestCase{"SigtermThenSigint", SIGTERM, SIGINT, 128 + SIGTERM},
                    SecondRequestCase{"SighupThenSigterm", SIGHUP, SIGTERM, 128 + SIGHUP},
                    SecondRequestCase{"SpaceThenSigint", 0, SIGINT, 0}),
    [](const testing::TestParamInfo<SecondRequestCase>& test) { return test.param.name; });

// Closing the terminal (its window, an ssh session) during the key wait hangs
// it up: the kernel sends SIGHUP and the terminal cannot be read any more.
// The run ends as on SIGHUP, without a hang and with its output closed.
TEST(TerminalHangUpTest, DuringTheKeyWaitEndsTheRunAsSighupDoes) {
  LivefirRun run(RunOptions{});
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  ASSERT_TRUE(run.WaitForKeyWait());
  run.KeepFeeding();
  run.HangUp();
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitStatus(), 128 + SIGHUP) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_TRUE(ClosedAndConsistent(run));
}

}  // namespace
}  // namespace livefir::test
