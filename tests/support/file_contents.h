// Reading back what a child process wrote to a file that the test holds.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace livefir::test {

// Everything in the open file fd, from its start, whatever its offset.
inline std::string FileContents(int fd) {
  std::string contents;
  char chunk[4096];
  off_t offset = 0;
  ssize_t got;
  while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
    contents.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return contents;
}

}  // namespace livefir::test
