#include "pending_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace livefir::file {

namespace {

// The name the signal handler removes. Written only while no handler can
// see it (pendingArmed is 0), read by the handler.
char pendingName[4096];
volatile std::sig_atomic_t pendingArmed = 0;

// The signals whose handler below is installed; blocked while the
// temporary file comes into being.
sigset_t caughtSignals;

extern "C" void RemovePendingAndDie(int signal) {
  if (pendingArmed != 0) unlink(pendingName);
  // Die of the same signal, so that the caller sees how the run ended:
  // raised again with the default action, it is delivered as soon as this
  // handler returns (a fault, by executing the faulting instruction again).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Every signal whose default action ends the process, except SIGKILL and
// SIGSTOP (which cannot be caught) and SIGXFSZ (which the tool ignores, so
// that an oversized file is an ordinary write error).
void ForEachFatalSignal(void (*apply)(int)) {
  static constexpr int kFatal[] = {
    SIGHUP,
    SIGINT,
    SIGQUIT,
    SIGILL,
    SIGTRAP,
    SIGABRT,
    SIGBUS,
    SIGFPE,
    SIGUSR1,
    SIGSEGV,
    SIGUSR2,
    SIGPIPE,
    SIGALRM,
    SIGTERM,
    SIGXCPU,
    SIGVTALRM,
    SIGPROF,
    SIGIO,
    SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
  };
  for (int signal : kFatal) apply(signal);
#if defined(SIGRTMIN)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) apply(signal);
#endif
}

void CatchFatalSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  sigemptyset(&caughtSignals);
  ForEachFatalSignal([](int signal) {
    // A signal the caller chose to ignore (nohup, a background job) stays
    // ignored, and one that already has a handler (a sanitizer's, which
    // reports a crash) keeps it.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) sigaddset(&caughtSignals, signal);
  });
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Gives the new file the permission bits of the regular file it replaces
// and, where the user may set them, its owner and group; a file that
// replaces nothing gets what a new file gets (0666 less the umask). False
// when the permission bits cannot be set.
bool InheritIdentity(int fd, const std::string& destination) {
  struct stat existing {};
  if (stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // Only root may give a file away; anyone may keep a group of their own.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // The group stays the user's own; the bits below still apply.
    }
    return fchmod(fd, existing.st_mode & 0777) == 0;
  }
  // Reading the umask means setting it; no other thread creates files
  // while the output is being created.
  const mode_t mask = umask(0);
  umask(mask);
  return fchmod(fd, 0666 & ~mask) == 0;
}

// Linux frees the descriptor even when close reports EINTR, so close is
// never retried: a retry could close a descriptor opened in between.
int CloseOnce(int fd) { return close(fd); }

}  // namespace

bool FinalTarget(const std::string& path, std::string& target, std::string& error) {
  // As the kernel does: at most 40 links in a row.
  constexpr int kMaxLinks = 40;
  target = path;
  for (int links = 0;; ++links) {
    char contents[4096];
    const ssize_t length = readlink(target.c_str(), contents, sizeof contents);
    if (length < 0) {
      // Not a link (EINVAL), or nothing there yet (ENOENT): the file itself.
      if (errno == EINVAL || errno == ENOENT) return true;
      error = std::strerror(errno);
      return false;
    }
    if (links == kMaxLinks || static_cast<std::size_t>(length) == sizeof contents) {
      error = std::strerror(links == kMaxLinks ? ELOOP : ENAMETOOLONG);
      return false;
    }
    const std::string link(contents, static_cast<std::size_t>(length));
    target = link.front() == '/' ? link : DirectoryOf(target) + "/" + link;
  }
}

PendingFile::~PendingFile() { Discard(); }

bool PendingFile::Create(const std::string& destinationPath, std::string& error) {
  Discard();
  CatchFatalSignals();
  destination = destinationPath;
  std::string name = DirectoryOf(destination) + "/.livefir-file-XXXXXX";
  if (name.size() >= sizeof pendingName) {
    error = std::strerror(ENAMETOOLONG);
    return false;
  }
  // The caught signals wait while the file comes into being, so that the
  // handler knows its name from the moment it exists.
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &caughtSignals, &previous);
  // mkstemp creates the file with O_CREAT | O_EXCL, mode 0600.
  const int fd = mkstemp(name.data());
  const int createError = errno;
  if (fd >= 0) {
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    pendingArmed = 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    error = std::strerror(createError);
    return false;
  }
  temporary = name;
  descriptor = fd;
  if (!InheritIdentity(fd, destination)) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  return true;
}

bool PendingFile::Commit(std::string& error) {
  if (descriptor < 0) {
    error = std::strerror(EBADF);
    return false;
  }
  if (fsync(descriptor) != 0) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  const int closed = CloseOnce(descriptor);
  descriptor = -1;
  if (closed != 0 && errno != EINTR) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  pendingArmed = 0;
  temporary.clear();
  // Make the rename itself durable. Some file systems cannot sync a
  // directory; the data is safe either way.
  const int directory = open(DirectoryOf(destination).c_str(), O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    fsync(directory);
    CloseOnce(directory);
  }
  return true;
}

void PendingFile::StartWriteback() {
#if defined(__linux__)
  if (descriptor >= 0) sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void PendingFile::StartWriteback(std::uint64_t offset, std::uint64_t bytes) {
#if defined(__linux__)
  if (descriptor >= 0) {
    sync_file_range(descriptor, static_cast<off64_t>(offset), static_cast<off64_t>(bytes),
                    SYNC_FILE_RANGE_WRITE);
  }
#else
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

void PendingFile::Discard() {
  if (descriptor >= 0) {
    CloseOnce(descriptor);
    descriptor = -1;
  }
  if (!temporary.empty()) {
    unlink(temporary.c_str());
    pendingArmed = 0;
    temporary.clear();
  }
}

}  // namespace livefir::file
