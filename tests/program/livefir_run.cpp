/*
 * Runs the livefir binary for a test, in a temporary folder of its own, and checks what it played.
 * Start prepares the configuration, the input and the inotify watches, builds the child's
 * environment and launches it, so it has to come before typing, signalling or waiting. The waits
 * hand a condition to the child harness, which calls back into HandleInotify and TopUp while it
 * blocks; those set the flags the conditions read and keep the input flowing once the program has
 * been asked to end. fed_ records the samples handed to the program, and the comparisons filter
 * them with the reference filter to get the expected output.
 */
#include "program/livefir_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "audio/fake_device.h"
#include "support/alsa_test_config.h"
#include "support/reference_filter.h"

namespace livefir::test {

namespace {

using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// The descriptor through which the fault shim reports, in the program.
constexpr int kNotifyFd = 100;

// The FIFO holds this much; the initial blocks must fit at once.
constexpr int kInputPipeBytes = 1 << 20;

// A write may take only part of the data, so the loop advances by what was taken, and an
// interrupted call is repeated. The fatal assertion returns from this function alone: the caller
// carries on with the failure recorded.
void WriteAll(int fd, const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    ASSERT_GT(written, 0) << std::strerror(errno);
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The bytes go through unsigned char first, because a plain char of 0x80 or more would be
// sign-extended and fill the higher bits. The bytes 44 AC 00 00 give 0x0000AC44, which is 44100.
// The caller makes sure that four bytes exist at `at`.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The shift and the OR are done in int, hence the cast back to 16 bits. Two bytes must exist at
// `at`.
std::uint16_t Le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Goes through syscall, so it does not depend on the C library having a wrapper. On failure it
// returns -1 with errno set, and WatchThreads tells the cases apart by errno.
int PidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

// A pidfd for one thread rather than a whole process (Linux 6.9 and later).
constexpr unsigned kPidfdThread = O_EXCL;

}  // namespace

const char kLivefirBinary[] = LIVEFIR_BINARY;

// --- Files and samples --------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards that buffer
  // holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "livefir-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    // A constructor cannot use the fatal assertions, which return a value-less return. path_ stays
    // empty instead, and the destructor then has nothing to remove.
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ignored);
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Copies until the end of the stream instead of asking for the size first, which also suits files
// under /proc, whose reported size is 0.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Samples are little-endian on disk, as they are in memory on x86.
void WriteSamples(const fs::path& path, const Samples& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
}

// The buffer starts at full length and is cut to what the read delivered. Integer division drops
// an odd last byte: 7 bytes read give 3 samples. If the file does not exist, nothing is read and
// the result is empty.
Samples ReadSamples(const fs::path& path, std::size_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Samples samples(count);
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(count * sizeof(std::int16_t)));
  samples.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)) /
                 sizeof(std::int16_t));
  return samples;
}

Samples Noise(std::size_t frames, int amplitude, std::uint32_t seed) {
  std::mt19937 random(seed);
  // The range reaches one further below zero than above it, as 16-bit samples do: amplitude 32767
  // draws from -32768 to 32767. The clamp matters only for larger amplitudes, which would wrap in
  // the cast.
  std::uniform_int_distribution<int> sample(-amplitude - 1, amplitude);
  Samples samples(frames * kChannels);
  for (std::int16_t& s : samples) {
    s = static_cast<std::int16_t>(std::clamp(sample(random), -32768, 32767));
  }
  return samples;
}

// The fake device's own stamp: the stress suite and the fake backend check
// their streams by it too.
Samples InputSamples(std::uint64_t from, std::size_t count) {
  // `from` counts samples from the start of the stream, not frames, so a call that starts where
  // the previous one stopped continues the same signal.
  Samples samples(count);
  for (std::size_t k = 0; k < count; ++k) samples[k] = audio::fake::StampedSample(from + k);
  return samples;
}

AssertionResult SameSamples(const Samples& expected, const Samples& actual) {
  // Lengths are compared first, so the loop can index both streams by the same position.
  if (actual.size() != expected.size()) {
    return AssertionFailure() << actual.size() << " samples where " << expected.size()
                              << " were expected";
  }
  std::size_t first = 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return AssertionSuccess();
  // Samples are interleaved, so an index splits into frame and channel: with two channels, index 7
  // is channel 1 of frame 3.
  return AssertionFailure() << differing << " samples differ; the first at frame "
                            << first / kChannels << ", channel " << first % kChannels << ": "
                            << actual[first] << " where " << expected[first] << " was expected";
}

