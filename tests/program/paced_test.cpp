// livefir in real time: ALSA's file plugin still supplies the input and keeps
// the output, but over a private PulseAudio daemon whose clock paces both
// devices as a sound card would. The run lasts as long as its input, more
// than ten seconds, and must neither lose nor repeat a sample on the way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "program/livefir_run.h"
#include "support/pulse_daemon.h"

namespace livefir::test {
namespace {

// Blocks until process `pid` (a child of the test: the daemon's start made
// it one) has ended, for at most `watchdog`, and reaps it. False if it had to
// be killed.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds watchdog) {
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool inTime = true;
  if (ended >= 0) {
    pollfd fd{ended, POLLIN, 0};
    int ready;
    do {
      ready = poll(&fd, 1, static_cast<int>(watchdog.count()));
    } while (ready < 0 && errno == EINTR);
    inTime = ready > 0;
    close(ended);
  }
  if (!inTime) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return inTime;
}

// The test's private PulseAudio daemon, ended within the watchdog: a daemon
// that does not end fails the test instead of stalling it.
class WatchedPulseDaemon {
 public:
  WatchedPulseDaemon() = default;
  WatchedPulseDaemon(const WatchedPulseDaemon&) = delete;
  WatchedPulseDaemon& operator=(const WatchedPulseDaemon&) = delete;
  ~WatchedPulseDaemon() { Stop(); }

  testing::AssertionResult Start(const fs::path& dir) { return daemon_.Start(dir); }

  // What a client of this daemon needs in its environment.
  std::vector<std::string> ClientEnvironment() const { return daemon_.ClientEnvironment(); }

  // Ends the daemon by its PID and waits for it, within the watchdog.
  void Stop() {
    const pid_t pid = daemon_.Release();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitForProcessEnd(pid, kHangGuard)) << "the PulseAudio daemon did not end";
  }

 private:
  PulseDaemon daemon_;
};

TEST(PacedRunTest, PlaysOverTenSecondsInRealTimeBitExactWithoutXruns) {
  if (!HavePulseAudio()) GTEST_SKIP() << "pulseaudio is not installed";
  // Paced, the capture reads the input only as fast as it is played, so the
  // run lasts the input's length: ten seconds and a bit, ending in a block.
  const std::size_t frames = 10 * kFramesPerSecond + 777;
  const Samples input = Noise(frames, 12000, 11);
  RunOptions options;
  options.clock = Clock::kSoundServer;
  options.inputFile = input;
  LivefirRun run(options);
  WatchedPulseDaemon pulse;
  ASSERT_TRUE(pulse.Start(run.Dir() / "pulse"));
  run.UseSoundServer(pulse.ClientEnvironment());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  const std::chrono::milliseconds audio{frames * 1000 / kFramesPerSecond};
  ASSERT_TRUE(
      run.WaitForOutputBytes(kWavHeaderBytes + kSilenceBytes + frames * kFrameBytes, audio));
  const std::chrono::duration<double> covered = std::chrono::steady_clock::now() - start;
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0));

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_TRUE(PlayedFilteredInput(run, input));
  // The program reports xruns on standard error at exit, and only if any.
  const std::string error = run.StandardError();
  EXPECT_EQ(error.find(" recovered"), std::string::npos) << error;
  pulse.Stop();

  std::printf(
      "[ measured ] %.2f s of input played through (after 0.6 s of silence) %.2f s after the "
      "start\n",
      static_cast<double>(audio.count()) / 1000.0, covered.count());
  RecordProperty("covered_ms", static_cast<int>(covered.count() * 1000));
}

}  // namespace
}  // namespace livefir::test
