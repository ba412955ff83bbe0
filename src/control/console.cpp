// The platform-independent half of the console services: formatting, and the
// choice of the console that receives the text and supplies the keys.
#include "control/console.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace livefir::control {

namespace {

// The longest message is well under a hundred bytes; a longer one is cut.
constexpr std::size_t kMessageCapacity = 1024;

// Set by tests from their own thread while no ConsolePrint runs, but an atomic
// costs nothing here and keeps a stray print from another thread well defined.
std::atomic<Console*> activeConsole{nullptr};

Console& ActiveConsole() {
  Console* const console = activeConsole.load(std::memory_order_acquire);
  return console != nullptr ? *console : PlatformConsole();
}

}  // namespace

void ConsolePrint(const char* format, ...) {
  char text[kMessageCapacity];
  va_list arguments;
  va_start(arguments, format);
  const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (formatted <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(formatted), sizeof text - 1);
  ActiveConsole().Write(text, length);
}

int ReadKey() { return ActiveConsole().ReadKey(); }

void SetConsole(Console* console) { activeConsole.store(console, std::memory_order_release); }

}  // namespace livefir::control
