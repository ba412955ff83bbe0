// One hour of audio (18000 blocks) through the whole program on the fake
// devices' unpaced clock. Every played block is compared, as it is played,
// with the reference filter's output for the stamped capture stream, so that
// nothing lost, repeated or reordered passes; and the memory the process
// holds must not grow while it streams.
//
// LIVEFIR_SOAK_BLOCKS sets the length. Under ThreadSanitizer and in the
// 32-bit Windows build the default is a third of it: the reference is some
// eight times slower there (instrumented, or summing in 64 bits with 32-bit
// instructions), and the Windows test step under Wine must stay short. A
// third still wraps the queues and cycles the header rings thousands of
// times.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "platform/kernel.h"
#include "support/reference_filter.h"
#include "support/scripted_console.h"

#if defined(__SANITIZE_THREAD__)
#define LIVEFIR_SOAK_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define LIVEFIR_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LIVEFIR_SOAK_TSAN 1
#elif __has_feature(address_sanitizer)
#define LIVEFIR_SOAK_ASAN 1
#endif
#endif

#if defined(LIVEFIR_SOAK_ASAN) || defined(LIVEFIR_SOAK_TSAN)
// The sanitizer runtime's count of live heap bytes, from its public
// interface (GCC ships the runtime but not its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace livefir::stress {
namespace {

using audio::fake::FakeAudio;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
constexpr std::size_t kSilentBlocks = pipeline::kHeaderCount;
constexpr std::size_t kTapReach = 200;  // interleaved slots the oldest tap reaches back
const std::string kAnnouncement = pipeline::Announcement();

#if defined(LIVEFIR_SOAK_TSAN) || defined(_WIN32)
constexpr std::size_t kDefaultBlocks = 6000;  // 20 minutes of audio
#else
constexpr std::size_t kDefaultBlocks = 18000;  // one hour
#endif

// Growth allowed between the samples at 10 % and at 100 % of the run.
constexpr std::size_t kMemoryGrowthBound = std::size_t{1} << 20;

// A count from the environment, or `fallback` when it is unset. Read straight
// into a std::size_t, as blocks are counted in it: on 32-bit Windows it has
// 32 bits, and a count beyond them (or one that is not a decimal number)
// comes back empty rather than cut short.
std::optional<std::size_t> EnvCount(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const char* end = text + std::strlen(text);
  std::size_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

#if defined(LIVEFIR_SOAK_ASAN) || defined(LIVEFIR_SOAK_TSAN)
constexpr bool kMemoryMeasured = true;
// Under a sanitizer the resident set also holds the sanitizer's own
// bookkeeping, which grows with any churn of allocations until it settles
// (ASan keeps freed memory back to catch late uses, TSan shadows every
// address touched); its count of live heap bytes does not.
std::size_t MemoryHeld() { return __sanitizer_get_current_allocated_bytes(); }
#elif defined(__linux__)
constexpr bool kMemoryMeasured = true;
// The resident set, from /proc/self/statm (its second field, in pages).
std::size_t MemoryHeld() {
  char text[128] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  char* rest = nullptr;
  std::strtoull(text, &rest, 10);  // total size
  const unsigned long long resident = std::strtoull(rest, nullptr, 10);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#else
constexpr bool kMemoryMeasured = false;
std::size_t MemoryHeld() { return 0; }
#endif

// Capture block k as the fake fills it; block -1 is the silence before it.
void CapturedBlock(std::int64_t k, Samples& block) {
  block.assign(kBlockSamples, 0);
  if (k < 0) return;
  const std::uint64_t first = static_cast<std::uint64_t>(k) * kBlockSamples;
  for (std::size_t i = 0; i < kBlockSamples; ++i) block[i] = audio::fake::StampedSample(first + i);
}

// Checks every played block against the reference as the fake plays it.
// The reference costs far more than the program's own filter, so a pool of
// threads shares the work; the playback device waits while every slot is
// taken, which paces the program to the check.
class StreamCheck {
 public:
  // `blocks` filtered blocks are checked; what is played after them (the
  // shutdown) is not.
  StreamCheck(std::size_t blocks, unsigned threads) : filteredBlocks(blocks) {
    slots.resize(2 * threads);
    for (Slot& slot : slots) slot.samples.resize(kBlockSamples);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { Verify(); });
  }
  ~StreamCheck() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    for (std::thread& thread : pool) thread.join();
  }
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  static void Sink(const std::int16_t* samples, std::size_t count, void* context) {
    static_cast<StreamCheck*>(context)->OnPlayed(samples, count);
  }

  // Blocks until this many played blocks (silence included) have been
  // checked, or a fault was found.
  void WaitForChecked(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return checked >= count || faultPosition != kNoFault; });
  }

  std::size_t Checked() {
    const std::lock_guard lock(mutex);
    return checked;
  }
  std::size_t Played() {
    const std::lock_guard lock(mutex);
    return nextPosition;
  }
  // The first fault found, by position, or empty.
  std::string Fault() {
    const std::lock_guard lock(mutex);
    return fault;
  }

 private:
  static constexpr std::size_t kNoFault = SIZE_MAX;

  enum class State { kFree, kFull, kChecking };
  struct Slot {
    Samples samples;
    std::size_t position = 0;
    State state = State::kFree;
  };

  // The playback device's thread, with the fake's lock held.
  void OnPlayed(const std::int16_t* samples, std::size_t count) {
    std::unique_lock lock(mutex);
    const std::size_t position = nextPosition++;
    if (count != kBlockSamples) {
      Record(position, "a buffer of " + std::to_string(count) + " samples");
      return;
    }
    if (position < kSilentBlocks) {
      if (std::any_of(samples, samples + count, [](std::int16_t s) { return s != 0; })) {
        Record(position, "not silent");
      }
      ++checked;
      changed.notify_all();
      return;
    }
    if (position >= kSilentBlocks + filteredBlocks || faultPosition != kNoFault) return;
    Slot* slot = nullptr;
    changed.wait(lock, [&] {
      for (Slot& candidate : slots) {
        if (candidate.state == State::kFree) slot = &candidate;
      }
      return slot != nullptr || stopping;
    });
    if (slot == nullptr) return;
    std::copy(samples, samples + count, slot->samples.begin());
    slot->position = position;
    slot->state = State::kFull;
    changed.notify_all();
  }

  void Verify() {
    Samples previous;
    Samples current;
    Samples window;
    std::unique_lock lock(mutex);
    for (;;) {
      Slot* slot = nullptr;
      changed.wait(lock, [&] {
        for (Slot& candidate : slots) {
          if (candidate.state == State::kFull) slot = &candidate;
        }
        return slot != nullptr || stopping;
      });
      if (slot == nullptr) return;
      slot->state = State::kChecking;
      lock.unlock();
      const auto block = static_cast<std::int64_t>(slot->position - kSilentBlocks);
      CapturedBlock(block - 1, previous);
      CapturedBlock(block, current);
      window.assign(previous.end() - kTapReach, previous.end());
      window.insert(window.end(), current.begin(), current.end());
      const Samples expected = test::ReferenceFilter(window, 2);
      std::string difference;
      for (std::size_t i = 0; i < kBlockSamples && difference.empty(); ++i) {
        if (slot->samples[i] != expected[kTapReach + i]) {
          difference = "slot " + std::to_string(i) + " is " + std::to_string(slot->samples[i]) +
                       ", not " + std::to_string(expected[kTapReach + i]);
        }
      }
      lock.lock();
      if (!difference.empty()) Record(slot->position, difference);
      slot->state = State::kFree;
      ++checked;
      changed.notify_all();
    }
  }

  // Lock held. Keeps the fault of the earliest block.
  void Record(std::size_t position, const std::string& what) {
    if (position >= faultPosition) return;
    faultPosition = position;
    fault = "played block " + std::to_string(position) + ": " + what;
    changed.notify_all();
  }

  const std::size_t filteredBlocks;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;
  std::size_t nextPosition = 0;
  std::size_t checked = 0;
  std::size_t faultPosition = kNoFault;
  std::string fault;
  bool stopping = false;
  std::vector<std::thread> pool;
};

