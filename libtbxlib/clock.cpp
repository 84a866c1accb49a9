/*
 * Provides the process's real clock: std::time for wall seconds and steady_clock for time-outs,
 * behind TBXClock's interface.
 */
#include "clock.h"

#include <ctime>

namespace {

class RealClock : public TBXClock {
 public:
  int64_t now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const TBXClock& TBXClock::real() {
  static const RealClock* clock = new RealClock;  // outlives every static user
  return *clock;
}
