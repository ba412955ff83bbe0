// livefir in real time: ALSA's file plugin still supplies the input and keeps
// the output, but over a private PulseAudio daemon whose clock paces both
// devices as a sound card would. The run lasts as long as its input, more
// than ten seconds, and must neither lose nor repeat a sample on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "e2e/e2e_support.h"

namespace livefir::e2e {
namespace {

bool HavePulseAudio() {
  return access("/usr/bin/pulseaudio", X_OK) == 0 && access("/usr/bin/pactl", X_OK) == 0;
}

// A PulseAudio daemon of the test's own, in a folder of its own: a null source
// and a pipe sink timed by the system clock, which start streaming at once.
class PulseDaemon {
 public:
  PulseDaemon() = default;
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon() { Stop(); }

  // The launcher returns once the daemon is ready for clients. The test
  // process is made a subreaper, so that the daemon, which the launcher
  // leaves behind, becomes its child and Stop can wait for it by its PID.
  testing::AssertionResult Start(const fs::path& dir) {
    rundir_ = dir;
    fs::create_directories(dir / "home");
    std::ofstream(dir / "pa.pa")
        << "load-module module-native-protocol-unix socket=" << (dir / "pa-native").string()
        << " auth-anonymous=1\n"
        << "load-module module-null-source source_name=in rate=44100 channels=2 format=s16le "
           "max_latency_msec=20\n"
        << "load-module module-pipe-sink sink_name=out file=" << (dir / "pa-out.fifo").string()
        << " rate=44100 channels=2 format=s16le use_system_clock_for_timing=yes\n"
        << "set-default-source in\nset-default-sink out\n";
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return testing::AssertionFailure() << "PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
    }

    const std::string script = (dir / "pa.pa").string();
    const std::string log = "--log-target=file:" + (dir / "pa.log").string();
    ExecStrings argv({"/usr/bin/pulseaudio", "-n", "-F", script, "--daemonize=yes",
                      "--use-pid-file=yes", "--exit-idle-time=-1", "--realtime=no",
                      "--high-priority=no", log});
    ExecStrings envp(Clients(Environment()).Entries());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t launcher = 0;
    const int spawned =
        posix_spawn(&launcher, "/usr/bin/pulseaudio", &actions, nullptr, argv.Get(), envp.Get());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      return testing::AssertionFailure() << "posix_spawn: " << std::strerror(spawned);
    }
    int status = 0;
    while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream(dir / "pulse" / "pid") >> pid_;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || pid_ <= 0) {
      return testing::AssertionFailure()
             << "the daemon did not start (launcher status " << status << "); its log:\n"
             << ReadText(dir / "pa.log");
    }
    return testing::AssertionSuccess();
  }

  // What a client of this daemon needs in its environment.
  Environment Clients(Environment env) const {
    return env.Set("HOME", (rundir_ / "home").string())
        .Set("XDG_RUNTIME_DIR", rundir_.string())
        .Set("PULSE_SERVER", "unix:" + (rundir_ / "pa-native").string());
  }

  // Ends the daemon by its PID and waits for it, within the watchdog.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    EXPECT_TRUE(WaitForProcessEnd(pid_, kWatchdog, nullptr)) << "the PulseAudio daemon did not end";
    pid_ = 0;
  }

 private:
  fs::path rundir_;
  pid_t pid_ = 0;
};

TEST(PacedRunTest, PlaysOverTenSecondsInRealTimeBitExactWithoutXruns) {
  if (!HavePulseAudio()) GTEST_SKIP() << "pulseaudio is not installed";
  TempDir dir;
  const fs::path config = dir / "asound.conf";
  const fs::path in = dir / "in.raw";
  const fs::path out = dir / "out.raw";
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.Start(dir / "pulse"));

  // Paced, the capture reads the input only as fast as it is played, so the
  // run lasts the input's length: ten seconds and a bit, ending in a block.
  const std::size_t frames = 10 * kFramesPerSecond + 777;
  const Samples input = Noise(frames, 12000, 11);
  WriteSamples(in, input);
  Environment env = pulse.Clients(FileDevices(config, in, out)).Set("ALSA_TEST_SLAVE", "pulse");
#if defined(__SANITIZE_THREAD__)
  // The program, built with ThreadSanitizer as this test is, loads
  // PulseAudio's client library through the ALSA plugin. That library is not
  // instrumented and hands data between its own threads through lock-free
  // structures that ThreadSanitizer cannot see; only reports inside it are
  // silenced.
  WriteText(dir / "tsan.supp", "race:libpulsecommon-*.so\n");
  const std::string options = env.Get("TSAN_OPTIONS");
  env.Set("TSAN_OPTIONS",
          options + (options.empty() ? "" : ":") + "suppressions=" + (dir / "tsan.supp").string());
#endif

  const auto start = std::chrono::steady_clock::now();
  RunningProgram program(dir.Path(), env);
  ASSERT_TRUE(program.WaitForKeyWait());
  const std::chrono::milliseconds audio{frames * 1000 / kFramesPerSecond};
  ASSERT_TRUE(
      program.WaitForFileSize(out, kSilenceBytes + frames * kFrameBytes, audio + kWatchdog));
  const std::chrono::duration<double> covered = std::chrono::steady_clock::now() - start;
  program.Type(" ");
  ASSERT_TRUE(program.ExitsWith(0));

  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(program.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  EXPECT_TRUE(PlayedFilteredInput(out, input));
  // The program reports xruns on standard error at exit, and only if any.
  const std::string error = program.StandardError();
  EXPECT_EQ(error.find("xruns recovered"), std::string::npos) << error;
  pulse.Stop();

  std::printf(
      "[ measured ] %.2f s of input played through (after 0.6 s of silence) %.2f s after the "
      "start\n",
      static_cast<double>(audio.count()) / 1000.0, covered.count());
  RecordProperty("covered_ms", static_cast<int>(covered.count() * 1000));
}

}  // namespace
}  // namespace livefir::e2e
