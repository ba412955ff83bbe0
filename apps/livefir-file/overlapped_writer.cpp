/*
 * Passes filled sample buffers from a producer to a background thread, using one mutex and one
 * condition variable. NextBuffer waits until the current buffer is free, Submit marks it busy and
 * flips to the other, and WriterLoop writes it and clears the mark. A failed write sets a flag
 * that ends the wait in NextBuffer.
 */
#include "overlapped_writer.h"

#include <system_error>
#include <utility>

namespace livefir::file {

OverlappedWriter::OverlappedWriter(std::size_t bufferSamples, WriteFn write)
    : write(std::move(write)),
      buffers{std::vector<std::int16_t>(bufferSamples), std::vector<std::int16_t>(bufferSamples)} {
  try {
    writer = std::thread(&OverlappedWriter::WriterLoop, this);
  } catch (const std::system_error&) {
    // No writer thread: Submit writes at once.
  }
}

OverlappedWriter::~OverlappedWriter() {
  Finish();
  if (writer.joinable()) writer.join();
}

std::int16_t* OverlappedWriter::NextBuffer() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return failed || !busy[current]; });
  return failed ? nullptr : buffers[current].data();
}

void OverlappedWriter::Submit(std::size_t count) {
  const int submitted = current;
  current = 1 - current;
  // Without a thread busy is never set, so NextBuffer and Finish do not block.
  if (!writer.joinable()) {
    if (!write(buffers[submitted].data(), count)) failed = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    frames[submitted] = count;
    busy[submitted] = true;
  }
  changed.notify_all();
}

bool OverlappedWriter::Finish() {
  std::unique_lock<std::mutex> lock(mutex);
  finishing = true;
  changed.notify_all();
  changed.wait(lock, [&] { return !busy[0] && !busy[1]; });
  return !failed;
}

void OverlappedWriter::WriterLoop() {
  // The producer alternates between the buffers, so they are written in
  // turn.
  int next = 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return busy[next] || finishing; });
    if (!busy[next]) return;  // finishing, and everything is written
    const bool skip = failed;
    const std::size_t count = frames[next];
    // Unlocked during the write, so the producer can go on; busy[next] still keeps it off this
    // buffer.
    lock.unlock();
    // After a failure buffers are skipped but still freed below, or Finish would wait forever.
    const bool ok = skip || write(buffers[next].data(), count);
    lock.lock();
    if (!ok) failed = true;
    busy[next] = false;
    next = 1 - next;
    changed.notify_all();
  }
}

}  // namespace livefir::file
