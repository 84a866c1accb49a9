// Nodes on a busy machine: frames sent to them often fail as a connection
// that timed out would, yet they are alive. They must not be declared dead
// (each dead-node request and its answer loads the overlay further), GETs
// must still be answered, and a node that really stopped must still be.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "engine.h"
#include "scenario.h"
#include "simnet.h"
#include "syscommands.h"
#include "systemservice.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

// Dead-node requests sent by the live nodes, by the node they named.
std::map<uint32_t, uint64_t> deadNodeRequestsAbout(SimNetwork& net) {
  std::map<uint32_t, uint64_t> about;
  for (uint32_t i : liveNodes(net)) {
    for (const auto& [id, count] : net.node(i).systemService().deadNodeRequestsSent()) {
      about[net.find(id).value_or(~0u)] += count;
    }
  }
  return about;
}

TEST(BusyPeers, SlowNodesAreNotDeclaredDeadAndEveryGetIsAnswered) {
  constexpr uint32_t kNodes = 40;
  constexpr uint32_t kBusy = 10;
  constexpr uint32_t kObjects = 8;
  SimNetwork net(overlayOptions(43));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 20, 100s, 2h));
  net.runFor(10min);
  ASSERT_TRUE(deadNodeRequestsAbout(net).empty()) << "nobody died yet";

  std::vector<TBXDirectoryObjectPtr> objects;
  for (uint32_t k = 0; k < kObjects; ++k) {
    objects.push_back(publishFrom(net, static_cast<uint32_t>(net.random().below(kNodes)), 1s));
  }
  // A quarter of the nodes fail a third of the connections opened to them, for longer
  // than a store scan period: pings, republishing and GETs all meet them.
  std::set<uint32_t> busy;
  while (busy.size() < kBusy) busy.insert(static_cast<uint32_t>(net.random().below(kNodes)));
  for (uint32_t i : busy) net.setBusy(i, 0.3);
  const uint64_t failuresBefore = net.stats().sendFailures;
  // Their peers' small connection caches keep purging the links to them, so
  // that new connections keep being tried.
  for (int k = 0; k < 30; ++k) {
    for (uint32_t i : busy) net.closeLinksTo(i);
    net.runFor(30s);
  }
  uint32_t fetched = 0, asked = 0;
  for (const TBXDirectoryObjectPtr& object : objects) {
    for (int k = 0; k < 3; ++k) {
      const auto asker = static_cast<uint32_t>(net.random().below(kNodes));
      ++asked;
      const bool got = fetch(net, asker, object->getObjId());
      fetched += got;
      EXPECT_TRUE(got) << "node " << asker << " did not get " << object->getObjId().toString();
    }
  }
  const uint64_t failures = net.stats().sendFailures - failuresBefore;
  const std::map<uint32_t, uint64_t> wronglyDead = deadNodeRequestsAbout(net);
  std::printf("[ busy     ] %u of %u nodes busy: %llu sends failed, %u of %u GETs answered, "
              "dead-node requests about %zu live nodes\n",
              kBusy, kNodes, static_cast<unsigned long long>(failures), fetched, asked,
              wronglyDead.size());
  EXPECT_GT(failures, 100u) << "the busy nodes were met";
  EXPECT_TRUE(wronglyDead.empty()) << "a live node was declared dead";
  EXPECT_EQ(net.stats().framesByCommand.count(TBXSERVICE_SYSTEM1_CMD_DEADNODE), 0u);

  // A node that stops is still found dead and replaced, and it alone.
  uint32_t victim = 0;
  while (busy.count(victim) != 0) ++victim;
  net.kill(victim);
  net.runFor(15min);
  const std::map<uint32_t, uint64_t> dead = deadNodeRequestsAbout(net);
  EXPECT_EQ(dead.size(), 1u);
  EXPECT_GT(dead.count(victim), 0u) << "the stopped node was never declared dead";
}

