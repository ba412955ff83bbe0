// livefir in real time: ALSA's file plugin still supplies the input and keeps
// the output, but over a private PulseAudio daemon whose clock paces both
// devices as a sound card would. The run lasts as long as its input, more
// than ten seconds, and must neither lose nor repeat a sample on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "program/livefir_run.h"
#include "support/sound_server.h"

namespace livefir::test {
namespace {

TEST(PacedRunTest, PlaysOverTenSecondsInRealTimeBitExactWithoutXruns) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
  // Paced, the capture reads the input only as fast as it is played, so the
  // run lasts the input's length: ten seconds and a bit, ending in a block.
  const std::size_t frames = 10 * kFramesPerSecond + 777;
  const Samples input = Noise(frames, 12000, 11);
  RunOptions options;
  options.clock = Clock::kSoundServer;
  options.inputFile = input;
  LivefirRun run(options);
  SoundServer pulse;
  ASSERT_TRUE(pulse.Start(ServerKind::kPulseAudio, run.Dir() / "pulse", "paced"));
  run.UseSoundServer(pulse.AlsaClientEnvironment());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_TRUE(run.WaitForKeyWait());
  const std::chrono::milliseconds audio{frames * 1000 / kFramesPerSecond};
  ASSERT_TRUE(
      run.WaitForOutputBytes(kWavHeaderBytes + kSilenceBytes + frames * kFrameBytes, audio));
  const std::chrono::duration<double> covered = std::chrono::steady_clock::now() - start;
  run.PressSpace();
  ASSERT_TRUE(run.ExitsWith(0));

  EXPECT_EQ(run.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(run.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(run.TerminalSettingsBefore(), run.TerminalSettings()));
  EXPECT_TRUE(PlayedFilteredInput(run, input));
  // The program reports xruns on standard error at exit, and only if any.
  const std::string error = run.StandardError();
  EXPECT_EQ(error.find(" recovered"), std::string::npos) << error;
  pulse.Stop();

  std::printf(
      "[ measured ] %.2f s of input played through (after 0.6 s of silence) %.2f s after the "
      "start\n",
      static_cast<double>(audio.count()) / 1000.0, covered.count());
  RecordProperty("covered_ms", static_cast<int>(covered.count() * 1000));
}

}  // namespace
}  // namespace livefir::test
