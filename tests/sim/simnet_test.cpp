// The simulator itself: one seed gives one trace, links lose and partitions
// cut, and a killed node comes back with its data.
#include <gtest/gtest.h>

#include <chrono>

#include "message.h"
#include "objectstore.h"
#include "random.h"
#include "router.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syscommands.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGet = TBXSERVICE_SYSTEM1_CMD_GET;

struct Outcome {
  uint64_t digest;
  uint64_t delivered;
  uint64_t lost;
  int64_t endMicros;
};

// A busy run: lossy links of uneven delay, a node killed and restarted in
// the middle, messages sent from timers.
Outcome busyRun(uint64_t seed) {
  SimNetwork::Options options;
  options.seed = seed;
  options.link.loss = 0.05;
  SimNetwork net(options);
  for (int i = 0; i < 30; ++i) net.addNode();
  net.seedFully();
  for (uint32_t a = 0; a < 30; ++a) {
    for (uint32_t b = 0; b < 30; ++b) {
      net.setLink(a, b, LinkProfile{std::chrono::microseconds(1000 + net.random().below(50'000)), 0.05});
    }
  }
  for (int k = 0; k < 300; ++k) {
    const auto from = static_cast<uint32_t>(net.random().below(30));
    const TBXOBJID target = net.random().id();
    const auto delay = std::chrono::milliseconds(net.random().below(2000));
    SimNode& node = net.node(from);
    node.callAfter(delay, [&net, &node, target] {
      node.engine().send(systemMessage(net, kGet, target), false);
    });
  }
  net.runFor(700ms);
  net.kill(7);
  net.runFor(300ms);
  net.restart(7);
  net.runUntilIdle();
  return {net.digest(), net.stats().framesDelivered, net.stats().framesLost, net.clock().micros()};
}

TEST(SimNetwork, OneSeedGivesOneTrace) {
  const Outcome a = busyRun(42);
  const Outcome b = busyRun(42);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.delivered, b.delivered);
  EXPECT_EQ(a.endMicros, b.endMicros);
  EXPECT_GT(a.delivered, 0u);
  EXPECT_GT(a.lost, 0u) << "the links lose frames";
  EXPECT_NE(busyRun(43).digest, a.digest);
}

TEST(SimNetwork, APartitionCutsTheLinksUntilItHeals) {
  SimNetwork net(SimNetwork::Options{});
  for (int i = 0; i < 4; ++i) net.addNode();
  net.seedFully();
  std::vector<Delivery> seen;
  recordDeliveries(net, kGet, seen);
  net.partition({{0, 1}, {2, 3}});
  // Sent from 0 to node 2's own id: unreachable, so it stays on 0's side.
  ASSERT_TRUE(net.node(0).engine().send(systemMessage(net, kGet, net.node(2).id()), false));
  net.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].node, 2u);
  EXPECT_GE(net.stats().sendFailures, 1u);

  // Healed: a node that never failed to reach the other side reaches it
  // (the ones that failed took those hops out of their routes).
  net.heal();
  seen.clear();
  ASSERT_TRUE(net.node(3).engine().send(systemMessage(net, kGet, net.node(1).id()), false));
  net.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node, 1u);
}

TEST(SimNetwork, AKilledNodeLosesItsFramesAndComesBackWithItsData) {
  SimNetwork net(SimNetwork::Options{});
  for (int i = 0; i < 5; ++i) net.addNode();
  net.seedFully();
  std::vector<Delivery> seen;
  recordDeliveries(net, kGet, seen);
  const TBXOBJID id = net.random().id();
  auto object = signedObject(id);
  ASSERT_TRUE(net.node(2).store().add(object.get()));

  // A frame on its way when the node stops is lost with the link.
  ASSERT_TRUE(net.node(0).engine().send(systemMessage(net, kGet, net.node(2).id()), false));
  net.runFor(1ms);
  net.kill(2);
  net.runUntilIdle();
  EXPECT_EQ(net.stats().framesLost, 1u);
  EXPECT_FALSE(net.node(2).alive());

  net.restart(2);
  ASSERT_TRUE(net.node(2).alive());
  EXPECT_TRUE(net.node(2).store().isPresent(id));
  // Its routes come back from its node text; its peers still know it.
  EXPECT_EQ(net.node(2).router().getNbrHops(), 5u);
  EXPECT_TRUE(seen.empty());
  // The handlers come back with the engine.
  ASSERT_TRUE(net.node(1).engine().send(systemMessage(net, kGet, net.node(2).id()), false));
  net.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node, 2u);
}

TEST(TBXRandom, OneSeedOneSequenceAndBoundsHold) {
  TBXRandom a(7);
  TBXRandom b(7);
  TBXRandom c(8);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.next();
    EXPECT_EQ(x, b.next());
    differs |= x != c.next();
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(a.below(0), 0u);
  for (uint64_t bound : {1ull, 2ull, 3ull, 1000ull, (1ull << 63) + 1}) {
    for (int i = 0; i < 50; ++i) EXPECT_LT(a.below(bound), bound);
  }
  EXPECT_FALSE(a.chance(0));
  EXPECT_TRUE(a.chance(1));
  EXPECT_NE(a.id(), a.id());
}

}  // namespace
