/*
 * Draws a text bar over itself on standard error and wipes it with spaces. Update drops calls that
 * come within 250 ms of the last drawing, Draw builds the line and records its width, and Clear
 * uses that width to know how much to blank. An enabled bar is drawn on construction, which also
 * sets the time Update measures from.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace livefir::file {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr int kBarWidth = 30;

// Writes all of text to standard error; a bar that cannot be drawn is no
// reason to fail the run, so errors are ignored.
void WriteAll(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

// "m:ss", or "h:mm:ss" from an hour up.
void FormatDuration(std::uint64_t seconds, char* text, std::size_t size) {
  const auto hours = static_cast<unsigned long long>(seconds / 3600);
  const auto minutes = static_cast<unsigned>(seconds / 60 % 60);
  const auto rest = static_cast<unsigned>(seconds % 60);
  if (hours > 0) {
    std::snprintf(text, size, "%llu:%02u:%02u", hours, minutes, rest);
  } else {
    std::snprintf(text, size, "%u:%02u", minutes, rest);
  }
}

}  // namespace

bool ProgressBar::Wanted(std::uint64_t totalFrames, std::uint32_t rate) {
  // The division drops the fraction: at 48000 frames per second, 1439999 frames count as 29
  // seconds and get no bar.
  return rate > 0 && totalFrames / rate >= kMinSeconds && isatty(STDERR_FILENO) == 1;
}

// A zero total or rate disables the bar, since Draw divides by both.
ProgressBar::ProgressBar(bool enabled, std::uint64_t totalFrames, std::uint32_t rate)
    : enabled(enabled && totalFrames > 0 && rate > 0), totalFrames(totalFrames), rate(rate) {
  if (this->enabled) Draw(0);
}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::Update(std::uint64_t doneFrames) {
  if (!enabled) return;
  if (std::chrono::steady_clock::now() - lastDraw < kRedrawInterval) return;
  Draw(doneFrames);
}

void ProgressBar::Draw(std::uint64_t doneFrames) {
  lastDraw = std::chrono::steady_clock::now();
  // A header may promise fewer frames than the file holds.
  const std::uint64_t done = std::min(doneFrames, totalFrames);
  const auto percent = static_cast<unsigned>(done * 100 / totalFrames);
  // With done capped, filled stays within 0 to 30, as both memsets need: 45 of 100 frames give 13
  // marks.
  const auto filled = static_cast<int>(done * kBarWidth / totalFrames);
  char bar[kBarWidth + 1];
  std::memset(bar, '#', static_cast<std::size_t>(filled));
  std::memset(bar + filled, '.', static_cast<std::size_t>(kBarWidth - filled));
  bar[kBarWidth] = '\0';
  char doneText[32];
  char totalText[32];
  FormatDuration(done / rate, doneText, sizeof doneText);
  FormatDuration(totalFrames / rate, totalText, sizeof totalText);
  char line[160];
  const int length = std::snprintf(line, sizeof line, "\rlivefir-file: [%s] %3u%%  %s / %s", bar,
                                   percent, doneText, totalText);
  if (length <= 0) return;
  // snprintf returns the length of the untruncated text, so size is capped at what line holds.
  const auto size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
  WriteAll(line, size);
  drawnWidth = size - 1;  // without the carriage return
}

void ProgressBar::Clear() {
  if (drawnWidth == 0) return;
  char blank[160];
  blank[0] = '\r';
  // drawnWidth is at most 158, so the blanks and two carriage returns fit in 160 bytes.
  std::memset(blank + 1, ' ', drawnWidth);
  blank[drawnWidth + 1] = '\r';
  WriteAll(blank, drawnWidth + 2);
  drawnWidth = 0;
}

}  // namespace livefir::file
