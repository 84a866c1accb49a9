#include "tokenbucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

class SteadyClock final : public TokenBucket::Clock {
 public:
  int64_t nowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& held,
                 int64_t deadlineMicros) override {
    cv.wait_until(held, std::chrono::steady_clock::time_point(
                            std::chrono::microseconds(deadlineMicros)));
  }
};

// NaN and negative rates earn nothing; +inf is kept (a full bucket at every refill).
double sanitiseRate(double bytesPerSecond) {
  return bytesPerSecond > 0 ? bytesPerSecond : 0.0;
}

}  // namespace

TokenBucket::Clock& TokenBucket::Clock::steady() {
  static SteadyClock clock;
  return clock;
}

TokenBucket::TokenBucket(Clock& clock) : clock_(clock) { setBucketParams(0, 0); }

TokenBucket::TokenBucket(unsigned capacity, double bytesPerSecond, Clock& clock)
    : clock_(clock) {
  setBucketParams(capacity, bytesPerSecond);
  std::lock_guard<std::mutex> g(lock_);
  enabled_ = true;
  tokens_ = capacity;
}

void TokenBucket::setBucketParams(unsigned capacity, double bytesPerSecond) {
  int64_t now = clock_.nowMicros();
  std::lock_guard<std::mutex> g(lock_);
  capacity_ = capacity;
  rate_ = sanitiseRate(bytesPerSecond);
  lastRefill_ = now;
}

void TokenBucket::enableBucket(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  enabled_ = on;
  if (!on) tokens_ = capacity_;
}

void TokenBucket::setLimit(double kbitPerSecond) {
  if (!(kbitPerSecond > 0)) {  // also catches NaN
    enableBucket(false);
    return;
  }
  // Kept in floating point: a limit whose byte rate passes 2^32 must not wrap
  // to a small (or zero) rate.
  setBucketParams(kDefaultCapacity, kbitPerSecond * 1024 * 0.125);
  enableBucket(true);
}

void TokenBucket::refill(int64_t now) {
  // A clock that steps back earns nothing and does not move the reference,
  // so the span is not counted twice once it moves forward again.
  if (now <= lastRefill_) return;
  double elapsed = static_cast<double>(now - lastRefill_);
  lastRefill_ = now;
  if (rate_ > 0) tokens_ += rate_ * elapsed / 1e6;  // an infinite rate fills the bucket
  tokens_ = std::min<double>(tokens_, capacity_);
}

int64_t TokenBucket::waitMicros(double wanted) const {
  // Polling every 10 ms alone would cap a waiter at one bucketful per 10 ms
  // (about 3,200 kbit/s with 4096 tokens), so a waiter whose tokens are due
  // sooner sleeps only until then. Slow rates still wake once per 10 ms.
  if (!(rate_ > 0) || !(wanted > tokens_)) return kWaitMicros;
  double due = std::ceil((wanted - tokens_) / rate_ * 1e6);
  return due >= kWaitMicros ? kWaitMicros : std::max<int64_t>(1, static_cast<int64_t>(due));
}

void TokenBucket::removeTokenAndBlock(unsigned n) {
  if (n == 0) return;
  std::unique_lock<std::mutex> held(lock_);
  double left = n;
  while (left > 0 && enabled_) {
    // A bucket never holds more than its capacity, so a larger request is
    // served piece by piece instead of waiting for ever.
    double piece = std::min<double>(left, capacity_);
    if (piece > 0 && tokens_ >= piece) {
      tokens_ -= piece;
      left -= piece;
      continue;
    }
    int64_t now = clock_.nowMicros();
    refill(now);
    if (piece > 0 && tokens_ >= piece) continue;
    clock_.waitUntil(wakeup_, held, now + waitMicros(piece));
  }
}

int64_t TokenBucket::charge(unsigned n) {
  std::lock_guard<std::mutex> held(lock_);
  if (!enabled_) return 0;
  refill(clock_.nowMicros());
  tokens_ -= n;
  if (tokens_ >= 0) return 0;
  if (!(rate_ > 0)) return kWaitMicros;
  // Capped at one second: a limit lowered meanwhile is noticed at the next payment.
  return std::min<int64_t>(1000000, static_cast<int64_t>(std::ceil(-tokens_ / rate_ * 1e6)));
}

unsigned TokenBucket::capacity() const {
  std::lock_guard<std::mutex> g(lock_);
  return capacity_;
}

double TokenBucket::rate() const {
  std::lock_guard<std::mutex> g(lock_);
  return rate_;
}

double TokenBucket::tokens() const {
  std::lock_guard<std::mutex> g(lock_);
  return tokens_;
}

bool TokenBucket::enabled() const {
  std::lock_guard<std::mutex> g(lock_);
  return enabled_;
}
