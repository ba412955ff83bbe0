// A private sound server that speaks the PulseAudio protocol, for one test:
// PulseAudio itself, or PipeWire with pipewire-pulse and wireplumber on a
// private D-Bus, as desktops run it. tools/lib/sound-servers.sh starts and
// stops it, as it does for the benchmarks and the demo; see there for its
// layouts: two null sinks ("src", whose monitor is the default source, and
// "out", the default sink), a paced source and sink that give ALSA's pulse
// plugin a real clock, and others. Several can run side by side, each in its
// own folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace livefir::test {

enum class ServerKind { kPulseAudio, kPipeWire };

// "PulseAudio" or "PipeWire", for test names and messages.
const char* ServerName(ServerKind kind);

// Whether the server's programs, and the client tools pacat, parec and
// pactl, are installed.
bool HaveServer(ServerKind kind);

// Test thread only.
class SoundServer {
 public:
  SoundServer() = default;
  ~SoundServer() { Stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server in dir (made if missing) and returns once it takes
  // clients with its defaults set. layout: "sinks", or for PulseAudio
  // "paced", "empty" (no source, no sink) or "source-only". The servers are
  // re-parented to this process (a child subreaper), so that Kill and Stop
  // can reap them.
  testing::AssertionResult Start(ServerKind kind, const std::filesystem::path& dir,
                                 const std::string& layout = "sinks");
  // The clients' settings, as names and values, and as NAME=VALUE entries.
  const std::vector<std::pair<std::string, std::string>>& ClientVariables() const {
    return variables_;
  }
  std::vector<std::string> ClientEnvironment() const;
  // The settings of a client that reaches the server through ALSA's pulse
  // plugin alone (ALSA_TEST_PULSE_SERVER names it to the plugin, see
  // alsa_test_config.h), while PULSE_SERVER points at a socket that does not
  // exist and XDG_RUNTIME_DIR at an empty folder; as names and values, and
  // as NAME=VALUE entries.
  const std::vector<std::pair<std::string, std::string>>& AlsaClientVariables() const {
    return alsaVariables_;
  }
  std::vector<std::string> AlsaClientEnvironment() const;
  // The process that serves the protocol.
  pid_t ServerPid() const { return serverPid_; }
  // Stops the serving process (SIGSTOP) as a hung server would stand still,
  // and lets it go on again.
  void Pause();
  void Resume();
  // Kills the serving process at once (SIGKILL), as a crash would.
  void Kill();
  // Ends every process of the server (SIGCONT, SIGTERM, and SIGKILL for one
  // that has not ended within 10 s) and waits for them, also once the
  // server's folder has been removed.
  void Stop();

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::vector<std::pair<std::string, std::string>> alsaVariables_;
  pid_t serverPid_ = 0;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

// The test's own environment with the server's client settings in place of
// its own: for execve.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings);

// Runs a program to its end with those settings, its standard input and
// output the given files (empty: /dev/null). Returns its exit status, or -1.
int RunClient(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
              const std::filesystem::path& input = {}, const std::filesystem::path& output = {});

// A client program started in the background (pacat playing a file into a
// sink, parec recording a monitor), ended by the destructor.
class BackgroundClient {
 public:
  BackgroundClient(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
                   const std::filesystem::path& input, const std::filesystem::path& output);
  ~BackgroundClient() { End(); }
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;
  bool Started() const { return pid_ > 0; }
  // SIGTERM, then waits for it.
  void End();

 private:
  pid_t pid_ = 0;
};

}  // namespace livefir::test
