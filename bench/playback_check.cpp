// Checks a recording of livefir's output against the input it was fed.
//
//   playback_check INPUT.raw OUTPUT.raw MIN_FILTERED_SAMPLES
//
// Both files hold interleaved stereo S16_LE. The input was played into the
// sound server's capture side from before the program started, and the output
// recorded from its playback side from before the program started until after
// it ended, so the program captured an unknown stretch of the input, starting
// at an unknown offset, and the recording starts at an unknown time.
//
// What must hold: the recording is silence, then the capture stretch filtered
// from silence (bit-exact, as the program's reference kernel computes it; the
// dsp tests hold that kernel to an independent model), then silence
// again once the program stopped. The filtered stretch is at least
// MIN_FILTERED_SAMPLES long. How much silence comes first is not checked: the
// program's three silent blocks cannot be told from the sound server's own
// silence, and a monitor's recording does not keep real time while streams
// start (the pipeline tests on the fake device count the silent blocks).
//
// Exit status: 0 when all of that holds; 3 when it holds so far but the
// filtered stretch is still too short (the recording may still be growing);
// 2 when the recording departs from it; 1 when the files cannot be read.
//
// Built for the machine that runs the tests and benchmarks (also in the
// Windows build, whose end-to-end test runs it natively).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"
#include "pipeline/program.h"

namespace {

constexpr unsigned kChannels = livefir::pipeline::kStreamFormat.nChannels;
constexpr std::size_t kBlockSamples = livefir::pipeline::kBlockSamples;
// Frames of the filter's history: from then on, an output sample depends only
// on input inside the captured stretch.
constexpr std::size_t kTransientSamples = 100 * kChannels;
constexpr std::size_t kWindowSamples = 256;  // enough to place a window uniquely

// What the program outputs for the stream, from silence. Needs the scaled
// coefficients filled in.
std::vector<std::int16_t> Filtered(const std::vector<std::int16_t>& input) {
  const std::size_t history = (livefir::dsp::kTapCount - 1) * kChannels;
  std::vector<std::int16_t> padded(history, 0);
  padded.insert(padded.end(), input.begin(), input.end());
  std::vector<std::int16_t> out(input.size());
  livefir::dsp::FilterSpanReference(padded.data() + history, out.data(), out.size(), kChannels,
                                    livefir::dsp::ScaledCoefficients);
  return out;
}

std::vector<std::int16_t> ReadSamples(const char* path, bool& ok) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  ok = static_cast<bool>(file) || file.eof();
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

constexpr int kHolds = 0;
constexpr int kUnreadable = 1;
constexpr int kDeparts = 2;
constexpr int kTooShort = 3;

int Fail(int status, const std::string& why) {
  std::fprintf(stderr, "playback_check: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return Fail(kUnreadable, "usage: playback_check INPUT.raw OUTPUT.raw MIN_FILTERED_SAMPLES");
  bool inputOk = false;
  bool outputOk = false;
  const std::vector<std::int16_t> input = ReadSamples(argv[1], inputOk);
  const std::vector<std::int16_t> output = ReadSamples(argv[2], outputOk);
  const auto minFiltered = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (!inputOk || !outputOk || input.empty())
    return Fail(kUnreadable, "cannot read the recordings");

  const auto firstSound = static_cast<std::size_t>(
      std::find_if(output.begin(), output.end(), [](std::int16_t s) { return s != 0; }) -
      output.begin());
  const std::size_t probe = firstSound + kTransientSamples + kChannels;
  if (probe + kWindowSamples > output.size())
    return Fail(kTooShort, "the recording holds no filtered audio yet");

  // Where the probe window sits in the whole input filtered: that fixes the
  // distance between a recorded sample and the input sample it came from.
  livefir::dsp::FillScaledCoefficients();
  const std::vector<std::int16_t> filteredInput = Filtered(input);
  std::vector<std::size_t> matches;
  for (std::size_t p = probe % kChannels; p + kWindowSamples <= filteredInput.size();
       p += kChannels) {
    if (std::equal(output.begin() + static_cast<std::ptrdiff_t>(probe),
                   output.begin() + static_cast<std::ptrdiff_t>(probe + kWindowSamples),
                   filteredInput.begin() + static_cast<std::ptrdiff_t>(p))) {
      matches.push_back(p);
    }
  }
  if (matches.size() != 1) {
    return Fail(kDeparts, "the filtered input is found " + std::to_string(matches.size()) +
                              " times in the recording (expected once)");
  }
  const std::ptrdiff_t shift =
      static_cast<std::ptrdiff_t>(matches[0]) - static_cast<std::ptrdiff_t>(probe);

  // The filtered stretch starts at a frame boundary a little before the first
  // sound (its first samples may round to zero); of the candidate starts, the
  // one that explains the longest stretch is it. Each is checked against the
  // model run from silence on the input from that point on.
  std::size_t bestStart = 0;
  std::size_t bestLength = 0;
  const std::size_t firstFrame = firstSound - firstSound % kChannels;
  for (std::size_t start = firstFrame + kChannels;
       start-- > 0 && start + kTransientSamples + kChannels >= firstFrame;) {
    if (start % kChannels != 0) continue;
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(start) + shift;
    if (from < 0) break;
    const auto origin = static_cast<std::size_t>(from);
    const std::size_t available = std::min(output.size() - start, input.size() - origin);
    // Past the transient, the model from silence agrees with the whole input
    // filtered, which is already at hand.
    const std::vector<std::int16_t> transient = Filtered(std::vector<std::int16_t>(
        input.begin() + static_cast<std::ptrdiff_t>(origin),
        input.begin() +
            static_cast<std::ptrdiff_t>(origin + std::min(available, kTransientSamples))));
    auto expected = [&](std::size_t k) {
      return k < transient.size() ? transient[k] : filteredInput[origin + k];
    };
    std::size_t length = 0;
    while (length < available && output[start + length] == expected(length)) ++length;
    if (length > bestLength) {
      bestLength = length;
      bestStart = start;
    }
  }

  const auto end = bestStart + bestLength;
  const bool silentAfter = std::all_of(output.begin() + static_cast<std::ptrdiff_t>(end),
                                       output.end(), [](std::int16_t s) { return s == 0; });
  std::printf(
      "recording: %zu samples; silence: %zu samples; filtered input: %zu samples (%.2f blocks) "
      "from input sample %td; then %s\n",
      output.size(), bestStart, bestLength, static_cast<double>(bestLength) / kBlockSamples,
      static_cast<std::ptrdiff_t>(bestStart) + shift,
      silentAfter ? "silence to the end" : "audio that is not the filtered input");
  if (bestLength == 0) {
    return Fail(kDeparts,
                "the recording's first sound is not the filtered input (a break near its start)");
  }
  if (bestStart == 0) return Fail(kDeparts, "the filtered input is not preceded by silence");
  if (bestLength < minFiltered)
    return Fail(silentAfter ? kTooShort : kDeparts,
                "the filtered stretch is shorter than required");
  if (!silentAfter)
    return Fail(kDeparts, "the recording goes on with audio that is not the filtered input");
  return kHolds;
}