// --- The terminal -------------------------------------------------------------------

termios CookedTerminal() { return CookedTerminal(OPOST | ONLCR, CS8 | CREAD | HUPCL); }

std::string OnScreen(std::string_view text) {
  std::string screen;
  // Each line feed gets a carriage return, even one that already follows a carriage return,
  // because ONLCR does not look at the character before.
  for (const char c : text) {
    if (c == '\n') screen += '\r';
    screen += c;
  }
  return screen;
}

AssertionResult RawInput(const termios& t) {
  // One flag still set is enough to fail. IXON is an input flag and sits in another field than the
  // other three.
  if ((t.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (t.c_iflag & IXON) != 0) {
    return AssertionFailure() << "c_lflag " << std::hex << t.c_lflag << ", c_iflag " << t.c_iflag;
  }
  return AssertionSuccess();
}

// --- What the program played ----------------------------------------------------------

PlayedFile ReadPlayedFile(const fs::path& path) {
  // Problems are collected rather than returned one by one, and the samples are filled in even
  // when the header is wrong, so a test can still look at the audio of a file that was not closed.
  // `closed` is true only if no check complained.
  PlayedFile file;
  const std::string bytes = ReadText(path);
  // Has to come before the reads at fixed offsets below, the last of which ends at byte 43.
  if (bytes.size() < kWavHeaderBytes) {
    file.problem = "the output holds " + std::to_string(bytes.size()) + " bytes, not even a header";
    return file;
  }
  std::ostringstream problem;
  // These are the places of the chunk names in a plain PCM WAV file whose format chunk holds 16
  // bytes. Another layout would put other values at the offsets used next, so the format is looked
  // at only if the names match.
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
      bytes.compare(36, 4, "data") != 0) {
    problem << "not the plugin's WAV layout; ";
  } else if (const audio::WAVEFORMATEX& stream = pipeline::kStreamFormat;
             Le16(bytes, 20) != 1 || Le16(bytes, 22) != stream.nChannels ||
             Le32(bytes, 24) != stream.nSamplesPerSec || Le16(bytes, 34) != stream.wBitsPerSample) {
    problem << "not the program's stream format (PCM " << stream.nSamplesPerSec << " Hz, "
            << stream.wBitsPerSample << " bits, " << stream.nChannels << " channels); ";
  }
  const std::size_t dataBytes = bytes.size() - kWavHeaderBytes;
  // The length at byte 4 leaves out the first 8 bytes of the file, and the one at byte 40 counts
  // the audio alone. A 44-byte header with 400 bytes of audio must say 436 and 400.
  if (Le32(bytes, 4) != bytes.size() - 8 || Le32(bytes, 40) != dataBytes) {
    problem << "header lengths " << Le32(bytes, 4) << "/" << Le32(bytes, 40) << " for a file of "
            << bytes.size() << " bytes: the output PCM was never closed; ";
  }
  // A frame is two channels of 16 bits, 4 bytes.
  if (dataBytes % 4 != 0) problem << dataBytes << " data bytes: not whole frames; ";
  file.problem = problem.str();
  file.closed = file.problem.empty();
  // An odd last byte is left out here, and the copy below is sized by the samples, not by the
  // file, so it stays within the vector.
  file.samples.resize(dataBytes / 2);
  if (!file.samples.empty()) {
    std::memcpy(file.samples.data(), bytes.data() + kWavHeaderBytes, file.samples.size() * 2);
  }
  return file;
}

// Reads the stat line of the process or of one of its threads. If the task is gone, the text is
// empty and the default TaskStat comes back.
TaskStat ReadTaskStat(pid_t pid, pid_t tid, bool wholeProcess) {
  const std::string path = "/proc/" + std::to_string(pid) +
                           (wholeProcess ? std::string() : "/task/" + std::to_string(tid)) +
                           "/stat";
  const std::string line = ReadText(path);
  TaskStat stat;
  // The command name stands in parentheses and may itself hold spaces and parentheses, so only the
  // last ')' marks where the plain fields begin. For "7 (a) b) S 1" the state is S.
  const std::size_t commEnd = line.rfind(')');
  if (commEnd == std::string::npos) return stat;
  std::istringstream fields(line.substr(commEnd + 1));
  std::string field;
  fields >> stat.state;
  // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt, then utime and stime.
  for (int i = 0; i < 10; ++i) fields >> field;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  // User and system time together, in clock ticks.
  stat.cpuTicks = user + system;
  return stat;
}

