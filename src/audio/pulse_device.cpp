// The audio device layer on a Linux desktop: a stream on the default source
// or sink of the sound server, through libpulse's asynchronous API. The same
// client protocol serves PulseAudio and PipeWire (through pipewire-pulse).
//
// Each open device has its own connection and a threaded main loop, whose
// thread runs every libpulse callback with the loop's lock held. The
// operations called by the worker (AddBuffer, Start, Reset) take that lock,
// change the shared state and move what can be moved at once; nothing waits
// for the server once the device is open, so Reset and the destructor return
// even when the server has stalled.
//
// The server is never started on our behalf (PA_CONTEXT_NOAUTOSPAWN), and
// the handshake and the stream's set-up are each bounded: a server that does
// not take the connection counts as absent; one that takes it and does not
// answer in time leaves the device not opened.
//
// Buffers waiting at the device form a singly linked list through the
// headers' own lpNext fields, so queuing allocates nothing; a header belongs
// to the device from AddBuffer until WHDR_DONE is set, and the device touches
// none of its fields after that.
//
// Capture: the record stream delivers fragments of one block, so the loop
// wakes once per block. It runs from the open on; Start drops what came
// before it. Fragments are copied into the oldest waiting buffer
// until it is full; then dwBytesRecorded is set, WHDR_DONE, and the device
// event. While no buffer waits, the audio stays in the stream. Audio that is
// too old is dropped and counted as an overrun (one xrun per run of drops),
// so that the capture latency comes back to its bound after any stall: the
// age of what the stream holds is measured against the clock (see
// DropBacklog and DropAged), not by how much of it is at hand, because after a stall the
// backlog arrives one fragment at a time, each looking like a fresh one.
//
// Playback: the server is asked for an overall latency of three blocks, one
// request per block, and to share it out itself (PA_STREAM_ADJUST_LATENCY):
// PulseAudio gives the sink half of what is left over two requests, half a
// block, and queues two and a half blocks for the stream; pipewire-pulse
// keeps three. Asked for a queue of two blocks without that flag, PulseAudio
// would run the sink, and every other stream on it, at its floor of half a
// millisecond; a queue of three blocks would give the sink a whole block,
// which it then takes from the queue in one piece, and the queue, filled a
// block at a time, runs dry at times (measured: echoes of clicks lost, as
// PulseAudio drops what comes after an underflow up to where the sink has
// played on). The waiting buffers are written into
// the stream in order as it asks; a buffer is done once it is wholly written
// and no more than a block of it is still to be played (the server's fill is
// what it has not asked for yet), that is, about when it begins to play. The
// worker so has each buffer back a block before the next filtered block comes,
// and waits for the block alone: one wake-up per block. What is queued ahead of
// a new block is still the worker's buffers at the device, so this adds no
// latency; only more of it sits at the server. An underflow (the server ran
// dry) is counted when the next buffer's data is written, as on the ALSA path;
// whatever was written has then been played. The stream then goes on just in
// time, and the sink's lead of silence goes first again, so that the next
// blocks have a margin (see PumpPlayback).
//
// Blocks go to and from the server through its socket, not through shared
// memory: with shared memory the server answers every block it is done with
// by a message of its own, which wakes the loop's thread a second time per
// block. Copying a block through the socket costs less than that wake-up.
//
// The streams name themselves per direction (node names, descriptions, a
// routing-memory id of their own), so that graph tools tell them apart and a
// server that remembers where a stream was moved remembers it for livefir's
// input or output alone, not for every application of a shared role.
//
// A context or stream failure (the server went away, the device was
// removed) marks the device failed for good and sets the device event
// without finishing a buffer; the device then touches the stream no more.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "audio/backend_support.h"
#include "audio/backends.h"
#include "audio/wave_device.h"

