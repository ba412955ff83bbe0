// The key decoder in-process: the whole key table, keys back to back, and
// random byte streams (fixed seed) that must give only valid codes and never
// leave the decoder stuck in a sequence.
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace livefir::platform {
namespace {

constexpr int kUp = 72, kDown = 80, kLeft = 75, kRight = 77, kHome = 71, kEnd = 79;
constexpr int kInsert = 82, kDelete = 83, kPageUp = 73, kPageDown = 81;

// What was typed, as the terminal delivers it: each chunk arrives at once and
// is followed by a pause longer than the gap between the bytes of a sequence.
struct KeyCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<int> codes;
};

std::string Esc(const std::string& rest) {
  std::string bytes(1, '\x1b');
  bytes += rest;
  return bytes;
}

// "ESC [ 1111... A": Up with a first parameter of that many digits.
std::string UpWithDigits(std::size_t digits) {
  std::string bytes = Esc("[");
  bytes.append(digits, '1');
  bytes += 'A';
  return bytes;
}

const std::vector<KeyCase>& KeyTable() {
  static const std::vector<KeyCase> table = {
      // Bytes that are keys of their own, whatever their value.
      {"letter", {"a"}, {'a'}},
      {"space", {" "}, {32}},
      {"Ctrl+C", {"\x03"}, {3}},
      {"Enter", {"\r"}, {13}},
      {"Backspace", {"\x7f"}, {127}},
      {"NUL has no second code", {std::string(1, '\0')}, {0}},
      {"UTF-8 byte by byte", {"\xc3\xa9"}, {0xc3, 0xa9}},
      {"byte 255", {"\xff"}, {255}},
      {"two keys at once", {"ab"}, {'a', 'b'}},
      // Cursor keys, normal and application mode, with and without modifiers.
      {"Up", {Esc("[A")}, {224, kUp}},
      {"Down", {Esc("[B")}, {224, kDown}},
      {"Right", {Esc("[C")}, {224, kRight}},
      {"Left", {Esc("[D")}, {224, kLeft}},
      {"Up application mode", {Esc("OA")}, {224, kUp}},
      {"Down application mode", {Esc("OB")}, {224, kDown}},
      {"Right application mode", {Esc("OC")}, {224, kRight}},
      {"Left application mode", {Esc("OD")}, {224, kLeft}},
      {"Ctrl+Up modifier ignored", {Esc("[1;5A")}, {224, kUp}},
      {"Shift+Alt+Left modifiers ignored", {Esc("[1;4D")}, {224, kLeft}},
      // Editing keys.
      {"Home", {Esc("[H")}, {224, kHome}},
      {"End", {Esc("[F")}, {224, kEnd}},
      {"Home application mode", {Esc("OH")}, {224, kHome}},
      {"End application mode", {Esc("OF")}, {224, kEnd}},
      {"Home VT220", {Esc("[1~")}, {224, kHome}},
      {"Home rxvt", {Esc("[7~")}, {224, kHome}},
      {"End VT220", {Esc("[4~")}, {224, kEnd}},
      {"End rxvt", {Esc("[8~")}, {224, kEnd}},
      {"Insert", {Esc("[2~")}, {224, kInsert}},
      {"Delete", {Esc("[3~")}, {224, kDelete}},
      {"Ctrl+Delete modifier ignored", {Esc("[3;5~")}, {224, kDelete}},
      {"PageUp", {Esc("[5~")}, {224, kPageUp}},
      {"PageDown", {Esc("[6~")}, {224, kPageDown}},
      // Function keys, in each terminal's form.
      {"F1", {Esc("OP")}, {0, 59}},
      {"F2", {Esc("OQ")}, {0, 60}},
      {"F3", {Esc("OR")}, {0, 61}},
      {"F4", {Esc("OS")}, {0, 62}},
      {"F1 with a bracket", {Esc("[P")}, {0, 59}},
      {"Shift+F1 modifier ignored", {Esc("[1;2P")}, {0, 59}},
      {"F1 Linux console", {Esc("[[A")}, {0, 59}},
      {"F3 Linux console", {Esc("[[C")}, {0, 61}},
      {"F5 Linux console", {Esc("[[E")}, {0, 63}},
      {"F1 VT220", {Esc("[11~")}, {0, 59}},
      {"F4 VT220", {Esc("[14~")}, {0, 62}},
      {"F5", {Esc("[15~")}, {0, 63}},
      {"F6", {Esc("[17~")}, {0, 64}},
      {"F7", {Esc("[18~")}, {0, 65}},
      {"F9", {Esc("[20~")}, {0, 67}},
      {"F10", {Esc("[21~")}, {0, 68}},
      {"F11", {Esc("[23~")}, {224, 133}},
      {"F12", {Esc("[24~")}, {224, 134}},
      {"Shift+F12 modifier ignored", {Esc("[24;2~")}, {224, 134}},
      // ESC alone, and ESC with a key that starts no sequence (Alt+key).
      {"lone ESC", {Esc("")}, {27}},
      {"ESC twice", {Esc(Esc(""))}, {27, 27}},
      {"Alt+letter keeps the letter", {Esc("x")}, {27, 'x'}},
      {"Alt+Backspace keeps the Backspace", {Esc("\x7f")}, {27, 127}},
      {"Alt+[ keeps the bracket", {Esc("[")}, {27, '['}},
      {"Alt+O keeps the O", {Esc("O")}, {27, 'O'}},
      {"ESC twice then Up", {Esc(Esc("[A"))}, {27, 224, kUp}},
      {"ESC, a pause, then [A is no key", {Esc(""), "[A"}, {27, '[', 'A'}},
      {"keys after a two-code key", {Esc("[Aq")}, {224, kUp, 'q'}},
      {"two sequences at once", {Esc("[A") + Esc("[24~")}, {224, kUp, 224, 134}},
      // Sequences that are no key: one 27, and their bytes swallowed.
      {"unknown number", {Esc("[99~ ")}, {27, 32}},
      {"number between F5 and F6", {Esc("[16~")}, {27}},
      {"number between F10 and F11", {Esc("[22~")}, {27}},
      {"number past the table", {Esc("[25~")}, {27}},
      {"huge number", {Esc("[123456789~")}, {27}},
      {"number with O", {Esc("O2~")}, {27}},
      {"unknown letter", {Esc("[Z")}, {27}},
      {"private sequence", {Esc("[?1;2c ")}, {27, 32}},
      {"intermediate byte", {Esc("[1 A")}, {27}},
      {"Linux console letter past F5", {Esc("[[F")}, {27}},
      {"control byte breaks a sequence", {Esc("[1\x03z")}, {27, 'z'}},
      {"ESC breaks a sequence", {Esc("[1" + Esc("[B"))}, {27, '[', 'B'}},
      {"high byte breaks a sequence", {Esc("[\xc3\xa9")}, {27, 0xa9}},
      {"cut short after a parameter", {Esc("[1"), "B"}, {27, 'B'}},
      {"cut short in the Linux console form", {Esc("[["), "A"}, {27, 'A'}},
      {"longest sequence still read", {UpWithDigits(29)}, {224, kUp}},
      {"too long a sequence is swallowed up to its limit", {UpWithDigits(30)}, {27, 'A'}},
  };
  return table;
}

std::vector<int> TakeAll(KeyDecoder& decoder) {
  std::vector<int> codes;
  for (int code = decoder.Take(); code != KeyDecoder::kNoCode; code = decoder.Take()) {
    codes.push_back(code);
  }
  return codes;
}

// Feeds every byte and takes what it completes, as ReadKey does, with a pause
// after each chunk.
void Type(KeyDecoder& decoder, const KeyCase& c, std::vector<int>& codes) {
  for (const std::string& chunk : c.chunks) {
    for (const char byte : chunk) {
      decoder.Feed(static_cast<unsigned char>(byte));
      for (const int code : TakeAll(decoder)) codes.push_back(code);
    }
    decoder.Pause();
    for (const int code : TakeAll(decoder)) codes.push_back(code);
  }
}

class KeyTableTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTableTest, TypedBytesGiveTheirCodes) {
  const KeyCase& c = GetParam();
  KeyDecoder decoder;
  std::vector<int> codes;
  Type(decoder, c, codes);
  EXPECT_EQ(codes, c.codes);
  EXPECT_FALSE(decoder.MidSequence());
}

