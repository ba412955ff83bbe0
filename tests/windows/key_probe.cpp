// The Windows console services in a process of their own, for the tests that
// drive them from outside: in a pseudo-terminal (keys typed with tmux), or
// with no console at all (termination requests sent as signals to Wine).
//
// Prints "probe ready", then one line per ReadKey result: "key N", with
// " (mode changed)" if the console input mode differs afterwards from what it
// was before the call. The key 'r' switches to raw input for the keys after
// it (mode 0 between reads too), so that Ctrl+C typed at any moment reads as
// a key. The space bar (32) ends the probe with "end request N", where N is
// TerminationRequest(); the exit status is then 128 + N, or 0 if N is 0.
//
// With the argument "unattended" (for a run with no console), a thread reads
// one byte from standard input and then calls EndUnattendedKeyWait, as a
// failing worker would.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/console.h"

namespace {

// The probe's own view of the console input, or null without a console.
HANDLE OpenConsoleInput() {
  const HANDLE input =
      ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

bool ModeIs(HANDLE input, DWORD expected) {
  DWORD mode = 0;
  return input == nullptr || (::GetConsoleMode(input, &mode) != 0 && mode == expected);
}

DWORD WINAPI EndUnattendedOnInput(void*) {
  char byte = 0;
  DWORD read = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr);
  livefir::platform::EndUnattendedKeyWait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace livefir::platform;
  CatchTerminationRequests();
  if (argc > 1 && lstrcmpA(argv[1], "unattended") == 0) {
    const HANDLE thread = ::CreateThread(nullptr, 0, &EndUnattendedOnInput, nullptr, 0, nullptr);
    if (thread != nullptr) ::CloseHandle(thread);
  }
  const HANDLE input = OpenConsoleInput();
  DWORD mode = 0;
  if (input != nullptr) ::GetConsoleMode(input, &mode);
  ConsolePrint("probe ready\n");
  for (;;) {
    const int key = ReadKey();
    ConsolePrint("key %d%s\n", key, ModeIs(input, mode) ? "" : " (mode changed)");
    if (key == 'r' && input != nullptr) {
      mode = 0;
      ::SetConsoleMode(input, mode);
    }
    if (key == 32) break;
  }
  const int request = TerminationRequest();
  ConsolePrint("end request %d\n", request);
  return request == 0 ? 0 : 128 + request;
}