namespace livefir::audio {

namespace {

using platform::Handle;

enum class Direction { kCapture, kPlayback };

// A running server answers in milliseconds. A stopped one (SIGSTOP, a hung
// process) still accepts the connection in the kernel and then says nothing;
// these bounds keep the program's start from waiting on it. The handshake's
// leaves room for a server that is still starting (socket activation at
// login) or that a loaded machine holds up for a second or two.
constexpr pa_usec_t kConnectTimeout = 4000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kStreamTimeout = 2000 * PA_USEC_PER_MSEC;

// The longest piece of a buffer that waits for the server's next request
// rather than being written on its own (PumpPlayback): about 12 ms.
constexpr std::uint32_t kSliverFrames = 512;

// The icon the server's tools show for both streams: a freedesktop name.
constexpr char kIconName[] = "audio-card";

// Playback: after an underflow, the stream's lead of silence comes back at
// most once in this many blocks of it (see PumpPlayback).
constexpr std::uint32_t kRecoveryBlocks = 5;

// Playback, on a server whose sink has no latency of its own (pipewire-pulse
// reports none): the silence at the start of the first buffer that is not
// written, in frames (50 ms; see PumpPlayback).
constexpr std::uint32_t kTrimFrames = 2205;

// Playback: the overall latency the server is asked for, in blocks.
constexpr std::uint32_t kPlaybackBlocks = 3;

// Capture, in blocks: audio older than this is too old. A sound server's
// monitor delivers up to about a block late against its own best (it renders
// a sink's latency ahead, in pieces of its own); newest audio later than this
// is a backlog, or a stream that goes on later, and while no buffer waits,
// audio this old has waited for one long enough. All but the newest block
// then goes. A stall shorter than this leaves the output its queue, which
// the backlog then refills: the delay stays as it was.
constexpr std::int64_t kOldBlocks = 2;

// Capture: how long the newest audio may look late before the stream counts
// as going on later than before. A backlog comes in far less (about a
// millisecond for two seconds of audio).
constexpr pa_usec_t kHoldUsec = 50 * PA_USEC_PER_MSEC;

// Capture: how fast the measure of freshness may slide back, for a source
// whose clock runs slower than ours: 1000 parts per million.
constexpr std::uint64_t kClockSlackPerMillion = 1000;

// What libpulse does on its own that would change this program's terminal
// or its streams, undone once, before the first call into the library (on
// the main thread, before any thread of the library or of this program
// runs). libpulse writes its own log (a bad client.conf, a cookie it cannot
// read) on stderr unless told otherwise by the environment, which it reads
// at its first message: it goes to the system log instead, as the program's
// terminal shows the program's own messages only. PULSE_LATENCY_MSEC would
// replace the metrics of every stream (see ConnectStream), with which the
// program's one wake-up per block and its delay stand or fall.
void TameLibpulse() {
  static const bool tamed = [] {
    setenv("PULSE_LOG_SYSLOG", "1", 1);
    unsetenv("PULSE_LATENCY_MSEC");
    return true;
  }();
  static_cast<void>(tamed);
}

bool IsSupported(const WAVEFORMATEX& format) {
  return IsWellFormedPcm16(format) && format.nChannels <= PA_CHANNELS_MAX;
}

class PulseDevice final : public WaveDevice {
 public:
  PulseDevice(Direction direction, const WAVEFORMATEX& format, std::uint32_t blockBytes,
              Handle deviceEvent)
      : direction(direction),
        deviceEvent(deviceEvent),
        frameBytes(format.nBlockAlign),
        blockBytes(blockBytes),
        bytesPerSecond(format.nAvgBytesPerSec),
        sampleFormat{PA_SAMPLE_S16LE, format.nSamplesPerSec,
                     static_cast<std::uint8_t>(format.nChannels)} {}

  PulseDevice(const PulseDevice&) = delete;
  PulseDevice& operator=(const PulseDevice&) = delete;

  // Main thread, once, before anything else. Connects to the server and sets
  // up the stream; on failure, says whether the server answered at all.
  // Everything is released again by the destructor.
  bool Open(bool& serverReachable);

  // Main thread, or the worker's thread after it has reset the device.
  ~PulseDevice() override;

  void AddBuffer(WAVEHDR& header) override;
  void Start() override;
  void Reset() override;
  bool HasFailed() const override { return failed.load(std::memory_order_acquire); }
  std::uint64_t XrunCount() const override { return xruns.load(std::memory_order_relaxed); }

 private:
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* const loop;
  };

  // Waits, with the loop locked, until ready() or failed() holds or the
  // timeout has passed. Returns whether ready() held.
  template <typename Ready, typename Failed>
  bool WaitFor(pa_usec_t timeout, Ready ready, Failed failed);
  bool ConnectStream();

  static void ContextState(pa_context* context, void* self);
  static void StreamState(pa_stream* stream, void* self);
  static void Readable(pa_stream* stream, std::size_t bytes, void* self);
  static void FlushDone(pa_stream* stream, int success, void* self);
  static void Writable(pa_stream* stream, std::size_t bytes, void* self);
  static void Underflow(pa_stream* stream, void* self);
  static void BufferChanged(pa_stream* stream, void* self);
  static void SinkInfo(pa_context* context, const pa_sink_info* info, int last, void* self);
  static void TimedOut(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                       void* self);
  static void HoldOver(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                       void* self);

