#include "parted_filter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "chunked_filter.h"
#include "dsp/coefficients.h"

namespace livefir::file {

namespace {

// The kernels read the 100 samples of a channel before the newest.
static_assert(kHistoryFrames == dsp::kTapCount - 1);

// One thread's count of filtered frames, alone on its cache line: each
// thread writes its own, and the caller's thread adds them up for the
// progress, without a lock.
struct alignas(64) DoneCounter {
  std::atomic<std::uint64_t> frames{0};
};

// What the threads share while they filter.
class Shared {
 public:
  Shared(const PartedJob& job, unsigned threads) : job(job), done(threads) {}

  // Filters parts until none is left or a thread has failed; runs on every
  // filtering thread, `index` being the thread's own (0: the caller's).
  void Work(unsigned index) {
    const std::size_t channels = job.channels;
    std::vector<std::int16_t> input;
    std::vector<std::int16_t> output;
    try {
      input.resize((kHistoryFrames + job.chunkFrames) * channels);
      output.resize(job.chunkFrames * channels);
    } catch (const std::bad_alloc&) {
      Fail(PartedResult::Failure::kRead, std::strerror(ENOMEM));
      return;
    }
    std::uint64_t clamped = 0;
    // Opened at the thread's first part that has frames, and kept for the
    // others.
    std::unique_ptr<PartReader> reader;
    for (unsigned part; !stop.load(std::memory_order_relaxed) &&
                        (part = nextPart.fetch_add(1, std::memory_order_relaxed)) < job.parts;) {
      clamped += FilterPart(part, index, reader, input, output);
    }
    clampedSamples.fetch_add(clamped, std::memory_order_relaxed);
  }

  PartedResult Result() {
    PartedResult result;
    result.failure = failure;
    result.reason = reason;
    for (const DoneCounter& counter : done) {
      result.filteredSamples += counter.frames.load(std::memory_order_relaxed) * job.channels;
    }
    result.clampedSamples = clampedSamples.load(std::memory_order_relaxed);
    return result;
  }

 private:
  // Filters part `part`; the clamped outputs.
  std::uint64_t FilterPart(unsigned part, unsigned index, std::unique_ptr<PartReader>& reader,
                           std::vector<std::int16_t>& input, std::vector<std::int16_t>& output) {
    const std::size_t channels = job.channels;
    const std::uint64_t first = job.frames * part / job.parts;
    const std::uint64_t end = job.frames * (part + 1) / job.parts;
    if (first == end) return 0;
    std::string error;
    if (reader == nullptr) reader = job.openReader(error);
    if (reader == nullptr) {
      Fail(PartedResult::Failure::kRead, error);
      return 0;
    }
    // The history: the frames before the part, silence before the first.
    const auto history = static_cast<std::size_t>(std::min<std::uint64_t>(first, kHistoryFrames));
    std::int16_t* const newest = input.data() + kHistoryFrames * channels;
    std::fill(input.begin(),
              input.begin() + static_cast<std::ptrdiff_t>((kHistoryFrames - history) * channels),
              std::int16_t{0});
    if (!reader->Seek(first - history, error) ||
        !reader->Read(newest - history * channels, history, error)) {
      Fail(PartedResult::Failure::kRead, error);
      return 0;
    }
    std::uint64_t clamped = 0;
    for (std::uint64_t at = first; at < end;) {
      if (stop.load(std::memory_order_relaxed)) break;
      const auto frames =
          static_cast<std::size_t>(std::min<std::uint64_t>(job.chunkFrames, end - at));
      if (!reader->Read(newest, frames, error)) {
        Fail(PartedResult::Failure::kRead, error);
        break;
      }
      clamped +=
          job.kernel(newest, output.data(), frames * channels, channels, dsp::ScaledCoefficients);
      if (!job.write(at, output.data(), frames, error)) {
        Fail(PartedResult::Failure::kWrite, error);
        break;
      }
      at += frames;
      // The newest 100 frames of history + chunk are the next chunk's
      // history; with a chunk shorter than the history the ranges overlap.
      std::memmove(input.data(), input.data() + frames * channels,
                   kHistoryFrames * channels * sizeof(std::int16_t));
      done[index].frames.fetch_add(frames, std::memory_order_relaxed);
      if (index == 0 && job.progress) job.progress(DoneFrames());
    }
    return clamped;
  }

  std::uint64_t DoneFrames() const {
    std::uint64_t sum = 0;
    for (const DoneCounter& counter : done) sum += counter.frames.load(std::memory_order_relaxed);
    return sum;
  }

  void Fail(PartedResult::Failure what, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure == PartedResult::Failure::kNone) {
      failure = what;
      reason = why;
    }
    stop.store(true, std::memory_order_relaxed);
  }

  const PartedJob& job;
  std::atomic<unsigned> nextPart{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> clampedSamples{0};
  std::vector<DoneCounter> done;
  std::mutex mutex;
  PartedResult::Failure failure = PartedResult::Failure::kNone;  // guarded by mutex
  std::string reason;                                            // guarded by mutex
};

}  // namespace

PartedResult FilterInParts(const PartedJob& job) {
  const unsigned wanted = std::max(1U, std::min(job.threads, job.parts));
  Shared shared(job, wanted);
  std::vector<std::thread> helpers;
  helpers.reserve(wanted - 1);
  for (unsigned i = 1; i < wanted; ++i) {
    // A thread the system will not give us is one fewer: the others take
    // its parts.
    try {
      helpers.emplace_back(&Shared::Work, &shared, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  shared.Work(0);
  for (std::thread& helper : helpers) helper.join();
  PartedResult result = shared.Result();
  result.threads = static_cast<unsigned>(helpers.size()) + 1;
  return result;
}

}  // namespace livefir::file
