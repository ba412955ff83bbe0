/*
 * Runs a PulseAudio daemon out of one folder, which holds its configuration, log, sockets and pid
 * file. Start writes the configuration, launches the daemon with an environment of its own, waits
 * for the launcher to exit and then reads the daemon's pid. That pid is what End signals and
 * reaps, and 0 means there is nothing to end. Daemon and clients get different variables built on
 * the same folder, meeting at the pa-native socket.
 */
#include "support/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace livefir::test {

namespace fs = std::filesystem;

bool HavePulseAudio() {
  return access("/usr/bin/pulseaudio", X_OK) == 0 && access("/usr/bin/pactl", X_OK) == 0;
}

testing::AssertionResult PulseDaemon::Start(const fs::path& dir) {
  dir_ = dir;
  fs::create_directories(dir / "home");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the daemon is launched.
  std::ofstream(dir / "pa.pa")
      << "load-module module-native-protocol-unix socket=" << (dir / "pa-native").string()
      << " auth-anonymous=1\n"
      << "load-module module-null-source source_name=in rate=44100 channels=2 format=s16le "
         "max_latency_msec=20\n"
      << "load-module module-pipe-sink sink_name=out file=" << (dir / "pa-out.fifo").string()
      << " rate=44100 channels=2 format=s16le use_system_clock_for_timing=yes\n"
      << "set-default-source in\nset-default-sink out\n";
  // Must come before the launch: the daemon outlives the launcher that forked it, and only a
  // subreaper inherits it as a child. Without this, waitpid in End could not reap it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return testing::AssertionFailure() << "PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
  }

  fs::create_directories(dir / "no-runtime");
  std::vector<std::string> environment;
  for (const auto& [name, value] : DaemonVariables()) environment.push_back(name + "=" + value);
  // The inherited values of the three names are left out, so that each appears once, with the
  // daemon's value.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string e = *entry;
    if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
        e.rfind("PULSE_SERVER=", 0) != 0) {
      environment.push_back(e);
    }
  }
  // These pointers lead into the strings of environment, which must not change or go away before
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string script = (dir / "pa.pa").string();
  const std::string log = "--log-target=file:" + (dir / "pa.log").string();
  // Daemonized, the launcher returns only once the daemon is ready for
  // clients, and the daemon's pid file says who it is.
  const char* argv[] = {"/usr/bin/pulseaudio",
                        "-n",
                        "-F",
                        script.c_str(),
                        "--daemonize=yes",
                        "--use-pid-file=yes",
                        "--exit-idle-time=-1",
                        "--realtime=no",
                        "--high-priority=no",
                        log.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t launcher = 0;
  const int spawned = posix_spawn(&launcher, argv[0], &actions, nullptr,
                                  const_cast<char* const*>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return testing::AssertionFailure() << "posix_spawn: " << std::strerror(spawned);
  int status = 0;
  while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
  }
  // The status in the message is the raw wait status: a launcher that exits with 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream logText;
    logText << std::ifstream(dir / "pa.log").rdbuf();
    return testing::AssertionFailure() << "the daemon did not start (launcher status " << status
                                       << "); its log, " << (dir / "pa.log") << ":\n"
                                       << logText.str();
  }
  // The daemon puts its pid file under XDG_RUNTIME_DIR, which DaemonVariables sets to dir itself.
  // If the file cannot be opened, pid_ keeps the 0 of a fresh object, and the check below fails.
  std::ifstream(dir / "pulse" / "pid") >> pid_;
  if (pid_ <= 0) return testing::AssertionFailure() << "the daemon wrote no pid file";
  return testing::AssertionSuccess();
}

std::vector<std::pair<std::string, std::string>> PulseDaemon::DaemonVariables() const {
  return {{"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", dir_.string()},
          {"PULSE_SERVER", "unix:" + (dir_ / "pa-native").string()}};
}

// Start creates no-runtime but nothing at no-sound-server, so a client that follows PULSE_SERVER
// fails to connect.
std::vector<std::pair<std::string, std::string>> PulseDaemon::ClientVariables() const {
  return {{"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "no-runtime").string()},
          {"PULSE_SERVER", "unix:" + (dir_ / "no-sound-server").string()},
          {"ALSA_TEST_PULSE_SERVER", "unix:" + (dir_ / "pa-native").string()}};
}

std::vector<std::string> PulseDaemon::ClientEnvironment() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : ClientVariables()) entries.push_back(name + "=" + value);
  return entries;
}

void PulseDaemon::End(int signalNumber) {
  // Besides making a second End harmless, this keeps kill from getting pid 0, which would signal
  // the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, signalNumber);
  kill(pid_, SIGCONT);  // a paused daemon takes no signal but SIGKILL until resumed
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The reaped number may be given to another process, so it is forgotten; the destructor's Stop
  // after a Kill then does nothing.
  pid_ = 0;
}

}  // namespace livefir::test
