// The audio device layer on Linux: ALSA's PCM "default", for capture and for
// playback.
//
// Each open device has one driver thread that does every PCM call after the
// open, so the workers above only ever wait on their device event. The
// driver thread sleeps in poll() on the PCM's descriptors and on a wake-up
// eventfd; the operations called by the worker (AddBuffer, Start, Reset) and
// the destructor change the shared state under the mutex and write the
// eventfd. The driver never holds the mutex while it copies audio.
//
// Buffers waiting at the device form a singly linked list through the
// headers' own lpNext fields, so queuing allocates nothing; a header belongs
// to the device from AddBuffer until WHDR_DONE is set, and the device touches
// none of its fields after that.
//
// Capture: frames go into the oldest waiting buffer, in pieces no larger than
// the ALSA buffer, until it is full; then dwBytesRecorded is set, WHDR_DONE,
// and the device event. While no buffer waits, nothing is read: the frames
// stay with ALSA, whose small buffer then overruns on a real device (the
// overrun is recovered and counted, and the capture latency stays within
// that buffer), while a device without a clock of its own simply waits. The
// driver then sleeps on its wake-up alone instead of spinning on a readable
// PCM.
//
// Capture also drops audio that is too old, so that its delay comes back to
// its bound after any stall: before each read the PCM's delay says how old
// the oldest frame not yet read is. ALSA's pulse plugin never overruns, and
// its delay includes what the sound server holds for the stream, which after
// the program stood still is all the audio of that while (up to the server's
// queue of many seconds), besides the source's own latency (a monitor's is
// its sink's, up to seconds). Once the delay lies more than two blocks above
// the least seen since the start, all but the newest block of that excess is
// read away into a buffer of the device's own, counted as one xrun however
// many reads it takes; an excess that does not go is the stream's new delay.
// A card's delay is at most its ALSA buffer, a device with no clock (the
// file plugin over null) has none: for them the rule never fires.
//
// Playback: frames of the waiting buffers are written in order. A buffer is
// done once all its frames are in ALSA and no more than one period of the
// ALSA buffer is still to be played ahead of its end: the backend then adds
// at most one period to the latency of the workers' own blocks. With nothing
// queued the PCM underruns; the underrun is recovered, and counted, when the
// next buffer arrives.
//
// Playback restarted after an underrun is also watched for taking nothing:
// through ALSA's pulse plugin the restart is a new stream at the server,
// which PulseAudio may leave unplayed for as long as its sink's latency
// (measured on a null sink after the program stood still 2 s: the new
// stream took its first 6144 frames, then nothing for 1.9 s, reporting no
// room and a delay that did not go down), while the workers' blocks pile up
// behind it and would stay there as delay. So, once the PCM has had no room
// for a period longer than it should, each waiting buffer is finished
// unplayed when the play position, had the PCM played on from the last
// write, would be within a period of its end, as a playing PCM would have
// it finished: the workers' blocks keep the stream's pace, and the whole
// while counts as one xrun. A card, or a plugin without a clock, makes room
// all the time; the watch is a deadline on the driver's poll() that they
// always beat. It begins with the first underrun the PCM recovers from.
//
// Reset waits for the driver thread to stop the PCM, but not for ever: a
// plugin whose sound server has stopped answering (stopped, or hung) blocks
// in snd_pcm_drop or snd_pcm_prepare until the server answers again. Past
// the bound the device counts as stalled; the driver thread keeps the
// buffers it held, and the program, told so by HasStalled, ends without
// releasing them.
//
// An xrun (-EPIPE) or a suspend (-ESTRPIPE) is recovered and counted and
// streaming goes on. Any other error, or a recovery that fails, marks the
// device failed for good and sets the device event without finishing a
// buffer; the driver then touches the PCM no more.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio/backend_support.h"
#include "audio/backends.h"
#include "audio/wave_device.h"

