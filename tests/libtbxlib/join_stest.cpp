// A whole overlay joining through one seed node in the simulator: 1,000
// nodes arrive one by one, or in bursts of 100, each knowing only the seed;
// every node runs its own maintenance cycle (join retry, pings, rejoin
// requests, time-outs). Every node must end joined, and the nodes must agree
// on the target of 10,000 random ids. The virtual time the overlay took is
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "router.h"
#include "scenario.h"
#include "simcycle.h"
#include "simhelpers.h"
#include "simnet.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kNodes = 1000;

struct Arrivals {
  const char* name;
  uint32_t burst;               // nodes arriving together
  std::chrono::seconds pause;   // between two arrivals
};

// Whether every live node takes the same node for the target of each id:
// exactly one claims it, and the routers of `from` lead there. The first
// id found in dispute, when asked for.
bool agree(SimNetwork& net, const std::vector<TBXOBJID>& ids, const std::vector<uint32_t>& from,
           TBXOBJID* disputed = nullptr) {
  for (const TBXOBJID& id : ids) {
    const std::vector<uint32_t> claim = claimants(net, id);
    bool ok = claim.size() == 1;
    for (size_t k = 0; ok && k < from.size(); ++k) {
      const auto end = routeEnd(net, from[k], id);
      ok = end && *end == claim[0];
    }
    if (!ok) {
      if (disputed) *disputed = id;
      return false;
    }
  }
  return true;
}

class OverlayJoin : public ::testing::TestWithParam<Arrivals> {};

TEST_P(OverlayJoin, EveryNodeJoinsThroughOneSeedAndAllAgreeOnTargets) {
  const Arrivals& a = GetParam();
  // Quiet logs and plain frames: a thousand nodes' debug lines and the
  // compression of every route table they answer with cost more than the
  // protocol itself.
  SimNetwork net(overlayOptions(2026));
  net.addNode();
  net.node(0).engine().setJoined();
  startMaintenance(net, 0);
  const std::string seedText = net.nodeText({0});

  const int64_t start = net.clock().micros();
  std::vector<int64_t> arrival(kNodes, net.clock().now());
  while (net.size() < kNodes) {
    for (uint32_t k = 0; k < a.burst && net.size() < kNodes; ++k) {
      const uint32_t i = net.addNode();
      arrival[i] = net.clock().now();
      net.node(i).engine().addNodeText(seedText);
      startMaintenance(net, i);
    }
    net.runFor(a.pause);
  }
  ASSERT_TRUE(net.runUntil([&] { return allJoined(net); }, std::chrono::hours(2)));
  const double joinedAfter = double(net.clock().micros() - start) / 1e6;
  // A newcomer pings the seed in its first cycle and sends its HELLO in the
  // next one, a pre-join cycle (20 s) later; the answer comes within the
  // round trip, since no join root waits for a multicast about a node it has
  // never seen alive.
  int64_t slowest = 0, total = 0;
  for (uint32_t i = 1; i < kNodes; ++i) {
    const int64_t took = net.node(i).engine().getJoinTime() - arrival[i];
    slowest = std::max(slowest, took);
    total += took;
  }
  const int64_t cycle = net.timings().processCycleBeforeJoinSeconds;
  EXPECT_LE(slowest, cycle + int64_t(net.timings().helloIntervalSeconds));

  // Agreement is reached through the rejoin requests of later cycles: check
  // a sample every few cycles, then every id.
  std::vector<TBXOBJID> sample(200), ids(10000);
  for (auto& id : sample) id = net.random().id();
  for (auto& id : ids) id = net.random().id();
  std::vector<uint32_t> from;
  for (uint32_t i = 0; i < kNodes; i += 97) from.push_back(i);
  bool agreed = false;
  for (int round = 0; round < 200 && !agreed; ++round) {
    agreed = agree(net, sample, from) && agree(net, ids, from);
    if (!agreed) net.runFor(160s);
  }
  const double agreedAfter = double(net.clock().micros() - start) / 1e6;
  std::printf("[ overlay  ] %s: %u nodes all joined after %.0f virtual s (each %.1f s after its arrival on average, "
              "%lld s at most; the pre-join cycle is %lld s), agreeing on 10,000 targets after %.0f virtual s\n",
              a.name, kNodes, joinedAfter, double(total) / (kNodes - 1), (long long)slowest, (long long)cycle,
              agreedAfter);
  TBXOBJID disputed;
  EXPECT_TRUE(agreed && agree(net, ids, from, &disputed)) << disputed.toString();
  // Every node, not only the sample, leads each id to its one claimant.
  std::vector<uint32_t> everyone(kNodes);
  for (uint32_t i = 0; i < kNodes; ++i) everyone[i] = i;
  EXPECT_TRUE(agree(net, std::vector<TBXOBJID>(ids.begin(), ids.begin() + 100), everyone));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, OverlayJoin,
                         ::testing::Values(Arrivals{"one by one", 1, 2s},
                                           Arrivals{"bursts of 100", 100, 100s}),
                         [](const auto& info) { return std::string(info.param.burst == 1 ? "OneByOne" : "BurstsOf100"); });

}  // namespace
