// Writes the program's facts that scripts need, as shell assignments, to the
// file named by its argument: the build runs it to make livefir-facts.sh, so
// that tools/, bench/ and the script-driven tests take the facts from
// pipeline/program.h instead of restating them. Runs on the build machine.
#include <cstdio>
#include <string>

#include "pipeline/program.h"

namespace {

// The text in single quotes, for the shell.
std::string Quoted(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  namespace pipeline = livefir::pipeline;
  const livefir::audio::WAVEFORMATEX& format = pipeline::kStreamFormat;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "# The program's facts, written by the build from src/pipeline/program.h.\n");
  std::fprintf(out, "LIVEFIR_RATE=%u\n", static_cast<unsigned>(format.nSamplesPerSec));
  std::fprintf(out, "LIVEFIR_CHANNELS=%u\n", static_cast<unsigned>(format.nChannels));
  std::fprintf(out, "LIVEFIR_BITS=%u\n", static_cast<unsigned>(format.wBitsPerSample));
  std::fprintf(out, "LIVEFIR_FRAME_BYTES=%u\n", static_cast<unsigned>(format.nBlockAlign));
  std::fprintf(out, "LIVEFIR_BYTES_PER_SECOND=%u\n", static_cast<unsigned>(format.nAvgBytesPerSec));
  std::fprintf(out, "LIVEFIR_BLOCK_BYTES=%u\n", static_cast<unsigned>(pipeline::kBlockBytes));
  std::fprintf(out, "LIVEFIR_BLOCK_SAMPLES=%u\n", static_cast<unsigned>(pipeline::kBlockSamples));
  std::fprintf(out, "LIVEFIR_BLOCK_FRAMES=%u\n", static_cast<unsigned>(pipeline::kBlockFrames));
  std::fprintf(out, "LIVEFIR_HEADER_COUNT=%u\n", static_cast<unsigned>(pipeline::kHeaderCount));
  std::fprintf(out, "LIVEFIR_QUEUE_DEPTH=%u\n", static_cast<unsigned>(pipeline::kQueueDepth));
  // The two lines of a normal run, each without its line feed.
  std::fprintf(out, "LIVEFIR_ANNOUNCEMENT=%s\n", Quoted(pipeline::AnnouncementLine()).c_str());
  std::fprintf(out, "LIVEFIR_PROMPT=%s\n", Quoted(pipeline::kPromptLine).c_str());
  return std::fclose(out) == 0 ? 0 : 1;
}
