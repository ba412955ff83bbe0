// The livefir program on the fake devices, for tests that run it as a
// process of its own: with the platform's console (no scripted keys), so
// that termination signals, a missing terminal and the exit status are the
// real ones. The devices run unpaced. Set through the environment:
//   LIVEFIR_FAKE_FAIL_OPEN=in|out  that device cannot be opened
//   LIVEFIR_FAKE_FAIL_AFTER=n      the input device fails once n blocks have
//                                  been played
//   LIVEFIR_FAKE_PROGRESS_FD=fd    gets a 'b' for every block played, and an
//                                  's' once the stop signal is set after the
//                                  failure above
//   LIVEFIR_FAKE_PLAYED=path       receives every sample played (raw, native
//                                  16-bit), written when the program returns
// The exit status is the program's.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "platform/kernel.h"

namespace {

using livefir::audio::fake::Direction;
using livefir::audio::fake::FakeAudio;

constexpr std::size_t kBlockSamples = livefir::pipeline::kBlockSamples;

struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int16_t> played;
  std::size_t blocks = 0;
  bool ended = false;
  int progressFd = -1;
};
Recording recording;

void Progress(char what) {
  // Non-blocking: a reader that has stopped reading must not stall the
  // device, which calls this with its lock held.
  if (recording.progressFd >= 0 && write(recording.progressFd, &what, 1) < 0) {
  }
}

void Record(const std::int16_t* samples, std::size_t count, void*) {
  {
    const std::lock_guard lock(recording.mutex);
    recording.played.insert(recording.played.end(), samples, samples + count);
    recording.blocks = recording.played.size() / kBlockSamples;
    recording.changed.notify_all();
  }
  Progress('b');
}

// Fails the input device once enough has been played, then reports when the
// program has noticed.
void FailInputAfter(std::size_t blocks) {
  {
    std::unique_lock lock(recording.mutex);
    recording.changed.wait(lock, [&] { return recording.ended || recording.blocks >= blocks; });
    if (recording.ended) return;
  }
  if (!FakeAudio::Fail(Direction::kCapture)) return;
  livefir::platform::WaitOne(livefir::pipeline::stopSignal.Handle(),
                             livefir::platform::Timeout::kInfinite);
  Progress('s');
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

int main() {
  livefir::audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  options.playedSink = &Record;
  const char* failOpen = Env("LIVEFIR_FAKE_FAIL_OPEN");
  options.failOpenIn = failOpen != nullptr && std::strcmp(failOpen, "in") == 0;
  options.failOpenOut = failOpen != nullptr && std::strcmp(failOpen, "out") == 0;
  FakeAudio::Reset(options);
  if (const char* fd = Env("LIVEFIR_FAKE_PROGRESS_FD")) {
    recording.progressFd = std::atoi(fd);
    fcntl(recording.progressFd, F_SETFL, fcntl(recording.progressFd, F_GETFL) | O_NONBLOCK);
  }
  std::thread failer;
  if (const char* after = Env("LIVEFIR_FAKE_FAIL_AFTER")) {
    // The helper must never be the thread a termination request is delivered
    // to: how those are taken is the program's business. It starts with them
    // blocked, and the main thread's mask is left as it was.
    sigset_t requests;
    sigset_t previous;
    sigemptyset(&requests);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&requests, signalNumber);
    pthread_sigmask(SIG_BLOCK, &requests, &previous);
    failer =
        std::thread(FailInputAfter, static_cast<std::size_t>(std::strtoul(after, nullptr, 10)));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  const int status = livefir::pipeline::RunProgram();

  {
    const std::lock_guard lock(recording.mutex);
    recording.ended = true;
    recording.changed.notify_all();
  }
  // The status is taken: now the signal may also release a failer that
  // still waits for it.
  livefir::pipeline::stopSignal.Set();
  if (failer.joinable()) failer.join();
  if (const char* path = Env("LIVEFIR_FAKE_PLAYED")) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return 125;
    const std::vector<std::int16_t>& played = recording.played;
    const bool written = played.empty() || std::fwrite(played.data(), sizeof played[0],
                                                       played.size(), file) == played.size();
    if (std::fclose(file) != 0 || !written) return 125;
  }
  return status;
}
