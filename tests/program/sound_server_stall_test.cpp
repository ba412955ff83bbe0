// livefir on its native sound-server backend while the server stands still
// (SIGSTOP, as a hung server would): a termination request mid-stream, and
// one while the program waits for the server's answer at start-up. The
// program must end promptly either way, with the request's status and the
// terminal as it was. The space bar mid-stream, and a server that is stopped
// before the start and never answers, are in sound_server_run_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "program/livefir_run.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

// Several times the bounds the program keeps: 3 s from a request to the end
// of a run, 1 s from a request during start-up to the end.
constexpr std::chrono::seconds kShutdownGuard{12};
constexpr std::chrono::seconds kStartUpGuard{5};

constexpr std::uintmax_t kBytesPerSecond = kFramesPerSecond * kFrameBytes;

// Blocks until `file` is opened by anyone, for at most `guard`; the watch is
// set at construction, before the program that opens it is started.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  testing::AssertionResult WaitForOpen(std::chrono::milliseconds guard) {
    if (fd_ < 0 || watch_ < 0) return testing::AssertionFailure() << "no inotify watch";
    pollfd fds{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&fds, 1, static_cast<int>(guard.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      return testing::AssertionFailure() << "nothing opened it within " << guard.count() << " ms";
    }
    return testing::AssertionSuccess();
  }

 private:
  int fd_;
  int watch_ = -1;
};

struct StallCase {
  const char* name;
  int signalNumber;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

const auto kStallCases = testing::Values(StallCase{"Sigint", SIGINT}, StallCase{"Sigterm", SIGTERM},
                                         StallCase{"Sighup", SIGHUP});

class SoundServerStall : public testing::TestWithParam<StallCase> {
 protected:
  void SetUp() override {
    if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
    fs::create_directories(dir / "server");
    ASSERT_TRUE(server.Start(ServerKind::kPulseAudio, dir / "server"));
  }

  // ALSA's "default" is the run's file plugin writing its output, so that a
  // run that took ALSA shows, and reading 10 s of noise, so that it has
  // something to read; the server's settings, and a client.conf of the
  // test's own, which libpulse reads as it makes the program's connection.
  RunOptions WithServer() {
    WriteText(clientConfig, "");
    RunOptions options;
    options.inputFile = Noise(10 * kFramesPerSecond, 8000, 3);
    options.environment = server.ClientEnvironment();
    options.environment.push_back("PULSE_CLIENTCONFIG=" + clientConfig.string());
    return options;
  }

  TempDir dir;
  const fs::path clientConfig = dir / "client.conf";
  SoundServer server;
};

// Mid-stream: both streams on the server have run for a while when it
// stops; the request ends the run all the same, and the devices, which never
// wait for the server once open, stop.
class SoundServerStalledMidStreamTest : public SoundServerStall {};

TEST_P(SoundServerStalledMidStreamTest, ARequestEndsTheRunWithItsStatus) {
  const StallCase& c = GetParam();
  // The server's time, as the default sink's monitor records it.
  const fs::path recorded = dir / "recorded.raw";
  BackgroundClient recorder(
      {"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=44100", "--channels=2"},
      server.ClientEnvironment(), fs::path(), recorded);
  ASSERT_TRUE(recorder.Started());

  LivefirRun run(WithServer());
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  ASSERT_TRUE(run.WaitForFileGrowth(recorded, kBytesPerSecond));

  server.Pause();
  run.Signal(c.signalNumber);
  EXPECT_TRUE(run.ExitsWith(128 + c.signalNumber, kShutdownGuard));
  server.Resume();

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_THAT(run.StandardError(), testing::MatchesRegex("(livefir: [0-9]+ xruns? recovered\n)?"));
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_FALSE(fs::exists(run.OutputPath())) << "the program took ALSA with a server running";
}

INSTANTIATE_TEST_SUITE_P(Requests, SoundServerStalledMidStreamTest, kStallCases,
                         [](const testing::TestParamInfo<StallCase>& test) {
                           return test.param.name;
                         });

// At start-up: the server was stopped before the program started, so the
// connection is accepted and never answered. A request while the program
// waits for the answer ends it at once, before anything is announced.
class SoundServerStalledAtStartUpTest : public SoundServerStall {};

TEST_P(SoundServerStalledAtStartUpTest, ARequestEndsTheProgramAtOnce) {
  const StallCase& c = GetParam();
  server.Pause();
  LivefirRun run(WithServer());
  OpenWatch connecting(clientConfig);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  // libpulse reads client.conf as the capture device's connection is made,
  // after the program has taken over the termination signals.
  ASSERT_TRUE(connecting.WaitForOpen(kHangGuard));
  run.Signal(c.signalNumber);
  EXPECT_TRUE(run.ExitsWith(128 + c.signalNumber, kStartUpGuard));
  server.Resume();

  EXPECT_EQ(run.Screen(), "") << "construction finished although the server did not answer";
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_FALSE(fs::exists(run.OutputPath())) << "the program went on to ALSA";
}

INSTANTIATE_TEST_SUITE_P(Requests, SoundServerStalledAtStartUpTest, kStallCases,
                         [](const testing::TestParamInfo<StallCase>& test) {
                           return test.param.name;
                         });

// A server that takes the connection and answers about 1.5 s later: both
// devices wait for it and open on it, with nothing on the way through ALSA.
// ALSA's capture has no file to read here, so that an input that went there
// could not open.
class SoundServerLateAtStartUpTest : public SoundServerStall {};

TEST_F(SoundServerLateAtStartUpTest, BothStreamsGoToTheServer) {
  server.Pause();
  RunOptions options = WithServer();
  options.inputFile.reset();
  options.withoutInput = true;
  LivefirRun run(options);
  OpenWatch connecting(clientConfig);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(connecting.WaitForOpen(kHangGuard));
  // Not a timing of the program: how long the server stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.Resume();
  ASSERT_TRUE(run.WaitForKeyWait());
  run.PressSpace();
  EXPECT_TRUE(run.ExitsWith(0, kShutdownGuard));

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_THAT(run.StandardError(), testing::MatchesRegex("(livefir: [0-9]+ xruns? recovered\n)?"));
  EXPECT_FALSE(fs::exists(run.OutputPath())) << "the output went to ALSA";
}

}  // namespace
}  // namespace livefir::test
