// The default devices on a Linux desktop: the libpulse backend on private
// sound servers (PulseAudio, and PipeWire through pipewire-pulse), and the
// choice between it and ALSA, made once for the run. A known signal is played into the
// server's sink "src", whose monitor is the default source, with pacat; what
// the device plays into the default sink "out" is recorded from its monitor
// with parec. The servers run in real time: every wait here is for the
// device event or for a process, never for a time.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/backends.h"
#include "audio/header_ring.h"
#include "audio/wave_device.h"
#include "pipeline/program.h"
#include "platform/kernel.h"
#include "support/alsa_test_config.h"
#include "support/hang_guard.h"
#include "support/scratch_folder.h"
#include "support/sound_server.h"
#include "support/stamped_stream.h"

namespace livefir::audio {
namespace {

namespace fs = std::filesystem;
using platform::Handle;
using platform::Timeout;
using test::BackgroundClient;
using test::HaveServer;
using test::HeaderRing;
using test::ReadFile;
using test::ServerKind;
using test::SoundServer;
using test::StampedBytes;
using test::WriteFile;

// The program's stream and block: 200 ms of 44100 Hz stereo.
constexpr std::uint32_t kBlockBytes = pipeline::kBlockBytes;
constexpr WAVEFORMATEX kFormat = pipeline::kStreamFormat;

enum class Direction { kCapture, kPlayback };

const char* DirectionName(Direction d) { return d == Direction::kCapture ? "Capture" : "Playback"; }

// Where `part` lies whole and unbroken inside `whole`, if it does.
std::optional<std::size_t> Find(const std::vector<char>& whole, const std::vector<char>& part) {
  const auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  if (at == whole.end() || part.empty()) return std::nullopt;
  return static_cast<std::size_t>(at - whole.begin());
}

// For a message: how much of `part`, from its start, lies unbroken in `whole`.
std::string HowMuchFound(const std::vector<char>& whole, const std::vector<char>& part) {
  const std::vector<char> start(part.begin(),
                                part.begin() + std::min<std::ptrdiff_t>(64, std::ssize(part)));
  const std::optional<std::size_t> at = Find(whole, start);
  if (!at) return "not even its first 64 bytes were found";
  std::size_t same = 0;
  while (*at + same < whole.size() && same < part.size() && whole[*at + same] == part[same]) {
    ++same;
  }
  return "its first " + std::to_string(same) + " of " + std::to_string(part.size()) +
         " bytes were found, at byte " + std::to_string(*at);
}

// Runs `body` on a thread of its own and waits for it: false if it has not
// returned within the hang guard, far beyond any bound the device gives; `unstick`
// then lets it go on so that it can be joined.
bool ReturnsWithoutHanging(const std::function<void()>& body,
                           const std::function<void()>& unstick) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread thread([&] {
    body();
    std::lock_guard lock(mutex);
    done = true;
    returned.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock lock(mutex);
    inTime = returned.wait_for(lock, test::kHangGuard, [&] { return done; });
  }
  if (!inTime) unstick();
  thread.join();
  return inTime;
}

class PulseDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
    // Where ALSA's "default" leads when the backend falls back to it: the
    // file plugin, reading a stamped file.
    std::ofstream(dir / "asound.conf") << test::AlsaFilePluginConfig();
    WriteFile(dir / "alsa-in.raw", StampedBytes(0, 4 * kBlockBytes));
    fs::create_directories(dir / "no-runtime");
    Set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
    Set("ALSA_TEST_IN", (dir / "alsa-in.raw").string());
    Set("ALSA_TEST_OUT", "/dev/null");
    Set("ALSA_TEST_SLAVE", std::nullopt);
    // No server until a test starts one.
    Set("PULSE_SERVER", "unix:" + (dir / "no-sound-server").string());
    Set("XDG_RUNTIME_DIR", (dir / "no-runtime").string());
    Set("HOME", dir.string());
    event = platform::CreateEvent(false);
    ASSERT_NE(event, nullptr);
    // Each test is a run of its own.
    ForgetBackendChoiceForTesting();
  }

  void TearDown() override {
    server.Stop();
    platform::CloseHandle(event);
    snd_config_update_free_global();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

  // Changes the process's environment, which libpulse and alsa-lib read,
  // until the test ends.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  testing::AssertionResult StartServer(ServerKind kind, const std::string& layout = "sinks") {
    fs::create_directories(dir / "server");
    testing::AssertionResult started = server.Start(kind, dir / "server", layout);
    if (!started) return started;
    for (const auto& [name, value] : server.ClientVariables()) Set(name, value);
    return started;
  }

