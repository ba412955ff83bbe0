// Writes a stream of chunks on a thread of its own, so that writing one
// chunk overlaps producing the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace livefir::file {

// Two buffers: the producer fills one while the writer thread writes the
// other. Chunks are written whole and in the order submitted. After a write
// has failed, nothing more is written.
//
// Every member is for the one producer thread that created the object; the
// write function runs on the writer thread.
class OverlappedWriter {
 public:
  // Writes `frames` frames starting at samples; true on success. Runs on the
  // writer thread, one call at a time. The buffer is the function's until
  // it returns: it may change the samples (to put them in the byte order of
  // the file).
  using WriteFn = std::function<bool(std::int16_t* samples, std::size_t frames)>;

  // bufferSamples: the size of each buffer. Starts the writer thread; when
  // the system cannot start it, chunks are written on the producer's
  // thread instead, in Submit.
  OverlappedWriter(std::size_t bufferSamples, WriteFn write);
  // Finishes (as Finish) and joins the writer thread.
  ~OverlappedWriter();
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // The buffer to fill next, once the writer has finished with it (blocks
  // until then). Null when a write has failed: the stream cannot be
  // completed, so there is no point in producing more.
  std::int16_t* NextBuffer();

  // Queues the buffer returned by the last NextBuffer, holding `frames`
  // frames, for writing. Does not wait for the write.
  void Submit(std::size_t frames);

  // Waits until everything submitted is written; false when any write
  // failed. Submits nothing after it.
  bool Finish();

 private:
  void WriterLoop();

  const WriteFn write;
  std::vector<std::int16_t> buffers[2];
  // The buffer the producer fills next.
  int current = 0;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. busy[i]: buffer i is submitted and not yet written.
  bool busy[2] = {false, false};
  std::size_t frames[2] = {0, 0};
  bool failed = false;
  bool finishing = false;
  std::thread writer;
};

}  // namespace livefir::file
