// livefir-file IN.wav OUT.wav: the live filter applied to a recording.
//
// Reads 16-bit PCM, mono or stereo, at any rate, and writes the same number
// of frames, filtered sample for sample exactly as the live program filters
// (the same kernels and integer arithmetic, silence before the first
// sample), as a 16-bit PCM WAV file of the same rate and channels. The live
// program's output additionally starts with its blocks of silence; this
// output does not.
//
// The file is streamed in chunks, so memory stays bounded whatever its
// length. OUT appears only once complete: see pending_file.h.
//
// The environment variable LIVEFIR_KERNEL ("reference", "sse2", "avx2")
// forces one filter kernel, so that the fast kernels' output can be checked
// against the reference kernel's on real recordings; unset, the tool uses
// the kernel the live program would.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunked_filter.h"
#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"
#include "overlapped_writer.h"
#include "pending_file.h"
#include "progress_bar.h"

namespace livefir::file {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// 64k frames: 256 KiB of stereo input per chunk, large enough that the
// per-chunk overhead vanishes, small enough to stay in the caches' reach.
constexpr std::size_t kChunkFrames = 65536;

// Every 4 MiB of stereo output.
constexpr std::uint64_t kWritebackFrames = 16 * kChunkFrames;

// A plain WAV file counts its bytes in 32 bits; larger data goes to RF64.
constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFULL - 1024;

constexpr char kUsage[] = "usage: livefir-file [--help | --version] IN.wav OUT.wav";

constexpr char kHelp[] =
    "usage: livefir-file [--help | --version] IN.wav OUT.wav\n"
    "\n"
    "Filters a recording with livefir's 101-tap FIR filter, sample for sample as\n"
    "the live program does, and writes the result to OUT.wav.\n"
    "\n"
    "IN.wav   16-bit PCM, mono or stereo, any sampling rate\n"
    "OUT.wav  16-bit PCM WAV with IN's rate, channels and length; written to a\n"
    "         temporary file next to it and renamed into place when complete\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment: LIVEFIR_KERNEL=reference|sse2|avx2 forces one filter kernel.\n"
    "Exit status: 0 on success, 1 when the file cannot be filtered, 2 on a usage\n"
    "error.\n";

// A few threads share out each chunk; beyond that, reading and writing the
// file dominate.
constexpr unsigned kMaxFilterThreads = 4;

unsigned FilterThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min(cores, kMaxFilterThreads);
}

// Prints one line "livefir-file: <message>" on standard error.
void Fail(const std::string& message) {
  const std::string line = "livefir-file: " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

int UsageError(const std::string& message) {
  Fail(message + " (" + kUsage + ")");
  return kExitUsage;
}

// libsndfile's reasons end with a full stop; the messages here do not.
std::string Reason(const char* text) {
  std::string reason = text != nullptr ? text : "unknown error";
  while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
  return reason;
}

std::string SubtypeName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_SUBMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) {
    return info.name;
  }
  return "format " + std::to_string(info.format);
}

// An open descriptor and the sound file read or written through it.
class SoundFile {
 public:
  SoundFile() = default;
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile() { Close(); }

  // Takes over fd (closed by Close unless borrowed). False, with the
  // reason, when libsndfile cannot open it.
  bool Open(int fd, bool ownsDescriptor, int mode, SF_INFO& info, std::string& error) {
    descriptor = fd;
    ownsFd = ownsDescriptor;
    // The descriptor stays ours: libsndfile is told not to close it, so
    // that a failed open cannot leave it closed behind our back.
    handle = sf_open_fd(fd, mode, &info, SF_FALSE);
    if (handle == nullptr) error = Reason(sf_strerror(nullptr));
    return handle != nullptr;
  }
  SNDFILE* Handle() const { return handle; }
  // Closes the sound file (for a written one this completes its header);
  // false, with the reason, when that fails.
  bool Close(std::string* error = nullptr) {
    bool ok = true;
    if (handle != nullptr) {
      const int result = sf_close(handle);
      handle = nullptr;
      if (result != SF_ERR_NO_ERROR) {
        ok = false;
        if (error != nullptr) *error = Reason(sf_error_number(result));
      }
    }
    if (ownsFd && descriptor >= 0) close(descriptor);
    descriptor = -1;
    return ok;
  }

