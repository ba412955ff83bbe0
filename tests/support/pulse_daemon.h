// A private PulseAudio daemon for one test: a null source and a pipe sink
// timed by the system clock, so that ALSA's pulse plugin gives the program a
// real clock without any sound hardware. Several can run side by side, each
// in its own folder. Its clients reach it only through ALSA's pulse plugin:
// a program that looks for a sound server of its own finds none, and takes
// ALSA.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace livefir::test {

// Whether the daemon and its control tool are installed.
bool HavePulseAudio();

// Test thread only.
class PulseDaemon {
 public:
  PulseDaemon() = default;
  ~PulseDaemon() { Stop(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Starts the daemon in dir and returns once it takes clients. The daemon
  // is re-parented to this process (a child subreaper), so that Kill and Stop
  // can reap it.
  testing::AssertionResult Start(const std::filesystem::path& dir);
  // The settings of a client that reaches the daemon through ALSA's pulse
  // plugin alone, as names and values: ALSA_TEST_PULSE_SERVER names the
  // daemon to the plugin (see alsa_test_config.h), while PULSE_SERVER points
  // at a socket that does not exist and XDG_RUNTIME_DIR at an empty folder.
  std::vector<std::pair<std::string, std::string>> ClientVariables() const;
  // The same as NAME=VALUE entries.
  std::vector<std::string> ClientEnvironment() const;
  // Stops the daemon (SIGSTOP): its clients' requests go unanswered, as
  // with a server that hangs. Resume (SIGCONT) lets it go on; Kill and Stop
  // resume it first.
  void Pause() { Send(SIGSTOP); }
  void Resume() { Send(SIGCONT); }
  // Kills the daemon at once (SIGKILL), as a crash would, and reaps it.
  void Kill() { End(SIGKILL); }
  // Ends the daemon (SIGTERM) and reaps it.
  void Stop() { End(SIGTERM); }
  // Gives the daemon up, for the caller to end and reap: this object no
  // longer does. Its pid, or 0 if none runs.
  pid_t Release() { return std::exchange(pid_, 0); }

 private:
  void End(int signalNumber);
  void Send(int signalNumber) {
    if (pid_ > 0) kill(pid_, signalNumber);
  }
  // The daemon's own HOME, XDG_RUNTIME_DIR and PULSE_SERVER.
  std::vector<std::pair<std::string, std::string>> DaemonVariables() const;

  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

}  // namespace livefir::test
