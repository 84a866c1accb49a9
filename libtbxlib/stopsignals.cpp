/*
 * Sets up the signal handling of a node host. The constructor blocks SIGINT and SIGTERM on the
 * calling thread, unblocks the fault signals and ignores SIGPIPE for the process. The wait methods
 * then take the blocked stop signals synchronously through sigtimedwait or sigwait.
 * tbxBlockAllButFaults gives worker threads a mask with everything blocked except the faults.
 */
#include "stopsignals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

}  // namespace

void tbxBlockAllButFaults() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : kFaults) sigdelset(&set, fault);
  // Set rather than added: a thread made by one that blocked everything
  // inherits that mask.
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

TBXStopSignals::TBXStopSignals() {
  sigemptyset(&stopping_);
  sigaddset(&stopping_, SIGINT);
  sigaddset(&stopping_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping_, nullptr);

  sigset_t faults;
  sigemptyset(&faults);
  for (int fault : kFaults) sigaddset(&faults, fault);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int TBXStopSignals::wait(std::chrono::milliseconds timeout) const {
  // A fixed deadline rather than a fixed wait: when EINTR interrupts sigtimedwait, the loop
  // retries with only the time left, so interruptions never stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int taken = sigtimedwait(&stopping_, nullptr, &wait);
    if (taken > 0) return taken;
    if (errno != EINTR) return 0;
  }
}

int TBXStopSignals::wait() const {
  int taken = 0;
  // sigwait reports failure by returning an error number rather than setting errno, so any nonzero
  // result simply retries.
  while (sigwait(&stopping_, &taken) != 0) {
  }
  return taken;
}
