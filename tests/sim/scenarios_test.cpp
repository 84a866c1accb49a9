// Whole-overlay scenarios on small simulated overlays, every node joining
// through its own maintenance cycle: how many hops a lookup takes beside
// ideal prefix routing, a quarter of the nodes killed at once, two halves
// cut apart for an hour and healed, and a storm of nodes joining within a
// minute. The same scenarios at large sizes are the simulator benchmarks.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "liveness.h"
#include "objectstore.h"
#include "router.h"
#include "scenario.h"
#include "simhelpers.h"
#include "simnet.h"
#include "systemservice.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {


std::vector<TBXOBJID> randomIds(SimNetwork& net, size_t n) {
  std::vector<TBXOBJID> ids(n);
  for (auto& id : ids) id = net.random().id();
  return ids;
}

// What tells two runs of one seed apart: the delivered frames, the virtual
// second each node joined in, what was fetched, and where the clock stopped.
struct Replay {
  uint64_t digest = 0;
  uint64_t delivered = 0;
  std::vector<int64_t> joinedAt;
  std::vector<bool> fetched;
  int64_t endMicros = 0;
  bool operator==(const Replay& o) const {
    return digest == o.digest && delivered == o.delivered && joinedAt == o.joinedAt &&
           fetched == o.fetched && endMicros == o.endMicros;
  }
};

// Newcomers that know each other join through their cycles, objects are
// published and fetched across the overlay: stores are scanned, gateways
// drawn from them, chunks of objects sent and taken.
Replay joinAndFetch(uint64_t seed) {
  constexpr uint32_t kNewcomers = 15;
  SimNetwork net(overlayOptions(seed));
  std::vector<uint32_t> known = {addSeedNode(net)};
  for (uint32_t k = 0; k < kNewcomers; ++k) known.push_back(addJoiningNode(net, known));
  Replay r;
  r.joinedAt.assign(net.size(), -1);
  runUntilChecked(
      net,
      [&] {
        for (uint32_t i = 0; i < net.size(); ++i) {
          if (r.joinedAt[i] < 0 && net.node(i).router().initComplete()) r.joinedAt[i] = net.clock().now();
        }
        return allJoined(net);
      },
      1s, 600s);
  std::vector<TBXOBJID> ids;
  for (uint32_t k = 0; k < 6; ++k) ids.push_back(publishFrom(net, k * 2, 1s)->getObjId(0));
  net.runFor(10min);
  for (uint32_t k = 0; k < ids.size(); ++k) r.fetched.push_back(fetch(net, net.size() - 1 - k, ids[k]));
  r.digest = net.digest();
  r.delivered = net.stats().framesDelivered;
  r.endMicros = net.clock().micros();
  return r;
}

