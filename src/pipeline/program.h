// The program: fixes the stream format and the block geometry, builds the
// pipeline and runs the main sequence. The facts here are the program's own;
// tests, benchmarks and (through the generated livefir-facts.sh) scripts
// take them from here rather than restating them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/wave_format.h"
#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/playback_worker.h"

namespace livefir::pipeline {

// Exit statuses of the program.
inline constexpr int kExitNormal = 0;
// A failure set the stop signal (a device that could not be opened or failed,
// a thread that could not be created, an unsupported format).
inline constexpr int kExitFailure = 1;
// A termination request from the system ended the run: 128 + its number, as
// shells report a process killed by that signal.
inline constexpr int kExitSignalBase = 128;

// The stream the program records, filters and plays: PCM, 44100 Hz, 16 bits,
// two channels.
inline constexpr audio::WAVEFORMATEX kStreamFormat{
    .wFormatTag = audio::WAVE_FORMAT_PCM,
    .nChannels = 2,
    .nSamplesPerSec = 44100,
    .nAvgBytesPerSec = 44100 * 4,
    .nBlockAlign = 4,  // two channels of two bytes
    .wBitsPerSample = 16,
    .cbSize = 0,
};
// Any thread: a copy of kStreamFormat.
audio::WAVEFORMATEX StreamFormat();

// The block geometry: every queue slot, device buffer and filter output
// buffer holds one block of 200 ms of the stream (8820 stereo frames).
inline constexpr std::uint32_t kBlockMillis = 200;
inline constexpr std::uint32_t kBlockBytes = kStreamFormat.nAvgBytesPerSec * kBlockMillis / 1000;
inline constexpr std::uint32_t kBlockSamples = kBlockBytes / (kStreamFormat.wBitsPerSample / 8);
inline constexpr std::uint32_t kBlockFrames = kBlockBytes / kStreamFormat.nBlockAlign;
static_assert(kBlockBytes % kStreamFormat.nBlockAlign == 0, "a block holds whole frames");
// Wave headers (each with a buffer of one block) per device worker, and slots
// of each device worker's block queue.
inline constexpr std::uint32_t kHeaderCount = 3;
inline constexpr std::uint32_t kQueueDepth = 3;

// The two lines the program has the main sequence print once the workers
// run, as printf formats: the first takes the stream's rate, sample width and
// channel count.
inline constexpr char kAnnouncementFormat[] =
    "Filter started: sampling rate %dHz, %d bits per sample, %d channels\n";
inline constexpr char kPromptLine[] = "Press space to finish\n";

// Any thread: the first line as the stream format makes it.
inline std::string AnnouncementLine(const audio::WAVEFORMATEX& format = kStreamFormat) {
  char line[sizeof kAnnouncementFormat + 32];
  std::snprintf(line, sizeof line, kAnnouncementFormat, static_cast<int>(format.nSamplesPerSec),
                static_cast<int>(format.wBitsPerSample), static_cast<int>(format.nChannels));
  return line;
}
// Any thread: both lines, as a normal run shows them; the text the program
// hands to the main sequence.
inline std::string Announcement() { return AnnouncementLine() + kPromptLine; }

// The three workers of a run, as the program builds them.
struct Workers {
  std::unique_ptr<CaptureWorker> capture;
  std::unique_ptr<PlaybackWorker> playback;
  std::unique_ptr<FilterWorker> filter;
};

// Main thread. Builds the capture, playback and filter workers, in that
// order, with the stream format and the block geometry above, on the default
// devices; the filter worker is given the other two. A constructor that
// meets a failure sets the stop signal, and the later ones then open nothing
// and create no thread. A worker whose memory cannot be had is absent (null)
// and sets the stop signal too.
Workers BuildWorkers();

// Main thread, after a run whose workers all stopped: reports on standard
// error what they counted, off the streaming path, one line for each thing
// there is to say, in this order: the recovered xruns, the clipped samples
// with their share of all the filter computed, a failed input device, a
// failed output device. A clean run says nothing.
void ReportCounts(const RunCounts& counts);

// Main thread, once. Builds the workers, runs them until the space bar (the
// main sequence, which announces the stream), reports what the workers
// counted, and returns the exit status.
int RunProgram();

}  // namespace livefir::pipeline
