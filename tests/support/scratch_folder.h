// A fresh folder for one test's files, removed with everything in it when
// the test is done.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace livefir::test {

class ScratchFolder {
 public:
  // Makes <parent>/livefir-<tag>-XXXXXX, a name no other test or run holds.
  // On failure the test fails and path() is empty.
  explicit ScratchFolder(const std::string& tag, const std::filesystem::path& parent =
                                                     std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / ("livefir-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty() || kept_) return;
    // Folders a test closed to their owner are opened again first, so that
    // their files can go.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
      if (entry.is_directory(error)) chmod(entry.path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place, for a failing test's report.
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace livefir::test
