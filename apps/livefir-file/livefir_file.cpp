// livefir-file IN.wav OUT.wav: the live filter applied to a recording.
//
// Reads 16-bit PCM, mono or stereo, at any rate, and writes the same number
// of frames, filtered sample for sample exactly as the live program filters
// (the same kernels and integer arithmetic, silence before the first
// sample), as a 16-bit PCM WAV file of the same rate and channels. The live
// program's output additionally starts with its blocks of silence; this
// output does not.
//
// A regular IN written to a regular OUT is split into parts, shared out
// among threads, each read, filtered (with the frames before it as history)
// and written at its own place in OUT (see parted_filter.h); anything else is
// streamed in chunks. Either way memory stays bounded whatever the length,
// and the output is the same, byte for byte. A regular OUT appears only
// once complete (see pending_file.h); a pipe or a device is written
// straight through.
//
// livefir-file --response prints the filter's frequency response instead, as
// CSV, computed from the integer taps the kernels use (see dsp/response.h).
//
// The environment variable LIVEFIR_KERNEL ("reference", "sse2", "avx2", ...)
// forces one filter kernel, so that the fast kernels' output can be checked
// against the reference kernel's on real recordings; unset, the tool uses
// the kernel the live program would. LIVEFIR_FILE_THREADS (1 to 64) sets how
// many threads filter a regular file; unset, one per core, at most
// kMaxPartThreads.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chunked_filter.h"
#include "dsp/clip_report.h"
#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"
#include "dsp/response.h"
#include "livefir_facts.h"
#include "overlapped_writer.h"
#include "parted_filter.h"
#include "pending_file.h"
#include "progress_bar.h"

namespace livefir::file {

namespace {

constexpr char kProgramName[] = "livefir-file";

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// 64k frames: 256 KiB of stereo input per chunk, large enough that the
// per-chunk overhead vanishes, small enough to stay in the caches' reach.
constexpr std::size_t kChunkFrames = 65536;

// The largest part of a file filtered in parts: 4 MiB of stereo.
constexpr std::uint64_t kPartFrames = 16 * kChunkFrames;

// The fewest frames worth a thread of their own: 1 MiB of stereo.
constexpr std::uint64_t kMinThreadFrames = 4 * kChunkFrames;

// Every 4 MiB of stereo output.
constexpr std::uint64_t kWritebackFrames = 16 * kChunkFrames;

// A plain WAV file counts its bytes in 32 bits; larger data goes to RF64.
constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFULL - 1024;

// The rate at which --response describes the filter: the live program's,
// which the build takes from the program's stream format.
constexpr double kResponseRate = LIVEFIR_STREAM_RATE;
// One row per hertz: the dips and the 0 dB crossings are found to the hertz.
constexpr double kResponseStepHz = 1.0;

#define LIVEFIR_TEXT(value) LIVEFIR_TEXT_(value)
#define LIVEFIR_TEXT_(value) #value

constexpr char kUsage[] = "usage: livefir-file [--help | --version | --response] IN.wav OUT.wav";

constexpr char kHelp[] =
    "usage: livefir-file [--help | --version | --response] IN.wav OUT.wav\n"
    "\n"
    "Filters a recording with livefir's 101-tap FIR filter, sample for sample as\n"
    "the live program does, and writes the result to OUT.wav.\n"
    "\n"
    "IN.wav   16-bit PCM, mono or stereo, any sampling rate; - reads standard\n"
    "         input (WAV and the other formats that can be read front to back)\n"
    "OUT.wav  16-bit PCM WAV with IN's rate, channels and length\n"
    "\n"
    "A regular OUT (or none yet) is written to a temporary file beside it and\n"
    "renamed into place when complete, so it appears whole or not at all; it\n"
    "keeps the old file's permission bits, and owner and group where the user\n"
    "may set them. A symbolic link is followed: the file it leads to is\n"
    "replaced and the link stays. Other hard links to OUT keep the old data.\n"
    "An OUT that the user may not write is refused, and left as it was.\n"
    "Anything else (- for standard output, a pipe, a device) is written straight\n"
    "through, as a WAV stream whose header gives IN's length.\n"
    "\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "  --response  print the filter's frequency response as CSV and exit: the\n"
    "              header line frequency_hz,gain_db,phase_deg, then one row per\n"
    "              hertz from 0 Hz up to half the sampling rate, at the live\n"
    "              program's rate of " LIVEFIR_TEXT(LIVEFIR_STREAM_RATE) " Hz (at another rate the\n"
    "              frequencies scale with it); the gain in dB and the phase in\n"
    "              degrees, in (-180, 180], of the integer taps over the scale\n"
    "              that the filter divides by\n"
    "\n"
    "The filter lifts the bass by 6.6 dB: output samples beyond the 16-bit range\n"
    "are clipped, and their number is said on standard error at the end.\n"
    "\n"
    "A regular IN into a regular OUT is filtered in parts, on several threads,\n"
    "each part written at its place; the output is the same as when IN is read\n"
    "front to back. Memory use does not grow with the file: about 512 KiB per\n"
    "thread.\n"
    "\n"
    "Environment: LIVEFIR_KERNEL=reference|sse2|avx2 forces one filter kernel;\n"
    "LIVEFIR_FILE_THREADS=1..64 sets the threads (default: one per core, at\n"
    "most 8, and one per 256k frames).\n"
    "Exit status: 0 on success (a warning when IN holds fewer or more frames\n"
    "than its header says), 1 when the file cannot be filtered, 2 on a usage\n"
    "error, 128+n when signal n ends the run (the temporary file is removed).\n";

// A few threads share out each chunk of a stream; beyond that, reading and
// writing the file dominate.
constexpr unsigned kMaxFilterThreads = 4;

unsigned FilterThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min(cores, kMaxFilterThreads);
}

// The threads that filter a regular file in parts: beyond this many there is
// little left to gain, as reading and writing the file take as long as the
// filter on 8 cores, and a disk's file system takes the writes to one file
// one at a time.
constexpr unsigned kMaxPartThreads = 8;
constexpr unsigned kMaxThreadsSetting = 64;

// Prints one line "livefir-file: <message>" on standard error.
void Fail(const std::string& message) {
  const std::string line = std::string(kProgramName) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

int UsageError(const std::string& message) {
  Fail(message + " (" + kUsage + ")");
  return kExitUsage;
}

// libsndfile's reasons end with a full stop, and a system error's starts
// with a label of its own; the messages here have neither.
std::string Reason(const char* text) {
  std::string reason = text != nullptr ? text : "unknown error";
  constexpr char kSystem[] = "System error : ";
  if (reason.rfind(kSystem, 0) == 0) reason.erase(0, sizeof kSystem - 1);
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

// libsndfile's virtual seek on a stream of `size` bytes whose place is
// `position`: moves it and returns it, or -1 before the start.
sf_count_t SeekVirtual(std::uint64_t& position, std::uint64_t size, sf_count_t offset, int whence) {
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<sf_count_t>(position);
  if (whence == SEEK_END) base = static_cast<sf_count_t>(size);
  if (base + offset < 0) return -1;
  position = static_cast<std::uint64_t>(base + offset);
  return static_cast<sf_count_t>(position);
}

// A regular file read through libsndfile's virtual I/O with pread: every
// view has a position of its own, so that several threads can read the one
// descriptor at once, each with its own sound file. One 4-byte field may
// read as another value (a data chunk's size; see InspectDataChunk).
class FileView {
 public:
  FileView(int fd, std::uint64_t size) : fd(fd), size(size) {}

  // The 4 bytes at offset read as value, little-endian.
  void Patch(std::uint64_t offset, std::uint32_t value) {
    patchOffset = offset;
    for (int i = 0; i < 4; ++i) patch[i] = static_cast<unsigned char>(value >> (8 * i));
    patched = true;
  }

  // A sound file reading this view from its start (null when libsndfile
  // cannot read it). The view must outlive it.
  SNDFILE* Open(SF_INFO& info) {
    static SF_VIRTUAL_IO io{&FileView::Length, &FileView::Seek, &FileView::Read, nullptr,
                            &FileView::Tell};
    position = 0;
    return sf_open_virtual(&io, SFM_READ, &info, this);
  }

  // The errno of the last read that failed, or 0; libsndfile sees a failed
  // read as the end of the data.
  int Error() const { return error; }

  // Reads size bytes at offset; the bytes read (fewer at the end of the
  // file or after an error, then in Error()). Any thread, for its own view.
  std::size_t ReadAt(std::uint64_t offset, unsigned char* bytes, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t done = pread(fd, bytes + got, count - got, static_cast<off_t>(offset + got));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) error = errno;
      if (done <= 0) break;
      got += static_cast<std::size_t>(done);
    }
    if (patched && patchOffset < offset + got && offset < patchOffset + 4) {
      for (std::uint64_t at = std::max(offset, patchOffset);
           at < std::min(offset + got, patchOffset + 4); ++at) {
        bytes[at - offset] = patch[at - patchOffset];
      }
    }
    return got;
  }

 private:
  static FileView& Self(void* user) { return *static_cast<FileView*>(user); }
  static sf_count_t Length(void* user) { return static_cast<sf_count_t>(Self(user).size); }
  static sf_count_t Tell(void* user) { return static_cast<sf_count_t>(Self(user).position); }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    FileView& view = Self(user);
    return SeekVirtual(view.position, view.size, offset, whence);
  }
  static sf_count_t Read(void* bytes, sf_count_t count, void* user) {
    FileView& view = Self(user);
    if (count <= 0) return 0;
    const std::size_t got = view.ReadAt(view.position, static_cast<unsigned char*>(bytes),
                                        static_cast<std::size_t>(count));
    view.position += got;
    return static_cast<sf_count_t>(got);
  }

