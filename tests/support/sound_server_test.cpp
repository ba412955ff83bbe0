// The private sound servers end with the test that started them, whatever
// the test did to their folder first.
#include "support/sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>

#include "support/scratch_folder.h"

namespace livefir::test {
namespace {

namespace fs = std::filesystem;

TEST(SoundServerTest, StopEndsTheServerAlsoOnceItsFolderIsGone) {
  if (!HaveServer(ServerKind::kPulseAudio)) GTEST_SKIP() << "pulseaudio is not installed";
  ScratchFolder scratch("sound-server");
  const fs::path dir = scratch.path() / "pulse";
  SoundServer server;
  ASSERT_TRUE(server.Start(ServerKind::kPulseAudio, dir, "empty"));
  const pid_t pid = server.ServerPid();
  ASSERT_EQ(kill(pid, 0), 0);
  fs::remove_all(dir);
  server.Stop();
  // Stop reaps what it ended: the PID names no process any more.
  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace livefir::test
