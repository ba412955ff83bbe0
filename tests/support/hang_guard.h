// How long any wait of the suites may take before the test calls it a hang.
#pragma once

#include <chrono>

namespace livefir::test {

// Far beyond what any step of any test needs, on a loaded machine under a
// sanitizer: a step that takes longer has hung, and the wait fails the test
// instead of stalling the suite. Tests that show a bound of their own (a
// shutdown within seconds) wait for that bound instead.
inline constexpr std::chrono::milliseconds kHangGuard{60000};

}  // namespace livefir::test
