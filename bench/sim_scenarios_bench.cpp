// The overlay scenarios at large sizes, in the simulator: lookup hops beside
// ideal prefix routing, a quarter of the nodes killed at once, two halves
// cut for an hour, and a join storm. Each prints its figures as counters;
// the time is the processor time of the one simulator thread.
#include <benchmark/benchmark.h>

#include <ctime>
#include <set>
#include <vector>

#include "benchutil.h"
#include "engine.h"
#include "objectstore.h"
#include "router.h"
#include "scenario.h"
#include "simhelpers.h"
#include "simnet.h"

namespace {

using namespace tbxsim;
using namespace std::chrono_literals;

using tbxbench::threadCpuSeconds;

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

// Two halves cut apart for an hour, then healed: the time until they merge
// (one claimant per id, every route agreeing, every node with a hop across)
// and each side's objects fetched from both.
void BM_Partition(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    SimNetwork net(overlayOptions(44));
    grow(net, nodes);
    PartitionPlan plan;
    plan.objectsPerSide = 20;
    plan.ids = 200;
    plan.checkEvery = 5min;
    plan.mergeLimit = 3h;
    const PartitionReport r = runPartition(net, plan);
    const double objects = r.objects;
    state.counters["own_side_fetched_pct"] = 100.0 * r.fetchedOnOwnSide / objects;
    state.counters["merged_after_virtual_s"] = r.mergedAfterSeconds;
    state.counters["one_claimant_pct"] = 100.0 * r.idsWithOneClaimant / plan.ids;
    state.counters["nodes_with_hop_across_pct"] = 100.0 * r.nodesWithHopAcross / r.nodes;
    state.counters["at_merge_fetched_by_side0_pct"] = 100.0 * r.fetchedAtMerge[0] / objects;
    state.counters["at_merge_fetched_by_side1_pct"] = 100.0 * r.fetchedAtMerge[1] / objects;
    state.counters["in_the_end_fetched_by_side0_pct"] = 100.0 * r.fetched[0] / objects;
    state.counters["in_the_end_fetched_by_side1_pct"] = 100.0 * r.fetched[1] / objects;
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
BENCHMARK(BM_Partition)->ArgName("nodes")->Arg(100)->Arg(200)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_JoinStorm)->ArgName("nodes")->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