  // The rest run with the loop locked.
  void PumpCapture();
  void PumpPlayback();
  // Finishes, in order, the wholly written buffers whose end is no more than
  // a block ahead of `played` bytes. Returns whether any was finished.
  bool FinishPlayed(std::uint64_t played);
  // Takes the oldest waiting buffer off the list.
  WAVEHDR* PopFront();
  // Drops whatever the record stream holds.
  void DiscardRecorded();
  // Drops up to `bytes` (whole frames) of the oldest audio the record stream
  // holds.
  void DropRecorded(std::size_t bytes);
  // The age, in bytes, of the newest of the `readable` bytes the record
  // stream holds, against the freshest audio seen; keeps that up to date.
  std::int64_t EndAge(std::size_t readable, pa_usec_t now);
  // Before anything is taken: drops a backlog of the `readable` bytes the
  // record stream holds, and counts it. Returns true while nothing is to be
  // taken yet.
  bool DropBacklog(std::size_t readable);
  // With no buffer waiting: drops what has grown too old of the `readable`
  // bytes the record stream holds, and counts it.
  void DropAged(std::size_t readable);
  // A block's length in time.
  pa_usec_t BlockUsec() const { return pa_usec_t{blockBytes} * PA_USEC_PER_SEC / bytesPerSecond; }
  // Bytes of the stream at this clock's rate for `usec`.
  std::int64_t BytesFor(pa_usec_t usec) const {
    return static_cast<std::int64_t>(usec * bytesPerSecond / PA_USEC_PER_SEC);
  }
  void Fail();
  void Operation(pa_operation* operation);

  const Direction direction;
  const Handle deviceEvent;
  const std::uint32_t frameBytes;
  const std::uint32_t blockBytes;
  const std::uint32_t bytesPerSecond;
  const pa_sample_spec sampleFormat;

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  bool loopRunning = false;

  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> xruns{0};

  // Under the loop's lock.
  bool timedOut = false;
  bool streaming = false;    // open: a failure from now on is the device's
  bool corked = false;       // playback: stopped by a reset
  WAVEHDR* head = nullptr;   // oldest waiting buffer
  WAVEHDR* tail = nullptr;   // newest waiting buffer
  std::uint32_t offset = 0;  // bytes of the oldest (capture) or next unwritten (playback) buffer
  // Capture: bytes of the stream's current fragment already copied.
  std::size_t fragmentOffset = 0;
  // Capture, since Start: when it started and the bytes taken from the
  // stream (copied or dropped). A byte's lead is its place in the stream less
  // the bytes the clock has run since the start; the freshest audio has the
  // greatest lead (`freshest`, sliding back by kClockSlackPerMillion), and
  // the age of any byte is how far its lead lies below that.
  pa_usec_t startTime = 0;
  pa_usec_t lastLook = 0;
  std::uint64_t taken = 0;
  std::int64_t freshest = 0;
  bool looked = false;
  // Capture: drops are under way (one xrun for them all).
  bool dropping = false;
  // Capture: nothing is taken since holdSince, until holdTimer at the latest.
  bool holding = false;
  // Capture: Start has been called (nothing is taken before), its flush is
  // not yet done (what comes until then is older than the start), and the
  // stream is stopped by a reset.
  bool started = false;
  bool flushing = false;
  bool recordCorked = false;
  pa_usec_t holdSince = 0;
  pa_time_event* holdTimer = nullptr;
  // Playback: the oldest buffer not yet wholly written (those before it are
  // written, and each keeps the stream position of its end in reserved), the
  // bytes written since open, and the server's target fill.
  WAVEHDR* unwritten = nullptr;
  std::uint64_t written = 0;
  std::uint64_t targetFill = 0;
  // Playback: the silence written ahead of the first buffer after the open
  // or a reset, and what of it is still to be written (see PumpPlayback).
  std::uint32_t leadBytes = 0;
  std::uint32_t leadLeft = 0;
  // Playback: the silence written ahead of the next buffer after an
  // underflow, and where in the stream that was last done.
  std::uint32_t recoveryBytes = 0;
  std::uint64_t recoveredAt = 0;
  bool recovered = false;
  // Playback: the leading silence of the first buffer after the open or a
  // reset that is not written, and what of it is still to be skipped.
  std::uint32_t trimBytes = 0;
  std::uint32_t trimLeft = 0;
  pa_usec_t wroteAt = 0;  // when a buffer's data was last written
  // The server ran dry; it is an xrun once there is more to play, as on the
  // ALSA path, so that the silence after the last buffer of a run is not one.
  bool ranDry = false;
};

bool PulseDevice::Open(bool& serverReachable) {
  serverReachable = false;
  loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return false;
  pa_proplist* properties = pa_proplist_new();
  if (properties == nullptr) return false;
  const bool capture = direction == Direction::kCapture;
  // One client per device: named for what it does.
  const char* const clientName = capture ? "livefir input" : "livefir output";
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "livefir");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, LIVEFIR_VERSION);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, kIconName);
  // Through the socket: see the top of this file.
  pa_proplist_sets(properties, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), clientName, properties);
  pa_proplist_free(properties);
  if (context == nullptr) return false;
  pa_context_set_state_callback(context, &PulseDevice::ContextState, this);
  if (pa_threaded_mainloop_start(loop) < 0) return false;
  loopRunning = true;

  Lock lock(loop);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  const bool connected = WaitFor(
      kConnectTimeout, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
      [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
  // Past CONNECTING, a server has taken the connection: one that then stays
  // mute is there all the same, not absent. No socket, a refused connection
  // or no server configured fail in CONNECTING.
  const pa_context_state_t reached = pa_context_get_state(context);
  serverReachable =
      connected || reached == PA_CONTEXT_AUTHORIZING || reached == PA_CONTEXT_SETTING_NAME;
  if (!connected) return false;
  if (!ConnectStream()) return false;
  streaming = true;
  return true;
}

template <typename Ready, typename Failed>
bool PulseDevice::WaitFor(pa_usec_t timeout, Ready ready, Failed failedNow) {
  timedOut = false;
  timer = pa_context_rttime_new(context, pa_rtclock_now() + timeout, &PulseDevice::TimedOut, this);
  bool result = false;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (failedNow() || timedOut || timer == nullptr) break;
    pa_threaded_mainloop_wait(loop);
  }
  if (timer != nullptr) {
    pa_threaded_mainloop_get_api(loop)->time_free(timer);
    timer = nullptr;
  }
  return result;
}

