// The harness that every suite runs its programs with, checked on /bin/sh:
// a fault here would hide faults everywhere else, or fail tests that should
// pass.
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_folder.h"
#include "support/terminal_settings.h"

namespace livefir::test {
namespace {

namespace fs = std::filesystem;

// Runs short /bin/sh scripts as children and compares what the harness reports with what each
// script must have done. A test fills ChildOptions, mostly through Shell, and constructs the
// child, which starts it; some tests then wait for a sign of progress and send keys, signals or
// bytes. ExitsWith or WaitForEnd comes before the output is compared, because until the end a pipe
// or the screen holds only what came so far.
ChildOptions Shell(const std::string& script, Terminal terminal = Terminal::kNone) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.terminal = terminal;
  return options;
}

// The letters show the routing: T goes to /dev/tty, O to standard output, E to standard error. In
// the last case both outputs share one pipe, and the shell writes them one after the other, so the
// text is OE in that order.
TEST(ChildProcessTest, EachStreamReachesItsSinkAndTheExitStatusIsKept) {
  const struct {
    const char* name;
    Terminal terminal;
    Sink output;
    Sink error;
    const char* screen;
    const char* standardOutput;
    const char* standardError;
  } cases[] = {
      {"terminal, output to a file, error to a pipe", Terminal::kPseudoTerminal, Sink::kFile,
       Sink::kPipe, "T", "O", "E"},
      {"terminal, both on the screen", Terminal::kPseudoTerminal, Sink::kTerminal, Sink::kTerminal,
       "TOE", "", ""},
      {"no terminal, output to a pipe, error to a file", Terminal::kNone, Sink::kPipe, Sink::kFile,
       "", "O", "E"},
      {"no terminal, error with the output", Terminal::kNone, Sink::kPipe, Sink::kOutput, "", "OE",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no terminal, /dev/tty cannot be opened, and standard input is
    // closed.
    ChildOptions options = Shell(
        "{ printf T >/dev/tty; } 2>/dev/null; printf O; printf E >&2; "
        "if [ -t 0 ]; then exit 3; elif cat 2>/dev/null; then exit 5; else exit 4; fi",
        c.terminal);
    options.output = c.output;
    options.error = c.error;
    ChildProcess child(options);
    // With a terminal, [ -t 0 ] holds and the script exits 3. Without one, cat fails on the closed
    // descriptor 0 and the script exits 4; 5 would mean that standard input could be read after
    // all.
    const int status = c.terminal == Terminal::kNone ? 4 : 3;
    EXPECT_TRUE(child.ExitsWith(status));
    EXPECT_EQ(child.ExitCode(), status);
    EXPECT_EQ(child.Screen(), c.screen);
    EXPECT_EQ(child.StandardOutput(), c.standardOutput);
    EXPECT_EQ(child.StandardError(), c.standardError);
  }
}

TEST(ChildProcessTest, TheEnvironmentIsTheTestsWithTheChangesMade) {
  Environment environment;
  // UnsetAll takes a prefix, here one that matches C but neither A nor B, so those two must
  // survive it.
  environment.Set("LIVEFIR_HARNESS_A", "1")
      .Set("LIVEFIR_HARNESS_B=2")
      .Set("LIVEFIR_HARNESS_C", "3")
      .UnsetAll("LIVEFIR_HARNESS_C")
      .Set("LIVEFIR_HARNESS_D", "4")
      .Unset("LIVEFIR_HARNESS_D");
  EXPECT_EQ(environment.Get("LIVEFIR_HARNESS_B"), "2");
  // Get gives an empty string for an unset variable too, so the script has to tell the two apart:
  // ${NAME-unset} prints "unset" only when the variable is missing, not when it is empty.
  EXPECT_EQ(environment.Get("LIVEFIR_HARNESS_C"), "");
  ChildOptions options = Shell(
      "printf '%s,%s,%s,%s,%s' \"$LIVEFIR_HARNESS_A\" \"$LIVEFIR_HARNESS_B\" "
      "\"${LIVEFIR_HARNESS_C-unset}\" \"${LIVEFIR_HARNESS_D-unset}\" \"${PATH:+path}\"");
  options.environment = environment;
  ChildProcess child(options);
  EXPECT_TRUE(child.ExitsWith(0));
  EXPECT_EQ(child.StandardOutput(), "1,2,unset,unset,path");
}

TEST(ChildProcessTest, RawInputIsSeenAsItBeginsAndEndsAndTypedKeysArrive) {
  ChildOptions options =
      Shell("stty -icanon -echo -ixon min 1; head -c 2; stty icanon echo ixon; printf done",
            Terminal::kPseudoTerminal);
  // Standard output stays off the terminal, so anything on the screen could only be an echo of the
  // keys.
  options.output = Sink::kPipe;
  ChildProcess child(options);
  // Typing has to wait for this switch: earlier keys would be echoed, and canonical input would
  // hold them back for a line end that never comes.
  ASSERT_TRUE(child.WaitForRawInputSwitch());
  EXPECT_TRUE(child.InRawInput());
  // The settings are still raw when read here, because head blocks until it has two bytes and the
  // second stty runs only after that.
  const termios raw = child.TerminalSettings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  child.Type("ky");
  ASSERT_TRUE(child.WaitUntil("cooked input again", [&] { return !child.InRawInput(); }));
  EXPECT_TRUE(child.RawInputSeen());
  EXPECT_TRUE(child.ExitsWith(0));
  EXPECT_EQ(child.StandardOutput(), "kydone");
  EXPECT_EQ(child.Screen(), "");  // no echo
}

TEST(ChildProcessTest, KeysTypedAheadWaitInTheTerminalWithoutTheirEcho) {
  ChildOptions options = Shell("read line; printf '[%s]' \"$line\"", Terminal::kPseudoTerminal);
  // Canonical input with echo, and no output processing: the echo is the
  // keys themselves.
  options.terminalSettings = test::CookedTerminal(0, CS8 | CREAD);
  // The line feed completes the line, so that canonical input hands it to the shell's read.
  options.typedAhead = "ahead\n";
  ChildProcess child(options);
  EXPECT_TRUE(child.ExitsWith(0));
  EXPECT_EQ(child.StandardOutput(), "[ahead]");
  EXPECT_EQ(child.Screen(), "");
}

TEST(ChildProcessTest, PipesOfTheChildAndHandedDescriptorsAreReadWhileWaiting) {
  int handed[2];
  ASSERT_EQ(pipe2(handed, O_CLOEXEC | O_NONBLOCK), 0);
  // The script closes descriptor 3 while it lives on, so PipeClosed must turn true before the
  // child ends. It then blocks on descriptor 6 until the test releases it.
  ChildOptions options = Shell("printf p >&3; exec 3>&-; printf w >&5; read x <&6");
  options.pipes = {3};
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  options.descriptors = {{5, handed[1]}, {6, release[0]}};
  ChildProcess child(options);
  // The test's copies can go only once the child has been started with them. While handed[1]
  // stayed open here, handed[0] could never reach its end of file.
  close(handed[1]);
  close(release[0]);
  std::string watched;
  int looks = 0;
  child.BeforeEachLook([&] { ++looks; });
  child.Watch(handed[0], [&] {
    char bytes[16];
    const ssize_t got = read(handed[0], bytes, sizeof bytes);
    if (got > 0) watched.append(bytes, static_cast<std::size_t>(got));
  });
  // The two pipes are independent, so the condition asks for both results and assumes no order of
  // arrival.
  ASSERT_TRUE(child.WaitUntil("the pipes", [&] { return child.PipeClosed(3) && watched == "w"; }));
  EXPECT_EQ(child.PipeText(3), "p");
  EXPECT_GE(looks, 1);
  EXPECT_TRUE(child.Running());  // blocked in its read
  // Once the child exits, handed[0] stays readable at its end of file, which the callback cannot
  // consume; unwatching it first keeps the last wait from waking for it over and over.
  child.Unwatch(handed[0]);
  ASSERT_EQ(write(release[1], "\n", 1), 1);
  EXPECT_TRUE(child.ExitsWith(0));
  close(handed[0]);
  close(release[1]);
}

TEST(ChildProcessTest, SignalsAndHangUpsEndTheChildAsTheyWould) {
  const struct {
    const char* name;
    bool hangUp;
    bool ignoreHangUp;
    int signal;  // what it is killed by; 0: it exits by itself
  } cases[] = {
      {"a termination signal", false, false, SIGTERM},
      {"a hang-up", true, false, SIGHUP},
      {"a hang-up under nohup", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // exec puts cat in the shell's place under the same process id, so the signal reaches the
    // program that is blocked and no shell is left to turn its death into an exit status.
    ChildOptions options = Shell("printf ready; exec cat", Terminal::kPseudoTerminal);
    options.ignoreHangUp = c.ignoreHangUp;
    options.output = Sink::kTerminal;
    ChildProcess child(options);
    ASSERT_TRUE(child.WaitForScreen("ready"));
    if (c.hangUp) {
      child.HangUp();
    } else {
      child.Signal(SIGTERM);
    }
    const Ending ending = child.WaitForEnd();
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.signal, c.signal);
    // A signal shows as its negated number, so a hang-up (1) gives -1. Under nohup only the
    // absence of a signal is checked, as cat's own exit status depends on how its read ends.
    if (c.signal != 0) {
      EXPECT_EQ(child.ExitCode(), -c.signal);
    }
  }
}

TEST(ChildProcessTest, TheWatchdogFailsAWaitAndKillsAChildThatHangs) {
  ChildProcess child(Shell("exec cat", Terminal::kPseudoTerminal));
  const testing::AssertionResult never = child.WaitUntil(
      "nothing", [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(never);
  EXPECT_NE(std::string(never.message()).find("nothing came"), std::string::npos)
      << never.message();
  // A wait that runs out leaves the child alive; it is WaitForEnd that kills it, which shows as
  // ended being false together with SIGKILL.
  EXPECT_TRUE(child.Running());
  const Ending ending = child.WaitForEnd(std::chrono::milliseconds(100));
  EXPECT_FALSE(ending.ended);
  EXPECT_EQ(ending.signal, SIGKILL);
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcessTest, AWaitFailsWhenTheChildEndsFirst) {
  ChildProcess child(Shell("exit 5"));
  const testing::AssertionResult never = child.WaitUntil("nothing", [] { return false; });
  EXPECT_FALSE(never);
  EXPECT_NE(std::string(never.message()).find("exit status 5"), std::string::npos)
      << never.message();
  // The ending is kept after the failed wait, so it can be asked for again: 5 is not 0.
  EXPECT_FALSE(child.ExitsWith(0));
}

TEST(ChildProcessTest, FolderLimitsIdentityAndAMissingProgram) {
  ScratchFolder scratch("child-process");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path dir = scratch.path();
  // The child may run as nobody, who must reach its files.
  fs::permissions(dir, fs::perms::all);
  // The temporary stream is destroyed at the end of the statement, so the text is in the file
  // before the child opens it.
  std::ofstream(dir / "in.txt") << "in";
  {
    // With SIGXFSZ ignored in the shell, the oversized write fails instead.
    ChildOptions options =
        Shell("trap '' XFSZ; printf 123456789012 > big; id -u; cat", Terminal::kNone);
    options.inputPath = (dir / "in.txt").string();
    options.outputPath = (dir / "out.txt").string();
    options.workingDirectory = dir.string();
    // The limit holds for each file by itself: the 12 bytes for big exceed it, while "65534", a
    // line feed and "in" make exactly 8.
    options.fileSizeLimit = 8;  // what it writes to out.txt fits
    options.unprivileged = true;
    ChildProcess child(options);
    const Ending ending = child.WaitForEnd();
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.signal, 0);
    EXPECT_LE(fs::file_size(dir / "big"), 8u);
    const uid_t expected = geteuid() == 0 ? 65534 : geteuid();
    // outputPath takes the place of the sink, so nothing is collected here and the text is read
    // from the file.
    EXPECT_EQ(child.StandardOutput(), "");
    std::ifstream out(dir / "out.txt");
    std::string written;
    // The zero byte as delimiter makes getline take the whole file, line feed included.
    std::getline(out, written, '\0');
    EXPECT_EQ(written, std::to_string(expected) + "\nin");
  }
  {
    ChildOptions options;
    options.argv = {(dir / "missing").string()};
    ChildProcess child(options);
    // A missing program does not count as a failed start: the child exists and reports it by its
    // exit status.
    EXPECT_TRUE(child.ExitsWith(127));
  }
}

TEST(ChildProcessTest, AHeldTerminalKeepsTheSettingsTheChildLeft) {
  ChildOptions options = Shell("stty -echo", Terminal::kPseudoTerminal);
  options.holdTerminal = true;
  ChildProcess child(options);
  EXPECT_TRUE(child.ExitsWith(0));
  // A new pty starts with echo on, so the flag found cleared below is the child's doing.
  EXPECT_NE(child.TerminalSettingsBefore().c_lflag & ECHO, 0u);
  EXPECT_EQ(child.TerminalSettings().c_lflag & ECHO, 0u);
  EXPECT_TRUE(child.TerminalOpen());
}

}  // namespace
}  // namespace livefir::test