 private:
  SNDFILE* handle = nullptr;
  int descriptor = -1;
  bool ownsFd = false;
};

struct Arguments {
  std::string input;
  std::string output;
};

// Returns -1 when the run goes on with args filled in, else the exit status.
int ParseArguments(int argc, char** argv, Arguments& args) {
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return kExitSuccess;
    } else if (arg == "--version") {
      std::fputs("livefir-file " LIVEFIR_VERSION "\n", stdout);
      return kExitSuccess;
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (operands.size() != 2) {
    return UsageError("expected IN.wav and OUT.wav, got " + std::to_string(operands.size()) +
                      (operands.size() == 1 ? " argument" : " arguments"));
  }
  args.input = operands[0];
  args.output = operands[1];
  return -1;
}

// The kernel that LIVEFIR_KERNEL names, or the live program's; null, with
// the message printed, when the name is unknown here.
dsp::FilterSpanFn ChooseKernel() {
  const char* forced = std::getenv("LIVEFIR_KERNEL");
  if (forced == nullptr || *forced == '\0') return dsp::BestFilterSpan();
  const dsp::FilterSpanFn kernel = KernelNamed(forced);
  if (kernel == nullptr) {
    Fail(std::string("LIVEFIR_KERNEL=") + forced + ": no such filter kernel here (there are " +
         KernelNamesHere() + ")");
  }
  return kernel;
}

// The recording being filtered.
struct Input {
  std::string name;
  struct stat status {};
  SoundFile sound;
  SF_INFO info{};
};

// Opens the input and checks that it can be filtered; false, with the
// message printed, when not.
bool OpenInput(const std::string& name, Input& input) {
  input.name = name;
  // Opened here rather than by name in libsndfile, which would take "-"
  // for standard input, and so that the same-file test on the output looks
  // at the very file being read.
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail("cannot open " + name + ": " + std::strerror(errno));
    return false;
  }
  if (fstat(fd, &input.status) != 0 || S_ISDIR(input.status.st_mode)) {
    const int error = S_ISDIR(input.status.st_mode) ? EISDIR : errno;
    close(fd);
    Fail("cannot open " + name + ": " + std::strerror(error));
    return false;
  }
  std::string error;
  if (!input.sound.Open(fd, true, SFM_READ, input.info, error)) {
    Fail("cannot read " + name + " as audio: " + error);
    return false;
  }
  if (input.info.channels < 1 || input.info.channels > 2) {
    Fail(name + ": " + std::to_string(input.info.channels) +
         " channels; only mono and stereo can be filtered");
    return false;
  }
  if ((input.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    Fail(name + ": the samples are " + SubtypeName(input.info.format) +
         "; only 16-bit PCM can be filtered");
    return false;
  }
  return true;
}

// Where the filtered recording goes.
struct Output {
  std::string name;
  PendingFile pending;
  SoundFile sound;
};