// A node whose own send queues are backed up (its frames leave longer after
// they were queued than a suspect is given to answer) suspects two
// of its hops: one alive, one stopped. The live one answers the ping once
// the ping has left and must not be declared dead; the stopped one still is.
TEST(BusyPeers, ABackedUpNodeCountsASuspectsSilenceFromWhenItsPingLeft) {
  constexpr uint32_t kNodes = 16;
  SimNetwork net(overlayOptions(47));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 8, 100s, 2h));
  net.runFor(10min);
  const uint32_t slow = 3;
  const std::vector<TBXOBJID> hops = routeHopIds(net, slow);
  ASSERT_GE(hops.size(), 2u);
  const uint32_t live = net.find(hops[0]).value();
  const uint32_t stopped = net.find(hops[1]).value();
  const auto confirm = std::chrono::seconds(net.timings().deadHopConfirmSeconds);
  const auto cycle = std::chrono::seconds(net.timings().processCycleSeconds);
  // Longer than the confirmation time and the cycle that looks at it.
  const auto backlog = confirm + 2 * cycle;

  net.setSendBacklog(slow, backlog);
  net.kill(stopped);
  TBXEngine& engine = net.node(slow).engine();
  engine.suspectHop(hops[0]);
  engine.suspectHop(hops[1]);
  net.runFor(backlog + confirm + 3 * cycle);

  const std::map<TBXOBJID, uint64_t> sent = net.node(slow).systemService().deadNodeRequestsSent();
  EXPECT_EQ(sent.count(hops[0]), 0u) << "live node " << live << " declared dead";
  EXPECT_GT(sent.count(hops[1]), 0u) << "stopped node " << stopped << " never declared dead";
  const TBXEngine::SuspectFigures figures = engine.suspectFigures();
  EXPECT_EQ(figures.cleared, 1u);
  EXPECT_EQ(figures.declaredDead, 1u);
  EXPECT_GE(figures.longestPingWait, backlog);
}

// A node suspects three of its hops: one whose machine is so busy for a
// while that it takes connections but finishes no handshake in time, one
// that hangs that way for good, and one that stopped. Nothing comes from the
// first two meanwhile. A ping that met such a machine never reached the
// node, so its silence has not begun: the busy one must not be declared
// dead and is cleared once its machine catches up; the hung one is declared
// dead only after the longest time allowed; the stopped one within the
// usual confirmation time.
TEST(BusyPeers, APingThatMetABusyMachineDoesNotStartASuspectsSilence) {
  constexpr uint32_t kNodes = 16;
  SimNetwork net(overlayOptions(53));
  addSeedNode(net);
  ASSERT_TRUE(growOverlay(net, kNodes, 8, 100s, 2h));
  net.runFor(10min);
  const uint32_t asker = 5;
  const std::vector<TBXOBJID> hops = routeHopIds(net, asker);
  ASSERT_GE(hops.size(), 3u);
  const uint32_t busy = net.find(hops[0]).value();
  const uint32_t hung = net.find(hops[1]).value();
  const uint32_t stopped = net.find(hops[2]).value();
  const TBXTimings& t = net.timings();
  const auto confirm = std::chrono::seconds(t.deadHopConfirmSeconds);
  const auto cycle = std::chrono::seconds(t.processCycleSeconds);
  const auto slowLimit = std::chrono::seconds(t.deadHopSlowPeerSeconds);
  const auto busyFor = confirm + 2 * cycle;
  ASSERT_LT(busyFor + confirm + 2 * cycle, slowLimit);

  for (uint32_t i : {busy, hung}) {
    net.setBusy(i, 1.0);
    net.closeLinksTo(i);
    net.setLink(i, asker, LinkProfile{20ms, 1.0});
  }
  net.kill(stopped);
  TBXEngine& engine = net.node(asker).engine();
  for (const TBXOBJID& hop : hops) engine.suspectHop(hop);
  auto declared = [&](uint32_t node) {
    return net.node(asker).systemService().deadNodeRequestsSent().count(net.node(node).id()) != 0;
  };

  net.runFor(busyFor);
  EXPECT_TRUE(declared(stopped)) << "stopped node " << stopped << " not declared dead in time";
  EXPECT_FALSE(declared(busy)) << "busy node " << busy << " declared dead";
  EXPECT_FALSE(declared(hung)) << "hung node " << hung << " declared dead too soon";

  net.setBusy(busy, 0);
  net.setLink(busy, asker, LinkProfile{});
  net.runFor(confirm + 2 * cycle);
  EXPECT_FALSE(declared(busy)) << "busy node " << busy << " declared dead once it caught up";
  EXPECT_FALSE(declared(hung)) << "hung node " << hung << " declared dead too soon";

  net.runFor(slowLimit + 2 * cycle - busyFor - confirm - 2 * cycle);
  EXPECT_TRUE(declared(hung)) << "hung node " << hung << " never declared dead";
  EXPECT_FALSE(declared(busy));
  const TBXEngine::SuspectFigures figures = engine.suspectFigures();
  EXPECT_GT(figures.pingsMetSlowPeer, 0u);
  // Spaced out: a ping every round to both would have met them some 50 times.
  EXPECT_LE(figures.pingsMetSlowPeer, 24u);
  EXPECT_GT(figures.pingsWritten, 0u);
  EXPECT_EQ(figures.deadAfterSlowPeer, 1u);
  EXPECT_EQ(figures.declaredDead, 2u);
}

}  // namespace
