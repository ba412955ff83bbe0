// livefir-file given a few thousand damaged WAV files: sizes that lie, chunk
// lengths out of range, format fields of every kind, truncations and stray
// bytes. Whatever the header says, the tool ends by itself, exits 0 (at most
// a warning) or 1 with one line saying why, and leaves no temporary file and
// no output of a failed run. The cases come from a fixed seed, so a failure
// repeats; a budget of seconds bounds the run on a slow machine (the asan
// build is the one that matters: it sees a bad read at once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace livefir::file {
namespace {

using test::ChildOptions;
using test::ChildProcess;

constexpr char kTool[] = LIVEFIR_FILE_TOOL;
constexpr std::uint32_t kSeed = 20261224;
constexpr int kCases = 3000;
// Past this, no new case starts: the cases run so far still count.
constexpr std::chrono::seconds kBudget{40};
// Runs at a time: the tool is short-lived, the cost is starting it.
constexpr int kParallel = 4;

class Rng {
 public:
  explicit Rng(std::uint32_t seed) : engine(seed) {}
  std::uint32_t Below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine);
  }
  std::uint32_t Any() { return static_cast<std::uint32_t>(engine()); }
  bool OneIn(std::uint32_t n) { return Below(n) == 0; }
  template <typename T, std::size_t N>
  T Pick(const T (&values)[N]) {
    return values[Below(N)];
  }

 private:
  std::mt19937 engine;
};

void Put(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size && at + static_cast<std::size_t>(i) < bytes.size(); ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
}

std::string Little(std::uint32_t value, int size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  Put(bytes, 0, value, size);
  return bytes;
}

struct Chunk {
  std::string id;
  std::string body;
  // What the chunk's size field says, when it lies.
  bool lies = false;
  std::uint32_t size = 0;
};

// A size that a parser might get wrong, given the true one.
std::uint32_t OddSize(Rng& rng, std::uint32_t truth) {
  const std::uint32_t sizes[] = {0,          1,          truth - 1,  truth + 1,  truth * 2,
                                 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000};
  return rng.OneIn(4) ? rng.Any() : rng.Pick(sizes);
}

