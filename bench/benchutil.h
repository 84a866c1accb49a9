// Small measures the benchmarks share. Header-only: each benchmark is one
// file of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

namespace tbxbench {

// CPU seconds of the calling thread: a simulator runs on one thread, so this
// is its cost on one core whatever else the machine runs.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median and 99th percentile of the samples; 0 and 0 for none.
inline std::pair<double, double> medianAndP99(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

// A positive count from the environment, or `fallback` when unset.
inline int64_t fromEnvironment(const char* name, int64_t fallback) {
  const char* given = std::getenv(name);
  return given ? std::max<int64_t>(1, std::atoll(given)) : fallback;
}

// The name of a command of the system service, by its number; empty for
// one beyond them.
inline const char* commandName(uint32_t command) {
  static const char* const kNames[] = {"",           "PUBLISH",       "GET",          "HELLO",
                                       "HELLOACK",   "PREHELLOACK",   "HELLO_MCAST",  "HELLO_MCASTACK",
                                       "PING",       "PONG",          "DEADNODE",     "DEADNODE_ACK",
                                       "BP_NOTIFY",  "BP_RELEASE",    "GOING_OFFLINE", "REGISTER_SHORTCUT"};
  return command < sizeof(kNames) / sizeof(kNames[0]) ? kNames[command] : "";
}

}  // namespace tbxbench
