// Writes the program's facts that scripts and livefir-file need, from the
// program's own constants compiled in (nothing is read from the sources):
//
//   program_facts SCRIPT HEADER
//
// SCRIPT gets shell assignments (livefir-facts.sh, which tools/, bench/ and
// the script-driven tests source); HEADER a C header for livefir-file, which
// may not include the pipeline's headers. The build runs it; it runs on the
// build machine, also in a cross build.
#include <charconv>
#include <cstdio>
#include <string>

#include "dsp/coefficients.h"
#include "pipeline/program.h"

namespace {

// The text in single quotes, for the shell.
std::string Quoted(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The coefficients in tap order, space-separated, each in the shortest form
// that reads back as the same double.
std::string Coefficients() {
  std::string list;
  for (const double c : livefir::dsp::FilterCoefficients) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, c);
    if (!list.empty()) list += ' ';
    list.append(text, written.ptr);
  }
  return list;
}

void WriteScript(std::FILE* out) {
  namespace pipeline = livefir::pipeline;
  const livefir::audio::WAVEFORMATEX& format = pipeline::kStreamFormat;
  std::fprintf(out, "# The program's facts, written by the build from its own constants.\n");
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
  // The filter's coefficients (FilterCoefficients), for SoX's fir effect.
  std::fprintf(out, "LIVEFIR_COEFFICIENTS=%s\n", Quoted(Coefficients()).c_str());
}

void WriteHeader(std::FILE* out) {
  std::fprintf(out,
               "// The live program's facts for livefir-file, written by the build from the\n"
               "// program's own constants.\n"
               "#pragma once\n\n"
               "// The stream's sampling rate in Hz.\n"
               "#define LIVEFIR_STREAM_RATE %u\n",
               static_cast<unsigned>(livefir::pipeline::kStreamFormat.nSamplesPerSec));
}

bool Write(const char* path, void (*write)(std::FILE*)) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return false;
  }
  write(out);
  const bool written = std::ferror(out) == 0;
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT HEADER\n", argv[0]);
    return 2;
  }
  return Write(argv[1], WriteScript) && Write(argv[2], WriteHeader) ? 0 : 1;
}
