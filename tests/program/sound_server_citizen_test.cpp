// livefir among the other clients of a desktop's sound server: what the
// server and the tools that show its graph see of it (the streams' names,
// the sink's latency while it plays, the routing a server remembers), how it
// takes a stall of its own and a capture moved to another source, and what
// the user's client settings do to its terminal and its streams. A private
// PulseAudio or PipeWire server as in sound_server_run_test.cpp: noise
// played into "src" with pacat, the default sink "out" recorded with parec;
// every wait is for the terminal, a file or a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program/livefir_run.h"
#include "support/reference_filter.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

constexpr std::uintmax_t kBytesPerSecond = kFramesPerSecond * kFrameBytes;
const std::vector<std::string> kRaw = {"--raw", "--format=s16le", "--rate=44100", "--channels=2"};

class SoundServerCitizen : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (!HaveServer(GetParam())) GTEST_SKIP() << ServerName(GetParam()) << " is not installed";
    fs::create_directories(dir / "server");
    ASSERT_TRUE(server.Start(GetParam(), dir / "server"));
  }

  // ALSA's "default" is the run's file plugin, with no input to read, so
  // that a run that took ALSA shows.
  RunOptions WithServer() {
    RunOptions options;
    options.withoutInput = true;
    options.environment = server.ClientEnvironment();
    return options;
  }

  // pacat playing `input` into "src" (with a short latency, as steady as a
  // sound card), parec recording "out.monitor".
  void PlayAndRecord(const Samples& input) {
    WriteSamples(dir / "noise.raw", input);
    std::vector<std::string> pacat = {"pacat", "--device=src", "--latency-msec=50"};
    std::vector<std::string> parec = {"parec", "--device=out.monitor"};
    pacat.insert(pacat.end(), kRaw.begin(), kRaw.end());
    parec.insert(parec.end(), kRaw.begin(), kRaw.end());
    player.emplace(pacat, server.ClientEnvironment(), dir / "noise.raw", fs::path());
    recorder.emplace(parec, server.ClientEnvironment(), fs::path(), recorded);
    ASSERT_TRUE(player->Started() && recorder->Started());
  }

  // Waits until the recording has grown by `seconds` of audio.
  testing::AssertionResult ServerTimePasses(LivefirRun& run, double seconds) {
    return run.WaitForFileGrowth(recorded, static_cast<std::uintmax_t>(seconds * kBytesPerSecond));
  }

  // What pactl prints for `args`.
  std::string Pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path output = dir / "pactl.txt";
    EXPECT_EQ(RunClient(argv, server.ClientEnvironment(), {}, output), 0) << args[0];
    return ReadText(output);
  }

  // The entry of `pactl list KIND` (sink-inputs, source-outputs, sinks)
  // that holds `line`; empty if none does.
  std::string Entry(const std::string& kind, const std::string& line) {
    const std::string all = Pactl({"list", kind});
    std::size_t at = all.find(line);
    if (at == std::string::npos) return {};
    const std::size_t begin = all.rfind("\n\n", at);
    const std::size_t end = all.find("\n\n", at);
    return all.substr(begin == std::string::npos ? 0 : begin + 2,
                      end == std::string::npos ? std::string::npos : end - begin - 2);
  }

  // The number after `prefix` in `entry`; -1 if there is none.
  static long long Number(const std::string& entry, const std::string& prefix) {
    const std::size_t at = entry.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stoll(entry.substr(at + prefix.size()));
  }

  // The index of the sink or source named `name`.
  long long Index(const std::string& kind, const std::string& name) {
    std::istringstream lines(Pactl({"list", kind, "short"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      long long index = -1;
      std::string field;
      if (fields >> index >> field && field == name) return index;
    }
    return -1;
  }

  TempDir dir;
  const fs::path recorded = dir / "recorded.raw";
  SoundServer server;
  std::optional<BackgroundClient> player;
  std::optional<BackgroundClient> recorder;
};

std::string ServerParamName(const testing::TestParamInfo<ServerKind>& info) {
  return ServerName(info.param);
}

// --- What the server and its tools see ------------------------------------------

class SoundServerIdentityTest : public SoundServerCitizen {};

TEST_P(SoundServerIdentityTest, NamesEachStreamAndLeavesTheSinkItsLatency) {
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(Noise(20 * kFramesPerSecond, 8000, 3)));
  LivefirRun program(WithServer());
  ASSERT_NO_FATAL_FAILURE(program.Start());
  ASSERT_TRUE(program.WaitForKeyWait());
  ASSERT_TRUE(ServerTimePasses(program, 1.0));

  struct Stream {
    const char* kind;
    const char* node;
    const char* client;
    const char* description;
  };
  for (const Stream& stream :
       {Stream{"sink-inputs", "livefir.output", "livefir output", "livefir filter output"},
        Stream{"source-outputs", "livefir.input", "livefir input", "livefir filter input"}}) {
    const std::string entry = Entry(stream.kind, std::string("node.name = \"") + stream.node);
    ASSERT_FALSE(entry.empty()) << "no stream " << stream.node << " among the " << stream.kind;
    EXPECT_THAT(entry, testing::HasSubstr(std::string("application.name = \"") + stream.client));
    EXPECT_THAT(entry, testing::HasSubstr("application.version = \"" LIVEFIR_VERSION "\""));
    EXPECT_THAT(entry, testing::HasSubstr("icon_name = \"audio-card\""));
    // pipewire-pulse shows a node's description as device.description.
    EXPECT_THAT(entry, testing::ContainsRegex(std::string("(node|device)\\.description = \"") +
                                              stream.description));
    // A role would key the server's routing memory on every app of it.
    EXPECT_THAT(entry, testing::Not(testing::HasSubstr("media.role")));
  }

  // The sink plays with a latency of 100 ms or more, not at its floor, so
  // that it and every other stream on it wake as seldom as the program does.
  if (GetParam() == ServerKind::kPulseAudio) {
    const std::string sink = Entry("sinks", "Name: out\n");
    EXPECT_GE(Number(sink, "configured "), 100000) << sink;
  } else {
    // pipewire-pulse reports no sink latency; the graph runs the stream's node
    // with the latency it asked for.
    const std::string entry = Entry("sink-inputs", "node.name = \"livefir.output");
    EXPECT_GE(Number(entry, "node.latency = \""), 4410) << entry;
  }

  program.PressSpace();
  EXPECT_TRUE(program.ExitsWith(0));
  EXPECT_EQ(program.StandardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerIdentityTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         ServerParamName);

// --- Routing memory: livefir's own, not its role's --------------------------------

class SoundServerMemoryTest : public SoundServerCitizen {};

TEST_P(SoundServerMemoryTest, RemembersTheMoveForLivefirAloneNotForItsRole) {
  // PulseAudio remembers through its module; WirePlumber does by default.
  if (GetParam() == ServerKind::kPulseAudio) {
    Pactl({"load-module", "module-stream-restore"});
  }
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(Noise(30 * kFramesPerSecond, 8000, 4)));
  const long long src = Index("sinks", "src");
  const long long out = Index("sinks", "out");
  ASSERT_GE(src, 0);
  ASSERT_GE(out, 0);
  {
    LivefirRun program(WithServer());
    ASSERT_NO_FATAL_FAILURE(program.Start());
    ASSERT_TRUE(program.WaitForKeyWait());
    const std::string entry = Entry("sink-inputs", "node.name = \"livefir.output");
    const long long input = Number(entry, "Sink Input #");
    ASSERT_GE(input, 0) << entry;
    // The user moves livefir's output once.
    Pactl({"move-sink-input", std::to_string(input), "src"});
    ASSERT_TRUE(ServerTimePasses(program, 0.5));
    program.PressSpace();
    ASSERT_TRUE(program.ExitsWith(0));
  }

  // Another application of the role livefir once had comes first, then
  // livefir again: the one plays on the default sink, livefir where it was
  // moved.
  std::vector<std::string> other = {"pacat", "--property=media.role=production",
                                    "--client-name=other", "--stream-name=other"};
  other.insert(other.end(), kRaw.begin(), kRaw.end());
  BackgroundClient app(other, server.ClientEnvironment(), dir / "noise.raw", fs::path());
  ASSERT_TRUE(app.Started());
  LivefirRun again(WithServer());
  ASSERT_NO_FATAL_FAILURE(again.Start());
  ASSERT_TRUE(again.WaitForKeyWait());
  ASSERT_TRUE(ServerTimePasses(again, 0.5));
  const std::string theirs = Entry("sink-inputs", "media.name = \"other\"");
  ASSERT_FALSE(theirs.empty()) << "the other application is not playing";
  EXPECT_EQ(Number(theirs, "Sink: "), out) << theirs;
  const std::string ours = Entry("sink-inputs", "node.name = \"livefir.output");
  EXPECT_EQ(Number(ours, "Sink: "), src) << ours;
  again.PressSpace();
  EXPECT_TRUE(again.ExitsWith(0));
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerMemoryTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         ServerParamName);

