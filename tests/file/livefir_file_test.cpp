// livefir-file as a user runs it: the built binary, in a process of its own,
// on files that the test writes with libsndfile into a fresh directory.
//
// The output is compared with tests/support's ReferenceFilter, which shares
// no code with the program. The pipeline tests compare what the live program
// plays with the same reference, so equality here also means equality with
// the live pipeline's output for the same samples (less its leading blocks
// of silence).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chunked_filter.h"
#include "dsp/clip_report.h"
#include "dsp/coefficients.h"
#include "dsp/response.h"
#include "pipeline/program.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/reference_filter.h"
#include "support/scratch_folder.h"
#include "support/stepped_noise.h"

namespace livefir::file {
namespace {

using Samples = std::vector<std::int16_t>;
using Names = std::set<std::string>;

// What the tool says after filtering `input` when the filter's gain clips
// some of it (the full-scale stretches of SteppedNoise do), or "".
std::string ClipLine(const Samples& input, int channels) {
  const std::size_t clamped = test::ReferenceClampedCount(input, static_cast<unsigned>(channels));
  if (clamped == 0) return "";
  return "livefir-file: " + std::to_string(clamped) + (clamped == 1 ? " sample" : " samples") +
         " clipped (" + dsp::FormatClipShare(clamped, input.size()).text + ")\n";
}

constexpr char kTool[] = LIVEFIR_FILE_TOOL;
// The tool reads this many frames at a time: a file longer than that, and
// not a multiple of it, crosses chunk boundaries inside the tool.
constexpr std::size_t kToolChunkFrames = 65536;
// A hang must fail the test rather than stall the suite; no run comes near.
constexpr std::chrono::milliseconds kWatchdog{120000};
constexpr uid_t kNobody = 65534;

// --- Files -----------------------------------------------------------------

using test::SteppedNoise;

void WriteSound(const std::string& path, const Samples& samples, int channels, int rate,
                int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  EXPECT_EQ(sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  EXPECT_EQ(sf_close(file), 0);
}

struct Sound {
  SF_INFO info{};
  Samples samples;
};

Sound ReadSound(const std::string& path) {
  Sound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
  EXPECT_EQ(
      sf_read_short(file, sound.samples.data(), static_cast<sf_count_t>(sound.samples.size())),
      static_cast<sf_count_t>(sound.samples.size()));
  sf_close(file);
  return sound;
}

// The whole file, or "" when it cannot be read.
std::string ReadBytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// --- Running the tool ------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> environment;
  // Runs the tool as the user nobody when the test runs as root, for the
  // permission checks that root bypasses.
  bool unprivileged = false;
  // When not 0, the largest file the tool may write, in bytes (ulimit -f).
  rlim_t fileSizeLimit = 0;
  // When not empty, the fault that file_fault_shim.cpp makes happen.
  std::string fault;
  // When not empty, the files standard input and output are (else
  // /dev/null, and a pipe that Outcome::out collects).
  std::string standardInput;
  std::string standardOutput;
};

// A copy of the tool that every user can run, whatever the permissions of
// the directories of the build: the unprivileged runs use it. Made once.
const std::string& ToolForEveryone() {
  struct Copy {
    test::ScratchFolder dir{"file-tool", "/tmp"};
    std::string tool;
    Copy() {
      if (dir.path().empty()) return;
      tool = dir.path() / "livefir-file";
      std::error_code error;
      std::filesystem::copy_file(kTool, tool, error);
      if (error || chmod(dir.path().c_str(), 0755) != 0 || chmod(tool.c_str(), 0755) != 0) {
        tool.clear();
      }
    }
  };
  static const Copy copy;
  return copy.tool;
}

const char* ToolFor(const RunOptions& options) {
  if (!options.unprivileged || geteuid() != 0) return kTool;
  return ToolForEveryone().empty() ? kTool : ToolForEveryone().c_str();
}

// How the tool is started: the program (kTool, or ToolForEveryone for
// unprivileged runs), its environment, identity and limits.
test::ChildOptions ToolOptions(const std::vector<std::string>& args, const RunOptions& options) {
  test::ChildOptions child;
  child.argv = {ToolFor(options)};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.environment.Unset("LIVEFIR_KERNEL");
  for (const auto& [name, value] : options.environment) child.environment.Set(name, value);
  if (!options.fault.empty()) {
    const std::string runtime = LIVEFIR_SANITIZER_RUNTIME;
    child.environment
        .Set("LD_PRELOAD", (runtime.empty() ? "" : runtime + " ") + LIVEFIR_FILE_FAULT_SHIM)
        .Set("LIVEFIR_FILE_FAULT", options.fault);
  }
  // SIGXFSZ at its default action, as a shell leaves it: the tool itself
  // must turn the oversized write into an error.
  child.fileSizeLimit = options.fileSizeLimit;
  child.unprivileged = options.unprivileged;
  return child;
}

// Waits for the tool to end: how it ended, and what it wrote (with a
// terminal, the screen as its standard output).
Outcome Collect(test::ChildProcess& child) {
  const test::Ending ending = child.WaitForEnd(kWatchdog);
  if (!ending.ended) ADD_FAILURE() << "livefir-file did not end";
  Outcome outcome;
  if (ending.signal == 0) outcome.status = ending.exitStatus;
  outcome.signal = ending.signal;
  outcome.out = child.Screen() + child.StandardOutput();  // one of them is empty
  outcome.err = child.StandardError();
  return outcome;
}

// The tool running with its standard output and error on pipes.
class ToolProcess {
 public:
  void Start(const std::vector<std::string>& args, const RunOptions& options = {}) {
    test::ChildOptions child = ToolOptions(args, options);
    child.inputFromNull = true;
    child.inputPath = options.standardInput;
    child.outputPath = options.standardOutput;
    child.output = test::Sink::kPipe;
    child.error = test::Sink::kPipe;
    child_ = std::make_unique<test::ChildProcess>(std::move(child));
    ASSERT_TRUE(child_->Started());
  }
  // For the waits of a test: what the tool does meanwhile.
  test::ChildProcess& Child() { return *child_; }

  // Collects everything the tool writes and waits for it to end.
  Outcome Finish() { return Collect(*child_); }

 private:
  std::unique_ptr<test::ChildProcess> child_;
};

// Waits until the tool has made its temporary file in the folder that notify
// (inotify, IN_CREATE) watches; false if it never does.
bool WaitForTemporaryFile(ToolProcess& tool, int notify) {
  bool created = false;
  tool.Child().Watch(notify, [&] {
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(notify, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name).rfind(".livefir-file-", 0) == 0)
        created = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  });
  return tool.Child().WaitUntil(
      "a temporary file", [&] { return created; }, kWatchdog);
}

Outcome RunTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  ToolProcess tool;
  tool.Start(args, options);
  return tool.Finish();
}

