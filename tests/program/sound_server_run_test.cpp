// livefir on a desktop's sound server, as most users run it: a private
// PulseAudio or PipeWire server with two null sinks, a noise played into
// "src" (whose monitor is the default source) with pacat, and the default
// sink "out" recorded from its monitor with parec. The server's clock paces
// the run; every wait is for the terminal, a file or a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "program/livefir_run.h"
#include "support/reference_filter.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

constexpr std::uintmax_t kBytesPerSecond = kFramesPerSecond * kFrameBytes;

// Blocks until done() holds, looking each time `file`'s folder changes
// (inotify); fails once `watchdog` has passed without that.
template <typename Done>
testing::AssertionResult WaitForFile(const fs::path& file, const char* what, Done done,
                                     std::chrono::milliseconds watchdog) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return testing::AssertionFailure() << "inotify_init1 failed";
  if (inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MODIFY) < 0) {
    close(watch);
    return testing::AssertionFailure() << "inotify_add_watch failed";
  }
  const auto deadline = std::chrono::steady_clock::now() + watchdog;
  for (;;) {
    // The watch is in place before each look, so no write goes unnoticed.
    if (done()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{watch, POLLIN, 0};
    const int woken = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (woken == 0) {
      close(watch);
      return testing::AssertionFailure() << file << " did not " << what;
    }
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    if (woken < 0 && errno != EINTR) {
      close(watch);
      return testing::AssertionFailure() << "poll failed";
    }
  }
  close(watch);
  return testing::AssertionSuccess();
}

class SoundServerRun : public testing::Test {
 protected:
  testing::AssertionResult StartServer(ServerKind kind, const std::string& layout = "sinks") {
    if (!HaveServer(kind)) return testing::AssertionFailure() << "not installed";
    fs::create_directories(dir / "server");
    return server.Start(kind, dir / "server", layout);
  }

  // ALSA's "default" is the run's file plugin, reading `input`, so that a
  // run that took ALSA shows; the server's settings come on top.
  RunOptions WithServer(const Samples& input) {
    RunOptions options;
    options.inputFile = input;
    options.environment = server.ClientEnvironment();
    return options;
  }

  // pacat playing `input` into "src", parec recording "out.monitor".
  void PlayAndRecord(const Samples& input) {
    WriteSamples(dir / "noise.raw", input);
    const std::vector<std::string> raw = {"--raw", "--format=s16le", "--rate=44100",
                                          "--channels=2"};
    // pacat asks for 2 s of latency by default, and a null sink renders in
    // pieces that long: its monitor, the program's source, then delivers
    // bursts of blocks at once, which leave the output no slack. A short
    // latency makes the source as steady as a sound card.
    std::vector<std::string> pacat = {"pacat", "--device=src", "--latency-msec=50"};
    std::vector<std::string> parec = {"parec", "--device=out.monitor"};
    pacat.insert(pacat.end(), raw.begin(), raw.end());
    parec.insert(parec.end(), raw.begin(), raw.end());
    player.emplace(pacat, server.ClientEnvironment(), dir / "noise.raw", fs::path());
    recorder.emplace(parec, server.ClientEnvironment(), fs::path(), recorded);
    ASSERT_TRUE(player->Started() && recorder->Started());
  }

  // Waits until the recording has grown by `seconds` of audio: that much of
  // the server's time has passed, whatever the program does.
  testing::AssertionResult ServerTimePasses(LivefirRun& run, double seconds) {
    return run.WaitForFileGrowth(recorded, static_cast<std::uintmax_t>(seconds * kBytesPerSecond));
  }

  TempDir dir;
  const fs::path recorded = dir / "recorded.raw";
  SoundServer server;
  std::optional<BackgroundClient> player;
  std::optional<BackgroundClient> recorder;
};

// --- Faults of the server, and of the program's own pace -----------------------------

enum class Event {
  kNone,             // the devices cannot be opened
  kStopServer,       // mid-stream, SIGSTOP
  kStopServerEarly,  // SIGSTOP before the program starts, for good
  kStallProgram,     // the program itself stands still (SIGSTOP) for a while
};

