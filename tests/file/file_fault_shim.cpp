// Faults for livefir-file's own file operations: a library that the tests
// preload into the tool (LD_PRELOAD), which then finds these definitions of
// fsync, close, rename and read ahead of the C library's. They pass every
// call on unless a fault is due, so the tool and libsndfile underneath run as
// they always do.
//
// LIVEFIR_FILE_FAULT names one fault:
//
//   fsync        fsync of a file open for writing fails
//   close        close of a descriptor open for writing fails (after closing
//                it, as Linux does)
//   rename       every rename fails
//   read@BYTES   a read of a descriptor open only for reading fails once
//                BYTES bytes have been read through such descriptors
//
// Each fails with EIO. The tool's calls come from its main thread and its
// writer thread; the fault's state is atomic.
// This file defines read itself: fortified headers would define it too (as
// an inline wrapper, with Clang), and the shim checks nothing of its own.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/real_symbol.h"

namespace {

enum class Fault { kNone, kFsync, kClose, kRename, kRead };

Fault fault = Fault::kNone;
std::uint64_t readBudget = 0;
std::atomic<std::uint64_t> bytesRead{0};

__attribute__((constructor)) void ReadFault() {
  const char* text = std::getenv("LIVEFIR_FILE_FAULT");
  if (text == nullptr || *text == '\0') return;
  if (std::strcmp(text, "fsync") == 0) {
    fault = Fault::kFsync;
  } else if (std::strcmp(text, "close") == 0) {
    fault = Fault::kClose;
  } else if (std::strcmp(text, "rename") == 0) {
    fault = Fault::kRename;
  } else if (std::strncmp(text, "read@", 5) == 0) {
    fault = Fault::kRead;
    readBudget = std::strtoull(text + 5, nullptr, 10);
  } else {
    static const char kMessage[] = "file fault shim: malformed LIVEFIR_FILE_FAULT\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
}

int AccessMode(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : (flags & O_ACCMODE);
}

bool Writable(int fd) {
  const int mode = AccessMode(fd);
  return mode == O_WRONLY || mode == O_RDWR;
}

template <typename Function>
Function Real(const char* name) {
  static const Function function = livefir::testing_support::RealSymbol<Function>(name);
  return function;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  if (fault == Fault::kFsync && Writable(fd)) {
    errno = EIO;
    return -1;
  }
  return Real<int (*)(int)>("fsync")(fd);
}

int close(int fd) {
  const bool fails = fault == Fault::kClose && Writable(fd);
  const int result = Real<int (*)(int)>("close")(fd);
  if (fails) {
    errno = EIO;
    return -1;
  }
  return result;
}

int rename(const char* from, const char* to) {
  if (fault == Fault::kRename) {
    errno = EIO;
    return -1;
  }
  return Real<int (*)(const char*, const char*)>("rename")(from, to);
}

ssize_t read(int fd, void* buffer, size_t size) {
  const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  if (fault != Fault::kRead || AccessMode(fd) != O_RDONLY) return real(fd, buffer, size);
  const std::uint64_t before = bytesRead.load();
  if (before >= readBudget) {
    errno = EIO;
    return -1;
  }
  // Up to the fault and no further, so that it lands on its exact byte.
  const auto room = static_cast<size_t>(std::min<std::uint64_t>(size, readBudget - before));
  const ssize_t got = real(fd, buffer, room);
  if (got > 0) bytesRead.fetch_add(static_cast<std::uint64_t>(got));
  return got;
}

}  // extern "C"
