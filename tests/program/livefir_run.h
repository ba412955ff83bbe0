// One run of the real livefir binary, as a user, a shell's job, a service
// manager or a failing device would have it: in a pseudo-terminal or with no
// terminal at all, on ALSA's file plugin (unpaced, over the null device) or
// paced by a private PulseAudio daemon, or on a private sound server of the
// test's own; optionally with faults preloaded into its ALSA calls. This is
// the one harness through which the program suite runs the program.
//
// Everything the test waits for is an event: bytes on the terminal, the
// terminal's flow control switched off and on (how raw input shows in packet
// mode), inotify events on the input, on a file's folder and on the ALSA
// configuration, a byte from the fault shim, a thread or the process ending
// (pidfds). Every wait gives up after kHangGuard (or a guard the test passes),
// so that a hang fails the test with what the program showed so far instead
// of stalling the suite; none of them asserts how long anything took.
//
// The unpaced input is, unless the test gives the input as a file, a FIFO
// that the run fills with whole blocks of stamped samples. The program reads
// it as fast as it can and then starves: its capture blocks in the read, so
// the output stays short and can be checked to its very end. Once the test
// has asked the program to stop (a signal, the space bar, a device fault, a
// wait for its end), the run keeps the FIFO topped up with further blocks
// until the program has ended, so that a capture waiting for input never
// holds up the wind-down. The FIFO is only ever written when empty, in whole
// blocks and in one write, so the program never reads a partial block.
//
// The output is the playback's WAV file. The program's environment is built
// apart from the test's own, which is never changed. All of it is for the
// test's main thread.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/program.h"
#include "support/child_process.h"
#include "support/job_control.h"
#include "support/terminal_settings.h"

namespace livefir::test {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

// The program that the runs start.
extern const char kLivefirBinary[];

// --- The program's stream ---------------------------------------------------------

// 44100 Hz, 16-bit, stereo, in blocks of 200 ms; three blocks of silence are
// played before the first filtered block.
inline constexpr std::size_t kChannels = pipeline::kStreamFormat.nChannels;
inline constexpr std::size_t kFrameBytes = pipeline::kStreamFormat.nBlockAlign;
inline constexpr std::size_t kFramesPerSecond = pipeline::kStreamFormat.nSamplesPerSec;
inline constexpr std::size_t kBlockBytes = pipeline::kBlockBytes;
inline constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
inline constexpr std::size_t kBlockFrames = pipeline::kBlockFrames;
inline constexpr std::size_t kSilenceBytes = pipeline::kHeaderCount * kBlockBytes;

// The output file's samples follow a WAV header of this size.
inline constexpr std::size_t kWavHeaderBytes = 44;

// The two lines the program announces the stream with, as it writes them.
inline const std::string kAnnouncement = pipeline::Announcement();

// --- Files and samples --------------------------------------------------------------

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes. Empty (and the test failed) if none could be
// made.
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

// Raw S16_LE, as the devices read and write them.
void WriteSamples(const fs::path& path, const Samples& samples);
// Up to `count` samples from byte `offset` of the file; fewer if it is shorter.
Samples ReadSamples(const fs::path& path, std::size_t offset, std::size_t count);

// Stereo noise, each channel its own, within +-amplitude. Full scale makes the
// filter clamp often (it gains up to 6.6 dB); a low amplitude never clamps, so
// every exact sum and truncation shows.
Samples Noise(std::size_t frames, int amplitude, std::uint32_t seed);

// `count` of the stamped samples that the unpaced FIFO is fed, from sample
// `from` on: a lost, repeated or shifted stretch never matches, and the
// filtered stream stays clear of clamping.
Samples InputSamples(std::uint64_t from, std::size_t count);

// Equal streams; on failure, how many samples differ and the first of them,
// as frame and channel.
testing::AssertionResult SameSamples(const Samples& expected, const Samples& actual);

// --- The terminal -------------------------------------------------------------------

// A terminal as a shell leaves it: canonical input with echo and signal keys,
// flow control, CR LF on output, hang-up on the last close. The values differ
// from raw input's wherever raw input changes something, so that a setting
// left unrestored shows.
termios CookedTerminal();

// The text as that terminal shows it: its output processing (ONLCR) turns
// every line feed into CR LF.
std::string OnScreen(std::string_view text);

// Raw input as the key wait needs it: no canonical mode, no echo, no signal
// keys, no flow control keys.
testing::AssertionResult RawInput(const termios& t);

// --- The run ------------------------------------------------------------------------

enum class Clock {
  kUnpaced,      // file plugin over the null device: every transfer returns at once
  kSoundServer,  // file plugin over a private PulseAudio daemon: real time
};

struct RunOptions {
  Terminal terminal = Terminal::kPseudoTerminal;
  Clock clock = Clock::kUnpaced;
  // After the program's name on its command line.
  std::vector<std::string> args;
  // With a value, the program runs as a job of a shell that leads the
  // terminal's session (test::AsJob): Signal reaches it as kill %1 would,
  // and the exit status is the program's.
  std::optional<JobPlace> job;
  // Typed into the terminal before the program starts, while the terminal is
  // still cooked: it waits in the terminal's input queue, and its echo is
  // taken off the screen.
  std::string typedAhead;

