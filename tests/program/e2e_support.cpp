/*
 * Gives end-to-end tests what they need to run the real program on a pseudo-terminal and judge
 * what it did. A test writes sample files, builds an environment in which ALSA uses those files as
 * devices, and starts a RunningProgram. It then waits for the key wait or for output to grow,
 * sends keys or signals, and checks the exit. The child's standard output and error go to files in
 * the test's folder, and these are read back for comparisons and failure reports. Checks return
 * AssertionResult, so the caller decides whether a failure is fatal.
 */
#include "program/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace livefir::e2e {

namespace {

// poll(2), retried on EINTR: the number of descriptors ready, 0 on timeout.
int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs);

// A retry starts again with the full timeout. Errors other than EINTR come back as a negative
// number, so callers test for a result above 0.
int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  int ready;
  do {
    ready = poll(fds, count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

}  // namespace

// --- Time, folders, files ----------------------------------------------------

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds watchdog, int* status) {
  // A pidfd polls readable once the process has terminated, without reaping it, so the waitpid
  // below can still collect the status. The process must be a child of the caller.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool inTime = true;
  if (ended >= 0) {
    pollfd fd{ended, POLLIN, 0};
    inTime = PollRetrying(&fd, 1, static_cast<int>(watchdog.count())) > 0;
    close(ended);
  }
  // Killing first makes the blocking waitpid return. The status then tells of SIGKILL, and only
  // the false result says that time ran out.
  if (!inTime) kill(pid, SIGKILL);
  int ignored = 0;
  while (waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
  return inTime;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and path_ is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "livefir-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports errors without throwing, which a destructor must not do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteText(const fs::path& path, std::string_view text) {
  // The temporary stream is closed at the end of this statement, so the text is flushed to the
  // file before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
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

// The offset counts bytes, but count is in samples. A file that ends early gives a shorter result:
// with 100 samples asked for and 51 bytes left, 25 samples return and the odd byte is dropped. A
// missing file gives none.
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
  // The range reaches one further below zero, as 16-bit values do: amplitude 32767 covers exactly
  // -32768 to 32767. A larger amplitude is clamped, which makes the two extremes more frequent.
  std::uniform_int_distribution<int> sample(-amplitude - 1, amplitude);
  Samples samples(frames * kChannels);
  for (std::int16_t& s : samples) {
    s = static_cast<std::int16_t>(std::clamp(sample(random), -32768, 32767));
  }
  return samples;
}

testing::AssertionResult SameSamples(const Samples& expected, const Samples& actual) {
  // Sizes are compared first, so that the loop can index both vectors safely and a short recording
  // is reported as such.
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << actual.size() << " samples where " << expected.size() << " were expected";
  }
  std::size_t first = 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    // Only the first difference sets the position. Samples are interleaved, so with two channels
    // index 7 is frame 3, channel 1.
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << differing << " samples differ; the first at frame " << first / kChannels << ", channel "
         << first % kChannels << ": " << actual[first] << " where " << expected[first]
         << " was expected";
}

testing::AssertionResult PlayedFilteredInput(const fs::path& played, const Samples& input) {
  // The zeros compared against are as many as were read, so a file that ends within the silence
  // passes this step. The filtered part then reads back empty and fails on its size, unless the
  // reference is empty too.
  const Samples silence = ReadSamples(played, 0, kSilenceBytes / sizeof(std::int16_t));
  if (testing::AssertionResult same = SameSamples(Samples(silence.size()), silence); !same) {
    return testing::AssertionFailure() << "the leading silence: " << same.message();
  }
  // At most as many samples as the input holds are read, so anything played after them is not
  // looked at.
  const Samples filtered = ReadSamples(played, kSilenceBytes, input.size());
  if (testing::AssertionResult same =
          SameSamples(test::ReferenceFilter(input, kChannels), filtered);
      !same) {
    return testing::AssertionFailure() << "the filtered input: " << same.message();
  }
  return testing::AssertionSuccess();
}

// --- Terminal settings ------------------------------------------------------------

termios CookedTerminal() { return test::CookedTerminal(OPOST | ONLCR, CS8 | CREAD); }

