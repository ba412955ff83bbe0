// One run of the real livefir binary, as a user, a service manager or a
// failing device would have it: in a pseudo-terminal or with no terminal at
// all, on ALSA's file plugin (unpaced, over the null device) or paced by a
// private PulseAudio daemon, optionally with faults preloaded into its ALSA
// calls.
//
// Everything the test waits for is an event: bytes on the terminal, the
// terminal's flow control switched off and on (how raw input shows in packet
// mode), inotify events on the input FIFO, the output file and the sandbox,
// a byte from the fault shim, a thread or the process ending (pidfds). Every
// wait gives up after kHangGuard, so that a hang fails the test instead of
// stalling the suite; none of them asserts how long anything took.
//
// The unpaced input is a FIFO that the test fills with whole blocks. The
// program reads it as fast as it can and then starves: its capture blocks in
// the read, so the output stays short and can be checked to its very end.
// Once the test has asked the program to stop (a signal, the space bar, a
// device fault), the run keeps the FIFO topped up with further blocks until
// the program has ended, so that a capture waiting for input never holds up
// the wind-down. The FIFO is only ever written when empty, in whole blocks
// and in one write, so the program never reads a partial block.
//
// All members are called from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/program.h"
#include "support/child_process.h"
#include "support/terminal_settings.h"

namespace livefir::faults {

namespace fs = std::filesystem;

// The program's block: 200 ms of 44100 Hz stereo.
inline constexpr std::size_t kBlockBytes = pipeline::kBlockBytes;
inline constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
inline constexpr std::size_t kBlockFrames = pipeline::kBlockFrames;

// Far beyond what any step of a run needs, paced runs included.
inline constexpr std::chrono::seconds kHangGuard{60};

// The two lines the program announces the stream with.
inline const std::string kAnnouncement = pipeline::Announcement();

// Sample i of the input that the tests feed: a hash of i in 14 bits, so that
// a lost, repeated or shifted stretch never matches, and so that the
// filtered stream stays clear of clamping.
std::int16_t InputSample(std::uint64_t i);
std::vector<std::int16_t> InputSamples(std::uint64_t from, std::size_t count);

// The output file of the playback PCM, as ALSA's file plugin writes it in
// WAV format: it fills in the header's lengths only when the PCM is closed,
// so a closed header shows that the program closed its output device.
struct PlayedFile {
  bool closed = false;
  std::string problem;  // why the file is not a closed 44100 Hz 16-bit stereo WAV
  std::vector<std::int16_t> samples;
};
PlayedFile ReadPlayedFile(const fs::path& path);

enum class Terminal {
  kPseudoTerminal,  // a new session with a pty as its controlling terminal and 0, 1, 2
  kNone,            // a new session without a terminal, standard input closed
};

enum class Clock {
  kUnpaced,      // file plugin over the null device: every transfer returns at once
  kSoundServer,  // file plugin over a private PulseAudio daemon: real time
};

struct RunOptions {
  Terminal terminal = Terminal::kPseudoTerminal;
  Clock clock = Clock::kUnpaced;
  // Unpaced: blocks in the input FIFO before the program starts (at most 29,
  // the FIFO's capacity). Paced: the length of the input file.
  std::size_t inputBlocks = 8;
  // Unpaced: nobody opens the FIFO for writing until OpenInput, so the
  // program's capture open blocks there.
  bool withholdInput = false;
  // The output on the terminal is stopped (Ctrl+S) before the program starts;
  // ResumeTerminalOutput lets it go on.
  bool stopTerminalOutput = false;
  // The capture PCM's close is held until ReleaseHold: lets a test act while
  // the program is certainly winding down.
  bool holdCaptureClose = false;
  // Preloads the fault shim with this fault list (see fault_shim.cpp).
  std::string faults;
  // Client settings of the sound server (Clock::kSoundServer).
  std::vector<std::string> serverEnvironment;
};

class LivefirRun {
 public:
  explicit LivefirRun(const RunOptions& options);
  // Kills whatever of the run is still alive and removes its files.
  ~LivefirRun();
  LivefirRun(const LivefirRun&) = delete;
  LivefirRun& operator=(const LivefirRun&) = delete;

  // The sound server's client settings (Clock::kSoundServer); before Start.
  void UseSoundServer(const std::vector<std::string>& environment) {
    options_.serverEnvironment = environment;
  }
  // Starts the program. Fails the test if it cannot be started.
  void Start();
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  const fs::path& Dir() const { return dir_; }

  // --- stimuli ---
  void Type(std::string_view keys);
  // Space: asks the program to stop, so the input is kept topped up from now.
  void PressSpace();
  // Sends the program a signal, by its process id; the input is kept topped
  // up from now.
  void Signal(int signalNumber);
  // Closes the terminal, as closing its window would: the program's side
  // hangs up.
  void HangUp();
  // Ctrl+Q: the terminal's output goes on.
  void ResumeTerminalOutput() { Type("\x11"); }
  // withholdInput: opens the FIFO and writes the first blocks.
  void OpenInput();
  // holdCaptureClose: lets the capture PCM's close finish.
  void ReleaseHold();
  // Keeps the input topped up from now on, as the waits for the program's
  // wind-down do by themselves.
  void KeepFeeding() { feeding_ = true; }