  std::unique_ptr<WaveDevice> Open(Direction direction, Handle deviceEvent = nullptr) {
    if (deviceEvent == nullptr) deviceEvent = event;
    return direction == Direction::kCapture ? OpenWaveIn(kFormat, kBlockBytes, deviceEvent)
                                            : OpenWaveOut(kFormat, kBlockBytes, deviceEvent);
  }

  // Waits on the device event, as a worker does, until done() holds.
  template <typename Done>
  void WaitUntil(Done done, Handle deviceEvent = nullptr) {
    if (deviceEvent == nullptr) deviceEvent = event;
    for (;;) {
      platform::ResetEvent(deviceEvent);
      if (done()) return;
      ASSERT_EQ(platform::WaitOne(deviceEvent, Timeout::kInfinite), 0);
    }
  }

  // Streams `blocks` buffers through the device, handing each back as soon
  // as it is done, as the workers do. Capture: returns what was recorded.
  // Playback: plays `source` block by block.
  std::vector<char> Stream(WaveDevice& device, Direction direction, std::size_t blocks,
                           const std::vector<char>& source = {}) {
    HeaderRing ring(3, kBlockBytes);
    std::vector<char> recorded;
    std::size_t next = 0, handedOver = 0;
    auto handOver = [&](std::size_t i) {
      if (direction == Direction::kPlayback) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(handedOver * kBlockBytes),
                    kBlockBytes, ring.Buffer(i).begin());
      }
      ring.Submit(device, i);
      ++handedOver;
    };
    for (std::size_t i = 0; i < ring.size() && i < blocks; ++i) handOver(i);
    device.Start();
    while (next < blocks) {
      const std::size_t i = next % ring.size();
      WaitUntil([&] { return ring[i].IsDone() || device.HasFailed(); });
      if (device.HasFailed()) break;
      EXPECT_TRUE(ring.DonePrefix() || ring[i].IsDone());
      if (direction == Direction::kCapture) {
        EXPECT_EQ(ring[i].dwBytesRecorded, kBlockBytes);
        recorded.insert(recorded.end(), ring.Buffer(i).begin(), ring.Buffer(i).end());
      }
      device.UnprepareHeader(ring[i]);
      ++next;
      if (handedOver < blocks) handOver(i);
    }
    device.Reset();
    return recorded;
  }

  // Returns once three blocks (600 ms) of the server's time have passed: a
  // second capture stream on the same server serves as its clock.
  void PassServerTime() {
    const Handle clockEvent = platform::CreateEvent(false);
    ASSERT_NE(clockEvent, nullptr);
    {
      auto clock = Open(Direction::kCapture, clockEvent);
      ASSERT_NE(clock, nullptr);
      HeaderRing ticks(3, kBlockBytes);
      ticks.SubmitAll(*clock);
      clock->Start();
      WaitUntil([&] { return ticks.DoneCount() == ticks.size() || clock->HasFailed(); },
                clockEvent);
      EXPECT_FALSE(clock->HasFailed());
    }
    platform::CloseHandle(clockEvent);
  }

  test::ScratchFolder scratch{"pulse"};
  fs::path dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  SoundServer server;
  Handle event = nullptr;
};

// --- Bit-exact, both ways, on each server -------------------------------------------

class PulseStreamTest : public PulseDeviceTest, public testing::WithParamInterface<ServerKind> {};

