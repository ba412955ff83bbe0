/*
 * Runs programs as child processes with a chosen environment, and builds the life of a private
 * sound server on that. Start and Stop run functions of a shell library through RunClient, and
 * Start then reads the client settings and the PIDs from files in the server's folder. Pause,
 * Resume and Kill signal the recorded serving process directly. Start has to come first, since
 * Stop returns at once unless running_ is set.
 */
#include "support/sound_server.h"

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

namespace {

// Returns 0 if nothing was started. The strings are copied because posix_spawnp takes mutable char
// pointers; envp and argp point into those copies, which must stay unchanged until the call
// returns. argv needs at least one entry, as argp[0] names the program.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
            const fs::path& input, const fs::path& output) {
  std::vector<std::string> environment = EnvironmentWith(settings);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The clients' own complaints (pacat's "Connection terminated" when a test
  // kills the server) are no part of any test's output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// A signal can interrupt the wait, which is then repeated. A program ended by a signal gives -1,
// like a failed wait.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one function of the shell library.
int RunLibrary(const std::string& function, const fs::path& dir, const std::string& argument) {
  // The words after the command string become $0, $1 and $2: the library, the folder and the
  // argument. Spaces in them therefore survive, while function is pasted into the script as code.
  return RunClient({"bash", "-c", ". \"$0\" && " + function + " \"$1\" \"$2\"",
                    LIVEFIR_SOUND_SERVERS, dir.string(), argument},
                   {});
}

// NAME=VALUE lines of a file, as names and values.
std::vector<std::pair<std::string, std::string>> ReadSettings(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so "A=b=c" gives A and "b=c"; a line without one is skipped.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return settings;
}

std::vector<std::string> Entries(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

const char* ServerName(ServerKind kind) {
  return kind == ServerKind::kPulseAudio ? "PulseAudio" : "PipeWire";
}

bool HaveServer(ServerKind kind) {
  for (const char* tool : {"/usr/bin/pacat", "/usr/bin/parec", "/usr/bin/pactl"}) {
    if (access(tool, X_OK) != 0) return false;
  }
  if (kind == ServerKind::kPulseAudio) return access("/usr/bin/pulseaudio", X_OK) == 0;
  for (const char* program :
       {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"}) {
    if (access(program, X_OK) != 0) return false;
  }
  // pipewire-pulse's module, which the second pipewire process loads.
  return fs::exists("/usr/bin/pipewire-pulse");
}

testing::AssertionResult SoundServer::Start(ServerKind kind, const fs::path& dir,
                                            const std::string& layout) {
  dir_ = dir;
  // The servers fork away from the script; as a subreaper this process
  // reaps them when they end.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return testing::AssertionFailure() << "PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
  }
  // Set before the script runs, so that Stop also cleans up after a start that failed halfway.
  running_ = true;
  const int status = RunLibrary(
      kind == ServerKind::kPulseAudio ? "start_pulseaudio" : "start_pipewire", dir, layout);
  variables_ = ReadSettings(dir / "env");
  alsaVariables_ = ReadSettings(dir / "alsa-env");
  std::ifstream pids(dir / "pids");
  std::string role;
  pid_t pid = 0;
  // Reads pairs such as "server 812" until the first that does not parse. The serving process goes
  // into pids_ as well.
  while (pids >> role >> pid) {
    if (role == "server") serverPid_ = pid;
    pids_.push_back(pid);
  }
  if (status != 0 || serverPid_ <= 0) {
    std::ostringstream logs;
    for (const char* log : {"pa.log", "pipewire.log", "pipewire-pulse.log", "wireplumber.log"}) {
      if (fs::exists(dir / log)) logs << log << ":\n" << std::ifstream(dir / log).rdbuf() << "\n";
    }
    return testing::AssertionFailure()
           << ServerName(kind) << " did not start (status " << status << ")\n"
           << logs.str();
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> SoundServer::ClientEnvironment() const { return Entries(variables_); }

std::vector<std::string> SoundServer::AlsaClientEnvironment() const {
  return Entries(alsaVariables_);
}

void SoundServer::Pause() {
  // The check matters because kill with PID 0 would signal this process's own group.
  if (serverPid_ > 0) kill(serverPid_, SIGSTOP);
}

void SoundServer::Resume() {
  if (serverPid_ > 0) kill(serverPid_, SIGCONT);
}

void SoundServer::Kill() {
  if (serverPid_ <= 0) return;
  kill(serverPid_, SIGKILL);
  waitpid(serverPid_, nullptr, 0);
  // Already reaped, so its number may be reused; Stop must not list it or wait for it.
  std::erase(pids_, serverPid_);
}

void SoundServer::Stop() {
  if (!running_) return;
  running_ = false;
  // A test may have removed the server's folder first, its list of PIDs
  // with it; the PIDs known here stand in for the list, so that no server
  // outlives the test.
  std::error_code ignored;
  // Taken before the folder is made again below, so that Stop removes just a folder that it had to
  // recreate itself.
  const bool folderGone = !fs::exists(dir_);
  if (!fs::exists(dir_ / "pids")) {
    fs::create_directories(dir_, ignored);
    std::ofstream list(dir_ / "pids");
    for (const pid_t pid : pids_) list << "process " << pid << "\n";
  }
  RunLibrary("stop_sound_server", dir_, "");
  if (folderGone) fs::remove_all(dir_, ignored);
  // Reaps what the stop ended: the servers were re-parented to this process.
  for (const pid_t pid : pids_) waitpid(pid, nullptr, WNOHANG);
  pids_.clear();
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string e = *entry;
    bool replaced = false;
    for (const std::string& s : settings) {
      // Compares names including the '=': for "PULSE_SERVER=x" the first 13 characters, so an
      // inherited "PULSE_SERVER_X=y" stays. A setting must contain '=', or npos + 1 wraps to 0 and
      // the empty prefixes match every entry.
      if (e.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(e);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

int RunClient(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
              const fs::path& input, const fs::path& output) {
  const pid_t pid = Spawn(argv, settings, input, output);
  // A PID of 0 must not reach waitpid, which would take it to mean any child in this process
  // group.
  return pid > 0 ? Reap(pid) : -1;
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& settings, const fs::path& input,
                                   const fs::path& output)
    : pid_(Spawn(argv, settings, input, output)) {}

void BackgroundClient::End() {
  // Zero means never started or already ended, so the destructor may follow an explicit End.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_);
  pid_ = 0;
}

}  // namespace livefir::test
