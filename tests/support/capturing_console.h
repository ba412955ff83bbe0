// A console that keeps what is printed and has no keys: for tests of the
// code that prints but never waits for a key.
#pragma once

#include <mutex>
#include <string>

#include "platform/console.h"

namespace livefir::test {

class CapturingConsole final : public platform::Console {
 public:
  CapturingConsole() { platform::SetConsole(this); }
  ~CapturingConsole() override { platform::SetConsole(nullptr); }
  void Write(const char* text, std::size_t length) override {
    std::lock_guard lock(mutex);
    written.append(text, length);
  }
  int ReadKey() override { return -1; }
  std::string Text() {
    std::lock_guard lock(mutex);
    return written;
  }

 private:
  std::mutex mutex;
  std::string written;
};

}  // namespace livefir::test