std::string TestName(const testing::TestParamInfo<KeyCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    const char ch = *p;
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (alnum)
      name += ch;
    else if (ch == '+')
      name += "Plus";
    else if (ch == '[')
      name += "Bracket";
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTableTest, testing::ValuesIn(KeyTable()), TestName);

TEST(KeyDecoderTest, WaitsForTheRestOfASequenceUntilAPause) {
  const std::string partial[] = {Esc(""), Esc("["), Esc("O"), Esc("[1;5"), Esc("[[")};
  for (const std::string& bytes : partial) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    KeyDecoder decoder;
    for (const char byte : bytes) {
      decoder.Feed(static_cast<unsigned char>(byte));
      EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
      EXPECT_TRUE(decoder.MidSequence());
    }
    decoder.Pause();
    EXPECT_FALSE(decoder.MidSequence());
    EXPECT_EQ(decoder.Take(), 27);
  }
}

TEST(KeyDecoderTest, APauseBetweenKeysChangesNothing) {
  KeyDecoder decoder;
  decoder.Pause();
  EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
  decoder.Feed('a');
  decoder.Pause();
  EXPECT_EQ(TakeAll(decoder), std::vector<int>{'a'});
  decoder.Pause();
  EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
}

// The keys that ReadKey returns one per call: a code taken late, after
// further bytes would have come, is still the same code.
TEST(KeyDecoderTest, CodesWaitUntilTakenOneByOne) {
  KeyDecoder decoder;
  for (const char byte : Esc("[24~")) decoder.Feed(static_cast<unsigned char>(byte));
  EXPECT_EQ(decoder.Take(), 224);
  EXPECT_EQ(decoder.Take(), 134);
  EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
  EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
  decoder.Feed('q');
  EXPECT_EQ(decoder.Take(), 'q');
  EXPECT_EQ(decoder.Take(), KeyDecoder::kNoCode);
}

