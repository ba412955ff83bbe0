// An output file that appears under its name complete or not at all.
//
// The data goes to a temporary file in the destination's directory (so that
// the final rename stays on one file system and is atomic), created with a
// unique name and O_EXCL. Commit flushes it to disk and renames it over the
// destination; every other way out removes it, including every fatal signal
// that can be caught while the file is pending (the process then dies of
// that signal). An existing destination is untouched until the rename; its
// other hard links keep the old data.
#pragma once

#include <cstdint>
#include <string>

namespace livefir::file {

// The file that path leads to through symbolic links (path itself when it is
// no link), existing or not: the name to replace, so that a link stays a
// link. False, with the reason, when the links cannot be followed (a loop).
bool FinalTarget(const std::string& path, std::string& target, std::string& error);

// One pending file at a time per process (the signal handler knows one
// name). Main thread only, except StartWriteback.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  // Creates the temporary file for destination (no link: see FinalTarget),
  // with the permissions that a new file gets (0666 less the umask) or,
  // when destination already is a regular file, its permission bits and,
  // where the user may set them, its owner and group. Returns false with
  // the reason in error (the strerror text) when the file cannot be
  // created. Installs, once, the handler of every fatal signal that is at
  // its default action (one that is ignored or handled stays so).
  bool Create(const std::string& destination, std::string& error);

  // The open, writable, seekable descriptor of the temporary file; owned by
  // this object. Only between a successful Create and Commit or Discard.
  int Descriptor() const { return descriptor; }

  // Asks the system to start writing what has been written so far to disk,
  // without waiting for it, so that Commit's sync has little left to do.
  // Only a hint: does nothing where the system has no such call. Unlike
  // the other members, any thread may call it while the file is pending,
  // as long as Commit and Discard are not running.
  void StartWriteback();
  // The same for the `bytes` bytes at offset alone.
  void StartWriteback(std::uint64_t offset, std::uint64_t bytes);

  // Writes the file to disk (fsync), closes it and renames it over the
  // destination, then syncs the directory. On failure removes the temporary
  // file and returns false with the reason in error.
  bool Commit(std::string& error);

  // Closes and removes the temporary file; nothing when none is pending.
  void Discard();

 private:
  std::string destination;
  std::string temporary;
  int descriptor = -1;
};

}  // namespace livefir::file
