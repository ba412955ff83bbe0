// livefir as a user runs it, on ALSA's file plugin with nothing to pace it:
// what it plays, what its terminal shows, which keys end it, how it leaves
// the terminal, how it runs in the background, and what it does when a
// device cannot be opened.
//
// The runs that check no audio play into /dev/null: unpaced, the program
// would otherwise fill the disk at hundreds of megabytes a second while the
// test types.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "program/e2e_support.h"
#include "support/reference_filter.h"

namespace livefir::e2e {
namespace {

class FileDevicesTest : public testing::Test {
 protected:
  // For the runs that check no audio: a block of input, read again and again
  // past its end, and the output thrown away.
  Environment Throwaway() {
    WriteSamples(in, Noise(kBlockBytes / kFrameBytes, 10000, 7));
    return FileDevices(config, in, "/dev/null");
  }

  TempDir dir;
  const fs::path config = dir / "asound.conf";
  const fs::path in = dir / "in.raw";
  const fs::path out = dir / "out.raw";
};

// --- A whole run --------------------------------------------------------------

struct SignalCase {
  const char* name;
  std::size_t frames;
  int amplitude;
  std::uint32_t seed;
  std::vector<std::string> args;  // on the command line, which the program ignores
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class UnpacedRunTest : public FileDevicesTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(UnpacedRunTest, PlaysThreeBlocksOfSilenceThenTheInputFilteredBitExact) {
  const SignalCase& c = GetParam();
  const Samples input = Noise(c.frames, c.amplitude, c.seed);
  WriteSamples(in, input);

  RunningProgram program(dir.Path(), FileDevices(config, in, out), {}, c.args);
  ASSERT_TRUE(program.WaitForKeyWait());
  ASSERT_TRUE(
      program.WaitForFileSize(out, kSilenceBytes + input.size() * sizeof(std::int16_t), kWatchdog));
  program.Type(" ");
  ASSERT_TRUE(program.ExitsWith(0));

  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(program.StandardOutput(), "") << "standard output is not the console";
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  EXPECT_TRUE(PlayedFilteredInput(out, input));
  if (const std::string error = program.StandardError(); !error.empty()) {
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
TEST_F(FileDevicesTest, ClippedSamplesAreReportedOnStandardErrorAfterTheRun) {
  constexpr std::size_t kBlockFrames = kBlockBytes / kFrameBytes;
  const auto loudSample = [] {
    Samples signal(2 * kBlockFrames * kChannels, 0);
    signal[kBlockFrames * kChannels + 1] = -32768;  // times the centre tap, 1.7337
    return signal;
  };
  const struct {
    const char* name;
    Samples signal;  // whole blocks
    const char* says;
  } cases[] = {
      {"full-scale noise", Noise(2 * kBlockFrames, 32767, 5), " samples clipped ("},
      {"one loud sample", loudSample(), " sample clipped ("},
      {"quiet noise", Noise(2 * kBlockFrames, 4000, 6), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples input = c.signal;
    input.resize(c.signal.size() + 4 * kBlockFrames * kChannels, 0);
    WriteSamples(in, input);
    RunningProgram program(dir.Path(), FileDevices(config, in, out));
    ASSERT_TRUE(program.WaitForKeyWait());
    // The signal and the block after it, where its echo lies, are played.
    ASSERT_TRUE(program.WaitForFileSize(
        out, kSilenceBytes + c.signal.size() * sizeof(std::int16_t) + kBlockBytes, kWatchdog));
    program.Type(" ");
    ASSERT_TRUE(program.ExitsWith(0));
    EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));

    const std::size_t clamped = test::ReferenceClampedCount(input, kChannels);
    const std::string error = program.StandardError();
    if (c.says == nullptr) {
      EXPECT_EQ(clamped, 0U);
      EXPECT_EQ(error, "");
      continue;
    }
    // The share depends on how long the program ran on silence, which the
    // test does not know.
    const std::string line = "livefir: " + std::to_string(clamped) + c.says;
    EXPECT_TRUE(error.starts_with(line) && error.ends_with("%)\n") &&
                error.find('\n') == error.size() - 1)
        << error << "expected " << line << "...%)";
  }
}

// --- Keys -----------------------------------------------------------------------

TEST_F(FileDevicesTest, OtherKeysAreReadWithoutEchoAndIgnoredUntilTheSpaceBar) {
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
  RunningProgram program(dir.Path(), Throwaway());
  ASSERT_TRUE(program.WaitForKeyWait());
  EXPECT_TRUE(RawInput(program.Settings())) << "while waiting for a key";
  for (const auto& key : keys) {
    program.Type(key.bytes);
    ASSERT_TRUE(program.WaitForKeyWait()) << "after " << key.name;
  }
  program.Type(" ");
  ASSERT_TRUE(program.ExitsWith(0)) << "Ctrl+C raised SIGINT if the status is 130";

  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement)) << "a key was echoed";
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
}

TEST_F(FileDevicesTest, ASpaceTypedBeforeTheProgramStartedEndsItsKeyWait) {
  RunningProgram program(dir.Path(), Throwaway(), " ");
  ASSERT_TRUE(program.ExitsWith(0));
  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
}

// --- The terminal on every way out ----------------------------------------------

struct WayOutCase {
  const char* name;
  std::function<void(RunningProgram&)> end;
  int status;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class WayOutTest : public FileDevicesTest, public testing::WithParamInterface<WayOutCase> {};

TEST_P(WayOutTest, LeavesTheTerminalAsItFoundIt) {
  const WayOutCase& c = GetParam();
  RunningProgram program(dir.Path(), Throwaway());
  ASSERT_TRUE(program.WaitForKeyWait());
  ASSERT_TRUE(RawInput(program.Settings())) << "while waiting for a key";
  c.end(program);
  ASSERT_TRUE(program.ExitsWith(c.status));
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOutTest,
    testing::Values(WayOutCase{"SpaceBar", [](RunningProgram& p) { p.Type(" "); }, 0},
                    WayOutCase{"Interrupt", [](RunningProgram& p) { p.Signal(SIGINT); }, 128 + 2},
                    WayOutCase{"Terminate", [](RunningProgram& p) { p.Signal(SIGTERM); }, 128 + 15},
                    WayOutCase{"HangUp", [](RunningProgram& p) { p.Signal(SIGHUP); }, 128 + 1}),
    [](const testing::TestParamInfo<WayOutCase>& test) { return std::string(test.param.name); });

// --- In the background ----------------------------------------------------------

TEST_F(FileDevicesTest, InTheBackgroundFiltersLeavesTheTerminalAloneAndEndsOnKill) {
  // As after `livefir &`: the shell keeps the terminal, the program may
  // write to it (no TOSTOP) but must neither set raw input nor stop on
  // SIGTTOU, and the shell's kill %1 ends it as the request does.
  const Samples input = Noise(2 * kFramesPerSecond + 777, 20000, 11);
  WriteSamples(in, input);

  RunningProgram program(dir.Path(), FileDevices(config, in, out), {}, {},
                         test::JobPlace::kBackground);
  ASSERT_TRUE(
      program.WaitForFileSize(out, kSilenceBytes + input.size() * sizeof(std::int16_t), kWatchdog));
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.ExitsWith(128 + SIGTERM));

  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_FALSE(program.EverWaitedForAKey()) << "it set raw input from the background";
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  EXPECT_TRUE(PlayedFilteredInput(out, input));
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

class OpenFailureTest : public FileDevicesTest,
                        public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, PrintsOnlyItsMessageAndEndsWithoutStreamingOrWaitingForAKey) {
  const OpenFailureCase& c = GetParam();
  // The input is a FIFO holding a few bytes, which the test keeps open for
  // writing: a recording that started would take them (and then block
  // there), and playback would create the output file when it is set up.
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0) << std::strerror(errno);
  const int fifo = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0) << std::strerror(errno);
  const std::string unread(4096, 'x');
  ASSERT_EQ(write(fifo, unread.data(), unread.size()), static_cast<ssize_t>(unread.size()));
  Environment env = FileDevices(config, in, out);
  if (c.config != nullptr) {
    WriteText(config, c.config);
  } else {
    fs::remove(config);
  }

  RunningProgram program(dir.Path(), env);
  EXPECT_TRUE(program.ExitsWithoutKeyWait(1));

  EXPECT_EQ(program.Screen(), OnScreen(c.message));
  EXPECT_EQ(program.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  std::string left(unread.size() + 1, '\0');
  const ssize_t got = read(fifo, left.data(), left.size());
  EXPECT_EQ(got, static_cast<ssize_t>(unread.size())) << "the recording started";
  EXPECT_FALSE(fs::exists(out)) << "the playback device was set up";
  close(fifo);

  // alsa-lib's own lines about the failed open stay off the terminal and
  // standard error: the program's message says it all.
  EXPECT_EQ(program.StandardError(), "");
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
}  // namespace livefir::e2e
