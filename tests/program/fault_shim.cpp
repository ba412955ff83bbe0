// Faults for the ALSA transfers of a whole program: a library that the test
// preloads into livefir (LD_PRELOAD), which then finds these definitions of
// snd_pcm_readi and snd_pcm_writei ahead of libasound's own. They pass every
// call on to libasound unless a fault is due; the PCM plugins underneath and
// the backend's own code run as they always do.
//
// LIVEFIR_FAULTS lists the faults, separated by commas:
//
//   readi:EPIPE@10000,writei:ENODEV@36460+
//
// Each names the call (readi: capture, writei: playback), the error it
// returns instead of transferring (EPIPE, ESTRPIPE, ENODEV, EIO, EBADFD) and
// how many frames that call moves normally first. A fault fires once; with a
// trailing '+' it fires on every call from then on, as a device that has gone
// would. A transfer that would run past a due fault is cut short there, so
// the fault lands on its exact frame.
//
// LIVEFIR_FAULT_NOTIFY_FD names a descriptor to which one byte is written
// whenever a fault fires for the first time, so the test learns of it
// without polling.
//
// Each call is made by one thread only (a device's driver thread); nothing
// here allocates, locks or formats.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/real_symbol.h"

namespace {

enum Call { kRead, kWrite, kCalls };

struct Fault {
  Call call = kRead;
  long error = 0;
  std::uint64_t afterFrames = 0;
  bool persistent = false;
  std::atomic<bool> fired{false};
};

constexpr int kMaxFaults = 16;
Fault faults[kMaxFaults];
int faultCount = 0;
int notifyFd = -1;
std::atomic<std::uint64_t> moved[kCalls];

struct ErrorName {
  const char* name;
  long error;
};
constexpr ErrorName kErrors[] = {{"EPIPE", -EPIPE},
                                 {"ESTRPIPE", -ESTRPIPE},
                                 {"ENODEV", -ENODEV},
                                 {"EIO", -EIO},
                                 {"EBADFD", -EBADFD}};

// "call:ERROR@frames[+]" at text, up to the next comma; false if malformed.
bool ParseFault(const char* text, Fault& fault) {
  const char* colon = std::strchr(text, ':');
  const char* at = std::strchr(text, '@');
  if (colon == nullptr || at == nullptr || at < colon) return false;
  const auto callLength = static_cast<std::size_t>(colon - text);
  if (callLength == 5 && std::strncmp(text, "readi", 5) == 0) {
    fault.call = kRead;
  } else if (callLength == 6 && std::strncmp(text, "writei", 6) == 0) {
    fault.call = kWrite;
  } else {
    return false;
  }
  const auto nameLength = static_cast<std::size_t>(at - colon - 1);
  fault.error = 0;
  for (const ErrorName& e : kErrors) {
    if (std::strlen(e.name) == nameLength && std::strncmp(colon + 1, e.name, nameLength) == 0) {
      fault.error = e.error;
    }
  }
  if (fault.error == 0) return false;
  char* end = nullptr;
  fault.afterFrames = std::strtoull(at + 1, &end, 10);
  if (end == at + 1) return false;
  fault.persistent = *end == '+';
  return true;
}

__attribute__((constructor)) void ReadFaults() {
  if (const char* fd = std::getenv("LIVEFIR_FAULT_NOTIFY_FD")) notifyFd = std::atoi(fd);
  const char* list = std::getenv("LIVEFIR_FAULTS");
  for (const char* item = list; item != nullptr && *item != '\0' && faultCount < kMaxFaults;) {
    if (!ParseFault(item, faults[faultCount])) {
      static const char kMessage[] = "fault shim: malformed LIVEFIR_FAULTS\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      std::abort();
    }
    ++faultCount;
    item = std::strchr(item, ',');
    if (item != nullptr) ++item;
  }
}

void Notify() {
  if (notifyFd < 0) return;
  const char byte = 'f';
  [[maybe_unused]] const ssize_t written = write(notifyFd, &byte, 1);
}

// The error this transfer returns, or 0; else cuts size short of the next
// fault that is due.
long TakeFault(Call call, snd_pcm_uframes_t& size) {
  const std::uint64_t done = moved[call].load();
  for (int i = 0; i < faultCount; ++i) {
    Fault& fault = faults[i];
    if (fault.call != call) continue;
    if (done >= fault.afterFrames) {
      if (fault.persistent) {
        if (!fault.fired.exchange(true)) Notify();
        return fault.error;
      }
      if (!fault.fired.exchange(true)) {
        Notify();
        return fault.error;
      }
      continue;
    }
    size = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(size, fault.afterFrames - done));
  }
  return 0;
}

snd_pcm_sframes_t Counted(Call call, snd_pcm_sframes_t result) {
  if (result > 0) moved[call].fetch_add(static_cast<std::uint64_t>(result));
  return result;
}

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t)>(
          "snd_pcm_readi");
  if (const long error = TakeFault(kRead, size); error != 0) return error;
  return Counted(kRead, real(pcm, buffer, size));
}

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
  static const auto real =
      livefir::test::RealSymbol<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>(
          "snd_pcm_writei");
  if (const long error = TakeFault(kWrite, size); error != 0) return error;
  return Counted(kWrite, real(pcm, buffer, size));
}