bool PulseDevice::ConnectStream() {
  pa_proplist* properties = pa_proplist_new();
  if (properties == nullptr) return false;
  const bool capture = direction == Direction::kCapture;
  const char* const name = capture ? "Filter input" : "Filter output";
  // No media role: servers keep the routing memory of a stream by its role
  // when it has one, shared with every application of that role. The id
  // below keys PulseAudio's memory (module-stream-restore); WirePlumber's
  // falls back to the application id with the stream's direction.
  pa_proplist_sets(properties, "module-stream-restore.id",
                   capture ? "livefir-input" : "livefir-output");
  pa_proplist_sets(properties, "node.name", capture ? "livefir.input" : "livefir.output");
  pa_proplist_sets(properties, "node.description",
                   capture ? "livefir filter input" : "livefir filter output");
  pa_proplist_sets(properties, PA_PROP_MEDIA_ICON_NAME, kIconName);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, LIVEFIR_VERSION);
  // The channels in the server's usual order for their count (front left
  // and right for stereo), as interleaved PCM has them.
  pa_channel_map map;
  if (pa_channel_map_init_auto(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  stream = pa_stream_new_with_proplist(context, name, &sampleFormat, &map, properties);
  pa_proplist_free(properties);
  if (stream == nullptr) return false;
  pa_stream_set_state_callback(stream, &PulseDevice::StreamState, this);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int connected = 0;
  if (direction == Direction::kCapture) {
    // Fragments of one block: one wake-up per block, and the source may run
    // with a latency that long.
    attr.fragsize = blockBytes;
    // Made now, started when needed: nothing is allocated while streaming.
    holdTimer = pa_context_rttime_new(context, PA_USEC_INVALID, &PulseDevice::HoldOver, this);
    if (holdTimer == nullptr) return false;
    pa_stream_set_read_callback(stream, &PulseDevice::Readable, this);
    // Running from now on, not corked until Start: pipewire-pulse, as it
    // resumes a corked record stream, gives as the stream's first quantum
    // of its graph (512 frames, say) silence or, at times on a loaded
    // machine, the quantum before, and loses the quantum of that cycle; the
    // capture then kept a stretch of audio followed by a gap that nothing
    // reports. Start drops what came before it instead (a flush).
    connected = pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY);
  } else {
    // kPlaybackBlocks of latency in all, one request per block (see the
    // top of this file); playback begins with the first frame written, as output does
    // with the first buffer, and again after an underflow with the next one.
    attr.minreq = blockBytes;
    attr.tlength = kPlaybackBlocks * blockBytes;
    attr.prebuf = frameBytes;
    pa_stream_set_write_callback(stream, &PulseDevice::Writable, this);
    pa_stream_set_underflow_callback(stream, &PulseDevice::Underflow, this);
    pa_stream_set_buffer_attr_callback(stream, &PulseDevice::BufferChanged, this);
    connected = pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                           nullptr, nullptr);
  }
  if (connected < 0) return false;
  const bool ready = WaitFor(
      kStreamTimeout, [&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
      [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
  if (!ready) return false;
  if (direction == Direction::kPlayback) {
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
    if (granted == nullptr) return false;
    targetFill = granted->tlength;
    // The sink's latency: how far ahead of its clock it takes audio from
    // the queue. Not known, the lead stays none.
    pa_operation* const query = pa_context_get_sink_info_by_index(
        context, pa_stream_get_device_index(stream), &PulseDevice::SinkInfo, this);
    if (query != nullptr) {
      WaitFor(
          kStreamTimeout, [&] { return pa_operation_get_state(query) != PA_OPERATION_RUNNING; },
          [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
      pa_operation_cancel(query);
      pa_operation_unref(query);
    }
    leadLeft = leadBytes;
    if (leadBytes == 0) trimBytes = kTrimFrames * frameBytes;
    trimLeft = trimBytes;
  }
  return true;
}

PulseDevice::~PulseDevice() {
  if (loop == nullptr) return;
  if (loopRunning) {
    Reset();
    {
      Lock lock(loop);
      streaming = false;
      if (stream != nullptr) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_set_buffer_attr_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
      }
      if (holdTimer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(holdTimer);
      if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
      }
    }
    // Joins the loop's thread; the server plays no part in that.
    pa_threaded_mainloop_stop(loop);
  }
  if (stream != nullptr) pa_stream_unref(stream);
  if (context != nullptr) pa_context_unref(context);
  pa_threaded_mainloop_free(loop);
}

void PulseDevice::AddBuffer(WAVEHDR& header) {
  Lock lock(loop);
  AppendHeader(head, tail, header);
  if (HasFailed()) return;
  if (direction == Direction::kCapture) {
    PumpCapture();
  } else {
    if (unwritten == nullptr) unwritten = &header;
    if (corked) {
      Operation(pa_stream_cork(stream, 0, nullptr, nullptr));
      corked = false;
    }
    PumpPlayback();
  }
}

void PulseDevice::Start() {
  if (direction != Direction::kCapture) return;
  Lock lock(loop);
  if (HasFailed()) return;
  // Whatever came before this start is older than it: what is at hand goes
  // now, what the server holds goes with the flush, and what it sent before
  // the flush goes once the flush is done (FlushDone). The stream runs
  // from the open on (see ConnectStream); after a reset it is started again.
  DiscardRecorded();
  if (recordCorked) {
    Operation(pa_stream_cork(stream, 0, nullptr, nullptr));
    recordCorked = false;
  }
  started = true;
  flushing = true;
  Operation(pa_stream_flush(stream, &PulseDevice::FlushDone, this));
  startTime = pa_rtclock_now();
  taken = 0;
  looked = false;
  dropping = false;
  holding = false;
  pa_context_rttime_restart(context, holdTimer, PA_USEC_INVALID);
}

void PulseDevice::FlushDone(pa_stream*, int, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (!device->flushing || !device->streaming || device->HasFailed()) return;
  device->DiscardRecorded();
  device->taken = 0;
  device->flushing = false;
  device->PumpCapture();
}

void PulseDevice::Reset() {
  Lock lock(loop);
  if (streaming && !HasFailed()) {
    if (direction == Direction::kCapture) {
      Operation(pa_stream_cork(stream, 1, nullptr, nullptr));
      DiscardRecorded();
      Operation(pa_stream_flush(stream, nullptr, nullptr));
      recordCorked = true;
      started = false;
      flushing = false;
    } else {
      // The queued audio is dropped and the stream stopped: a stream left
      // running would run dry, and the late notice of it would count the
      // next buffer after the reset as an underrun. The next buffer starts
      // the stream again.
      Operation(pa_stream_cork(stream, 1, nullptr, nullptr));
      Operation(pa_stream_flush(stream, nullptr, nullptr));
      corked = true;
      leadLeft = leadBytes;
      trimLeft = trimBytes;
      recovered = false;
    }
  }
  if (direction == Direction::kCapture && head != nullptr) head->dwBytesRecorded = offset;
  offset = 0;
  unwritten = nullptr;
  ranDry = false;
  bool any = false;
  while (head != nullptr) {
    PopFront()->MarkDone();
    any = true;
  }
  if (any) platform::SetEvent(deviceEvent);
}

void PulseDevice::Operation(pa_operation* operation) {
  // Nothing waits for the server's answer.
  if (operation != nullptr) pa_operation_unref(operation);
}

WAVEHDR* PulseDevice::PopFront() { return PopHeader(head, tail); }

void PulseDevice::DiscardRecorded() {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    taken += bytes - fragmentOffset;
    fragmentOffset = 0;
    if (pa_stream_drop(stream) < 0) break;
  }
  fragmentOffset = 0;
}

void PulseDevice::DropRecorded(std::size_t bytes) {
  bytes = bytes / frameBytes * frameBytes;
  while (bytes > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream, &data, &length) < 0) {
      Fail();
      return;
    }
    if (length == 0) return;
    const std::size_t count = std::min(length - fragmentOffset, bytes);
    fragmentOffset += count;
    taken += count;
    bytes -= count;
    if (fragmentOffset == length) {
      fragmentOffset = 0;
      if (pa_stream_drop(stream) < 0) {
        Fail();
        return;
      }
    }
  }
}

