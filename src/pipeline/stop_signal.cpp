#include "pipeline/stop_signal.h"

namespace livefir::control {

StopSignal stopSignal;

StopSignal::StopSignal() : event(threading::CreateEvent(false)) {}

StopSignal::~StopSignal() { threading::CloseHandle(event); }

void StopSignal::Set() { threading::SetEvent(event); }

bool StopSignal::IsSet() const {
  if (event == nullptr) return true;
  return threading::WaitOne(event, threading::Timeout::kZero) == 0;
}

void StopSignal::ClearForTesting() { threading::ResetEvent(event); }

}  // namespace livefir::control