TEST(SoakTest, StreamsForAnHourLosingNothingWithFlatMemory) {
  const std::optional<std::size_t> asked = EnvCount("LIVEFIR_SOAK_BLOCKS", kDefaultBlocks);
  ASSERT_TRUE(asked.has_value()) << "LIVEFIR_SOAK_BLOCKS is not a block count for this build";
  const std::size_t blocks = *asked;
  ASSERT_GE(blocks, 10U);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1U, 8U);
  pipeline::stopSignal.ClearForTesting();
  StreamCheck check(blocks, threads);
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  options.playedSink = &StreamCheck::Sink;
  options.playedContext = &check;
  options.logBufferCalls = false;  // the log would grow with every block
  FakeAudio::Reset(options);

  const auto start = std::chrono::steady_clock::now();
  test::ScriptedConsole console;
  int status = -1;
  std::thread program([&] {
    test::ScopedConsole scoped(console);
    status = pipeline::RunProgram();
  });
  const std::size_t total = kSilentBlocks + blocks;
  check.WaitForChecked(kSilentBlocks + blocks / 10);
  const std::size_t early = MemoryHeld();
  check.WaitForChecked(total);
  const std::size_t late = MemoryHeld();
  console.PushKeys({' '});
  program.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(check.Fault(), "");
  EXPECT_EQ(check.Checked(), total);
  EXPECT_EQ(status, pipeline::kExitNormal);
  EXPECT_EQ(console.Text(), kAnnouncement);
  if (kMemoryMeasured) {
    EXPECT_LE(late, early + kMemoryGrowthBound)
        << "memory grew from " << early << " to " << late << " bytes";
  }
  std::printf("soak: %zu blocks (%.1f minutes of audio) in %.1f s; memory %zu then %zu bytes\n",
              check.Played(), static_cast<double>(check.Played()) / 300.0, seconds, early, late);
}

}  // namespace
}  // namespace livefir::stress
