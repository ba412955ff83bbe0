// The console on Windows: the console devices CONIN$ and CONOUT$, and the
// console's control events turned into the end of the key wait.
//
// Keys are read as input records, one at a time, with the input mode set to
// 0 (no line input, no echo, no processed input: Ctrl+C reads as 3). A key
// that produces a character reads as that character's code in the console's
// code page. Cursor, editing and function keys read in the two-code form of
// a PC console, as on POSIX:
//   lead 224: Up 72, Down 80, Left 75, Right 77, Home 71, End 79, Insert 82,
//             Delete 83, PgUp 73, PgDn 81, F11 133, F12 134
//   lead 0:   F1 to F10, 59 to 68
// Shift, Ctrl and Alt held with such a key are ignored, so Ctrl+Up reads as
// Up. Any other key without a character (Shift, Ctrl or Alt alone, Caps
// Lock, ...) is skipped.
//
// Termination requests, with the codes TerminationRequest reports (chosen
// after the POSIX signals they stand for, so that the exit status 128 + code
// reads the same on both platforms):
//   Ctrl+C, Ctrl+Break       2  (SIGINT)
//   the console window closed  1  (SIGHUP)
//   logoff, shutdown        15  (SIGTERM)
//
// With no console (a process started without one: error 6 from CreateFileA),
// messages go to standard error and the key wait blocks, using no CPU, until
// a termination request arrives or the run ends by itself
// (EndUnattendedKeyWait); ReadKey never returns -1, as the key wait would
// then call it again at once for ever.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace livefir::platform {

namespace {

constexpr int kSpace = 32;
constexpr int kUnreadable = -1;

constexpr int kInterruptCode = 2;
constexpr int kHangUpCode = 1;
constexpr int kTerminateCode = 15;

// What the control handler, which the system runs on a thread of its own,
// shares with the main thread. The event is created once and never closed,
// so that a handler running during process exit never meets a closed handle.
constinit std::atomic<int> requestCode{0};
constinit std::atomic<HANDLE> requestEvent{nullptr};

bool TerminationPending() { return requestCode.load() != 0; }

// The termination handler, if one is set; the control handler calls it while
// holding the lock shared, so that removing it waits for a call under way.
constinit TerminationHandler requestHandler = nullptr;
constinit SRWLOCK handlerLock = SRWLOCK_INIT;

// EndUnattendedKeyWait's news for a key wait with no console: the flag counts,
// the event (manual reset, made by the key wait before it looks at the flag,
// never closed) wakes a wait already blocked. The caller sets the flag before
// it looks for the event, so either the wait sees the flag or the caller sees
// the event.
constinit std::atomic<bool> unattendedEnd{false};
constinit std::atomic<HANDLE> unattendedEvent{nullptr};

// Main thread, in the key wait; null only when the system is out of resources.
HANDLE UnattendedEvent() {
  HANDLE event = unattendedEvent.load();
  if (event == nullptr) {
    event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unattendedEvent.store(event);
  }
  return event;
}

// Main thread. The event that a termination request sets; null only when the
// system is out of resources.
HANDLE RequestEvent() {
  HANDLE event = requestEvent.load();
  if (event == nullptr) {
    event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    requestEvent.store(event);
  }
  return event;
}

BOOL WINAPI OnControl(DWORD type) {
  int code = 0;
  bool processEndsOnReturn = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      code = kInterruptCode;
      break;
    case CTRL_CLOSE_EVENT:
      code = kHangUpCode;
      processEndsOnReturn = true;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      code = kTerminateCode;
      processEndsOnReturn = true;
      break;
    default:
      return FALSE;
  }
  // The first request counts; later ones change nothing, so the process
  // reports the request that started the shutdown.
  int none = 0;
  requestCode.compare_exchange_strong(none, code);
  const HANDLE event = requestEvent.load();
  if (event != nullptr) ::SetEvent(event);
  ::AcquireSRWLockShared(&handlerLock);
  if (requestHandler != nullptr) requestHandler(requestCode.load());
  ::ReleaseSRWLockShared(&handlerLock);
  // For these the system ends the process as soon as the handler returns:
  // hold it here, using no CPU, while the program winds down and exits on
  // its own. The system's own timeout bounds the wait.
  if (processEndsOnReturn) ::Sleep(INFINITE);
  return TRUE;
}

// With no console: blocks, using no CPU, until a termination request is
// pending or the run has ended by itself.
int BlockUntilTerminationRequest(HANDLE wake) {
  const HANDLE ended = UnattendedEvent();
  while (!TerminationPending() && !unattendedEnd.load()) {
    HANDLE both[2];
    DWORD count = 0;
    if (wake != nullptr) both[count++] = wake;
    if (ended != nullptr) both[count++] = ended;
    if (count == 0) {
      ::Sleep(INFINITE);  // nothing could wake us: the process ends around us
    } else {
      ::WaitForMultipleObjects(count, both, FALSE, INFINITE);
    }
  }
  return kSpace;
}

struct TwoCodeKey {
  int lead;
  int second;
};

constexpr TwoCodeKey kNotAKey{-1, -1};

TwoCodeKey TwoCodeFor(WORD virtualKey) {
  if (virtualKey >= VK_F1 && virtualKey <= VK_F10) return {0, 59 + (virtualKey - VK_F1)};
  switch (virtualKey) {
    case VK_UP:
      return {224, 72};
    case VK_DOWN:
      return {224, 80};
    case VK_LEFT:
      return {224, 75};
    case VK_RIGHT:
      return {224, 77};
    case VK_HOME:
      return {224, 71};
    case VK_END:
      return {224, 79};
    case VK_INSERT:
      return {224, 82};
    case VK_DELETE:
      return {224, 83};
    case VK_PRIOR:
      return {224, 73};
    case VK_NEXT:
      return {224, 81};
    case VK_F11:
      return {224, 133};
    case VK_F12:
      return {224, 134};
    default:
      return kNotAKey;
  }
}

