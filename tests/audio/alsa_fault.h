// Faults injected into the ALSA calls that the device backend makes, so that
// a test can show what the backend does with an xrun, a suspend, a lost
// device or a recovery that fails.
//
// alsa_fault.cpp defines snd_pcm_readi, snd_pcm_writei, snd_pcm_prepare,
// snd_pcm_resume, snd_pcm_avail_update, snd_pcm_poll_descriptors_revents and
// snd_pcm_state in the test executable itself. The backend, linked
// statically into it, calls these; they pass every call on to libasound's own
// functions unless a fault is armed, so the PCM plugins underneath behave as
// they always do.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace livefir::test::alsa {

struct TransferFault {
  // The error (negative errno) that one read or write returns instead of
  // transferring; 0 for none.
  long error = 0;
  // Frames that are transferred normally before the faulty call.
  std::uint64_t afterFrames = 0;
  // snd_pcm_prepare and snd_pcm_resume fail from the fault on, so an xrun
  // or a suspend cannot be recovered.
  bool recoverFails = false;
};

// Errors that the PCM's descriptors report to poll(), as a device that was
// unplugged (POLLHUP, state DISCONNECTED) or a plugin that reports an xrun
// only through the state (POLLERR, state XRUN) does. Once afterFrames frames
// have been moved, the PCM has no frames and no room (snd_pcm_avail_update
// reports 0), so the driver thread waits in poll(); the next revents it asks
// for carry the fault's, and snd_pcm_state then reports the fault's state.
// A fault fires once and the PCM is itself again; a persistent one stays.
struct PollFault {
  unsigned short revents = 0;  // added to the descriptors' own
  int state = 0;               // an snd_pcm_state_t
  std::uint64_t afterFrames = 0;
  bool persistent = false;
};

// Any thread; takes effect for the calls that follow. The fault fires once.
void ArmTransferFault(const TransferFault& fault);
void ArmPollFault(const PollFault& fault);
// Whether the armed poll fault has fired.
bool PollFaultFired();
// Disarms every fault and restarts the frame count.
void ClearFaults();
// Whether the armed transfer fault has fired.
bool TransferFaultFired();
// Sets event once the reads and writes since the last ClearFaults have moved
// at least frames frames: lets a test wait for the driver thread to have got
// that far. Any thread.
void SetEventAfterFrames(std::uint64_t frames, platform::Handle event);

}  // namespace livefir::test::alsa