TEST_P(PulseStreamTest, CapturesAndPlaysBitExact) {
  const ServerKind kind = GetParam();
  if (!HaveServer(kind)) GTEST_SKIP() << test::ServerName(kind) << " is not installed";
  ASSERT_TRUE(StartServer(kind));
  const std::vector<std::string> clients = server.ClientEnvironment();
  const std::vector<std::string> raw = {"--raw", "--format=s16le", "--rate=44100", "--channels=2"};
  auto tool = [&](const char* name, const char* device) {
    std::vector<std::string> argv = {name, std::string("--device=") + device};
    argv.insert(argv.end(), raw.begin(), raw.end());
    return argv;
  };

  // 20 s of the stamped signal into "src", far more than the test takes.
  const std::vector<char> input = StampedBytes(0, 100 * kBlockBytes);
  WriteFile(dir / "input.raw", input);
  BackgroundClient player(tool("pacat", "src"), clients, dir / "input.raw", {});
  BackgroundClient recorder(tool("parec", "out.monitor"), clients, {}, dir / "recorded.raw");
  ASSERT_TRUE(player.Started() && recorder.Started());

  constexpr std::size_t kBlocks = 10;
  auto capture = Open(Direction::kCapture);
  ASSERT_NE(capture, nullptr);
  const std::vector<char> captured = Stream(*capture, Direction::kCapture, kBlocks);
  ASSERT_FALSE(capture->HasFailed());
  capture.reset();

  // Silence after the stamped blocks sees them played out whole, and
  // written out by the recorder, which holds up to 2 s of what it records
  // (and loses that when it is ended).
  constexpr std::size_t kSilentBlocks = 12;
  std::vector<char> played = StampedBytes(1ULL << 40, kBlocks * kBlockBytes);
  std::vector<char> source = played;
  source.resize(source.size() + kSilentBlocks * kBlockBytes, 0);
  auto playback = Open(Direction::kPlayback);
  ASSERT_NE(playback, nullptr);
  Stream(*playback, Direction::kPlayback, kBlocks + kSilentBlocks, source);
  ASSERT_FALSE(playback->HasFailed());
  const std::uint64_t playbackXruns = playback->XrunCount();
  playback.reset();
  recorder.End();
  player.End();

  // Capture: after whatever silence the server put first, one unbroken
  // stretch of the input, to the last byte.
  const auto sound = std::find_if(captured.begin(), captured.end(), [](char c) { return c != 0; });
  ASSERT_NE(sound, captured.end()) << "only silence was captured";
  const auto from = static_cast<std::size_t>(sound - captured.begin()) / 4 * 4;
  const std::vector<char> stretch(captured.begin() + static_cast<std::ptrdiff_t>(from),
                                  captured.end());
  ASSERT_GE(stretch.size(), 5U * kBlockBytes) << "the server held back most of the capture";
  EXPECT_TRUE(Find(input, stretch).has_value())
      << "the captured audio is not an unbroken stretch of what was played into the source: "
      << HowMuchFound(input, stretch);

  // Playback: every stamped byte, in one unbroken run, in the recording.
  const std::vector<char> recorded = ReadFile(dir / "recorded.raw");
  EXPECT_TRUE(Find(recorded, played).has_value())
      << "what the device played is not in the sink's recording, whole and in order: "
      << HowMuchFound(recorded, played) << "; the device counted " << playbackXruns << " xruns";
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseStreamTest,
                         testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         [](const testing::TestParamInfo<ServerKind>& test) {
                           return test::ServerName(test.param);
                         });

// --- Which backend the run takes -------------------------------------------------------

// What answers at PULSE_SERVER.
enum class Server {
  kNone,                  // nothing: the socket does not exist
  kDeadSocket,            // a socket file that nobody listens on
  kRunning,               // a server
  kPausedForGood,         // a server stopped (SIGSTOP) before the opens
  kPausedBriefly,         // the same, continued about 1.5 s later
  kStartedAfterTheFirst,  // nothing at the capture open, a server before the playback's
};

