// Terminal settings for tests that run a program on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

namespace livefir::test {

// A terminal as a shell leaves it: canonical input with echo and signal keys,
// flow control (^Q and ^S: packet mode reports IXON only with these). The
// values differ from raw input's wherever raw input changes something, so
// that a setting left unrestored shows. Output processing and the control
// flags are the caller's.
inline termios CookedTerminal(tcflag_t oflag, tcflag_t cflag) {
  termios t{};
  t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
  t.c_oflag = oflag;
  t.c_cflag = cflag;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 28;
  t.c_cc[VERASE] = 127;
  t.c_cc[VKILL] = 21;
  t.c_cc[VEOF] = 4;
  t.c_cc[VSTART] = 17;
  t.c_cc[VSTOP] = 19;
  t.c_cc[VSUSP] = 26;
  t.c_cc[VREPRINT] = 18;
  t.c_cc[VWERASE] = 23;
  t.c_cc[VLNEXT] = 22;
  t.c_cc[VMIN] = 4;
  t.c_cc[VTIME] = 7;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

// Every flag word and control character equal.
inline testing::AssertionResult SameSettings(const termios& expected, const termios& actual) {
  const struct {
    const char* name;
    tcflag_t expected;
    tcflag_t actual;
  } flags[] = {{"c_iflag", expected.c_iflag, actual.c_iflag},
               {"c_oflag", expected.c_oflag, actual.c_oflag},
               {"c_cflag", expected.c_cflag, actual.c_cflag},
               {"c_lflag", expected.c_lflag, actual.c_lflag}};
  for (const auto& flag : flags) {
    if (flag.expected != flag.actual) {
      return testing::AssertionFailure()
             << flag.name << " is " << std::hex << flag.actual << ", was " << flag.expected;
    }
  }
  for (int i = 0; i < NCCS; ++i) {
    if (expected.c_cc[i] != actual.c_cc[i]) {
      return testing::AssertionFailure()
             << "c_cc[" << i << "] is " << int{actual.c_cc[i]} << ", was " << int{expected.c_cc[i]};
    }
  }
  if (cfgetispeed(&expected) != cfgetispeed(&actual) ||
      cfgetospeed(&expected) != cfgetospeed(&actual)) {
    return testing::AssertionFailure() << "the line speed changed";
  }
  return testing::AssertionSuccess();
}

}  // namespace livefir::test