struct FaultCase {
  const char* name;
  const char* layout;
  Event event;
  int status;
  // What the program says on standard error, as a pattern; the screen shows
  // `screen`.
  const char* error;
  const char* screen;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SoundServerFaultTest : public SoundServerRun,
                             public testing::WithParamInterface<FaultCase> {};

TEST_P(SoundServerFaultTest, EndsAsTheUserExpects) {
  const FaultCase& c = GetParam();
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  ASSERT_TRUE(StartServer(ServerKind::kPulseAudio, c.layout));
  if (std::string(c.layout) == "sinks") {
    ASSERT_NO_FATAL_FAILURE(PlayAndRecord(Noise(30 * kFramesPerSecond, 8000, 5)));
  }
  if (c.event == Event::kStopServerEarly) server.Pause();

  // Should ALSA be taken, it reads 10 s of this.
  LivefirRun run(WithServer(Noise(10 * kFramesPerSecond, 8000, 3)));
  ASSERT_NO_FATAL_FAILURE(run.Start());
  if (c.event == Event::kNone || c.event == Event::kStopServerEarly) {
    // Within the watchdog: the program's start is bounded even when the
    // server never answers.
    EXPECT_TRUE(run.ExitsWithoutKeyWait(c.status));
    server.Resume();
  } else {
    ASSERT_TRUE(run.WaitForKeyWait());
    // Mid-stream: the devices have been streaming for a while.
    ASSERT_TRUE(ServerTimePasses(run, 1.0));
    switch (c.event) {
      case Event::kStopServer:
        server.Pause();
        break;
      case Event::kStallProgram:
        run.Signal(SIGSTOP);
        // Long enough that the playback runs dry and the capture piles up.
        EXPECT_TRUE(ServerTimePasses(run, 1.5));
        run.Signal(SIGCONT);
        // The stream goes on.
        EXPECT_TRUE(ServerTimePasses(run, 1.0));
        break;
      default:
        break;
    }
    run.PressSpace();
    EXPECT_TRUE(run.ExitsWith(c.status));
    server.Resume();
  }
  EXPECT_EQ(run.Screen(), OnScreen(c.screen));
  EXPECT_THAT(run.StandardError(), testing::MatchesRegex(c.error));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  // A server that took the connection, answering or not, is the run's
  // backend: ALSA's default would lead to it again through its plug-in.
  EXPECT_FALSE(fs::exists(run.OutputPath())) << "the program took ALSA with a server running";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoundServerFaultTest,
    testing::Values(FaultCase{"ServerWithoutSourceOrSink", "empty", Event::kNone, 1, "",
                              "Can not open wave in device\n"},
                    FaultCase{"ServerWithoutSink", "source-only", Event::kNone, 1, "",
                              "Can not open wave out device\n"},
                    FaultCase{"ServerStoppedMidStream", "sinks", Event::kStopServer, 0,
                              "(livefir: [0-9]+ xruns? recovered\n)?", kAnnouncement.c_str()},
                    FaultCase{"ServerStoppedBeforeTheStart", "sinks", Event::kStopServerEarly, 1,
                              "", "Can not open wave in device\n"},
                    FaultCase{"ProgramStalledMidStream", "sinks", Event::kStallProgram, 0,
                              "livefir: [0-9]+ xruns? recovered\n", kAnnouncement.c_str()}),
    [](const testing::TestParamInfo<FaultCase>& test) { return test.param.name; });

// The server dies mid-stream: the devices fail and the workers wind down at
// once. With a terminal, the program reports the failure and ends with status
// 1 after the key; with none (a service, as the systemd unit runs it), nobody
// could press the key, and the failure ends the run by itself, so that the
// service manager sees it and restarts the program.
class SoundServerLostTest : public testing::TestWithParam<Terminal> {};

TEST_P(SoundServerLostTest, WindsTheWorkersDownAndEndsWithStatusOne) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  const bool terminal = GetParam() == Terminal::kPseudoTerminal;
  RunOptions options;
  options.terminal = GetParam();
  LivefirRun run(options);
  SoundServer lost;
  fs::create_directories(run.Dir() / "server");
  ASSERT_TRUE(lost.Start(ServerKind::kPulseAudio, run.Dir() / "server"));
  run.UseSoundServer(lost.ClientEnvironment());
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  if (!run.WatchThreads()) GTEST_SKIP() << "this kernel has no pidfds for single threads";

