#include "audio/alsa_fault.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/real_symbol.h"

namespace livefir::test::alsa {

namespace {

std::atomic<long> armedError{0};
std::atomic<std::uint64_t> armedAfter{0};
std::atomic<bool> recoverFails{false};
std::atomic<bool> fired{false};
std::atomic<std::uint64_t> transferred{0};
std::atomic<std::uint64_t> notifyAfter{0};
std::atomic<livefir::platform::Handle> notifyEvent{nullptr};

// The poll fault: armed, then active once the frames are moved (the PCM
// shows no frames and no room), fired once revents carried it, and spent
// once snd_pcm_state has reported its state after that (unless persistent).
enum PollStage { kPollIdle, kPollArmed, kPollActive, kPollFired };
std::atomic<int> pollStage{kPollIdle};
std::atomic<unsigned short> pollRevents{0};
std::atomic<int> pollState{0};
std::atomic<std::uint64_t> pollAfter{0};
std::atomic<bool> pollPersistent{false};
std::atomic<bool> pollFired{false};

// Whether the PCM now looks as the poll fault has it.
bool PollFaultActive() {
  int stage = pollStage.load();
  if (stage == kPollArmed && transferred.load() >= pollAfter.load()) {
    pollStage.compare_exchange_strong(stage, kPollActive);
  }
  stage = pollStage.load();
  return stage == kPollActive || stage == kPollFired;
}

// The error to return instead of this transfer, or 0.
long TakeFault() {
  const long error = armedError.load();
  if (error == 0 || transferred.load() < armedAfter.load()) return 0;
  long expected = error;
  if (!armedError.compare_exchange_strong(expected, 0)) return 0;
  fired.store(true);
  return error;
}

// Passes the count of a transfer through, counting what was moved.
snd_pcm_sframes_t Count(snd_pcm_sframes_t result) {
  if (result <= 0) return result;
  const std::uint64_t total = transferred.fetch_add(static_cast<std::uint64_t>(result)) +
                              static_cast<std::uint64_t>(result);
  if (total >= notifyAfter.load()) {
    if (const auto event = notifyEvent.exchange(nullptr)) livefir::platform::SetEvent(event);
  }
  return result;
}

// Keeps a transfer from moving past the point where the fault is due, so the
// fault lands exactly after afterFrames frames.
snd_pcm_uframes_t Limit(snd_pcm_uframes_t size) {
  if (armedError.load() == 0) return size;
  const std::uint64_t done = transferred.load();
  const std::uint64_t after = armedAfter.load();
  if (done >= after) return size;
  return static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(size, after - done));
}

}  // namespace

void ArmTransferFault(const TransferFault& fault) {
  fired.store(false);
  transferred.store(0);
  armedAfter.store(fault.afterFrames);
  recoverFails.store(fault.recoverFails);
  armedError.store(fault.error);
}

void ArmPollFault(const PollFault& fault) {
  pollFired.store(false);
  transferred.store(0);
  pollRevents.store(fault.revents);
  pollState.store(fault.state);
  pollAfter.store(fault.afterFrames);
  pollPersistent.store(fault.persistent);
  pollStage.store(kPollArmed);
}

bool PollFaultFired() { return pollFired.load(); }

void ClearFaults() {
  pollStage.store(kPollIdle);
  pollFired.store(false);
  notifyEvent.store(nullptr);
  armedError.store(0);
  recoverFails.store(false);
  fired.store(false);
  transferred.store(0);
}

bool TransferFaultFired() { return fired.load(); }

void SetEventAfterFrames(std::uint64_t frames, livefir::platform::Handle event) {
  notifyAfter.store(frames);
  notifyEvent.store(event);
  if (transferred.load() >= frames) {
    if (const auto pending = notifyEvent.exchange(nullptr)) livefir::platform::SetEvent(pending);
  }
}

}  // namespace livefir::test::alsa

namespace fault = livefir::test::alsa;

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t)>(
          "snd_pcm_readi");
  if (const long error = fault::TakeFault(); error != 0) return error;
  return fault::Count(real(pcm, buffer, fault::Limit(size)));
}

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>(
          "snd_pcm_writei");
  if (const long error = fault::TakeFault(); error != 0) return error;
  return fault::Count(real(pcm, buffer, fault::Limit(size)));
}

extern "C" int snd_pcm_prepare(snd_pcm_t* pcm) {
  static const auto real = livefir::test::RealSymbol<int (*)(snd_pcm_t*)>("snd_pcm_prepare");
  if (fault::recoverFails.load() && fault::fired.load()) return -EIO;
  return real(pcm);
}

extern "C" int snd_pcm_resume(snd_pcm_t* pcm) {
  static const auto real = livefir::test::RealSymbol<int (*)(snd_pcm_t*)>("snd_pcm_resume");
  if (fault::recoverFails.load() && fault::fired.load()) return -ENOSYS;
  return real(pcm);
}

extern "C" snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_sframes_t (*)(snd_pcm_t*)>("snd_pcm_avail_update");
  if (fault::PollFaultActive() &&
      (fault::pollStage.load() == fault::kPollActive || fault::pollPersistent.load())) {
    return 0;
  }
  return real(pcm);
}

extern "C" int snd_pcm_poll_descriptors_revents(snd_pcm_t* pcm, struct pollfd* pfds,
                                                unsigned int nfds, unsigned short* revents) {
  static const auto real =
      livefir::test::RealSymbol<int (*)(snd_pcm_t*, struct pollfd*, unsigned int, unsigned short*)>(
          "snd_pcm_poll_descriptors_revents");
  const int result = real(pcm, pfds, nfds, revents);
  if (result < 0 || !fault::PollFaultActive()) return result;
  *revents = static_cast<unsigned short>(*revents | fault::pollRevents.load());
  int active = fault::kPollActive;
  fault::pollStage.compare_exchange_strong(active, fault::kPollFired);
  fault::pollFired.store(true);
  return result;
}

extern "C" snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_state_t (*)(snd_pcm_t*)>("snd_pcm_state");
  int fired = fault::kPollFired;
  if (fault::pollStage.load() != fault::kPollFired) return real(pcm);
  const auto state = static_cast<snd_pcm_state_t>(fault::pollState.load());
  if (!fault::pollPersistent.load())
    fault::pollStage.compare_exchange_strong(fired, fault::kPollIdle);
  return state;
}
