// A one-line progress bar on standard error, for long runs at a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace livefir::file {

// Draws "livefir-file: [#####.....]  45%  4:30 / 10:00" on standard error,
// in place (carriage return, no line feed). Main thread only.
class ProgressBar {
 public:
  // Recordings at least this long get a bar, when standard error is a
  // terminal: shorter ones are done before a bar would be read.
  static constexpr std::uint64_t kMinSeconds = 30;

  // Whether a bar would show for a recording of totalFrames at rate, with
  // standard error as it is now.
  static bool Wanted(std::uint64_t totalFrames, std::uint32_t rate);

  // A disabled bar draws nothing. An enabled one draws at once (0%).
  ProgressBar(bool enabled, std::uint64_t totalFrames, std::uint32_t rate);
  // Clears the bar.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // doneFrames of totalFrames are done. Redraws at most four times a
  // second; cheap otherwise (one clock read).
  void Update(std::uint64_t doneFrames);

  // Removes the bar from the line, leaving the cursor at its start, so that
  // whatever is printed next starts on a clean line. Idempotent.
  void Clear();

 private:
  void Draw(std::uint64_t doneFrames);

  bool enabled;
  std::uint64_t totalFrames;
  std::uint32_t rate;
  std::chrono::steady_clock::time_point lastDraw;
  std::size_t drawnWidth = 0;
};

}  // namespace livefir::file