// --- A stall of the program's own, and a capture moved ---------------------------

// Where the filtered noise lies in the recording: the recording's frame at
// `at` less the frame of the same audio in the filter's output for all of
// `noise`. Grows by the delay that is added.
std::optional<long long> Lag(const Samples& played, const Samples& reference, std::size_t at) {
  at = at / kChannels * kChannels;
  if (at + 64 > played.size()) return std::nullopt;
  const auto probe = played.begin() + static_cast<std::ptrdiff_t>(at);
  const auto found = std::search(reference.begin(), reference.end(), probe, probe + 64);
  if (found == reference.end()) return std::nullopt;
  return (static_cast<long long>(at) - (found - reference.begin())) /
         static_cast<long long>(kChannels);
}

// The program stopped for 2 s, as a loaded or swapping machine stops it,
// on each way it reaches the server: its libpulse backend, or ALSA's
// "default" as ALSA's pulse plugin on the same server (libpulse's own
// look-up finds no server, as on a machine where the plugin is configured
// by hand, so the program takes ALSA). Either way its input piles up at the
// server while it stands, and its output runs dry.
class SoundServerBacklogTest : public SoundServerCitizen {
 protected:
  // ALSA's "default" is the pulse plugin on this server, which the plugin
  // alone is told: the program's own look-up keeps the run's socket that
  // does not exist and its empty runtime folder.
  RunOptions ThroughAlsa() {
    RunOptions options;
    options.withoutInput = true;
    std::string socket;
    for (const auto& [name, value] : server.ClientVariables()) {
      if (name == "PULSE_SERVER") {
        socket = value;
      } else if (name != "XDG_RUNTIME_DIR") {
        options.environment.push_back(name + "=" + value);
      }
    }
    EXPECT_FALSE(socket.empty()) << "the server names no socket";
    options.alsaConfiguration = "pcm.!default { type pulse server \"" + socket +
                                "\" }\nctl.!default { type pulse server \"" + socket + "\" }\n";
    options.alsaPulsePlugin = true;
    return options;
  }