  int fd;
  std::uint64_t size;
  std::uint64_t position = 0;
  int error = 0;
  bool patched = false;
  std::uint64_t patchOffset = 0;
  unsigned char patch[4] = {};
};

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
  // Reads through view instead, and takes over fd likewise.
  bool Open(int fd, FileView& view, SF_INFO& info, std::string& error) {
    descriptor = fd;
    ownsFd = true;
    handle = view.Open(info);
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

// Writes text to standard output for --help or --version; the exit status:
// 1, with the message printed, when it cannot be written (a full disk, a
// closed pipe), so that a script learns of it.
int PrintAndExit(const char* text, const char* what) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    const int error = errno;
    Fail(std::string("cannot write the ") + what + ": " + std::strerror(error));
    return kExitFailure;
  }
  return kExitSuccess;
}

// Appends value with `decimals` digits after the point, whatever the locale;
// a value that shows as zero shows without a sign.
void AppendFixed(std::string& text, double value, int decimals) {
  if (std::isinf(value)) {
    text += value < 0 ? "-inf" : "inf";
    return;
  }
  char digits[64];
  const auto [end, error] =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  std::string_view shown(digits, error == std::errc{} ? end : digits);
  if (shown.starts_with('-') && shown.find_first_not_of("-0.") == std::string_view::npos) {
    shown.remove_prefix(1);
  }
  text += shown;
}

