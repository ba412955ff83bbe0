// One program run as a child of the test, for every suite that starts a real
// binary: with a pseudo-terminal of its own or with no terminal at all, with
// an environment built apart from the test's own, with its standard output
// and error on pipes the harness reads or in anonymous files read back
// whole, and with pipes of its own on further descriptors.
//
// The pseudo-terminal's master side is in packet mode: besides the screen's
// bytes it reports when the terminal's flow control (IXON) is switched off
// and on, which is how a test learns, without polling, that the child has put
// the terminal into raw input (and out of it again).
//
// Every wait blocks on something that the child's progress wakes: its
// terminal, its pipes, a pidfd that turns readable when it ends, and any
// descriptor the test adds (inotify, a notification pipe, thread pidfds).
// Every wait is bounded by a watchdog, so that a child that hangs fails the
// test with what it showed so far instead of stalling the suite; none
// asserts how long anything took.
//
// POSIX only. Everything here is for the test's main thread. The test
// process's own environment is never changed.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hang_guard.h"

namespace livefir::test {

// The test's own environment, as it was when the object was made, with some
// variables changed: what a child is started with.
class Environment {
 public:
  Environment();
  Environment& Set(const std::string& name, const std::string& value);
  // NAME=VALUE; replaces any earlier value.
  Environment& Set(const std::string& entry);
  Environment& Unset(const std::string& name);
  // Unsets every variable whose name begins with prefix.
  Environment& UnsetAll(std::string_view prefix);
  // The value; empty if unset.
  std::string Get(const std::string& name) const;
  // NAME=VALUE, for execve.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

enum class Terminal {
  kPseudoTerminal,  // a new session with a pty as controlling terminal and as 0, 1 and 2
  kNone,            // a new session without a controlling terminal
};

// Where a child's standard output or error goes. With a pseudo-terminal
// either may also stay on the terminal.
enum class Sink {
  kTerminal,  // the pseudo-terminal (Terminal::kPseudoTerminal only)
  kPipe,      // a pipe that every wait reads: what came so far
  kFile,      // an anonymous file, read back whole
  kOutput,    // standard error only: where standard output goes (2>&1)
};

struct ChildOptions {
  // argv[0] is the file executed.
  std::vector<std::string> argv;
  Environment environment;
  Terminal terminal = Terminal::kNone;
  // The terminal's settings before the child starts; unset: the kernel's
  // defaults for a new pty.
  std::optional<termios> terminalSettings;
  std::optional<winsize> windowSize;
  // The test keeps the slave side open too, so that the terminal outlives
  // the child and its settings can still be read once it has ended; the
  // child's end is then no hang-up.
  bool holdTerminal = false;
  // Typed into the terminal before the child starts, while it is still as
  // terminalSettings make it; with echo on, the echo is waited for and taken
  // off the screen (it must be the keys themselves: no control keys, no
  // output processing of a line feed).
  std::string typedAhead;
  // false: keys that the terminal does not echo (flow control keys): there
  // is no echo to wait for.
  bool typedAheadEchoes = true;
  // Without a terminal: standard input is /dev/null instead of closed, or
  // this file (opened for reading) when inputPath is set.
  bool inputFromNull = false;
  std::string inputPath;
  // When set, standard output or error is this file (created or truncated)
  // and its sink is not used.
  std::string outputPath;
  std::string errorPath;
  Sink output = Sink::kFile;
  Sink error = Sink::kFile;
  // Descriptors of the child on which it writes into a pipe of its own,
  // which every wait reads (PipeText).
  std::vector<int> pipes;
  // {descriptor in the child, descriptor of the test}: handed to the child as
  // they are (the test keeps its own).
  std::vector<std::pair<int, int>> descriptors;
  // The termination signals at their default dispositions and nothing
  // blocked, as from a shell; otherwise the child inherits the test's.
  bool defaultSignals = true;
  // SIGHUP ignored, as under nohup (kept across execve).
  bool ignoreHangUp = false;
  // The child dies with the test (a CTest timeout kills the test).
  bool dieWithTest = true;
  // When not 0, the largest file the child may write, in bytes (ulimit -f).
  // SIGXFSZ stays as the test has it (at its default action, a larger write
  // kills the child; ignored, the write fails with EFBIG). Pipes are not
  // files: the limit does not hold for a Sink::kPipe.
  rlim_t fileSizeLimit = 0;
  // Runs the child as the user nobody when the test runs as root, for the
  // permission checks that root bypasses (the files above are opened
  // before). It exits 126 when the identity cannot be had, 127 when the
  // program cannot be run.
  bool unprivileged = false;
  // The child starts in this folder; empty: the test's.
  std::string workingDirectory;
};

// How a child ended.
struct Ending {
  bool ended = false;  // false: it was still running when the watchdog killed it
  int exitStatus = -1;
  int signal = 0;  // the signal that ended it; 0 if it exited
};

// "exit status N" or "killed by signal N".
std::string DescribeEnding(const Ending& ending);

class ChildProcess {
 public:
  // Starts the child. Fails the test (and leaves Started() false) if it
  // cannot be started.
  explicit ChildProcess(ChildOptions options);
  // Kills a child still running, with its process group (it leads a session
  // of its own, so that takes the commands it started too), and reaps it;
  // closes every descriptor.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // --- stimuli ---
  // Types into the terminal.
  void Type(std::string_view keys);
  // Sends the child a signal, by its process id.
  void Signal(int signalNumber);
  // Closes the terminal (both sides the test holds), as closing its window
  // would: the child's side hangs up.
  void HangUp();

