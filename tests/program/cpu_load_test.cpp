// The real program in real time (paced by a private PulseAudio daemon) while
// every core is busy. The goal is no xrun at all; whatever xruns happen must
// be recovered without a gap as long as a block: the output is the filtered
// input, followed along by alignment. The xruns are measured and reported,
// not asserted: they depend on the machine.
//
// LIVEFIR_LOAD_SECONDS sets how much audio streams (10 s unless set);
// tests/program/cpu_load.sh runs the one-minute measurement.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "program/livefir_run.h"
#include "program/stream_alignment.h"
#include "support/sound_server.h"

extern char** environ;

namespace livefir::test {
namespace {

// ---------------------------------------------------------------------------
// The alignment itself, on streams with known damage: it must find short
// gaps and reject anything a block long, so that a load run cannot pass by
// accident.

struct DamageCase {
  const char* name;
  std::size_t cutAt;      // input frame where input is lost...
  std::size_t cutFrames;  // ...and how many frames
  std::size_t repeatAt;   // output block that is played twice (0: none)
  std::size_t gaps;       // gaps the alignment must find
  bool acceptable;        // every gap shorter than a block
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class StreamAlignmentTest : public testing::TestWithParam<DamageCase> {};

TEST_P(StreamAlignmentTest, FindsShortGapsAndRejectsLongOnes) {
  const DamageCase& c = GetParam();
  const Samples input = InputSamples(0, 6 * kBlockSamples);
  Samples damaged = input;
  damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(2 * c.cutAt),
                damaged.begin() + static_cast<std::ptrdiff_t>(2 * (c.cutAt + c.cutFrames)));
  Samples played = ExpectedPlayback(damaged);
  if (c.repeatAt != 0) {
    const auto block = played.begin() + static_cast<std::ptrdiff_t>(c.repeatAt * kBlockSamples);
    const Samples copy(block, block + kBlockSamples);
    played.insert(block + kBlockSamples, copy.begin(), copy.end());
  }

  const StreamAlignment alignment =
      AlignStreams(played, ExpectedPlayback(input), kBlockSamples - 1);
  EXPECT_EQ(alignment.problem.empty(), c.acceptable) << alignment.problem;
  EXPECT_EQ(alignment.gaps.size(), c.gaps);
  if (c.acceptable && c.gaps == 1) {
    EXPECT_EQ(alignment.gaps[0].skippedExpected - alignment.gaps[0].insertedOutput,
              2 * c.cutFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, StreamAlignmentTest,
    testing::Values(DamageCase{"Intact", 0, 0, 0, 0, true},
                    DamageCase{"OnePeriodLost", 20000, 1024, 0, 1, true},
                    DamageCase{"AlmostABlockLost", 20000, kBlockFrames - 300, 0, 1, true},
                    DamageCase{"OneAndAHalfBlocksLost", 20000, 3 * kBlockFrames / 2, 0, 0, false},
                    DamageCase{"ABlockRepeated", 0, 0, 4, 1, false}),
    [](const testing::TestParamInfo<DamageCase>& test) { return test.param.name; });

// ---------------------------------------------------------------------------

// One busy loop per core, in processes of their own, ended by their ids.
class BusyCores {
 public:
  explicit BusyCores(long count) {
    const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
    for (long i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
          0) {
        pids_.push_back(pid);
      }
    }
  }
  ~BusyCores() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  std::size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The count in the program's "livefir: N xruns recovered" line ("1 xrun
// recovered"), or 0.
unsigned long long RecoveredXruns(const std::string& standardError) {
  constexpr std::string_view kLead = "livefir: ";
  const std::size_t at = standardError.find(kLead);
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  const unsigned long long count =
      std::strtoull(standardError.c_str() + at + kLead.size(), &end, 10);
  return std::string_view(end).starts_with(" xrun") ? count : 0;
}

TEST(CpuLoadTest, StreamsInRealTimeWithEveryCoreBusy) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
  const char* setting = std::getenv("LIVEFIR_LOAD_SECONDS");
  const long seconds = setting != nullptr ? std::atol(setting) : 10;
  ASSERT_GT(seconds, 0);
  const std::size_t blocks = static_cast<std::size_t>(seconds) * 5;

  RunOptions options;
  options.clock = Clock::kSoundServer;
  options.inputBlocks = blocks + 20;  // more than the program can read meanwhile
  LivefirRun run(options);
  SoundServer pulse;
  ASSERT_TRUE(pulse.Start(ServerKind::kPulseAudio, run.Dir() / "pulse", "paced"));
  run.UseSoundServer(pulse.AlsaClientEnvironment());

  const BusyCores load(sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_GT(load.Count(), 0U);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForAnnouncement());
  ASSERT_TRUE(run.WaitForOutputBytes(kWavHeaderBytes + (3 + blocks) * kBlockBytes,
                                     std::chrono::seconds(seconds)));
  run.PressSpace();
  ASSERT_TRUE(run.WaitForExit());

  EXPECT_EQ(run.ExitStatus(), 0) << DescribeExit(run.ExitStatus());
  const PlayedFile played = ReadPlayedFile(run.OutputPath());
  EXPECT_TRUE(played.closed) << played.problem;
  EXPECT_GE(played.samples.size(), (3 + blocks) * kBlockSamples);
  const StreamAlignment alignment = AlignStreams(
      WithoutWindDownBlock(played.samples), ExpectedPlayback(run.FedInput()), kBlockSamples - 1);
  EXPECT_EQ(alignment.problem, "");
  const unsigned long long xruns = RecoveredXruns(run.StandardError());
  if (xruns == 0) {
    EXPECT_EQ(run.StandardError(), "");
    EXPECT_TRUE(alignment.gaps.empty()) << "the output has gaps, yet no xrun was counted";
  }

  std::size_t lost = 0;
  for (const StreamGap& gap : alignment.gaps) lost += gap.skippedExpected;
  std::printf(
      "[ measured ] %ld s of audio with %zu busy processes on %ld cores: %llu xruns "
      "recovered, %zu gaps, %zu samples lost\n",
      seconds, load.Count(), sysconf(_SC_NPROCESSORS_ONLN), xruns, alignment.gaps.size(), lost);
  RecordProperty("seconds", static_cast<int>(seconds));
  RecordProperty("xruns", static_cast<int>(xruns));
  RecordProperty("gaps", static_cast<int>(alignment.gaps.size()));
}

}  // namespace
}  // namespace livefir::test