  // The input. Unpaced, it is a FIFO holding this many stamped blocks before
  // the program starts (at most 29, the FIFO's capacity); paced, a file of
  // this many stamped blocks.
  std::size_t inputBlocks = 8;
  // A regular file holding these samples instead, read on past its end (the
  // capture then goes on with stale bytes).
  std::optional<Samples> inputFile;
  // No input at all: a capture through ALSA's file plugin cannot open.
  bool withoutInput = false;
  // Unpaced: nobody opens the FIFO for writing until OpenInput, so the
  // program's capture open blocks there.
  bool withholdInput = false;

  // The ALSA configuration the program reads, instead of the run's own ("default" is
  // the file plugin both ways, over the clock's device, writing OutputPath()).
  std::optional<std::string> alsaConfiguration;
  // No ALSA configuration file at all.
  bool withoutAlsaConfiguration = false;
  // alsaConfiguration loads ALSA's pulse plugin, as the run's own does with
  // Clock::kSoundServer: under ThreadSanitizer, reports from inside the
  // server's client library, which is not instrumented, are silenced.
  bool alsaPulsePlugin = false;

  // The output on the terminal is stopped (Ctrl+S) before the program starts;
  // ResumeTerminalOutput lets it go on.
  bool stopTerminalOutput = false;
  // The capture PCM's close is held until ReleaseHold: lets a test act while
  // the program is certainly winding down.
  bool holdCaptureClose = false;
  // Preloads the fault shim with this fault list (see fault_shim.cpp).
  std::string faults;
  // NAME=VALUE entries set last, over the run's own: a sound server's client
  // settings, say.
  std::vector<std::string> environment;
};

class LivefirRun {
 public:
  explicit LivefirRun(const RunOptions& options = {});
  // Kills whatever of the run is still alive and removes its files.
  ~LivefirRun();
  LivefirRun(const LivefirRun&) = delete;
  LivefirRun& operator=(const LivefirRun&) = delete;

  // A sound server's client settings, added to options.environment; before
  // Start.
  void UseSoundServer(const std::vector<std::string>& environment);
  // Starts the program. Fails the test if it cannot be started.
  void Start();
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  // The run's own folder, removed with it.
  const fs::path& Dir() const { return dir_.Path(); }
  // The playback's output file (a WAV file with the run's own configuration).
  fs::path OutputPath() const { return dir_ / "out.wav"; }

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

  // --- events (each fails the test after kHangGuard, or `guard`) ---
  testing::AssertionResult WaitForScreen(std::string_view text);
  testing::AssertionResult WaitForStandardError(std::string_view text);
  // The stream is announced: on the screen as the terminal shows it, or, with
  // no terminal, on standard error.
  testing::AssertionResult WaitForAnnouncement();
  // The program has put the terminal into raw input: it waits for a key.
  // Each call waits for a switch after the previous call's, so that a key
  // typed after it reaches a key wait that began after the previous key was
  // read.
  testing::AssertionResult WaitForKeyWait();
  // After raw input, the terminal's settings have been put back.
  testing::AssertionResult WaitForCookedInput();
  // alsa-lib has read the configuration: the program is inside the open of
  // its capture device, so it has taken the termination signals over.
  testing::AssertionResult WaitForConfigurationRead();
  // The capture has read the input FIFO: the workers run.
  testing::AssertionResult WaitForFirstCapture();
  // The capture has read everything fed so far.
  testing::AssertionResult WaitForInputConsumed();
  // `file` (any file: the output, a sound server's recording) holds at least
  // `bytes`; woken by inotify on its folder.
  testing::AssertionResult WaitForFileSize(const fs::path& file, std::uintmax_t bytes,
                                           std::chrono::milliseconds guard = kHangGuard);
  // `file` has grown by at least `bytes` from its size now (none: 0). With a
  // sound server's recording: that much of the server's time has passed,
  // whatever the program does.
  testing::AssertionResult WaitForFileGrowth(const fs::path& file, std::uintmax_t bytes,
                                             std::chrono::milliseconds guard = kHangGuard);
  // The output file holds at least this many bytes. A paced run takes the
  // audio's own time for them: allowance adds to the hang guard.
  testing::AssertionResult WaitForOutputBytes(std::uintmax_t bytes,
                                              std::chrono::milliseconds allowance = {});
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
  testing::AssertionResult WaitForExit(std::chrono::milliseconds guard = kHangGuard);
  // Waits for the end; succeeds if the program exited by itself with
  // `status`. A program still running after the guard is killed.
  testing::AssertionResult ExitsWith(int status, std::chrono::milliseconds guard = kHangGuard);
  // Waits for the end without feeding the input; succeeds if the program
  // exited with `status` and never began to wait for a key (one that does
  // is killed).
  testing::AssertionResult ExitsWithoutKeyWait(int status);