// The filter's frequency response, as --response prints it.
std::string ResponseTable() {
  dsp::FillScaledCoefficients();
  const std::vector<dsp::ResponsePoint> grid =
      dsp::ResponseGrid(dsp::ScaledCoefficients, dsp::kTapScale, kResponseRate, kResponseStepHz);
  std::string text = "frequency_hz,gain_db,phase_deg\n";
  for (const dsp::ResponsePoint& point : grid) {
    AppendFixed(text, point.frequencyHz, 1);
    text += ',';
    AppendFixed(text, point.gainDb, 6);
    text += ',';
    AppendFixed(text, point.phaseDeg, 3);
    text += '\n';
  }
  return text;
}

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
      return PrintAndExit(kHelp, "help");
    } else if (arg == "--version") {
      return PrintAndExit("livefir-file " LIVEFIR_VERSION "\n", "version");
    } else if (arg == "--response") {
      return PrintAndExit(ResponseTable().c_str(), "response");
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

// The threads that filter a regular file: LIVEFIR_FILE_THREADS, or one per
// core up to kMaxPartThreads. 0, with the message printed, when the
// setting is no number from 1 to kMaxThreadsSetting.
unsigned PartThreads() {
  const char* setting = std::getenv("LIVEFIR_FILE_THREADS");
  if (setting == nullptr || *setting == '\0') {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kMaxPartThreads);
  }
  unsigned value = 0;
  const char* end = setting + std::strlen(setting);
  const auto [stop, error] = std::from_chars(setting, end, value);
  if (error != std::errc{} || stop != end || value < 1 || value > kMaxThreadsSetting) {
    Fail(std::string("LIVEFIR_FILE_THREADS=") + setting + ": not a number of threads from 1 to " +
         std::to_string(kMaxThreadsSetting));
    return 0;
  }
  return value;
}

// A WAV file's data chunk, and what follows the data that it claims.
struct DataChunk {
  std::uint64_t sizeOffset = 0;  // where the chunk's 4-byte size is
  std::uint64_t dataOffset = 0;  // its first sample byte
  std::uint32_t claimed = 0;     // the bytes it claims
  // The bytes from the end of the claimed data to the end of the file,
  // when they are not the chunks that may follow the data (a list of
  // names, a cue list): then they are audio that the header leaves out.
  std::uint64_t unclaimed = 0;
};

std::uint32_t Little32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Whether the bytes from offset to the end of the file are whole chunks:
// each a 4-character name of printable ASCII and a size that ends within the
// file (a pad byte after an odd size, as RIFF has it).
bool ChunksToTheEnd(FileView& view, std::uint64_t offset, std::uint64_t fileSize) {
  // A pad byte after odd-sized data, and the odd stray byte, are no chunk.
  constexpr int kMaxChunks = 1000;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (fileSize - offset <= 1) return true;
    unsigned char head[8];
    if (fileSize - offset < sizeof head || view.ReadAt(offset, head, sizeof head) != sizeof head) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (head[i] < 0x20 || head[i] > 0x7e) return false;
    }
    const std::uint64_t size = Little32(head + 4);
    if (size > fileSize - offset - sizeof head) return false;
    offset += sizeof head + size + (size & 1);
    if (offset > fileSize) return true;  // an odd last chunk without its pad byte
  }
  return false;
}

