// Searches through the client interface, as a local client sees them: the
// client (qgsearch, a process of its own serving its callback object) times
// from its performQuery2 call to the first result and to queryTerminated.
// - Local: one node holding 1000 generic objects, 100 of which match; the
//   query ends once they are delivered (network false).
// - Network: 8 nodes over TLS on 127.0.0.1 that know each other; the served
//   node holds nothing that matches, each other node 100 objects. The client
//   answers false to the first result, which ends the query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acecorbatask.h"
#include "support/childprocess.h"
#include "support/searchnodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

struct ServedOverlay {
  explicit ServedOverlay(size_t n) : members(searchOverlay(n)) {
    task = std::make_unique<ACECorbaTask>(1, argv, *members[0]->node, QuillgateSettings{});
    if (task->open(ACECorbaTask::standardRoots(*members[0]->node)) != 0) throw std::runtime_error("no client interface");
  }
  ~ServedOverlay() {
    task.reset();
    members.clear();
  }

  void store(size_t member, size_t count, size_t size) {
    for (size_t k = 0; k < count; ++k)
      storeGenericObject(*members[member]->node, std::to_string(member) + "/" + std::to_string(k), size);
  }

  // Runs one timed search; false when the client did not report one.
  bool timeSearch(const std::string& network, bool refuseFirst, double& firstMs, double& endMs) {
    std::vector<std::string> args = {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(task->port()),
                                     "create", "class", "TBXUserGenericDirectoryObject", "add", "size", "6", "4242"};
    if (refuseFirst) args.insert(args.end(), {"answer", "a", "false"});
    args.insert(args.end(), {"time", "a", "600", "0", network});
    ChildProcess client(TBX_QGSEARCH_PATH, args);
    while (auto line = client.readLine(std::chrono::seconds(180))) {
      if (line->rfind("first_us=", 0) != 0) continue;
      long long first = -1, end = -1;
      if (std::sscanf(line->c_str(), "first_us=%lld end_us=%lld", &first, &end) != 2 || first < 0 || end < 0)
        return false;
      firstMs = static_cast<double>(first) / 1000;
      endMs = static_cast<double>(end) / 1000;
      client.wait();
      return true;
    }
    return false;
  }

  static inline char arg0[] = "bench";
  static inline char* argv[] = {arg0, nullptr};
  std::vector<std::unique_ptr<SearchNode>> members;
  std::unique_ptr<ACECorbaTask> task;
};

void timeSearches(benchmark::State& state, ServedOverlay& overlay, const std::string& network, bool refuseFirst) {
  double firstSum = 0, endSum = 0;
  size_t misses = 0;
  for (auto _ : state) {
    double first = 0, end = 0;
    if (!overlay.timeSearch(network, refuseFirst, first, end)) {
      ++misses;
      state.SetIterationTime(0);
      continue;
    }
    firstSum += first;
    endSum += end;
    state.SetIterationTime(end / 1000);
  }
  const double done = static_cast<double>(state.iterations() - misses);
  state.counters["first_result_ms"] = done > 0 ? firstSum / done : -1;
  state.counters["end_ms"] = done > 0 ? endSum / done : -1;
  state.counters["misses"] = static_cast<double>(misses);
}

void BM_LocalSearchThroughTheClientInterface(benchmark::State& state) {
  ServedOverlay overlay(1);
  overlay.store(0, 900, 4000);
  overlay.store(0, 100, 4242);
  timeSearches(state, overlay, "0", false);
}
BENCHMARK(BM_LocalSearchThroughTheClientInterface)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NetworkSearchThroughTheClientInterface(benchmark::State& state) {
  ServedOverlay overlay(8);
  for (size_t i = 1; i < 8; ++i) overlay.store(i, 100, 4242);
  timeSearches(state, overlay, "1", true);
}
BENCHMARK(BM_NetworkSearchThroughTheClientInterface)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
