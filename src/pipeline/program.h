// The program: fixes the stream format and the block geometry, builds the
// pipeline and runs the main sequence.
#pragma once

#include "audio/wave_format.h"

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
audio::WAVEFORMATEX StreamFormat();

// Main thread, once. Builds capture, playback and filter workers (in that
// order) on the default devices, runs them until the space bar, and returns
// the exit status.
int RunProgram();

}  // namespace livefir::pipeline
