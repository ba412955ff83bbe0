// Faults for livefir-file's own file operations: a library that the tests
// preload into the tool (LD_PRELOAD), which then finds these definitions of
// fsync, close, rename, read, pread and pthread_create ahead of the C
// library's. They pass every
// call on unless a fault is due, so the tool and libsndfile underneath run as
// they always do.
//
// LIVEFIR_FILE_FAULT names one fault:
//
//   fsync        fsync of a file open for writing fails
//   close        close of a descriptor open for writing fails (after closing
//                it, as Linux does)
//   rename       every rename fails
//   read@BYTES   a read or pread of a descriptor open only for reading
//                fails once BYTES bytes have been read through such
//                descriptors
//   stall@BYTES  such a read waits for a signal, for ever, once BYTES bytes
//                have been read: the run stops half-way, for a signal to
//                end it
//   threads@N    pthread_create fails (EAGAIN) once N threads have been
//                created
//
// The others fail with EIO. The tool's calls come from all of its
// threads; the fault's state is atomic.
// This file defines read itself: fortified headers would define it too (as
// an inline wrapper, with Clang), and the shim checks nothing of its own.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <pthread.h>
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

enum class Fault { kNone, kFsync, kClose, kRename, kRead, kStall, kThreads };

Fault fault = Fault::kNone;
std::uint64_t readBudget = 0;
std::atomic<std::uint64_t> bytesRead{0};
std::atomic<std::uint64_t> threadsLeft{0};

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
  } else if (std::strncmp(text, "stall@", 6) == 0) {
    fault = Fault::kStall;
    readBudget = std::strtoull(text + 6, nullptr, 10);
  } else if (std::strncmp(text, "threads@", 8) == 0) {
    fault = Fault::kThreads;
    threadsLeft = std::strtoull(text + 8, nullptr, 10);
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
  static const Function function = livefir::test::RealSymbol<Function>(name);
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

// How much of a read of `size` bytes may go ahead: all of it when no read
// fault is set or fd is not open only for reading; else up to the fault and
// no further, so that it lands on its exact byte, and 0 once it is due (a
// stall then waits here).
size_t ReadRoom(int fd, size_t size) {
  if ((fault != Fault::kRead && fault != Fault::kStall) || AccessMode(fd) != O_RDONLY) return size;
  const std::uint64_t before = bytesRead.load();
  if (before >= readBudget) {
    if (fault == Fault::kStall) {
      for (;;) pause();
    }
    return 0;
  }
  return static_cast<size_t>(std::min<std::uint64_t>(size, readBudget - before));
}

ssize_t read(int fd, void* buffer, size_t size) {
  const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  const size_t room = ReadRoom(fd, size);
  if (room == 0 && size > 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = real(fd, buffer, room);
  if (got > 0) bytesRead.fetch_add(static_cast<std::uint64_t>(got));
  return got;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  const auto real = Real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  const size_t room = ReadRoom(fd, size);
  if (room == 0 && size > 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = real(fd, buffer, room, offset);
  if (got > 0) bytesRead.fetch_add(static_cast<std::uint64_t>(got));
  return got;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                   void* argument) {
  if (fault == Fault::kThreads) {
    std::uint64_t left = threadsLeft.load();
    do {
      if (left == 0) return EAGAIN;
    } while (!threadsLeft.compare_exchange_weak(left, left - 1));
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  return Real<Create>("pthread_create")(thread, attributes, body, argument);
}

}  // extern "C"
