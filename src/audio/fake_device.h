// A fake audio device for tests: the device layer of wave_device.h without
// hardware, driven by the test.
//
// Capture buffers are filled from a generator of sequence-stamped samples, so
// that any loss, repetition or reordering shows in what comes out; every
// played buffer is recorded. Buffers are finished in the order they were
// handed over, either by the test (Complete) or, in automatic mode, by a
// driver thread as soon as they arrive, optionally with jitter and with
// several completions bunched under one notification.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave_device.h"

namespace livefir::audio::fake {

enum class Direction { kCapture = 0, kPlayback = 1 };

// The i-th sample of the capture stream (interleaved, counted from 0).
using Generator = std::int16_t (*)(std::uint64_t index);

// Receives the samples of one finished playback buffer.
using PlayedSink = void (*)(const std::int16_t* samples, std::size_t count, void* context);

// Default generator: a hash of the index, so that no two nearby samples
// repeat and the stream cannot be mistaken for a shifted copy of itself; in
// 14 bits, so that the filtered stream stays clear of clamping.
std::int16_t StampedSample(std::uint64_t index);

// What Reset does.
enum class ResetBehaviour {
  kStops,    // stops at once, as a device should
  kHangs,    // blocks until FakeAudio::ReleaseStalled: a driver stuck in a
             // library call, on a backend that does not bound the wait
  kGivesUp,  // returns at once without stopping and reports HasStalled: a
             // backend that bounds the wait
};

struct Options {
  bool failOpenIn = false;
  bool failOpenOut = false;
  // Automatic mode, per direction: a driver thread finishes every buffer as
  // soon as it is handed over (capture: once started). Otherwise the test
  // calls Complete.
  bool automaticCapture = false;
  bool automaticPlayback = false;
  // Automatic mode: 0 for none, else the seed of random delays (up to
  // maxDelayMicros) before each completion and of random bunching.
  std::uint32_t jitterSeed = 0;
  std::uint32_t maxDelayMicros = 200;
  // Automatic mode: finish up to this many buffers under one notification.
  std::uint32_t maxBunch = 1;
  Generator generator = StampedSample;
  // Null: every finished playback buffer is recorded for Played(). Set: it is
  // handed to the sink instead, so that a run too long to keep in memory can
  // be checked as it goes; Played() and WaitForPlayed() then see nothing. The
  // sink runs on the thread that finishes the buffer, with the fake's lock
  // held: it must not call into FakeAudio or a FakeDevice, and the devices
  // stand still while it runs.
  PlayedSink playedSink = nullptr;
  void* playedContext = nullptr;
  // False leaves the entry of every buffer handed over ("in:add 0") out of
  // Calls(), so that the log of a long run stays small.
  bool logBufferCalls = true;
  // What XrunCount reports, per direction: over- and underruns the fake
  // pretends to have recovered from.
  std::uint64_t xrunsIn = 0;
  std::uint64_t xrunsOut = 0;
  // What Reset does, per direction.
  ResetBehaviour resetIn = ResetBehaviour::kStops;
  ResetBehaviour resetOut = ResetBehaviour::kStops;
};

class FakeDevice;

// The process-wide registry of fake devices and what they did. Any thread.
class FakeAudio {
 public:
  // Forgets every recording and applies options to the devices opened from
  // now on. Only while no fake device is open.
  static void Reset(const Options& options = {});
  static Options CurrentOptions();

  // The open device of that direction, or null.
  static FakeDevice* Device(Direction direction);
  // Blocks until a device of that direction is open and has at least count
  // buffers waiting; returns it.
  static FakeDevice& WaitForQueued(Direction direction, std::size_t count);

  // Every sample of every playback buffer finished so far, in order.
  static std::vector<std::int16_t> Played();
  // Blocks until at least count samples have been played.
  static void WaitForPlayed(std::size_t count);
  // Samples the capture device has generated so far.
  static std::uint64_t CapturedSamples();
  // The calls made on the devices, in order, e.g. "in:open", "out:add 1",
  // "in:start", "in:reset", "out:close". Opens that failed read "in:open
  // failed".
  static std::vector<std::string> Calls();
  // Blocks until the log holds a call equal to entry.
  static void WaitForCall(const std::string& entry);

  // Fail and SignalSpurious (below) on the open device of that direction;
  // nothing when none is open. Unlike a call through Device(), safe while the
  // program may be closing that device. True when a device was open.
  static bool Fail(Direction direction);
  static bool SignalSpurious(Direction direction);
  // The event the device of that direction was last opened with, or null
  // when none has been opened since Reset. Lock-free: a kernel hook may ask.
  static platform::Handle DeviceEvent(Direction direction);
  // Lets every Reset held by ResetBehaviour::kHangs go on, now and from now
  // on, and makes the devices that gave up stop: they reset as usual and no
  // longer report HasStalled.
  static void ReleaseStalled();
};

class FakeDevice final : public WaveDevice {
 public:
  FakeDevice(Direction direction, const WAVEFORMATEX& format, std::uint32_t blockBytes,
             platform::Handle deviceEvent, const Options& options);
  ~FakeDevice() override;

  void AddBuffer(WAVEHDR& header) override;
  void Start() override;
  void Reset() override;
  bool HasFailed() const override;
  bool HasStalled() const override;
  std::uint64_t XrunCount() const override;

  // --- Test controls, any thread ---
  // The block the device was given at open.
  std::uint32_t BlockBytes() const { return blockBytes; }
  // Buffers waiting at the device.
  std::size_t Queued() const;
  // Finishes the count oldest buffers (capture: fills them from the
  // generator; playback: records them), then sets the event once. With
  // bytes below the buffer size, a capture buffer is filled only that far.
  // Returns how many were finished.
  std::size_t Complete(std::size_t count, std::uint32_t bytes = UINT32_MAX);
  // Marks the device failed and sets the event without finishing a buffer,
  // as a device that was unplugged does.
  void Fail();
  // Sets the event without finishing a buffer and without failing.
  void SignalSpurious();

 private:
  friend class FakeAudio;
  // Finishes the oldest buffer; with the registry's lock held.
  void FinishOldest(std::uint32_t bytes);
  void Log(const std::string& what);
  void DriverLoop();

  const Direction direction;
  const std::uint32_t blockBytes;
  const platform::Handle deviceEvent;
  const Options options;
  // Guarded by the registry's one lock, which every fake device shares.
  std::deque<WAVEHDR*> queued;
  bool started = false;
  bool failed = false;
  bool stalled = false;
  bool closing = false;
  std::thread driver;
};

}  // namespace livefir::audio::fake
