// Puts the process-wide state of the pipeline and the kernel layer (the stop
// signal; the kernel's test seams: its hook, the thread-creation and
// resource faults, the thread-end hook) back to a clean start before and
// after every test, as a fresh process would have it. The console and the
// fake devices are not its business: ScopedConsole puts the default console
// back, and a test that uses the fake devices resets them (FakeAudio::Reset).
#pragma once

#include <gtest/gtest.h>

#include "pipeline/stop_signal.h"
#include "platform/kernel.h"

namespace livefir::test {

class CleanProcessTest : public testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }

  static void Clean() {
    pipeline::stopSignal.ClearForTesting();
    platform::SetKernelHook(nullptr, nullptr);
    platform::SetThreadCreationFault(nullptr, nullptr);
    platform::SetResourceFault(nullptr, nullptr);
    platform::SetThreadEndHook(nullptr, nullptr);
  }
};

// Waits until predicate holds, for at most a short bounded time; used only to
// show that something does NOT happen (a thread stays blocked).
inline constexpr int kStaysBlockedMillis = 50;

}  // namespace livefir::test
