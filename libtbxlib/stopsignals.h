// The signals of a program that hosts nodes. Made first thing in main, before
// any library call can start a thread: SIGINT and SIGTERM are blocked, so
// every thread started later inherits the mask and only `wait` takes them;
// SIGPIPE is ignored, since a peer closing its connection must not end the
// process; the fault signals stay unblocked, so a crash on any thread is
// still caught and reported.
#pragma once

#include <signal.h>

#include <chrono>

class TBXStopSignals {
 public:
  TBXStopSignals();
  TBXStopSignals(const TBXStopSignals&) = delete;
  TBXStopSignals& operator=(const TBXStopSignals&) = delete;

  // Waits for SIGINT or SIGTERM at most `timeout`: the signal taken, 0 when
  // none came in time.
  int wait(std::chrono::milliseconds timeout) const;
  // Waits as long as it takes.
  int wait() const;

 private:
  sigset_t stopping_;
};

// For a thread the node or its services start: every signal but the faults
// is blocked on the calling thread, so process signals go to the host's
// threads, while a crash on this thread still reaches the crash handler (a
// blocked fault would end the process without it).
void tbxBlockAllButFaults();
