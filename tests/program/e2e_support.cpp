#include "program/e2e_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include "support/reference_filter.h"
#include "support/terminal_settings.h"

extern char** environ;

namespace livefir::e2e {

// --- Time, folders, files ----------------------------------------------------

Deadline::Deadline(std::chrono::milliseconds budget)
    : end_(std::chrono::steady_clock::now() + budget) {}

int Deadline::RemainingMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  int ready;
  do {
    ready = poll(fds, count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds watchdog, int* status) {
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool inTime = true;
  if (ended >= 0) {
    pollfd fd{ended, POLLIN, 0};
    inTime = PollRetrying(&fd, 1, static_cast<int>(watchdog.count())) > 0;
    close(ended);
  }
  if (!inTime) kill(pid, SIGKILL);
  int ignored = 0;
  while (waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
  return inTime;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "livefir-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// --- Samples --------------------------------------------------------------------

// Samples are little-endian on disk, as they are in memory on x86.
void WriteSamples(const fs::path& path, const Samples& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
}

Samples ReadSamples(const fs::path& path, std::size_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Samples samples(count);
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(count * sizeof(std::int16_t)));
  samples.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)) /
                 sizeof(std::int16_t));
  return samples;
}

Samples Noise(std::size_t frames, int amplitude, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sample(-amplitude - 1, amplitude);
  Samples samples(frames * kChannels);
  for (std::int16_t& s : samples) {
    s = static_cast<std::int16_t>(std::clamp(sample(random), -32768, 32767));
  }
  return samples;
}

testing::AssertionResult SameSamples(const Samples& expected, const Samples& actual) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << actual.size() << " samples where " << expected.size() << " were expected";
  }
  std::size_t first = 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << differing << " samples differ; the first at frame " << first / kChannels << ", channel "
         << first % kChannels << ": " << actual[first] << " where " << expected[first]
         << " was expected";
}

testing::AssertionResult PlayedFilteredInput(const fs::path& played, const Samples& input) {
  const Samples silence = ReadSamples(played, 0, kSilenceBytes / sizeof(std::int16_t));
  if (testing::AssertionResult same = SameSamples(Samples(silence.size()), silence); !same) {
    return testing::AssertionFailure() << "the leading silence: " << same.message();
  }
  const Samples filtered = ReadSamples(played, kSilenceBytes, input.size());
  if (testing::AssertionResult same = SameSamples(dsp::ReferenceFilter(input, kChannels), filtered);
      !same) {
    return testing::AssertionFailure() << "the filtered input: " << same.message();
  }
  return testing::AssertionSuccess();
}

// --- Terminal settings ------------------------------------------------------------

termios CookedTerminal() { return terminal_test::CookedTerminal(OPOST | ONLCR, CS8 | CREAD); }