// The data chunk of a plain RIFF WAVE file, found by walking its chunks;
// nothing for any other file, or when the walk goes astray (libsndfile
// then judges the file alone).
std::optional<DataChunk> InspectDataChunk(FileView& view, std::uint64_t fileSize) {
  unsigned char riff[12];
  if (view.ReadAt(0, riff, sizeof riff) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  constexpr int kMaxChunks = 1000;
  std::uint64_t offset = sizeof riff;
  for (int chunks = 0; chunks < kMaxChunks && offset + 8 <= fileSize; ++chunks) {
    unsigned char head[8];
    if (view.ReadAt(offset, head, sizeof head) != sizeof head) return std::nullopt;
    const std::uint32_t size = Little32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      DataChunk data;
      data.sizeOffset = offset + 4;
      data.dataOffset = offset + 8;
      data.claimed = size;
      const std::uint64_t after = fileSize - data.dataOffset;
      const std::uint64_t end = data.dataOffset + size + (size & 1);
      if (size < after && end < fileSize && !ChunksToTheEnd(view, end, fileSize)) {
        data.unclaimed = after - size;
      }
      return data;
    }
    offset += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return std::nullopt;
}

// The recording being filtered.
struct Input {
  std::string name;
  struct stat status {};
  // A regular file named on the command line, read through views (then
  // seekable, and read in parts when the output allows); null for
  // standard input, read through its descriptor.
  std::unique_ptr<FileView> view;
  SoundFile sound;
  SF_INFO info{};
  // The frames that the header promises, when it says.
  std::optional<std::uint64_t> promisedFrames;
  // The frames after a WAV file's claimed data that the header leaves out,
  // and whether they are filtered: when the data chunk claims nothing, as a
  // streaming writer leaves it until it is done, the file is read to its
  // end; otherwise the header is taken at its word.
  std::uint64_t unclaimedFrames = 0;
  bool readsUnclaimed = false;
};

// What the header of an opened input promises. libsndfile shortens a
// regular file's length to the data actually there, so a WAV file's own
// data chunk is asked first; a stream's header is what libsndfile reports,
// unless it marks the length unknown (all ones).
std::optional<std::uint64_t> PromisedFrames(const Input& input) {
  const auto frameBytes = static_cast<std::uint64_t>(2 * input.info.channels);
  constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;
  SF_CHUNK_INFO wanted{};
  std::memcpy(wanted.id, "data", 4);
  wanted.id_size = 4;
  if (SF_CHUNK_ITERATOR* chunk = sf_get_chunk_iterator(input.sound.Handle(), &wanted)) {
    SF_CHUNK_INFO data{};
    if (sf_get_chunk_size(chunk, &data) == SF_ERR_NO_ERROR && data.datalen != kUnknownLength) {
      return data.datalen / frameBytes;
    }
    return std::nullopt;
  }
  const auto frames = static_cast<std::uint64_t>(input.info.frames);
  if (!S_ISREG(input.status.st_mode) && frames >= kUnknownLength / frameBytes) return std::nullopt;
  return frames;
}

// Opens the input ("-": standard input) and checks that it can be
// filtered; false, with the message printed, when not.
bool OpenInput(const std::string& name, Input& input) {
  const bool standardInput = name == "-";
  input.name = standardInput ? "standard input" : name;
  // Opened here rather than by name in libsndfile, so that the same-file
  // test on the output looks at the very file being read.
  const int fd = standardInput ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail("cannot open " + input.name + ": " + std::strerror(errno));
    return false;
  }
  if (fstat(fd, &input.status) != 0 || S_ISDIR(input.status.st_mode)) {
    const int error = S_ISDIR(input.status.st_mode) ? EISDIR : errno;
    if (!standardInput) close(fd);
    Fail("cannot open " + input.name + ": " + std::strerror(error));
    return false;
  }
  std::string error;
  std::optional<DataChunk> data;
  if (!standardInput && S_ISREG(input.status.st_mode)) {
    input.view = std::make_unique<FileView>(fd, static_cast<std::uint64_t>(input.status.st_size));
    data = InspectDataChunk(*input.view, static_cast<std::uint64_t>(input.status.st_size));
    if (data && data->claimed == 0 && data->unclaimed > 0) {
      // libsndfile reads a data chunk that claims nothing as empty; the
      // audio after it is what the writer meant.
      // Beyond what 32 bits count, all ones: a length unknown, read to the
      // end.
      input.view->Patch(data->sizeOffset, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                              data->unclaimed, 0xFFFFFFFFU)));
      input.readsUnclaimed = true;
    }
  }
  const bool opened = input.view
                          ? input.sound.Open(fd, *input.view, input.info, error)
                          : input.sound.Open(fd, !standardInput, SFM_READ, input.info, error);
  if (!opened) {
    Fail("cannot read " + input.name + " as audio: " + error);
    return false;
  }
  if (input.info.channels < 1 || input.info.channels > 2) {
    Fail(input.name + ": " + std::to_string(input.info.channels) +
         " channels; only mono and stereo can be filtered");
    return false;
  }
  if ((input.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    Fail(input.name + ": the samples are " + SubtypeName(input.info.format) +
         "; only 16-bit PCM can be filtered");
    return false;
  }
  input.promisedFrames = PromisedFrames(input);
  if (data && data->unclaimed > 0) {
    const auto frameBytes = static_cast<std::uint64_t>(2 * input.info.channels);
    input.unclaimedFrames = data->unclaimed / frameBytes;
    if (input.readsUnclaimed) input.promisedFrames = 0;
  }
  return true;
}

// Where the filtered recording goes: a pending file that replaces a
// regular file (or a name that is free) once complete, or a descriptor
// written straight through (a pipe, a device, standard output), with a
// WAV header written up front and the samples after it.
struct Output {
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (direct > STDERR_FILENO) close(direct);
  }
  std::string name;
  PendingFile pending;
  SoundFile sound;
  // The straight-through descriptor, or -1.
  int direct = -1;
  // Written in parts, at their places in the pending file, rather than as
  // a stream through sound.
  bool parted = false;
};

// Writes all of data to fd; false, with errno set, when that fails.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t done = write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// The header of a 16-bit PCM WAV stream: with its length when it is known
// and fits, else marked unknown (all ones), as streaming writers do.
bool WriteStreamHeader(int fd, unsigned channels, std::uint32_t rate,
                       std::optional<std::uint64_t> frames) {
  constexpr std::uint64_t kHeaderRest = 36;  // RIFF's size counts all but its first 8 bytes
  const std::uint64_t dataBytes = frames.value_or(0) * 2 * channels;
  const bool fits = frames && dataBytes <= 0xFFFFFFFFULL - kHeaderRest;
  const auto data = fits ? static_cast<std::uint32_t>(dataBytes) : 0xFFFFFFFFU;
  const auto riff = fits ? static_cast<std::uint32_t>(dataBytes + kHeaderRest) : 0xFFFFFFFFU;
  unsigned char header[44];
  unsigned char* at = header;
  const auto tag = [&](const char* text) {
    std::memcpy(at, text, 4);
    at += 4;
  };
  const auto little = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<unsigned char>(value >> (8 * i));
  };
  tag("RIFF");
  little(riff, 4);
  tag("WAVE");
  tag("fmt ");
  little(16, 4);  // the size of the format chunk
  little(1, 2);   // PCM
  little(channels, 2);
  little(rate, 4);
  little(rate * 2 * channels, 4);  // bytes per second
  little(2 * channels, 2);         // bytes per frame
  little(16, 2);                   // bits per sample
  tag("data");
  little(data, 4);
  return WriteAll(fd, header, sizeof header);
}