namespace livefir::audio {

namespace {

using platform::Handle;

enum class Direction { kCapture, kPlayback };

// About 46 ms at 44100 Hz, under a quarter of one of the workers' blocks.
// The ALSA buffer holds two periods: enough to ride over the driver thread's
// scheduling, small enough to add little latency. Halving the period doubles
// the wake-ups of the driver thread and of the sound server's client threads
// (bench/live_cpu.sh measured 1.6% of a core at 1024 frames, 1.0% at 2048).
constexpr snd_pcm_uframes_t kPeriodFrames = 2048;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 2;

// How long Reset waits for the driver thread. Stopping a PCM takes
// milliseconds, even through a sound server; this leaves the program, which
// must end within a few seconds whatever its devices do, room to report.
constexpr std::chrono::milliseconds kResetBound{500};

// Capture, in the workers' blocks: a delay longer than this is a backlog
// (the program, or the server, stood still), not the jitter of a server's
// delivery. All but the newest block of it then goes.
constexpr snd_pcm_sframes_t kOldBlocks = 2;

// Capture: how long a delay may stay beyond that before it counts as the
// stream's own. A backlog is read away in far less (milliseconds for two
// seconds of audio).
constexpr std::chrono::milliseconds kHold{50};

// alsa-lib and its plugins print their errors on standard error themselves
// ("ALSA lib confmisc.c:855:(parse_card) cannot find card '0'", half a
// dozen of them for one failed open); the program's own messages say what
// the user needs, so the library is kept quiet.
void KeepQuiet(const char*, int, const char*, int, const char*, ...) {}

class AlsaDevice final : public WaveDevice {
 public:
  AlsaDevice(Direction direction, const WAVEFORMATEX& format, std::uint32_t blockBytes,
             Handle deviceEvent)
      : direction(direction),
        deviceEvent(deviceEvent),
        frameBytes(format.nBlockAlign),
        channels(format.nChannels),
        rate(format.nSamplesPerSec),
        blockFrames(static_cast<snd_pcm_sframes_t>(blockBytes / format.nBlockAlign)) {}

  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  // Main thread, once, before anything else. Opens and configures the PCM
  // and starts the driver thread; false (with everything released again by
  // the destructor) when any step fails.
  bool Open();

  // Main thread, or the worker's thread after it has reset the device. Of a
  // device that stalled, waits for the driver thread to come back.
  ~AlsaDevice() override;

  void AddBuffer(WAVEHDR& header) override;
  void Start() override;
  void Reset() override;
  bool HasFailed() const override { return failed.load(std::memory_order_acquire); }
  bool HasStalled() const override { return stalled.load(std::memory_order_acquire); }
  std::uint64_t XrunCount() const override { return xruns.load(std::memory_order_relaxed); }

 private:
  enum class Step { kProgress, kWouldBlock };

  bool Configure();
  static void* DriverEntry(void* self);
  void DriverLoop();
  void DoReset(WAVEHDR* dropped, std::uint64_t ticket);
  Step CaptureStep(WAVEHDR* next);
  // Capture, before a read: the frames of a backlog that the PCM's delay
  // shows, to be dropped; counts each backlog once.
  snd_pcm_uframes_t Backlog();
  Step PlaybackStep(WAVEHDR* next);
  // Finishes the oldest waiting buffer: takes it off the list, then sets
  // WHDR_DONE. Driver thread.
  WAVEHDR* TakeFront();
  // Playback: finishes every written buffer that ends within one period of
  // the play position (fill = frames still in the ALSA buffer), or every
  // written buffer with all set. Returns whether any was finished.
  bool FinishPlayed(snd_pcm_uframes_t fill, bool all);
  // Playback restarted after an underrun, with no room: finishes unplayed
  // the buffers that the PCM, taking nothing, owes by now. Returns whether
  // any was finished.
  bool DropOwed();
  // Playback: how long the driver may sleep before DropOwed is due, in
  // milliseconds, or -1 for as long as it takes.
  int OwedTimeout();
  // Playback, with the mutex held: the frames played since the last write
  // after which the oldest waiting buffer is owed, or -1 with none waiting.
  std::int64_t OwedAt() const;
  // Playback: the frames the stream has played since the last write, by the
  // clock.
  std::uint64_t PlayedSinceTook() const;
  Step Recover(long error);
  void Fail();
  // Sleeps until the eventfd, or with withPcm also the PCM, is ready, or
  // timeoutMs have passed (-1: no bound). Returns whether the PCM reported
  // readiness.
  bool WaitForWake(bool withPcm, int timeoutMs = -1);
  void Wake();

  const Direction direction;
  const Handle deviceEvent;
  const std::uint32_t frameBytes;
  const unsigned channels;
  const unsigned rate;
  const snd_pcm_sframes_t blockFrames;

