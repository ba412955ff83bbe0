/*
 * Replaces the capture and playback devices with in-memory ones that another thread can drive,
 * delay, stall or make fail. A caller sets Options with FakeAudio::Reset, and each later open
 * builds a FakeDevice from them and enters it in one shared registry. Buffers queue in AddBuffer
 * and are finished oldest first, by the device's own driver thread or by calls to Complete.
 * Finishing one fills it with generated samples or takes its samples as played, then marks it
 * done; the device event is set after each batch. The registry's single mutex guards the devices'
 * changing state too, and its one condition variable wakes every waiter here.
 */
#include "audio/fake_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "audio/backend_support.h"

namespace livefir::audio {

namespace fake {

namespace {

// The two-element arrays are indexed by the Direction value. Device pointers are not owned: Open
// enters them and the destructor clears them. The addresses in headersSeen are only compared,
// never followed.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  Options options;
  FakeDevice* devices[2] = {nullptr, nullptr};
  std::vector<std::int16_t> played;
  std::uint64_t captured = 0;
  std::vector<std::string> calls;
  std::vector<const WAVEHDR*> headersSeen[2];
  bool stallsReleased = false;
  // Read without the lock, by kernel hooks that may run while it is held.
  std::atomic<platform::Handle> deviceEvents[2] = {nullptr, nullptr};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

const char* Prefix(Direction direction) {
  return direction == Direction::kCapture ? "in:" : "out:";
}

// Takes the registry's lock itself, and std::mutex is not recursive, so a caller must not hold it.
// Code that already does, such as AddBuffer, pushes to calls directly.
void Record(const std::string& entry) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.calls.push_back(entry);
  r.changed.notify_all();
}

}  // namespace

// Depends on the index alone, so an expected sample can be recomputed from its position in the
// capture. The last shift leaves 0 to 16383, and the subtraction makes that -8192 to 8191. The
// unsigned products wrap, which is well defined.
std::int16_t StampedSample(std::uint64_t index) {
  std::uint64_t z = index + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // 14 bits: no dot product with the taps leaves the 16-bit range, so the
  // filter clamps nothing and a run has no clipping to report.
  return static_cast<std::int16_t>(static_cast<std::int64_t>(z >> 50) - 8192);
}

// Leaves the device slots alone. New options reach a device only through the next open, which
// reads them once.
void FakeAudio::Reset(const Options& options) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.options = options;
  r.played.clear();
  r.captured = 0;
  r.calls.clear();
  r.headersSeen[0].clear();
  r.headersSeen[1].clear();
  r.deviceEvents[0].store(nullptr);
  r.deviceEvents[1].store(nullptr);
  r.stallsReleased = false;
}

// Lasts until the next FakeAudio::Reset: it wakes a device reset that hangs and makes later ones
// finish normally. Buffers kept by a reset that gave up stay queued; clearing stalled does not
// hand them back.
void FakeAudio::ReleaseStalled() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.stallsReleased = true;
  for (FakeDevice* device : r.devices) {
    if (device != nullptr) device->stalled = false;
  }
  r.changed.notify_all();
}

Options FakeAudio::CurrentOptions() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.options;
}

FakeDevice* FakeAudio::Device(Direction direction) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.devices[static_cast<int>(direction)];
}

// Waits without a time limit, first for the device to be entered and then for its queue to fill.
// The reference is good only while that device stays open.
FakeDevice& FakeAudio::WaitForQueued(Direction direction, std::size_t count) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] {
    FakeDevice* device = r.devices[static_cast<int>(direction)];
    return device != nullptr && device->queued.size() >= count;
  });
  return *r.devices[static_cast<int>(direction)];
}

std::vector<std::int16_t> FakeAudio::Played() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.played;
}

// Counts samples, not buffers, since the last FakeAudio::Reset. With a playedSink set nothing is
// added to played, so a wait for a count above zero would not end.
void FakeAudio::WaitForPlayed(std::size_t count) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] { return r.played.size() >= count; });
}

std::uint64_t FakeAudio::CapturedSamples() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.captured;
}

std::vector<std::string> FakeAudio::Calls() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.calls;
}

// Matches a whole entry, prefix included, such as "in:start". One logged earlier since the last
// FakeAudio::Reset satisfies it at once.
void FakeAudio::WaitForCall(const std::string& entry) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock,
                 [&] { return std::find(r.calls.begin(), r.calls.end(), entry) != r.calls.end(); });
}

