// The audio device layer on Windows: waveIn and waveOut on WAVE_MAPPER, the
// system's default devices, with completion signalled through the device
// event (CALLBACK_EVENT).
//
// The layer adds almost nothing: the driver does the work and keeps the
// order. Our WAVEHDR has the Win32 record's fields in the Win32 order, and on
// 32-bit Windows every field is four bytes, so the two are the same record
// (checked below, field by field): headers are handed to the driver as they
// are, and the driver's WHDR_DONE lands in our dwFlags. The device event is a
// kernel-layer event, whose Handle on Windows is its Win32 HANDLE.
//
// A call that reports that the device is gone (its driver unloaded, the
// device unplugged) marks the device failed for good and sets the device
// event, so that a worker waiting for a completion wakes and winds down.
// Other errors are left to the worker, which tests none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "audio/backend_support.h"
#include "audio/wave_device.h"

namespace {
// <mmsystem.h> defines these names as macros; read ours before it is included.
constexpr std::uint32_t kOurDoneFlag = livefir::audio::WHDR_DONE;
constexpr std::uint16_t kOurPcmTag = livefir::audio::WAVE_FORMAT_PCM;
}  // namespace

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <mmsystem.h>

#include <atomic>

namespace livefir::audio {

static_assert(kOurDoneFlag == WHDR_DONE && kOurPcmTag == WAVE_FORMAT_PCM);
// The Win32 record is declared packed; every field of it is naturally aligned
// all the same, and ours is at least as aligned.
static_assert(sizeof(WAVEHDR) == sizeof(::WAVEHDR) && alignof(WAVEHDR) >= alignof(::WAVEHDR));
static_assert(offsetof(WAVEHDR, lpData) == offsetof(::WAVEHDR, lpData));
static_assert(offsetof(WAVEHDR, dwBufferLength) == offsetof(::WAVEHDR, dwBufferLength));
static_assert(offsetof(WAVEHDR, dwBytesRecorded) == offsetof(::WAVEHDR, dwBytesRecorded));
static_assert(offsetof(WAVEHDR, dwUser) == offsetof(::WAVEHDR, dwUser));
static_assert(offsetof(WAVEHDR, dwFlags) == offsetof(::WAVEHDR, dwFlags));
static_assert(offsetof(WAVEHDR, dwLoops) == offsetof(::WAVEHDR, dwLoops));
static_assert(offsetof(WAVEHDR, lpNext) == offsetof(::WAVEHDR, lpNext));
static_assert(offsetof(WAVEHDR, reserved) == offsetof(::WAVEHDR, reserved));
static_assert(sizeof(WAVEHDR::dwFlags) == sizeof(::WAVEHDR::dwFlags));
// The driver writes dwFlags as a plain DWORD.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(WAVEFORMATEX) == sizeof(::WAVEFORMATEX));

namespace {

using platform::Handle;

constexpr UINT kHeaderSize = sizeof(::WAVEHDR);

::WAVEHDR* Native(WAVEHDR& header) { return reinterpret_cast<::WAVEHDR*>(&header); }

// The calls of one direction, under common names.
struct WaveInCalls {
  using Device = HWAVEIN;
  static MMRESULT Open(Device* device, const ::WAVEFORMATEX* format, HANDLE event) {
    return ::waveInOpen(device, WAVE_MAPPER, format, reinterpret_cast<DWORD_PTR>(event), 0,
                        CALLBACK_EVENT);
  }
  static MMRESULT Prepare(Device d, ::WAVEHDR* h) {
    return ::waveInPrepareHeader(d, h, kHeaderSize);
  }
  static MMRESULT Unprepare(Device d, ::WAVEHDR* h) {
    return ::waveInUnprepareHeader(d, h, kHeaderSize);
  }
  static MMRESULT Add(Device d, ::WAVEHDR* h) { return ::waveInAddBuffer(d, h, kHeaderSize); }
  static MMRESULT Start(Device d) { return ::waveInStart(d); }
  static MMRESULT Reset(Device d) { return ::waveInReset(d); }
  static MMRESULT Close(Device d) { return ::waveInClose(d); }
};

struct WaveOutCalls {
  using Device = HWAVEOUT;
  static MMRESULT Open(Device* device, const ::WAVEFORMATEX* format, HANDLE event) {
    return ::waveOutOpen(device, WAVE_MAPPER, format, reinterpret_cast<DWORD_PTR>(event), 0,
                         CALLBACK_EVENT);
  }
  static MMRESULT Prepare(Device d, ::WAVEHDR* h) {
    return ::waveOutPrepareHeader(d, h, kHeaderSize);
  }
  static MMRESULT Unprepare(Device d, ::WAVEHDR* h) {
    return ::waveOutUnprepareHeader(d, h, kHeaderSize);
  }
  static MMRESULT Add(Device d, ::WAVEHDR* h) { return ::waveOutWrite(d, h, kHeaderSize); }
  // Output begins with the first write.
  static MMRESULT Start(Device) { return MMSYSERR_NOERROR; }
  static MMRESULT Reset(Device d) { return ::waveOutReset(d); }
  static MMRESULT Close(Device d) { return ::waveOutClose(d); }
};

// Results after which the device will never work again.
bool MeansDeviceGone(MMRESULT result) {
  return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE ||
         result == MMSYSERR_BADDEVICEID;
}

template <typename Calls>
class WinmmDevice final : public WaveDevice {
 public:
  WinmmDevice(typename Calls::Device device, HANDLE deviceEvent)
      : device(device), deviceEvent(deviceEvent) {}
  WinmmDevice(const WinmmDevice&) = delete;
  WinmmDevice& operator=(const WinmmDevice&) = delete;

