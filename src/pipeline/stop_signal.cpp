#include "pipeline/stop_signal.h"

namespace livefir::pipeline {

StopSignal stopSignal;

StopSignal::StopSignal() : event(platform::CreateEvent(false)) {}

StopSignal::~StopSignal() { platform::CloseHandle(event); }

void StopSignal::Set() { platform::SetEvent(event); }

bool StopSignal::IsSet() const {
  if (event == nullptr) return true;
  return platform::WaitOne(event, platform::Timeout::kZero) == 0;
}

void StopSignal::ClearForTesting() { platform::ResetEvent(event); }

}  // namespace livefir::pipeline
