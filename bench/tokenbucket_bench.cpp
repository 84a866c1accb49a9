// Accuracy of the token bucket under the real clock: 12 readers share one
// bucket, as the reactor threads share the download bucket, and together take
// a fixed number of bytes starting from an empty bucket. The time that takes,
// against the time the limit allows, is the bucket's accuracy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tokenbucket.h"

namespace {

constexpr int kReaders = 12;
constexpr double kSeconds = 2.0;  // of traffic at the limit, per run

void BM_BucketAccuracy(benchmark::State& state) {
  const double kbps = double(state.range(0));
  const unsigned request = unsigned(state.range(1));
  const double rate = kbps * 128;  // bytes per second
  const uint64_t target = std::max<uint64_t>(uint64_t(rate * kSeconds), 8ull * request);
  double achieved = 0, expectedSeconds = 0;
  for (auto _ : state) {
    TokenBucket bucket;
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> reached{false};
    std::chrono::steady_clock::time_point end;
    const auto start = std::chrono::steady_clock::now();
    bucket.setLimit(kbps);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&] {
        while (!reached) {
          bucket.removeTokenAndBlock(request);
          if (reached) break;  // let through by the switch-off below: not counted
          if (taken.fetch_add(request) + request >= target && !reached.exchange(true)) {
            end = std::chrono::steady_clock::now();
            bucket.enableBucket(false);  // the other readers leave within 10 ms
          }
        }
      });
    for (auto& t : readers) t.join();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    achieved = double(taken.load()) / seconds;
    expectedSeconds = double(taken.load()) / rate;
  }
  state.counters["readers"] = kReaders;
  state.counters["limit_Bps"] = rate;
  state.counters["achieved_Bps"] = achieved;
  state.counters["error_pct"] = (achieved - rate) / rate * 100;
  state.counters["expected_s"] = expectedSeconds;
}

BENCHMARK(BM_BucketAccuracy)
    ->ArgNames({"kbps", "request"})
    ->Args({8, 512})
    ->Args({64, 4096})
    ->Args({512, 4096})
    ->Args({2048, 4096})
    ->Args({10000, 4096})
    ->Args({10000, 512})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