// Restores the console input mode it was given on every way out of its scope.
class SavedInputMode {
 public:
  SavedInputMode(HANDLE input, DWORD saved) : input(input), saved(saved) {}
  ~SavedInputMode() { ::SetConsoleMode(input, saved); }
  SavedInputMode(const SavedInputMode&) = delete;
  SavedInputMode& operator=(const SavedInputMode&) = delete;

 private:
  HANDLE input;
  DWORD saved;
};

class Win32Console final : public Console {
 public:
  Win32Console() = default;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  ~Win32Console() override {
    if (output != nullptr && output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    if (input != nullptr && input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  }

  void Write(const char* text, std::size_t length) override {
    OpenOutput();
    const HANDLE target =
        output != INVALID_HANDLE_VALUE ? output : ::GetStdHandle(STD_ERROR_HANDLE);
    if (target == nullptr || target == INVALID_HANDLE_VALUE) return;
    while (length > 0) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(length);
      const BOOL done = output != INVALID_HANDLE_VALUE
                            ? ::WriteConsoleA(target, text, piece, &written, nullptr)
                            : ::WriteFile(target, text, piece, &written, nullptr);
      if (done == 0 || written == 0) return;  // the rest of the message is dropped
      text += written;
      length -= written;
    }
  }

  int ReadKey() override {
    if (pendingCode >= 0) {
      const int code = pendingCode;
      pendingCode = -1;
      return code;
    }
    const HANDLE wake = RequestEvent();
    if (TerminationPending()) return kSpace;
    if (!OpenInput()) return BlockUntilTerminationRequest(wake);

    int key = kUnreadable;
    DWORD saved = 0;
    if (::GetConsoleMode(input, &saved) != 0) {
      SavedInputMode restore(input, saved);
      if (::SetConsoleMode(input, 0) != 0) key = ReadRawKey(wake);
    }
    // The mode is as it was; only now may the handle go.
    if (key == kUnreadable) return GiveUpInput(wake);
    return key;
  }

  void HoldAfterFailure() override {
    // This process alone: the console was made for it and goes with it.
    // With a command prompt (or any other process) on it too, it stays;
    // with none (0), there is no window to keep.
    DWORD attached[2];
    if (::GetConsoleProcessList(attached, 2) != 1) return;
    ConsolePrint("Press a key to close this window\n");
    ReadKey();
  }

 private:
  void OpenOutput() {
    if (output != nullptr) return;
    output = ::CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  }

  bool OpenInput() {
    if (input == nullptr) {
      input = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return input != INVALID_HANDLE_VALUE;
  }

  // With no console left to read, only a termination request can end the
  // key wait.
  int GiveUpInput(HANDLE wake) {
    ::CloseHandle(input);
    input = INVALID_HANDLE_VALUE;
    return BlockUntilTerminationRequest(wake);
  }

  // With the input mode at 0: one key, a termination request read as the
  // space bar, or kUnreadable. Waits on the request event and the console
  // input together; a pending request wins and leaves typed keys unread.
  int ReadRawKey(HANDLE wake) {
    const HANDLE both[] = {wake, input};
    const HANDLE* waitSet = wake != nullptr ? both : both + 1;
    const DWORD waitCount = wake != nullptr ? 2 : 1;
    const DWORD inputSignalled = WAIT_OBJECT_0 + waitCount - 1;
    for (;;) {
      if (TerminationPending()) return kSpace;
      const DWORD signalled = ::WaitForMultipleObjects(waitCount, waitSet, FALSE, INFINITE);
      if (signalled != inputSignalled) {
        if (signalled == WAIT_OBJECT_0) continue;  // the request event: seen above
        return kUnreadable;
      }
      INPUT_RECORD record;
      DWORD read = 0;
      if (::ReadConsoleInputA(input, &record, 1, &read) == 0 || read != 1) return kUnreadable;
      if (record.EventType != KEY_EVENT) continue;  // mouse, focus, resize, menu
      const KEY_EVENT_RECORD& keyEvent = record.Event.KeyEvent;
      if (keyEvent.bKeyDown == 0) continue;
      const auto character = static_cast<unsigned char>(keyEvent.uChar.AsciiChar);
      if (character != 0) return character;
      const TwoCodeKey key = TwoCodeFor(keyEvent.wVirtualKeyCode);
      if (key.lead < 0) continue;  // a modifier alone, or a key with no code
      pendingCode = key.second;
      return key.lead;
    }
  }

  // Null: not opened yet; INVALID_HANDLE_VALUE: no console (or no longer).
  HANDLE output = nullptr;
  HANDLE input = nullptr;
  int pendingCode = -1;  // the second code of a two-code key
};

}  // namespace

Console& PlatformConsole() {
  static Win32Console console;
  return console;
}

void EndUnattendedKeyWait() {
  unattendedEnd.store(true);
  if (const HANDLE event = unattendedEvent.load(); event != nullptr) ::SetEvent(event);
}

void CatchTerminationRequests() {
  RequestEvent();
  ::SetConsoleCtrlHandler(&OnControl, TRUE);
}

int TerminationRequest() { return requestCode.load(); }

void SetTerminationHandler(TerminationHandler handler) {
  ::AcquireSRWLockExclusive(&handlerLock);
  requestHandler = handler;
  ::ReleaseSRWLockExclusive(&handlerLock);
}

}  // namespace livefir::platform