  snd_pcm_t* pcm = nullptr;
  int wakeFd = -1;
  pthread_t driver{};
  bool driverStarted = false;
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_uframes_t availMin = 0;
  // pollfd 0 is the wake-up eventfd, the PCM's descriptors follow.
  std::vector<pollfd> pollFds;
  unsigned pcmFdCount = 0;
  // Capture: where audio that is dropped is read to; one ALSA buffer, so
  // that dropping allocates nothing.
  std::vector<char> scratch;

  std::atomic<bool> failed{false};
  std::atomic<bool> stalled{false};  // a Reset gave up waiting for the driver
  std::atomic<std::uint64_t> xruns{0};

  // Shared between the calling thread and the driver thread.
  std::mutex mutex;
  std::condition_variable resetDone;
  WAVEHDR* head = nullptr;  // oldest waiting buffer
  WAVEHDR* tail = nullptr;  // newest waiting buffer
  bool startRequested = false;
  bool closeRequested = false;
  std::uint64_t resetsRequested = 0;
  std::uint64_t resetsCompleted = 0;

  // Driver thread only.
  bool running = false;              // capture: the PCM has been started
  std::uint32_t offset = 0;          // bytes of the current buffer transferred
  WAVEHDR* lastWritten = nullptr;    // playback: newest buffer wholly written, not yet done
  std::uint64_t framesWritten = 0;   // playback: since open; a buffer's end is kept in reserved
  bool measured = false;             // capture: leastDelay holds a delay since the start
  snd_pcm_sframes_t leastDelay = 0;  // capture: the least delay since the start
  bool dropping = false;             // capture: a backlog's xrun is counted, since dropSince
  std::chrono::steady_clock::time_point dropSince;
  bool watchTaking = false;                      // playback: restarted after an underrun
  bool took = false;                             // playback: tookAt holds a write since the restart
  std::chrono::steady_clock::time_point tookAt;  // playback: the last write that took frames
  snd_pcm_uframes_t heldAt = 0;                  // playback: the frames the PCM held just after it
  std::uint64_t base = 0;                        // playback: the play position just after it
  std::uint64_t owedUnwritten = 0;  // playback: unwritten frames finished unplayed since
  bool owedCounted = false;         // playback: their xrun is counted
  bool full = false;                // playback: the last step found no room
};

bool AlsaDevice::Open() {
  // Before the first call into the library, which may already report.
  static const bool quiet = snd_lib_error_set_handler(&KeepQuiet) == 0;
  static_cast<void>(quiet);
  const snd_pcm_stream_t stream =
      direction == Direction::kCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  if (snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK) < 0) {
    pcm = nullptr;
    return false;
  }
  if (!Configure()) return false;

  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (count <= 0) return false;
  pcmFdCount = static_cast<unsigned>(count);
  pollFds.assign(pcmFdCount + 1, pollfd{});
  if (snd_pcm_poll_descriptors(pcm, pollFds.data() + 1, pcmFdCount) != count) return false;

  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return false;
  pollFds[0] = pollfd{wakeFd, static_cast<short>(POLLIN), 0};

  if (pthread_create(&driver, nullptr, &AlsaDevice::DriverEntry, this) != 0) return false;
  driverStarted = true;
  return true;
}

bool AlsaDevice::Configure() {
  snd_pcm_hw_params_t* hw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw) < 0) return false;
  std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> hwOwner(
      hw, snd_pcm_hw_params_free);
  snd_pcm_uframes_t period = kPeriodFrames;
  int dir = 0;
  // The rate is set exactly: a device that cannot run at the format's rate
  // is an open failure, not a stream at some other speed.
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) < 0) {
    return false;
  }
  snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
  if (snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 ||
      snd_pcm_hw_params(pcm, hw) < 0 ||
      snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir) < 0 ||
      snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames) < 0) {
    return false;
  }
  if (periodFrames == 0 || bufferFrames < periodFrames) return false;
  if (direction == Direction::kCapture) scratch.assign(bufferFrames * frameBytes, 0);

  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return false;
  std::unique_ptr<snd_pcm_sw_params_t, void (*)(snd_pcm_sw_params_t*)> swOwner(
      sw, snd_pcm_sw_params_free);
  // Capture wakes the driver for every period. Playback wakes it once no
  // more than one period is left to play, which is also when the written
  // buffers count as done; it starts with the first frame written, so that a
  // short buffer is never left unplayed.
  availMin = direction == Direction::kCapture ? periodFrames
                                              : std::max(periodFrames, bufferFrames - periodFrames);
  if (snd_pcm_sw_params_current(pcm, sw) < 0 ||
      snd_pcm_sw_params_set_avail_min(pcm, sw, availMin) < 0 ||
      (direction == Direction::kPlayback &&
       snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0) ||
      snd_pcm_sw_params(pcm, sw) < 0) {
    return false;
  }
  return true;
}