struct ChoiceCase {
  const char* name;
  Server server;
  const char* layout;
  bool captureOpens;
  bool playbackOpens;
  bool alsa;  // the devices that open are ALSA's
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class PulseChoiceTest : public PulseDeviceTest, public testing::WithParamInterface<ChoiceCase> {
 protected:
  // A socket file with nobody behind it: a server that died without removing
  // it. A connection is refused at once.
  void MakeDeadSocket() {
    const fs::path path = dir / "dead-socket";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
    Set("PULSE_SERVER", "unix:" + path.string());
  }
};

TEST_P(PulseChoiceTest, ChoosesOneBackendForTheRun) {
  const ChoiceCase& c = GetParam();
  const bool needsServer = c.server != Server::kNone && c.server != Server::kDeadSocket;
  if (needsServer && !HaveServer(ServerKind::kPulseAudio)) {
    GTEST_SKIP() << "PulseAudio is not installed";
  }
  // The playback goes to a file of its own, so that its backend shows too.
  const fs::path alsaOut = dir / "alsa-out.raw";
  Set("ALSA_TEST_OUT", alsaOut.string());
  if (c.server == Server::kDeadSocket) {
    ASSERT_NO_FATAL_FAILURE(MakeDeadSocket());
  }
  if (needsServer && c.server != Server::kStartedAfterTheFirst) {
    ASSERT_TRUE(StartServer(ServerKind::kPulseAudio, c.layout));
  }
  const bool paused = c.server == Server::kPausedForGood || c.server == Server::kPausedBriefly;
  if (paused) server.Pause();
  std::thread resumer;
  if (c.server == Server::kPausedBriefly) {
    resumer = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      server.Resume();
    });
  }
  std::unique_ptr<WaveDevice> capture;
  std::unique_ptr<WaveDevice> playback;
  // The opens end, whatever the server does.
  const bool returned = ReturnsWithoutHanging(
      [&] {
        capture = Open(Direction::kCapture);
        if (c.server == Server::kStartedAfterTheFirst) {
          ASSERT_TRUE(StartServer(ServerKind::kPulseAudio, c.layout));
        }
        playback = Open(Direction::kPlayback);
      },
      [&] { server.Resume(); });
  if (resumer.joinable()) resumer.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(capture != nullptr, c.captureOpens);
  EXPECT_EQ(playback != nullptr, c.playbackOpens);
  if (capture != nullptr) {
    // ALSA reads the stamped file; the server's source gives silence.
    const std::vector<char> recorded = Stream(*capture, Direction::kCapture, 1);
    ASSERT_EQ(recorded.size(), kBlockBytes);
    EXPECT_EQ(recorded == StampedBytes(0, kBlockBytes), c.alsa) << "the capture's backend";
  }
  if (playback != nullptr) {
    Stream(*playback, Direction::kPlayback, 1, StampedBytes(0, kBlockBytes));
    playback.reset();
    EXPECT_EQ(fs::exists(alsaOut) && fs::file_size(alsaOut) > 0, c.alsa)
        << "the playback's backend";
  }
  capture.reset();
  playback.reset();
  if (paused) server.Resume();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseChoiceTest,
    testing::Values(
        ChoiceCase{"NoServer", Server::kNone, nullptr, true, true, true},
        ChoiceCase{"DeadSocket", Server::kDeadSocket, nullptr, true, true, true},
        ChoiceCase{"ServerWithSourceAndSink", Server::kRunning, "sinks", true, true, false},
        ChoiceCase{"ServerWithoutSourceOrSink", Server::kRunning, "empty", false, false, false},
        ChoiceCase{"ServerWithoutSink", Server::kRunning, "source-only", true, false, false},
        // A mute server is there all the same: neither device goes to ALSA's
        // default, which would lead to the same server through its plug-in.
        ChoiceCase{"ServerThatAnswersNot", Server::kPausedForGood, "sinks", false, false, false},
        ChoiceCase{"ServerThatAnswersLate", Server::kPausedBriefly, "sinks", true, true, false},
        // The first open chose ALSA: the run keeps it.
        ChoiceCase{"ServerThatComesAfterTheFirstOpen", Server::kStartedAfterTheFirst, "sinks", true,
                   true, true}),
    [](const testing::TestParamInfo<ChoiceCase>& test) { return test.param.name; });

// --- Reset, in each state -----------------------------------------------------------

struct ResetCase {
  const char* name;
  Direction direction;
  bool start;  // capture: Start before the Reset
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class PulseResetTest : public PulseDeviceTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(PulseResetTest, ReturnsEveryQueuedBufferDoneAndTheDeviceCanGoOn) {
  const ResetCase& c = GetParam();
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  ASSERT_TRUE(StartServer(ServerKind::kPulseAudio));
  auto device = Open(c.direction);
  ASSERT_NE(device, nullptr);
  HeaderRing ring(3, kBlockBytes);
  ring.SubmitAll(*device);
  if (c.start) device->Start();
  device->Reset();
  ring.ExpectReturnedByReset(event, c.direction == Direction::kCapture && !c.start);
  device->Reset();  // nothing queued: returns at once too

  // Buffers handed over after a reset are taken up again.
  ring.Submit(*device, 0);
  device->Start();
  WaitUntil([&] { return ring[0].IsDone() || device->HasFailed(); });
  EXPECT_FALSE(device->HasFailed());
  if (c.direction == Direction::kCapture) {
    EXPECT_EQ(ring[0].dwBytesRecorded, kBlockBytes);
  }

  // The destructor takes back what is still queued, without a reset.
  ring.Submit(*device, 1);
  ring.Submit(*device, 2);
  device.reset();
  EXPECT_TRUE(ring[1].IsDone() && ring[2].IsDone());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseResetTest,
    testing::Values(ResetCase{"CaptureNotStarted", Direction::kCapture, false},
                    ResetCase{"CaptureStreaming", Direction::kCapture, true},
                    ResetCase{"PlaybackStreaming", Direction::kPlayback, false}),
    [](const testing::TestParamInfo<ResetCase>& test) { return test.param.name; });

// A reset stops the playback: the server running out of audio after it is
// no underrun, neither when the program stops nor when buffers come again.
TEST_F(PulseDeviceTest, APlaybackResetIsNoUnderrun) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  ASSERT_TRUE(StartServer(ServerKind::kPulseAudio));
  auto device = Open(Direction::kPlayback);
  ASSERT_NE(device, nullptr);
  HeaderRing ring(3, kBlockBytes);
  ring.SubmitAll(*device);
  WaitUntil([&] { return ring[0].IsDone() || device->HasFailed(); });
  ASSERT_FALSE(device->HasFailed());
  // Two blocks are still queued: the stream has not run dry before the reset.
  const std::uint64_t before = device->XrunCount();
  device->Reset();
  ASSERT_NO_FATAL_FAILURE(PassServerTime());
  ring.Submit(*device, 0);
  WaitUntil([&] { return ring[0].IsDone() || device->HasFailed(); });
  EXPECT_FALSE(device->HasFailed());
  EXPECT_EQ(device->XrunCount(), before);
}