// One seed replays one run, whatever the process did before: the heap is
// moved between the runs, so nothing may hang on addresses, on entropy or
// on real time.
TEST(Scenario, ASeedReplaysTheSameOverlay) {
  const Replay first = joinAndFetch(7);
  std::vector<std::unique_ptr<char[]>> moved;
  for (size_t k = 1; k <= 2000; ++k) moved.emplace_back(new char[(k * 37) % 997 + 1]);
  const Replay second = joinAndFetch(7);
  EXPECT_TRUE(first == second) << "digests " << first.digest << " / " << second.digest;
  EXPECT_EQ(first.joinedAt, second.joinedAt);
  EXPECT_EQ(std::count(first.joinedAt.begin(), first.joinedAt.end(), -1), 0) << "all joined";
  EXPECT_EQ(first.fetched, std::vector<bool>(first.fetched.size(), true));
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
  // twice or three times, and the nodes that took a newcomer as a hop have
  // been taken in turn: within a tenth of the ideal (about a twentieth
  // measured), not yet the ideal itself.
  EXPECT_LE(s.mean, 1.10 * ideal);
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

// Every node that holds an object leaves, one after another a few minutes
// apart and saying so with GOING_OFFLINE: the origin, the replica roots and
// the copies on the publish paths. The roots' periodic republishing comes
// every 40 minutes, so a root may leave before it ever hands its copy to
// the node that takes its replica id over; the holders left must do it as
// soon as they see the claimant change.
TEST(Scenario, ObjectsOutliveEveryHolderLeavingAFewMinutesApart) {
  constexpr uint32_t kNodes = 60;
  constexpr uint32_t kObjects = 10;
  // Longer than a store scan period, so that the holders left can react.
  constexpr auto kGap = 4min;
  SimNetwork net(overlayOptions(35));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  std::vector<TBXDirectoryObjectPtr> objects;
  for (uint32_t k = 0; k < kObjects; ++k) {
    objects.push_back(publishFrom(net, static_cast<uint32_t>(net.random().below(kNodes)), 1s));
  }
  // Past the first periodic republishing of every copy.
  net.runFor(2h);

  std::vector<std::vector<uint32_t>> heldBy;
  for (const TBXDirectoryObjectPtr& object : objects) heldBy.push_back(holders(net, object->getObjId()));
  std::set<uint32_t> left;
  for (const std::vector<uint32_t>& held : heldBy) {
    for (uint32_t i : held) {
      if (!left.insert(i).second) continue;
      net.node(i).systemService().liveness().sendGoingOfflineNotify();
      net.runFor(1s);
      net.kill(i);
      net.runFor(kGap);
    }
  }

  const std::vector<uint32_t> live = liveNodes(net);
  uint32_t fetched = 0;
  for (const TBXDirectoryObjectPtr& object : objects) {
    const TBXOBJID id = object->getObjId();
    const bool got = fetch(net, live[net.random().below(live.size())], id);
    fetched += got;
    EXPECT_TRUE(got) << "object " << id.toString() << " lost with its holders";
  }
  std::printf("[ roots    ] %u nodes: the %zu holders of %u objects left %lld s apart; %u fetched\n",
              kNodes, left.size(), kObjects, (long long)std::chrono::seconds(kGap).count(), fetched);
}

// Two halves cut apart, then healed. During a long cut each half expires
// every node object of the other; the nodes then probe the contacts they
// lost until one answers, and the rejoins that follow merge the routes.
// The parameter: minutes of the cut.
class HealedCut : public ::testing::TestWithParam<int> {};

TEST_P(HealedCut, TheHalvesMergeAndServeEachOthersObjects) {
  constexpr uint32_t kNodes = 40;
  SimNetwork net(overlayOptions(33));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  net.runFor(20min);
  PartitionPlan plan;
  plan.cut = std::chrono::minutes(GetParam());
  const PartitionReport r = runPartition(net, plan);
  std::printf("[ cut      ] %u nodes cut for %d min: %u of %u objects fetched on their side; merged %.0f "
              "virtual s after the heal (%u of %u ids with one claimant, %u of %u nodes with a hop "
              "across); objects fetched by each side at the merge %u and %u, in the end %u and %u, of "
              "%u\n",
              r.nodes, GetParam(), r.fetchedOnOwnSide, r.objects, r.mergedAfterSeconds, r.idsWithOneClaimant,
              plan.ids, r.nodesWithHopAcross, r.nodes, r.fetchedAtMerge[0], r.fetchedAtMerge[1],
              r.fetched[0], r.fetched[1], r.objects);
  // A short cut ends before its halves have settled on their own (failed
  // hops are found as traffic meets them): serving each side's objects
  // during the cut is asked of the long one.
  if (GetParam() >= 60) {
    EXPECT_EQ(r.fetchedOnOwnSide, r.objects) << "each half serves what was published in it";
  }
  EXPECT_GE(r.mergedAfterSeconds, 0) << "the halves never merged";
  EXPECT_EQ(r.idsWithOneClaimant, plan.ids);
  EXPECT_EQ(r.nodesWithHopAcross, r.nodes);
  EXPECT_EQ(r.fetched[0], r.objects);
  EXPECT_EQ(r.fetched[1], r.objects);
}

INSTANTIATE_TEST_SUITE_P(Scenario, HealedCut, ::testing::Values(10, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Minutes";
                         });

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