// A WAV file, valid to start with, then damaged in one to four ways.
std::string DamagedWav(Rng& rng) {
  const std::uint32_t channels = 1 + rng.Below(2);
  const std::uint32_t rates[] = {8000, 22050, 44100, 48000, 96000};
  const std::uint32_t rate = rng.Pick(rates);
  const std::uint32_t frames = rng.Below(400);
  std::uint32_t formatTag = 1;
  std::uint32_t fmtChannels = channels;
  std::uint32_t fmtRate = rate;
  std::uint32_t byteRate = rate * 2 * channels;
  std::uint32_t blockAlign = 2 * channels;
  std::uint32_t bits = 16;
  bool extensible = false;
  std::string riff = "RIFF";
  std::string wave = "WAVE";
  std::vector<Chunk> chunks;
  std::string data;
  for (std::uint32_t i = 0; i < frames * channels; ++i) data += Little(rng.Any(), 2);
  chunks.push_back({"data", data});
  std::uint32_t riffSize = 0;
  bool riffLies = false;

  const int damages = 1 + static_cast<int>(rng.Below(4));
  // Applied to the header fields and chunk list before it is laid out.
  std::vector<int> late;
  for (int d = 0; d < damages; ++d) {
    switch (rng.Below(14)) {
      case 0:
        riffLies = true;
        riffSize = OddSize(rng, 36 + static_cast<std::uint32_t>(data.size()));
        break;
      case 1:
        chunks.back().lies = true;
        chunks.back().size = OddSize(rng, static_cast<std::uint32_t>(data.size()));
        break;
      case 2: {
        const std::uint32_t tags[] = {0, 1, 2, 3, 6, 7, 0x11, 0x55, 0xFFFE, 0xFFFF};
        formatTag = rng.OneIn(4) ? rng.Below(0x10000) : rng.Pick(tags);
        extensible = formatTag == 0xFFFE;
        break;
      }
      case 3: {
        const std::uint32_t counts[] = {0, 1, 2, 3, 6, 8, 0xFFFF};
        fmtChannels = rng.Pick(counts);
        break;
      }
      case 4: {
        const std::uint32_t odd[] = {0, 1, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        fmtRate = rng.OneIn(3) ? rng.Any() : rng.Pick(odd);
        break;
      }
      case 5:
        byteRate = rng.OneIn(2) ? 0 : rng.Any();
        break;
      case 6: {
        const std::uint32_t aligns[] = {0, 1, 2, 3, 4, 6, 8, 0xFFFF};
        blockAlign = rng.Pick(aligns);
        break;
      }
      case 7: {
        const std::uint32_t widths[] = {0, 1, 8, 12, 15, 16, 17, 20, 24, 32, 64, 0xFFFF};
        bits = rng.Pick(widths);
        break;
      }
      case 8: {
        // A chunk of some other kind, before or after the format, whose
        // size may lie.
        const char* ids[] = {"LIST", "fact", "JUNK", "cue ", "bext", "PAD ", "smpl", "\0\0\0\0"};
        Chunk extra{std::string(rng.Pick(ids), 4), std::string(rng.Below(40), 'x')};
        if (rng.OneIn(2)) {
          extra.lies = true;
          extra.size = OddSize(rng, static_cast<std::uint32_t>(extra.body.size()));
        }
        chunks.insert(chunks.begin() + rng.Below(static_cast<std::uint32_t>(chunks.size()) + 1),
                      extra);
        break;
      }
      case 9:
        // The data chunk twice, or none at all.
        if (rng.OneIn(2)) {
          chunks.push_back(chunks.back());
        } else {
          chunks.back().id = "dat\0";
        }
        break;
      case 10: {
        const char* magics[] = {"RIFX", "RF64", "riff", "RIF\0"};
        (rng.OneIn(2) ? riff : wave) = rng.OneIn(2) ? rng.Pick(magics) : "WAVX";
        break;
      }
      default:
        late.push_back(static_cast<int>(rng.Below(3)));
        break;
    }
  }

  std::string fmt = Little(formatTag, 2) + Little(fmtChannels, 2) + Little(fmtRate, 4) +
                    Little(byteRate, 4) + Little(blockAlign, 2) + Little(bits, 2);
  if (extensible) {
    // cbSize, valid bits, channel mask, and a sub-format GUID that is PCM's
    // or anything.
    fmt += Little(22, 2) + Little(bits, 2) + Little(rng.Any(), 4);
    const std::string pcm("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    std::string guid = pcm;
    if (rng.OneIn(2)) {
      for (char& byte : guid) byte = static_cast<char>(rng.Any());
    }
    fmt += guid;
  }
  Chunk format{"fmt ", fmt};
  if (rng.OneIn(8)) {
    format.lies = true;
    format.size = OddSize(rng, static_cast<std::uint32_t>(fmt.size()));
  }
  chunks.insert(chunks.begin(), format);

  std::string body = wave;
  for (const Chunk& chunk : chunks) {
    body += chunk.id.substr(0, 4);
    body += Little(chunk.lies ? chunk.size : static_cast<std::uint32_t>(chunk.body.size()), 4);
    body += chunk.body;
    if (chunk.body.size() % 2 != 0 && !rng.OneIn(4)) body += '\0';  // RIFF pads to even
  }
  std::string bytes =
      riff + Little(riffLies ? riffSize : static_cast<std::uint32_t>(body.size()), 4) + body;

  for (const int damage : late) {
    if (damage == 0) {
      // Cut anywhere, mostly inside the header.
      const auto limit = static_cast<std::uint32_t>(
          rng.OneIn(2) ? std::min<std::size_t>(bytes.size(), 80) : bytes.size());
      bytes.resize(rng.Below(limit + 1));
    } else if (damage == 1) {
      // Stray bytes in the header.
      const int flips = 1 + static_cast<int>(rng.Below(4));
      for (int i = 0; i < flips && !bytes.empty(); ++i) {
        const auto at =
            rng.Below(static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 80)));
        bytes[at] = static_cast<char>(rng.Any());
      }
    } else {
      // A size field anywhere in the header, overwritten.
      if (bytes.size() >= 8) {
        const auto at =
            rng.Below(static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 80) - 3));
        Put(bytes, at, OddSize(rng, 0), 4);
      }
    }
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// err without its last line if that is the clipping report, which a
// successful run adds when the samples behind a damaged header are loud.
std::string WithoutClipReport(const std::string& err) {
  const std::size_t end = err.size() >= 2 ? err.rfind('\n', err.size() - 2) : std::string::npos;
  const std::size_t last = end == std::string::npos ? 0 : end + 1;
  const std::string line = err.substr(last);
  const bool report = line.starts_with("livefir-file: ") &&
                      line.find(" clipped (") != std::string::npos && line.ends_with("%)\n");
  return report ? err.substr(0, last) : err;
}

// How the tool reads and writes a case.
enum class Way { kFiles, kStandardInputFile, kStandardInputPipe, kStandardOutput };

struct Case {
  int number = 0;
  Way way = Way::kFiles;
  std::string input;
  std::string output;
  std::unique_ptr<ChildProcess> child;
};

class WavHeaderFuzzTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
  }
  void TearDown() override {
    // The inputs of failing cases stay, for the report.
    if (HasFailure()) scratch.Keep();
  }

  // Starts the tool on the case's bytes.
  void Start(Case& c, const std::string& bytes) {
    c.input = dir + "/case-" + std::to_string(c.number) + ".wav";
    c.output = dir + "/case-" + std::to_string(c.number) + ".out.wav";
    WriteFile(c.input, bytes);
    ChildOptions options;
    options.argv = {kTool, c.input, c.output};
    options.environment.Unset("LIVEFIR_KERNEL").Unset("LD_PRELOAD");
    options.inputFromNull = true;
    int pipeEnds[2] = {-1, -1};
    switch (c.way) {
      case Way::kFiles:
        break;
      case Way::kStandardInputFile:
        options.argv[1] = "-";
        options.inputPath = c.input;
        break;
      case Way::kStandardInputPipe:
        // Small enough for the pipe to hold all of it before the tool starts.
        ASSERT_LT(bytes.size(), 65536U);
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        ASSERT_EQ(write(pipeEnds[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        close(pipeEnds[1]);
        options.argv[1] = "-";
        options.descriptors.emplace_back(STDIN_FILENO, pipeEnds[0]);
        break;
      case Way::kStandardOutput:
        options.argv[2] = "-";
        break;
    }
    c.child = std::make_unique<ChildProcess>(std::move(options));
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
  }

  // Waits for the case's end and judges it; counts the outcomes.
  void Judge(Case& c) {
    SCOPED_TRACE("case " + std::to_string(c.number) + " (seed " + std::to_string(kSeed) +
                 "), input kept in " + c.input);
    const test::Ending ending = c.child->WaitForEnd();
    ASSERT_TRUE(ending.ended) << "livefir-file hung" << c.child->Report();
    ASSERT_EQ(ending.signal, 0) << test::DescribeEnding(ending) << c.child->Report();
    const std::string err = ending.exitStatus == 0 ? WithoutClipReport(c.child->StandardError())
                                                   : c.child->StandardError();
    const auto lines = std::count(err.begin(), err.end(), '\n');
    ++(ending.exitStatus == 0 ? (err.empty() ? filtered : warned) : refused);
    bool good = true;
    if (ending.exitStatus == 1) {
      good = lines == 1 && err.back() == '\n';
      EXPECT_TRUE(good) << "a failure in one line" << c.child->Report();
      // A failed run leaves no output behind.
      good = !std::filesystem::exists(c.output) && good;
      EXPECT_FALSE(std::filesystem::exists(c.output));
    } else {
      EXPECT_EQ(ending.exitStatus, 0) << c.child->Report();
      good = ending.exitStatus == 0 && lines <= 1 && (err.empty() || err.back() == '\n');
      EXPECT_TRUE(good) << "at most one warning" << c.child->Report();
      if (c.way != Way::kStandardOutput) {
        // A successful run's output is a WAV file that libsndfile reads.
        SF_INFO info{};
        SNDFILE* file = sf_open(c.output.c_str(), SFM_READ, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        good = file != nullptr && good;
        if (file != nullptr) sf_close(file);
      }
    }
    if (!err.empty()) {
      EXPECT_EQ(err.rfind("livefir-file: ", 0), 0U) << err;
      good = err.rfind("livefir-file: ", 0) == 0 && good;
    }
    std::error_code error;
    std::filesystem::remove(c.output, error);
    if (good) std::filesystem::remove(c.input, error);
  }

  test::ScratchFolder scratch{"file-fuzz", "/tmp"};
  std::string dir;
  int filtered = 0;
  int warned = 0;
  int refused = 0;
};

TEST_F(WavHeaderFuzzTest, DamagedHeadersEndInOneLineOrSuccessAndLeaveNoTemporaryFile) {
  Rng rng(kSeed);
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  const Way ways[] = {Way::kFiles, Way::kFiles, Way::kStandardInputFile, Way::kStandardInputPipe,
                      Way::kStandardOutput};
  int run = 0;
  std::vector<Case> batch;
  while (run < kCases && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    for (int i = 0; i < kParallel && run < kCases; ++i, ++run) {
      Case c;
      c.number = run;
      c.way = rng.Pick(ways);
      const std::string bytes = DamagedWav(rng);
      batch.push_back(std::move(c));
      Start(batch.back(), bytes);
    }
    for (Case& c : batch) Judge(c);
    if (HasFatalFailure()) break;
  }
  // Nothing but the inputs of failing cases: no temporary file anywhere.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind(".livefir-file-", 0), std::string::npos) << name;
  }
  RecordProperty("cases", run);
  std::cout << "[          ] " << run << " damaged WAV files (seed " << kSeed << "): " << filtered
            << " filtered, " << warned << " with a warning, " << refused << " refused\n";
  EXPECT_GT(run, 0);
}

}  // namespace
}  // namespace livefir::file
