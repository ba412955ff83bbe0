// livefir-file as a user runs it: the built binary, in a process of its own,
// on files that the test writes with libsndfile into a fresh directory.
//
// The output is compared with tests/support's ReferenceFilter, which shares
// no code with the program. The pipeline tests compare what the live program
// plays with the same reference, so equality here also means equality with
// the live pipeline's output for the same samples (less its leading blocks
// of silence).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chunked_filter.h"
#include "support/reference_filter.h"
#include "support/stepped_noise.h"

namespace livefir::file {
namespace {

using Samples = std::vector<std::int16_t>;
using Names = std::set<std::string>;

constexpr char kTool[] = LIVEFIR_FILE_TOOL;
// The tool reads this many frames at a time: a file longer than that, and
// not a multiple of it, crosses chunk boundaries inside the tool.
constexpr std::size_t kToolChunkFrames = 65536;
// A hang must fail the test rather than stall the suite; no run comes near.
constexpr int kWatchdogMillis = 120000;
constexpr uid_t kNobody = 65534;

// --- Files -----------------------------------------------------------------

using testing_support::SteppedNoise;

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
  // When not 0, the largest file the tool may write, in bytes: a larger
  // write fails as on a full disk.
  rlim_t fileSizeLimit = 0;
};

// In the forked child: sets up the environment and identity and becomes
// the tool. Exits 126 when the identity cannot be had, 127 when the tool
// cannot be run.
[[noreturn]] void BecomeTool(const std::vector<std::string>& args, const RunOptions& options) {
  unsetenv("LIVEFIR_KERNEL");
  for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
  if (options.fileSizeLimit != 0) {
    // Without the signal, the write fails with EFBIG instead of killing.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
  }
  std::vector<char*> argv{const_cast<char*>(kTool)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(kTool, argv.data());
  _exit(127);
}

void Decode(int waitStatus, Outcome& outcome) {
  if (WIFEXITED(waitStatus)) outcome.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) outcome.signal = WTERMSIG(waitStatus);
}

// The tool running with its standard output and error on pipes.
class ToolProcess {
 public:
  void Start(const std::vector<std::string>& args, const RunOptions& options = {}) {
    int outPipe[2];
    int errPipe[2];
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devNull = open("/dev/null", O_RDONLY);
      dup2(devNull, STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      BecomeTool(args, options);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
  }
  pid_t Pid() const { return pid; }
  // Readable once the tool has ended (its end of the pipe closes).
  int ErrFd() const { return errFd; }

  // Collects everything the tool writes and waits for it to end.
  Outcome Finish() {
    Outcome outcome;
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      const int ready = poll(fds, 2, kWatchdogMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "livefir-file did not end";
        kill(pid, SIGKILL);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    for (const pollfd& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    Decode(waitStatus, outcome);
    return outcome;
  }

 private:
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

Outcome RunTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  ToolProcess tool;
  tool.Start(args, options);
  return tool.Finish();
}

// Runs the tool with a pseudo-terminal as its standard input, output and
// error; Outcome::out is everything the terminal received.
Outcome RunToolInTerminal(const std::vector<std::string>& args) {
  Outcome outcome;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return outcome;
  }
  if (pid == 0) BecomeTool(args, {});
  for (;;) {
    pollfd fd{terminal, POLLIN, 0};
    const int ready = poll(&fd, 1, kWatchdogMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "livefir-file did not end";
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: the tool has closed its side
    outcome.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  Decode(waitStatus, outcome);
  return outcome;
}

void ExpectOneLineMessage(const std::string& err) {
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
  EXPECT_EQ(err.rfind("livefir-file: ", 0), 0U) << err;
}

// --- The fixture: a fresh directory per test -------------------------------

class LivefirFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/livefir-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    // Readable by the unprivileged user that some tests run the tool as.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
      if (entry.is_directory(error)) chmod(entry.path().c_str(), 0755);
    }
    std::filesystem::remove_all(dir, error);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Every name in the directory, hidden ones included.
  Names Listing(const std::string& sub = "") const {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? dir : Path(sub))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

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
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");

    const Sound result = ReadSound(out);
    EXPECT_EQ(result.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(result.info.channels, c.channels);
    EXPECT_EQ(result.info.samplerate, c.rate);
    EXPECT_EQ(result.info.frames, static_cast<sf_count_t>(c.frames));
    const Samples expected = dsp::ReferenceFilter(input, static_cast<unsigned>(c.channels));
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
  const Samples expected = dsp::ReferenceFilter(input, 2);
  std::istringstream names(KernelNamesHere());
  for (std::string name; std::getline(names >> std::ws, name, ',');) {
    SCOPED_TRACE(name);
    std::remove(Path("out.wav").c_str());
    const Outcome run = RunTool({Path("in.wav"), Path("out.wav")}, {{{"LIVEFIR_KERNEL", name}}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadSound(Path("out.wav")).samples == expected);
  }
}

enum class Input { kNone, kText, kSound };

TEST_F(LivefirFileTest, FailureSaysWhyInOneLineAndLeavesOutAsItWas) {
  const struct {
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
  } cases[] = {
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
      {"output is the input", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "in.wav",
       "in.wav", "refusing", false},
      {"output is the input by another path", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1,
       "./in.wav", "./in.wav", "refusing", false},
      {"output is a hard link to the input", Input::kSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
       "link.wav", "link.wav", "refusing", false},
  };
  const std::string earlier = "an earlier output\n";
  for (const auto& c : cases) {
    for (bool outputExists : {false, true}) {
      if (outputExists && !c.outputMayExist) continue;
      SCOPED_TRACE(std::string(c.name) + (outputExists ? ", over an earlier output" : ""));
      TearDown();
      SetUp();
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
  }
}

TEST_F(LivefirFileTest, OutputDirectoryWithoutWritePermissionCreatesNothing) {
  WriteSound(Path("in.wav"), SteppedNoise(2000, 5), 2, 44100);
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
  WriteBytes(Path("locked/out.wav"), "an earlier output\n");
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);

  RunOptions options;
  options.unprivileged = true;
  const Outcome run = RunTool({Path("in.wav"), Path("locked/out.wav")}, options);
  if (run.status == 126) GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
  ASSERT_NE(run.status, 127) << "the unprivileged user cannot run " << kTool;
  EXPECT_EQ(run.status, 1);
  ExpectOneLineMessage(run.err);
  EXPECT_NE(run.err.find("cannot create " + Path("locked/out.wav")), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
  EXPECT_EQ(Listing("locked"), Names{"out.wav"});
  EXPECT_EQ(ReadBytes(Path("locked/out.wav")), "an earlier output\n");
}

TEST_F(LivefirFileTest, WriteFailureHalfWayRemovesTheTemporaryFileAndKeepsTheEarlierOutput) {
  WriteSound(Path("in.wav"), SteppedNoise(2 * 3 * kToolChunkFrames, 12), 2, 44100);
  WriteBytes(Path("out.wav"), "an earlier output\n");
  RunOptions options;
  // Room for about one chunk of output.
  options.fileSizeLimit = 300000;
  const Outcome run = RunTool({Path("in.wav"), Path("out.wav")}, options);
  EXPECT_EQ(run.status, 1);
  ExpectOneLineMessage(run.err);
  EXPECT_NE(run.err.find("cannot write " + Path("out.wav")), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
  EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav"}));
  EXPECT_EQ(ReadBytes(Path("out.wav")), "an earlier output\n");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunTool(c.args, {c.environment});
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

TEST_F(LivefirFileTest, TerminationMidRunRemovesTheTemporaryFileAndKeepsTheEarlierOutput) {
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
  // Opened for reading too, so that neither this open nor the tool's waits
  // for the other side.
  const int feed = open(Path("in.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  // Less than the pipe holds, so the write cannot wait for the tool.
  ASSERT_EQ(write(feed, sound.data(), 60000), 60000);

  ToolProcess tool;
  tool.Start({Path("in.wav"), Path("out.wav")});
  bool created = false;
  while (!created) {
    pollfd fds[2] = {{notify, POLLIN, 0}, {tool.ErrFd(), POLLIN, 0}};
    ASSERT_GT(poll(fds, 2, kWatchdogMillis), 0) << "no temporary file appeared";
    ASSERT_EQ(fds[1].revents, 0) << "the tool ended early";
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(notify, events, sizeof events);
    ASSERT_GT(got, 0);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name).rfind(".livefir-file-", 0) == 0)
        created = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ASSERT_EQ(kill(tool.Pid(), SIGTERM), 0);
  const Outcome run = tool.Finish();
  close(feed);
  close(notify);
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(Listing(), (Names{"in.wav", "out.wav"}));
  EXPECT_EQ(ReadBytes(Path("out.wav")), "an earlier output\n");
}

TEST_F(LivefirFileTest, ProgressBarShowsOnlyAtATerminalForLongRecordingsAndIsClearedAtTheEnd) {
  constexpr int kRate = 8000;
  // The bar is for recordings of 30 s and more.
  const Samples longInput = SteppedNoise(31 * kRate, 9);
  const Samples shortInput = SteppedNoise(29 * kRate, 10);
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
  EXPECT_TRUE(ReadSound(Path("long.out.wav")).samples == dsp::ReferenceFilter(longInput, 1));

  const Outcome shortAtTerminal = RunToolInTerminal({Path("short.wav"), Path("short.out.wav")});
  EXPECT_EQ(shortAtTerminal.status, 0);
  EXPECT_EQ(shortAtTerminal.out, "");

  const Outcome longToPipe = RunTool({Path("long.wav"), Path("long.out.wav")});
  EXPECT_EQ(longToPipe.status, 0);
  EXPECT_EQ(longToPipe.err, "");
}

}  // namespace
}  // namespace livefir::file
