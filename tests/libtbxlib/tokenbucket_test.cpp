#include "tokenbucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kWait = TokenBucket::kWaitMicros;

// A clock the test drives. In auto mode every wait jumps the time to the
// wait's deadline, so a single thread runs through hours of waiting at once;
// in manual mode a wait blocks until the test has advanced the time far enough.
class FakeClock : public TokenBucket::Clock {
 public:
  explicit FakeClock(bool autoAdvance) : auto_(autoAdvance) {}

  int64_t nowMicros() override {
    std::lock_guard<std::mutex> g(m_);
    return now_;
  }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>& held,
                 int64_t deadline) override {
    held.unlock();
    {
      std::unique_lock<std::mutex> l(m_);
      ++waits_;
      if (auto_) {
        now_ = std::max(now_, deadline);
      } else {
        ++blocked_;
        changed_.notify_all();
        changed_.wait(l, [&] { return now_ >= deadline; });
        --blocked_;
      }
    }
    held.lock();
  }

  void set(int64_t us) {
    std::lock_guard<std::mutex> g(m_);
    now_ = us;
    changed_.notify_all();
  }
  void advance(int64_t us) { set(nowMicros() + us); }
  int64_t waits() {
    std::lock_guard<std::mutex> g(m_);
    return waits_;
  }
  int blocked() {
    std::lock_guard<std::mutex> g(m_);
    return blocked_;
  }

 private:
  const bool auto_;
  std::mutex m_;
  std::condition_variable changed_;
  int64_t now_ = 0;
  int64_t waits_ = 0;
  int blocked_ = 0;
};

// Runs removeTokenAndBlock(n) on its own thread.
class Taker {
 public:
  Taker(TokenBucket& b, unsigned n) : thread_([this, &b, n] {
      b.removeTokenAndBlock(n);
      done_ = true;
    }) {}
  ~Taker() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TokenBucket, ZeroRequestReturnsAtOnceEnabledOrNot) {
  FakeClock clock(true);
  TokenBucket disabled(clock);
  TokenBucket starved(4096, 0, clock);
  starved.removeTokenAndBlock(4096);  // empty now, and earns nothing
  ASSERT_EQ(clock.waits(), 0);
  for (TokenBucket* b : {&disabled, &starved}) {
    b->removeTokenAndBlock(0);
    EXPECT_EQ(b->tokens(), 0);
  }
  EXPECT_EQ(clock.waits(), 0);
}

TEST(TokenBucket, DisabledBucketNeverBlocksNorChangesTokens) {
  FakeClock clock(true);
  TokenBucket b(clock);
  EXPECT_FALSE(b.enabled());
  for (int i = 0; i < 3; ++i) b.removeTokenAndBlock(4096);
  b.removeTokenAndBlock(std::numeric_limits<unsigned>::max());
  EXPECT_EQ(clock.waits(), 0);
  EXPECT_EQ(b.tokens(), 0);
}

// From an empty bucket, the first request waits exactly as long as the rate
// needs to earn it (to the next 10 ms step), and a long run of requests takes
// as long as the rate says, whatever the limit; limits below 1 kbit/s pass too.
TEST(TokenBucket, RatesFromEmptyAndSustained) {
  struct Row {
    double kbps;
    unsigned first;
  };
  const Row rows[] = {
      {10000, 4096}, {1000, 4096}, {100, 4096}, {16, 4096}, {8, 4096},
      {0.5, 4096},    // 64 bytes/s
      {50.0 / 128, 4096},  // 50 bytes/s: half a token per 10 ms step
      {0.001, 100},   // 0.128 bytes/s
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kbps);
    FakeClock clock(true);
    TokenBucket b(clock);
    b.setLimit(r.kbps);
    ASSERT_TRUE(b.enabled());
    const double rate = r.kbps * 128;
    ASSERT_DOUBLE_EQ(b.rate(), rate);
    ASSERT_EQ(b.capacity(), TokenBucket::kDefaultCapacity);

    b.removeTokenAndBlock(r.first);
    const double firstMicros = r.first / rate * kSecond;
    EXPECT_GE(clock.nowMicros(), firstMicros - 1);
    EXPECT_LE(clock.nowMicros(), firstMicros + kWait + 1);
    EXPECT_LE(clock.waits(), std::ceil(firstMicros / kWait) + 1);

    // Sustained: what is taken after the first request is paid for by time.
    const int64_t start = clock.nowMicros();
    const double tokensBefore = b.tokens();
    const unsigned piece = r.first / 4;
    const int count = 40;
    for (int i = 0; i < count; ++i) b.removeTokenAndBlock(piece);
    const double earned = count * double(piece) - tokensBefore + b.tokens();
    const double took = double(clock.nowMicros() - start);
    EXPECT_NEAR(took, earned / rate * kSecond, 1 + took * 1e-9)
        << "every fraction of a token earned must be kept";
  }
}

