// livefir in real time: ALSA's file plugin still supplies the input and keeps
// the output, but over a private PulseAudio daemon whose clock paces both
// devices as a sound card would. The run lasts as long as its input, more
// than ten seconds, and must neither lose nor repeat a sample on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "program/e2e_support.h"
#include "support/sound_server.h"

namespace livefir::e2e {
namespace {

using test::HaveServer;
using test::ServerKind;
using test::SoundServer;

TEST(PacedRunTest, PlaysOverTenSecondsInRealTimeBitExactWithoutXruns) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
  TempDir dir;
  const fs::path config = dir / "asound.conf";
  const fs::path in = dir / "in.raw";
  const fs::path out = dir / "out.raw";
  SoundServer pulse;
  ASSERT_TRUE(pulse.Start(ServerKind::kPulseAudio, dir / "pulse", "paced"));

  // Paced, the capture reads the input only as fast as it is played, so the
  // run lasts the input's length: ten seconds and a bit, ending in a block.
  const std::size_t frames = 10 * kFramesPerSecond + 777;
  const Samples input = Noise(frames, 12000, 11);
  WriteSamples(in, input);
  Environment env = FileDevices(config, in, out).Set("ALSA_TEST_SLAVE", "pulse");
  for (const auto& [name, value] : pulse.AlsaClientVariables()) env.Set(name, value);
#if defined(__SANITIZE_THREAD__)
  // The program, built with ThreadSanitizer as this test is, loads
  // PulseAudio's client library through the ALSA plugin. That library is not
  // instrumented and hands data between its own threads through lock-free
  // structures that ThreadSanitizer cannot see; only reports inside it are
  // silenced.
  WriteText(dir / "tsan.supp", "race:libpulsecommon-*.so\n");
  const std::string options = env.Get("TSAN_OPTIONS");
  env.Set("TSAN_OPTIONS",
          options + (options.empty() ? "" : ":") + "suppressions=" + (dir / "tsan.supp").string());
#endif

  const auto start = std::chrono::steady_clock::now();
  RunningProgram program(dir.Path(), env);
  ASSERT_TRUE(program.WaitForKeyWait());
  const std::chrono::milliseconds audio{frames * 1000 / kFramesPerSecond};
  ASSERT_TRUE(
      program.WaitForFileSize(out, kSilenceBytes + frames * kFrameBytes, audio + kWatchdog));
  const std::chrono::duration<double> covered = std::chrono::steady_clock::now() - start;
  program.Type(" ");
  ASSERT_TRUE(program.ExitsWith(0));

  EXPECT_EQ(program.Screen(), OnScreen(kAnnouncement));
  EXPECT_EQ(program.StandardOutput(), "");
  EXPECT_TRUE(SameSettings(program.SettingsBefore(), program.Settings()));
  EXPECT_TRUE(PlayedFilteredInput(out, input));
  // The program reports xruns on standard error at exit, and only if any.
  const std::string error = program.StandardError();
  EXPECT_EQ(error.find(" recovered"), std::string::npos) << error;
  pulse.Stop();

  std::printf(
      "[ measured ] %.2f s of input played through (after 0.6 s of silence) %.2f s after the "
      "start\n",
      static_cast<double>(audio.count()) / 1000.0, covered.count());
  RecordProperty("covered_ms", static_cast<int>(covered.count() * 1000));
}

}  // namespace
}  // namespace livefir::e2e
