#include "pipeline/stop_signal.h"

#include "platform/console.h"

namespace livefir::pipeline {

StopSignal stopSignal;

StopSignal::StopSignal() : event(platform::CreateEvent(false)) {}

StopSignal::~StopSignal() { platform::CloseHandle(event); }

void StopSignal::Set() {
  platform::SetEvent(event);
  // With no terminal, nobody could press the key that ends the run: a
  // failure ends it at once, so that a service manager sees the failure.
  platform::EndUnattendedKeyWait();
}

bool StopSignal::IsSet() const {
  if (event == nullptr) return true;
  return platform::WaitOne(event, platform::Timeout::kZero) == 0;
}

void StopSignal::ClearForTesting() { platform::ResetEvent(event); }

}  // namespace livefir::pipeline
