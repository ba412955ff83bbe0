// The real program as a service manager starts it: a session of its own with
// no controlling terminal, and standard input closed. Its messages must still
// show (on standard error, where the manager's log collects them), its key
// wait must use no CPU while it waits for the only thing that can end it, a
// termination request, and that request must end the run cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "program/livefir_run.h"

namespace livefir::test {
namespace {

// A thread that waits uses no CPU at all; one that spins uses every tick of
// the second. Clock ticks are 10 ms.
constexpr unsigned long long kIdleTicksPerSecond = 2;

struct NoTerminalCase {
  const char* name;
  int signalNumber;
};

void PrintTo(const NoTerminalCase& c, std::ostream* os) { *os << c.name; }

class NoTerminalTest : public testing::TestWithParam<NoTerminalCase> {};

TEST_P(NoTerminalTest, AnnouncesOnStandardErrorIdlesAndEndsOnTheRequest) {
  const NoTerminalCase& c = GetParam();
  RunOptions options;
  options.terminal = Terminal::kNone;
  LivefirRun run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  // With its input used up, nothing but the key wait is left for the program
  // to do.
  ASSERT_TRUE(run.WaitForInputConsumed());

  // A resource check, not a timing one: a second in which the waiting
  // program must not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const TaskStat mainBefore = ReadTaskStat(run.Pid(), run.Pid());
  const TaskStat processBefore = ReadTaskStat(run.Pid(), run.Pid(), true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const TaskStat mainAfter = ReadTaskStat(run.Pid(), run.Pid());
  const TaskStat processAfter = ReadTaskStat(run.Pid(), run.Pid(), true);
  EXPECT_EQ(mainBefore.state, 'S')
      << "the main thread is not asleep; it waits in " << run.MainThreadWait();
  EXPECT_EQ(mainAfter.state, 'S');
  EXPECT_LE(mainAfter.cpuTicks - mainBefore.cpuTicks, kIdleTicksPerSecond)
      << "the key wait used CPU";
  EXPECT_LE(processAfter.cpuTicks - processBefore.cpuTicks, kIdleTicksPerSecond)
      << "a starved stream used CPU";
  ASSERT_TRUE(run.Running());

  run.Signal(c.signalNumber);
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitStatus(), 128 + c.signalNumber) << DescribeExit(run.ExitStatus());
  EXPECT_EQ(run.StandardError(), kAnnouncement);
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(ClosedAndConsistent(run));
}

INSTANTIATE_TEST_SUITE_P(Requests, NoTerminalTest,
                         testing::Values(NoTerminalCase{"Sigterm", SIGTERM},
                                         NoTerminalCase{"Sigint", SIGINT}),
                         [](const testing::TestParamInfo<NoTerminalCase>& test) {
                           return test.param.name;
                         });

}  // namespace
}  // namespace livefir::test