// The terminal's ONLCR setting sends a newline as carriage return and newline, so "a\nb" is
// expected as "a\r\nb".
std::string OnScreen(std::string_view text) {
  std::string screen;
  for (const char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

testing::AssertionResult RawInput(const termios& t) {
  // Line buffering, echo, signal keys and XON/XOFF flow control must all be off; one flag left on
  // is a failure.
  if ((t.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (t.c_iflag & IXON) != 0) {
    return testing::AssertionFailure()
           << "c_lflag " << std::hex << t.c_lflag << ", c_iflag " << t.c_iflag;
  }
  return testing::AssertionSuccess();
}

// --- The program's environment ------------------------------------------------------

Environment FileDevices(const fs::path& config, const fs::path& in, const fs::path& out) {
  WriteText(config, kFileDevicesConfig);
  Environment env;
  // ALSA, whatever the machine runs: a desktop's sound server must not take
  // the program's devices. libpulse finds no server at a socket that does
  // not exist, nor in an empty runtime folder.
  const fs::path noRuntime = config.parent_path() / "no-runtime";
  fs::create_directories(noRuntime);
  // The two variables are unset so that values inherited from the test's own environment do not
  // reach the program.
  env.Set("ALSA_CONFIG_PATH", config.string())
      .Set("ALSA_TEST_IN", in.string())
      .Set("ALSA_TEST_OUT", out.string())
      .Unset("ALSA_TEST_SLAVE")
      .Unset("ALSA_TEST_PULSE_SERVER")
      .Set("PULSE_SERVER", "unix:" + (config.parent_path() / "no-sound-server").string())
      .Set("XDG_RUNTIME_DIR", noRuntime.string());
  return env;
}

// --- The running program ------------------------------------------------------------

namespace {

test::ChildOptions ProgramOptions(const fs::path& dir, const Environment& env,
                                  std::string_view typedAhead, const std::vector<std::string>& args,
                                  std::optional<test::JobPlace> job) {
  test::ChildOptions options;
  options.argv = {kLivefirBinary};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = env;
  options.terminal = test::Terminal::kPseudoTerminal;
  options.terminalSettings = CookedTerminal();
  options.windowSize = winsize{24, 80, 0, 0};
  options.typedAhead = std::string(typedAhead);
  // RunningProgram's constructor builds the same two file names to read the output back; change
  // them together.
  options.outputPath = (dir / "stdout.txt").string();
  options.errorPath = (dir / "stderr.txt").string();
  return job ? test::AsJob(std::move(options), *job) : options;
}

}  // namespace

RunningProgram::RunningProgram(const fs::path& dir, const Environment& env,
                               std::string_view typedAhead, const std::vector<std::string>& args,
                               std::optional<test::JobPlace> job)
    : stdoutPath_(dir / "stdout.txt"),
      stderrPath_(dir / "stderr.txt"),
      child_(ProgramOptions(dir, env, typedAhead, args, job)) {}

RunningProgram::~RunningProgram() = default;

testing::AssertionResult RunningProgram::WaitForKeyWait() {
  // The switch of the terminal to raw input is taken as the sign that the program is waiting for a
  // key.
  if (testing::AssertionResult waited = child_.WaitForRawInputSwitch(kWatchdog); !waited) {
    return Failure(std::string("it did not wait for a key: ") + waited.message());
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult RunningProgram::WaitForFileSize(const fs::path& file, std::uintmax_t bytes,
                                                         std::chrono::milliseconds watchdog) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return Failure("inotify_init1: " + std::string(std::strerror(errno)));
  // The folder is watched instead of the file, because the file may not exist yet and inotify
  // cannot watch a missing path.
  if (inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) <
      0) {
    close(watch);
    return Failure("inotify_add_watch: " + std::string(std::strerror(errno)));
  }
  child_.Watch(watch, [watch] {
    char events[4096];
    // The queue is drained, or the descriptor would stay readable. IN_NONBLOCK ends the loop once
    // it is empty, and the events' contents do not matter because the size is looked up afresh.
    while (read(watch, events, sizeof events) > 0) {
    }
  });
  std::uintmax_t size = 0;
  // The watch is in place before each look, so no write goes unnoticed.
  const testing::AssertionResult grown = child_.WaitUntil(
      "its output growing to " + std::to_string(bytes) + " bytes",
      [&] {
        std::error_code error;
        size = fs::file_size(file, error);
        // On an error file_size returns the largest possible value, which would pass as enough
        // bytes. A file not there yet must count as 0.
        if (error) size = 0;
        return size >= bytes;
      },
      watchdog);
  // Unwatch comes before close, so that the child object is not left with a descriptor number that
  // the system may hand out again.
  child_.Unwatch(watch);
  close(watch);
  if (!grown) {
    return Failure(std::string(grown.message()) + " (" + std::to_string(size) + " of " +
                   std::to_string(bytes) + " bytes written)");
  }
  return testing::AssertionSuccess();
}

void RunningProgram::Type(std::string_view keys) { child_.Type(keys); }

void RunningProgram::Signal(int signalNumber) { child_.Signal(signalNumber); }

Ending RunningProgram::WaitForEnd(std::chrono::milliseconds watchdog, bool killAtKeyWait) {
  if (!killAtKeyWait) return child_.WaitForEnd(watchdog);
  // The wait finishes at raw input, at the program's end or at the watchdog. Unless the program
  // has ended by then, it is killed, so a key wait does not use up the whole watchdog.
  if (!child_.WaitUntilOrEnd([&] { return child_.RawInputSeen(); }, watchdog) || !child_.Ended()) {
    child_.Kill();
  }
  return child_.GetEnding();
}

testing::AssertionResult RunningProgram::ExitsWith(int status, std::chrono::milliseconds watchdog) {
  return Ended(WaitForEnd(watchdog), status);
}

testing::AssertionResult RunningProgram::ExitsWithoutKeyWait(int status) {
  const Ending ending = WaitForEnd(kWatchdog, true);
  // Checked before the ending, which would otherwise report the kill instead of its cause.
  if (child_.RawInputSeen()) return Failure("it waited for a key and was killed");
  return Ended(ending, status);
}

termios RunningProgram::Settings() const { return child_.TerminalSettings(); }

std::string RunningProgram::StandardOutput() const { return ReadText(stdoutPath_); }

std::string RunningProgram::StandardError() const { return ReadText(stderrPath_); }

testing::AssertionResult RunningProgram::Ended(const Ending& ending, int status) const {
  if (!ending.ended) return Failure("it did not end within the watchdog and was killed");
  if (ending.signal != 0) {
    return Failure("it was killed by signal " + std::to_string(ending.signal));
  }
  // The exit status is compared only once a timeout and death by signal are ruled out.
  if (ending.exitStatus != status) {
    return Failure("it exited with status " + std::to_string(ending.exitStatus) + ", not " +
                   std::to_string(status));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult RunningProgram::Failure(const std::string& what) const {
  std::string error = StandardError();
  // Long error output is cut to its first 8000 bytes to keep the report readable.
  if (error.size() > 8000) error = error.substr(0, 8000) + "...";
  return testing::AssertionFailure()
         << "livefir: " << what << "\n  screen: " << testing::PrintToString(Screen())
         << "\n  standard error: " << error;
}

}  // namespace livefir::e2e