AlsaDevice::~AlsaDevice() {
  if (driverStarted) {
    Reset();
    if (HasStalled()) {
      std::unique_lock lock(mutex);
      resetDone.wait(lock, [&] { return resetsCompleted == resetsRequested; });
    }
    {
      std::lock_guard lock(mutex);
      closeRequested = true;
    }
    Wake();
    pthread_join(driver, nullptr);
  }
  if (wakeFd >= 0) close(wakeFd);
  if (pcm != nullptr) snd_pcm_close(pcm);
}

void AlsaDevice::AddBuffer(WAVEHDR& header) {
  {
    std::lock_guard lock(mutex);
    AppendHeader(head, tail, header);
  }
  Wake();
}

void AlsaDevice::Start() {
  if (direction != Direction::kCapture) return;
  {
    std::lock_guard lock(mutex);
    startRequested = true;
  }
  Wake();
}

void AlsaDevice::Reset() {
  // Once stalled, the driver thread is still in the call it got stuck in.
  if (HasStalled()) return;
  std::unique_lock lock(mutex);
  const std::uint64_t ticket = ++resetsRequested;
  Wake();
  if (!resetDone.wait_for(lock, kResetBound, [&] { return resetsCompleted >= ticket; })) {
    stalled.store(true, std::memory_order_release);
  }
}

