#include "pipeline/worker_thread.h"

#include "pipeline/stop_signal.h"

namespace livefir::pipeline {

using platform::CloseHandle;
using platform::CreateEvent;
using platform::CreateSuspendedThread;
using platform::EndThread;
using platform::IsThreadActive;
using platform::ResumeThread;
using platform::SetEvent;
using platform::Timeout;
using platform::WaitOne;

WorkerThread::WorkerThread() {
  if (stopSignal.IsSet()) return;
  quitEvent = CreateEvent(false);
  // Without a quit event the worker could never be asked to finish: that is
  // as fatal as a thread that cannot be created.
  if (quitEvent != nullptr) thread = CreateSuspendedThread(&WorkerThread::ThreadEntry, this);
  if (thread == nullptr) stopSignal.Set();
}

WorkerThread::~WorkerThread() {
  EndThread();
  CloseHandle(thread);
  CloseHandle(quitEvent);
}

void WorkerThread::Start() { ResumeThread(thread); }

void WorkerThread::RequestQuit() { SetEvent(quitEvent); }

bool WorkerThread::QuitRequested() const { return WaitOne(quitEvent, Timeout::kZero) == 0; }

void WorkerThread::EndThread() {
  if (thread != nullptr && IsThreadActive(thread)) platform::EndThread(thread);
}

void WorkerThread::AskToEnd() {
  if (thread != nullptr) platform::AskThreadToEnd(thread);
}

void WorkerThread::ThreadEntry(void* parameter) { static_cast<WorkerThread*>(parameter)->Run(); }

}  // namespace livefir::pipeline
