// The built livefir binary, run as a user runs it: in a terminal of its own (a
// pseudo-terminal whose master side the test holds: it types there and reads
// the screen there), on ALSA devices that a configuration file of the test's
// own describes, with ALSA's file plugin reading the input from a file and
// writing the output to a file.
//
// Nothing here waits for a fixed time. Every wait blocks on something that
// the program's progress wakes: the terminal (screen bytes and, the master
// being in packet mode, the switches of the terminal's flow control, which
// ReadKey turns off together with the rest of raw input), inotify on the
// output file's folder, and a pidfd that turns readable when the program ends.
// Every wait is bounded by a watchdog, so that a program that hangs fails the
// test with what it showed so far instead of stalling the suite; none asserts
// how long anything took.
//
// Everything here is for the test's main thread, and the test process's own
// environment is never changed: what the program gets is built apart.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/program.h"
#include "support/alsa_test_config.h"
#include "support/child_process.h"
#include "support/job_control.h"
#include "support/terminal_settings.h"

namespace livefir::e2e {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

inline constexpr char kLivefirBinary[] = LIVEFIR_BINARY;

// The program's stream: 44100 Hz, 16-bit, stereo; blocks of 200 ms, and three
// of them of silence before the first filtered block is played.
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kFrameBytes = 4;
inline constexpr std::size_t kFramesPerSecond = 44100;
inline constexpr std::size_t kBlockBytes = pipeline::kBlockBytes;
inline constexpr std::size_t kSilenceBytes = pipeline::kHeaderCount * kBlockBytes;

// The program's two lines of a normal run, as it writes them.
inline const std::string kAnnouncement = pipeline::Announcement();

// Every wait for the program gives up after this long. A step of a run on a
// loaded machine under a sanitizer takes a few seconds at most; a step that
// needs more has hung.
inline constexpr std::chrono::milliseconds kWatchdog{60000};

// Devices for the test: "default" is ALSA's file plugin both ways. Capture
// reads raw frames from ALSA_TEST_IN, playback writes them to ALSA_TEST_OUT,
// over ALSA_TEST_SLAVE (the null device, which paces nothing, unless set).
inline const std::string kFileDevicesConfig = test::AlsaFilePluginConfig();

// --- Time, folders, files ----------------------------------------------------

// Blocks until process `pid` has ended, for at most `watchdog`, and reaps it
// if it is a child. False if it had to be killed. For a process that the
// child-process harness did not start (a sound server that its own start-up
// made a child of the test).
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds watchdog, int* status);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& Path() const { return path_; }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& path, std::string_view text);
// The whole file; empty if there is none.
std::string ReadText(const fs::path& path);

// --- Samples --------------------------------------------------------------------

// Raw S16_LE, as the devices read and write them.
void WriteSamples(const fs::path& path, const Samples& samples);
// Up to `count` samples from byte `offset` of the file; fewer if it is shorter.
Samples ReadSamples(const fs::path& path, std::size_t offset, std::size_t count);

// Stereo noise, each channel its own, within +-amplitude. Full scale makes the
// filter clamp often (it gains up to 6.6 dB); a low amplitude never clamps, so
// every exact sum and truncation shows.
Samples Noise(std::size_t frames, int amplitude, std::uint32_t seed);

// Equal streams; on failure, how many samples differ and the first of them,
// as frame and channel.
testing::AssertionResult SameSamples(const Samples& expected, const Samples& actual);

// The played file: three blocks of silence, then the input filtered, sample
// for sample as the independent reference filter computes it. Only what the
// input covers is compared: past its end the capture goes on with stale bytes.
testing::AssertionResult PlayedFilteredInput(const fs::path& played, const Samples& input);

// --- Terminal settings ------------------------------------------------------------

// A terminal as a shell leaves it: canonical input with echo and signal keys,
// flow control, CR LF on output. The values differ from raw input's wherever
// raw input changes something, so that a setting left unrestored shows.
termios CookedTerminal();

// The text as that terminal shows it: its output processing (ONLCR) turns
// every line feed into CR LF.
std::string OnScreen(std::string_view text);

using test::SameSettings;

// Raw input as the key wait needs it: no canonical mode, no echo, no signal
// keys, no flow control keys.
testing::AssertionResult RawInput(const termios& t);

// --- The program's environment ------------------------------------------------------

// What a program is started with: the test's own environment, with some
// variables changed.
using test::Environment;

// Writes kFileDevicesConfig to `config`; the environment that points
// alsa-lib at it, with the input and output files.
Environment FileDevices(const fs::path& config, const fs::path& in, const fs::path& out);

// --- The running program ------------------------------------------------------------

// How a process ended.
using test::Ending;

// livefir in a pseudo-terminal of its own, with CookedTerminal's settings,
// started at construction through the shared child-process harness. Standard output and standard
// error go to stdout.txt and stderr.txt in `dir`, so that the terminal shows only what the program
// writes to the terminal itself. A program still running when the object goes is killed.
class RunningProgram {
 public:
  // `typedAhead` is typed into the terminal before the program starts, while
  // the terminal is still cooked: it waits in the terminal's input queue, and
  // its echo is taken off the screen. `args` follow the program's name. With
  // `job`, the program runs as a job of a shell that leads the terminal's
  // session (test::AsJob): Signal reaches it as kill %1 would,
  // and the exit status is the program's.
  RunningProgram(const fs::path& dir, const Environment& env, std::string_view typedAhead = {},
                 const std::vector<std::string>& args = {},
                 std::optional<test::JobPlace> job = std::nullopt);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Blocks until the program puts its terminal into raw input: it waits for
  // a key. Each call waits for a switch after the previous call's, so that a
  // key typed after it reaches a key wait that began after the previous key
  // was read. Fails if the program ends first.
  testing::AssertionResult WaitForKeyWait();

  // Blocks until `file` holds at least `bytes`, woken by inotify on its
  // folder, reading the terminal meanwhile. Fails if the program ends first.
  testing::AssertionResult WaitForFileSize(const fs::path& file, std::uintmax_t bytes,
                                           std::chrono::milliseconds watchdog);

  // Types into the terminal.
  void Type(std::string_view keys);
  // Sends the program a signal.
  void Signal(int signalNumber);

  // Blocks until the program ends, reading its terminal to the end. A program
  // still running when the watchdog fires is killed, and so is one that
  // begins to wait for a key when `killAtKeyWait` is set.
  Ending WaitForEnd(std::chrono::milliseconds watchdog = kWatchdog, bool killAtKeyWait = false);
  // Waits for the end; succeeds if the program exited with `status`.
  testing::AssertionResult ExitsWith(int status, std::chrono::milliseconds watchdog = kWatchdog);
  // Waits for the end, typing nothing; succeeds if the program exited with
  // `status` and never began to wait for a key.
  testing::AssertionResult ExitsWithoutKeyWait(int status);

  // Whether the terminal has been in raw input at any time so far.
  bool EverWaitedForAKey() const { return child_.RawInputSeen(); }
  // All that the terminal showed so far (once the program has ended: all of it).
  const std::string& Screen() const { return child_.Screen(); }
  // The terminal's settings before the program started, and now (also once
  // the program has ended and closed it).
  const termios& SettingsBefore() const { return child_.TerminalSettingsBefore(); }
  termios Settings() const;
  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  testing::AssertionResult Ended(const Ending& ending, int status) const;
  testing::AssertionResult Failure(const std::string& what) const;

  fs::path stdoutPath_;
  fs::path stderrPath_;
  test::ChildProcess child_;
};

}  // namespace livefir::e2e