void AlsaDevice::Wake() {
  const std::uint64_t one = 1;
  // Only fails when the counter is about to overflow, and then the driver
  // has a wake-up pending anyway.
  [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

void* AlsaDevice::DriverEntry(void* self) {
  static_cast<AlsaDevice*>(self)->DriverLoop();
  return nullptr;
}

void AlsaDevice::DriverLoop() {
  for (;;) {
    WAVEHDR* dropped = nullptr;
    WAVEHDR* next = nullptr;
    std::uint64_t resetTicket = 0;
    bool queued = false;
    bool start = false;
    bool closing = false;
    {
      std::lock_guard lock(mutex);
      if (resetsCompleted != resetsRequested) {
        resetTicket = resetsRequested;
        dropped = head;
        head = tail = nullptr;
        startRequested = false;
      }
      closing = closeRequested;
      start = startRequested;
      queued = head != nullptr;
      next = lastWritten != nullptr ? lastWritten->lpNext : head;
    }
    if (resetTicket != 0) {
      DoReset(dropped, resetTicket);
      continue;
    }
    if (closing) return;

    if (HasFailed()) {
      WaitForWake(false);
      continue;
    }

    Step step = Step::kWouldBlock;
    if (direction == Direction::kCapture) {
      if (!running) {
        if (!start) {
          WaitForWake(false);
          continue;
        }
        running = true;
        const int error = snd_pcm_start(pcm);
        if (error < 0) Recover(error);
        continue;
      }
      if (next == nullptr) {
        WaitForWake(false);
        continue;
      }
      step = CaptureStep(next);
    } else {
      if (!queued) {
        WaitForWake(false);
        continue;
      }
      step = PlaybackStep(next);
    }
    if (step == Step::kProgress) continue;
    const int timeout = direction == Direction::kPlayback ? OwedTimeout() : -1;
    if (WaitForWake(true, timeout) && direction == Direction::kPlayback && next == nullptr &&
        lastWritten != nullptr) {
      // The PCM says it has room, yet no written buffer was within a period
      // of its end: a plugin whose readiness does not follow avail_min.
      // Finish them rather than wake again and again.
      if (PlaybackStep(nullptr) == Step::kWouldBlock) FinishPlayed(0, true);
    }
  }
}

void AlsaDevice::DoReset(WAVEHDR* dropped, std::uint64_t ticket) {
  if (!HasFailed()) {
    snd_pcm_drop(pcm);
    // Ready for buffers added after the reset; capture waits for Start.
    const int error = snd_pcm_prepare(pcm);
    if (error < 0) Fail();
  }
  running = false;
  lastWritten = nullptr;
  measured = false;
  dropping = false;
  watchTaking = false;
  took = false;
  if (direction == Direction::kCapture && dropped != nullptr) dropped->dwBytesRecorded = offset;
  offset = 0;
  bool any = false;
  while (dropped != nullptr) {
    WAVEHDR* const header = dropped;
    dropped = header->lpNext;
    header->MarkDone();
    any = true;
  }
  if (any) platform::SetEvent(deviceEvent);
  {
    std::lock_guard lock(mutex);
    resetsCompleted = ticket;
  }
  resetDone.notify_all();
}

WAVEHDR* AlsaDevice::TakeFront() {
  std::lock_guard lock(mutex);
  WAVEHDR* const header = PopHeader(head, tail);
  if (header == lastWritten) lastWritten = nullptr;
  return header;
}

AlsaDevice::Step AlsaDevice::CaptureStep(WAVEHDR* next) {
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
  if (avail < 0) return Recover(avail);
  if (avail == 0) return Step::kWouldBlock;
  if (const snd_pcm_uframes_t backlog = Backlog(); backlog > 0) {
    const auto frames = std::min({static_cast<snd_pcm_uframes_t>(avail), bufferFrames, backlog});
    const snd_pcm_sframes_t read = snd_pcm_readi(pcm, scratch.data(), frames);
    return read < 0 ? Recover(read) : Step::kProgress;
  }
  // Larger reads are not filled by every plugin: never read more than the
  // ALSA buffer at once.
  const auto frames =
      std::min({static_cast<snd_pcm_uframes_t>(avail), bufferFrames,
                static_cast<snd_pcm_uframes_t>((next->dwBufferLength - offset) / frameBytes)});
  if (frames > 0) {
    const snd_pcm_sframes_t read = snd_pcm_readi(pcm, next->lpData + offset, frames);
    if (read < 0) return Recover(read);
    offset += static_cast<std::uint32_t>(read) * frameBytes;
  }
  if (next->dwBufferLength - offset < frameBytes) {
    WAVEHDR* const header = TakeFront();
    header->dwBytesRecorded = offset;
    offset = 0;
    header->MarkDone();
    platform::SetEvent(deviceEvent);
  }
  return Step::kProgress;
}

snd_pcm_uframes_t AlsaDevice::Backlog() {
  snd_pcm_sframes_t delay = 0;
  // A delay the PCM cannot tell (in an xrun, say) is left to the read,
  // which reports what is wrong.
  if (snd_pcm_delay(pcm, &delay) < 0) return 0;
  // The least delay is the stream's own: a source's latency (a monitor's
  // is its sink's, up to seconds) and the audio of less than a period.
  if (!measured || delay < leastDelay) leastDelay = delay;
  measured = true;
  const snd_pcm_sframes_t excess = delay - leastDelay;
  // Once dropping, it goes on down to the newest block, not merely to the
  // threshold.
  if (excess <= (dropping ? blockFrames : kOldBlocks * blockFrames)) {
    dropping = false;
    return 0;
  }
  // One xrun for the whole backlog, however many reads it takes: the stream
  // broke once. A backlog that is there goes at the speed of the reads; an
  // excess that outlasts kHold is the stream going on later than before (a
  // source whose latency grew), and becomes its delay.
  const auto now = std::chrono::steady_clock::now();
  if (!dropping) {
    dropping = true;
    dropSince = now;
    xruns.fetch_add(1, std::memory_order_relaxed);
  } else if (now - dropSince > kHold) {
    leastDelay = delay;
    return 0;
  }
  return static_cast<snd_pcm_uframes_t>(excess - blockFrames);
}

bool AlsaDevice::FinishPlayed(snd_pcm_uframes_t fill, bool all) {
  const std::uint64_t played = framesWritten - std::min<std::uint64_t>(fill, framesWritten);
  bool any = false;
  for (;;) {
    WAVEHDR* header = nullptr;
    {
      std::lock_guard lock(mutex);
      if (lastWritten == nullptr) break;
      if (!all && head->reserved > played + periodFrames) break;
      header = PopHeader(head, tail);
      if (header == lastWritten) lastWritten = nullptr;
    }
    header->MarkDone();
    any = true;
  }
  if (any) platform::SetEvent(deviceEvent);
  return any;
}

AlsaDevice::Step AlsaDevice::PlaybackStep(WAVEHDR* next) {
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
  if (avail < 0) return Recover(avail);
  const auto room = static_cast<snd_pcm_uframes_t>(avail);
  const snd_pcm_uframes_t fill = room >= bufferFrames ? 0 : bufferFrames - room;
  bool progress = FinishPlayed(fill, false);
  full = room == 0;
  if (full && DropOwed()) progress = true;
  if (next == nullptr || room == 0) return progress ? Step::kProgress : Step::kWouldBlock;

  const auto frames =
      std::min({room, bufferFrames,
                static_cast<snd_pcm_uframes_t>((next->dwBufferLength - offset) / frameBytes)});
  if (frames > 0) {
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm, next->lpData + offset, frames);
    if (written < 0) return Recover(written);
    offset += static_cast<std::uint32_t>(written) * frameBytes;
    framesWritten += static_cast<std::uint64_t>(written);
    if (written > 0 && watchTaking) {
      took = true;
      tookAt = std::chrono::steady_clock::now();
      heldAt = fill + static_cast<snd_pcm_uframes_t>(written);
      base = framesWritten - std::min<std::uint64_t>(heldAt, framesWritten);
      owedUnwritten = 0;
      owedCounted = false;
    }
  }
  if (next->dwBufferLength - offset < frameBytes) {
    // Wholly written: it is done once the play position is near its end.
    next->reserved = framesWritten;
    offset = 0;
    std::lock_guard lock(mutex);
    lastWritten = next;
  }
  return Step::kProgress;
}

std::int64_t AlsaDevice::OwedAt() const {
  // Held by the caller: the mutex. The oldest waiting buffer is owed once
  // the play position, had the PCM gone on from the last write, would be
  // within a period of its end (as FinishPlayed would finish it), and no
  // sooner than a period after the PCM owed room.
  if (head == nullptr) return -1;
  const std::uint64_t end =
      lastWritten != nullptr
          ? head->reserved
          : framesWritten + owedUnwritten + (head->dwBufferLength - offset) / frameBytes;
  const std::uint64_t byEnd = end > base + periodFrames ? end - base - periodFrames : 0;
  const std::uint64_t byRoom = heldAt + periodFrames > bufferFrames - availMin
                                   ? heldAt + periodFrames - (bufferFrames - availMin)
                                   : 0;
  return static_cast<std::int64_t>(std::max(byEnd, byRoom));
}

std::uint64_t AlsaDevice::PlayedSinceTook() const {
  const auto since = std::chrono::steady_clock::now() - tookAt;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) * rate / 1000000 : 0;
}

