// Time for one node. Wall seconds go on the wire and to disk; the monotonic
// clock measures time-outs. Tests substitute a clock they move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class TBXClock {
 public:
  virtual ~TBXClock() = default;
  // Seconds since the epoch.
  virtual int64_t now() const = 0;
  // Time that never goes backwards, for time-outs.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;

  // The process's real clock (never destroyed).
  static const TBXClock& real();
};

// A clock that moves only when told to.
class TBXManualClock : public TBXClock {
 public:
  explicit TBXManualClock(int64_t start = 1'700'000'000) : seconds_(start) {}
  int64_t now() const override { return seconds_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  void set(int64_t seconds) { seconds_ = seconds; }
  void advance(int64_t seconds) { seconds_ += seconds; }

 private:
  std::atomic<int64_t> seconds_;
};
