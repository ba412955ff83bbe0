/*
 * Runs a program as a child process on Linux and lets a test drive it: choose its descriptors,
 * terminal and environment, type to it, signal it and wait for what it does. Start prepares
 * everything in the parent, forks, and keeps the reading ends. Nothing is collected in the
 * background: the waiting methods loop over PollOnce, which sleeps until the child, its terminal,
 * a pipe or a watched descriptor has something, and stores it where the observers find it. Reap
 * ends that path: it collects the exit status and drains what is left, and after it the pid is not
 * signalled again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/file_contents.h"

extern char** environ;

namespace livefir::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
// The child's own descriptors are moved up here before they are put in
// place, so that no target overwrites a source still to come.
constexpr int kFirstSpareFd = 200;

// Never negative, since poll would take that as "wait for ever": a deadline 5 ms in the past gives
// 0. Less than a millisecond left also gives 0, which the callers take as time run out.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Reads until read returns 0 and does not ask for the size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// Without settings of its own a new pseudo-terminal starts with the kernel's defaults, which echo.
bool EchoOn(const std::optional<termios>& settings) {
  return !settings || (settings->c_lflag & ECHO) != 0;
}

}  // namespace

// --- Environment -------------------------------------------------------------

Environment::Environment() {
  for (char** entry = environ; *entry != nullptr; ++entry) Set(*entry);
}

Environment& Environment::Set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Environment& Environment::Set(const std::string& entry) {
  const std::size_t equals = entry.find('=');
  // Splits at the first equals sign, so "A=b=c" sets A to "b=c". An entry without one is ignored.
  if (equals != std::string::npos) vars_[entry.substr(0, equals)] = entry.substr(equals + 1);
  return *this;
}

Environment& Environment::Unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

Environment& Environment::UnsetAll(std::string_view prefix) {
  std::erase_if(vars_, [prefix](const auto& var) { return var.first.starts_with(prefix); });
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

std::string DescribeEnding(const Ending& ending) {
  if (ending.signal != 0) return "killed by signal " + std::to_string(ending.signal);
  return "exit status " + std::to_string(ending.exitStatus);
}

// --- Starting ----------------------------------------------------------------

ChildProcess::ChildProcess(ChildOptions options) { Start(options); }

void ChildProcess::Start(ChildOptions& options) {
  const bool pty = options.terminal == Terminal::kPseudoTerminal;
  // A combination that makes no sense fails the test but falls back to a file, so that the rest of
  // Start still has a valid sink to work with.
  for (Sink* sink : {&options.output, &options.error}) {
    if (*sink == Sink::kTerminal && !pty) {
      ADD_FAILURE() << "a standard stream on a terminal, with no terminal";
      *sink = Sink::kFile;
    }
    if (*sink == Sink::kOutput && sink == &options.output) {
      ADD_FAILURE() << "standard output cannot go where it goes";
      *sink = Sink::kFile;
    }
  }
  // Descriptors 0 to 2 are set up through the sinks, and those from kFirstSpareFd up hold the
  // sources while the child puts them in place. Returning here, before the fork, leaves no child,
  // which the waiting methods check for.
  for (const int target : options.pipes) {
    if (target <= STDERR_FILENO || target >= kFirstSpareFd) {
      ADD_FAILURE() << "descriptor " << target << " cannot be handed to the child";
      return;
    }
  }
  outputSink_ = options.output;
  errorSink_ = options.error;

  // The child's ends of its standard output and error.
  int childOutput = -1;
  int childError = -1;
  // Makes one stream's channel and gives back the end meant for the child. For the other sinks
  // childEnd stays -1, and the child then leaves that stream as login_tty or a later redirection
  // sets it.
  const auto prepare = [](Sink sink, const char* name, int& file, Stream& stream, int& childEnd) {
    if (sink == Sink::kFile) {
      // A file in memory never fills up as a pipe does, so the child cannot block on output that
      // the test is slow to read.
      file = memfd_create(name, MFD_CLOEXEC);
      EXPECT_GE(file, 0) << "memfd_create: " << std::strerror(errno);
      childEnd = file;
    } else if (sink == Sink::kPipe) {
      int ends[2];
      EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
      // The child's end blocks, as a pipe it is given normally does.
      fcntl(ends[1], F_SETFL, 0);
      stream.fd = ends[0];
      childEnd = ends[1];
    }
  };
  prepare(outputSink_, "child-stdout", outputFile_, output_, childOutput);
  prepare(errorSink_, "child-stderr", errorFile_, error_, childError);

  std::vector<std::pair<int, int>> handed = options.descriptors;  // {target, source}
  std::vector<int> childPipeEnds;
  for (const int target : options.pipes) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    // Clears O_NONBLOCK on the writing end alone: the two ends of a pipe have separate status
    // flags, so the test's reads still return at once.
    fcntl(ends[1], F_SETFL, 0);
    pipes_.push_back({target, ends[0], {}});
    handed.emplace_back(target, ends[1]);
    childPipeEnds.push_back(ends[1]);
  }

  int childTerminal = -1;
  if (pty) {
    termios* settings = options.terminalSettings ? &*options.terminalSettings : nullptr;
    winsize* size = options.windowSize ? &*options.windowSize : nullptr;
    if (openpty(&master_, &childTerminal, nullptr, settings, size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    // Only the child may hold the slave, unless the test keeps it on
    // purpose: the child's end is then the terminal's hang-up.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(childTerminal, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    int on = 1;
    // In packet mode each read from the master starts with a control byte, which ReadTerminal
    // relies on. It also reports changes of flow control, from which the switches to raw input are
    // recognised.
    EXPECT_EQ(ioctl(master_, TIOCPKT, &on), 0) << std::strerror(errno);
    terminalOpen_ = true;
    // With this copy open the terminal outlives the child: no hang-up reaches the master, and Reap
    // must not wait for one.
    if (options.holdTerminal) slave_ = fcntl(childTerminal, F_DUPFD_CLOEXEC, 3);
    EXPECT_EQ(tcgetattr(childTerminal, &settingsBefore_), 0) << std::strerror(errno);
    if (!options.typedAhead.empty()) {
      Type(options.typedAhead);
      // Without echo there is nothing to see that would show the keys have arrived, so the wait is
      // left out.
      if (options.typedAheadEchoes && EchoOn(options.terminalSettings)) {
        // The terminal has taken the keys once it has echoed them.
        const Clock::time_point deadline = Clock::now() + kHangGuard;
        while (screen_.size() < options.typedAhead.size() && terminalOpen_) {
          pollfd fd{master_, POLLIN, 0};
          if (poll(&fd, 1, RemainingMs(deadline)) == 0) break;
          ReadTerminal();
        }
        EXPECT_EQ(screen_, options.typedAhead) << "the echo of the keys typed ahead";
        // Drops the echo, so that later searches of the screen find only what comes after it.
        screen_.clear();
      }
    }
  }

  // Everything the child needs, made before fork: the child may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  // The pointers lead into options.argv and environment, so neither may change between here and
  // execve. Both lists end with a null pointer, as execve requires.
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.environment.Entries();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (options.argv.empty()) {
    ADD_FAILURE() << "no program to run";
    return;
  }
  const char* directory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const rlimit fileSizeLimit{options.fileSizeLimit, options.fileSizeLimit};
  const char* input = options.inputPath.empty() ? nullptr : options.inputPath.c_str();
  const char* outputPath = options.outputPath.empty() ? nullptr : options.outputPath.c_str();
  const char* errorPath = options.errorPath.empty() ? nullptr : options.errorPath.c_str();
  const bool errorToOutput = options.error == Sink::kOutput;

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to execve.
    if (options.defaultSignals) {
      // Ignored signals and the signal mask survive execve, so without this the child would
      // inherit whatever the test runner had set. The ignored hang-up comes afterwards and so wins
      // over the default.
      for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        signal(signalNumber, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (options.ignoreHangUp) signal(SIGHUP, SIG_IGN);
    if (options.dieWithTest) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Duplicated before login_tty, which replaces descriptors 0, 1 and 2 and would otherwise close
    // an end that happens to have one of those numbers.
    const int out = childOutput >= 0 ? fcntl(childOutput, F_DUPFD_CLOEXEC, kFirstSpareFd) : -1;
    const int err = childError >= 0 ? fcntl(childError, F_DUPFD_CLOEXEC, kFirstSpareFd) : -1;
    // With targets 5 and 6 and sources 6 and 5, a direct dup2(6, 5) would destroy the second
    // source. From the spare range both are still there. The copies close at execve, while the
    // targets that dup2 makes stay open.
    for (auto& [target, source] : handed) {
      source = fcntl(source, F_DUPFD_CLOEXEC, kFirstSpareFd);
      // Each step before execve has its own exit status, so a failed start can be told apart: 120
      // for the sources, 121 the terminal, 122 standard input, 123 output and error, 124 handed
      // descriptors, 125 limit or directory, 126 privileges, 127 execve itself.
      if (source < 0) _exit(120);
    }
    if (childTerminal >= 0) {
      if (login_tty(childTerminal) != 0) _exit(121);  // new session, the pty as 0, 1, 2
    } else {
      // The new session also makes the child the leader of its own process group, as login_tty
      // does in the other branch. The kills of -pid_ depend on that to reach the processes it
      // starts.
      setsid();  // no controlling terminal
      if (input != nullptr || options.inputFromNull) {
        const int nothing = open(input != nullptr ? input : "/dev/null", O_RDONLY);
        if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0) _exit(122);
        // If descriptor 0 was free, open has returned 0 itself, and closing it would take standard
        // input away again.
        if (nothing != STDIN_FILENO) close(nothing);
      } else {
        close(STDIN_FILENO);
      }
    }
    if ((out >= 0 && dup2(out, STDOUT_FILENO) < 0) || (err >= 0 && dup2(err, STDERR_FILENO) < 0)) {
      _exit(123);
    }
    // Comes after the sinks, so a path given for a stream replaces its file, pipe or terminal.
    for (const auto& [path, target] :
         {std::pair{outputPath, STDOUT_FILENO}, std::pair{errorPath, STDERR_FILENO}}) {
      if (path == nullptr) continue;
      const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0 || dup2(file, target) < 0) _exit(123);
      if (file != target) close(file);
    }
    // Must follow both redirections of standard output, because dup2 copies where it points at
    // this moment.
    if (errorToOutput && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(123);
    for (const auto& [target, source] : handed) {
      if (dup2(source, target) < 0) _exit(124);
    }
    if (options.fileSizeLimit != 0) {
      if (setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0) _exit(125);
    }
    if (directory != nullptr && chdir(directory) != 0) _exit(125);
    // The groups go first, since after setuid the process may no longer change them. Without root
    // there is nothing to give up and the step is skipped.
    if (options.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (childTerminal >= 0) close(childTerminal);
  // The files stay open because StandardOutput and StandardError read them later. The writing ends
  // of pipes must go: while the test held one, the reading end would never report that every
  // writer has gone.
  for (const int end : {childOutput, childError}) {
    if (end >= 0 && end != outputFile_ && end != errorFile_) close(end);
  }
  for (const int end : childPipeEnds) close(end);
  // A pidfd becomes readable when the process ends, which lets one poll wait for the end and for
  // output together, with no SIGCHLD handler.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  EXPECT_GE(pidfd_, 0) << "pidfd_open: " << std::strerror(errno);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // The group first, for whatever the child has started, then the child alone, in case it has
    // not yet reached setsid and no such group exists. Once reaped the number may belong to
    // another process, hence the check above.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (const int fd : {pidfd_, master_, slave_, outputFile_, errorFile_, output_.fd, error_.fd}) {
    if (fd >= 0) close(fd);
  }
  for (const Stream& pipe : pipes_) {
    if (pipe.fd >= 0) close(pipe.fd);
  }
}

// --- Stimuli -----------------------------------------------------------------

void ChildProcess::Type(std::string_view keys) {
  if (master_ < 0) {
    ADD_FAILURE() << "no terminal to type on";
    return;
  }
  // The master does not block, so a write may take part of the keys or none. Each round drops what
  // was taken and, when the terminal is full, waits for room for up to kHangGuard.
  while (!keys.empty()) {
    const ssize_t written = write(master_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd fd{master_, POLLOUT, 0};
      if (poll(&fd, 1, static_cast<int>(kHangGuard.count())) == 0) {
        ADD_FAILURE() << "the terminal takes no more keys";
        return;
      }
      continue;
    }
    if (written <= 0) {
      ADD_FAILURE() << "typing: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ChildProcess::Signal(int signalNumber) {
  if (pid_ <= 0 || reaped_) {
    ADD_FAILURE() << "no child to send signal " << signalNumber << " to";
    return;
  }
  // Goes to the child alone, not to its process group.
  EXPECT_EQ(kill(pid_, signalNumber), 0) << std::strerror(errno);
}

void ChildProcess::HangUp() {
  if (master_ < 0) {
    ADD_FAILURE() << "no terminal to hang up";
    return;
  }
  // Closing the master is what hangs the terminal up: the kernel then sends SIGHUP to the session
  // leader, here the child. PollOnce stops looking at the terminal from then on.
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
  close(master_);
  master_ = -1;
  terminalOpen_ = false;
}

// --- Waiting -----------------------------------------------------------------

void ChildProcess::Watch(int fd, std::function<void()> onReadable) {
  // One step for each descriptor: a second call replaces the first.
  Unwatch(fd);
  watched_.emplace_back(fd, std::move(onReadable));
}

void ChildProcess::Unwatch(int fd) {
  std::erase_if(watched_, [fd](const auto& watch) { return watch.first == fd; });
}

// Waits once for up to timeoutMs and handles whatever is ready. Returns false when the time passed
// with nothing to do or poll failed, and true after an event or an interrupting signal, so callers
// work out the remaining time anew.
bool ChildProcess::PollOnce(int timeoutMs) {
  enum class Source { kEnd, kTerminal, kOutput, kError, kPipe, kWatched };
  std::vector<pollfd> fds;
  std::vector<std::pair<Source, int>> sources;  // what each entry is; an index or an fd
  const auto add = [&](int fd, Source source, int which) {
    fds.push_back({fd, POLLIN, 0});
    sources.emplace_back(source, which);
  };
  if (!reaped_ && pidfd_ >= 0) add(pidfd_, Source::kEnd, 0);
  if (TerminalOpen()) add(master_, Source::kTerminal, 0);
  if (output_.fd >= 0) add(output_.fd, Source::kOutput, 0);
  if (error_.fd >= 0) add(error_.fd, Source::kError, 0);
  for (std::size_t i = 0; i < pipes_.size(); ++i) {
    if (pipes_[i].fd >= 0) add(pipes_[i].fd, Source::kPipe, static_cast<int>(i));
  }
  for (const auto& [fd, step] : watched_) add(fd, Source::kWatched, fd);
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  bool ended = false;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const auto [source, which] = sources[i];
    switch (source) {
      case Source::kEnd:
        ended = true;  // reaped last, once what it wrote is in
        break;
      case Source::kTerminal:
        ReadTerminal();
        break;
      case Source::kOutput:
        ReadStream(output_);
        break;
      case Source::kError:
        ReadStream(error_);
        break;
      case Source::kPipe:
        ReadStream(pipes_[static_cast<std::size_t>(which)]);
        break;
      case Source::kWatched: {
        // The step may unwatch its own descriptor, or others.
        const auto found =
            std::find_if(watched_.begin(), watched_.end(),
                         [fd = which](const auto& watch) { return watch.first == fd; });
        if (found != watched_.end()) {
          // Runs a copy, because a step that unwatches its own descriptor destroys the stored
          // function while it is still running.
          const std::function<void()> step = found->second;
          step();
        }
        break;
      }
    }
  }
  if (ended) Reap();
  return true;
}

testing::AssertionResult ChildProcess::WaitUntil(std::string_view what,
                                                 const std::function<bool()>& done,
                                                 std::chrono::milliseconds guard) {
  if (pid_ <= 0) return testing::AssertionFailure() << what << ": the child was never started";
  const Clock::time_point deadline = Clock::now() + guard;
  for (;;) {
    // The order matters: the condition is tested before the child's end, so output that came
    // together with the end still counts, and before the time, so it is tested at least once even
    // with a guard of 0. On a timeout the child is left running.
    if (beforeEachLook_) beforeEachLook_();
    if (done()) return testing::AssertionSuccess();
    if (reaped_) {
      return testing::AssertionFailure()
             << what << ": the child ended first (" << DescribeEnding(ending_) << ")" << Report();
    }
    const int left = RemainingMs(deadline);
    if (left == 0) {
      return testing::AssertionFailure()
             << what << ": nothing came for " << guard.count() << " ms; the child's main thread "
             << "waits in " << MainThreadWait() << Report();
    }
    PollOnce(left);
  }
}

// False means one thing only: the time ran out with the child still there. A caller that gets true
// cannot tell from it whether the condition held or the child ended.
bool ChildProcess::WaitUntilOrEnd(const std::function<bool()>& done,
                                  std::chrono::milliseconds guard) {
  if (pid_ <= 0) return true;
  const Clock::time_point deadline = Clock::now() + guard;
  for (;;) {
    if (beforeEachLook_) beforeEachLook_();
    if (done() || reaped_) return true;
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    PollOnce(left);
  }
}

testing::AssertionResult ChildProcess::WaitForScreen(std::string_view text,
                                                     std::chrono::milliseconds guard) {
  return WaitUntil(
      "the screen", [&] { return screen_.find(text) != std::string::npos; }, guard);
}

testing::AssertionResult ChildProcess::WaitForStandardError(std::string_view text,
                                                            std::chrono::milliseconds guard) {
  return WaitUntil(
      "standard error", [&] { return StandardError().find(text) != std::string::npos; }, guard);
}

testing::AssertionResult ChildProcess::WaitForRawInputSwitch(std::chrono::milliseconds guard) {
  testing::AssertionResult switched = WaitUntil(
      "raw input", [&] { return rawSwitches_ > rawSwitchesWaited_; }, guard);
  // Takes in every switch seen so far: if two have happened since the last call, this call uses up
  // both and the next waits for a third. A switch that came before the call counts as well.
  if (switched) rawSwitchesWaited_ = rawSwitches_;
  return switched;
}

Ending ChildProcess::WaitForEnd(std::chrono::milliseconds guard) {
  // The condition is never true, so the wait finishes only at the child's end or at the guard, and
  // the guard kills.
  if (!WaitUntilOrEnd([] { return false; }, guard)) Kill();
  return ending_;
}

testing::AssertionResult ChildProcess::ExitsWith(int status, std::chrono::milliseconds guard) {
  const Ending ending = WaitForEnd(guard);
  if (!ending.ended) {
    return testing::AssertionFailure()
           << "it did not end within the watchdog and was killed" << Report();
  }
  if (ending.signal != 0 || ending.exitStatus != status) {
    return testing::AssertionFailure() << "it ended with " << DescribeEnding(ending)
                                       << ", not exit status " << status << Report();
  }
  return testing::AssertionSuccess();
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  Reap();
  // Undoes what Reap has just set, so that ExitsWith can tell a child killed here from one that
  // ended by itself, even by the same signal.
  ending_.ended = false;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  // Handles everything already pending without waiting, so the answer takes in an end that no wait
  // has noticed yet.
  while (PollOnce(0) && !reaped_) {
  }
  return !reaped_;
}

void ChildProcess::ReadTerminal() {
  if (!TerminalOpen()) return;
  unsigned char packet[4096];
  for (;;) {
    const ssize_t got = read(master_, packet, sizeof packet);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      terminalOpen_ = false;  // EIO: the child's side is closed
      return;
    }
    if (packet[0] == TIOCPKT_DATA) {
      // The first byte is the packet's control byte, not output: a read of 6 bytes adds 5
      // characters.
      screen_.append(reinterpret_cast<const char*>(packet + 1), static_cast<std::size_t>(got - 1));
      continue;
    }
    // Flow control switched off and on again: raw input begins and ends.
    if ((packet[0] & TIOCPKT_NOSTOP) != 0) {
      rawInput_ = true;
      everRaw_ = true;
      ++rawSwitches_;
    }
    if ((packet[0] & TIOCPKT_DOSTOP) != 0) rawInput_ = false;
  }
}

void ChildProcess::ReadStream(Stream& stream) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(stream.fd, chunk, sizeof chunk);
    if (got > 0) {
      stream.text.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    // Reached at end of file, when read returns 0, and at any other error. The -1 takes the stream
    // out of PollOnce and is what PipeClosed looks at.
    close(stream.fd);  // every writer has gone
    stream.fd = -1;
    return;
  }
}

void ChildProcess::Reap() {
  int status = 0;
  // Blocks, but both callers come when the end is certain: the pidfd was readable, or SIGKILL has
  // been sent.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ending_.ended = true;
  ending_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ending_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  close(pidfd_);
  pidfd_ = -1;
  // What the child wrote before it ended. Its side of the terminal is closed
  // now unless the test holds it: what is left on the screen comes at once,
  // then the hang-up.
  ReadTerminal();
  const Clock::time_point deadline = Clock::now() + kHangGuard;
  // Reads until the hang-up, since the last output may still be on its way through the terminal.
  // The deadline covers a process left behind by the child that keeps the terminal open.
  while (slave_ < 0 && TerminalOpen()) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, RemainingMs(deadline)) == 0) break;
    ReadTerminal();
  }
  for (Stream* stream : {&output_, &error_}) {
    // Does not block if another process still holds the writing end: ReadStream takes what is
    // there and leaves the descriptor open.
    if (stream->fd >= 0) ReadStream(*stream);
  }
  for (Stream& pipe : pipes_) {
    if (pipe.fd >= 0) ReadStream(pipe);
  }
  // The watched descriptors that have something now.
  std::vector<pollfd> fds;
  // The wait loops stop once the child is reaped, so data already waiting on a watched descriptor
  // gets its step here or not at all.
  for (const auto& [fd, step] : watched_) fds.push_back({fd, POLLIN, 0});
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (const pollfd& fd : fds) {
      const auto found = std::find_if(watched_.begin(), watched_.end(),
                                      [&fd](const auto& watch) { return watch.first == fd.fd; });
      if (fd.revents != 0 && found != watched_.end()) {
        const std::function<void()> step = found->second;
        step();
      }
    }
  }
}

// --- Observations ------------------------------------------------------------

int ChildProcess::ExitCode() const {
  // One number for every case: exit status 3 gives 3, death by signal 9 gives -9, and -1000 means
  // not reaped yet, which is outside both ranges.
  if (!reaped_) return -1000;
  return ending_.signal != 0 ? -ending_.signal : ending_.exitStatus;
}

termios ChildProcess::TerminalSettings() const {
  termios now{};
  // On a master: the slave's settings, also once the slave is closed.
  EXPECT_EQ(tcgetattr(slave_ >= 0 ? slave_ : master_, &now), 0) << std::strerror(errno);
  return now;
}

std::string ChildProcess::StandardOutput() const {
  // A file is read afresh at each call and so is up to date, while the text of a pipe grows only
  // when PollOnce runs.
  if (outputSink_ == Sink::kFile) return FileContents(outputFile_);
  return output_.text;
}

std::string ChildProcess::StandardError() const {
  if (errorSink_ == Sink::kFile) return FileContents(errorFile_);
  return error_.text;
}

// Looks up by the number the descriptor has in the child, not by the test's own end.
ChildProcess::Stream* ChildProcess::FindPipe(int childFd) {
  for (Stream& pipe : pipes_) {
    if (pipe.childFd == childFd) return &pipe;
  }
  return nullptr;
}

const ChildProcess::Stream* ChildProcess::FindPipe(int childFd) const {
  for (const Stream& pipe : pipes_) {
    if (pipe.childFd == childFd) return &pipe;
  }
  return nullptr;
}

const std::string& ChildProcess::PipeText(int childFd) const {
  static const std::string kNone;
  const Stream* pipe = FindPipe(childFd);
  return pipe != nullptr ? pipe->text : kNone;
}

bool ChildProcess::PipeClosed(int childFd) const {
  const Stream* pipe = FindPipe(childFd);
  return pipe == nullptr || pipe->fd < 0;
}

char ChildProcess::SchedulerState() const {
  const std::string line = FileText("/proc/" + std::to_string(pid_) + "/stat");
  // The program's name stands in parentheses and may contain some itself, so the last one counts:
  // in "42 (a) b) S 1" the state is the S two places after it.
  const std::size_t commEnd = line.rfind(')');
  return commEnd != std::string::npos && commEnd + 2 < line.size() ? line[commEnd + 2] : '?';
}

std::string ChildProcess::MainThreadWait() const {
  std::string wait = FileText("/proc/" + std::to_string(pid_) + "/wchan");
  return wait.empty() ? "(unknown)" : wait;
}

std::string ChildProcess::Report() const {
  std::string error = StandardError();
  // Keeps a failure message readable when the child has written a great deal.
  if (error.size() > 8000) error = error.substr(0, 8000) + "...";
  return "\n  screen: " + testing::PrintToString(screen_) +
         "\n  standard error: " + testing::PrintToString(error);
}

// Works for any process, not just a ChildProcess. The kernel gives no event for falling asleep, so
// this looks every millisecond, and at least once even when the guard is 0.
testing::AssertionResult WaitForSleepIn(pid_t pid, std::initializer_list<long> syscalls,
                                        std::chrono::milliseconds guard) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // The number of the call it is in, or "running".
    const std::string state = FileText(path);
    char* numberEnd = nullptr;
    const long number = std::strtol(state.c_str(), &numberEnd, 10);
    // For "running" strtol converts nothing and returns 0, which is itself a valid call number
    // (read on x86-64). Only the end pointer tells the two apart.
    if (numberEnd != state.c_str() &&
        std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end()) {
      return testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= end) {
      return testing::AssertionFailure()
             << "process " << pid << " never slept in the expected call; last seen: " << state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace livefir::test
