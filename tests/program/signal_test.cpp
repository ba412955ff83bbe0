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

#include <csignal>
#include <ostream>

#include "program/livefir_run.h"
#include "support/pulse_daemon.h"

namespace livefir::faults {
namespace {

using testing_support::HavePulseAudio;
using testing_support::PulseDaemon;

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
      ASSERT_TRUE(run.WaitForScreen(kAnnouncement));
      ASSERT_TRUE(run.WaitForRawInput());
      run.Signal(c.signalNumber);
      ASSERT_TRUE(run.WaitForCookedInput());
      break;
    case Stage::kWindingDown:
      ASSERT_TRUE(run.WaitForScreen(kAnnouncement));
      ASSERT_TRUE(run.WaitForRawInput());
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
  EXPECT_EQ(run.Screen(), kAnnouncement);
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
  PulseDaemon pulse;
  if (c.hang == Hang::kServerStopped) {
    if (!HavePulseAudio()) GTEST_SKIP() << "pulseaudio is not installed";
    options.clock = Clock::kSoundServer;
  }
  LivefirRun run(options);
  if (c.hang == Hang::kServerStopped) {
    ASSERT_TRUE(pulse.Start(run.Dir() / "pulse"));
    run.UseSoundServer(pulse.ClientEnvironment());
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
  ASSERT_TRUE(run.WaitForScreen(kAnnouncement));
  ASSERT_TRUE(run.WaitForRawInput());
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
  EXPECT_EQ(run.Screen(), kAnnouncement);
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
  ASSERT_TRUE(run.WaitForScreen(kAnnouncement));
  ASSERT_TRUE(run.WaitForRawInput());
  run.KeepFeeding();
  run.HangUp();
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitStatus(), 128 + SIGHUP) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_TRUE(ClosedAndConsistent(run));
}

}  // namespace
}  // namespace livefir::faults