std::int64_t PulseDevice::EndAge(std::size_t readable, pa_usec_t now) {
  const std::int64_t end = static_cast<std::int64_t>(taken + readable) - BytesFor(now - startTime);
  if (looked) freshest -= BytesFor((now - lastLook) * kClockSlackPerMillion / 1000000);
  if (!looked || end > freshest) freshest = end;
  looked = true;
  lastLook = now;
  return freshest - end;
}

bool PulseDevice::DropBacklog(std::size_t readable) {
  const pa_usec_t now = pa_rtclock_now();
  const std::int64_t block = blockBytes;
  std::int64_t endAge = EndAge(readable, now);
  // Even the newest audio at hand is late: either a backlog is arriving
  // (this thread was stopped, and what the server kept comes now, at the
  // speed of the socket, oldest first), or the stream itself goes on later
  // than before (moved to another source, a source that changed its
  // latency or delivers in bursts). Nothing is taken for a moment, until
  // the newest audio is no older than a fragment's jitter: a backlog is all
  // here within that moment. Past it, the stream's newest audio is the
  // freshest there is.
  if (endAge > kOldBlocks * block || (holding && endAge > block)) {
    if (!holding) {
      holding = true;
      holdSince = now;
      pa_context_rttime_restart(context, holdTimer, now + kHoldUsec);
    }
    if (now - holdSince < kHoldUsec) return true;
    freshest -= endAge;
    endAge = 0;
  }
  if (!holding) return false;
  holding = false;
  pa_context_rttime_restart(context, holdTimer, PA_USEC_INVALID);
  // A backlog: all but its newest block goes.
  const std::int64_t oldest = endAge + static_cast<std::int64_t>(readable);
  if (oldest > kOldBlocks * block) {
    xruns.fetch_add(1, std::memory_order_relaxed);
    DropRecorded(static_cast<std::size_t>(
        std::min<std::int64_t>(oldest - block, static_cast<std::int64_t>(readable))));
  }
  return false;
}