int AlsaDevice::OwedTimeout() {
  // With room, the PCM takes what it gets.
  if (!took || !full) return -1;
  std::int64_t owed = 0;
  {
    std::lock_guard lock(mutex);
    owed = OwedAt();
  }
  if (owed < 0) return -1;
  const std::uint64_t played = PlayedSinceTook();
  const auto frames = static_cast<std::uint64_t>(owed);
  if (played >= frames) return 0;
  // Rounded up, so that the wake-up finds the buffer owed.
  return static_cast<int>(((frames - played) * 1000 + rate - 1) / rate);
}

bool AlsaDevice::DropOwed() {
  if (!took) return false;
  const std::uint64_t played = PlayedSinceTook();
  bool any = false;
  for (;;) {
    WAVEHDR* header = nullptr;
    {
      std::lock_guard lock(mutex);
      const std::int64_t owed = OwedAt();
      if (owed < 0 || played < static_cast<std::uint64_t>(owed)) break;
      header = head;
      head = header->lpNext;
      if (head == nullptr) tail = nullptr;
      if (lastWritten == nullptr) {
        // The buffer being written: the rest of its frames go unplayed.
        owedUnwritten += (header->dwBufferLength - offset) / frameBytes;
        offset = 0;
      } else if (header == lastWritten) {
        lastWritten = nullptr;
      }
    }
    // One xrun for the whole while the PCM took nothing.
    if (!owedCounted) xruns.fetch_add(1, std::memory_order_relaxed);
    owedCounted = true;
    header->MarkDone();
    any = true;
  }
  if (any) platform::SetEvent(deviceEvent);
  return any;
}