// --- The server fails or stalls mid-stream ------------------------------------------

struct ServerFaultCase {
  const char* name;
  Direction direction;
  bool kill;  // else stopped (SIGSTOP)
};

void PrintTo(const ServerFaultCase& c, std::ostream* os) { *os << c.name; }

class PulseServerFaultTest : public PulseDeviceTest,
                             public testing::WithParamInterface<ServerFaultCase> {};

TEST_P(PulseServerFaultTest, FailsWhenTheServerDiesAndResetsEvenWhenItStalls) {
  const ServerFaultCase& c = GetParam();
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  ASSERT_TRUE(StartServer(ServerKind::kPulseAudio));
  auto device = Open(c.direction);
  ASSERT_NE(device, nullptr);
  HeaderRing ring(3, kBlockBytes);
  ring.SubmitAll(*device);
  device->Start();
  // Streaming: the first buffer comes back; it goes back at once.
  WaitUntil([&] { return ring[0].IsDone() || device->HasFailed(); });
  ASSERT_FALSE(device->HasFailed());
  device->UnprepareHeader(ring[0]);
  ring.Submit(*device, 0);

  if (c.kill) {
    server.Kill();
    const std::size_t doneBefore = ring.DoneCount();
    WaitUntil([&] { return device->HasFailed(); });
    // The failure finished no buffer, and it stays.
    EXPECT_LE(ring.DoneCount(), doneBefore + 1);
    EXPECT_LT(ring.DoneCount(), ring.size());
  } else {
    server.Pause();
  }
  ASSERT_TRUE(ReturnsWithoutHanging(
      [&] {
        device->Reset();
        EXPECT_EQ(ring.DoneCount(), ring.size());
        device.reset();
      },
      [&] { server.Resume(); }))
      << "the reset or the close waited for the server";
  server.Resume();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseServerFaultTest,
    testing::Values(ServerFaultCase{"CaptureServerKilled", Direction::kCapture, true},
                    ServerFaultCase{"CaptureServerStopped", Direction::kCapture, false},
                    ServerFaultCase{"PlaybackServerKilled", Direction::kPlayback, true},
                    ServerFaultCase{"PlaybackServerStopped", Direction::kPlayback, false}),
    [](const testing::TestParamInfo<ServerFaultCase>& test) { return test.param.name; });

// --- A gap in the stream: counted, and the stream goes on ---------------------------

class PulseGapTest : public PulseDeviceTest, public testing::WithParamInterface<Direction> {};

TEST_P(PulseGapTest, IsCountedAsAnXrunAndTheStreamGoesOn) {
  const Direction direction = GetParam();
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
  ASSERT_TRUE(StartServer(ServerKind::kPulseAudio));
  auto device = Open(direction);
  ASSERT_NE(device, nullptr);
  HeaderRing ring(2, kBlockBytes);
  ring.Submit(*device, 0);
  device->Start();
  WaitUntil([&] { return ring[0].IsDone() || device->HasFailed(); });
  ASSERT_FALSE(device->HasFailed());

  // Long enough, with the device given no buffer at all, that the playback
  // runs dry and the capture piles up more than it keeps (two blocks).
  ASSERT_NO_FATAL_FAILURE(PassServerTime());
  ASSERT_NO_FATAL_FAILURE(PassServerTime());

  ring.Submit(*device, 1);
  WaitUntil([&] { return ring[1].IsDone() || device->HasFailed(); });
  EXPECT_FALSE(device->HasFailed());
  if (direction == Direction::kCapture) {
    EXPECT_EQ(ring[1].dwBytesRecorded, kBlockBytes);
  }
  EXPECT_GE(device->XrunCount(), 1U);
  device->Reset();
}

INSTANTIATE_TEST_SUITE_P(Directions, PulseGapTest,
                         testing::Values(Direction::kCapture, Direction::kPlayback),
                         [](const testing::TestParamInfo<Direction>& test) {
                           return DirectionName(test.param);
                         });

}  // namespace
}  // namespace livefir::audio
