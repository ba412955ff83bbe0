// A program run as the one job of job_shell (job_shell.cpp), a stand-in for
// an interactive shell with job control: the shell leads the session of the
// child's terminal in the program's place, runs the program in a process
// group of its own, in the foreground or in the background of that terminal,
// and moves the terminal between itself and the job when the test tells it
// to, as a user's fg and bg would. It reports every change of the job's
// state (stopped, continued, ended) and exits with the job's status.
//
// POSIX only. Everything here is for the test's main thread, as the
// ChildProcess it runs in.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace livefir::test {

enum class JobPlace { kForeground, kBackground };

// What the shell does when told; each is what a shell does for its user.
enum class ShellCommand : char {
  kForeground = 'f',            // fg of a running job, in bash: the terminal, and no signal
  kContinueInForeground = 'F',  // fg of a stopped job: the terminal, then SIGCONT
  kContinueInBackground = 'b',  // bg: SIGCONT, and the shell keeps the terminal
  kTakeTerminalBack = 't',      // the terminal back, with the settings the shell began with
};

// The options with job_shell in front of their argv: argv runs as the job,
// in `place`, on the child's terminal. That shell takes no commands and
// reports nothing; it passes SIGINT, SIGTERM and SIGHUP on to the job, as
// kill %1 does, and exits with the job's status, so that the child is
// signalled and waited for as if it were the program itself.
ChildOptions AsJob(ChildOptions options, JobPlace place);

// job_shell with its commands and reports, for the tests of job control
// itself.
class JobShell {
 public:
  // Starts options.argv as the job, in `place`, and waits for the shell's
  // report that it has. Fails the test if none comes.
  JobShell(ChildOptions options, JobPlace place, std::chrono::milliseconds guard = kHangGuard);
  // Kills the job; the shell then ends with it.
  ~JobShell();
  JobShell(const JobShell&) = delete;
  JobShell& operator=(const JobShell&) = delete;

  // The shell's process: its terminal, its pipes and descriptors other than
  // the shell's own, its exit status.
  ChildProcess& Shell() { return shell_; }
  const ChildProcess& Shell() const { return shell_; }
  // The job's process; -1 if the shell never reported it.
  pid_t JobPid() const { return job_; }

  // Has the shell do `command` and waits until it has.
  testing::AssertionResult Do(ShellCommand command);
  // Reads the shell's reports until one is `line`: "stopped N" (the signal
  // that stopped the job), "continued", "exited N", "killed N".
  testing::AssertionResult WaitForReport(const std::string& line);
  // Every report so far, "job PID" first.
  const std::vector<std::string>& Reports() const { return reports_; }
  // Waits until the job has exited with `status` and the shell with it.
  testing::AssertionResult ExitsWith(int status);

 private:
  struct CommandLine {
    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    int ours = -1;
    int theirs = -1;  // the shell's end, closed once it has started
  };

  // The next report line, kept in reports_ too; empty if none came.
  std::string NextReport();

  std::chrono::milliseconds guard_;
  CommandLine commands_;
  ChildProcess shell_;
  pid_t job_ = -1;
  std::vector<std::string> reports_;
  std::size_t reportStart_ = 0;
};

}  // namespace livefir::test
