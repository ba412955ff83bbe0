// A console for tests: it captures the text written to it and returns keys
// from a script instead of a keyboard.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/console.h"

namespace livefir::test {

// Every member may be called from any thread; ReadKey is normally called by
// the code under test, the others by the test.
class ScriptedConsole final : public platform::Console {
 public:
  // The keys ReadKey returns first, in order.
  explicit ScriptedConsole(std::initializer_list<int> keys = {});

  // Appends the bytes to the captured text.
  void Write(const char* text, std::size_t length) override;

  // Appends the bytes to the captured report, kept apart from the text.
  void Report(const char* text, std::size_t length) override;

  // Returns -1 while failed reads remain (see FailNextReads), then the next
  // scripted key. With the script used up, blocks until PushKeys adds one,
  // as a console does while nobody types.
  int ReadKey() override;

  // Appends keys to the script and wakes a blocked ReadKey.
  void PushKeys(std::initializer_list<int> keys);

  // The next count calls of ReadKey return -1 at once, as a console that
  // cannot be read does, before any scripted key.
  void FailNextReads(int count);

  // Everything written so far.
  std::string Text() const;

  // Everything reported so far (what would have gone to standard error).
  std::string Reports() const;

  // How many times ReadKey has been called, counting calls still blocked.
  int ReadKeyCalls() const;

  // Blocks until a ReadKey call is blocked with nothing left to return, so
  // that a test can act "during the key wait". Returns at once if one is
  // blocked already.
  void WaitUntilWaitingForKey() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::string reports_;
  std::deque<int> keys_;
  int failedReads_ = 0;
  int readKeyCalls_ = 0;
  int waitingReaders_ = 0;
};

// Makes a console the active one for its lifetime, then restores the
// platform's. Main thread of the test.
class ScopedConsole {
 public:
  explicit ScopedConsole(platform::Console& console) { platform::SetConsole(&console); }
  ~ScopedConsole() { platform::SetConsole(nullptr); }
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;
};

}  // namespace livefir::test
