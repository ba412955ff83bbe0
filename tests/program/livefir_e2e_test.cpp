// livefir as a user runs it, on ALSA's file plugin with nothing to pace it:
// what it plays, what its terminal shows, which keys end it, how it leaves
// the terminal, how it runs in the background, and what it does when a
// device cannot be opened.
//
// The runs that check no audio read the run's FIFO of whole blocks and then
// starve: unpaced, a program reading a file would otherwise fill the disk at
// hundreds of megabytes a second while the test types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "program/livefir_run.h"
#include "support/reference_filter.h"

namespace livefir::test {
namespace {

// --- A whole run --------------------------------------------------------------

struct SignalCase {
  const char* name;
  std::size_t frames;
  int amplitude;
  std::uint32_t seed;
  std::vector<std::string> args;  // on the command line, which the program ignores
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class UnpacedRunTest : public testing::TestWithParam<SignalCase> {};

TEST_P(UnpacedRunTest, PlaysThreeBlocksOfSilenceThenTheInputFilteredBitExact) {
  const SignalCase& c = GetParam();
  const Samples input = Noise(c.frames, c.amplitude, c.seed);
  RunOptions options;
  options.args = c.args;
  options.inputFile = input;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + kSilenceBytes +
                                     input.size() * sizeof(std::int16_t)));
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0));

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(run.StandardOutput(), "") << "standard output is not the console";
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_TRUE(PlayedFilteredInput(run, input));
  if (const std::string error = run.StandardError(); !error.empty()) {
    std::printf("[ stderr   ] %s", error.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, UnpacedRunTest,
    testing::Values(
        // Clamps often; ends inside a block.
        SignalCase{"FullScaleNoiseEndingInsideABlock", 5 * kFramesPerSecond + 1234, 32767, 1, {}},
        // Never clamps: every sum and truncation, of either sign, shows.
        SignalCase{"QuietNoiseOfWholeBlocks", 25 * kBlockBytes / kFrameBytes, 2000, 2, {}},
        // Less than the first block.
        SignalCase{"ShorterThanABlock", 3000, 20000, 3, {}},
        SignalCase{
            "ArgumentsChangeNothing", 3 * kFramesPerSecond, 32767, 4, {"--help", "-q", "x.wav"}}),
    [](const testing::TestParamInfo<SignalCase>& test) { return std::string(test.param.name); });

// --- Clipping -------------------------------------------------------------------

// The samples the filter clamped to the 16-bit range are counted during the
// run and said on standard error after it, in one line, and nothing is said
// when none were. The signal is followed by blocks of silence, so that all
// the clamping lies in the signal and the 100 frames that echo it.
struct ClippingCase {
  const char* name;
  Samples signal;    // whole blocks
  const char* says;  // after the count; null: nothing is said
};

void PrintTo(const ClippingCase& c, std::ostream* os) { *os << c.name; }

Samples OneLoudSample() {
  Samples signal(2 * kBlockFrames * kChannels, 0);
  signal[kBlockFrames * kChannels + 1] = -32768;  // times the centre tap, 1.7337
  return signal;
}

class ClippingTest : public testing::TestWithParam<ClippingCase> {};

TEST_P(ClippingTest, ClippedSamplesAreReportedOnStandardErrorAfterTheRun) {
  const ClippingCase& c = GetParam();
  Samples input = c.signal;
  input.resize(c.signal.size() + 4 * kBlockFrames * kChannels, 0);
  RunOptions options;
  options.inputFile = input;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  // The signal and the block after it, where its echo lies, are played.
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + kSilenceBytes +
                                     c.signal.size() * sizeof(std::int16_t) + kBlockBytes));
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0));
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));

  const std::size_t clamped = ReferenceClampedCount(input, kChannels);
  const std::string error = run.StandardError();
  if (c.says == nullptr) {
    EXPECT_EQ(clamped, 0U);
    EXPECT_EQ(error, "");
    return;
  }
  // The share depends on how long the program ran on silence, which the
  // test does not know.
  const std::string line = "livefir: " + std::to_string(clamped) + c.says;
  EXPECT_TRUE(error.starts_with(line) && error.ends_with("%)\n") &&
              error.find('\n') == error.size() - 1)
      << error << "expected " << line << "...%)";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ClippingTest,
    testing::Values(ClippingCase{"FullScaleNoise", Noise(2 * kBlockFrames, 32767, 5),
                                 " samples clipped ("},
                    ClippingCase{"OneLoudSample", OneLoudSample(), " sample clipped ("},
                    ClippingCase{"QuietNoise", Noise(2 * kBlockFrames, 4000, 6), nullptr}),
    [](const testing::TestParamInfo<ClippingCase>& test) { return std::string(test.param.name); });

// --- Keys -----------------------------------------------------------------------

TEST(FileDevicesTest, OtherKeysAreReadWithoutEchoAndIgnoredUntilTheSpaceBar) {
  // One key at a time, each typed once the program waits again: between two
  // reads the terminal is cooked, and a key typed then would be echoed by
  // the terminal itself. The control keys would stop, suspend or end a
  // program that left signal keys on.
  const struct {
    const char* name;
    const char* bytes;
  } keys[] = {
      {"letter", "a"},     {"capital", "Q"},
      {"Enter", "\r"},     {"line feed", "\n"},
      {"Tab", "\t"},       {"Backspace", "\x7f"},
      {"Up", "\x1b[A"},    {"Left, keypad mode", "\x1bOD"},
      {"F1", "\x1bOP"},    {"Delete", "\x1b[3~"},
      {"F12", "\x1b[24~"}, {"Ctrl+C", "\x03"},
      {"Ctrl+\\", "\x1c"}, {"Ctrl+Z", "\x1a"},
      {"Ctrl+D", "\x04"},  {"Ctrl+S", "\x13"},
      {"Ctrl+Q", "\x11"},
  };
  LivefirRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  EXPECT_TRUE(RawInput(run.TerminalSettings())) << "while waiting for a key";
  for (const auto& key : keys) {
    run.Type(key.bytes);
    ASSERT_TRUE(run.WaitForKeyWait()) << "after " << key.name;
  }
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0)) << "Ctrl+C raised SIGINT if the status is 130";

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement)) << "a key was echoed";
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
}