// Runs the tool with a pseudo-terminal (as a new one comes, with no window
// size) as its standard input, output and error; Outcome::out is everything
// the terminal received.
Outcome RunToolInTerminal(const std::vector<std::string>& args) {
  test::ChildOptions options = ToolOptions(args, {});
  options.terminal = test::Terminal::kPseudoTerminal;
  options.output = test::Sink::kTerminal;
  options.error = test::Sink::kTerminal;
  test::ChildProcess child(std::move(options));
  return Collect(child);
}

void ExpectOneLineMessage(const std::string& err) {
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
  EXPECT_EQ(err.rfind("livefir-file: ", 0), 0U) << err;
}

// --- The fixture: a fresh directory per test -------------------------------

class LivefirFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
    // Readable by the unprivileged user that some tests run the tool as.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // The names of temporary files left in the directory, or under sub.
  Names TemporaryFiles(const std::string& sub = "") const {
    Names left;
    for (const std::string& name : Listing(sub)) {
      if (name.rfind(".livefir-file-", 0) == 0) left.insert(name);
    }
    return left;
  }

  // Every name in the directory, hidden ones included.
  Names Listing(const std::string& sub = "") const {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? dir : Path(sub))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // In /tmp, which every user can reach, whatever TMPDIR says.
  test::ScratchFolder scratch{"file-test", "/tmp"};
  std::string dir;
};

TEST_F(LivefirFileTest, OutputEqualsTheReferenceFilterWithTheInputsLayoutRateAndLength) {
  const struct {
    const char* name;
    int channels;
    int rate;
    std::size_t frames;
  } cases[] = {
      {"stereo, two chunks and a part", 2, 44100, 2 * kToolChunkFrames + 12345},
      {"mono, a chunk and a part", 1, 8000, kToolChunkFrames + 777},
      {"stereo, shorter than the filter", 2, 96000, 37},
      {"mono, empty", 1, 22050, 0},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Path(std::string(c.name) + ".in.wav");
    const std::string out = Path(std::string(c.name) + ".out.wav");
    const Samples input = SteppedNoise(c.frames * static_cast<std::size_t>(c.channels), seed++);
    WriteSound(in, input, c.channels, c.rate);

    const Outcome run = RunTool({in, out});
    EXPECT_EQ(run.status, 0);
    // The noise reaches full scale: the filter's gain clips some of it, of
    // all the samples written.
    EXPECT_EQ(run.err, ClipLine(input, c.channels));
    EXPECT_EQ(run.out, "");

    const Sound result = ReadSound(out);
    EXPECT_EQ(result.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(result.info.channels, c.channels);
    EXPECT_EQ(result.info.samplerate, c.rate);
    EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.frames));
    const Samples expected = test::ReferenceFilter(input, static_cast<unsigned>(c.channels));
    ASSERT_EQ(result.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(result.samples[i], expected[i])
          << "frame " << i / static_cast<std::size_t>(c.channels) << ", channel "
          << i % static_cast<std::size_t>(c.channels);
    }
  }
  // Nothing but the inputs and outputs: no temporary file stayed behind.
  EXPECT_EQ(Listing().size(), 2 * std::size(cases));
}

TEST_F(LivefirFileTest, EveryKernelThatCanBeForcedGivesTheReferenceOutput) {
  const Samples input = SteppedNoise(2 * (kToolChunkFrames + 500), 11);
  WriteSound(Path("in.wav"), input, 2, 48000);
  const Samples expected = test::ReferenceFilter(input, 2);
  const std::string clipped = ClipLine(input, 2);
  std::istringstream names(KernelNamesHere());
  for (std::string name; std::getline(names >> std::ws, name, ',');) {
    SCOPED_TRACE(name);
    std::remove(Path("out.wav").c_str());
    RunOptions options;
    options.environment = {{"LIVEFIR_KERNEL", name}};
    const Outcome run = RunTool({Path("in.wav"), Path("out.wav")}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, clipped);
    EXPECT_TRUE(ReadSound(Path("out.wav")).samples == expected);
  }
}

