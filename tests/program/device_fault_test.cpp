// Device faults in the real program, through the real ALSA library and the
// real backend: xruns and lost devices injected into snd_pcm_readi and
// snd_pcm_writei by a preloaded shim (fault_shim.cpp), and a sound server
// that dies mid-stream.
//
// An xrun is recovered and counted, the stream goes on with nothing lost or
// repeated, and the program reports the count when it ends. A device that is
// gone winds the workers down by themselves; the key wait goes on (a failure
// during the run does not end it), and once it ends the program exits with
// status 1, its devices closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include "program/livefir_run.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

// Blocks in the input FIFO at the start. The program plays them as three
// blocks of silence and then one block fewer than it was given: the filter
// hands a block on only once the next one has arrived.
constexpr std::size_t kInputBlocks = 10;
constexpr std::uint64_t kSilenceFrames = 3 * kBlockFrames;
constexpr std::uint64_t kPlayedFrames = (kInputBlocks + 2) * kBlockFrames;

std::string At(std::uint64_t frames) { return std::to_string(frames); }

// ---------------------------------------------------------------------------
// Xruns: the program streams its whole input through them.

struct XrunCase {
  const char* name;
  std::string faults;
  int xruns;
};

void PrintTo(const XrunCase& c, std::ostream* os) { *os << c.name; }

class XrunTest : public testing::TestWithParam<XrunCase> {};

TEST_P(XrunTest, IsRecoveredAndCountedAndTheStreamGoesOnIntact) {
  const XrunCase& c = GetParam();
  RunOptions options;
  options.inputBlocks = kInputBlocks;
  options.faults = c.faults;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  ASSERT_TRUE(run.WaitForFaults(c.xruns));
  // Every fault lies well inside the first block played after them: the
  // stream went on past all of them.
  ASSERT_TRUE(run.WaitForInputConsumed());
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + (kPlayedFrames - kBlockFrames) * 4));
  run.PressSpace();
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), 0) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.StandardError(), "livefir: " + std::to_string(c.xruns) +
                                     (c.xruns == 1 ? " xrun" : " xruns") + " recovered\n");
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_TRUE(ClosedAndConsistent(run));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, XrunTest,
    testing::Values(XrunCase{"CaptureOverrun", "readi:EPIPE@10000", 1},
                    XrunCase{"PlaybackUnderrun", "writei:EPIPE@" + At(kSilenceFrames + 10000), 1},
                    XrunCase{"SuspendedBothWays",
                             "readi:ESTRPIPE@20000,writei:ESTRPIPE@" + At(kSilenceFrames + 20000),
                             2},
                    // Back to back (the first transfer after a recovery fails again), on a
                    // block's first frame, and both ways at once.
                    XrunCase{"ManyBothWays",
                             "readi:EPIPE@5000,readi:EPIPE@5000,readi:EPIPE@" +
                                 At(2 * kBlockFrames) + ",writei:EPIPE@" + At(kSilenceFrames) +
                                 ",writei:EPIPE@" + At(kSilenceFrames + 30000),
                             5}),
    [](const testing::TestParamInfo<XrunCase>& test) { return test.param.name; });

// ---------------------------------------------------------------------------
// Lost devices: from a frame on, every transfer fails. The faults lie past
// the initial input, so they fire only once the test feeds more, after it
// has taken note of the program's threads.

constexpr char kWaveInFailed[] = "livefir: wave in device failed\n";
constexpr char kWaveOutFailed[] = "livefir: wave out device failed\n";

struct LostDeviceCase {
  const char* name;
  std::string faults;
  Terminal terminal;
  const char* report;  // on standard error after the run
};

void PrintTo(const LostDeviceCase& c, std::ostream* os) { *os << c.name; }

class LostDeviceTest : public testing::TestWithParam<LostDeviceCase> {};

TEST_P(LostDeviceTest, WindsTheWorkersDownAndEndsWithStatusOne) {
  const LostDeviceCase& c = GetParam();
  RunOptions options;
  options.inputBlocks = kInputBlocks;
  options.faults = c.faults;
  options.terminal = c.terminal;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  const bool terminal = c.terminal == Terminal::kPseudoTerminal;
  ASSERT_TRUE(run.WaitForAnnouncement());
  if (!run.WatchThreads()) GTEST_SKIP() << "this kernel has no pidfds for single threads";
  ASSERT_TRUE(run.WaitForInputConsumed());

  run.KeepFeeding();
  ASSERT_TRUE(run.WaitForFaults(1));
  if (terminal) {
    // Capture, filter and playback workers end; the devices' driver threads
    // stay until the devices are closed. The key wait goes on, so that the
    // user sees the report.
    ASSERT_TRUE(run.WaitForThreadsToEnd(3));
    EXPECT_TRUE(run.Running()) << "a failure during the run ended the key wait";
    run.PressSpace();
  }
  // With no terminal nobody could press the key: the failure ends the run by
  // itself, so that a service manager sees it.
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitStatus(), 1) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.StandardError(), (terminal ? "" : std::string(kAnnouncement)) + c.report);
  if (terminal) {
    EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
    EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  }
  EXPECT_TRUE(ClosedAndConsistent(run));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostDeviceTest,
    testing::Values(LostDeviceCase{"CaptureGone",
                                   "readi:ENODEV@" + At(kInputBlocks* kBlockFrames + 1000) + "+",
                                   Terminal::kPseudoTerminal, kWaveInFailed},
                    LostDeviceCase{"PlaybackGone",
                                   "writei:ENODEV@" + At(kPlayedFrames + 1000) + "+",
                                   Terminal::kPseudoTerminal, kWaveOutFailed},
                    LostDeviceCase{"CaptureIoErrorWithoutTerminal",
                                   "readi:EIO@" + At(kInputBlocks* kBlockFrames + 1000) + "+",
                                   Terminal::kNone, kWaveInFailed},
                    LostDeviceCase{"PlaybackGoneWithoutTerminal",
                                   "writei:ENODEV@" + At(kPlayedFrames + 1000) + "+",
                                   Terminal::kNone, kWaveOutFailed}),
    [](const testing::TestParamInfo<LostDeviceCase>& test) { return test.param.name; });

