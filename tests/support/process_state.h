// Puts the process-wide state that the program keeps (the stop signal, the
// console, the fake audio registry, the kernel's test seams) back to a clean
// start, so that every test begins as a fresh process would.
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
