// Rate limiter for the node's traffic: a caller asks for n bytes before it
// reads or writes them and is held until the bucket holds that many tokens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TokenBucket {
 public:
  // Tokens the owners give a bucket: every read or write asks for at most this many.
  static constexpr unsigned kDefaultCapacity = 4096;
  // How long one wait for tokens lasts before the bucket is looked at again.
  static constexpr int64_t kWaitMicros = 10000;

  // The time source of a bucket, substitutable so that tests can drive time.
  class Clock {
   public:
    virtual ~Clock() = default;
    // Monotonic time in microseconds from an arbitrary origin.
    virtual int64_t nowMicros() = 0;
    // Releases `held` while waiting on `cv` until nowMicros() reaches
    // `deadlineMicros` (or a wake-up), and holds it again on return.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& held,
                           int64_t deadlineMicros) = 0;

    // The process's steady clock (stateless, shared by every bucket).
    static Clock& steady();
  };

  // Disabled and empty; `clock` must outlive the bucket.
  explicit TokenBucket(Clock& clock = Clock::steady());
  // Enabled and full.
  TokenBucket(unsigned capacity, double bytesPerSecond, Clock& clock = Clock::steady());

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes effect at the next refill; tokens already held are capped then. A
  // negative or NaN rate counts as 0: nothing passes while enabled.
  void setBucketParams(unsigned capacity, double bytesPerSecond);
  // Switching off fills the bucket, so that a later enable starts full.
  // Callers already waiting are not woken; they notice at the end of their wait.
  void enableBucket(bool on);
  // A limit in kbit/s: kDefaultCapacity tokens at limit x 128 bytes/s, enabled.
  // Zero, negative and NaN limits switch limiting off; huge limits stay huge.
  void setLimit(double kbitPerSecond);

  // Takes n tokens, waiting in steps of at most kWaitMicros as long as
  // needed. A request larger than the capacity is taken in capacity-sized
  // pieces.
  void removeTokenAndBlock(unsigned n);
  // Pays for n bytes already moved, without waiting: the bucket may go into
  // debt. Answers how many microseconds the payer should pause before it
  // moves more (0 when the bucket is not in debt, or disabled).
  int64_t charge(unsigned n);

  unsigned capacity() const;
  double rate() const;
  double tokens() const;
  bool enabled() const;

 private:
  // Adds what the time since the last refill earned, fraction included.
  void refill(int64_t now);
  // How long a waiter for `wanted` tokens sleeps before it looks again.
  int64_t waitMicros(double wanted) const;

  Clock& clock_;
  unsigned capacity_ = 0;
  double rate_ = 0;  // bytes per second
  int64_t lastRefill_ = 0;
  double tokens_ = 0;
  bool enabled_ = false;
  mutable std::mutex lock_;
  std::condition_variable wakeup_;
};
