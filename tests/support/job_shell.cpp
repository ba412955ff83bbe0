// A stand-in for an interactive shell with job control, for the job-control
// tests of the console and of the program (through support/job_control.h).
// Started as the leader of a session whose controlling terminal is its
// standard input, it runs one program as a job in a process group of its own,
// in the foreground or in the background:
//
//   job_shell fg|bg PROGRAM [ARGUMENT...]
//
// and then does what the test asks, one command byte at a time on fd 5:
//   f  hands the terminal to the job (tcsetpgrp), as fg does for a job that
//      is running: no signal
//   F  hands the terminal to the job and sends it SIGCONT, as fg does for a
//      stopped job
//   b  sends the job SIGCONT and keeps the terminal, as bg does
//   t  takes the terminal back and puts back the terminal settings it started
//      with, as a shell does for itself when its job stops
// Reports go to fd 6, one line each: "job PID" once the job is started,
// "done X" after command X, and every change of the job's state: "stopped N"
// (the signal that stopped it), "continued", "exited N", "killed N". Without
// fd 5, no commands come; without fd 6, nothing is reported. If fd 5 closes,
// the job is killed.
//
// SIGINT, SIGTERM and SIGHUP sent to the shell go to the job's process group,
// as kill %1 sends them (and as a shell passes a hang-up on to its jobs).
// Exits once the job has ended, with its exit status, or 128 + the signal
// that killed it; the job dies with the shell.
//
// The job inherits every other descriptor, and starts with the signal
// dispositions and mask the shell was started with, as from a real shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kCommandFd = 5;
constexpr int kReportFd = 6;

// One line: the word, and the value if there is one.
void Report(const char* word, int value = -1) {
  char line[64];
  const int length = value < 0 ? std::snprintf(line, sizeof line, "%s\n", word)
                               : std::snprintf(line, sizeof line, "%s %d\n", word, value);
  const char* next = line;
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    const ssize_t written = write(kReportFd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Reports every change of state there is to collect; false once the job has
// ended, and then its status as the shell's exit status gives it.
bool CollectChanges(pid_t job, int& exitStatus) {
  for (;;) {
    int status = 0;
    const pid_t changed = waitpid(job, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (changed != job) return true;
    if (WIFSTOPPED(status)) {
      Report("stopped", WSTOPSIG(status));
    } else if (WIFCONTINUED(status)) {
      Report("continued");
    } else if (WIFEXITED(status)) {
      Report("exited", WEXITSTATUS(status));
      exitStatus = WEXITSTATUS(status);
      return false;
    } else if (WIFSIGNALED(status)) {
      Report("killed", WTERMSIG(status));
      exitStatus = 128 + WTERMSIG(status);
      return false;
    }
  }
}

void Do(char command, pid_t job, const termios& shellSettings) {
  switch (command) {
    case 'f':
      tcsetpgrp(STDIN_FILENO, job);
      break;
    case 'F':
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
      break;
    case 'b':
      kill(-job, SIGCONT);
      break;
    case 't':
      tcsetpgrp(STDIN_FILENO, getpgrp());
      tcsetattr(STDIN_FILENO, TCSANOW, &shellSettings);
      break;
    default:
      Report("unknown command", command);
      return;
  }
  const char done[] = {'d', 'o', 'n', 'e', ' ', command, '\0'};
  Report(done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "fg") != 0 && std::strcmp(argv[1], "bg") != 0)) {
    std::fprintf(stderr, "usage: job_shell fg|bg PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const bool foreground = std::strcmp(argv[1], "fg") == 0;
  termios shellSettings{};
  tcgetattr(STDIN_FILENO, &shellSettings);
  const bool commanded = fcntl(kCommandFd, F_SETFD, FD_CLOEXEC) == 0;
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  // What the job starts with: the shell's own mask and dispositions.
  sigset_t startMask;
  sigprocmask(SIG_SETMASK, nullptr, &startMask);
  struct sigaction startTtou {};
  sigaction(SIGTTOU, nullptr, &startTtou);

  // A shell changes the terminal's foreground group from the background too.
  signal(SIGTTOU, SIG_IGN);
  sigset_t taken;
  sigemptyset(&taken);
  for (const int signalNumber : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&taken, signalNumber);
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  const int signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);

  const pid_t job = fork();
  if (job == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    if (foreground) tcsetpgrp(STDIN_FILENO, getpid());
    sigaction(SIGTTOU, &startTtou, nullptr);
    sigprocmask(SIG_SETMASK, &startMask, nullptr);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  if (job < 0 || signals < 0) return 3;
  // Both sides set the group, so that it exists before either goes on.
  setpgid(job, job);
  if (foreground) tcsetpgrp(STDIN_FILENO, job);
  Report("job", job);

  int exitStatus = 0;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {commanded ? kCommandFd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo arrived;
      while (read(signals, &arrived, sizeof arrived) == sizeof arrived) {
        if (arrived.ssi_signo != SIGCHLD) kill(-job, static_cast<int>(arrived.ssi_signo));
      }
      running = CollectChanges(job, exitStatus);
    }
    if (running && fds[1].revents != 0) {
      char command;
      const ssize_t got = read(kCommandFd, &command, 1);
      if (got == 1) {
        Do(command, job, shellSettings);
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        kill(-job, SIGKILL);
        kill(-job, SIGCONT);
        waitpid(job, nullptr, 0);
        return 5;
      }
    }
  }
  return exitStatus;
}