void PulseDevice::DropAged(std::size_t readable) {
  // While no buffer waits, the audio ages in the stream; once its oldest
  // byte is too old, all but the newest block goes (one xrun for as long
  // as that goes on).
  const std::int64_t block = blockBytes;
  const std::int64_t oldest =
      EndAge(readable, pa_rtclock_now()) + static_cast<std::int64_t>(readable);
  if (oldest <= kOldBlocks * block) {
    dropping = false;
    return;
  }
  if (!dropping) {
    dropping = true;
    xruns.fetch_add(1, std::memory_order_relaxed);
  }
  DropRecorded(static_cast<std::size_t>(
      std::min<std::int64_t>(oldest - block, static_cast<std::int64_t>(readable))));
}

void PulseDevice::PumpCapture() {
  if (!started || flushing) return;
  const std::size_t readable = pa_stream_readable_size(stream);
  if (readable == static_cast<std::size_t>(-1)) {
    Fail();
    return;
  }
  if (DropBacklog(readable - std::min(readable, fragmentOffset)) || HasFailed()) return;
  bool any = false;
  while (head != nullptr) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      Fail();
      return;
    }
    if (bytes == 0) break;
    WAVEHDR* const header = head;
    const std::size_t room = (header->dwBufferLength - offset) / frameBytes * frameBytes;
    const std::size_t count = std::min(bytes - fragmentOffset, room);
    if (data != nullptr) {
      std::memcpy(header->lpData + offset, static_cast<const char*>(data) + fragmentOffset, count);
    } else {
      // A hole in the stream: the server lost that stretch. Silence stands
      // in for it, so that what follows keeps its place in time.
      std::memset(header->lpData + offset, 0, count);
    }
    offset += static_cast<std::uint32_t>(count);
    fragmentOffset += count;
    taken += count;
    if (fragmentOffset == bytes) {
      fragmentOffset = 0;
      if (pa_stream_drop(stream) < 0) {
        Fail();
        return;
      }
    }
    if (header->dwBufferLength - offset < frameBytes) {
      PopFront();
      header->dwBytesRecorded = offset;
      offset = 0;
      header->MarkDone();
      any = true;
    }
  }
  if (head == nullptr) {
    const std::size_t pending = pa_stream_readable_size(stream);
    if (pending != static_cast<std::size_t>(-1)) {
      DropAged(pending - std::min(pending, fragmentOffset));
    }
  }
  if (any) platform::SetEvent(deviceEvent);
}