std::string OnScreen(std::string_view text) {
  std::string screen;
  for (const char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

testing::AssertionResult RawInput(const termios& t) {
  if ((t.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (t.c_iflag & IXON) != 0) {
    return testing::AssertionFailure()
           << "c_lflag " << std::hex << t.c_lflag << ", c_iflag " << t.c_iflag;
  }
  return testing::AssertionSuccess();
}

// --- The program's environment ------------------------------------------------------

Environment::Environment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    vars_[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
}

Environment& Environment::Set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Environment& Environment::Unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::string Environment::Get(const std::string& name) const {
  const auto found = vars_.find(name);
  return found == vars_.end() ? std::string() : found->second;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

Environment FileDevices(const fs::path& config, const fs::path& in, const fs::path& out) {
  WriteText(config, kFileDevicesConfig);
  Environment env;
  // ALSA, whatever the machine runs: a desktop's sound server must not take
  // the program's devices. libpulse finds no server at a socket that does
  // not exist, nor in an empty runtime folder.
  const fs::path noRuntime = config.parent_path() / "no-runtime";
  fs::create_directories(noRuntime);
  env.Set("ALSA_CONFIG_PATH", config.string())
      .Set("ALSA_TEST_IN", in.string())
      .Set("ALSA_TEST_OUT", out.string())
      .Unset("ALSA_TEST_SLAVE")
      .Unset("ALSA_TEST_PULSE_SERVER")
      .Set("PULSE_SERVER", "unix:" + (config.parent_path() / "no-sound-server").string())
      .Set("XDG_RUNTIME_DIR", noRuntime.string());
  return env;
}

ExecStrings::ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

// --- The running program ------------------------------------------------------------

RunningProgram::RunningProgram(const fs::path& dir, const Environment& env,
                               std::string_view typedAhead, const std::vector<std::string>& args)
    : stdoutPath_(dir / "stdout.txt"), stderrPath_(dir / "stderr.txt") {
  const int out = open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(out, 0) << std::strerror(errno);
  EXPECT_GE(err, 0) << std::strerror(errno);

  termios cooked = CookedTerminal();
  winsize size{24, 80, 0, 0};
  int slave = -1;
  EXPECT_EQ(openpty(&master_, &slave, nullptr, &cooked, &size), 0) << std::strerror(errno);
  // Only the program may hold the slave: its end is then the terminal's
  // hang-up, which the master sees.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int on = 1;
  EXPECT_EQ(ioctl(master_, TIOCPKT, &on), 0) << std::strerror(errno);
  EXPECT_EQ(tcgetattr(master_, &before_), 0);  // on a master: the slave's settings

  if (!typedAhead.empty()) {
    Type(typedAhead);
    // The terminal has taken the keys once it has echoed them.
    Deadline deadline(kWatchdog);
    while (screen_.size() < typedAhead.size() && ReadTerminal(deadline.RemainingMs())) {
    }
    EXPECT_EQ(screen_, typedAhead) << "the echo of the keys typed ahead";
    screen_.clear();
  }

  std::vector<std::string> argvStrings = {kLivefirBinary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  ExecStrings argv(std::move(argvStrings));
  ExecStrings envp(env.Entries());
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to execve. login_tty: a new
    // session with the slave as controlling terminal and as 0, 1 and 2.
    if (login_tty(slave) != 0) _exit(120);
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(121);
    execve(kLivefirBinary, argv.Get(), envp.Get());
    _exit(122);
  }
  EXPECT_GT(pid_, 0) << std::strerror(errno);
  close(slave);
  close(out);
  close(err);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  EXPECT_GE(pidfd_, 0) << std::strerror(errno);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {master_, pidfd_}) {
    if (fd >= 0) close(fd);
  }
}

testing::AssertionResult RunningProgram::WaitForKeyWait() {
  Deadline deadline(kWatchdog);
  while (!rawSwitches_) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (PollRetrying(fds, 2, deadline.RemainingMs()) == 0) {
      return Failure("it did not wait for a key within the watchdog");
    }
    if (fds[0].revents != 0) {
      if (!ReadTerminal(0)) return Failure("its terminal closed before it waited for a key");
    } else if (fds[1].revents != 0) {
      return Failure("it ended before it waited for a key");
    }
  }
  rawSwitches_ = false;
  return testing::AssertionSuccess();
}

testing::AssertionResult RunningProgram::WaitForFileSize(const fs::path& file, std::uintmax_t bytes,
                                                         std::chrono::milliseconds watchdog) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return Failure("inotify_init1: " + std::string(std::strerror(errno)));
  if (inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) <
      0) {
    close(watch);
    return Failure("inotify_add_watch: " + std::string(std::strerror(errno)));
  }
  Deadline deadline(watchdog);
  std::optional<std::string> failure;
  for (bool ended = false;;) {
    // The watch is in place before each look, so no write goes unnoticed.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (!error && size >= bytes) break;
    const std::string progress = " (" + std::to_string(error ? 0 : size) + " of " +
                                 std::to_string(bytes) + " bytes written)";
    if (ended) {
      failure = "it ended before its output grew to its size" + progress;
      break;
    }
    std::vector<pollfd> fds = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (terminalOpen_) fds.push_back({master_, POLLIN, 0});
    if (PollRetrying(fds.data(), fds.size(), deadline.RemainingMs()) == 0) {
      failure = "its output did not grow to its size within the watchdog" + progress;
      break;
    }
    if (fds[0].revents != 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    if (fds.size() > 2 && fds[2].revents != 0) ReadTerminal(0);
    ended = fds[1].revents != 0;  // one last look at the size first
  }
  close(watch);
  return failure ? Failure(*failure) : testing::AssertionSuccess();
}

void RunningProgram::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t written = write(master_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ADD_FAILURE() << "typing: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

void RunningProgram::Signal(int signalNumber) { kill(pid_, signalNumber); }

Ending RunningProgram::WaitForEnd(std::chrono::milliseconds watchdog, bool killAtKeyWait) {
  if (reaped_) return ending_;
  Deadline deadline(watchdog);
  bool ended = false;
  while (!ended && !(killAtKeyWait && everRaw_)) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (PollRetrying(fds, terminalOpen_ ? 2 : 1, deadline.RemainingMs()) == 0) break;
    if (terminalOpen_ && fds[1].revents != 0) ReadTerminal(0);
    ended = fds[0].revents != 0;
  }
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // The slave is closed now: what is left on the screen comes at once, then
  // the hang-up.
  while (terminalOpen_ && ReadTerminal(deadline.RemainingMs())) {
  }
  ending_.ended = ended;
  ending_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ending_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ending_;
}

testing::AssertionResult RunningProgram::ExitsWith(int status, std::chrono::milliseconds watchdog) {
  return Ended(WaitForEnd(watchdog), status);
}

testing::AssertionResult RunningProgram::ExitsWithoutKeyWait(int status) {
  const Ending ending = WaitForEnd(kWatchdog, true);
  if (everRaw_) return Failure("it waited for a key and was killed");
  return Ended(ending, status);
}

termios RunningProgram::Settings() const {
  termios now{};
  EXPECT_EQ(tcgetattr(master_, &now), 0);  // the slave's, also once it is closed
  return now;
}

std::string RunningProgram::StandardOutput() const { return ReadText(stdoutPath_); }

std::string RunningProgram::StandardError() const { return ReadText(stderrPath_); }

// One packet from the master, waiting up to timeoutMs for it; false once the
// terminal has hung up, or if nothing came in time.
bool RunningProgram::ReadTerminal(int timeoutMs) {
  if (!terminalOpen_) return false;
  pollfd fd{master_, POLLIN, 0};
  if (PollRetrying(&fd, 1, timeoutMs) == 0) return false;
  unsigned char packet[4096];
  const ssize_t got = read(master_, packet, sizeof packet);
  if (got <= 0) {
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    terminalOpen_ = false;  // EIO: the program's side is closed
    return false;
  }
  if (packet[0] == TIOCPKT_DATA) {
    screen_.append(reinterpret_cast<const char*>(packet + 1), static_cast<std::size_t>(got - 1));
  } else if ((packet[0] & TIOCPKT_NOSTOP) != 0) {
    rawSwitches_ = true;
    everRaw_ = true;
  }
  return true;
}

testing::AssertionResult RunningProgram::Ended(const Ending& ending, int status) const {
  if (!ending.ended) return Failure("it did not end within the watchdog and was killed");
  if (ending.signal != 0) {
    return Failure("it was killed by signal " + std::to_string(ending.signal));
  }
  if (ending.exitStatus != status) {
    return Failure("it exited with status " + std::to_string(ending.exitStatus) + ", not " +
                   std::to_string(status));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult RunningProgram::Failure(const std::string& what) const {
  std::string error = StandardError();
  if (error.size() > 8000) error = error.substr(0, 8000) + "...";
  return testing::AssertionFailure()
         << "livefir: " << what << "\n  screen: " << testing::PrintToString(screen_)
         << "\n  standard error: " << error;
}

}  // namespace livefir::e2e
