/*
 * One mutex guards the captured output, the key script and the counters, and one condition
 * variable serves two kinds of waiter. PushKeys signals it when keys arrive, and ReadKey signals
 * it when it is about to block. Both waits test a predicate, so a wake-up meant for the other side
 * just sends the thread back to sleep.
 */
#include "support/scripted_console.h"

namespace livefir::test {

ScriptedConsole::ScriptedConsole(std::initializer_list<int> keys) : keys_(keys) {}

void ScriptedConsole::Write(const char* text, std::size_t length) {
  std::lock_guard lock(mutex_);
  text_.append(text, length);
}

void ScriptedConsole::Report(const char* text, std::size_t length) {
  std::lock_guard lock(mutex_);
  reports_.append(text, length);
}

int ScriptedConsole::ReadKey() {
  std::unique_lock lock(mutex_);
  ++readKeyCalls_;
  if (failedReads_ > 0) {
    --failedReads_;
    return -1;
  }
  if (keys_.empty()) {
    // Raised under the lock that the wait below releases, so whoever sees it knows this call is
    // past the failedReads_ check.
    ++waitingReaders_;
    changed_.notify_all();  // for WaitUntilWaitingForKey
    changed_.wait(lock, [this] { return !keys_.empty(); });
    --waitingReaders_;
  }
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

void ScriptedConsole::PushKeys(std::initializer_list<int> keys) {
  std::lock_guard lock(mutex_);
  keys_.insert(keys_.end(), keys);
  changed_.notify_all();
}

void ScriptedConsole::FailNextReads(int count) {
  std::lock_guard lock(mutex_);
  failedReads_ = count;
}

std::string ScriptedConsole::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string ScriptedConsole::Reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

int ScriptedConsole::ReadKeyCalls() const {
  std::lock_guard lock(mutex_);
  return readKeyCalls_;
}

void ScriptedConsole::WaitUntilWaitingForKey() const {
  std::unique_lock lock(mutex_);
  // A reader that has been handed a key but not yet taken it is not waiting.
  changed_.wait(lock, [this] { return waitingReaders_ > 0 && keys_.empty(); });
}

}  // namespace livefir::test