  ~WinmmDevice() override {
    // Every buffer comes back first: a device with buffers still queued
    // cannot be closed, nor can their headers be unprepared.
    Calls::Reset(device);
    for (std::size_t i = 0; i < preparedCount; ++i) Calls::Unprepare(device, prepared[i]);
    Calls::Close(device);
  }

  void PrepareHeader(WAVEHDR& header) override {
    if (Note(Calls::Prepare(device, Native(header)))) Remember(Native(header));
  }

  void UnprepareHeader(WAVEHDR& header) override {
    if (Note(Calls::Unprepare(device, Native(header)))) Forget(Native(header));
  }

  void AddBuffer(WAVEHDR& header) override { Note(Calls::Add(device, Native(header))); }
  void Start() override { Note(Calls::Start(device)); }
  void Reset() override { Note(Calls::Reset(device)); }
  bool HasFailed() const override { return failed.load(std::memory_order_acquire); }

 private:
  // Returns whether the call succeeded. The first result that means the
  // device is gone marks it failed, then wakes the worker.
  bool Note(MMRESULT result) {
    if (result == MMSYSERR_NOERROR) return true;
    if (MeansDeviceGone(result) && !failed.exchange(true, std::memory_order_acq_rel)) {
      ::SetEvent(deviceEvent);
    }
    return false;
  }

  // The headers prepared and not yet unprepared, so that closing can
  // unprepare them. A worker keeps a handful; fixed room, as nothing here
  // may allocate.
  void Remember(::WAVEHDR* header) {
    for (std::size_t i = 0; i < preparedCount; ++i) {
      if (prepared[i] == header) return;
    }
    if (preparedCount < kMaxPrepared) prepared[preparedCount++] = header;
  }

  void Forget(::WAVEHDR* header) {
    for (std::size_t i = 0; i < preparedCount; ++i) {
      if (prepared[i] != header) continue;
      prepared[i] = prepared[--preparedCount];
      return;
    }
  }

  static constexpr std::size_t kMaxPrepared = 64;

  const typename Calls::Device device;
  const HANDLE deviceEvent;
  std::atomic<bool> failed{false};
  ::WAVEHDR* prepared[kMaxPrepared] = {};
  std::size_t preparedCount = 0;
};

template <typename Calls>
std::unique_ptr<WaveDevice> Open(const WAVEFORMATEX& format, Handle deviceEvent) {
  // The workers move 16-bit PCM only; anything else is a format the device
  // cannot be opened in.
  if (!IsPcm16(format)) return nullptr;
  ::WAVEFORMATEX native{};
  native.wFormatTag = format.wFormatTag;
  native.nChannels = format.nChannels;
  native.nSamplesPerSec = format.nSamplesPerSec;
  native.nAvgBytesPerSec = format.nAvgBytesPerSec;
  native.nBlockAlign = format.nBlockAlign;
  native.wBitsPerSample = format.wBitsPerSample;
  native.cbSize = format.cbSize;

  const auto event = reinterpret_cast<HANDLE>(deviceEvent);
  typename Calls::Device device = nullptr;
  if (Calls::Open(&device, &native, event) != MMSYSERR_NOERROR) return nullptr;
  std::unique_ptr<WaveDevice> opened(new (std::nothrow) WinmmDevice<Calls>(device, event));
  if (opened == nullptr) Calls::Close(device);
  return opened;
}

}  // namespace

// waveIn/waveOut take whatever buffers they are given: the block sizes
// nothing of the driver's.
std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, std::uint32_t,
                                       Handle deviceEvent) {
  return Open<WaveInCalls>(format, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, std::uint32_t,
                                        Handle deviceEvent) {
  return Open<WaveOutCalls>(format, deviceEvent);
}

}  // namespace livefir::audio
