// Runs the platform console in a process of its own for platform_test, which
// gives it a pseudo-terminal (or none) and plays the user.
//
// Each argument is one step, run in order:
//   catch       CatchTerminationRequests(), then replies "catch 0"
//   key         ReadKey(), then replies "key <code>"
//   term        replies "term <TerminationRequest()>"
//   print=TEXT  ConsolePrint("%s", TEXT)
//   wait        blocks until the test sends one byte on fd 4
//   thread      starts a thread that waits for ever, as a worker would
//   handler     SetTerminationHandler with a handler that replies "handled <n>"
//   nohandler   SetTerminationHandler(nullptr)
//   unattended  EndUnattendedKeyWait(), then replies "unattended 0"
//   endlater    starts a thread that calls EndUnattendedKeyWait() once the
//               test sends one byte on fd 4, as a failing worker would, and
//               then replies "unattended 0"
// Replies go to fd 3, one line each. Exits 0 after the last step.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/console.h"

namespace {

constexpr int kReplyFd = 3;
constexpr int kGoFd = 4;

void Reply(const char* name, int value) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s %d\n", name, value);
  const char* next = line;
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    const ssize_t written = write(kReplyFd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

void WaitForGo() {
  char byte;
  while (read(kGoFd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// A thread that could take a signal sent to the process. It ends with the
// process.
void StartIdleThread() {
  std::thread([] {
    for (;;) pause();
  }).detach();
}

void OnRequest(int request) { Reply("handled", request); }

void EndLater() {
  std::thread([] {
    WaitForGo();
    livefir::platform::EndUnattendedKeyWait();
    Reply("unattended", 0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace livefir::platform;
  constexpr char kPrint[] = "print=";
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    if (std::strcmp(step, "catch") == 0) {
      CatchTerminationRequests();
      Reply("catch", 0);
    } else if (std::strcmp(step, "key") == 0) {
      Reply("key", ReadKey());
    } else if (std::strcmp(step, "term") == 0) {
      Reply("term", TerminationRequest());
    } else if (std::strcmp(step, "wait") == 0) {
      WaitForGo();
    } else if (std::strcmp(step, "thread") == 0) {
      StartIdleThread();
    } else if (std::strcmp(step, "handler") == 0) {
      SetTerminationHandler(&OnRequest);
    } else if (std::strcmp(step, "unattended") == 0) {
      EndUnattendedKeyWait();
      Reply("unattended", 0);
    } else if (std::strcmp(step, "endlater") == 0) {
      EndLater();
    } else if (std::strcmp(step, "nohandler") == 0) {
      SetTerminationHandler(nullptr);
    } else if (std::strncmp(step, kPrint, sizeof kPrint - 1) == 0) {
      ConsolePrint("%s", step + sizeof kPrint - 1);
    } else {
      Reply("unknown-step", i);
      return 2;
    }
  }
  return 0;
}