// ---------------------------------------------------------------------------
// A lost device for real: the sound server behind both PCMs is killed while
// the program streams through it in real time.

// The program paced by a private PulseAudio daemon, streaming: the stream is
// announced.
class OnPulseDaemon : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(pulse.Start(ServerKind::kPulseAudio, run.Dir() / "pulse", "paced"));
    run.UseSoundServer(pulse.AlsaClientEnvironment());
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.WaitForAnnouncement());
  }

  static RunOptions Paced() {
    RunOptions options;
    options.clock = Clock::kSoundServer;
    options.inputBlocks = 50;  // 10 s: more than the run reads
    return options;
  }

  LivefirRun run{Paced()};
  SoundServer pulse;
};

class LostSoundServerTest : public OnPulseDaemon {};

TEST_F(LostSoundServerTest, MidStreamWindsTheWorkersDownAndEndsWithStatusOne) {
  if (!run.WatchThreads()) GTEST_SKIP() << "this kernel has no pidfds for single threads";
  // Mid-stream: past the silence, filtered audio is being played.
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + 5 * kBlockBytes));

  pulse.Kill();
  ASSERT_TRUE(run.WaitForThreadsToEnd(3));
  EXPECT_TRUE(run.Running()) << "a failure during the run ended the key wait";
  run.PressSpace();
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), 1) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  // Only the program speaks (the pulse plugin's own report of the lost
  // connection is kept quiet), and an underrun recovered just before the
  // server went is counted. The program reports the device whose failure
  // ended the stream: one of them or both, as the server's end reached them.
  std::string said = run.StandardError();
  if (const std::size_t end = said.find(" recovered\n");
      said.starts_with("livefir: ") && end != std::string::npos && end < said.find('\n')) {
    said.erase(0, said.find('\n') + 1);
  }
  EXPECT_THAT(said, testing::AnyOf(std::string(kWaveInFailed), std::string(kWaveOutFailed),
                                   std::string(kWaveInFailed) + kWaveOutFailed));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_TRUE(ClosedAndConsistent(run));
}

// ---------------------------------------------------------------------------
// A sound server that stops answering mid-stream (stopped, as a hung server
// would be): stopping the devices blocks their driver threads inside the pulse
// plugin. The program still ends soon after the space bar or a termination
// request, names the devices that did not stop, and leaves the terminal as it
// was.

constexpr char kWaveInStuck[] = "livefir: wave in device did not stop\n";
constexpr char kWaveOutStuck[] = "livefir: wave out device did not stop\n";

// Several times the three seconds within which the program promises to end.
constexpr std::chrono::seconds kShutdownGuard{12};

struct StalledServerCase {
  const char* name;
  int signalNumber;  // what ends the key wait: a signal, or 0 for the space bar
  int exitStatus;
};

void PrintTo(const StalledServerCase& c, std::ostream* os) { *os << c.name; }

class StalledServerTest : public OnPulseDaemon,
                          public testing::WithParamInterface<StalledServerCase> {};

TEST_P(StalledServerTest, MidStreamTheProgramStillEndsAndNamesTheDevices) {
  const StalledServerCase& c = GetParam();
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + 3 * kBlockBytes));

  pulse.Pause();
  if (c.signalNumber == 0) {
    run.PressSpace();
  } else {
    run.Signal(c.signalNumber);
  }
  ASSERT_TRUE(run.WaitForExit(kShutdownGuard));
  pulse.Resume();

  EXPECT_EQ(run.ExitStatus(), c.exitStatus) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  // Both PCMs go through the stopped server, so neither can stop.
  EXPECT_EQ(run.StandardError(), std::string(kWaveInStuck) + kWaveOutStuck);
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledServerTest,
                         testing::Values(StalledServerCase{"SpaceBar", 0, 1},
                                         StalledServerCase{"Sigterm", SIGTERM, 128 + SIGTERM},
                                         StalledServerCase{"Sighup", SIGHUP, 128 + SIGHUP}),
                         [](const testing::TestParamInfo<StalledServerCase>& test) {
                           return test.param.name;
                         });

}  // namespace
}  // namespace livefir::test
