// A search across real nodes over TLS on 127.0.0.1, 8 and 32 of them, each
// knowing all the others: node 0 searches for objects that only the other
// nodes hold. Measures the time from `search` to the first result from the
// network (the local scan, the query's trip to one node, its scan and the
// results' trip back). The search then keeps running until cancelled; its
// later rounds start every 10 seconds and are not timed here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MetaSearch/metasearch.h"
#include "MetaSearch/msquery.h"
#include "MetaSearch/msresultslistener.h"
#include "support/searchnodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

using Overlay = std::vector<std::unique_ptr<SearchNode>>;

// Built once per size: nodes that know each other, 100 matching objects on
// every node but the first.
Overlay& overlayOf(size_t n) {
  static std::map<size_t, Overlay> built;
  Overlay& nodes = built[n];
  if (!nodes.empty()) return nodes;
  nodes = searchOverlay(n);
  for (size_t i = 1; i < n; ++i) {
    for (int k = 0; k < 100; ++k) {
      storeGenericObject(*nodes[i]->node, "object " + std::to_string(i) + "/" + std::to_string(k), 4242);
    }
  }
  return nodes;
}

class FirstResult : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID&, const std::string&, const std::wstring&, const std::wstring&) override {
    std::lock_guard<std::mutex> g(m);
    if (!got) {
      got = true;
      at = std::chrono::steady_clock::now();
      cv.notify_all();
    }
    return true;
  }
  void end() override {}
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return got; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  std::chrono::steady_clock::time_point at;
};

void BM_NetworkSearchFirstResult(benchmark::State& state) {
  Overlay& nodes = overlayOf(static_cast<size_t>(state.range(0)));
  TBXMetaSearchService& service = *nodes[0]->search;
  // Listeners stay alive until the overlay goes (a cancelled search ends them first).
  static std::vector<std::unique_ptr<FirstResult>> listeners;
  size_t misses = 0;
  for (auto _ : state) {
    TBXMSQuery query;
    query.setClassSet("TBXUserGenericDirectoryObject");
    query.addPart(L"size", TBXMSQuery::OP_EQUAL, L"4242");
    listeners.push_back(std::make_unique<FirstResult>());
    FirstResult& l = *listeners.back();
    const auto start = std::chrono::steady_clock::now();
    service.search(query, &l, 600, false, true);
    const bool got = l.wait(std::chrono::seconds(60));
    service.cancel(query.getId());
    if (!got) {
      ++misses;
      state.SetIterationTime(60);
      continue;
    }
    state.SetIterationTime(std::chrono::duration<double>(l.at - start).count());
  }
  state.counters["nodes"] = static_cast<double>(nodes.size());
  state.counters["no_result_in_60s"] = static_cast<double>(misses);
}
BENCHMARK(BM_NetworkSearchFirstResult)->Arg(8)->Arg(32)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
