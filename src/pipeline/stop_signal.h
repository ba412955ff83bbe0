// The process-wide stop signal: once set, the whole program winds down.
#pragma once

#include "platform/kernel.h"

namespace livefir::pipeline {

// Whoever meets a failure sets it; every thread tests it; the device workers
// also wait on its event. It is never cleared while the program runs.
//
// Exactly one instance exists, `stopSignal`, created during static
// initialisation (before main) and destroyed at process exit, after every
// worker thread has ended.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Any thread. Setting a signal that is already set changes nothing. Also
  // ends a key wait that has no terminal to read (EndUnattendedKeyWait in
  // platform/console.h); with a terminal, the key wait goes on.
  void Set();
  // Any thread. Never blocks. A signal whose event could not be created
  // reads as set, so that the program never runs without a way to stop.
  bool IsSet() const;
  // The event, for waits on several objects at once. Any thread.
  platform::Handle Handle() const { return event; }

  // Tests only, with no worker alive: clears the signal so that the next test
  // starts from a clean process state.
  void ClearForTesting();

 private:
  platform::Handle event;
};

extern StopSignal stopSignal;

}  // namespace livefir::pipeline