  // --- events (each fails the test after kHangGuard) ---
  testing::AssertionResult WaitForScreen(std::string_view text);
  testing::AssertionResult WaitForStandardError(std::string_view text);
  // ReadKey has put the terminal into raw input.
  testing::AssertionResult WaitForRawInput();
  // After raw input, the terminal's settings have been put back.
  testing::AssertionResult WaitForCookedInput();
  // alsa-lib has read the configuration: the program is inside the open of
  // its capture device, so it has taken the termination signals over.
  testing::AssertionResult WaitForConfigurationRead();
  // The capture has read the input FIFO: the workers run.
  testing::AssertionResult WaitForFirstCapture();
  // The capture has read everything fed so far.
  testing::AssertionResult WaitForInputConsumed();
  // The output file holds at least this many bytes. A paced run takes the
  // audio's own time for them: allowance adds to the hang guard.
  testing::AssertionResult WaitForOutputBytes(std::uintmax_t bytes,
                                              std::chrono::seconds allowance = {});
  // The fault shim has fired this many faults in all.
  testing::AssertionResult WaitForFaults(int count);
  // holdCaptureClose: the program is in the held close.
  testing::AssertionResult WaitForHold();
  // Takes note of the program's own threads other than the main thread (call
  // once the stream is announced, when all of them exist), to wait until
  // count of them have ended. False where the kernel has no pidfds for
  // single threads.
  bool WatchThreads();
  testing::AssertionResult WaitForThreadsToEnd(std::size_t count);
  // The program has ended; its exit status is then available. A test of a
  // time bound passes a guard several times that bound.
  testing::AssertionResult WaitForExit(std::chrono::seconds guard = kHangGuard);

  // --- observations ---
  // Without waiting: not yet ended. Takes in what the program has written.
  bool Running();
  // Exit status 0 to 255, or -(signal number) if a signal killed it.
  int ExitStatus() const { return child_ ? child_->ExitCode() : -1000; }
  const std::string& Screen() const;
  std::string StandardError() const;
  std::string StandardOutput() const;
  // The terminal's settings now, and as the test made them before the start.
  termios TerminalSettings() const;
  const termios& TerminalSettingsBefore() const;
  bool RawInputSeen() const { return child_ && child_->RawInputSeen(); }
  // Everything written into the input so far, in order.
  const std::vector<std::int16_t>& FedInput() const { return fed_; }
  fs::path OutputPath() const { return dir_ / "out.wav"; }
  // Which kernel wait the main thread sits in (/proc/<pid>/wchan), for messages.
  std::string MainThreadWait() const;

 private:
  // Waits, through the harness, until done() holds.
  testing::AssertionResult Pump(const char* what, const std::function<bool()>& done,
                                std::chrono::seconds guard = kHangGuard);
  void HandleInotify();
  void TopUp();
  void WriteInputBlocks(std::size_t count);
  bool InputEmpty() const;
  void WriteConfiguration();
  bool Ended() const { return child_ && child_->Ended(); }

  RunOptions options_;
  fs::path dir_;
  std::unique_ptr<test::ChildProcess> child_;

  int inotify_ = -1;
  int inputWatch_ = -1;
  int outputWatch_ = -1;
  int configWatch_ = -1;
  int dirWatch_ = -1;
  bool configRead_ = false;
  bool captured_ = false;
  bool held_ = false;

  int input_ = -1;  // the FIFO, opened read-write by the test: never blocks
  bool feeding_ = false;
  std::vector<std::int16_t> fed_;

  int hold_ = -1;

  std::vector<int> threadFds_;
};

// The scheduler state of a thread ('S' while it sleeps in a wait) and the CPU
// time it has used, in clock ticks; of the whole process with tid == pid and
// wholeProcess set.
struct TaskStat {
  char state = '?';
  unsigned long long cpuTicks = 0;
};
TaskStat ReadTaskStat(pid_t pid, pid_t tid, bool wholeProcess = false);

// Compares every setting of two terminals.
using test::SameSettings;

// What the program must play for its input: three blocks of silence (its
// output buffers start zeroed), then the input filtered.
std::vector<std::int16_t> ExpectedPlayback(const std::vector<std::int16_t>& input);

// True if the program's output is a prefix of what it must play for the
// input it was fed: three blocks of silence, then the input filtered
// bit-exact. Nothing the program played may be anything else.
testing::AssertionResult PlayedAPrefixOfTheFilteredInput(const std::vector<std::int16_t>& played,
                                                         const std::vector<std::int16_t>& input);

// The played stream without the block that the wind-down may add at its end.
// When the workers stop, the capture worker releases the filter with one more
// block (a buffer of its own, holding whatever was last recorded into it),
// the filter passes over it and then releases the playback worker with its
// output buffer, whatever that holds; a playback worker that was waiting for
// a block plays it before it sees the request to quit. That block is no part
// of the stream; everything before it is. It comes after the silence.
std::vector<std::int16_t> WithoutWindDownBlock(const std::vector<std::int16_t>& played);

// True if the output file is closed and holds whole frames, and what it holds
// (but for a wind-down block) is a prefix of what the program must play for
// its input.
testing::AssertionResult ClosedAndConsistent(const LivefirRun& run);

// Describes a wait status as "exit status N" or "killed by signal N".
std::string DescribeExit(int exitStatus);

}  // namespace livefir::faults