  lost.Kill();
  if (terminal) {
    ASSERT_TRUE(run.WaitForThreadsToEnd(3));
    EXPECT_TRUE(run.Running()) << "a failure during the run ended the key wait";
    run.PressSpace();
  }
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitStatus(), 1) << DescribeExit(run.ExitStatus());
  std::string said = run.StandardError();
  if (terminal) {
    EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  } else {
    ASSERT_TRUE(said.starts_with(kAnnouncement)) << said;
    said.erase(0, kAnnouncement.size());
  }
  // The device whose failure ended the stream, or both, as the server's end
  // reached them; an underrun just before it went is counted.
  EXPECT_THAT(said, testing::MatchesRegex("(livefir: [0-9]+ xruns? recovered\n)?"
                                          "(livefir: wave in device failed\n"
                                          "(livefir: wave out device failed\n)?|"
                                          "livefir: wave out device failed\n)"));
  EXPECT_TRUE(!fs::exists(run.OutputPath()) || fs::file_size(run.OutputPath()) == 0)
      << "the program played into ALSA with a server running";
}

INSTANTIATE_TEST_SUITE_P(Terminals, SoundServerLostTest,
                         testing::Values(Terminal::kPseudoTerminal, Terminal::kNone),
                         [](const testing::TestParamInfo<Terminal>& test) {
                           return test.param == Terminal::kNone ? "NoTerminal" : "Terminal";
                         });

// --- Bit-exact through each server ---------------------------------------------------

class SoundServerBitExactTest : public SoundServerRun,
                                public testing::WithParamInterface<ServerKind> {};

