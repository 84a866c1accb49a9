// Whole-overlay scenarios on small simulated overlays, every node joining
// through its own maintenance cycle: how many hops a lookup takes beside
// ideal prefix routing, a quarter of the nodes killed at once, two halves
// cut apart for an hour and healed, and a storm of nodes joining within a
// minute. The same scenarios at large sizes are the simulator benchmarks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <set>

#include "engine.h"
#include "objectstore.h"
#include "router.h"
#include "scenario.h"
#include "simhelpers.h"
#include "simnet.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {


// Whether every live node leads each id to the one node that claims it.
bool agreeOnTargets(SimNetwork& net, const std::vector<TBXOBJID>& ids) {
  const std::vector<uint32_t> live = liveNodes(net);
  for (const TBXOBJID& id : ids) {
    const std::vector<uint32_t> claim = claimants(net, id);
    if (claim.size() != 1) return false;
    for (uint32_t from : live) {
      const auto end = routeEnd(net, from, id);
      if (!end || *end != claim[0]) return false;
    }
  }
  return true;
}

std::vector<TBXOBJID> randomIds(SimNetwork& net, size_t n) {
  std::vector<TBXOBJID> ids(n);
  for (auto& id : ids) id = net.random().id();
  return ids;
}

TEST(Scenario, LookupsTakeAboutAsManyHopsAsIdealPrefixRouting) {
  constexpr uint32_t kNodes = 100;
  SimNetwork net(overlayOptions(31));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  // Rejoin rounds fill the tables after the first join.
  net.runFor(30min);

  std::vector<double> hops;
  for (int k = 0; k < 2000; ++k) {
    const auto from = static_cast<uint32_t>(net.random().below(kNodes));
    const std::optional<uint32_t> h = routeHops(net, from, net.random().id());
    ASSERT_TRUE(h.has_value()) << "a route loops";
    hops.push_back(*h);
  }
  const Spread s = spread(hops);
  const double ideal = idealMeanHops(kNodes);
  std::printf("[ hops     ] %u nodes: mean %.3f, 99th percentile %.0f; ideal mean %.3f\n", kNodes,
              s.mean, s.p99, ideal);
  // Half an hour after the growth each node has announced itself again
  // twice or three times; the tables are not yet complete (see the figures
  // of the benchmark at a thousand nodes): a bound, not the ideal.
  EXPECT_LE(s.mean, 1.6);
  EXPECT_LE(s.p99, 3);
}

TEST(Scenario, IdealHopsMatchTheKnownFigures) {
  // Mean hops of prefix routing with 256 columns: about 1.70 at a thousand
  // nodes, 1.98 at ten thousand.
  EXPECT_NEAR(idealMeanHops(1000), 1.70, 0.085);
  EXPECT_NEAR(idealMeanHops(10000), 1.98, 0.1);
}

TEST(Scenario, AQuarterKilledAtOnceLosesOnlyObjectsWithNoSurvivor) {
  constexpr uint32_t kNodes = 60;
  constexpr uint32_t kObjects = 40;
  SimNetwork net(overlayOptions(31));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  net.runFor(20min);

  struct Published {
    TBXOBJID id;
    uint32_t origin;
  };
  std::vector<Published> published;
  std::vector<TBXDirectoryObjectPtr> keep;
  for (uint32_t k = 0; k < kObjects; ++k) {
    const auto origin = static_cast<uint32_t>(net.random().below(kNodes));
    keep.push_back(publishFrom(net, origin, 1s));
    published.push_back({keep.back()->getObjId(), origin});
  }
  net.runFor(1min);
  std::vector<std::vector<uint32_t>> heldBy;
  for (const Published& p : published) heldBy.push_back(holders(net, p.id));

  std::set<uint32_t> killed;
  while (killed.size() < kNodes / 4) killed.insert(static_cast<uint32_t>(net.random().below(kNodes)));
  for (uint32_t i : killed) net.kill(i);
  // The cycles that follow: pings, failed hops replaced, and every copy's
  // holder republishing it, at the latest two thirds of its aging after it
  // last did.
  net.runFor(std::chrono::seconds(keep.front()->getAging() * 2 / 3) + 10min);

  uint32_t expected = 0, fetched = 0, fetchedOfAll = 0;
  const std::vector<uint32_t> live = liveNodes(net);
  for (size_t k = 0; k < published.size(); ++k) {
    bool survivor = killed.count(published[k].origin) == 0;
    for (uint32_t h : heldBy[k]) survivor = survivor || killed.count(h) == 0;
    const uint32_t asker = live[net.random().below(live.size())];
    const bool got = fetch(net, asker, published[k].id);
    fetchedOfAll += got;
    if (!survivor) continue;
    ++expected;
    fetched += got;
    EXPECT_TRUE(got) << "object " << published[k].id.toString() << " held by a survivor, not fetched";
  }
  std::printf("[ churn    ] %u nodes, %zu killed: %u of %u objects with a survivor fetched; %u of %u "
              "of all objects (%.1f %%)\n",
              kNodes, killed.size(), fetched, expected, fetchedOfAll, kObjects,
              100.0 * fetchedOfAll / kObjects);
  for (uint32_t i : live) {
    EXPECT_TRUE(deadHops(net, i).empty()) << "node " << i << " still routes to a dead node";
  }
}