// Fixed, so that a failure repeats; change it to explore further.
constexpr std::mt19937::result_type kSeed = 20261224;

TEST(KeyDecoderFuzzTest, KeysBackToBackInAnyOrderGiveTheirCodes) {
  // No pause between keys except where the decoder waits for one: each key
  // must leave the decoder ready for the next, whatever it was.
  const std::vector<KeyCase>& table = KeyTable();
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<std::size_t> pick(0, table.size() - 1);
  std::uniform_int_distribution<int> count(1, 8);
  for (int round = 0; round < 5000; ++round) {
    KeyDecoder decoder;
    std::vector<int> expected;
    std::vector<int> codes;
    std::string typed;
    for (int i = count(random); i > 0; --i) {
      const KeyCase& c = table[pick(random)];
      expected.insert(expected.end(), c.codes.begin(), c.codes.end());
      for (const std::string& chunk : c.chunks) {
        typed += testing::PrintToString(chunk) + " ";
        for (const char byte : chunk) {
          decoder.Feed(static_cast<unsigned char>(byte));
          for (const int code : TakeAll(decoder)) codes.push_back(code);
        }
        if (decoder.MidSequence()) decoder.Pause();
        for (const int code : TakeAll(decoder)) codes.push_back(code);
      }
    }
    ASSERT_EQ(codes, expected) << "typed " << typed;
  }
}

// A byte stream with more of the bytes that sequences are made of than
// uniform bytes would give, and pauses at random places.
std::string RandomBytes(std::mt19937& random, std::vector<bool>& pauseAfter) {
  static const std::string kSequenceBytes = "\x1b\x1b\x1b[[[OO~~;;0123456789ABCDEFHPQRSZ?<c \x03";
  std::uniform_int_distribution<std::size_t> length(0, 48);
  std::uniform_int_distribution<std::size_t> fromSequence(0, kSequenceBytes.size() - 1);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::bernoulli_distribution sequenceByte(0.7);
  std::bernoulli_distribution pause(0.1);
  std::string bytes(length(random), '\0');
  pauseAfter.assign(bytes.size(), false);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = sequenceByte(random) ? kSequenceBytes[fromSequence(random)]
                                    : static_cast<char>(anyByte(random));
    pauseAfter[i] = pause(random);
  }
  return bytes;
}

TEST(KeyDecoderFuzzTest, RandomBytesGiveOnlyValidCodesAndAnyKeyReadsRightAfterAPause) {
  const std::vector<KeyCase>& table = KeyTable();
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<std::size_t> pick(0, table.size() - 1);
  std::vector<bool> pauseAfter;
  for (int round = 0; round < 200000; ++round) {
    const std::string bytes = RandomBytes(random, pauseAfter);
    KeyDecoder decoder;
    std::size_t codeCount = 0;
    // Takes what one step completed and checks it.
    auto take = [&](std::size_t at) {
      const std::vector<int> codes = TakeAll(decoder);
      codeCount += codes.size();
      for (const int code : codes) {
        ASSERT_TRUE(code >= 0 && code <= 255) << code << " after byte " << at;
      }
      ASSERT_LE(codes.size(), static_cast<std::size_t>(KeyDecoder::kMostCodesAtOnce));
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      decoder.Feed(static_cast<unsigned char>(bytes[i]));
      take(i);
      if (pauseAfter[i]) {
        decoder.Pause();
        take(i);
        ASSERT_FALSE(decoder.MidSequence());
      }
      if (testing::Test::HasFatalFailure()) {
        FAIL() << "bytes " << testing::PrintToString(bytes);
      }
    }
    decoder.Pause();
    take(bytes.size());
    ASSERT_FALSE(decoder.MidSequence()) << testing::PrintToString(bytes);
    // Every code stands for at least one byte: none is made up.
    ASSERT_LE(codeCount, bytes.size()) << testing::PrintToString(bytes);

    // After the pause, nothing of the stream is left to spoil the next key.
    const KeyCase& c = table[pick(random)];
    std::vector<int> codes;
    Type(decoder, c, codes);
    ASSERT_EQ(codes, c.codes) << c.name << " after " << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace livefir::platform