// 16 kbit/s is 2048 bytes/s: a fresh empty bucket lets 4096 bytes through
// after two seconds, polled in 10 ms steps.
TEST(TokenBucket, SixteenKbitFromEmptyTakesTwoSecondsInTenMsSteps) {
  FakeClock clock(true);
  TokenBucket b(clock);
  b.setLimit(16);
  EXPECT_EQ(b.rate(), 2048);
  b.removeTokenAndBlock(4096);
  EXPECT_GE(clock.nowMicros(), 2 * kSecond);
  EXPECT_LE(clock.nowMicros(), 2 * kSecond + kWait);
  EXPECT_GE(clock.waits(), 2 * kSecond / kWait);
  EXPECT_LE(clock.waits(), 2 * kSecond / kWait + 1);
}

TEST(TokenBucket, LimitsThatSwitchLimitingOff) {
  const double offs[] = {0.0, -0.0, -1.0, -1e300, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
  for (double off : offs) {
    SCOPED_TRACE(off);
    FakeClock clock(true);
    TokenBucket b(clock);
    b.setLimit(8);
    b.removeTokenAndBlock(100);  // drains part of what it earned
    ASSERT_LT(b.tokens(), TokenBucket::kDefaultCapacity);
    const int64_t waits = clock.waits();
    b.setLimit(off);
    EXPECT_FALSE(b.enabled());
    EXPECT_EQ(b.tokens(), TokenBucket::kDefaultCapacity) << "switching off fills the bucket";
    b.removeTokenAndBlock(4096);
    b.removeTokenAndBlock(1000000);
    EXPECT_EQ(clock.waits(), waits);
  }
}

// A byte rate at or beyond 2^32 must not wrap to a small one: the bucket is
// full again after any wait.
TEST(TokenBucket, HugeLimitsNeverWrap) {
  const double huge[] = {33554432.0,  // exactly 2^32 bytes/s
                         33554432.0 * 3 + 0.5, 1e12, 1e300,
                         std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::infinity()};
  for (double kbps : huge) {
    SCOPED_TRACE(kbps);
    FakeClock clock(true);
    TokenBucket b(clock);
    b.setLimit(kbps);
    ASSERT_TRUE(b.enabled());
    EXPECT_GE(b.rate(), 4294967296.0);
    EXPECT_FALSE(std::isnan(b.rate()));
    for (int i = 0; i < 10; ++i) {
      const int64_t waits = clock.waits();
      b.removeTokenAndBlock(4096);
      EXPECT_LE(clock.waits() - waits, 1);
      EXPECT_FALSE(std::isnan(b.tokens()));
      EXPECT_LE(b.tokens(), TokenBucket::kDefaultCapacity);
    }
  }
}

TEST(TokenBucket, EnablingADefaultBucketDoesNotFillIt) {
  FakeClock clock(true);
  TokenBucket b(clock);
  clock.set(5 * kSecond);
  b.setBucketParams(4096, 2048);
  b.enableBucket(true);
  EXPECT_EQ(b.tokens(), 0);
  b.removeTokenAndBlock(2048);
  EXPECT_GE(clock.nowMicros(), 6 * kSecond);
  EXPECT_LE(clock.nowMicros(), 6 * kSecond + kWait);
}

TEST(TokenBucket, RequestAboveCapacityPassesPieceByPiece) {
  FakeClock clock(true);
  TokenBucket b(1000, 1000, clock);  // full
  b.removeTokenAndBlock(3500);
  EXPECT_GE(clock.nowMicros(), 2500000);
  EXPECT_LE(clock.nowMicros(), 2500000 + kWait);
}

TEST(TokenBucket, ClockSteppingBackEarnsNothing) {
  FakeClock clock(true);
  TokenBucket b(4096, 1000, clock);
  b.removeTokenAndBlock(4096);  // empty at t = 0
  clock.set(-5 * kSecond);
  b.removeTokenAndBlock(1000);
  // Nothing is earned before t = 0 again, then one second buys 1000 tokens.
  EXPECT_GE(clock.nowMicros(), 1 * kSecond);
  EXPECT_LE(clock.nowMicros(), 1 * kSecond + kWait);
}

TEST(TokenBucket, DisablingLetsAWaiterThroughAtTheEndOfItsWaitNotBefore) {
  FakeClock clock(false);
  TokenBucket b(4096, 0, clock);
  b.removeTokenAndBlock(4096);  // empty, earning nothing
  Taker t(b, 4096);
  ASSERT_TRUE(tbxtest::waitFor([&] { return clock.blocked() == 1; }));
  b.enableBucket(false);
  // Not woken by the switch: still inside its 10 ms wait.
  EXPECT_EQ(clock.blocked(), 1);
  EXPECT_FALSE(t.done());
  clock.advance(kWait);
  ASSERT_TRUE(tbxtest::waitFor([&] { return t.done(); }));
  EXPECT_EQ(b.tokens(), 4096) << "full after disabling; the waiter took nothing";
}

TEST(TokenBucket, RateZeroPassesNothingUntilGivenARate) {
  FakeClock clock(false);
  TokenBucket b(4096, 0, clock);
  b.removeTokenAndBlock(4096);
  Taker t(b, 1);
  ASSERT_TRUE(tbxtest::waitFor([&] { return clock.blocked() == 1; }));
  for (int i = 0; i < 50; ++i) {
    const int64_t waits = clock.waits();
    clock.advance(kSecond);
    // It wakes, finds nothing earned and waits again.
    ASSERT_TRUE(tbxtest::waitFor([&] { return clock.waits() == waits + 1; }));
    ASSERT_FALSE(t.done());
  }
  b.setBucketParams(4096, 100);
  clock.advance(kSecond);
  ASSERT_TRUE(tbxtest::waitFor([&] { return t.done(); }));
}

// Twelve readers share one bucket, as the reactor threads share the download
// bucket: together they get what the rate earns, no more and hardly less.
TEST(TokenBucket, TwelveReadersShareTheRate) {
  FakeClock clock(true);
  TokenBucket b(clock);
  b.setLimit(500);  // 64000 bytes/s
  const int readers = 12, rounds = 40;
  const unsigned piece = 1000;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < rounds; ++k) b.removeTokenAndBlock(piece);
      });
    for (auto& th : threads) th.join();
  }
  const double taken = double(readers) * rounds * piece;
  const double expected = taken / b.rate() * kSecond;
  EXPECT_GE(clock.nowMicros() + kWait, expected);
  EXPECT_LE(clock.nowMicros(), expected * 1.02 + kWait);
}