// Opens fd, which name or "-" gave, for writing straight through.
bool OpenDirect(int fd, const Input& input, Output& output) {
  output.direct = fd;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_dev == input.status.st_dev &&
      status.st_ino == input.status.st_ino && S_ISREG(status.st_mode)) {
    Fail(output.name + " is the input file " + input.name + "; refusing to overwrite it");
    return false;
  }
  // The header promises what the input's does; a stream of unknown length
  // is marked so.
  const std::optional<std::uint64_t> frames = S_ISREG(input.status.st_mode)
                                                  ? static_cast<std::uint64_t>(input.info.frames)
                                                  : input.promisedFrames;
  if (!WriteStreamHeader(fd, static_cast<unsigned>(input.info.channels),
                         static_cast<std::uint32_t>(input.info.samplerate), frames)) {
    Fail("cannot write " + output.name + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// The format of the file that replaces OUT: a WAV file, RF64 when it outgrows
// WAV's 32-bit sizes.
SF_INFO OutputInfo(const Input& input, bool& fitsWav) {
  const auto channels = static_cast<unsigned>(input.info.channels);
  const auto totalFrames = static_cast<std::uint64_t>(input.info.frames);
  SF_INFO info{};
  info.samplerate = input.info.samplerate;
  info.channels = input.info.channels;
  // A length libsndfile cannot know in advance (a pipe) reads as huge; RF64
  // with its automatic downgrade then still gives a WAV file when it fits.
  fitsWav = totalFrames <= kWavDataLimit / (2 * channels);
  info.format = (fitsWav ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_PCM_16;
  return info;
}

// Opens the pending file as a sound file that the stream of samples is
// written to; false, with the message printed, when it cannot.
bool OpenSoundOutput(const Input& input, Output& output) {
  bool fitsWav = true;
  SF_INFO info = OutputInfo(input, fitsWav);
  std::string error;
  if (!output.sound.Open(output.pending.Descriptor(), false, SFM_WRITE, info, error)) {
    Fail("cannot write " + output.name + ": " + error);
    return false;
  }
  if (!fitsWav) sf_command(output.sound.Handle(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return true;
}

// What libsndfile writes into a new file besides the samples (the header,
// also as it rewrites it at the end, and anything after the data), and
// where the samples go: found by letting it write a file of the right
// length into a sink that keeps all but the samples. So a file written in
// parts is the same, byte for byte, as one that libsndfile writes.
struct FileLayout {
  std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> writes;
  std::uint64_t dataOffset = 0;
  std::uint64_t dataBytes = 0;
};

class LayoutSink {
 public:
  LayoutSink(FileLayout& layout, const std::int16_t* samples, std::size_t sampleBytes)
      : layout(layout),
        samples(reinterpret_cast<const unsigned char*>(samples)),
        sampleBytes(sampleBytes) {}

  SNDFILE* Open(SF_INFO& info) {
    static SF_VIRTUAL_IO io{&LayoutSink::Length, &LayoutSink::Seek, &LayoutSink::Read,
                            &LayoutSink::Write, &LayoutSink::Tell};
    return sf_open_virtual(&io, SFM_WRITE, &info, this);
  }
  // Whether the samples went to one place, in order, and nothing else there.
  bool Consistent() const { return consistent; }

 private:
  static LayoutSink& Self(void* user) { return *static_cast<LayoutSink*>(user); }
  static sf_count_t Length(void* user) { return static_cast<sf_count_t>(Self(user).length); }
  static sf_count_t Tell(void* user) { return static_cast<sf_count_t>(Self(user).position); }
  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    LayoutSink& sink = Self(user);
    return SeekVirtual(sink.position, sink.length, offset, whence);
  }
  static sf_count_t Write(const void* bytes, sf_count_t count, void* user) {
    LayoutSink& sink = Self(user);
    const auto* from = static_cast<const unsigned char*>(bytes);
    const auto size = static_cast<std::uint64_t>(count);
    FileLayout& layout = sink.layout;
    // libsndfile writes 16-bit samples in the file's byte order straight
    // from the caller's buffer: those writes are the samples.
    const auto address = reinterpret_cast<std::uintptr_t>(from);
    const auto start = reinterpret_cast<std::uintptr_t>(sink.samples);
    if (address >= start && address < start + sink.sampleBytes) {
      if (layout.dataBytes == 0) layout.dataOffset = sink.position;
      if (sink.position != layout.dataOffset + layout.dataBytes) sink.consistent = false;
      layout.dataBytes += size;
    } else {
      layout.writes.emplace_back(sink.position, std::vector<unsigned char>(from, from + size));
    }
    sink.position += size;
    sink.length = std::max(sink.length, sink.position);
    return count;
  }

  FileLayout& layout;
  const unsigned char* samples;
  std::size_t sampleBytes;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  bool consistent = true;
};

// The layout of the file that replaces OUT; false when libsndfile would
// not write it so that it can be written in parts (the tool then streams).
bool LayoutOf(const Input& input, FileLayout& layout) {
  bool fitsWav = true;
  SF_INFO info = OutputInfo(input, fitsWav);
  const auto channels = static_cast<std::size_t>(input.info.channels);
  const auto frames = static_cast<std::uint64_t>(input.info.frames);
  // Zeros from calloc: large, they come as fresh pages, which nothing
  // touches (libsndfile passes the samples through, and the sink keeps only
  // where they go), so that this costs no page faults.
  const std::size_t samples = kChunkFrames * channels;
  const std::unique_ptr<std::int16_t, decltype(&std::free)> silence(
      static_cast<std::int16_t*>(std::calloc(samples, sizeof(std::int16_t))), &std::free);
  if (silence == nullptr) return false;
  LayoutSink sink(layout, silence.get(), samples * sizeof(std::int16_t));
  SNDFILE* file = sink.Open(info);
  if (file == nullptr) return false;
  if (!fitsWav) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < frames;) {
    const auto count =
        static_cast<sf_count_t>(std::min<std::uint64_t>(kChunkFrames, frames - done));
    ok = sf_writef_short(file, silence.get(), count) == count;
    done += static_cast<std::uint64_t>(count);
  }
  ok = sf_close(file) == SF_ERR_NO_ERROR && ok && sink.Consistent() &&
       layout.dataBytes == frames * 2 * channels && (frames == 0 || layout.dataOffset > 0);
  for (const auto& [offset, bytes] : layout.writes) {
    // Nothing but the samples where the samples go.
    ok = ok && (offset + bytes.size() <= layout.dataOffset ||
                offset >= layout.dataOffset + layout.dataBytes);
  }
  return ok;
}

// Checks the output's name and opens what the output is written to; false,
// with the message printed, when it cannot be written.
bool OpenOutput(const std::string& name, const Input& input, Output& output) {
  if (name == "-") {
    output.name = "standard output";
    return OpenDirect(STDOUT_FILENO, input, output);
  }
  output.name = name;
  // Never the input itself (under whatever name); never a directory.
  struct stat existing {};
  const bool exists = stat(name.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    Fail("cannot write " + name + ": " + std::strerror(errno));
    return false;
  }
  if (exists && existing.st_dev == input.status.st_dev && existing.st_ino == input.status.st_ino) {
    Fail(name + " is the input file " + input.name + "; refusing to overwrite it");
    return false;
  }
  if (exists && S_ISDIR(existing.st_mode)) {
    Fail("cannot write " + name + ": " + std::strerror(EISDIR));
    return false;
  }
  // A regular file is replaced whole, at the end, where its links lead;
  // anything else (a pipe, a device, also behind a link) has nowhere to put
  // a temporary file and is written straight through. So is a name whose
  // links do not lead to the file itself (/proc/self/fd's names of a
  // deleted file).
  std::string target;
  std::string error;
  if (!FinalTarget(name, target, error)) {
    Fail("cannot write " + name + ": " + error);
    return false;
  }
  struct stat targetStatus {};
  const bool replaceable =
      !exists || (S_ISREG(existing.st_mode) && stat(target.c_str(), &targetStatus) == 0 &&
                  targetStatus.st_dev == existing.st_dev && targetStatus.st_ino == existing.st_ino);
  if (!replaceable) {
    // Truncated, should it be a regular file after all.
    const int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      Fail("cannot write " + name + ": " + std::strerror(errno));
      return false;
    }
    return OpenDirect(fd, input, output);
  }
  // Replacing a file needs only the directory's permission; like cp, the
  // tool does not replace a file the user may not write.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    Fail("cannot write " + name + ": " + std::strerror(errno));
    return false;
  }
  if (!output.pending.Create(target, error)) {
    Fail("cannot create a temporary file beside " + name + ": " + error);
    return false;
  }
  // A file read in parts is written in parts, each at its place.
  output.parted = input.view != nullptr && input.info.seekable != 0;
  return output.parted || OpenSoundOutput(input, output);
}

// Writes frames of filtered samples to the output; false, with the reason,
// when that fails. On the writer thread.
bool WriteFrames(Output& output, std::int16_t* samples, std::size_t frames, unsigned channels,
                 std::string& error) {
  if (output.direct < 0) {
    const auto count = static_cast<sf_count_t>(frames);
    if (sf_writef_short(output.sound.Handle(), samples, count) != count) {
      error = Reason(sf_strerror(output.sound.Handle()));
      return false;
    }
    return true;
  }
  const std::size_t count = frames * channels;
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(samples[i]);
      samples[i] = static_cast<std::int16_t>((value >> 8) | (value << 8));
    }
  }
  if (!WriteAll(output.direct, samples, count * sizeof *samples)) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// Completes the output: the pending file renamed into place, or the
