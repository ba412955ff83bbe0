// The program on the fake devices as a process of its own (fake_livefir),
// started in a session of its own, so with no controlling terminal, as under
// a service manager: its messages go to standard error, and only a
// termination signal or a failure ends its key wait. What it played is judged as the
// stress runs are.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/program.h"
#include "stress/judge.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace livefir::stress {
namespace {

const std::string kAnnouncement = pipeline::Announcement();
// fake_livefir writes its progress here (LIVEFIR_FAKE_PROGRESS_FD).
constexpr int kProgressFd = 3;

TEST(ProgramProcessTest, EndsOnTerminationSignalsAndFailuresWithNoTerminal) {
  test::ScratchFolder scratch("stress");
  ASSERT_FALSE(scratch.path().empty());
  const std::string playedPath = (scratch.path() / "played.raw").string();
  const struct {
    const char* name;
    std::vector<std::string> settings;
    std::vector<int> signals;  // sent once the announcement is out and...
    std::size_t afterBlocks;   // ...this many blocks have been played
    int status;
    std::string error;  // all that standard error receives
  } cases[] = {
      {"SIGTERM while streaming", {}, {SIGTERM}, 3, 128 + SIGTERM, kAnnouncement},
      {"SIGINT before any block", {}, {SIGINT}, 0, 128 + SIGINT, kAnnouncement},
      {"SIGHUP", {}, {SIGHUP}, 1, 128 + SIGHUP, kAnnouncement},
      // The second request comes during the shutdown and changes nothing.
      {"SIGINT, then SIGTERM", {}, {SIGINT, SIGTERM}, 2, 128 + SIGINT, kAnnouncement},
      // The workers wind down by themselves and, with no terminal to press
      // a key on, the key wait ends with them: the failure ends the run.
      {"input failure",
       {"LIVEFIR_FAKE_FAIL_AFTER=2"},
       {},
       0,
       pipeline::kExitFailure,
       std::string(kAnnouncement) + "livefir: wave in device failed\n"},
      // No key wait: the program ends by itself.
      {"input does not open",
       {"LIVEFIR_FAKE_FAIL_OPEN=in"},
       {},
       0,
       pipeline::kExitFailure,
       "Can not open wave in device\n"},
      {"output does not open",
       {"LIVEFIR_FAKE_FAIL_OPEN=out"},
       {},
       0,
       pipeline::kExitFailure,
       "Can not open wave out device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(playedPath.c_str());
    test::ChildOptions options;
    options.argv = {LIVEFIR_FAKE_PROGRAM};
    for (const std::string& setting : c.settings) options.environment.Set(setting);
    options.environment.Set("LIVEFIR_FAKE_PLAYED", playedPath)
        .Set("LIVEFIR_FAKE_PROGRESS_FD", std::to_string(kProgressFd));
    options.terminal = test::Terminal::kNone;
    options.inputFromNull = true;
    options.output = test::Sink::kPipe;
    options.error = test::Sink::kPipe;
    options.pipes = {kProgressFd};
    test::ChildProcess program(options);
    ASSERT_TRUE(program.Started()) << "cannot start " << LIVEFIR_FAKE_PROGRAM;
    if (!c.signals.empty()) {
      // A 'b' per block played.
      const std::string& progress = program.PipeText(kProgressFd);
      ASSERT_TRUE(program.WaitUntil(
          "the moment for the signal",
          [&] {
            const bool announced = program.StandardError().find(kAnnouncement) != std::string::npos;
            const bool far = static_cast<std::size_t>(std::count(progress.begin(), progress.end(),
                                                                 'b')) >= c.afterBlocks;
            return announced && far;
          },
          kHangBound));
      for (int signalNumber : c.signals) program.Signal(signalNumber);
    }
    EXPECT_TRUE(program.ExitsWith(c.status, kHangBound));
    EXPECT_EQ(program.StandardError(), c.error);
    EXPECT_EQ(program.StandardOutput(), "") << "the program wrote to standard output";

    std::FILE* file = std::fopen(playedPath.c_str(), "rb");
    ASSERT_NE(file, nullptr) << "nothing recorded";
    Samples played;
    std::int16_t chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, sizeof chunk[0], 4096, file)) > 0;) {
      played.insert(played.end(), chunk, chunk + got);
    }
    std::fclose(file);
    const std::string fault = CheckPlayed(played);
    EXPECT_TRUE(fault.empty()) << fault;
    EXPECT_GE(played.size(), c.afterBlocks * kBlockSamples);
  }
}

}  // namespace
}  // namespace livefir::stress