  // --- observations ---
  // Without waiting: not yet ended. Takes in what the program has written.
  bool Running();
  // Exit status 0 to 255, or -(signal number) if a signal killed it.
  int ExitStatus() const { return child_ ? child_->ExitCode() : -1000; }
  const std::string& Screen() const;
  std::string StandardError() const;
  std::string StandardOutput() const;
  // The terminal's settings now (also once the program has ended and closed
  // it), and as the test made them before the start.
  termios TerminalSettings() const;
  const termios& TerminalSettingsBefore() const;
  // Whether the terminal has been in raw input at any time so far.
  bool RawInputSeen() const { return child_ && child_->RawInputSeen(); }
  // Everything written into the input so far, in order.
  const Samples& FedInput() const { return fed_; }
  // Bytes in the input FIFO that the program has not read.
  std::size_t UnreadInputBytes() const;
  // Which kernel wait the main thread sits in (/proc/<pid>/wchan), for messages.
  std::string MainThreadWait() const;

 private:
  // Waits, through the harness, until done() holds.
  testing::AssertionResult Pump(const char* what, const std::function<bool()>& done,
                                std::chrono::milliseconds guard = kHangGuard);
  void HandleInotify();
  void TopUp();
  void WriteInputBlocks(std::size_t count);
  bool InputEmpty() const;
  bool Ended() const { return child_ && child_->Ended(); }
  bool LoadsPulsePlugin() const {
    return options_.clock == Clock::kSoundServer || options_.alsaPulsePlugin;
  }

  RunOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;

  int inotify_ = -1;
  int inputWatch_ = -1;
  int configWatch_ = -1;
  int dirWatch_ = -1;
  bool configRead_ = false;
  bool captured_ = false;
  bool held_ = false;

  int input_ = -1;  // the FIFO, opened read-write by the test: never blocks
  bool feeding_ = false;
  Samples fed_;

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

// Describes an ExitStatus as "exit status N" or "killed by signal N".
std::string DescribeExit(int exitStatus);

// --- What the program played ----------------------------------------------------------

// The output file of the playback PCM, as ALSA's file plugin writes it in
// WAV format: it fills in the header's lengths only when the PCM is closed,
// so a closed header shows that the program closed its output device.
struct PlayedFile {
  bool closed = false;
  std::string problem;  // why the file is not a closed 44100 Hz 16-bit stereo WAV
  Samples samples;
};
PlayedFile ReadPlayedFile(const fs::path& path);

// What the program must play for its input: three blocks of silence (its
// output buffers start zeroed), then the input filtered, sample for sample as
// the independent reference filter computes it.
Samples ExpectedPlayback(const Samples& input);

// The output file begins with what the program must play for `input`. Only
// what the input covers is compared: past the end of an input file the
// capture goes on with stale bytes.
testing::AssertionResult PlayedFilteredInput(const LivefirRun& run, const Samples& input);

// True if the program's output is a prefix of what it must play for the
// input it was fed: three blocks of silence, then the input filtered
// bit-exact. Nothing the program played may be anything else.
testing::AssertionResult PlayedAPrefixOfTheFilteredInput(const Samples& played,
                                                         const Samples& input);

// The played stream without the block that the wind-down may add at its end.
// When the workers stop, the capture worker releases the filter with one more
// block (a buffer of its own, holding whatever was last recorded into it),
// the filter passes over it and then releases the playback worker with its
// output buffer, whatever that holds; a playback worker that was waiting for
// a block plays it before it sees the request to quit. That block is no part
// of the stream; everything before it is. It comes after the silence.
Samples WithoutWindDownBlock(const Samples& played);

// True if the output file is closed and holds whole frames, and what it holds
// (but for a wind-down block) is a prefix of what the program must play for
// its input.
testing::AssertionResult ClosedAndConsistent(const LivefirRun& run);

}  // namespace livefir::test