bool PulseDevice::FinishPlayed(std::uint64_t played) {
  bool any = false;
  while (head != nullptr && head != unwritten && head->reserved <= played + blockBytes) {
    PopFront()->MarkDone();
    any = true;
  }
  return any;
}

void PulseDevice::PumpPlayback() {
  std::size_t writable = pa_stream_writable_size(stream);
  if (writable == static_cast<std::size_t>(-1)) {
    Fail();
    return;
  }
  // What the server holds is what it has not asked for yet.
  const std::uint64_t fill = targetFill - std::min<std::uint64_t>(writable, targetFill);
  bool any = FinishPlayed(written - std::min(fill, written));
  // The server ran dry and there is more to play: an xrun. PulseAudio drops
  // what comes late, up to where its sink has played on, so the stream goes
  // on with this buffer just in time: with no margin, the next block comes
  // late as often as not, and a run of underruns follows, each dropping the
  // start of a block. Silence first gives the stream its margin back: the
  // sink takes its latency at once again, as at the open, and the lead goes
  // first again, less a sliver so that the delay stays within the program's
  // own (through a monitor of the same sink: 0.59 s after an underrun,
  // against 0.50 or 0.60 s from the open, as the sink's pieces fall).
  // That is for a buffer that comes at the pace of the blocks; one that
  // comes two blocks or more after the one before (the program stood still)
  // follows a backlog of the input, whose newest block the capture keeps,
  // and which gives the margin itself. After the open, while the server
  // takes up the streams' latencies, the input's delivery moves by up to a
  // block within a second or so; the lead comes back at most once in
  // kRecoveryBlocks, lest each underrun of that second add to the delay.
  if (ranDry && unwritten != nullptr && writable >= frameBytes) {
    ranDry = false;
    xruns.fetch_add(1, std::memory_order_relaxed);
    const pa_usec_t now = pa_rtclock_now();
    const bool onPace = now - wroteAt < 2 * BlockUsec();
    if (onPace &&
        (!recovered || written - recoveredAt >= std::uint64_t{kRecoveryBlocks} * blockBytes)) {
      recovered = true;
      recoveredAt = written;
      leadLeft = recoveryBytes;
    }
  }
  // A sink with a latency of its own takes that much from the queue ahead of
  // its clock, at once: the output's first buffers, the silence the worker
  // starts with, would run out that much sooner than on a sink without, and
  // the first filtered block come too late. As much silence again goes first,
  // so that the worker's buffers keep the lead they have on any sink.
  while (leadLeft > 0 && unwritten != nullptr && writable >= frameBytes) {
    void* data = nullptr;
    std::size_t size = std::min<std::size_t>(leadLeft, writable);
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
      Fail();
      return;
    }
    size = std::min<std::size_t>({size, leadLeft, writable}) / frameBytes * frameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      break;
    }
    std::memset(data, 0, size);
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      Fail();
      return;
    }
    leadLeft -= static_cast<std::uint32_t>(size);
    written += size;
    writable -= size;
  }
  // When the server has asked for only a sliver more than the buffer before
  // this one filled, the sliver is not written on its own: each write is a
  // message to the server and a wake-up of the loop's thread. The buffer's
  // first bytes then go with the rest at the server's next request; until
  // then the server holds at most the sliver less than it asked for, and
  // nothing plays later for it. The server asks for more as it plays, up to
  // its whole target fill, so the sliver is written at the latest once it
  // has grown to half of that.
  const std::size_t sliver = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{kSliverFrames} * frameBytes, targetFill / 2));
  while (unwritten != nullptr) {
    WAVEHDR* const header = unwritten;
    const std::size_t left = (header->dwBufferLength - offset) / frameBytes * frameBytes;
    if (trimLeft > 0) {
      // pipewire-pulse keeps the whole of the stream's queue and adds a
      // quantum of its graph on the way, up to 46 ms (2048 frames): the
      // delay would be that much beyond the program's own. The worker's
      // first buffer is silence; what of it lies ahead of any sound is
      // skipped, up to kTrimFrames; the server still holds 150 ms or more
      // when each filtered block comes (measured).
      std::uint32_t skip = 0;
      const std::uint32_t most = std::min<std::uint32_t>(trimLeft, header->dwBufferLength - offset);
      while (skip < most && header->lpData[offset + skip] == 0) ++skip;
      skip = skip / frameBytes * frameBytes;
      offset += skip;
      trimLeft = 0;
      continue;
    }
    std::size_t count = std::min(writable / frameBytes * frameBytes, left);
    if (count < left && count < sliver) count = 0;
    if (count > 0) {
      if (pa_stream_write(stream, header->lpData + offset, count, nullptr, 0, PA_SEEK_RELATIVE) <
          0) {
        Fail();
        return;
      }
      offset += static_cast<std::uint32_t>(count);
      written += count;
      writable -= count;
      wroteAt = pa_rtclock_now();
    }
    if (header->dwBufferLength - offset >= frameBytes) break;
    // Wholly written: done once the play position is near its end.
    header->reserved = static_cast<std::uintptr_t>(written);
    offset = 0;
    unwritten = header->lpNext;
  }
  if (any) platform::SetEvent(deviceEvent);
}