// A negative value carries the signal's number: -9 reads "killed by signal 9".
std::string DescribeExit(int exitStatus) {
  if (exitStatus < 0) return "killed by signal " + std::to_string(-exitStatus);
  return "exit status " + std::to_string(exitStatus);
}

Samples ExpectedPlayback(const Samples& input) {
  // Counted in samples of both channels, not in frames.
  Samples expected(pipeline::kHeaderCount * kBlockSamples, 0);
  const Samples filtered = ReferenceFilter(input, kChannels);
  expected.insert(expected.end(), filtered.begin(), filtered.end());
  return expected;
}

AssertionResult PlayedFilteredInput(const LivefirRun& run, const Samples& input) {
  // Reads the audio by position and ignores the header's lengths, so it does not need the output
  // to have been closed.
  const Samples silence =
      ReadSamples(run.OutputPath(), kWavHeaderBytes, kSilenceBytes / sizeof(std::int16_t));
  // The zeros are made as long as what was read. A file that ends inside the silence therefore
  // gets through here, and a non-empty input then fails the next comparison by its length.
  if (AssertionResult same = SameSamples(Samples(silence.size()), silence); !same) {
    return AssertionFailure() << "the leading silence: " << same.message();
  }
  const Samples filtered =
      ReadSamples(run.OutputPath(), kWavHeaderBytes + kSilenceBytes, input.size());
  if (AssertionResult same = SameSamples(ReferenceFilter(input, kChannels), filtered); !same) {
    return AssertionFailure() << "the filtered input: " << same.message();
  }
  return AssertionSuccess();
}

// An empty or short recording passes, since the program may be ended at any point. What was played
// must match from the first sample on and must not go beyond what the input accounts for.
AssertionResult PlayedAPrefixOfTheFilteredInput(const Samples& played, const Samples& input) {
  const Samples expected = ExpectedPlayback(input);
  const auto common = static_cast<std::ptrdiff_t>(std::min(played.size(), expected.size()));
  // Only the common length is compared, and before the lengths are, so a wrong sample is reported
  // with its block and offset even if too much was played.
  const auto at = std::mismatch(played.begin(), played.begin() + common, expected.begin()).first;
  if (at != played.begin() + common) {
    const auto slot = static_cast<std::size_t>(at - played.begin());
    return AssertionFailure() << "sample " << slot << " (block " << slot / kBlockSamples
                              << ", offset " << slot % kBlockSamples << ") is " << *at
                              << ", must be " << expected[slot] << "; " << played.size()
                              << " samples played";
  }
  if (played.size() > expected.size()) {
    return AssertionFailure() << played.size() << " samples played, but the input accounts for "
                              << expected.size();
  }
  return AssertionSuccess();
}

// Leaves out the last block, whole or partial, but keeps the leading silence entire. Up to the end
// of the silence nothing is removed.
Samples WithoutWindDownBlock(const Samples& played) {
  constexpr std::size_t kSilence = pipeline::kHeaderCount * kBlockSamples;
  if (played.size() <= kSilence) return played;
  // The minus one makes a full last block count as the last. With 3 blocks of silence, 5.5 blocks
  // played give index 5 and keep 5 blocks, while exactly 5 blocks give index 4 and keep 4.
  const std::size_t lastBlock = (played.size() - 1) / kBlockSamples;
  const std::size_t kept = std::max(kSilence, lastBlock * kBlockSamples);
  return {played.begin(), played.begin() + static_cast<std::ptrdiff_t>(kept)};
}

AssertionResult ClosedAndConsistent(const LivefirRun& run) {
  const PlayedFile file = ReadPlayedFile(run.OutputPath());
  // The header is judged first, so an output that was not closed is reported as such and not as a
  // difference in the audio.
  if (!file.closed) return AssertionFailure() << file.problem;
  return PlayedAPrefixOfTheFilteredInput(WithoutWindDownBlock(file.samples), run.FedInput());
}

// --- The run ------------------------------------------------------------------------

LivefirRun::LivefirRun(const RunOptions& options) : options_(options) {}