// After a run whose filter clamped samples to the 16-bit range, the tool
// says how many, of all it wrote, in one line on standard error; the output
// is complete all the same. Nothing is said when none were clamped.
TEST_F(LivefirFileTest, ClippedSamplesAreReportedAfterTheOutputIsWritten) {
  Samples oneLoud(10000, 0);
  oneLoud[4321] = 32767;  // times the centre tap, 1.7337
  const Samples loud = SteppedNoise(2 * 30000, 21);
  const struct {
    const char* name;
    Samples input;
    int channels;
    std::string err;
  } cases[] = {
      {"one loud sample", oneLoud, 1, "livefir-file: 1 sample clipped (0.01%)\n"},
      {"quiet", Samples(4000, 9000), 2, ""},
      // 6394 of the 60000 samples written, not of the 30000 frames.
      {"full-scale noise", loud, 2, "livefir-file: 6394 samples clipped (10.66%)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSound(Path("in.wav"), c.input, c.channels, 44100);
    const Outcome run = RunTool({Path("in.wav"), Path("out.wav")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(ReadSound(Path("out.wav")).samples ==
                test::ReferenceFilter(c.input, static_cast<unsigned>(c.channels)));
  }
}

enum class Input { kNone, kText, kSound };

struct FailureCase {
  const char* name;
  Input input;
  int format;
  int channels;
  // Relative to the directory; the input is in.wav.
  const char* output;
  // What the message names, and a piece of its reason.
  const char* names;
  const char* says;
  // The output path may hold an earlier file, which must survive.
  bool outputMayExist;
};

const FailureCase kFailureCases[] = {
    {"missing input", Input::kNone, 0, 0, "out.wav", "in.wav", "No such file", true},
    {"not audio", Input::kText, 0, 0, "out.wav", "in.wav", "as audio", true},
    {"three channels", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, "out.wav", "in.wav",
     "3 channels", true},
    {"float samples", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "out.wav", "in.wav",
     "32 bit float", true},
    {"24-bit samples", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, "out.wav", "in.wav",
     "24 bit", true},
    {"8-bit samples", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, "out.wav", "in.wav",
     "8 bit", true},
    {"output directory missing", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
     "missing/out.wav", "missing/out.wav", "No such file", false},
    {"output is a directory", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "sub", "sub",
     "Is a directory", false},
    {"output is the input", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "in.wav", "in.wav",
     "refusing", false},
    {"output is the input by another path", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1,
     "./in.wav", "./in.wav", "refusing", false},
    {"output is a hard link to the input", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
     "link.wav", "link.wav", "refusing", false},
};

// Each case, and again over an earlier output where the output may exist.
struct FailureRun {
  FailureCase c;
  bool outputExists;
  std::string name;
};

std::vector<FailureRun> FailureRuns() {
  std::vector<FailureRun> runs;
  for (const FailureCase& c : kFailureCases) {
    runs.push_back({c, false, c.name});
    if (c.outputMayExist) {
      runs.push_back({c, true, std::string(c.name) + ", over an earlier output"});
    }
  }
  return runs;
}

class FailedRunTest : public LivefirFileTest, public testing::WithParamInterface<FailureRun> {};

INSTANTIATE_TEST_SUITE_P(Cases, FailedRunTest, testing::ValuesIn(FailureRuns()),
                         test::CaseName<FailureRun>);

TEST_P(FailedRunTest, FailureSaysWhyInOneLineAndLeavesOutAsItWas) {
  const FailureCase& c = GetParam().c;
  const bool outputExists = GetParam().outputExists;
  const std::string earlier = "an earlier output\n";
  Names expected;
  if (c.input == Input::kText) WriteBytes(Path("in.wav"), "just some text, not a sound\n");
  if (c.input == Input::kSound) {
    WriteSound(Path("in.wav"), SteppedNoise(3000 * static_cast<std::size_t>(c.channels), 3),
               c.channels, 44100, c.format);
  }
  if (c.input != Input::kNone) expected.insert("in.wav");
  const std::string output = c.output;
  if (output == "sub") {
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    expected.insert("sub");
  }
  if (output == "link.wav") {
    ASSERT_EQ(link(Path("in.wav").c_str(), Path("link.wav").c_str()), 0);
    expected.insert("link.wav");
  }
  if (outputExists) {
    WriteBytes(Path(output), earlier);
    expected.insert(output);
  }
  const std::string inputBytes = ReadBytes(Path("in.wav"));

  const Outcome run = RunTool({Path("in.wav"), Path(output)});
  EXPECT_EQ(run.status, 1);
  ExpectOneLineMessage(run.err);
  EXPECT_NE(run.err.find(Path(c.names)), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Listing(), expected);  // no output, no temporary file
  if (outputExists) {
    EXPECT_EQ(ReadBytes(Path(output)), earlier);
  }
  EXPECT_EQ(ReadBytes(Path("in.wav")), inputBytes);
}

// Replacing OUT takes only its directory's permission; the tool asks for
// OUT's own as well, and says which of the two is missing. The runs are
// unprivileged, as root may write anything.
TEST_F(LivefirFileTest, AnOutputTheUserMayNotWriteOrReplaceIsLeftAsItWas) {
  WriteSound(Path("in.wav"), SteppedNoise(2000, 5), 2, 44100);
  const std::string earlier = "an earlier output\n";
  const struct {
    const char* name;
    mode_t directoryMode;
    mode_t outputMode;
    const char* says;
  } cases[] = {
      {"a read-only output in a writable directory", 0777, 0444,
       "cannot write {OUT}: Permission denied"},
      {"a writable output in a read-only directory", 0555, 0666,
       "cannot create a temporary file beside {OUT}: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = std::string("locked-") + std::to_string(c.directoryMode);
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
    const std::string out = Path(sub + "/out.wav");
    WriteBytes(out, earlier);
    ASSERT_EQ(chmod(out.c_str(), c.outputMode), 0);
    ASSERT_EQ(chmod(Path(sub).c_str(), c.directoryMode), 0);

    RunOptions options;
    options.unprivileged = true;
    const Outcome run = RunTool({Path("in.wav"), out}, options);
    if (run.status == 126) GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
    ASSERT_NE(run.status, 127) << "the unprivileged user cannot run the tool";
    EXPECT_EQ(run.status, 1);
    ExpectOneLineMessage(run.err);
    std::string says = c.says;
    says.replace(says.find("{OUT}"), 5, out);
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    EXPECT_EQ(Listing(sub), Names{"out.wav"});
    EXPECT_EQ(ReadBytes(out), earlier);
    struct stat status {};
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.outputMode);
  }
}

// Streamed, the write fails half-way; in parts, the file is made its full
// length first, and fails there.
TEST_F(LivefirFileTest, WriteFailureHalfWayRemovesTheTemporaryFileAndKeepsTheEarlierOutput) {
  WriteSound(Path("in.wav"), SteppedNoise(2 * 3 * kToolChunkFrames, 12), 2, 44100);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in parts");
    WriteBytes(Path("out.wav"), "an earlier output\n");
    RunOptions options;
    // Room for about one chunk of output.
    options.fileSizeLimit = 300000;
    if (streamed) options.standardInput = Path("in.wav");
    const Outcome run = RunTool({streamed ? "-" : Path("in.wav"), Path("out.wav")}, options);
    EXPECT_EQ(run.status, 1);
    ExpectOneLineMessage(run.err);
    EXPECT_NE(run.err.find("cannot write " + Path("out.wav")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
    EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav"}));
    EXPECT_EQ(ReadBytes(Path("out.wav")), "an earlier output\n");
  }
}

TEST_F(LivefirFileTest, UsageErrorsExitWithStatus2AndTouchNothing) {
  WriteSound(Path("in.wav"), SteppedNoise(2000, 6), 2, 44100);
  const std::string in = Path("in.wav");
  const std::string out = Path("out.wav");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* says;
  } cases[] = {
      {"no arguments", {}, {}, "usage: livefir-file"},
      {"one argument", {in}, {}, "usage: livefir-file"},
      {"three arguments", {in, out, out}, {}, "usage: livefir-file"},
      {"unknown long option", {"--fast", in, out}, {}, "usage: livefir-file"},
      {"unknown short option", {in, out, "-x"}, {}, "usage: livefir-file"},
      {"unknown kernel", {in, out}, {{"LIVEFIR_KERNEL", "turbo"}}, "LIVEFIR_KERNEL=turbo"},
      {"no threads", {in, out}, {{"LIVEFIR_FILE_THREADS", "0"}}, "LIVEFIR_FILE_THREADS=0"},
      {"too many threads", {in, out}, {{"LIVEFIR_FILE_THREADS", "65"}}, "from 1 to 64"},
      {"threads that are no number", {in, out}, {{"LIVEFIR_FILE_THREADS", "4x"}}, "from 1 to 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.environment = c.environment;
    const Outcome run = RunTool(c.args, options);
    EXPECT_EQ(run.status, 2);
    ExpectOneLineMessage(run.err);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Listing(), Names{"in.wav"});
  }
}

TEST_F(LivefirFileTest, HelpAndVersionGoToStandardOutput) {
  const Outcome help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: livefir-file", 0), 0U) << help.out;
  EXPECT_NE(help.out.find("IN.wav"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const Outcome version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "livefir-file " LIVEFIR_VERSION "\n");
  EXPECT_EQ(version.err, "");

  // Either ends the run before any file is looked at.
  const Outcome helpFirst = RunTool({"--help", Path("missing.wav"), Path("out.wav")});
  EXPECT_EQ(helpFirst.status, 0);
  EXPECT_EQ(Listing(), Names{});
}

// A number as --response prints it: an optional minus sign, digits without a
// leading zero (but a lone 0), a full stop and exactly `decimals` digits; never
// a signed zero.
bool IsFixed(const std::string& field, std::size_t decimals) {
  const std::size_t start = field.starts_with('-') ? 1 : 0;
  const std::size_t point = field.find('.');
  if (point == std::string::npos || point == start || field.size() != point + 1 + decimals) {
    return false;
  }
  if (field[start] == '0' && point != start + 1) return false;
  for (std::size_t i = start; i < field.size(); ++i) {
    if (i != point && (field[i] < '0' || field[i] > '9')) return false;
  }
  return start == 0 || field.find_first_not_of("-0.") != std::string::npos;
}

// --response: a CSV table, one row per hertz up to half the live program's
// rate, each row the filter's response there as dsp computes it, printed
// with fixed decimals.
TEST_F(LivefirFileTest, ResponseIsACsvTableOfTheFilterAtTheLiveProgramsRate) {
  const Outcome run = RunTool({"--response"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines;
  std::istringstream stream(run.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(run.out.ends_with('\n'));
  EXPECT_EQ(lines[0], "frequency_hz,gain_db,phase_deg");

  const double rate = pipeline::kStreamFormat.nSamplesPerSec;
  ASSERT_EQ(lines.size(), 1 + pipeline::kStreamFormat.nSamplesPerSec / 2 + 1);
  dsp::FillScaledCoefficients();
  constexpr std::size_t kDecimals[] = {1, 6, 3};
  std::size_t bad = 0;
  for (std::size_t i = 1; i < lines.size() && bad < 5; ++i) {
    std::vector<std::string> fields;
    std::istringstream row(lines[i]);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    bool wellFormed = fields.size() == 3 && !lines[i].ends_with(',');
    for (std::size_t f = 0; wellFormed && f < 3; ++f) {
      wellFormed = IsFixed(fields[f], kDecimals[f]);
    }
    if (!wellFormed) {
      ADD_FAILURE() << "row " << i << ": " << lines[i];
      ++bad;
      continue;
    }
    const double frequency = std::stod(fields[0]);
    const dsp::ResponsePoint expected =
        dsp::ResponseAt(dsp::ScaledCoefficients, dsp::kTapScale, rate, frequency);
    const double phaseError = std::remainder(std::stod(fields[2]) - expected.phaseDeg, 360.0);
    if (frequency != static_cast<double>(i - 1) ||
        std::abs(std::stod(fields[1]) - expected.gainDb) > 0.6e-6 ||
        std::abs(phaseError) > 0.6e-3) {
      ADD_FAILURE() << "row " << i << ": " << lines[i] << ", but dsp gives " << expected.gainDb
                    << " dB, " << expected.phaseDeg << " degrees";
      ++bad;
    }
  }
  // 0 Hz: the sum of the taps over their scale, with no phase.
  std::int64_t sum = 0;
  for (const std::int32_t tap : dsp::ScaledCoefficients) sum += tap;
  char dc[64];
  std::snprintf(dc, sizeof dc, "0.0,%.6f,0.000",
                20.0 * std::log10(static_cast<double>(sum) / dsp::kTapScale));
  EXPECT_EQ(lines[1], dc);
  EXPECT_EQ(
      lines.back().rfind(std::to_string(pipeline::kStreamFormat.nSamplesPerSec / 2) + ".0,", 0), 0U)
      << lines.back();
}

// Every signal whose default action ends a process and that can be caught,
// SIGXFSZ aside (see the write failure below): from a user, a shell, a timer
// or a resource limit.
const int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGUSR1,   SIGUSR2, SIGALRM,
                             SIGPIPE, SIGTERM, SIGXCPU,  SIGVTALRM, SIGPROF, SIGIO,
                             SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMAX,  SIGABRT};

std::string SignalName(const testing::TestParamInfo<int>& info) {
  if (info.param == SIGRTMIN) return "RTMIN";
  if (info.param == SIGRTMAX) return "RTMAX";
  return sigabbrev_np(info.param);
}

// ThreadSanitizer takes these signals for faults of the thread they land
// on, even when sent by kill, and runs the tool's handler at once wherever
// that thread is, inside its own runtime too (starting a thread, say); the
// handler's calls then crash it, and the process dies of SIGSEGV. Every
// other build sends them.
bool SanitizerTakesForAFault(int signal) {
#if defined(__SANITIZE_THREAD__)
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGPIPE, SIGSYS}) {
    if (signal == fault) return true;
  }
#else
  (void)signal;
#endif
  return false;
}

class ToolSignalTest : public LivefirFileTest, public testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, ToolSignalTest, testing::ValuesIn(kFatalSignals), SignalName);

TEST_P(ToolSignalTest, FatalSignalMidRunRemovesTheTemporaryFileAndKeepsTheEarlierOutput) {
  const int signal = GetParam();
  if (SanitizerTakesForAFault(signal)) GTEST_SKIP() << "ThreadSanitizer handles it as a fault";
  // The input is a pipe that the test feeds: the tool has created its
  // temporary file and waits for the rest of the input when the signal
  // comes.
  WriteSound(Path("source.wav"), SteppedNoise(2 * 3 * kToolChunkFrames, 8), 2, 44100);
  const std::string sound = ReadBytes(Path("source.wav"));
  std::remove(Path("source.wav").c_str());
  ASSERT_EQ(mkfifo(Path("in.wav").c_str(), 0644), 0);
  WriteBytes(Path("out.wav"), "an earlier output\n");
  const int notify = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  ASSERT_GE(inotify_add_watch(notify, dir.c_str(), IN_CREATE), 0);
  // Opened for reading too, so that neither this open nor the tool's
  // waits for the other side.
  const int feed = open(Path("in.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  // Less than the pipe holds, so the write cannot wait for the tool.
  ASSERT_EQ(write(feed, sound.data(), 60000), 60000);

  ToolProcess tool;
  tool.Start({Path("in.wav"), Path("out.wav")});
  ASSERT_TRUE(WaitForTemporaryFile(tool, notify));
  tool.Child().Signal(signal);
  const Outcome run = tool.Finish();
  close(feed);
  close(notify);
  // Died of the signal: a shell reports 128 + its number.
  EXPECT_EQ(run.signal, signal) << run.err;
  EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav"}));
  EXPECT_EQ(ReadBytes(Path("out.wav")), "an earlier output\n");
}

TEST_F(LivefirFileTest, ProgressBarShowsOnlyAtATerminalForLongRecordingsAndIsClearedAtTheEnd) {
  constexpr int kRate = 8000;
  // The bar is for recordings of 30 s and more. Quiet ones, so that no
  // clipping report joins the bar on the terminal.
  const auto quiet = [](Samples samples) {
    for (auto& sample : samples) sample = static_cast<std::int16_t>(sample / 4);
    return samples;
  };
  const Samples longInput = quiet(SteppedNoise(31 * kRate, 9));
  const Samples shortInput = quiet(SteppedNoise(29 * kRate, 10));
  WriteSound(Path("long.wav"), longInput, 1, kRate);
  WriteSound(Path("short.wav"), shortInput, 1, kRate);

  const Outcome atTerminal = RunToolInTerminal({Path("long.wav"), Path("long.out.wav")});
  EXPECT_EQ(atTerminal.status, 0);
  const std::string& screen = atTerminal.out;
  EXPECT_NE(screen.find("livefir-file: ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("0:31"), std::string::npos) << screen;  // the total length
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;    // drawn in place
  // The last thing on the terminal blanks the line and returns to its start.
  const std::size_t lastReturns = screen.find_last_not_of(' ', screen.size() - 2);
  ASSERT_NE(lastReturns, std::string::npos);
  EXPECT_EQ(screen[lastReturns], '\r') << screen;
  EXPECT_EQ(screen.back(), '\r') << screen;
  EXPECT_GT(screen.size() - lastReturns, std::string("livefir-file: [").size());
  // The bar changes nothing in the output.
  EXPECT_TRUE(ReadSound(Path("long.out.wav")).samples == test::ReferenceFilter(longInput, 1));

  const Outcome shortAtTerminal = RunToolInTerminal({Path("short.wav"), Path("short.out.wav")});
  EXPECT_EQ(shortAtTerminal.status, 0);
  EXPECT_EQ(shortAtTerminal.out, "");

  const Outcome longToPipe = RunTool({Path("long.wav"), Path("long.out.wav")});
  EXPECT_EQ(longToPipe.status, 0);
  EXPECT_EQ(longToPipe.err, "");
}

// --- Where the output goes ------------------------------------------------

// A WAV header for 16-bit PCM that promises `frames` frames.
std::string WavHeader(int channels, int rate, std::uint32_t frames) {
  const auto dataBytes = frames * 2U * static_cast<std::uint32_t>(channels);
  std::string header;
  const auto tag = [&](const char* text) { header.append(text, 4); };
  const auto little = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>(value >> (8 * i)));
  };
  tag("RIFF");
  little(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  little(16, 4);
  little(1, 2);
  little(static_cast<std::uint32_t>(channels), 2);
  little(static_cast<std::uint32_t>(rate), 4);
  little(static_cast<std::uint32_t>(rate * 2 * channels), 4);
  little(static_cast<std::uint32_t>(2 * channels), 2);
  little(16, 2);
  tag("data");
  little(dataBytes, 4);
  return header;
}

bool IsLink(const std::string& path, const std::string& to) {
  char contents[4096];
  const ssize_t length = readlink(path.c_str(), contents, sizeof contents);
  return length >= 0 && std::string(contents, static_cast<std::size_t>(length)) == to;
}

// A link is followed: the file it leads to is replaced, beside itself, and
// the link stays as it was.
struct LinkCase {
  const char* name;
  // Each link as name -> contents, the first being OUT; relative to the
  // directory. "{DIR}" stands for the directory.
  std::vector<std::pair<std::string, std::string>> links;
  // Where the output lands; whether an earlier file is there.
  const char* lands;
  bool earlier;
  // When set, the tool's standard output is this file.
  const char* standardOutput;
};

const LinkCase kLinkCases[] = {
    {"a relative link beside its target", {{"out.wav", "real.wav"}}, "real.wav", true, nullptr},
    {"an absolute link into another directory",
     {{"out.wav", "{DIR}/target/real.wav"}},
     "target/real.wav",
     true,
     nullptr},
    {"a chain of links",
     {{"out.wav", "target/middle.wav"}, {"target/middle.wav", "../target/real.wav"}},
     "target/real.wav",
     true,
     nullptr},
    {"a link to a file not there yet",
     {{"out.wav", "target/new.wav"}},
     "target/new.wav",
     false,
     nullptr},
    // /proc/self/fd/1 names the file standard output is.
    {"a link to standard output, which is a file",
     {{"out.wav", "/proc/self/fd/1"}},
     "stdout.wav",
     true,
     "stdout.wav"},
};

class OutputBehindLinksTest : public LivefirFileTest,
                              public testing::WithParamInterface<LinkCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, OutputBehindLinksTest, testing::ValuesIn(kLinkCases),
                         test::CaseName<LinkCase>);

TEST_P(OutputBehindLinksTest, AnOutputBehindSymbolicLinksReplacesTheFileTheyLeadTo) {
  const LinkCase& c = GetParam();
  const Samples input = SteppedNoise(2 * 3000, 21);
  const Samples expected = test::ReferenceFilter(input, 2);
  ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
  WriteSound(Path("in.wav"), input, 2, 44100);
  if (c.earlier) WriteBytes(Path(c.lands), "an earlier output\n");
  std::vector<std::pair<std::string, std::string>> links;
  for (auto [name, to] : c.links) {
    if (const std::size_t at = to.find("{DIR}"); at != std::string::npos) to.replace(at, 5, dir);
    ASSERT_EQ(symlink(to.c_str(), Path(name).c_str()), 0) << name;
    links.emplace_back(name, to);
  }
  RunOptions options;
  if (c.standardOutput != nullptr) options.standardOutput = Path(c.standardOutput);

  const Outcome run = RunTool({Path("in.wav"), Path("out.wav")}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, ClipLine(input, 2));
  for (const auto& [name, to] : links) EXPECT_TRUE(IsLink(Path(name), to)) << name;
  EXPECT_TRUE(ReadSound(Path(c.lands)).samples == expected);
  EXPECT_EQ(TemporaryFiles(), Names{});
  EXPECT_EQ(TemporaryFiles("target"), Names{});
}

// Where the output cannot be replaced (a pipe, a device, also behind a link
// or as "-"), it is written straight through: a WAV stream whose header
// says the input's length. So is "-" for the input, standard input.
enum class Source { kFile, kStandardInputFile, kStandardInputPipe };
enum class Sink { kStandardOutputPipe, kProcStandardOutput, kFifo, kLinkToFifo, kFile };

struct StraightThroughCase {
  const char* name;
  Source source;
  Sink sink;
  std::size_t frames;
};

const StraightThroughCase kStraightThroughCases[] = {
    {"- as the output, a pipe", Source::kFile, Sink::kStandardOutputPipe, 3000},
    {"an empty input into a pipe", Source::kFile, Sink::kStandardOutputPipe, 0},
    {"/proc/self/fd/1, a pipe", Source::kFile, Sink::kProcStandardOutput, 3000},
    {"a named pipe", Source::kFile, Sink::kFifo, 3000},
    {"a link to a named pipe", Source::kFile, Sink::kLinkToFifo, 3000},
    {"- as the input, a file, into a file", Source::kStandardInputFile, Sink::kFile, 3000},
    {"- as the input, a pipe, into a file", Source::kStandardInputPipe, Sink::kFile, 3000},
    {"- as both, pipes", Source::kStandardInputPipe, Sink::kStandardOutputPipe, 3000},
};

class StraightThroughTest : public LivefirFileTest,
                            public testing::WithParamInterface<StraightThroughCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, StraightThroughTest, testing::ValuesIn(kStraightThroughCases),
                         test::CaseName<StraightThroughCase>);

TEST_P(StraightThroughTest, AnOutputThatIsNoRegularFileIsWrittenStraightThrough) {
  const StraightThroughCase& c = GetParam();
  // Small enough for a pipe to hold all of it: the tool never waits for
  // the test to read.
  const Samples input = SteppedNoise(2 * c.frames, 22);
  WriteSound(Path("in.wav"), input, 2, 44100);
  RunOptions options;
  std::string in = Path("in.wav");
  int feed = -1;
  if (c.source == Source::kStandardInputFile) {
    options.standardInput = in;
    in = "-";
  }
  if (c.source == Source::kStandardInputPipe) {
    const std::string sound = ReadBytes(in);
    ASSERT_EQ(mkfifo(Path("in.fifo").c_str(), 0644), 0);
    feed = open(Path("in.fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, sound.data(), sound.size()), static_cast<ssize_t>(sound.size()));
    options.standardInput = Path("in.fifo");
    in = "-";
  }
  std::string out;
  int drain = -1;
  switch (c.sink) {
    case Sink::kStandardOutputPipe:
      out = "-";
      break;
    case Sink::kProcStandardOutput:
      out = "/proc/self/fd/1";
      break;
    case Sink::kFile:
      out = Path("out.wav");
      break;
    case Sink::kFifo:
    case Sink::kLinkToFifo:
      ASSERT_EQ(mkfifo(Path("out.fifo").c_str(), 0644), 0);
      drain = open(Path("out.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(drain, 0);
      out = Path("out.fifo");
      if (c.sink == Sink::kLinkToFifo) {
        ASSERT_EQ(symlink("out.fifo", Path("out.wav").c_str()), 0);
        out = Path("out.wav");
      }
      break;
  }

  // The writer closes the input pipe's last writing end once the tool
  // has it: the tool reads to the end.
  ToolProcess tool;
  tool.Start({in, out}, options);
  if (feed >= 0) close(feed);
  Outcome run = tool.Finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, ClipLine(input, 2));
  EXPECT_EQ(TemporaryFiles(), Names{});
  std::string written = run.out;
  if (drain >= 0) {
    struct stat status {};
    EXPECT_EQ(stat(Path("out.fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    char buffer[65536];
    for (ssize_t got; (got = read(drain, buffer, sizeof buffer)) > 0;) {
      written.append(buffer, static_cast<std::size_t>(got));
    }
    close(drain);
    if (c.sink == Sink::kLinkToFifo) {
      EXPECT_TRUE(IsLink(Path("out.wav"), "out.fifo"));
    }
  }
  const std::string result = c.sink == Sink::kFile ? Path("out.wav") : Path("written.wav");
  if (c.sink != Sink::kFile) {
    EXPECT_EQ(run.out.empty(), drain >= 0);
    // The stream's header says the length up front.
    EXPECT_EQ(written.substr(0, 44), WavHeader(2, 44100, static_cast<std::uint32_t>(c.frames)));
    WriteBytes(result, written);
  }
  const Sound sound = ReadSound(result);
  EXPECT_EQ(sound.info.frames, static_cast<sf_count_t>(c.frames));
  EXPECT_TRUE(sound.samples == test::ReferenceFilter(input, 2));
}

TEST_F(LivefirFileTest, ADeviceAsTheOutputStaysADevice) {
  const Samples input = SteppedNoise(2000, 23);
  WriteSound(Path("in.wav"), input, 1, 8000);
  const Outcome run = RunTool({Path("in.wav"), "/dev/null"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, ClipLine(input, 1));
  struct stat status {};
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(Listing(), Names{"in.wav"});
}

// The new file takes the place of the old one under its name: with its
// permission bits, its owner and group (where the user may set them), and
// without its other hard links, which keep the old data.
TEST_F(LivefirFileTest, AReplacedOutputKeepsItsPermissionsAndOwnerButNotItsHardLinks) {
  const Samples input = SteppedNoise(2000, 24);
  WriteSound(Path("in.wav"), input, 1, 8000);
  const std::string earlier = "an earlier output\n";
  WriteBytes(Path("out.wav"), earlier);
  ASSERT_EQ(chmod(Path("out.wav").c_str(), 0640), 0);
  ASSERT_EQ(link(Path("out.wav").c_str(), Path("other.wav").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Path("out.wav").c_str(), kNobody, kNobody), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(Path("out.wav").c_str(), &before), 0);

  const Outcome run = RunTool({Path("in.wav"), Path("out.wav")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, ClipLine(input, 1));
  EXPECT_TRUE(ReadSound(Path("out.wav")).samples == test::ReferenceFilter(input, 1));
  EXPECT_EQ(ReadBytes(Path("other.wav")), earlier);
  struct stat after {};
  ASSERT_EQ(stat(Path("out.wav").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_nlink, 1U);
  EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav", "other.wav"}));
}

// --- Damaged input ---------------------------------------------------------

std::string SampleBytes(const Samples& samples) {
  std::string bytes;
  for (const std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

// Data that ends before the header's count: the tool filters what is there
// and says how much was missing.
struct ShortInputCase {
  const char* name;
  int channels;
  std::uint32_t promised;
  // Bytes of sample data actually there: the frames whole, and a part.
  std::size_t frames;
  std::size_t extraBytes;
  bool throughPipe;
};

const ShortInputCase kShortInputCases[] = {
    {"stereo, cut at a frame", 2, 1000, 250, 0, false},
    {"mono, cut inside a frame", 1, 90000, 70000, 1, false},
    {"stereo from a pipe", 2, 5000, 1234, 0, true},
};

class ShortInputTest : public LivefirFileTest,
                       public testing::WithParamInterface<ShortInputCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ShortInputTest, testing::ValuesIn(kShortInputCases),
                         test::CaseName<ShortInputCase>);

TEST_P(ShortInputTest, AnInputShorterThanItsHeaderPromisesIsFilteredWithAWarning) {
  const ShortInputCase& c = GetParam();
  const Samples present = SteppedNoise(c.frames * static_cast<std::size_t>(c.channels), 25);
  const std::string bytes = WavHeader(c.channels, 8000, c.promised) + SampleBytes(present) +
                            std::string(c.extraBytes, '\x7f');
  RunOptions options;
  std::string in = Path("in.wav");
  if (c.throughPipe) {
    ASSERT_LT(bytes.size(), 65536U);
    ASSERT_EQ(mkfifo(in.c_str(), 0644), 0);
  } else {
    WriteBytes(in, bytes);
  }
  ToolProcess tool;
  int feed = -1;
  if (c.throughPipe) {
    feed = open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    options.standardInput = in;
    in = "-";
  }
  tool.Start({in, Path("out.wav")}, options);
  if (feed >= 0) close(feed);
  Outcome run = tool.Finish();
  EXPECT_EQ(run.status, 0);
  // The warning, then what was clipped of the samples that were there.
  const std::string clipped = ClipLine(present, c.channels);
  ASSERT_TRUE(run.err.ends_with(clipped)) << run.err;
  run.err.resize(run.err.size() - clipped.size());
  ExpectOneLineMessage(run.err);
  EXPECT_NE(run.err.find("warning"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" " + std::to_string(c.promised) + " frames"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("only " + std::to_string(c.frames)), std::string::npos) << run.err;
  const Sound result = ReadSound(Path("out.wav"));
  EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.frames));
  EXPECT_TRUE(result.samples == test::ReferenceFilter(present, static_cast<unsigned>(c.channels)));
  EXPECT_EQ(TemporaryFiles(), Names{});
}

// --- Failures at the end of a run ------------------------------------------

TEST_F(LivefirFileTest, HelpVersionAndResponseThatCannotBeWrittenFail) {
  const struct {
    const char* option;
    const char* says;
  } cases[] = {{"--help", "cannot write the help"},
               {"--version", "cannot write the version"},
               {"--response", "cannot write the response"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    RunOptions options;
    options.standardOutput = "/dev/full";
    const Outcome run = RunTool({c.option}, options);
    EXPECT_EQ(run.status, 1);
    ExpectOneLineMessage(run.err);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
  }
}

// The last steps of saving, and reading, failing as a disk can make them
// fail: one line, no temporary file, the earlier output as it was.
struct SaveFaultCase {
  const char* name;
  const char* fault;
  // Relative to the directory; "fifo" is a named pipe the test drains.
  const char* output;
  const char* says;
};

const SaveFaultCase kSaveFaultCases[] = {
    {"the data cannot be synced", "fsync", "out.wav", "cannot write {OUT}"},
    {"the temporary file cannot be closed", "close", "out.wav", "cannot write {OUT}"},
    {"the temporary file cannot be renamed", "rename", "out.wav", "cannot write {OUT}"},
    {"a read fails half-way", "read@300000", "out.wav", "cannot read {IN}"},
    {"a pipe written straight through cannot be closed", "close", "fifo", "cannot write {OUT}"},
};

// IN by its name is filtered in parts; as standard input, streamed: each
// case both ways.
struct SaveFaultRun {
  SaveFaultCase c;
  bool streamed;
  std::string name;
};

std::vector<SaveFaultRun> SaveFaultRuns() {
  std::vector<SaveFaultRun> runs;
  for (const bool streamed : {false, true}) {
    for (const SaveFaultCase& c : kSaveFaultCases) {
      runs.push_back({c, streamed, std::string(c.name) + (streamed ? ", streamed" : ", in parts")});
    }
  }
  return runs;
}

class SaveFaultTest : public LivefirFileTest, public testing::WithParamInterface<SaveFaultRun> {};

INSTANTIATE_TEST_SUITE_P(Cases, SaveFaultTest, testing::ValuesIn(SaveFaultRuns()),
                         test::CaseName<SaveFaultRun>);

TEST_P(SaveFaultTest, AFailedSaveOrReadLeavesNoTemporaryFileAndTheEarlierOutput) {
  const SaveFaultCase& c = GetParam().c;
  const bool streamed = GetParam().streamed;
  const std::string earlier = "an earlier output\n";
  // Three chunks and more, so that a read fails in the middle.
  const Samples input = SteppedNoise(2 * (3 * kToolChunkFrames + 100), 26);
  const std::string in = Path("in.wav");
  const std::string out = Path(c.output);
  WriteSound(in, input, 2, 44100);
  int drain = -1;
  Names expected{"in.wav", c.output};
  if (std::string(c.output) == "fifo") {
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
    drain = open(out.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(drain, 0);
  } else {
    WriteBytes(out, earlier);
  }
  RunOptions options;
  options.fault = c.fault;
  if (streamed) options.standardInput = in;
  ToolProcess tool;
  tool.Start({streamed ? "-" : in, out}, options);
  // The output through the pipe is drained so that the tool never waits
  // (the pipe holds less than all of it), while the test waits for the
  // tool's end.
  Outcome run;
  if (drain >= 0) {
    tool.Child().Watch(drain, [drain] {
      char buffer[65536];
      EXPECT_GT(read(drain, buffer, sizeof buffer), 0);
    });
  }
  run = tool.Finish();
  if (drain >= 0) close(drain);
  EXPECT_EQ(run.status, 1);
  ExpectOneLineMessage(run.err);
  std::string says = c.says;
  if (const std::size_t at = says.find("{OUT}"); at != std::string::npos) says.replace(at, 5, out);
  if (const std::size_t at = says.find("{IN}"); at != std::string::npos)
    says.replace(at, 4, streamed ? "standard input" : in);
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(std::strerror(EIO)), std::string::npos) << run.err;
  EXPECT_EQ(Listing(), expected);
  if (drain < 0) {
    EXPECT_EQ(ReadBytes(out), earlier);
  }
}

// --- A regular file, filtered in parts ---------------------------------------

// A regular IN into a regular OUT is filtered in parts, one per thread, each
// written at its place: the file is the same, byte for byte, as the one
// that streaming the same IN (from standard input) gives, and its samples
// the reference's, wherever the parts fall: fewer frames than parts, parts
// shorter than the filter's history, parts across the tool's chunks.
TEST_F(LivefirFileTest, ARegularFileIsFilteredInPartsByteForByteAsItIsStreamed) {
  const struct {
    const char* name;
    int channels;
    std::size_t frames;
    const char* threads;
  } cases[] = {
      {"empty", 2, 0, "8"},
      {"one frame, eight parts", 1, 1, "8"},
      {"fewer frames than parts", 2, 5, "8"},
      {"fewer frames than the history", 1, 99, "3"},
      {"parts shorter than the history", 2, 250, "5"},
      {"parts of the history and one frame", 1, 303, "3"},
      {"one thread", 2, kToolChunkFrames + 1, "1"},
      {"odd length, parts across chunks", 2, 3 * kToolChunkFrames + 12347, "3"},
      {"mono, odd length", 1, 2 * kToolChunkFrames + 4999, "7"},
      {"more threads than cores", 2, 100003, "64"},
      {"as many threads as the tool chooses", 2, 2 * kToolChunkFrames + 17, nullptr},
      {"as many threads as the tool chooses, for more", 2, 9 * kToolChunkFrames + 5, nullptr},
      {"large enough to be mapped in tmpfs", 2, 64 * kToolChunkFrames + 321, "6"},
  };
  // The outputs go beside the input (a disk's file system, usually) and to
  // tmpfs, where the tool fills a mapping of a file of 16 MiB or more rather
  // than writing it.
  std::vector<std::string> places{dir};
  struct statfs memory {};
  std::optional<test::ScratchFolder> shared;
  if (statfs("/dev/shm", &memory) == 0 && memory.f_type == TMPFS_MAGIC) {
    shared.emplace("file-test", "/dev/shm");  // fails the test if it cannot be made
    if (!shared->path().empty()) places.emplace_back(shared->path());
  } else {
    ADD_FAILURE() << "no tmpfs at /dev/shm: the mapped output goes untested";
  }
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    for (const std::string& place : places) {
      SCOPED_TRACE(std::string(c.name) + ", into " + place);
      const Samples input = SteppedNoise(c.frames * static_cast<std::size_t>(c.channels), seed++);
      WriteSound(Path("in.wav"), input, c.channels, 44100);
      RunOptions parted;
      if (c.threads != nullptr) parted.environment = {{"LIVEFIR_FILE_THREADS", c.threads}};
      const std::string parts = place + "/parts.wav";
      const std::string stream = place + "/stream.wav";
      const Outcome inParts = RunTool({Path("in.wav"), parts}, parted);
      RunOptions streamed;
      streamed.standardInput = Path("in.wav");
      const Outcome inStream = RunTool({"-", stream}, streamed);
      EXPECT_EQ(inParts.status, 0);
      EXPECT_EQ(inStream.status, 0);
      // The clipped samples of all the parts, counted once.
      EXPECT_EQ(inParts.err, ClipLine(input, c.channels));
      EXPECT_EQ(inStream.err, ClipLine(input, c.channels));
      const std::string bytes = ReadBytes(parts);
      EXPECT_FALSE(bytes.empty());
      EXPECT_TRUE(bytes == ReadBytes(stream));
      const Sound result = ReadSound(parts);
      EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.frames));
      EXPECT_TRUE(result.samples ==
                  test::ReferenceFilter(input, static_cast<unsigned>(c.channels)));
      EXPECT_EQ(TemporaryFiles(), Names{});
      std::remove(parts.c_str());
      std::remove(stream.c_str());
    }
  }
}

// Threads that the system refuses are fewer threads: the tool filters with
// those it has (none but its own, at worst), and the output is the same.
TEST_F(LivefirFileTest, ThreadsTheSystemRefusesLeaveTheOutputAsItWouldBe) {
  const Samples input = SteppedNoise(2 * (2 * kToolChunkFrames + 333), 31);
  WriteSound(Path("in.wav"), input, 2, 44100);
  const Samples expected = test::ReferenceFilter(input, 2);
  for (const char* fault : {"threads@0", "threads@1", "threads@3"}) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(fault) + (streamed ? ", streamed" : ", in parts"));
      std::remove(Path("out.wav").c_str());
      RunOptions options;
      options.fault = fault;
      options.environment = {{"LIVEFIR_FILE_THREADS", "6"}};
      if (streamed) options.standardInput = Path("in.wav");
      const Outcome run = RunTool({streamed ? "-" : Path("in.wav"), Path("out.wav")}, options);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, ClipLine(input, 2));
      EXPECT_TRUE(ReadSound(Path("out.wav")).samples == expected);
      EXPECT_EQ(TemporaryFiles(), Names{});
    }
  }
}

// A fatal signal while the parts are being filtered (every read stalls
// half-way, on every thread) removes the temporary file, as it does while
// a stream is read (see above).
TEST_F(LivefirFileTest, FatalSignalWhileThePartsAreFilteredRemovesTheTemporaryFile) {
  const Samples input = SteppedNoise(2 * 4 * kToolChunkFrames, 32);
  WriteSound(Path("in.wav"), input, 2, 44100);
  const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, SIGABRT};
  for (const int signal : signals) {
    if (SanitizerTakesForAFault(signal)) continue;
    SCOPED_TRACE(strsignal(signal));
    std::remove(Path("out.wav").c_str());
    WriteBytes(Path("out.wav"), "an earlier output\n");
    const int notify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    ASSERT_GE(inotify_add_watch(notify, dir.c_str(), IN_CREATE), 0);
    RunOptions options;
    // The header, and about a chunk of the samples.
    options.fault = "stall@300000";
    options.environment = {{"LIVEFIR_FILE_THREADS", "4"}};
    ToolProcess tool;
    tool.Start({Path("in.wav"), Path("out.wav")}, options);
    ASSERT_TRUE(WaitForTemporaryFile(tool, notify));
    tool.Child().Signal(signal);
    const Outcome run = tool.Finish();
    close(notify);
    EXPECT_EQ(run.signal, signal);
    EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav"}));
    EXPECT_EQ(ReadBytes(Path("out.wav")), "an earlier output\n");
  }
}

// A WAV file whose data chunk claims fewer bytes than follow it, where what
// follows is no chunk: a data chunk that claims none, as a streaming writer
// leaves it until it is done, is read to the end of the file; otherwise the
// header is taken at its word. Either way the tool says so. Chunks after
// the data are no reason to.
TEST_F(LivefirFileTest, DataBeyondWhatTheDataChunkClaimsIsReportedAndReadWhenItClaimsNone) {
  const struct {
    const char* name;
    int channels;
    std::uint32_t claimed;  // frames
    std::size_t frames;     // after the header
    // After the frames: a chunk, or a stray odd byte.
    std::string tail;
    // What the output holds, and the warning's pieces ("" for none).
    std::size_t filtered;
    std::vector<std::string> says;
  } cases[] = {
      {"stereo, claims none", 2, 0, 70000, "", 70000, {"promises 0 frames", "70000 follow"}},
      {"mono, claims none, a stray byte",
       1,
       0,
       999,
       "\x01",
       999,
       {"promises 0 frames", "999 follow"}},
      {"stereo, claims part of it",
       2,
       100,
       1000,
       "",
       100,
       {"promises 100 frames", "900 more follow", "holds the 100 promised"}},
      {"a list of names after the data",
       2,
       1000,
       1000,
       std::string("LIST\x04\x00\x00\x00INFO", 12),
       1000,
       {}},
      {"claims all of it", 1, 5000, 5000, "", 5000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Samples present = SteppedNoise(c.frames * static_cast<std::size_t>(c.channels), 33);
    WriteBytes(Path("in.wav"),
               WavHeader(c.channels, 8000, c.claimed) + SampleBytes(present) + c.tail);
    Outcome run = RunTool({Path("in.wav"), Path("out.wav")});
    EXPECT_EQ(run.status, 0);
    const Samples filtered(
        present.begin(), present.begin() + static_cast<std::ptrdiff_t>(
                                               c.filtered * static_cast<std::size_t>(c.channels)));
    const std::string clipped = ClipLine(filtered, c.channels);
    ASSERT_TRUE(run.err.ends_with(clipped)) << run.err;
    run.err.resize(run.err.size() - clipped.size());
    if (c.says.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      ExpectOneLineMessage(run.err);
      EXPECT_EQ(run.err.rfind("livefir-file: warning: " + Path("in.wav") + ": ", 0), 0U) << run.err;
      for (const std::string& piece : c.says) {
        EXPECT_NE(run.err.find(piece), std::string::npos) << run.err;
      }
    }
    const Sound result = ReadSound(Path("out.wav"));
    EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.filtered));
    EXPECT_TRUE(result.samples ==
                test::ReferenceFilter(filtered, static_cast<unsigned>(c.channels)));
    EXPECT_EQ(TemporaryFiles(), Names{});
  }
}

}  // namespace
}  // namespace livefir::file
