// The main sequence over three test workers, with a scripted console and a
// kernel hook that records what the main thread signals and joins.
#include "pipeline/main_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stop_signal.h"
#include "platform/kernel.h"
#include "support/case_name.h"
#include "support/process_state.h"
#include "support/scripted_console.h"

namespace livefir::pipeline {

using test::ScopedConsole;
using test::ScriptedConsole;
namespace {

using platform::Handle;

// The text the main sequence is handed to print, as it is: what looks like a
// printf conversion in it is text too.
const std::string kAnnouncement = "Announced at 100% of 50%d\nPress the test's key\n";

// What the workers and the main thread did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> running{0};  // worker threads inside Run
  std::thread::id mainThread;
  // What the main thread signalled and joined, from the kernel hook.
  std::vector<Handle> mainSetEvents;
  std::vector<std::vector<Handle>> mainJoins;
  // Set the stop signal just before the main sequence's n-th test of it, or
  // as it begins the join.
  int setStopBeforeTest = 0;
  bool setStopAtJoin = false;
  int stopTests = 0;

  void Add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
};

Journal* journal = nullptr;

void RecordMainThread(platform::KernelOp op, const Handle* objects, std::size_t count, void*) {
  if (std::this_thread::get_id() != journal->mainThread) return;
  bool setStop = false;
  {
    std::lock_guard lock(journal->mutex);
    if (op == platform::KernelOp::kSetEvent && count == 1 && objects[0] != stopSignal.Handle()) {
      journal->mainSetEvents.push_back(objects[0]);
    } else if (op == platform::KernelOp::kWaitAll && count == 3) {
      journal->mainJoins.emplace_back(objects, objects + count);
      setStop = journal->setStopAtJoin;
    } else if (op == platform::KernelOp::kWaitOne && count == 1 &&
               objects[0] == stopSignal.Handle()) {
      setStop = ++journal->stopTests == journal->setStopBeforeTest;
    }
  }
  if (setStop) stopSignal.Set();  // re-enters this hook, outside the lock
}

// Runs until asked to quit (or until ended from outside).
class TestWorker final : public pipeline::WorkerThread {
 public:
  explicit TestWorker(std::string name) : name(std::move(name)) {}
  ~TestWorker() override {
    // Nothing of any worker may still run when the first one is destroyed.
    journal->Add("destroy " + name + (journal->running == 0 ? "" : " WHILE RUNNING"));
    journal->Add(name + (QuitRequested() ? " quit requested" : " no quit"));
  }
  Handle QuitEvent() const { return quitEvent; }
  // Each worker counts one clamped sample of its own and as many filtered
  // samples as its name has letters, so that the sum shows every worker's.
  void AddCountsTo(RunCounts& counts) const override {
    journal->Add("counts " + name + (journal->running == 0 ? "" : " WHILE RUNNING"));
    counts.filteredSamples += name.size();
    ++counts.clampedSamples;
  }

 protected:
  void Run() override {
    ++journal->running;
    journal->Add("run " + name);
    platform::WaitOne(quitEvent, platform::Timeout::kInfinite);
    --journal->running;
  }

 private:
  std::string name;
};

class MainSequenceTest : public test::CleanProcessTest {
 protected:
  void SetUp() override {
    test::CleanProcessTest::SetUp();
    theJournal = std::make_unique<Journal>();
    journal = theJournal.get();
    theJournal->mainThread = std::this_thread::get_id();
  }
  void TearDown() override {
    platform::SetKernelHook(nullptr, nullptr);
    journal = nullptr;
    test::CleanProcessTest::TearDown();
  }

  // Builds the three workers, then runs the main sequence on this thread;
  // returns what it gathered.
  RunCounts Run(ScriptedConsole& console) {
    ScopedConsole scoped(console);
    auto capture = std::make_unique<TestWorker>("capture");
    auto playback = std::make_unique<TestWorker>("playback");
    auto filter = std::make_unique<TestWorker>("filter");
    quits = {filter->QuitEvent(), capture->QuitEvent(), playback->QuitEvent()};
    threads = {capture->ThreadHandle(), playback->ThreadHandle(), filter->ThreadHandle()};
    platform::SetKernelHook(&RecordMainThread, nullptr);
    const ShutdownResult result = RunMainSequence(std::move(capture), std::move(playback),
                                                  std::move(filter), kAnnouncement.c_str());
    platform::SetKernelHook(nullptr, nullptr);
    return result.counts;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(theJournal->mutex);
    return theJournal->events;
  }
  bool Ran(const std::string& name) {
    const auto events = Events();
    return std::find(events.begin(), events.end(), "run " + name) != events.end();
  }