bool FakeAudio::Fail(Direction direction) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  FakeDevice* device = r.devices[static_cast<int>(direction)];
  if (device == nullptr || device->closing) return false;
  device->failed = true;
  r.calls.push_back(std::string(Prefix(direction)) + "fail");
  r.changed.notify_all();
  // With the lock held, the device (and so its event) cannot go meanwhile.
  platform::SetEvent(device->deviceEvent);
  return true;
}

bool FakeAudio::SignalSpurious(Direction direction) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  FakeDevice* device = r.devices[static_cast<int>(direction)];
  if (device == nullptr || device->closing) return false;
  platform::SetEvent(device->deviceEvent);
  return true;
}

platform::Handle FakeAudio::DeviceEvent(Direction direction) {
  return TheRegistry().deviceEvents[static_cast<int>(direction)].load();
}

FakeDevice::FakeDevice(Direction direction, const WAVEFORMATEX&, std::uint32_t blockBytes,
                       platform::Handle deviceEvent, const Options& options)
    : direction(direction), blockBytes(blockBytes), deviceEvent(deviceEvent), options(options) {
  TheRegistry().deviceEvents[static_cast<int>(direction)].store(deviceEvent);
  const bool automatic =
      direction == Direction::kCapture ? options.automaticCapture : options.automaticPlayback;
  // Started in the body, when every member is initialised. The thread then sleeps until a buffer
  // is queued or the device closes.
  if (automatic) driver = std::thread([this] { DriverLoop(); });
}

FakeDevice::~FakeDevice() {
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    // From here on FakeAudio::Fail and FakeAudio::SignalSpurious refuse the device. The lock must
    // be released before the join, because the driver needs it to wake and see closing.
    closing = true;
    r.changed.notify_all();
  }
  if (driver.joinable()) driver.join();
  {
    std::lock_guard lock(r.mutex);
    r.devices[static_cast<int>(direction)] = nullptr;
  }
  Log("close");
}

void FakeDevice::Log(const std::string& what) { Record(Prefix(direction) + what); }

void FakeDevice::AddBuffer(WAVEHDR& header) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // Headers are named by the order in which the device first saw them: the
  // workers prime them in index order, so this is their index.
  auto& seen = r.headersSeen[static_cast<int>(direction)];
  auto found = std::find(seen.begin(), seen.end(), &header);
  // A header keeps its first position for good: the third one seen is logged as "add 2" each time
  // it is queued again.
  if (found == seen.end()) found = seen.insert(seen.end(), &header);
  if (options.logBufferCalls) {
    r.calls.push_back(Prefix(direction) + ("add " + std::to_string(found - seen.begin())));
  }
  queued.push_back(&header);
  r.changed.notify_all();
}

void FakeDevice::Start() {
  Log("start");
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  started = true;
  r.changed.notify_all();
}

void FakeDevice::Reset() {
  // Logged before the lock is taken, so a thread in WaitForCall sees the reset even when it then
  // hangs.
  Log("reset");
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  const ResetBehaviour behaviour =
      direction == Direction::kCapture ? options.resetIn : options.resetOut;
  // Giving up returns with the buffers still queued and not done, and sets no event.
  if (!r.stallsReleased && behaviour == ResetBehaviour::kGivesUp) {
    stalled = true;
    return;
  }
  // The wait lets go of the lock, so buffers can still be finished while the reset hangs.
  if (behaviour == ResetBehaviour::kHangs) r.changed.wait(lock, [&] { return r.stallsReleased; });
  started = false;
  // Noted before the queue is cleared: the event is set only if buffers are handed back.
  const bool any = !queued.empty();
  for (WAVEHDR* header : queued) {
    header->dwBytesRecorded = 0;
    header->MarkDone();
  }
  queued.clear();
  if (any) platform::SetEvent(deviceEvent);
}

bool FakeDevice::HasFailed() const {
  std::lock_guard lock(TheRegistry().mutex);
  return failed;
}

bool FakeDevice::HasStalled() const {
  std::lock_guard lock(TheRegistry().mutex);
  return stalled;
}

// Reports the configured number; nothing here counts xruns.
std::uint64_t FakeDevice::XrunCount() const {
  return direction == Direction::kCapture ? options.xrunsIn : options.xrunsOut;
}

std::size_t FakeDevice::Queued() const {
  std::lock_guard lock(TheRegistry().mutex);
  return queued.size();
}

