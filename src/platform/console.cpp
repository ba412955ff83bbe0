// The platform-independent half of the console services: formatting, and the
// choice of the console that receives the text and supplies the keys.
#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace livefir::platform {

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

// Formats into a fixed buffer and hands the text to send (a Console member).
// Declared printf-like (its arguments come as a va_list), so the compiler
// knows the format it hands to vsnprintf is one that the callers' own format
// attribute has checked.
__attribute__((format(printf, 2, 0))) void Format(void (Console::*send)(const char*, std::size_t),
                                                  const char* format, va_list arguments) {
  char text[kMessageCapacity];
  const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
  if (formatted <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(formatted), sizeof text - 1);
  (ActiveConsole().*send)(text, length);
}

}  // namespace

void ConsolePrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Format(&Console::Write, format, arguments);
  va_end(arguments);
}

void ReportError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Format(&Console::Report, format, arguments);
  va_end(arguments);
}

void Console::Report(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

int ReadKey() { return ActiveConsole().ReadKey(); }

void HoldConsoleAfterFailure() { ActiveConsole().HoldAfterFailure(); }

void SetConsole(Console* console) { activeConsole.store(console, std::memory_order_release); }

}  // namespace livefir::platform
