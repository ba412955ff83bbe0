/*
 * Runs a program as a job under job_shell and lets a test steer that shell. Commands go out as
 * single bytes over a socket pair, and reports come back as text lines on a pipe. Waits for a
 * report go through NextReport, which keeps finished lines in reports_, so one read during an
 * earlier wait is still found later.
 */
#include "support/job_control.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace livefir::test {

namespace {

// Where job_shell reads its commands and writes its reports.
constexpr int kCommandsFd = 5;
constexpr int kReportsFd = 6;

ChildOptions Commanded(ChildOptions options, JobPlace place, int commandsEnd) {
  options = AsJob(std::move(options), place);
  options.pipes.push_back(kReportsFd);
  options.descriptors.emplace_back(kCommandsFd, commandsEnd);
  return options;
}

}  // namespace

ChildOptions AsJob(ChildOptions options, JobPlace place) {
  // {"prog", "x"} in the foreground becomes {LIVEFIR_JOB_SHELL, "fg", "prog", "x"}.
  options.argv.insert(options.argv.begin(),
                      {LIVEFIR_JOB_SHELL, place == JobPlace::kForeground ? "fg" : "bg"});
  return options;
}

// A socket rather than a pipe, so that a command sent to a shell that has
// died fails instead of raising SIGPIPE in the test.
JobShell::CommandLine::CommandLine() {
  int ends[2];
  // Close-on-exec matters for ours: a copy left in a started program would keep the shell from
  // seeing end of file on its fd 5.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
  ours = ends[1];
  theirs = ends[0];
}

JobShell::CommandLine::~CommandLine() {
  for (const int fd : {ours, theirs}) {
    if (fd >= 0) close(fd);
  }
}

// commands_ is declared before shell_, so the socket pair exists by the time Commanded passes its
// end on.
JobShell::JobShell(ChildOptions options, JobPlace place, std::chrono::milliseconds guard)
    : guard_(guard), shell_(Commanded(std::move(options), place, commands_.theirs)) {
  close(commands_.theirs);
  // With -1 here the destructor does not close a number that may since belong to another
  // descriptor.
  commands_.theirs = -1;
  if (!shell_.Started()) return;
  const std::string started = NextReport();
  if (started.rfind("job ", 0) == 0) {
    job_ = std::stoi(started.substr(4));
  } else {
    ADD_FAILURE() << "job_shell did not start the job: " << started << shell_.Report();
  }
}

JobShell::~JobShell() {
  // Its end, once reported, is reaped: the number may be another process's.
  const bool ended = std::any_of(reports_.begin(), reports_.end(), [](const std::string& line) {
    return line.rfind("exited ", 0) == 0 || line.rfind("killed ", 0) == 0;
  });
  // job_ may still be -1, and kill(-1) would signal every process the user may signal.
  if (job_ > 0 && !ended && shell_.Running()) kill(job_, SIGKILL);
}

testing::AssertionResult JobShell::Do(ShellCommand command) {
  const char byte = static_cast<char>(command);
  if (send(commands_.ours, &byte, 1, MSG_NOSIGNAL) != 1) {
    return testing::AssertionFailure() << "job_shell takes no command: " << std::strerror(errno);
  }
  return WaitForReport(std::string("done ") + byte);
}

testing::AssertionResult JobShell::WaitForReport(const std::string& line) {
  while (std::find(reports_.begin(), reports_.end(), line) == reports_.end()) {
    // The guard bounds the wait for each next line, not the whole search.
    if (NextReport().empty()) {
      return testing::AssertionFailure()
             << "no report " << line << "; so far: " << testing::PrintToString(reports_)
             << shell_.Report();
    }
  }
  return testing::AssertionSuccess();
}

// A job killed by signal 9 also makes the shell exit with 137, but its report is "killed 9", so
// ExitsWith(137) fails.
testing::AssertionResult JobShell::ExitsWith(int status) {
  if (testing::AssertionResult ended = WaitForReport("exited " + std::to_string(status)); !ended) {
    return ended;
  }
  return shell_.ExitsWith(status, guard_);
}

std::string JobShell::NextReport() {
  const std::string& text = shell_.PipeText(kReportsFd);
  std::size_t end = std::string::npos;
  shell_.WaitUntilOrEnd(
      [&] {
        end = text.find('\n', reportStart_);
        return end != std::string::npos || shell_.PipeClosed(kReportsFd);
      },
      guard_);
  end = text.find('\n', reportStart_);
  // An unfinished line stays unread, as reportStart_ has not moved.
  if (end == std::string::npos) return {};
  reports_.push_back(text.substr(reportStart_, end - reportStart_));
  // With "job 42\nstopped 19\n", the first call finds end 6, keeps "job 42" and goes on from 7.
  reportStart_ = end + 1;
  return reports_.back();
}

}  // namespace livefir::test