TEST(Scenario, TwoHalvesCutForAnHourEachKeepWorking) {
  constexpr uint32_t kNodes = 40;
  SimNetwork net(overlayOptions(33));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  net.runFor(20min);
  std::vector<uint32_t> a, b;
  for (uint32_t i = 0; i < kNodes; ++i) (i % 2 ? b : a).push_back(i);
  net.partition({a, b});
  net.runFor(30min);
  // Objects published on each side while cut off.
  std::vector<TBXDirectoryObjectPtr> onA, onB;
  for (int k = 0; k < 10; ++k) {
    onA.push_back(publishFrom(net, a[net.random().below(a.size())], 1s));
    onB.push_back(publishFrom(net, b[net.random().below(b.size())], 1s));
  }
  net.runFor(30min);

  // Each half serves what was published in it. How far each half agrees on
  // the targets of ids (one claimant of its own per id):
  const std::vector<TBXOBJID> ids = randomIds(net, 100);
  size_t agreedInHalves = 0;
  for (const auto* side : {&a, &b}) {
    for (const TBXOBJID& id : ids) {
      size_t claim = 0;
      for (uint32_t i : claimants(net, id)) {
        claim += std::find(side->begin(), side->end(), i) != side->end();
      }
      agreedInHalves += claim == 1;
    }
  }
  for (const TBXDirectoryObjectPtr& object : onA) {
    EXPECT_TRUE(fetch(net, a[net.random().below(a.size())], object->getObjId()));
  }
  for (const TBXDirectoryObjectPtr& object : onB) {
    EXPECT_TRUE(fetch(net, b[net.random().below(b.size())], object->getObjId()));
  }

  // Healed: after an hour apart the halves have forgotten each other (every
  // node object of the other side expired), and nothing brings them
  // together again without a registration server. How far they merge:
  net.heal();
  net.runFor(2h);
  size_t unique = 0;
  for (const TBXOBJID& id : ids) unique += claimants(net, id).size() == 1;
  size_t across = 0;
  for (const TBXDirectoryObjectPtr& object : onA) across += fetch(net, b[net.random().below(b.size())], object->getObjId());
  for (const TBXDirectoryObjectPtr& object : onB) across += fetch(net, a[net.random().below(a.size())], object->getObjId());
  std::printf("[ cut      ] %zu of %zu ids with one claimant in each half during the cut; %zu of %zu "
              "ids with one claimant and %zu of %zu objects fetched across two hours after it healed\n",
              agreedInHalves, 2 * ids.size(), unique, ids.size(), across, onA.size() + onB.size());
}

TEST(Scenario, AStormOfNodesJoinsWithinAMinute) {
  constexpr uint32_t kSeeds = 20;
  constexpr uint32_t kStorm = 300;
  SimNetwork net(overlayOptions(34));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kSeeds, kSeeds, 100s, 1h));
  // Every newcomer within one virtual minute, each through one of the first
  // nodes.
  const int64_t start = net.clock().micros();
  for (uint32_t k = 0; k < kStorm; ++k) {
    addJoiningNode(net, {static_cast<uint32_t>(net.random().below(kSeeds))});
    net.runFor(std::chrono::microseconds(60'000'000 / kStorm));
  }
  ASSERT_TRUE(net.runUntil([&] { return allJoined(net); }, 1h));
  std::printf("[ storm    ] %u nodes joined %.0f virtual s after the storm began\n", kStorm,
              double(net.clock().micros() - start) / 1e6);
  const std::vector<TBXOBJID> ids = randomIds(net, 100);
  EXPECT_TRUE(runUntilChecked(net, [&] { return agreeOnTargets(net, ids); }, 2min, 2h));
}

}  // namespace