AlsaDevice::Step AlsaDevice::Recover(long error) {
  switch (error) {
    case -EAGAIN:
      return Step::kWouldBlock;
    case -EINTR:
      return Step::kProgress;
    case -EPIPE:
      // Prepared here rather than through snd_pcm_recover, which prints its
      // own line on stderr when that fails; the xruns are reported at exit.
      if (snd_pcm_prepare(pcm) < 0) {
        Fail();
        return Step::kProgress;
      }
      break;
    case -ESTRPIPE: {
      // Resumed where the device can, else prepared afresh. Never waits for
      // the device to become resumable: Reset must not be held up.
      int result = snd_pcm_resume(pcm);
      if (result < 0) result = snd_pcm_prepare(pcm);
      if (result < 0) {
        Fail();
        return Step::kProgress;
      }
      break;
    }
    default:
      Fail();
      return Step::kProgress;
  }
  xruns.fetch_add(1, std::memory_order_relaxed);
  if (direction == Direction::kPlayback) {
    watchTaking = true;
    took = false;
  }
  if (direction == Direction::kCapture && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
    const int result = snd_pcm_start(pcm);
    if (result < 0) Fail();
  }
  return Step::kProgress;
}

void AlsaDevice::Fail() {
  failed.store(true, std::memory_order_release);
  platform::SetEvent(deviceEvent);
}

bool AlsaDevice::WaitForWake(bool withPcm, int timeoutMs) {
  const nfds_t count = withPcm ? pcmFdCount + 1 : 1;
  for (pollfd& fd : pollFds) fd.revents = 0;
  int ready = 0;
  do {
    ready = poll(pollFds.data(), count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    Fail();
    return false;
  }
  if ((pollFds[0].revents & POLLIN) != 0) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = read(wakeFd, &value, sizeof value);
  }
  if (!withPcm) return false;
  unsigned short events = 0;
  const int error = snd_pcm_poll_descriptors_revents(pcm, pollFds.data() + 1, pcmFdCount, &events);
  if (error < 0) {
    Recover(error);
    return false;
  }
  if ((events & POLLNVAL) != 0) {
    Fail();
    return false;
  }
  if ((events & (POLLERR | POLLHUP)) != 0) {
    // Some plugins report an xrun or a lost device only through the state;
    // left alone, the error would wake the driver again at once.
    switch (snd_pcm_state(pcm)) {
      case SND_PCM_STATE_XRUN:
        Recover(-EPIPE);
        break;
      case SND_PCM_STATE_SUSPENDED:
        Recover(-ESTRPIPE);
        break;
      case SND_PCM_STATE_DISCONNECTED:
        Fail();
        break;
      default:
        // An error that the state does not explain would wake the driver
        // again at once, for ever, and nothing would ever clear it: a device
        // that reports errors it cannot name is of no use any more.
        Fail();
        break;
    }
    return false;
  }
  return (events & (POLLIN | POLLOUT)) != 0;
}

std::unique_ptr<WaveDevice> Open(Direction direction, const WAVEFORMATEX& format,
                                 std::uint32_t blockBytes, Handle deviceEvent) {
  // The backlog thresholds are counted in blocks: a block of no whole
  // frames is refused, like a format the backend does not stream.
  if (!IsWellFormedPcm16(format) || !IsWholeBlock(format, blockBytes)) return nullptr;
  std::unique_ptr<AlsaDevice> device(new (std::nothrow)
                                         AlsaDevice(direction, format, blockBytes, deviceEvent));
  if (device == nullptr || !device->Open()) return nullptr;
  return device;
}

}  // namespace

std::unique_ptr<WaveDevice> OpenAlsaWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                           Handle deviceEvent) {
  return Open(Direction::kCapture, format, blockBytes, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenAlsaWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                            Handle deviceEvent) {
  return Open(Direction::kPlayback, format, blockBytes, deviceEvent);
}

}  // namespace livefir::audio