LivefirRun::~LivefirRun() {
  // The program leads its own session and process group; the harness kills
  // the group, which takes the commands ALSA started for it too. The folder
  // goes after it.
  child_.reset();
  // Closed only after the harness is gone, because it was watching inotify_ and its callbacks use
  // this object.
  for (int fd : {inotify_, input_, hold_}) {
    if (fd >= 0) close(fd);
  }
  // An entry of -1 belongs to a thread that has ended, whose descriptor its callback has already
  // closed.
  for (int fd : threadFds_) {
    if (fd >= 0) close(fd);
  }
}

// Takes effect only before Start, which reads the options once.
void LivefirRun::UseSoundServer(const std::vector<std::string>& environment) {
  options_.environment.insert(options_.environment.end(), environment.begin(), environment.end());
}

// A failed assertion returns from Start alone, so tests call it inside ASSERT_NO_FATAL_FAILURE.
// Files and watches are made before the launch, so the program's first read of its input or
// configuration is already observed.
void LivefirRun::Start() {
  ASSERT_FALSE(Dir().empty());
  const fs::path configPath = dir_ / "asound.conf";
  if (!options_.withoutAlsaConfiguration) {
    WriteText(configPath, options_.alsaConfiguration.value_or(AlsaFilePluginConfig()));
  }
  const bool paced = options_.clock == Clock::kSoundServer;
  // Without a sound server nothing slows the program, so by default it reads a FIFO that holds it
  // back once it is empty. A paced run, or one with an input of the test's own, reads a regular
  // file.
  const bool fifo = !paced && !options_.inputFile && !options_.withoutInput;
  // With withoutInput the name is still passed on, but no such file is made.
  const fs::path inputPath = dir_ / (fifo ? "in.fifo" : "in.raw");
  if (fifo) {
    ASSERT_EQ(mkfifo(inputPath.c_str(), 0600), 0) << std::strerror(errno);
  } else if (!options_.withoutInput) {
    // fed_ is set here for a regular file; for a FIFO, WriteInputBlocks fills it.
    fed_ = options_.inputFile.value_or(InputSamples(0, options_.inputBlocks * kBlockSamples));
    WriteSamples(inputPath, fed_);
  }

  // Non-blocking, so that HandleInotify can read until nothing is left.
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_, 0) << std::strerror(errno);
  if (!options_.withoutInput) {
    // IN_ACCESS reports reads. The test's own writing into the FIFO does not raise it.
    inputWatch_ = inotify_add_watch(inotify_, inputPath.c_str(), IN_ACCESS);
    ASSERT_GE(inputWatch_, 0) << std::strerror(errno);
  }
  if (!options_.withoutAlsaConfiguration) {
    // Raised when a file opened only for reading is closed, so it marks the end of a read of the
    // configuration.
    configWatch_ = inotify_add_watch(inotify_, configPath.c_str(), IN_CLOSE_NOWRITE);
    ASSERT_GE(configWatch_, 0) << std::strerror(errno);
  }
  dirWatch_ = inotify_add_watch(inotify_, Dir().c_str(), IN_CLOSE_WRITE);
  ASSERT_GE(dirWatch_, 0) << std::strerror(errno);

  // If the input is withheld, the FIFO has no writer yet, and a blocking open for reading waits
  // until OpenInput is called.
  if (fifo && !options_.withholdInput) OpenInput();

  // The capture's copy goes through a shell command; ALSA waits for it when it
  // closes the PCM, and the command waits for the test.
  std::string captureCopy;
  if (options_.holdCaptureClose) {
    const fs::path holdPath = dir_ / "hold.fifo";
    ASSERT_EQ(mkfifo(holdPath.c_str(), 0600), 0) << std::strerror(errno);
    // Opened for both directions, the FIFO needs no peer: the open returns at once, and a newline
    // written early stays queued until the command reads it.
    hold_ = open(holdPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold_, 0) << std::strerror(errno);
    // cat drains the copy until the capture closes its end, the redirection then creates "held",
    // which the folder's watch reports, and `read` blocks until ReleaseHold sends a line.
    captureCopy = "|cat >/dev/null; : >'" + (dir_ / "held").string() + "'; read line <'" +
                  holdPath.string() + "'";
  }

  ChildOptions child;
  child.argv = {kLivefirBinary};
  child.argv.insert(child.argv.end(), options_.args.begin(), options_.args.end());
  Environment& environment = child.environment;
  // Nothing of the test's own settings for ALSA, livefir, the preloads or
  // the sound server reaches the program.
  environment.UnsetAll("ALSA_").UnsetAll("LIVEFIR_").Unset("LD_PRELOAD").Unset("PULSE_SERVER");
  environment.Unset("XDG_RUNTIME_DIR").Unset("TSAN_OPTIONS");
  environment.Set("ALSA_CONFIG_PATH", configPath.string())
      .Set("ALSA_TEST_IN", inputPath.string())
      .Set("ALSA_TEST_OUT", OutputPath().string())
      // A WAV file, whose header the plugin completes when the PCM is closed.
      .Set("ALSA_TEST_OUT_FORMAT", "wav");
  if (paced) environment.Set("ALSA_TEST_SLAVE", "pulse");
  // ALSA, whatever the machine runs: libpulse finds no sound server at a
  // socket that does not exist, nor in an empty runtime folder. A paced run
  // names its daemon to ALSA's pulse plugin alone; a run on a sound server
  // of the test's own names it in options.environment.
  fs::create_directories(dir_ / "no-runtime");
  environment.Set("PULSE_SERVER", "unix:" + (dir_ / "no-sound-server").string())
      .Set("XDG_RUNTIME_DIR", (dir_ / "no-runtime").string());
  if (!captureCopy.empty()) environment.Set("ALSA_TEST_CAPTURE_COPY", captureCopy);
  // The test's own TSAN_OPTIONS was unset above and is put back here, so that a suppression file
  // can be joined to it with a colon.
  std::string tsanOptions;
  if (const char* inherited = std::getenv("TSAN_OPTIONS")) tsanOptions = inherited;