// The caller holds the registry's lock and has checked that the queue is not empty. Playback
// ignores bytes and takes the whole buffer.
void FakeDevice::FinishOldest(std::uint32_t bytes) {
  Registry& r = TheRegistry();
  WAVEHDR* header = queued.front();
  queued.pop_front();
  if (direction == Direction::kCapture) {
    // Clamps to the buffer and rounds down to whole 16-bit samples: 7 bytes become 6, so 3
    // samples.
    const std::uint32_t filled = std::min(bytes, header->dwBufferLength) & ~1U;
    auto* samples = reinterpret_cast<std::int16_t*>(header->lpData);
    for (std::uint32_t i = 0; i < filled / 2; ++i) samples[i] = options.generator(r.captured++);
    header->dwBytesRecorded = filled;
  } else {
    const auto* samples = reinterpret_cast<const std::int16_t*>(header->lpData);
    // The sink runs with the registry's lock held, so it must not call anything here that takes
    // that lock.
    if (options.playedSink != nullptr) {
      options.playedSink(samples, header->dwBufferLength / 2, options.playedContext);
    } else {
      r.played.insert(r.played.end(), samples, samples + header->dwBufferLength / 2);
    }
  }
  // Comes last, since the samples and dwBytesRecorded must be in place before the header reads as
  // done.
  header->MarkDone();
  r.changed.notify_all();
}

// Stops early when the queue runs dry: asked for 5 with 2 queued, it finishes 2, returns 2 and
// sets the event once. It does not look at started or failed.
std::size_t FakeDevice::Complete(std::size_t count, std::uint32_t bytes) {
  std::size_t finished = 0;
  {
    std::lock_guard lock(TheRegistry().mutex);
    while (finished < count && !queued.empty()) {
      FinishOldest(bytes);
      ++finished;
    }
  }
  if (finished > 0) platform::SetEvent(deviceEvent);
  return finished;
}

void FakeDevice::Fail() {
  {
    std::lock_guard lock(TheRegistry().mutex);
    failed = true;
  }
  Log("fail");
  platform::SetEvent(deviceEvent);
}

void FakeDevice::SignalSpurious() { platform::SetEvent(deviceEvent); }

void FakeDevice::DriverLoop() {
  std::mt19937 random(options.jitterSeed);
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  for (;;) {
    // Capture waits for Start, while playback runs as soon as a buffer is queued. A failed device
    // finishes nothing more but still wakes to close.
    r.changed.wait(lock, [&] {
      return closing ||
             (!failed && !queued.empty() && (direction == Direction::kPlayback || started));
    });
    if (closing) return;
    std::uint32_t bunch = 1;
    if (options.jitterSeed != 0) {
      // With maxBunch 4 this gives 1 to 4; the max keeps the modulo from dividing by zero. The
      // delay below likewise runs from 0 to maxDelayMicros inclusive.
      bunch = 1 + static_cast<std::uint32_t>(random() % std::max(1U, options.maxBunch));
      const auto delay = std::chrono::microseconds(random() % (options.maxDelayMicros + 1));
      // Device time passing: the buffers stay queued meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
      if (closing) return;
    } else {
      bunch = std::max(1U, options.maxBunch);
    }
    std::size_t finished = 0;
    // Checks everything again, because a reset or failure may have come during the sleep and left
    // the queue empty.
    while (finished < bunch && !queued.empty() && !failed &&
           (direction == Direction::kPlayback || started)) {
      // The largest count is clamped to the buffer's length, so a capture buffer is filled
      // completely.
      FinishOldest(UINT32_MAX);
      ++finished;
    }
    // The event is set with the lock held: the device is then never
    // destroyed between finishing buffers and signalling them.
    if (finished > 0) platform::SetEvent(deviceEvent);
  }
}

std::unique_ptr<WaveDevice> Open(Direction direction, const WAVEFORMATEX& format,
                                 std::uint32_t blockBytes, platform::Handle deviceEvent) {
  const Options options = FakeAudio::CurrentOptions();
  const bool fail = direction == Direction::kCapture ? options.failOpenIn : options.failOpenOut;
  // A block of no whole frames breaks the open's contract; a real backend
  // would size its buffering wrongly from it.
  if (fail || !IsWholeBlock(format, blockBytes) || !IsPcm16(format)) {
    Record(std::string(Prefix(direction)) + "open failed");
    return nullptr;
  }
  auto device = std::make_unique<FakeDevice>(direction, format, blockBytes, deviceEvent, options);
  Record(std::string(Prefix(direction)) + "open");
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // The slot only observes the device; the caller owns it, and its destructor empties the slot.
  r.devices[static_cast<int>(direction)] = device.get();
  r.changed.notify_all();
  return device;
}

}  // namespace fake

// Defines the same functions as the real backends' entry files, so a program links just one of
// them.
std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                       platform::Handle deviceEvent) {
  return fake::Open(fake::Direction::kCapture, format, blockBytes, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                        platform::Handle deviceEvent) {
  return fake::Open(fake::Direction::kPlayback, format, blockBytes, deviceEvent);
}

}  // namespace livefir::audio
