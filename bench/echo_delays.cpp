// Finds the clicks of a recording and the echo of each: for bench/latency.sh,
// whose recording holds, in its first channel, clicks played into the sound
// server and, in its second, the program's output of each, some time later.
//
//   echo_delays RECORDING.raw CLICK.raw
//
// Both hold the program's stream format (interleaved 16-bit little-endian);
// the click is in the first channel of CLICK.raw. Each channel of the
// recording is cross-correlated with it. A click is a peak of at least half
// the click's own energy in the first channel; its echo is the highest peak
// of the second channel from the click to the next click (or 2 s after it),
// and must reach half the click's energy too (the filter lifts a click, it
// does not soften it). Prints one line per click, its position and the
// echo's delay in milliseconds, then the least, median and greatest delay.
// The delay includes the filter's own (its centre tap, 50 samples). Exit
// status 0 when every click has an echo, 2 when one has none or no click
// was found, 1 when a file cannot be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "pipeline/program.h"

namespace {

constexpr std::size_t kChannels = livefir::pipeline::kStreamFormat.nChannels;
constexpr double kRate = livefir::pipeline::kStreamFormat.nSamplesPerSec;

// One channel of a raw stream file, as doubles.
bool ReadChannel(const char* path, std::size_t channel, std::vector<double>& samples) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  const std::size_t frameBytes = 2 * kChannels;
  for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    const auto low = static_cast<std::uint8_t>(bytes[at + 2 * channel]);
    const auto high = static_cast<std::uint8_t>(bytes[at + 2 * channel + 1]);
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
  }
  return true;
}

double Millis(std::size_t frames) { return 1000.0 * static_cast<double>(frames) / kRate; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: echo_delays RECORDING.raw CLICK.raw\n");
    return 1;
  }
  static_assert(kChannels >= 2, "the echo is in the second channel");
  std::vector<double> recording;
  std::vector<double> echoes;
  std::vector<double> click;
  if (!ReadChannel(argv[1], 0, recording) || !ReadChannel(argv[1], 1, echoes) ||
      !ReadChannel(argv[2], 0, click) || click.empty()) {
    std::fprintf(stderr, "echo_delays: cannot read the recordings\n");
    return 1;
  }
  double energy = 0;
  for (const double s : click) energy += s * s;
  if (recording.size() < click.size() || energy == 0) {
    std::fprintf(stderr, "echo_delays: no click found\n");
    return 2;
  }

  const std::size_t length = click.size();
  auto correlate = [&](const std::vector<double>& channel) {
    std::vector<double> result(channel.size() - length + 1);
    for (std::size_t n = 0; n < result.size(); ++n) {
      double sum = 0;
      for (std::size_t k = 0; k < length; ++k) sum += channel[n + k] * click[k];
      result[n] = sum;
    }
    return result;
  };
  const std::vector<double> correlation = correlate(recording);
  const std::vector<double> echoCorrelation = correlate(echoes);
  auto peak = [](const std::vector<double>& c, std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(std::max_element(c.begin() + static_cast<std::ptrdiff_t>(from),
                                                     c.begin() + static_cast<std::ptrdiff_t>(to)) -
                                    c.begin());
  };

  std::vector<std::size_t> clicks;
  for (std::size_t n = 0; n < correlation.size();) {
    if (correlation[n] < energy / 2) {
      ++n;
      continue;
    }
    const std::size_t at = peak(correlation, n, std::min(correlation.size(), n + length));
    clicks.push_back(at);
    n = at + length;
  }
  if (clicks.empty()) {
    std::fprintf(stderr, "echo_delays: no click found\n");
    return 2;
  }

  const auto window = static_cast<std::size_t>(2 * kRate);
  std::vector<double> delays;
  bool all = true;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    const std::size_t from = clicks[i];
    std::size_t to = std::min(echoCorrelation.size(), clicks[i] + window);
    if (i + 1 < clicks.size()) to = std::min(to, clicks[i + 1]);
    const std::size_t echo = from < to ? peak(echoCorrelation, from, to) : to;
    if (from >= to || echoCorrelation[echo] < energy / 2) {
      std::printf("click at %8.3f s: no echo\n", Millis(clicks[i]) / 1000);
      all = false;
      continue;
    }
    delays.push_back(Millis(echo - clicks[i]));
    std::printf("click at %8.3f s: echo after %6.1f ms\n", Millis(clicks[i]) / 1000, delays.back());
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    const std::size_t n = delays.size();
    const double median = n % 2 ? delays[n / 2] : (delays[n / 2 - 1] + delays[n / 2]) / 2;
    std::printf("delays: least %.1f ms, median %.1f ms, greatest %.1f ms, of %zu\n", delays.front(),
                median, delays.back(), n);
  }
  return all ? 0 : 2;
}