#if defined(__SANITIZE_THREAD__)
  if (LoadsPulsePlugin()) {
    // The sound server's client library, which ALSA's pulse plugin loads, is
    // not built with ThreadSanitizer and hands data between its own threads
    // in ways it cannot see.
    WriteText(dir_ / "tsan.supp", "race:libpulsecommon-*.so\n");
    tsanOptions +=
        (tsanOptions.empty() ? "" : ":") + ("suppressions=" + (dir_ / "tsan.supp").string());
  }
#endif
  if (!tsanOptions.empty()) environment.Set("TSAN_OPTIONS", tsanOptions);
  // Applied after the settings above, so that entries such as a sound server's address come later
  // than the defaults for the same names.
  for (const std::string& entry : options_.environment) environment.Set(entry);

  if (!options_.faults.empty()) {
    // The shim reports each fault it fires with a byte on kNotifyFd. A
    // sanitized program needs its sanitizer's runtime loaded ahead of
    // anything else.
    child.pipes = {kNotifyFd};
    const std::string runtime = LIVEFIR_SANITIZER_RUNTIME;
    // The loader takes the list in order, separated by spaces, so the shim comes second when there
    // is a runtime.
    environment.Set("LD_PRELOAD", (runtime.empty() ? "" : runtime + " ") + LIVEFIR_FAULT_SHIM)
        .Set("LIVEFIR_FAULTS", options_.faults)
        .Set("LIVEFIR_FAULT_NOTIFY_FD", std::to_string(kNotifyFd));
  }

  // Standard output in a file, standard error on a pipe read as it comes.
  child.output = Sink::kFile;
  // WaitForStandardError looks for text while the program is still running.
  child.error = Sink::kPipe;
  if (options_.terminal == Terminal::kPseudoTerminal) {
    child.terminal = Terminal::kPseudoTerminal;
    child.terminalSettings = CookedTerminal();
    child.windowSize = winsize{24, 80, 0, 0};
    child.holdTerminal = true;  // the terminal outlives the program
    child.typedAhead = options_.typedAhead;
    if (options_.stopTerminalOutput) {
      // The stop character is typed while the terminal is cooked, so output is already halted when
      // the program first writes. The terminal consumes it without echo, and the harness must not
      // expect one.
      child.typedAhead += "\x13";
      child.typedAheadEchoes = false;  // flow control
    }
  }
  // Wraps the finished options, so everything about the child has to be set before this.
  if (options_.job) child = AsJob(std::move(child), *options_.job);
  child_ = std::make_unique<ChildProcess>(std::move(child));
  ASSERT_TRUE(child_->Started());
  // TopUp runs before a wait looks at its condition, and HandleInotify when events are pending.
  // Both hold `this`, which is why the destructor drops the child first.
  child_->BeforeEachLook([this] { TopUp(); });
  child_->Watch(inotify_, [this] { HandleInotify(); });
}