TEST(TokenBucket, SteadyClockLimitsRealTransfers) {
  TokenBucket b;
  b.setLimit(256);  // 32768 bytes/s
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { b.removeTokenAndBlock(4096); });
    for (auto& th : threads) th.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 12288 bytes cannot pass faster than the rate allows.
  EXPECT_GE(seconds, 12288.0 / 32768 * 0.95);
}

}  // namespace

// Readers that must not wait pay after the fact: the bucket goes into debt
// and says how long the payer should rest; the debt is repaid by the rate.
TEST(TokenBucketCharge, DebtGivesThePauseUntilTheRateHasEarnedIt) {
  FakeClock clock(false);
  TokenBucket bucket(4096, 1000.0, clock);  // 1,000 bytes per second, full
  EXPECT_EQ(bucket.charge(4096), 0);
  EXPECT_EQ(bucket.charge(500), kSecond / 2);
  clock.advance(kSecond / 4);
  EXPECT_EQ(bucket.charge(0), kSecond / 4);  // half of the debt repaid
  clock.advance(kSecond / 4);
  EXPECT_EQ(bucket.charge(0), 0);
  // A huge debt asks for at most a second at a time.
  EXPECT_EQ(bucket.charge(100000), kSecond);
  // Without a limit nothing is owed, and the payer never waits.
  bucket.setLimit(0);
  EXPECT_EQ(bucket.charge(1u << 30), 0);
  EXPECT_EQ(clock.waits(), 0);
}