  // Runs the program with options, stops it 2 s, and checks that the delay
  // from input to output after the stall is what it was before.
  void StallAndCompareDelays(const RunOptions& options) {
    const Samples noise = Noise(30 * kFramesPerSecond, 8000, 6);
    ASSERT_NO_FATAL_FAILURE(PlayAndRecord(noise));
    LivefirRun program(options);
    ASSERT_NO_FATAL_FAILURE(program.Start());
    ASSERT_TRUE(program.WaitForKeyWait());
    ASSERT_TRUE(ServerTimePasses(program, 3.0));
    program.Signal(SIGSTOP);
    EXPECT_TRUE(ServerTimePasses(program, 2.0));
    program.Signal(SIGCONT);
    EXPECT_TRUE(ServerTimePasses(program, 4.0));
    program.PressSpace();
    ASSERT_TRUE(program.ExitsWith(0));
    // The dropped input is counted.
    EXPECT_THAT(program.StandardError(),
                testing::MatchesRegex("livefir: [0-9]+ xruns? recovered\n"));
    EXPECT_FALSE(fs::exists(program.OutputPath())) << "the program took the file plugin";
    recorder.reset();
    player.reset();

    // The output's silence while the program stood divides the sound into a
    // stretch before and one after; the delay is the same in both.
    const Samples played = ReadSamples(recorded, 0, fs::file_size(recorded) / sizeof(std::int16_t));
    const Samples reference = ReferenceFilter(noise, kChannels);
    const auto sound = std::find_if(played.begin(), played.end(), [](std::int16_t s) { return s; });
    ASSERT_NE(sound, played.end()) << "the program played only silence";
    const std::size_t quiet = kFramesPerSecond / 10 * kChannels;
    std::size_t gap = 0;
    for (std::size_t run = 0, i = static_cast<std::size_t>(sound - played.begin());
         i < played.size(); ++i) {
      run = played[i] == 0 ? run + 1 : 0;
      if (run == quiet) {
        gap = i + 1 - quiet;
        break;
      }
    }
    ASSERT_GT(gap, kFramesPerSecond * kChannels) << "no silence where the program stood";
    const auto last =
        std::find_if(played.rbegin(), played.rend(), [](std::int16_t s) { return s; });
    const std::size_t end = played.size() - static_cast<std::size_t>(last - played.rbegin());
    const auto before = Lag(played, reference, gap - kFramesPerSecond / 2 * kChannels);
    const auto after = Lag(played, reference, end - kFramesPerSecond * kChannels);
    ASSERT_TRUE(before && after) << "the output is not the filtered noise ("
                                 << (before ? "after" : "before") << " the stall)";
    // Within a block of what it was: the backlog went but for its newest
    // block, of which PulseAudio's delivery leaves up to about half (the
    // stall itself, kept, would add two seconds).
    EXPECT_LE(*after - *before, static_cast<long long>(kFramesPerSecond / 5))
        << "the delay grew by " << (*after - *before) << " frames";
  }
};