TEST(FileDevicesTest, ASpaceTypedBeforeTheProgramStartedEndsItsKeyWait) {
  RunOptions options;
  options.typedAhead = " ";
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.ExitsWith(0));
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
}

// --- The terminal on every way out ----------------------------------------------

struct WayOutCase {
  const char* name;
  std::function<void(LivefirRun&)> end;
  int status;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class WayOutTest : public testing::TestWithParam<WayOutCase> {};

TEST_P(WayOutTest, LeavesTheTerminalAsItFoundIt) {
  const WayOutCase& c = GetParam();
  LivefirRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  ASSERT_TRUE(RawInput(run.TerminalSettings())) << "while waiting for a key";
  c.end(run);
  ASSERT_TRUE(run.ExitsWith(c.status));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOutTest,
    testing::Values(WayOutCase{"SpaceBar", [](LivefirRun& r) { r.PressSpace(); }, 0},
                    WayOutCase{"Interrupt", [](LivefirRun& r) { r.Signal(SIGINT); }, 128 + 2},
                    WayOutCase{"Terminate", [](LivefirRun& r) { r.Signal(SIGTERM); }, 128 + 15},
                    WayOutCase{"HangUp", [](LivefirRun& r) { r.Signal(SIGHUP); }, 128 + 1}),
    [](const testing::TestParamInfo<WayOutCase>& test) { return std::string(test.param.name); });

// --- In the background ----------------------------------------------------------

TEST(FileDevicesTest, InTheBackgroundFiltersLeavesTheTerminalAloneAndEndsOnKill) {
  // As after `livefir &`: the shell keeps the terminal, the program may
  // write to it (no TOSTOP) but must neither set raw input nor stop on
  // SIGTTOU, and the shell's kill %1 ends it as the request does.
  const Samples input = Noise(2 * kFramesPerSecond + 777, 20000, 11);
  RunOptions options;
  options.job = JobPlace::kBackground;
  options.inputFile = input;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + kSilenceBytes +
                                     input.size() * sizeof(std::int16_t)));
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.ExitsWith(128 + SIGTERM));

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_FALSE(run.RawInputSeen()) << "it set raw input from the background";
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_TRUE(PlayedFilteredInput(run, input));
}

// --- A device that cannot be opened ------------------------------------------------

// "default" with one direction of a type that alsa-lib has no plugin for, the
// other the file plugin as usual.
constexpr char kNoCaptureConfig[] = R"(
pcm.!default {
    type asym
    capture.pcm { type no_such_plugin_type }
    playback.pcm {
        type file
        slave.pcm { type null }
        file { @func getenv vars [ ALSA_TEST_OUT ] default "alsa-out.raw" }
        format "raw"
    }
}
)";

constexpr char kNoPlaybackConfig[] = R"(
pcm.!default {
    type asym
    playback.pcm { type no_such_plugin_type }
    capture.pcm {
        type file
        slave.pcm { type null }
        file "/dev/null"
        infile { @func getenv vars [ ALSA_TEST_IN ] default "alsa-in.raw" }
    }
}
)";

// The system's own configuration on a machine without a sound card, as a
// server without sound hardware has it: "default" names card 0, which is
// not there.
constexpr char kNoSoundCardConfig[] = "</usr/share/alsa/alsa.conf>\n";

struct OpenFailureCase {
  const char* name;
  const char* config;  // null: no configuration file at all
  const char* message;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTest : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailureTest, PrintsOnlyItsMessageAndEndsWithoutStreamingOrWaitingForAKey) {
  const OpenFailureCase& c = GetParam();
  // The input FIFO holds a block, which the test keeps open for writing: a
  // recording that started would take it (and then block there), and
  // playback would create the output file when it is set up.
  RunOptions options;
  options.inputBlocks = 1;
  if (c.config != nullptr) {
    options.alsaConfiguration = c.config;
  } else {
    options.withoutAlsaConfiguration = true;
  }
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  EXPECT_TRUE(run.ExitsWithoutKeyWait(1));

  EXPECT_EQ(run.Screen(), OnScreen(c.message));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_EQ(run.UnreadInputBytes(), kBlockBytes) << "the recording started";
  EXPECT_FALSE(fs::exists(run.OutputPath())) << "the playback device was set up";

  // alsa-lib's own lines about the failed open stay off the terminal and
  // standard error: the program's message says it all.
  EXPECT_EQ(run.StandardError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailureTest,
    testing::Values(
        OpenFailureCase{"NoCaptureDevice", kNoCaptureConfig, "Can not open wave in device\n"},
        OpenFailureCase{"NoPlaybackDevice", kNoPlaybackConfig, "Can not open wave out device\n"},
        OpenFailureCase{"NoSoundCard", kNoSoundCardConfig, "Can not open wave in device\n"},
        OpenFailureCase{"NoConfiguration", nullptr, "Can not open wave in device\n"}),
    [](const testing::TestParamInfo<OpenFailureCase>& test) {
      return std::string(test.param.name);
    });

}  // namespace
}  // namespace livefir::test
