/*
 * Drives a worker thread through its life: built, started, asked to quit, ended, or never given a
 * thread because creation fails or the stop signal is already set. ProbeWorker exposes the
 * protected quit state and reports through an event and a counter that its body ran, so the tests
 * wait on handles instead of sleeping. The stop signal is shared by the whole process, so both
 * fixtures build on CleanProcessTest. The last tests check that signal alone: it stays set and
 * releases several waiters at once.
 */
#include "pipeline/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pipeline/stop_signal.h"
#include "platform/kernel.h"
#include "support/process_state.h"

namespace livefir::pipeline {

using platform::CloseHandle;
using platform::CreateEvent;
using platform::EndThread;
using platform::Handle;
using platform::IsThreadActive;
using platform::kWaitTimeout;
using platform::SetEvent;
using platform::SetThreadCreationFault;
using platform::Timeout;
using platform::WaitAny;
using platform::WaitOne;
namespace {

using pipeline::stopSignal;

// A worker whose Run reports that it ran and then, if asked, waits for its
// quit request.
class ProbeWorker : public WorkerThread {
 public:
  // The base constructor makes the thread before ran exists. That is harmless because the body
  // does not run until Start is called.
  explicit ProbeWorker(bool waitForQuit = false)
      : ran(CreateEvent(false)), waitForQuit(waitForQuit) {}
  ~ProbeWorker() override {
    // The thread must be over before ran is closed and the members go away, since Run uses them.
    EndThread();
    CloseHandle(ran);
  }

  Handle QuitEvent() const { return quitEvent; }
  bool Quit() const { return QuitRequested(); }
  Handle ran;
  std::atomic<int> runs{0};

 protected:
  void Run() override {
    // Counted before the event is set, so a test that has waited for ran already sees the new
    // count.
    ++runs;
    SetEvent(ran);
    // The result is ignored: Run returns both when quit is requested and when EndThread makes the
    // wait fail.
    if (waitForQuit) WaitOne(quitEvent, Timeout::kInfinite);
  }

 private:
  bool waitForQuit;
};

class WorkerThreadTest : public test::CleanProcessTest {};

TEST_F(WorkerThreadTest, StopSignalSetBeforehandLeavesTheWorkerWithoutThreadOrQuitEvent) {
  stopSignal.Set();
  ProbeWorker worker;
  EXPECT_EQ(worker.ThreadHandle(), nullptr);
  EXPECT_EQ(worker.QuitEvent(), nullptr);
  EXPECT_FALSE(worker.Quit());
  worker.EndThread();  // nothing to end
}

TEST_F(WorkerThreadTest, NeverStartedThreadIsEndedWithoutRunningItsBody) {
  auto worker = std::make_unique<ProbeWorker>();
  ASSERT_NE(worker->ThreadHandle(), nullptr);
  // A thread that was created but not started already counts as active.
  EXPECT_TRUE(IsThreadActive(worker->ThreadHandle()));
  worker->EndThread();
  EXPECT_FALSE(IsThreadActive(worker->ThreadHandle()));
  EXPECT_EQ(worker->runs, 0);
  EXPECT_EQ(WaitOne(worker->ran, Timeout::kZero), kWaitTimeout);
  worker.reset();  // closes both handles; ASan checks nothing leaks
  EXPECT_FALSE(stopSignal.IsSet());
}

TEST_F(WorkerThreadTest, StartedWorkerRunsOnceAndEndsByItself) {
  ProbeWorker worker;
  worker.Start();
  ASSERT_EQ(WaitOne(worker.ThreadHandle(), Timeout::kInfinite), 0);
  EXPECT_EQ(worker.runs, 1);
  EXPECT_FALSE(IsThreadActive(worker.ThreadHandle()));
  worker.EndThread();  // already ended: nothing happens
  EXPECT_EQ(worker.runs, 1);
}

TEST_F(WorkerThreadTest, QuitRequestIsSeenByEveryLaterTestAndWait) {
  ProbeWorker worker(/*waitForQuit=*/true);
  EXPECT_FALSE(worker.Quit());
  worker.Start();
  ASSERT_EQ(WaitOne(worker.ran, Timeout::kInfinite), 0);
  EXPECT_TRUE(IsThreadActive(worker.ThreadHandle()));
  worker.RequestQuit();
  ASSERT_EQ(WaitOne(worker.ThreadHandle(), Timeout::kInfinite), 0);
  // Run's own wait has already been satisfied by this event, so three more true results show that
  // neither a wait nor a test uses the request up.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.Quit());
}

TEST_F(WorkerThreadTest, RunningThreadBlockedInAWaitIsEndedCooperatively) {
  ProbeWorker worker(/*waitForQuit=*/true);
  worker.Start();
  ASSERT_EQ(WaitOne(worker.ran, Timeout::kInfinite), 0);
  worker.EndThread();  // its wait for the quit event fails; Run returns
  EXPECT_FALSE(IsThreadActive(worker.ThreadHandle()));
  // EndThread ended the wait without setting the quit event.
  EXPECT_FALSE(worker.Quit());
}

bool FailAlways(void*) { return true; }

TEST_F(WorkerThreadTest, ThreadThatCannotBeCreatedSetsTheStopSignalSilently) {
  SetThreadCreationFault(&FailAlways, nullptr);
  ProbeWorker worker;
  // Removed before the second worker is built, so that only the stop signal can explain its
  // missing thread.
  SetThreadCreationFault(nullptr, nullptr);
  EXPECT_TRUE(stopSignal.IsSet());
  EXPECT_EQ(worker.ThreadHandle(), nullptr);
  EXPECT_NE(worker.QuitEvent(), nullptr);  // kept, and closed by the destructor
  // Every later worker finds the signal set and creates nothing.
  ProbeWorker later;
  EXPECT_EQ(later.ThreadHandle(), nullptr);
  EXPECT_EQ(later.QuitEvent(), nullptr);
}

class StopSignalTest : public test::CleanProcessTest {};

TEST_F(StopSignalTest, OnceSetItStaysSet) {
  EXPECT_FALSE(stopSignal.IsSet());
  stopSignal.Set();
  EXPECT_TRUE(stopSignal.IsSet());
  stopSignal.Set();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stopSignal.IsSet());
}

TEST_F(StopSignalTest, SetFromAnyThreadReleasesEveryWaiterOnItsHandle) {
  Handle other = CreateEvent(false);
  constexpr int kWaiters = 4;
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      // The stop signal first in the set, as the device workers wait on it.
      const Handle set[] = {stopSignal.Handle(), other};
      // WaitAny gives the index of the signalled handle. Nothing sets other, so 0 means the stop
      // signal, and a count of four means no waiter took it from another.
      if (WaitAny(set, 2) == 0) ++released;
    });
  }
  std::thread setter([] { stopSignal.Set(); });
  setter.join();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released, kWaiters);
  EXPECT_TRUE(stopSignal.IsSet());
  // A wait that begins after the Set returns at once.
  const Handle set[] = {stopSignal.Handle(), other};
  EXPECT_EQ(WaitAny(set, 2), 0);
  CloseHandle(other);
}

}  // namespace
}  // namespace livefir::pipeline