// straight-through descriptor closed. False, with the reason, when that
// fails.
bool CompleteOutput(Output& output, std::string& error) {
  if (output.direct < 0) return output.sound.Close(&error) && output.pending.Commit(error);
  // Closed (standard output too: nothing else writes to it) so that a
  // failure to write what is still buffered is seen.
  const int fd = output.direct;
  output.direct = -1;
  if (close(fd) != 0 && errno != EINTR) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// What a run filtered.
struct Totals {
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  std::uint64_t clamped = 0;
};

// Streams the input through the chunked filter into the output; false,
// with the message printed, when reading or writing fails.
bool FilterStream(Input& input, Output& output, dsp::FilterSpanFn kernel, Totals& totals) {
  const auto channels = static_cast<unsigned>(input.info.channels);
  const auto rate = static_cast<std::uint32_t>(input.info.samplerate);
  const auto totalFrames = static_cast<std::uint64_t>(input.info.frames);
  ChunkedFilter chunked(channels, kChunkFrames, kernel, FilterThreads());
  // Writing chunk i overlaps reading and filtering chunk i + 1. The writer
  // thread alone uses the output file until Finish.
  std::string writeError;
  std::uint64_t written = 0;
  OverlappedWriter writer(kChunkFrames * channels, [&](std::int16_t* samples, std::size_t frames) {
    if (!WriteFrames(output, samples, frames, channels, writeError)) {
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
  // A view's failed read reads as the end of the data to libsndfile.
  if (input.view != nullptr && input.view->Error() != 0) {
    Fail("cannot read " + input.name + ": " + std::strerror(input.view->Error()));
    return false;
  }
  if (sf_error(input.sound.Handle()) != SF_ERR_NO_ERROR) {
    Fail("cannot read " + input.name + ": " + Reason(sf_strerror(input.sound.Handle())));
    return false;
  }
  totals = {done, chunked.FilteredSamples(), chunked.ClampedSamples()};
  return true;
}

// Reads the frames of a part: a sound file of its own on a view of its
// own, on the thread that filters the part.
class ViewReader : public PartReader {
 public:
  explicit ViewReader(const FileView& view) : view(view) {}
  ~ViewReader() override {
    if (handle != nullptr) sf_close(handle);
  }
  ViewReader(const ViewReader&) = delete;
  ViewReader& operator=(const ViewReader&) = delete;

  // False, with the reason, when the file no longer reads as it did.
  bool Open(const SF_INFO& expected, std::string& error) {
    SF_INFO info{};
    handle = view.Open(info);
    if (handle == nullptr) {
      error = view.Error() != 0 ? std::strerror(view.Error()) : Reason(sf_strerror(nullptr));
      return false;
    }
    if (info.frames != expected.frames || info.channels != expected.channels ||
        info.format != expected.format || info.samplerate != expected.samplerate) {
      error = "the file changed while it was read";
      return false;
    }
    return true;
  }
  bool Seek(std::uint64_t frame, std::string& error) override {
    if (sf_seek(handle, static_cast<sf_count_t>(frame), SEEK_SET) == static_cast<sf_count_t>(frame))
      return true;
    return Failed(error);
  }
  bool Read(std::int16_t* samples, std::size_t frames, std::string& error) override {
    const auto count = static_cast<sf_count_t>(frames);
    if (frames == 0 || sf_readf_short(handle, samples, count) == count) return true;
    return Failed(error);
  }

 private:
  bool Failed(std::string& error) {
    if (view.Error() != 0) {
      error = std::strerror(view.Error());
    } else if (sf_error(handle) != SF_ERR_NO_ERROR) {
      error = Reason(sf_strerror(handle));
    } else {
      error = "the file ended early";
    }
    return false;
  }

  FileView view;
  SNDFILE* handle = nullptr;
};

// Writes all of data at offset of fd; false, with errno set, when that
// fails.
bool WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t done = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

// The pending file mapped into memory, at its full length, for the parts to
// be copied into. Writes to one file take the file's lock one writer at a
// time, while faults on a mapping of a file in memory (tmpfs) do not: the
// threads then fill their parts side by side. On a disk's file system a
// fault allocates blocks page by page under a lock of the file's, which
// costs more than writing: there, for a small file, and where
// MADV_POPULATE_WRITE is not to be had, the parts are written with pwrite.
// Each range is first made writable with MADV_POPULATE_WRITE, which reports
// what a store into it would raise as SIGBUS (a full file system) as an
// error.
class OutputMapping {
 public:
  // Below this, mapping, faulting and unmapping the file costs more than
  // the threads' writes waiting for each other (measured: 10 MB written
  // faster, 32 MB slower).
  static constexpr std::uint64_t kMinMappedBytes = 16 << 20;

  OutputMapping() = default;
  OutputMapping(const OutputMapping&) = delete;
  OutputMapping& operator=(const OutputMapping&) = delete;
  ~OutputMapping() { Unmap(); }

  // Maps fd's first `size` bytes; false when it cannot (the caller writes
  // instead).
  bool Map(int fd, std::uint64_t size) {
#if defined(MADV_POPULATE_WRITE)
    constexpr long kTmpfsMagic = 0x01021994;  // TMPFS_MAGIC
    struct statfs system {};
    if (fstatfs(fd, &system) != 0 || system.f_type != kTmpfsMagic) return false;
    if (size < kMinMappedBytes || size > SIZE_MAX) return false;
    void* address =
        mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return false;
    base = static_cast<unsigned char*>(address);
    length = static_cast<std::size_t>(size);
    // A system that has no MADV_POPULATE_WRITE says so at once.
    const long page = sysconf(_SC_PAGESIZE);
    pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (madvise(base, std::min(length, pageSize), MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
      Unmap();
      return false;
    }
    return true;
#else
    static_cast<void>(fd);
    static_cast<void>(size);
    return false;
#endif
  }

  // Copies count bytes to offset; false, with the reason, when the file
  // cannot take them. Any thread, for ranges no other thread copies to.
  bool Copy(std::uint64_t offset, const void* bytes, std::size_t count, std::string& error) {
#if defined(MADV_POPULATE_WRITE)
    const std::size_t first = static_cast<std::size_t>(offset) / pageSize * pageSize;
    const std::size_t end = static_cast<std::size_t>(offset) + count;
    if (madvise(base + first, end - first, MADV_POPULATE_WRITE) != 0) {
      // EFAULT: a store would have raised SIGBUS, which for a file means
      // no room on its file system.
      error = std::strerror(errno == EFAULT ? ENOSPC : errno);
      return false;
    }
#endif
    std::memcpy(base + offset, bytes, count);
    return true;
  }

  void Unmap() {
    if (base != nullptr) munmap(base, length);
    base = nullptr;
  }

 private:
  unsigned char* base = nullptr;
  std::size_t length = 0;
  std::size_t pageSize = 4096;
};

// Filters a regular input into the pending file in parts, one per thread,
// each written at its place after the header; false, with the message
// printed, when reading or writing fails. With a layout that libsndfile
// would not write in parts, streams instead.
bool FilterParts(Input& input, Output& output, dsp::FilterSpanFn kernel, unsigned threads,
                 Totals& totals) {
  FileLayout layout;
  if (!LayoutOf(input, layout)) {
    return OpenSoundOutput(input, output) && FilterStream(input, output, kernel, totals);
  }
  const int fd = output.pending.Descriptor();
  for (const auto& [offset, bytes] : layout.writes) {
    if (!WriteAllAt(fd, bytes.data(), bytes.size(), offset)) {
      Fail("cannot write " + output.name + ": " + std::strerror(errno));
      return false;
    }
  }
  const auto channels = static_cast<unsigned>(input.info.channels);
  const auto rate = static_cast<std::uint32_t>(input.info.samplerate);
  const auto totalFrames = static_cast<std::uint64_t>(input.info.frames);
  const std::uint64_t frameBytes = 2 * channels;
  // The file at its full length from the start: an oversized file fails
  // here, before any filtering.
  std::uint64_t fileSize = layout.dataOffset + layout.dataBytes;
  for (const auto& [offset, bytes] : layout.writes) {
    fileSize = std::max<std::uint64_t>(fileSize, offset + bytes.size());
  }
  if (ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
    Fail("cannot write " + output.name + ": " + std::strerror(errno));
    return false;
  }
  OutputMapping mapping;
  const bool mapped = mapping.Map(fd, fileSize);
  ProgressBar progress(ProgressBar::Wanted(totalFrames, rate), totalFrames, rate);
  PartedJob job;
  job.channels = channels;
  job.frames = totalFrames;
  job.kernel = kernel;
  // Unless LIVEFIR_FILE_THREADS sets them, a thread for every
  // kMinThreadFrames at most: starting a thread and its buffers costs more
  // than it saves on less.
  const char* setting = std::getenv("LIVEFIR_FILE_THREADS");
  if (setting == nullptr || *setting == '\0') {
    threads = static_cast<unsigned>(
        std::clamp<std::uint64_t>(totalFrames / kMinThreadFrames, 1, threads));
  }
  // Parts of at most kPartFrames, and at least one per thread: on a busy
  // machine a thread that runs less takes fewer parts, rather than holding
  // up the end.
  job.parts = static_cast<unsigned>(std::max<std::uint64_t>(
      threads, std::min<std::uint64_t>((totalFrames + kPartFrames - 1) / kPartFrames, 1U << 20)));
  job.threads = threads;
  // No chunk, and so no buffer, longer than a part.
  job.chunkFrames = static_cast<std::size_t>(
      std::clamp<std::uint64_t>((totalFrames + job.parts - 1) / job.parts, 1, kChunkFrames));
  job.openReader = [&](std::string& error) -> std::unique_ptr<PartReader> {
    auto reader = std::make_unique<ViewReader>(*input.view);
    if (!reader->Open(input.info, error)) return nullptr;
    return reader;
  };
  job.write = [&](std::uint64_t frame, std::int16_t* samples, std::size_t frames,
                  std::string& error) {
    const std::size_t count = frames * channels;
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        samples[i] = static_cast<std::int16_t>((value >> 8) | (value << 8));
      }
    }
    const std::uint64_t offset = layout.dataOffset + frame * frameBytes;
    if (mapped) {
      if (!mapping.Copy(offset, samples, count * sizeof *samples, error)) return false;
    } else if (!WriteAllAt(fd, samples, count * sizeof *samples, offset)) {
      error = std::strerror(errno);
      return false;
    }
    // Written, writing back as the data comes keeps the disk busy alongside
    // the filter, rather than all at once in the final sync. Mapped, it
    // would cost more than it saves: writing back a page of a mapping
    // write-protects it, which interrupts every thread's processor.
    if (!mapped) output.pending.StartWriteback(offset, count * sizeof *samples);
    return true;
  };
  job.progress = [&](std::uint64_t done) { progress.Update(done); };
  const PartedResult result = FilterInParts(job);
  mapping.Unmap();
  progress.Clear();
  if (result.failure == PartedResult::Failure::kWrite) {
    Fail("cannot write " + output.name + ": " + result.reason);
    return false;
  }
  if (result.failure == PartedResult::Failure::kRead) {
    Fail("cannot read " + input.name + ": " + result.reason);
    return false;
  }
  totals = {totalFrames, result.filteredSamples, result.clampedSamples};
  return true;
}

// Filters the whole input into the output and completes the output; false,
// with the message printed, when reading or writing fails.
bool FilterAll(Input& input, Output& output, dsp::FilterSpanFn kernel, unsigned threads) {
  dsp::FillScaledCoefficients();
  Totals totals;
  const bool filtered = output.parted ? FilterParts(input, output, kernel, threads, totals)
                                      : FilterStream(input, output, kernel, totals);
  if (!filtered) return false;
  std::string error;
  if (!CompleteOutput(output, error)) {
    Fail("cannot write " + output.name + ": " + error);
    return false;
  }
  const std::uint64_t done = totals.frames;
  if (input.promisedFrames && done < *input.promisedFrames) {
    Fail("warning: " + input.name + ": the header promises " +
         std::to_string(*input.promisedFrames) + " frames, but only " + std::to_string(done) +
         " could be read; " + output.name + " holds those " + std::to_string(done));
  }
  if (input.unclaimedFrames > 0 && input.readsUnclaimed) {
    Fail("warning: " + input.name + ": the header promises 0 frames, but " + std::to_string(done) +
         " follow to the end of the file; " + output.name + " holds those " + std::to_string(done));
  } else if (input.unclaimedFrames > 0) {
    Fail("warning: " + input.name + ": the header promises " + std::to_string(done) +
         " frames, but " + std::to_string(input.unclaimedFrames) + " more follow them; " +
         output.name + " holds the " + std::to_string(done) + " promised");
  }
  // The output is complete all the same; the user learns that the input was
  // too loud for the filter's gain.
  if (totals.clamped != 0) {
    const dsp::ClipShare share = dsp::FormatClipShare(totals.clamped, totals.samples);
    Fail(std::to_string(totals.clamped) +
         (totals.clamped == 1 ? " sample clipped (" : " samples clipped (") + share.text + ")");
  }
  return true;
}

int Run(int argc, char** argv) {
  // A file that outgrows the size limit (ulimit -f) is an ordinary write
  // error, reported, its temporary file removed, rather than a silent end.
  std::signal(SIGXFSZ, SIG_IGN);
  Arguments args;
  if (const int status = ParseArguments(argc, argv, args); status >= 0) return status;
  const dsp::FilterSpanFn kernel = ChooseKernel();
  if (kernel == nullptr) return kExitUsage;
  const unsigned threads = PartThreads();
  if (threads == 0) return kExitUsage;
  Input input;
  if (!OpenInput(args.input, input)) return kExitFailure;
  Output output;
  if (!OpenOutput(args.output, input, output)) return kExitFailure;
  return FilterAll(input, output, kernel, threads) ? kExitSuccess : kExitFailure;
}

}  // namespace

}  // namespace livefir::file

int main(int argc, char** argv) { return livefir::file::Run(argc, argv); }