void LivefirRun::OpenInput() {
  const fs::path path = dir_ / "in.fifo";
  // Read-write: never blocks, and the program's reads block on an empty FIFO
  // instead of finding its end.
  input_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input_, 0) << std::strerror(errno);
  // The kernel may round the size up and returns what it set, hence the comparison with at least
  // the size asked for.
  ASSERT_GE(fcntl(input_, F_SETPIPE_SZ, kInputPipeBytes), kInputPipeBytes);
  // More than the pipe holds would block the test itself, as nobody is reading yet. With 200 ms
  // blocks of 35280 bytes, 29 fit into 1048576.
  ASSERT_LE(options_.inputBlocks * kBlockBytes, static_cast<std::size_t>(kInputPipeBytes));
  WriteInputBlocks(options_.inputBlocks);
}

void LivefirRun::WriteInputBlocks(std::size_t count) {
  // The stamps continue at the number of samples already fed, so the blocks form one unbroken
  // signal however they are split over calls.
  const Samples blocks = InputSamples(fed_.size(), count * kBlockSamples);
  // One write into an empty FIFO: the program sees all of it or none.
  WriteAll(input_, blocks.data(), blocks.size() * 2);
  fed_.insert(fed_.end(), blocks.begin(), blocks.end());
}

// Also 0 when there is no FIFO or the query fails, so 0 alone does not mean that the program has
// read everything; InputEmpty checks for the FIFO as well.
std::size_t LivefirRun::UnreadInputBytes() const {
  int queued = 0;
  if (input_ < 0 || ioctl(input_, FIONREAD, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool LivefirRun::InputEmpty() const { return input_ >= 0 && UnreadInputBytes() == 0; }

// A capture blocked on an empty FIFO could keep a program that was asked to end from getting
// there. One block at a time, and only when the FIFO has run dry, lets it move on without piling
// up input.
void LivefirRun::TopUp() {
  if (feeding_ && !Ended() && InputEmpty()) WriteInputBlocks(1);
}

void LivefirRun::Type(std::string_view keys) {
  ASSERT_TRUE(child_) << "no program to type to";
  child_->Type(keys);
}

void LivefirRun::PressSpace() {
  // Set before the key goes out, so the waits that follow already feed the program. Type by itself
  // leaves the input alone.
  feeding_ = true;
  Type(" ");
}

void LivefirRun::Signal(int signalNumber) {
  feeding_ = true;
  ASSERT_TRUE(child_) << "no program to signal";
  child_->Signal(signalNumber);
}

// Needs a terminal that is still open. It does not start the feeding; WaitForExit and ExitsWith do
// that.
void LivefirRun::HangUp() {
  ASSERT_TRUE(child_ && child_->TerminalOpen());
  child_->HangUp();
}

// The newline completes the `read` of the held command. Only a run with holdCaptureClose has this
// FIFO.
void LivefirRun::ReleaseHold() {
  ASSERT_GE(hold_, 0);
  WriteAll(hold_, "\n", 1);
}

// `done` is looked at again whenever the harness wakes, so it should only read state. `what` names
// the wait in a failure, and a run that was not started fails here instead of using a null child.
AssertionResult LivefirRun::Pump(const char* what, const std::function<bool()>& done,
                                 std::chrono::milliseconds guard) {
  if (!child_) return AssertionFailure() << what << ": the program was never started";
  return child_->WaitUntil(what, done, guard);
}

void LivefirRun::HandleInotify() {
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buffer[8192];
  ssize_t got;
  while ((got = read(inotify_, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The flags are set and not cleared here, so a wait that begins after its event succeeds at
      // once.
      if (event->wd == inputWatch_ && (event->mask & IN_ACCESS) != 0) captured_ = true;
      if (event->wd == configWatch_ && (event->mask & IN_CLOSE_NOWRITE) != 0) configRead_ = true;
      // Other files in the folder raise the same event when they are closed, so the name decides.
      // An event without a name has a length of 0.
      if (event->wd == dirWatch_ && event->len > 0 && std::strcmp(event->name, "held") == 0) {
        held_ = true;
      }
      // Events vary in size: the fixed part is followed by `len` bytes of name, padding included.
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// The text must be given as the terminal shows it, with CR LF at line ends.
AssertionResult LivefirRun::WaitForScreen(std::string_view text) {
  return Pump("the screen", [&] { return Screen().find(text) != std::string::npos; });
}

AssertionResult LivefirRun::WaitForStandardError(std::string_view text) {
  return Pump("standard error",
              [&] { return child_->StandardError().find(text) != std::string::npos; });
}

AssertionResult LivefirRun::WaitForAnnouncement() {
  // Without a pseudo-terminal the announcement is looked for on standard error, where line feeds
  // stay as they are.
  return options_.terminal == Terminal::kPseudoTerminal ? WaitForScreen(OnScreen(kAnnouncement))
                                                        : WaitForStandardError(kAnnouncement);
}

AssertionResult LivefirRun::WaitForKeyWait() {
  if (!child_) return AssertionFailure() << "raw input: the program was never started";
  return child_->WaitForRawInputSwitch();
}

AssertionResult LivefirRun::WaitForCookedInput() {
  return Pump("the terminal's settings put back",
              [&] { return child_->RawInputSeen() && !child_->InRawInput(); });
}

AssertionResult LivefirRun::WaitForConfigurationRead() {
  return Pump("alsa-lib reading its configuration", [&] { return configRead_; });
}

AssertionResult LivefirRun::WaitForFirstCapture() {
  return Pump("the first capture", [&] { return captured_; });
}

// Can be met only by a run on the FIFO. Once feeding has begun, TopUp refills an empty FIFO before
// each look, so this wait belongs before the request to end.
AssertionResult LivefirRun::WaitForInputConsumed() {
  return Pump("the input consumed", [&] { return InputEmpty(); });
}

AssertionResult LivefirRun::WaitForFileSize(const fs::path& file, std::uintmax_t bytes,
                                            std::chrono::milliseconds guard) {
  if (!child_) return AssertionFailure() << file << ": the program was never started";
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return AssertionFailure() << "inotify_init1: " << std::strerror(errno);
  // The folder is watched rather than the file, which may not exist yet.
  if (inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) <
      0) {
    close(watch);
    return AssertionFailure() << "inotify_add_watch: " << std::strerror(errno);
  }
  child_->Watch(watch, [watch] {
    char events[4096];
    // The events' content does not matter. They are read only so that the descriptor stops being
    // readable; the condition asks for the size itself.
    while (read(watch, events, sizeof events) > 0) {
    }
  });
  std::uintmax_t size = 0;
  // The watch is in place before each look, so no write goes unnoticed.
  const std::string what =
      file.filename().string() + " growing to " + std::to_string(bytes) + " bytes";
  AssertionResult grown = Pump(
      what.c_str(),
      [&] {
        std::error_code error;
        size = fs::file_size(file, error);
        // On an error file_size returns the largest possible value, which would pass the
        // comparison below, so a file that is not there counts as empty.
        if (error) size = 0;
        return size >= bytes;
      },
      guard);
  // Unwatched before it is closed, so the harness does not go on polling a closed descriptor or
  // one that has since been reused.
  child_->Unwatch(watch);
  close(watch);
  if (!grown) grown << " (" << size << " of " << bytes << " bytes written)";
  return grown;
}

// Counts from the size at the time of the call: with 100 bytes there and 50 asked for, it waits
// for 150. A file that does not exist yet starts at 0.
AssertionResult LivefirRun::WaitForFileGrowth(const fs::path& file, std::uintmax_t bytes,
                                              std::chrono::milliseconds guard) {
  std::error_code error;
  std::uintmax_t now = fs::file_size(file, error);
  if (error) now = 0;
  return WaitForFileSize(file, now + bytes, guard);
}

AssertionResult LivefirRun::WaitForOutputBytes(std::uintmax_t bytes,
                                               std::chrono::milliseconds allowance) {
  // The allowance comes on top of the usual guard, for output that takes long in itself.
  return WaitForFileSize(OutputPath(), bytes, kHangGuard + allowance);
}

// `count` is the total since the start, not since the last call. A persistent fault reports only
// its first firing, so it adds one however often it strikes.
AssertionResult LivefirRun::WaitForFaults(int count) {
  // A byte from the shim for each fault fired.
  return Pump("the injected faults", [&] {
    return child_->PipeText(kNotifyFd).size() >= static_cast<std::size_t>(count);
  });
}

AssertionResult LivefirRun::WaitForHold() {
  feeding_ = true;
  return Pump("the held capture close", [&] { return held_; });
}

// Returns false only if the kernel cannot open a pidfd for a single thread, which lets a caller
// tell that apart from a failure. An unreadable task folder is recorded as a failure and returns
// true.
bool LivefirRun::WatchThreads() {
  const pid_t pid = Pid();
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // A new thread inherits the name of the thread that made it, so the program's threads carry the
  // main thread's name unless they were renamed.
  const std::string mainName = ReadText(tasks + "/" + std::to_string(pid) + "/comm");
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    ADD_FAILURE() << tasks << ": " << std::strerror(errno);
    return true;
  }
  while (const dirent* entry = readdir(dir)) {
    const pid_t tid = std::atoi(entry->d_name);
    // "." and ".." convert to 0 and are passed over here, as is the main thread, whose id is the
    // process id.
    if (tid <= 0 || tid == pid) continue;
    // Threads of the program itself; the sound server's client library names
    // its own.
    if (ReadText(tasks + "/" + entry->d_name + "/comm") != mainName) continue;
    const int fd = PidfdOpen(tid, kPidfdThread);
    if (fd < 0 && errno == EINVAL) {
      closedir(dir);
      return false;
    }
    // The thread may have ended since the folder was read; it is then not watched and not counted.
    if (fd < 0) continue;
    // The callback keeps an index, since a later push_back may move the vector's elements.
    const std::size_t index = threadFds_.size();
    threadFds_.push_back(fd);
    // Readable once the thread has ended.
    child_->Watch(fd, [this, fd, index] {
      child_->Unwatch(fd);
      close(fd);
      // Marks the thread as ended, which WaitForThreadsToEnd counts, and keeps the destructor from
      // closing the descriptor again.
      threadFds_[index] = -1;
    });
  }
  closedir(dir);
  return true;
}

AssertionResult LivefirRun::WaitForThreadsToEnd(std::size_t count) {
  feeding_ = true;
  // More threads than are watched could not be reached, so this fails at once instead of running
  // into the guard.
  if (count > threadFds_.size()) {
    return AssertionFailure() << "only " << threadFds_.size() << " threads are watched";
  }
  return Pump("threads ending", [&] {
    return static_cast<std::size_t>(std::count(threadFds_.begin(), threadFds_.end(), -1)) >= count;
  });
}

// Any ending satisfies this, whatever the status; ExitsWith also checks the status.
AssertionResult LivefirRun::WaitForExit(std::chrono::milliseconds guard) {
  feeding_ = true;
  return Pump(
      "the program's end", [&] { return Ended(); }, guard);
}

AssertionResult LivefirRun::ExitsWith(int status, std::chrono::milliseconds guard) {
  if (!child_) return AssertionFailure() << "the program was never started";
  feeding_ = true;
  return child_->ExitsWith(status, guard);
}

// Does not start the feeding, so the FIFO keeps exactly what the program left in it, and
// UnreadInputBytes can afterwards show whether a recording took anything.
AssertionResult LivefirRun::ExitsWithoutKeyWait(int status) {
  if (!child_) return AssertionFailure() << "the program was never started";
  // The wait stops at raw input or at the end, whichever comes first. A program that has not ended
  // by then is killed, as nobody will press a key for it.
  if (!child_->WaitUntilOrEnd([&] { return child_->RawInputSeen(); }) || !child_->Ended()) {
    child_->Kill();
  }
  if (child_->RawInputSeen()) {
    return AssertionFailure() << "it waited for a key and was killed" << child_->Report();
  }
  return child_->ExitsWith(status);
}

bool LivefirRun::Running() { return child_ && child_->Running(); }

const std::string& LivefirRun::Screen() const {
  // The method returns a reference, so a run that was not started needs an empty string that
  // outlives the call.
  static const std::string kNothing;
  return child_ ? child_->Screen() : kNothing;
}

std::string LivefirRun::StandardError() const { return child_ ? child_->StandardError() : ""; }

std::string LivefirRun::StandardOutput() const { return child_ ? child_->StandardOutput() : ""; }

termios LivefirRun::TerminalSettings() const {
  // All settings are zero for a run that was not started.
  if (!child_) return {};
  return child_->TerminalSettings();
}

const termios& LivefirRun::TerminalSettingsBefore() const {
  static const termios kNone{};
  return child_ ? child_->TerminalSettingsBefore() : kNone;
}

std::string LivefirRun::MainThreadWait() const {
  return child_ ? child_->MainThreadWait() : "(not started)";
}

}  // namespace livefir::test
