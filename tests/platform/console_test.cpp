// ConsolePrint and ReadKey through the active console, and the scripted
// console the other tests build on.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/scripted_console.h"

using livefir::test::ScopedConsole;
using livefir::test::ScriptedConsole;

namespace livefir::platform {
namespace {

// One row of the table below. The callable lets each row pass ConsolePrint its own number and
// types of arguments, and the name labels a failure through SCOPED_TRACE.
struct PrintCase {
  const char* name;
  std::function<void()> print;
  std::string expected;
};

TEST(ConsolePrintTest, WritesTheFormattedTextUnchangedToTheActiveConsole) {
  const PrintCase cases[] = {
      {"plain text", [] { ConsolePrint("Press any key\n"); }, "Press any key\n"},
      {"integers in order", [] { ConsolePrint("rate %dHz, %d bits, %d channels\n", 44100, 16, 2); },
       "rate 44100Hz, 16 bits, 2 channels\n"},
      {"negative integer", [] { ConsolePrint("%d|%d\n", -1, -32768); }, "-1|-32768\n"},
      {"control bytes kept", [] { ConsolePrint("a\r\n\tb%s", "\x1b[0m\n"); }, "a\r\n\tb\x1b[0m\n"},
      {"percent sign", [] { ConsolePrint("100%%\n"); }, "100%\n"},
      {"empty message", [] { ConsolePrint("%s", ""); }, ""},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new console for each row keeps Text() free of the output of earlier rows.
    ScriptedConsole console;
    ScopedConsole active(console);
    c.print();
    EXPECT_EQ(console.Text(), c.expected);
  }
}

TEST(ConsolePrintTest, CutsAnOverlongMessageAtItsBuffer) {
  ScriptedConsole console;
  ScopedConsole active(console);
  const std::string longText(5000, 'x');
  ConsolePrint("<%s>", longText.c_str());
  const std::string text = console.Text();
  // The 1023 characters kept are "<" and 1022 of the 5000 x's, so the cut also drops the closing
  // ">".
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, "<" + std::string(1022, 'x'));
}

TEST(ConsolePrintTest, MessagesFollowTheConsoleMadeActive) {
  ScriptedConsole first;
  ScriptedConsole second;
  {
    ScopedConsole active(first);
    ConsolePrint("one\n");
    // The switch happens while `active` is still in scope, so "two" must reach only the second
    // console.
    SetConsole(&second);
    ConsolePrint("two\n");
  }
  EXPECT_EQ(first.Text(), "one\n");
  EXPECT_EQ(second.Text(), "two\n");
}

TEST(ReadKeyTest, ReturnsTheActiveConsolesKeysInOrder) {
  // The 0 in the script is an ordinary key value, handed back like the others rather than ending
  // the input.
  ScriptedConsole console{'a', 0, 72, 32};
  ScopedConsole active(console);
  EXPECT_EQ(ReadKey(), 'a');
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 72);
  EXPECT_EQ(ReadKey(), 32);
  EXPECT_EQ(console.ReadKeyCalls(), 4);
}

TEST(ScriptedConsoleTest, BlocksOnAnEmptyScriptUntilAKeyIsPushed) {
  ScriptedConsole console{'q'};
  // Atomic because this thread reads it while the reader runs. The plain ints are read only after
  // join().
  std::atomic<int> keysRead{0};
  int first = 0;
  int second = 0;
  std::thread reader([&] {
    first = console.ReadKey();
    keysRead = 1;
    second = console.ReadKey();
    keysRead = 2;
  });

  // Returns once the reader has used up 'q' and blocked again, so one key is read but two calls
  // are counted: the blocked call counts too.
  console.WaitUntilWaitingForKey();
  EXPECT_EQ(keysRead.load(), 1);
  EXPECT_EQ(console.ReadKeyCalls(), 2);

  console.PushKeys({32, 'z'});
  reader.join();
  EXPECT_EQ(first, 'q');
  EXPECT_EQ(second, 32);
  // The key not read stays for the next call, which then does not block.
  EXPECT_EQ(console.ReadKey(), 'z');
}

TEST(ScriptedConsoleTest, WaitingForKeyMeansBlockedAgainAfterAPush) {
  ScriptedConsole console;
  std::atomic<int> keysRead{0};
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      console.ReadKey();
      ++keysRead;
    }
  });
  // Before push i the reader has finished exactly i reads. A wait that returned on the previous
  // block could still see 0 at i = 1.
  for (int i = 0; i < 3; ++i) {
    console.WaitUntilWaitingForKey();
    EXPECT_EQ(keysRead.load(), i);
    console.PushKeys({i});
  }
  reader.join();
  EXPECT_EQ(keysRead.load(), 3);
}

TEST(ScriptedConsoleTest, FailedReadsComeBeforeTheScript) {
  ScriptedConsole console{32};
  // Failures use up no scripted key, so 32 is still there for the third call, yet they count as
  // calls.
  console.FailNextReads(2);
  EXPECT_EQ(console.ReadKey(), -1);
  EXPECT_EQ(console.ReadKey(), -1);
  EXPECT_EQ(console.ReadKey(), 32);
  EXPECT_EQ(console.ReadKeyCalls(), 3);
}

}  // namespace
}  // namespace livefir::platform