  std::unique_ptr<Journal> theJournal;
  std::vector<Handle> quits;    // filter, capture, playback
  std::vector<Handle> threads;  // capture, playback, filter
};

TEST_F(MainSequenceTest, NormalRunAnnouncesWaitsForSpaceQuitsInOrderAndJoins) {
  ScriptedConsole console;
  std::thread typist([&] {
    console.WaitUntilWaitingForKey();
    console.PushKeys({' '});
  });
  const RunCounts counts = Run(console);
  typist.join();
  EXPECT_EQ(console.Text(), kAnnouncement);
  EXPECT_TRUE(Ran("capture") && Ran("playback") && Ran("filter"));
  // Every worker's counts, gathered once all threads had ended and before
  // the first worker was destroyed.
  EXPECT_EQ(counts.filteredSamples, std::string("captureplaybackfilter").size());
  EXPECT_EQ(counts.clampedSamples, 3U);
  EXPECT_EQ(theJournal->mainSetEvents, quits);  // filter, capture, playback
  ASSERT_EQ(theJournal->mainJoins.size(), 1U);
  EXPECT_EQ(theJournal->mainJoins[0], threads);  // one wait for all three at once
  const auto events = Events();
  ASSERT_GE(events.size(), 9U);
  const std::vector<std::string> gathering(events.end() - 9, events.end() - 6);
  EXPECT_EQ(gathering,
            (std::vector<std::string>{"counts capture", "counts playback", "counts filter"}));
  const std::vector<std::string> destruction(events.end() - 6, events.end());
  EXPECT_EQ(destruction, (std::vector<std::string>{"destroy capture", "capture quit requested",
                                                   "destroy playback", "playback quit requested",
                                                   "destroy filter", "filter quit requested"}));
}

TEST_F(MainSequenceTest, EveryKeyButSpaceIsIgnoredIncludingUnreadableConsole) {
  // Ctrl+C reads as 3, a cursor key as a lead code and a second code, and a
  // console that cannot be read as -1 (whose low 8 bits are 255).
  ScriptedConsole console({'a', 3, 224, 72, 0, 59, 27, 13});
  console.FailNextReads(2);
  std::thread typist([&] {
    console.WaitUntilWaitingForKey();
    console.PushKeys({' '});
  });
  Run(console);
  typist.join();
  EXPECT_EQ(console.ReadKeyCalls(), 2 + 8 + 1);
  EXPECT_EQ(theJournal->mainJoins.size(), 1U);
}

TEST_F(MainSequenceTest, SpaceTypedBeforeTheKeyWaitEndsItAtOnce) {
  ScriptedConsole console({' '});
  Run(console);
  EXPECT_EQ(console.ReadKeyCalls(), 1);
  EXPECT_EQ(theJournal->mainSetEvents.size(), 3U);
}

// The stop signal is tested three separate times; where it is first found
// set decides how far the sequence goes.
enum When { kBeforeTest1 = 1, kBeforeTest2 = 2, kDuringKeyWait, kAtJoin, kNever };

struct StopRow {
  const char* name;
  When when;
  bool started;
  bool keyWait;
  bool quitAndJoin;
};

const StopRow kStopRows[] = {
    // As after a constructor's failure.
    {"BeforeTest1", kBeforeTest1, false, false, false},
    {"BeforeTest2", kBeforeTest2, true, false, false},
    // As after a failure during the run.
    {"DuringKeyWait", kDuringKeyWait, true, true, false},
    {"AtJoin", kAtJoin, true, true, true},
    {"Never", kNever, true, true, true},
};

class StopSignalRowTest : public MainSequenceTest, public testing::WithParamInterface<StopRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, StopSignalRowTest, testing::ValuesIn(kStopRows),
                         test::CaseName<StopRow>);

TEST_P(StopSignalRowTest, StopSignalTableDecidesHowFarTheSequenceGoes) {
  const StopRow& row = GetParam();
  theJournal->setStopBeforeTest = row.when <= kBeforeTest2 ? row.when : 0;
  theJournal->setStopAtJoin = row.when == kAtJoin;
  ScriptedConsole console;
  std::thread typist;
  if (row.keyWait) {
    typist = std::thread([&] {
      console.WaitUntilWaitingForKey();
      if (row.when == kDuringKeyWait) stopSignal.Set();
      console.PushKeys({' '});
    });
  } else {
    console.PushKeys({' '});  // would end a key wait that must not happen
  }
  Run(console);
  if (typist.joinable()) typist.join();
  EXPECT_EQ(Ran("capture"), row.started);
  EXPECT_EQ(Ran("filter"), row.started);
  EXPECT_EQ(console.Text(), row.started ? kAnnouncement : "");
  EXPECT_EQ(console.ReadKeyCalls(), row.keyWait ? 1 : 0);
  EXPECT_EQ(theJournal->mainSetEvents.size(), row.quitAndJoin ? 3U : 0U);
  EXPECT_EQ(theJournal->mainJoins.size(), row.quitAndJoin ? 1U : 0U);
  for (const auto& event : Events()) EXPECT_EQ(event.find("WHILE RUNNING"), std::string::npos);
}

TEST_F(MainSequenceTest, AbsentWorkerCountsAsAFailure) {
  ScriptedConsole console({' '});
  ScopedConsole scoped(console);
  RunMainSequence(std::make_unique<TestWorker>("capture"), nullptr,
                  std::make_unique<TestWorker>("filter"), kAnnouncement.c_str());
  EXPECT_TRUE(stopSignal.IsSet());
  EXPECT_EQ(console.Text(), "");
  EXPECT_FALSE(Ran("capture"));
}

}  // namespace
}  // namespace livefir::pipeline