  // --- waiting ---
  // While the test waits, onReadable runs whenever fd is readable (until
  // Unwatch). onReadable must read what is there, or Unwatch the fd.
  void Watch(int fd, std::function<void()> onReadable);
  void Unwatch(int fd);
  // Runs before every look at a wait's condition (for instance to keep an
  // input topped up).
  void BeforeEachLook(std::function<void()> step) { beforeEachLook_ = std::move(step); }
  // Blocks, reading the terminal, the pipes and the watched descriptors,
  // until done() holds. Fails if the child ends first (once everything it
  // wrote has been read, done() is asked once more) or if nothing makes
  // done() hold within guard.
  testing::AssertionResult WaitUntil(std::string_view what, const std::function<bool()>& done,
                                     std::chrono::milliseconds guard = kHangGuard);
  // The same, and it is no failure that the child ends first: true once
  // done() holds or the child has ended; false only on the watchdog.
  bool WaitUntilOrEnd(const std::function<bool()>& done,
                      std::chrono::milliseconds guard = kHangGuard);
  testing::AssertionResult WaitForScreen(std::string_view text,
                                         std::chrono::milliseconds guard = kHangGuard);
  testing::AssertionResult WaitForStandardError(std::string_view text,
                                                std::chrono::milliseconds guard = kHangGuard);
  // Blocks until the terminal is switched into raw input. Each call waits
  // for a switch after the one the previous call saw.
  testing::AssertionResult WaitForRawInputSwitch(std::chrono::milliseconds guard = kHangGuard);
  // Blocks until the child has ended, reading what it writes; a child still
  // running after guard is killed. What it wrote is all in afterwards.
  Ending WaitForEnd(std::chrono::milliseconds guard = kHangGuard);
  // Waits for the end; succeeds if the child exited by itself with status.
  testing::AssertionResult ExitsWith(int status, std::chrono::milliseconds guard = kHangGuard);
  // Kills the child and its process group (SIGKILL) if it runs, and reaps it.
  void Kill();
  // Without waiting: not yet ended. Takes in what the child has written.
  bool Running();

  // --- observations ---
  bool Ended() const { return reaped_; }
  // Once ended.
  const Ending& GetEnding() const { return ending_; }
  // Exit status 0 to 255, or -(signal number) if a signal ended it; -1000
  // while it runs.
  int ExitCode() const;
  // Everything the terminal showed so far (once ended: all of it).
  const std::string& Screen() const { return screen_; }
  // The terminal is in raw input now (flow control switched off, not yet on
  // again), and it has been at some time.
  bool InRawInput() const { return rawInput_; }
  bool RawInputSeen() const { return everRaw_; }
  bool TerminalOpen() const { return master_ >= 0 && terminalOpen_; }
  // The terminal's settings before the child started, and now (with
  // holdTerminal, also once it has ended).
  const termios& TerminalSettingsBefore() const { return settingsBefore_; }
  termios TerminalSettings() const;
  // kFile: all of it; kPipe: what came so far; kTerminal: empty.
  std::string StandardOutput() const;
  std::string StandardError() const;
  // What came so far on one of options.pipes, and whether the child's side
  // has closed (every writer has gone).
  const std::string& PipeText(int childFd) const;
  bool PipeClosed(int childFd) const;
  // The scheduler state in /proc/<pid>/stat ('S' while it sleeps in a wait).
  char SchedulerState() const;
  // Which kernel wait the main thread sits in (/proc/<pid>/wchan).
  std::string MainThreadWait() const;
  // The screen and standard error, for a failure message.
  std::string Report() const;

 private:
  struct Stream {
    int childFd = -1;
    int fd = -1;  // read end; -1 once closed
    std::string text;
  };

  void Start(ChildOptions& options);
  // Waits once for anything readable; false on the deadline.
  bool PollOnce(int timeoutMs);
  void ReadTerminal();
  void ReadStream(Stream& stream);
  void Reap();
  Stream* FindPipe(int childFd);
  const Stream* FindPipe(int childFd) const;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  Ending ending_;

  int master_ = -1;
  int slave_ = -1;  // holdTerminal
  bool terminalOpen_ = false;
  termios settingsBefore_{};
  std::string screen_;
  bool rawInput_ = false;
  bool everRaw_ = false;
  int rawSwitches_ = 0;        // switches into raw input seen
  int rawSwitchesWaited_ = 0;  // of them, waited for by WaitForRawInputSwitch

  Sink outputSink_ = Sink::kFile;
  Sink errorSink_ = Sink::kFile;
  int outputFile_ = -1;
  int errorFile_ = -1;
  Stream output_;
  Stream error_;
  std::vector<Stream> pipes_;

  std::vector<std::pair<int, std::function<void()>>> watched_;
  std::function<void()> beforeEachLook_;
};

// Waits until process `pid` sleeps in one of these system calls
// (/proc/<pid>/syscall). The kernel tells nobody when a process starts to
// wait, so this looks every millisecond until the guard runs out.
testing::AssertionResult WaitForSleepIn(pid_t pid, std::initializer_list<long> syscalls,
                                        std::chrono::milliseconds guard = kHangGuard);

}  // namespace livefir::test