TEST_P(SoundServerBacklogTest, DelayComesBackAfterTheProgramStoodStill) {
  StallAndCompareDelays(WithServer());
}

// Through the plugin the capture drops its backlog as the libpulse backend
// does. The playback underruns, and the plugin restarts it as a new stream,
// which PulseAudio leaves unplayed for up to its sink's latency (here about
// as long as the stall): the program's queues would fill meanwhile, and keep
// that as delay, if the output did not let their blocks go unplayed.
TEST_P(SoundServerBacklogTest, DelayComesBackThroughAlsasPulsePlugin) {
  StallAndCompareDelays(ThroughAlsa());
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerBacklogTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         ServerParamName);

class SoundServerMovedCaptureTest : public SoundServerCitizen {};

TEST_P(SoundServerMovedCaptureTest, ToAnIdleMonitorAndBackCountsNoXrun) {
  // A sink nothing plays into, its monitor recorded as a plain recorder does.
  Pactl({"load-module", "module-null-sink", "sink_name=idle", "rate=44100", "channels=2",
         "format=s16le"});
  std::vector<std::string> listener = {"parec", "--device=idle.monitor", "--latency-msec=200"};
  listener.insert(listener.end(), kRaw.begin(), kRaw.end());
  BackgroundClient idle(listener, server.ClientEnvironment(), fs::path(), dir / "idle.raw");
  ASSERT_TRUE(idle.Started());
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(Noise(30 * kFramesPerSecond, 8000, 8)));
  LivefirRun program(WithServer());
  ASSERT_NO_FATAL_FAILURE(program.Start());
  ASSERT_TRUE(program.WaitForKeyWait());
  ASSERT_TRUE(ServerTimePasses(program, 1.0));
  const std::string entry = Entry("source-outputs", "node.name = \"livefir.input");
  const long long output = Number(entry, "Source Output #");
  ASSERT_GE(output, 0) << entry;
  Pactl({"move-source-output", std::to_string(output), "idle.monitor"});
  ASSERT_TRUE(ServerTimePasses(program, 3.0));
  Pactl({"move-source-output", std::to_string(output), "src.monitor"});
  ASSERT_TRUE(ServerTimePasses(program, 2.0));
  program.PressSpace();
  EXPECT_TRUE(program.ExitsWith(0));
  EXPECT_EQ(program.StandardError(), "");
}

// PipeWire only: on PulseAudio a move shifts the phase of the
// source's delivery by up to a block, and the sink, which now takes its
// audio 100 ms ahead of its clock, may then run dry for a moment (an
// underrun of the output, not an overrun of the input).
INSTANTIATE_TEST_SUITE_P(Servers, SoundServerMovedCaptureTest,
                         testing::Values(ServerKind::kPipeWire), ServerParamName);

// --- The user's client settings ----------------------------------------------------

class SoundServerSettingsTest : public SoundServerCitizen {};

// A client.conf that libpulse cannot parse (it says so in its own log), and
// PULSE_LATENCY_MSEC (which libpulse lets replace every stream's metrics):
// the terminal shows the program's two lines alone, standard error nothing,
// and the streams run as always, without an xrun.
TEST_P(SoundServerSettingsTest, NeitherPrintNorChangeTheStreams) {
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(Noise(20 * kFramesPerSecond, 8000, 9)));
  WriteText(dir / "client.conf", "this is no setting\n");
  RunOptions options = WithServer();
  options.environment.push_back("PULSE_CLIENTCONFIG=" + (dir / "client.conf").string());
  options.environment.push_back("PULSE_LATENCY_MSEC=1");
  LivefirRun program(options);
  ASSERT_NO_FATAL_FAILURE(program.Start());
  ASSERT_TRUE(program.WaitForKeyWait());
  ASSERT_TRUE(ServerTimePasses(program, 3.0));
  program.PressSpace();
  EXPECT_TRUE(program.ExitsWith(0));
  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(program.StandardError(), "");
  EXPECT_FALSE(fs::exists(program.OutputPath())) << "the program took ALSA with a server running";
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerSettingsTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         ServerParamName);

}  // namespace
}  // namespace livefir::test