// Checks the output's name and opens the file the output is written to;
// false, with the message printed, when it cannot be written.
bool OpenOutput(const std::string& name, const Input& input, Output& output) {
  output.name = name;
  // Never the input itself (under whatever name), and never over something
  // that is not a plain file (a rename would replace a device node or fail
  // on a directory only after all the work).
  struct stat existing {};
  if (stat(name.c_str(), &existing) == 0) {
    if (existing.st_dev == input.status.st_dev && existing.st_ino == input.status.st_ino) {
      Fail(name + " is the input file " + input.name + "; refusing to overwrite it");
      return false;
    }
    if (!S_ISREG(existing.st_mode)) {
      Fail("cannot write " + name + ": " +
           (S_ISDIR(existing.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
      return false;
    }
  }
  std::string error;
  if (!output.pending.Create(name, error)) {
    Fail("cannot create " + name + ": " + error);
    return false;
  }
  const auto channels = static_cast<unsigned>(input.info.channels);
  const auto totalFrames = static_cast<std::uint64_t>(input.info.frames);
  SF_INFO info{};
  info.samplerate = input.info.samplerate;
  info.channels = input.info.channels;
  // A length libsndfile cannot know in advance (a pipe) reads as huge; RF64
  // with its automatic downgrade then still gives a WAV file when it fits.
  const bool fitsWav = totalFrames <= kWavDataLimit / (2 * channels);
  info.format = (fitsWav ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_PCM_16;
  if (!output.sound.Open(output.pending.Descriptor(), false, SFM_WRITE, info, error)) {
    Fail("cannot write " + name + ": " + error);
    return false;
  }
  if (!fitsWav) sf_command(output.sound.Handle(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return true;
}

// Filters the whole input into the output and completes the output; false,
// with the message printed, when reading or writing fails.
bool FilterAll(Input& input, Output& output, dsp::FilterSpanFn kernel) {
  const auto channels = static_cast<unsigned>(input.info.channels);
  const auto rate = static_cast<std::uint32_t>(input.info.samplerate);
  const auto totalFrames = static_cast<std::uint64_t>(input.info.frames);
  dsp::FillScaledCoefficients();
  ChunkedFilter chunked(channels, kChunkFrames, kernel, FilterThreads());
  // Writing chunk i overlaps reading and filtering chunk i + 1. The writer
  // thread alone uses the output file until Finish.
  std::string writeError;
  std::uint64_t written = 0;
  OverlappedWriter writer(kChunkFrames * channels,
                          [&](const std::int16_t* samples, std::size_t frames) {
                            const auto count = static_cast<sf_count_t>(frames);
                            if (sf_writef_short(output.sound.Handle(), samples, count) != count) {
                              writeError = Reason(sf_strerror(output.sound.Handle()));
                              return false;
                            }
                            // Writing back as the data comes keeps the disk
                            // busy alongside the filter, rather than all at
                            // once in the final sync.
                            written += frames;
                            if (written % kWritebackFrames < frames) {
                              output.pending.StartWriteback();
                            }
                            return true;
                          });
  // Only a regular file's header can be trusted with the length.
  const bool knownLength = S_ISREG(input.status.st_mode);
  ProgressBar progress(knownLength && ProgressBar::Wanted(totalFrames, rate), totalFrames, rate);
  std::uint64_t done = 0;
  for (;;) {
    std::int16_t* filtered = writer.NextBuffer();
    if (filtered == nullptr) break;  // a write failed
    const sf_count_t frames = sf_readf_short(input.sound.Handle(), chunked.InputArea(),
                                             static_cast<sf_count_t>(kChunkFrames));
    if (frames <= 0) break;
    chunked.Filter(static_cast<std::size_t>(frames), filtered);
    writer.Submit(static_cast<std::size_t>(frames));
    done += static_cast<std::uint64_t>(frames);
    progress.Update(done);
  }
  const bool allWritten = writer.Finish();
  progress.Clear();
  if (!allWritten) {
    Fail("cannot write " + output.name + ": " + writeError);
    return false;
  }
  if (sf_error(input.sound.Handle()) != SF_ERR_NO_ERROR) {
    Fail("cannot read " + input.name + ": " + Reason(sf_strerror(input.sound.Handle())));
    return false;
  }
  std::string error;
  if (!output.sound.Close(&error) || !output.pending.Commit(error)) {
    Fail("cannot write " + output.name + ": " + error);
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  Arguments args;
  if (const int status = ParseArguments(argc, argv, args); status >= 0) return status;
  const dsp::FilterSpanFn kernel = ChooseKernel();
  if (kernel == nullptr) return kExitUsage;
  Input input;
  if (!OpenInput(args.input, input)) return kExitFailure;
  Output output;
  if (!OpenOutput(args.output, input, output)) return kExitFailure;
  return FilterAll(input, output, kernel) ? kExitSuccess : kExitFailure;
}

}  // namespace

}  // namespace livefir::file

int main(int argc, char** argv) { return livefir::file::Run(argc, argv); }
