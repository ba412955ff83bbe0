#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace livefir::file {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The name the signal handler removes. Written only while no handler can
// see it (pendingArmed is 0), read by the handler.
char pendingName[4096];
volatile std::sig_atomic_t pendingArmed = 0;

extern "C" void RemovePendingAndDie(int signal) {
  if (pendingArmed != 0) unlink(pendingName);
  // Die of the same signal, so that the caller sees how the run ended.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void CatchTerminationSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kTerminationSignals) {
    // A signal the caller chose to ignore (nohup, a background job) stays
    // ignored.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t NewFileMode(const std::string& destination) {
  struct stat existing {};
  if (stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    return existing.st_mode & 0777;
  }
  // Reading the umask means setting it; no other thread creates files
  // while the output is being created.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Linux frees the descriptor even when close reports EINTR, so close is
// never retried: a retry could close a descriptor opened in between.
int CloseOnce(int fd) { return close(fd); }

}  // namespace

PendingFile::~PendingFile() { Discard(); }

bool PendingFile::Create(const std::string& destinationPath, std::string& error) {
  Discard();
  CatchTerminationSignals();
  destination = destinationPath;
  std::string name = DirectoryOf(destination) + "/.livefir-file-XXXXXX";
  if (name.size() >= sizeof pendingName) {
    error = std::strerror(ENAMETOOLONG);
    return false;
  }
  // The termination signals wait while the file comes into being, so that
  // the handler knows its name from the moment it exists.
  sigset_t termination;
  sigset_t previous;
  sigemptyset(&termination);
  for (int signal : kTerminationSignals) sigaddset(&termination, signal);
  sigprocmask(SIG_BLOCK, &termination, &previous);
  // mkstemp creates the file with O_CREAT | O_EXCL, mode 0600.
  const int fd = mkstemp(name.data());
  const int createError = errno;
  if (fd >= 0) {
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    pendingArmed = 1;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    error = std::strerror(createError);
    return false;
  }
  temporary = name;
  descriptor = fd;
  if (fchmod(fd, NewFileMode(destination)) != 0) {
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
