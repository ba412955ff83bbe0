// The scheduler of the stress tests: a seed decodes into a plan (when the
// space bar is pressed, which failure is injected and when, how the kernel
// operations are held up and the fake devices jitter), and a runner runs the
// whole program on the fake devices under that plan, with a watchdog that
// turns a hang into a report of where every thread waits. What a run must
// have done is judge.h's business.
//
// Everything here is for the test's thread unless a comment says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/program.h"

namespace livefir::stress {

using audio::fake::Direction;
using Samples = std::vector<std::int16_t>;

inline constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;

// Far beyond what any run needs, even under a sanitizer on a loaded machine.
inline constexpr auto kHangBound = std::chrono::seconds(30);

enum class Fault {
  kNone,
  kOpenIn,
  kOpenOut,
  kThreadCreation,
  kStopOnWorkerOp,  // the stop signal, set by a worker thread inside its n-th kernel op
  kStopFromTest,    // the stop signal, set by the test thread
  kDeviceFailure,   // a device fails during the run
  kFailureAndStop,  // both of the last: a device fails, and a worker sets the stop signal
};

const char* FaultName(Fault fault);

// When the test thread acts.
struct Moment {
  enum class Kind { kNow, kAfterBlocks, kAfterMicros } kind = Kind::kNow;
  std::uint32_t value = 0;
};

std::string Describe(const Moment& moment);

struct Plan {
  std::uint64_t seed = 0;
  Fault fault = Fault::kNone;
  int failingCreation = 0;                  // kThreadCreation: 1 capture, 2 playback, 3 filter
  std::uint64_t stopAtOp = 0;               // kStopOnWorkerOp, kFailureAndStop
  Direction failing = Direction::kCapture;  // kDeviceFailure, kFailureAndStop
  Moment faultMoment;                       // kStopFromTest, kDeviceFailure, kFailureAndStop
  int spuriousSignals = 0;
  Direction spuriousDirection = Direction::kCapture;
  Moment spuriousMoment;
  bool spaceTypedAhead = false;  // pressed before the program starts
  Moment spaceMoment;
  std::vector<int> keys;  // what is typed: other keys, the space, maybe more
  std::size_t keysThroughSpace = 0;
  int delayPercent = 0;  // chance that a kernel op is held up
  std::uint32_t jitterSeed = 0;
  std::uint32_t maxDelayMicros = 0;
  std::uint32_t maxBunch = 1;
};

bool ConstructionFault(Fault fault);
bool StopOnWorkerOp(Fault fault);
bool DeviceFailure(Fault fault);

// The plan that a seed stands for.
Plan Decode(std::uint64_t seed);
// The plan in one line, for failure messages.
std::string Describe(const Plan& plan);

// What one run did.
struct Outcome {
  int exitStatus = -1;
  std::string text;
  std::string reports;  // what the program reported after the run
  int readKeyCalls = 0;
  Samples played;
  std::vector<std::string> calls;
  bool stopFired = false;     // the schedule set the stop signal
  bool failInjected = false;  // a device was open when the schedule failed it
};

class Schedule;
class Watchdog;

// Runs plans one after another, each as a fresh start of the program on the
// fake devices, from the test's thread. A run that outlives kHangBound
// aborts the process with the hang report.
class ScheduleRunner {
 public:
  ScheduleRunner();
  ~ScheduleRunner();
  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // Blocks until the run has ended.
  Outcome Run(const Plan& plan);

 private:
  std::unique_ptr<Schedule> schedule_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace livefir::stress