TEST_P(SoundServerBitExactTest, PlaysTheSourceFilteredBitExact) {
  const ServerKind kind = GetParam();
  if (!HaveServer(kind)) GTEST_SKIP() << ServerName(kind) << " is not installed";
  ASSERT_TRUE(StartServer(kind));
  // What the source gives, recorded by a client of its own from before the
  // noise and the program start, is what the program must have filtered:
  // on a loaded machine the player (not a real-time client) now and then
  // misses a cycle of the server's graph, and the source then carries a
  // stretch of silence, or loses one, for every client that records it.
  // The program is held to that, not to the file the player reads.
  const fs::path source = dir / "source.raw";
  BackgroundClient witness({"parec", "--device=src.monitor", "--latency-msec=50", "--raw",
                            "--format=s16le", "--rate=44100", "--channels=2"},
                           server.ClientEnvironment(), fs::path(), source);
  ASSERT_TRUE(witness.Started());
  ASSERT_TRUE(WaitForFile(
      source, "start",
      [&] {
        std::error_code error;
        return fs::file_size(source, error) >= kFrameBytes && !error;
      },
      kHangGuard));
  // Low enough never to clamp, so that every sum and truncation shows.
  const Samples noise = Noise(30 * kFramesPerSecond, 8000, 7);
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(noise));
  // The program starts once the noise has flowed for a second: as a stream
  // starts to play, the server may render again what it had rendered ahead
  // (PulseAudio rewinds the sink) or lose a cycle (PipeWire, on a loaded
  // machine), and recordings of the source that start then may differ from
  // one another.
  ASSERT_TRUE(WaitForFile(
      source, "carry a second of the noise",
      [&] {
        const Samples so_far = ReadSamples(source, 0, fs::file_size(source) / sizeof(std::int16_t));
        const auto heard =
            std::find_if(so_far.begin(), so_far.end(), [](std::int16_t s) { return s != 0; });
        return so_far.end() - heard >
               static_cast<std::ptrdiff_t>(kBytesPerSecond / sizeof(std::int16_t));
      },
      kHangGuard));

  RunOptions options;
  options.withoutInput = true;
  options.environment = server.ClientEnvironment();
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  // The recorder holds up to 2 s of what it records, and loses that when it
  // is ended: 6 s leave more than 3 s of the program's output in the file.
  ASSERT_TRUE(ServerTimePasses(run, 6.0));
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0));
  // Nothing went wrong, and the silence after the last block, once the
  // space bar ended the run, is no xrun.
  EXPECT_EQ(run.StandardError(), "");
  recorder.reset();
  player.reset();
  witness.End();

  // The program captured an unbroken stretch of what the source gave (after
  // whatever silence the server put first), so that what it played is the
  // reference filter's output for the whole source recording, from some
  // point on. Where in it the program started is found from a stretch in
  // the middle of its output.
  const Samples played = ReadSamples(recorded, 0, fs::file_size(recorded) / sizeof(std::int16_t));
  const auto sound = std::find_if(played.begin(), played.end(), [](std::int16_t s) { return s; });
  ASSERT_NE(sound, played.end()) << "the program played only silence";
  const auto last = std::find_if(played.rbegin(), played.rend(), [](std::int16_t s) { return s; });
  const auto first = static_cast<std::size_t>(sound - played.begin());
  const std::size_t end = played.size() - static_cast<std::size_t>(last - played.rbegin());
  ASSERT_GT(end - first, 2 * kFramesPerSecond * kChannels) << "less than 2 s of sound was played";
  const Samples given = ReadSamples(source, 0, fs::file_size(source) / sizeof(std::int16_t));
  const Samples reference = ReferenceFilter(given, kChannels);
  const std::size_t probe = (first + end) / 2 / kChannels * kChannels;
  const auto probeBegin = played.begin() + static_cast<std::ptrdiff_t>(probe);
  const auto found = std::search(reference.begin(), reference.end(), probeBegin, probeBegin + 64);
  ASSERT_NE(found, reference.end()) << "the middle of the output is not the source filtered";
  // From there, back to the start of the sound and on to its end, every
  // sample is the reference's but for the filter's first 100 frames after
  // the capture's leading silence.
  const auto at = static_cast<std::size_t>(found - reference.begin());
  ASSERT_GE(at, probe - first) << "the output begins before the source's recording";
  constexpr std::size_t kWarmUp = 100 * kChannels;
  const std::size_t from = first + kWarmUp;
  const std::size_t to = std::min(end, probe + reference.size() - at);
  const Samples expected(reference.begin() + static_cast<std::ptrdiff_t>(at - (probe - from)),
                         reference.begin() + static_cast<std::ptrdiff_t>(at + (to - probe)));
  const Samples actual(played.begin() + static_cast<std::ptrdiff_t>(from),
                       played.begin() + static_cast<std::ptrdiff_t>(to));
  // On a failure, where the output's first 200 ms lie in the source
  // against where they should: a stretch of the input that the program
  // lost, or got twice, shows as a lag in frames.
  const auto lags = [&] {
    std::string text;
    for (std::size_t frame = 0; frame < kFramesPerSecond / 5; frame += 256) {
      const std::size_t i = from + frame * kChannels;
      if (i + 64 > to) break;
      const auto here = played.begin() + static_cast<std::ptrdiff_t>(i);
      const auto seen = std::search(reference.begin(), reference.end(), here, here + 64);
      const auto due = static_cast<long long>(at - (probe - i));
      text += ' ';
      text += std::to_string(frame);
      text += ':';
      text += seen == reference.end()
                  ? std::string("?")
                  : std::to_string((static_cast<long long>(seen - reference.begin()) - due) /
                                   static_cast<long long>(kChannels));
    }
    return text;
  };
  const testing::AssertionResult same = SameSamples(expected, actual);
  EXPECT_TRUE(same) << "the lag of the output's first frames (frame:lag):"
                    << (same ? std::string() : lags());
  // And the source gave the noise: the program's input was the signal
  // played, not some other stream.
  const auto heard = std::find_if(given.begin(), given.end(), [](std::int16_t s) { return s; });
  ASSERT_GT(given.end() - heard, 64);
  EXPECT_NE(std::search(noise.begin(), noise.end(), heard, heard + 64), noise.end())
      << "the source did not give the noise played into it";
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerBitExactTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         [](const testing::TestParamInfo<ServerKind>& test) {
                           return ServerName(test.param);
                         });

}  // namespace
}  // namespace livefir::test