void PulseDevice::Fail() {
  if (failed.exchange(true, std::memory_order_acq_rel)) return;
  if (streaming) platform::SetEvent(deviceEvent);
}

void PulseDevice::ContextState(pa_context* context, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && device->streaming) device->Fail();
  pa_threaded_mainloop_signal(device->loop, 0);
}

void PulseDevice::StreamState(pa_stream* stream, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && device->streaming) device->Fail();
  pa_threaded_mainloop_signal(device->loop, 0);
}

void PulseDevice::Readable(pa_stream*, std::size_t, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (device->streaming && !device->HasFailed()) device->PumpCapture();
}

void PulseDevice::Writable(pa_stream*, std::size_t, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (device->streaming && !device->HasFailed()) device->PumpPlayback();
}

void PulseDevice::Underflow(pa_stream*, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (!device->streaming || device->HasFailed()) return;
  device->ranDry = true;
  // The server ran dry: everything written has been played.
  if (device->FinishPlayed(device->written)) platform::SetEvent(device->deviceEvent);
}

void PulseDevice::BufferChanged(pa_stream* stream, void* self) {
  // The server chose other metrics, for instance after the stream was moved
  // to another sink.
  if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream)) {
    static_cast<PulseDevice*>(self)->targetFill = attr->tlength;
  }
}

void PulseDevice::SinkInfo(pa_context*, const pa_sink_info* info, int, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (info != nullptr) {
    const std::int64_t bytes = device->BytesFor(info->configured_latency);
    device->leadBytes =
        static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, device->blockBytes) /
                                   device->frameBytes * device->frameBytes);
    const std::uint32_t sliver = kSliverFrames * device->frameBytes;
    device->recoveryBytes = device->leadBytes > sliver ? device->leadBytes - sliver : 0;
  }
  pa_threaded_mainloop_signal(device->loop, 0);
}

void PulseDevice::TimedOut(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                           void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  api->time_free(event);
  device->timer = nullptr;
  device->timedOut = true;
  pa_threaded_mainloop_signal(device->loop, 0);
}

void PulseDevice::HoldOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* const device = static_cast<PulseDevice*>(self);
  if (device->streaming && !device->HasFailed() && device->holding) device->PumpCapture();
}

PulseOpenResult Open(Direction direction, const WAVEFORMATEX& format, std::uint32_t blockBytes,
                     Handle deviceEvent) {
  PulseOpenResult result;
  // The fragments, the requests and the drops are counted in blocks: a
  // block of no whole frames is refused, like a format the backend does not
  // stream.
  if (!IsSupported(format) || !IsWholeBlock(format, blockBytes)) return result;
  TameLibpulse();
  std::unique_ptr<PulseDevice> device(new (std::nothrow)
                                          PulseDevice(direction, format, blockBytes, deviceEvent));
  if (device == nullptr) return result;
  if (device->Open(result.serverReachable)) result.device = std::move(device);
  return result;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// A build with ThreadSanitizer (the tests' tsan preset) carries these, so
// that every program and test that links this backend has them. libpulse is
// not built with ThreadSanitizer: its main loop hands data between its
// thread and the callers through lock-free queues and atomics of its own,
// which ThreadSanitizer cannot see, and it reports races between libpulse's
// own threads on libpulse's own memory. Reports with a frame inside libpulse
// are silenced. Our code under such frames (the callbacks) touches only what
// the loop's lock guards, and the worker's side takes the same lock.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-*.so\n"
         "race:libpulse.so.*\n";
}
#endif

PulseOpenResult OpenPulseWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                Handle deviceEvent) {
  return Open(Direction::kCapture, format, blockBytes, deviceEvent);
}

PulseOpenResult OpenPulseWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                 Handle deviceEvent) {
  return Open(Direction::kPlayback, format, blockBytes, deviceEvent);
}

}  // namespace livefir::audio
