// The overlay scenarios at large sizes, in the simulator: lookup hops beside
// ideal prefix routing, a quarter of the nodes killed at once, two halves
// cut for an hour, and a join storm. Each prints its figures as counters;
// the time is the processor time of the one simulator thread.
#include <benchmark/benchmark.h>

#include <ctime>
#include <set>
#include <vector>

#include "engine.h"
#include "objectstore.h"
#include "router.h"
#include "scenario.h"
#include "simhelpers.h"
#include "simnet.h"

namespace {

using namespace tbxsim;
using namespace std::chrono_literals;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An overlay of `nodes` grown through one seed, bursts of 50 every 100 s,
// then 20 minutes of cycles.
void grow(SimNetwork& net, uint32_t nodes) {
  addSeedNode(net);
  growOverlay(net, nodes, 50, 100s, 4h);
  net.runFor(20min);
}

// Route cells of levels 0 to 2 that a live node's table leaves empty
// although a live node with that prefix exists, per live node: the holes
// that make lookups longer than ideal prefix routing.
double holesPerNode(SimNetwork& net) {
  const std::vector<uint32_t> live = liveNodes(net);
  std::set<std::vector<uint8_t>> prefixes;
  for (uint32_t i : live) {
    const TBXOBJID& id = net.node(i).id();
    for (size_t length = 1; length <= 3; ++length) prefixes.insert({id.data(), id.data() + length});
  }
  size_t holes = 0;
  for (uint32_t i : live) {
    const TBXOBJID& id = net.node(i).id();
    for (unsigned level = 0; level < 3; ++level) {
      std::vector<uint8_t> prefix(id.data(), id.data() + level + 1);
      for (unsigned column = 0; column < 256; ++column) {
        if (column == id[level]) continue;
        prefix[level] = uint8_t(column);
        if (prefixes.count(prefix) != 0 && net.node(i).router().getRouteLevel(level, column).empty()) {
          ++holes;
        }
      }
    }
  }
  return live.empty() ? 0 : double(holes) / double(live.size());
}

// Hops of 20,000 lookups from random nodes to random ids.
void countHops(benchmark::State& state, SimNetwork& net) {
  std::vector<double> hops;
  uint32_t loops = 0;
  for (int k = 0; k < 20000; ++k) {
    const auto from = static_cast<uint32_t>(net.random().below(net.size()));
    const std::optional<uint32_t> h = routeHops(net, from, net.random().id());
    if (h) {
      hops.push_back(*h);
    } else {
      ++loops;
    }
  }
  const Spread s = spread(hops);
  const double ideal = idealMeanHops(net.size());
  state.counters["hops_mean"] = s.mean;
  state.counters["hops_p99"] = s.p99;
  state.counters["ideal_mean"] = ideal;
  state.counters["over_ideal_pct"] = 100.0 * (s.mean / ideal - 1);
  state.counters["route_loops"] = loops;
  state.counters["holes_per_node"] = holesPerNode(net);
}

// Nodes that joined through their own cycles (a seed, then bursts of 50
// every 100 s), after an hour of rejoin rounds.
void BM_LookupHopsJoined(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork net(overlayOptions(41));
    addSeedNode(net);
    const bool joined = growOverlay(net, nodes, 50, 100s, 4h);
    net.runFor(1h);
    countHops(state, net);
    state.counters["all_joined"] = joined;
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}

// Routes shaped as a joined node's levels (one node of every occupied cell
// of levels 0 to 2 and two neighbours on either side), for sizes whose joins
// would take hours to simulate.
void BM_LookupHopsFullLevels(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork::Options o = overlayOptions(42);
    o.joined = true;
    SimNetwork net(o);
    for (uint32_t i = 0; i < nodes; ++i) net.addNode();
    net.seedRoutingLevels(1);
    countHops(state, net);
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}

// A quarter of the nodes killed at once; after two thirds of the objects'
// aging (every holder republishes within it) each object is asked for from
// a random live node.
void BM_Churn(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kObjects = 200;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork net(overlayOptions(43));
    grow(net, nodes);
    std::vector<TBXDirectoryObjectPtr> objects;
    std::vector<uint32_t> origins;
    for (uint32_t k = 0; k < kObjects; ++k) {
      origins.push_back(static_cast<uint32_t>(net.random().below(nodes)));
      objects.push_back(publishFrom(net, origins.back(), 1s));
    }
    net.runFor(1min);
    std::vector<std::vector<uint32_t>> heldBy;
    for (const auto& object : objects) heldBy.push_back(holders(net, object->getObjId()));
    std::set<uint32_t> killed;
    while (killed.size() < nodes / 4) killed.insert(static_cast<uint32_t>(net.random().below(nodes)));
    for (uint32_t i : killed) net.kill(i);
    net.runFor(std::chrono::seconds(objects.front()->getAging() * 2 / 3) + 10min);

    const std::vector<uint32_t> live = liveNodes(net);
    uint32_t withSurvivor = 0, fetchedOfThose = 0, fetched = 0;
    for (uint32_t k = 0; k < kObjects; ++k) {
      bool survivor = killed.count(origins[k]) == 0;
      for (uint32_t h : heldBy[k]) survivor = survivor || killed.count(h) == 0;
      const bool got = fetch(net, live[net.random().below(live.size())], objects[k]->getObjId());
      fetched += got;
      if (survivor) {
        ++withSurvivor;
        fetchedOfThose += got;
      }
    }
    size_t deadInRoutes = 0;
    for (uint32_t i : live) deadInRoutes += !deadHops(net, i).empty();
    state.counters["with_survivor_fetched_pct"] = 100.0 * fetchedOfThose / withSurvivor;
    state.counters["all_fetched_pct"] = 100.0 * fetched / kObjects;
    state.counters["nodes_routing_to_dead"] = static_cast<double>(deadInRoutes);
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}

// Two halves cut apart for an hour, then healed for two.
void BM_Partition(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork net(overlayOptions(44));
    grow(net, nodes);
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < nodes; ++i) (i % 2 ? b : a).push_back(i);
    net.partition({a, b});
    std::vector<TBXDirectoryObjectPtr> onA, onB;
    for (int k = 0; k < 20; ++k) {
      onA.push_back(publishFrom(net, a[net.random().below(a.size())], 1s));
      onB.push_back(publishFrom(net, b[net.random().below(b.size())], 1s));
    }
    net.runFor(1h);
    uint32_t sameSide = 0;
    for (const auto& o : onA) sameSide += fetch(net, a[net.random().below(a.size())], o->getObjId());
    for (const auto& o : onB) sameSide += fetch(net, b[net.random().below(b.size())], o->getObjId());
    net.heal();
    net.runFor(2h);
    uint32_t across = 0;
    for (const auto& o : onA) across += fetch(net, b[net.random().below(b.size())], o->getObjId());
    for (const auto& o : onB) across += fetch(net, a[net.random().below(a.size())], o->getObjId());
    uint32_t unique = 0;
    for (int k = 0; k < 200; ++k) unique += claimants(net, net.random().id()).size() == 1;
    const double objects = static_cast<double>(onA.size() + onB.size());
    state.counters["same_side_fetched_pct"] = 100.0 * sameSide / objects;
    state.counters["across_fetched_pct_after_heal"] = 100.0 * across / objects;
    state.counters["one_claimant_pct_after_heal"] = 100.0 * unique / 200;
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}

// Twenty nodes, then `nodes` newcomers within one virtual minute, each
// through one of the twenty.
void BM_JoinStorm(benchmark::State& state) {
  const auto storm = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kSeeds = 20;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork net(overlayOptions(45));
    addSeedNode(net);
    growOverlay(net, kSeeds, kSeeds, 100s, 1h);
    const int64_t began = net.clock().micros();
    for (uint32_t k = 0; k < storm; ++k) {
      addJoiningNode(net, {static_cast<uint32_t>(net.random().below(kSeeds))});
      net.runFor(std::chrono::microseconds(60'000'000 / storm));
    }
    const bool joined = net.runUntil([&net] { return allJoined(net); }, 2h);
    state.counters["all_joined"] = joined;
    state.counters["joined_after_virtual_s"] = double(net.clock().micros() - began) / 1e6;
    state.SetIterationTime(threadCpuSeconds() - start);
  }
}

BENCHMARK(BM_LookupHopsJoined)->ArgName("nodes")->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LookupHopsFullLevels)->ArgName("nodes")->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Churn)->ArgName("nodes")->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Partition)->ArgName("nodes")->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_JoinStorm)->ArgName("nodes")->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
