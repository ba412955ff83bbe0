// tools/demo.sh as a newcomer runs it, in its fast mode: the real livefir
// between ALSA's file plugin devices, fed a WAV file, writing a WAV file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "program/livefir_run.h"
#include "support/reference_filter.h"

namespace livefir::test {
namespace {

constexpr char kDemo[] = LIVEFIR_DEMO;

// The demo's own test signal, when it is given no input: 9 s.
constexpr std::size_t kDefaultSignalFrames = 9 * kFramesPerSecond;

struct Wav {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  Samples samples;
};

void Put16(std::string& bytes, std::uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}

void Put32(std::string& bytes, std::uint32_t value) {
  Put16(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t Get(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// A 44100 Hz, 16-bit stereo PCM WAV file.
void WriteWav(const fs::path& path, const Samples& samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
  std::string bytes = "RIFF";
  Put32(bytes, 36 + dataBytes);
  bytes += "WAVEfmt ";
  Put32(bytes, 16);
  Put16(bytes, 1);  // PCM
  Put16(bytes, kChannels);
  Put32(bytes, kFramesPerSecond);
  Put32(bytes, kFramesPerSecond * kFrameBytes);
  Put16(bytes, kFrameBytes);
  Put16(bytes, 16);
  bytes += "data";
  Put32(bytes, dataBytes);
  for (const std::int16_t s : samples) Put16(bytes, static_cast<std::uint16_t>(s));
  WriteText(path, bytes);
}

// The format and the 16-bit samples of a WAV file, chunk by chunk; nothing
// if it is not one.
std::optional<Wav> ReadWav(const fs::path& path) {
  const std::string bytes = ReadText(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  Wav wav;
  bool haveFormat = false;
  bool haveData = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = Get(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      wav.format = static_cast<std::uint16_t>(Get(bytes, body, 2));
      wav.channels = static_cast<std::uint16_t>(Get(bytes, body + 2, 2));
      wav.rate = Get(bytes, body + 4, 4);
      wav.bits = static_cast<std::uint16_t>(Get(bytes, body + 14, 2));
      haveFormat = true;
    } else if (id == "data") {
      wav.samples.resize(size / sizeof(std::int16_t));
      std::memcpy(wav.samples.data(), bytes.data() + body,
                  wav.samples.size() * sizeof(std::int16_t));
      haveData = true;
    }
    at = body + size + size % 2;  // chunks are padded to even sizes
  }
  if (!haveFormat || !haveData) return std::nullopt;
  return wav;
}

// Runs the demo in `dir` with `args`, with nothing on its standard input and
// its standard output and error in dir/demo-output.txt; its exit status, or
// -1 if it did not end within the watchdog.
int RunDemo(const TempDir& dir, const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {"/bin/bash", kDemo};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment.Set("LIVEFIR", kLivefirBinary)
      .Set("LIVEFIR_FACTS", LIVEFIR_FACTS_FILE)
      .Set("TMPDIR", dir.Path().string());
  options.inputFromNull = true;
  options.workingDirectory = dir.Path().string();
  options.outputPath = (dir / "demo-output.txt").string();
  options.error = Sink::kOutput;
  ChildProcess demo(options);
  const Ending ending = demo.WaitForEnd(kHangGuard);
  return ending.ended && ending.signal == 0 ? ending.exitStatus : -1;
}

struct DemoCase {
  const char* name;
  std::vector<std::string> args;  // in.wav is there, written by the test
  int status;
  const char* output;  // the WAV file the demo writes into its folder; null: none
  std::size_t frames;  // its length
  bool filteredInput;  // it holds in.wav filtered, sample for sample
};

void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.name; }

class DemoTest : public testing::TestWithParam<DemoCase> {};

TEST_P(DemoTest, WritesWhatLivefirPlayedAsAWavFileOfTheInputsLength) {
  const DemoCase& c = GetParam();
  TempDir dir;
  // Not a whole number of blocks, and loud enough to clamp at times.
  const Samples input = Noise(kFramesPerSecond + 4321, 20000, 21);
  WriteWav(dir / "in.wav", input);

  const int status = RunDemo(dir, c.args);
  const std::string output = ReadText(dir / "demo-output.txt");
  ASSERT_EQ(status, c.status) << output;
  if (c.output == nullptr) {
    EXPECT_FALSE(fs::exists(dir / "out.wav")) << output;
    return;
  }
  const std::optional<Wav> wav = ReadWav(dir / c.output);
  ASSERT_TRUE(wav) << c.output << " is missing or no WAV file\n" << output;
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, kChannels);
  EXPECT_EQ(wav->rate, kFramesPerSecond);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(wav->samples.size(), c.frames * kChannels);
  if (c.filteredInput) {
    EXPECT_TRUE(SameSamples(ReferenceFilter(input, kChannels), wav->samples));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DemoTest,
    testing::Values(
        DemoCase{"GivenInput",
                 {"--fast", "in.wav", "out.wav"},
                 0,
                 "out.wav",
                 kFramesPerSecond + 4321,
                 true},
        DemoCase{
            "ItsOwnTestSignal", {"--fast"}, 0, "livefir-demo.wav", kDefaultSignalFrames, false},
        DemoCase{"MissingInput", {"--fast", "missing.wav", "out.wav"}, 1, nullptr, 0, false}),
    [](const testing::TestParamInfo<DemoCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace livefir::test
