// Acknowledged multicasts and the dead-node replacement, in the simulated
// overlay: who a multicast is sent to, how acknowledgements are counted and
// passed up, time-outs, and a dead hop replaced through the nodes of the
// route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "ackmcast.h"
#include "engine.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syschunk.h"
#include "syscommands.h"
#include "systemservice.h"
#include "support/logcapture.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kMcast = TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST;
constexpr uint32_t kMcastAck = TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK;

std::unique_ptr<SimNetwork> network(uint32_t n, uint64_t seed) {
  quietNodeLogs();
  SimNetwork::Options o;
  o.seed = seed;
  auto net = std::make_unique<SimNetwork>(o);
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  return net;
}

// An id that shares its first `prefix` bytes with base and then differs.
TBXOBJID under(const TBXOBJID& base, unsigned prefix, uint8_t next, uint8_t fill = 0x5A) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = i < prefix ? base[i] : fill;
  id[prefix] = static_cast<uint8_t>(base[prefix] ^ next);
  return id;
}

std::string textOf(const std::vector<TBXOBJID>& ids) {
  std::string text;
  for (const TBXOBJID& id : ids) text += id.toString() + ":127.0.0.9:4100\n";
  return text;
}

std::set<TBXOBJID> asSet(const std::vector<TBXOBJID>& v) { return {v.begin(), v.end()}; }

TEST(AckMCast, SendsToEachNodeOfTheTableFromItsStartLevelOnce) {
  auto net = network(1, 1);
  SimNode& node = net->node(0);
  const TBXOBJID self = node.id();
  const TBXOBJID about = under(self, 0, 0x80);
  const TBXOBJID l0 = under(self, 0, 0x01);
  const TBXOBJID l1a = under(self, 1, 0x01);
  const TBXOBJID l1b = under(self, 1, 0x02);
  const TBXOBJID l3 = under(self, 3, 0x01);
  node.engine().seedRoutes(textOf({about, l0, l1a, l1b, l3}));

  struct Case {
    uint32_t startLevel;
    bool needValidNode;
    std::set<TBXOBJID> sent;
  };
  const Case cases[] = {
      // Never to the node the news is about, nor to this node itself; a node
      // in several cells (the own column of each level above its own) once.
      {0, false, {l0, l1a, l1b, l3}},
      {1, false, {l1a, l1b, l3}},
      {5, false, {}},
      // The join sends only about a node the store holds as valid.
      {0, true, {}},
  };
  for (const Case& c : cases) {
    TBXAckMCast m(node.engine(), about, self, net->random().id(), c.startLevel, 60);
    EXPECT_EQ(m.performMCast(kMcast, 60, c.needValidNode), c.sent.empty()) << c.startLevel;
    EXPECT_EQ(asSet(m.getSent()), c.sent) << c.startLevel;
    EXPECT_EQ(m.pending(), static_cast<long>(c.sent.size()));
  }
}

TEST(AckMCast, AskingAFewTakesThemAtRandomFromTheWholeWalk) {
  auto net = network(1, 3);
  SimNode& node = net->node(0);
  const TBXOBJID self = node.id();
  const TBXOBJID about = under(self, 0, 0x80);
  std::vector<TBXOBJID> table;
  for (unsigned k = 1; k <= 40; ++k) table.push_back(under(self, k % 3, uint8_t(k)));
  node.engine().seedRoutes(textOf(table));
  const std::set<TBXOBJID> walk = asSet(table);

  std::set<TBXOBJID> ever;
  for (int round = 0; round < 20; ++round) {
    TBXAckMCast m(node.engine(), about, self, net->random().id(), 0, 60);
    EXPECT_FALSE(m.performMCast(kMcast, 60, false, 5));
    const std::vector<TBXOBJID> sent = m.getSent();
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ(asSet(sent).size(), 5u) << "each once";
    EXPECT_EQ(m.pending(), 5);
    for (const TBXOBJID& x : sent) {
      EXPECT_EQ(walk.count(x), 1u) << "only nodes the walk offers";
      ever.insert(x);
    }
  }
  // Every level takes its turn, not only the first nodes met.
  EXPECT_GT(ever.size(), 30u);
  for (unsigned level = 0; level < 3; ++level) {
    EXPECT_TRUE(std::any_of(ever.begin(), ever.end(), [&](const TBXOBJID& x) {
      return TBXRouteTable::sharedPrefixLength(self, x) == level;
    })) << level;
  }

  // Fewer than asked: all of them.
  TBXAckMCast all(node.engine(), about, self, net->random().id(), 0, 60);
  all.performMCast(kMcast, 60, false, 100);
  EXPECT_EQ(asSet(all.getSent()), walk);
}

// The receivers of node 0's multicasts take them without answering, so that
// the acknowledgements are the test's own.
void silenceReceivers(SimNetwork& net) {
  for (uint32_t i = 1; i < net.size(); ++i) {
    net.node(i).engine().onSystemCommand(kMcast, [](TBXMessage&, bool& isTarget) { isTarget = true; });
  }
}

TEST(AckMCast, AcknowledgementsAreCountedOnceEachAndCompletionGoesUpToTheParent) {
  for (const bool hasParent : {true, false}) {
    auto net = network(4, 2);
    net->seedFully();
    silenceReceivers(*net);
    SimNode& node = net->node(0);
    const TBXOBJID parent = hasParent ? net->node(3).id() : node.id();
    std::vector<Delivery> up;
    recordDeliveries(*net, kMcastAck, up);
    const TBXOBJID about = net->random().id();
    TBXAckMCast m(node.engine(), about, parent, net->random().id(), 0, 60);
    ASSERT_FALSE(m.performMCast(kMcast, 60, false));
    ASSERT_EQ(m.pending(), 3);

    EXPECT_FALSE(m.ack(net->random().id(), kMcastAck)) << "never asked";
    EXPECT_EQ(m.pending(), 3);
    EXPECT_FALSE(m.ack(net->node(1).id(), kMcastAck));
    EXPECT_FALSE(m.ack(net->node(1).id(), kMcastAck)) << "a second one";
    EXPECT_EQ(m.pending(), 2);
    EXPECT_TRUE(m.acked(net->node(1).id()));
    EXPECT_FALSE(m.ack(net->node(2).id(), kMcastAck));
    EXPECT_TRUE(m.ack(net->node(3).id(), kMcastAck));
    net->runUntilIdle();
    if (hasParent) {
      ASSERT_EQ(up.size(), 1u);
      EXPECT_EQ(up[0].node, 3u);
    } else {
      EXPECT_TRUE(up.empty());
    }
  }
}

TEST(AckMCast, ARegistryKeepsTheRunningMulticastAndTimesOutOneEntryPerPass) {
  auto net = network(3, 3);
  net->seedFully();
  silenceReceivers(*net);
  SimNode& node = net->node(0);
  TBXSystemService& service = node.systemService();
  std::vector<TBXOBJID> pinged;
  service.pinger = [&](const TBXOBJID& id) { pinged.push_back(id); };

  const TBXOBJID first = net->random().id();
  const TBXOBJID second = net->random().id();
  auto running = std::make_shared<TBXAckMCast>(node.engine(), first, node.id(), first, 0, 90);
  ASSERT_TRUE(service.joinMCasts.add(first, running));
  EXPECT_FALSE(service.joinMCasts.add(
      first, std::make_shared<TBXAckMCast>(node.engine(), first, node.id(), first, 0, 90)));
  EXPECT_EQ(service.joinMCasts.find(first), running);
  ASSERT_TRUE(service.joinMCasts.add(
      second, std::make_shared<TBXAckMCast>(node.engine(), second, node.id(), second, 0, 90)));
  // One non-acker that is not alive in the store: acknowledged on its
  // behalf, then pinged.
  ASSERT_FALSE(running->performMCast(kMcast, 90, false));
  const std::vector<TBXOBJID> sent = running->getSent();
  ASSERT_EQ(sent.size(), 2u);
  running->ack(sent[0], kMcastAck);

  service.handleTimeouts();
  EXPECT_EQ(service.joinMCasts.size(), 2u) << "not timed out yet";
  net->runFor(91s);
  service.handleTimeouts();
  EXPECT_EQ(service.joinMCasts.size(), 1u);
  service.handleTimeouts();
  EXPECT_EQ(service.joinMCasts.size(), 0u);
  EXPECT_TRUE(running->acked(sent[1])) << "acknowledged on behalf of a dead node";
  EXPECT_NE(std::find(pinged.begin(), pinged.end(), sent[1]), pinged.end());
  EXPECT_EQ(std::find(pinged.begin(), pinged.end(), sent[0]), pinged.end());
}

TEST(AckMCast, NoncesOlderThanTheirLifetimeAreForgotten) {
  auto net = network(1, 4);
  TBXEngine& engine = net->node(0).engine();
  const int64_t now = net->clock().now();
  const TBXOBJID old = net->random().id();
  const TBXOBJID kept = net->random().id();
  engine.pendingNonces().add(old, {TBXEngine::NonceKind::ping, TBXOBJID::Null, now - 901});
  engine.pendingNonces().add(kept, {TBXEngine::NonceKind::ping, TBXOBJID::Null, now - 900});
  net->node(0).systemService().handleTimeouts();
  EXPECT_FALSE(engine.pendingNonces().holds(old, TBXEngine::NonceKind::ping));
  EXPECT_TRUE(engine.pendingNonces().holds(kept, TBXEngine::NonceKind::ping));
}

// ------------------------------------------------------- dead-node replacement

class DeadNode : public ::testing::Test {
 protected:
  // 200 nodes; the origin (node 0) is seeded without `spare`, a node that
  // sits in the same first-level cell as the hop `dead`: when dead fails,
  // only the others can tell the origin about spare.
  void SetUp() override {
    net = network(200, 41);
    // A first byte that exactly two nodes other than the origin start with.
    std::map<uint8_t, std::vector<uint32_t>> byFirst;
    for (uint32_t i = 1; i < net->size(); ++i) byFirst[net->node(i).id()[0]].push_back(i);
    for (const auto& [first, nodes] : byFirst) {
      if (nodes.size() == 2 && first != net->node(0).id()[0]) {
        dead = nodes[0];
        spare = nodes[1];
        break;
      }
    }
    ASSERT_NE(spare, 0u);
    std::vector<uint32_t> all;
    std::vector<uint32_t> known;
    for (uint32_t i = 0; i < net->size(); ++i) {
      all.push_back(i);
      if (i != spare) known.push_back(i);
    }
    const std::string full = net->nodeText(all);
    for (uint32_t i = 1; i < net->size(); ++i) net->node(i).engine().seedRoutes(full);
    origin().engine().seedRoutes(net->nodeText(known));
  }
  SimNode& origin() { return net->node(0); }
  // A DEADNODE_ACK about `deadId` from `from` with the value `auth`,
  // carrying a route to `routed`, handled at the origin.
  void deliverAck(const TBXOBJID& deadId, const TBXOBJID& authValue, const TBXOBJID& from,
                  const TBXOBJID& routed) {
    TBXEngine& engine = origin().engine();
    auto ack = systemMessage(*net, TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK, engine.id());
    ack->setFlags(ack->getFlags() | MSGFLAG_NONROUTABLE);
    ack->addBackTrace(from, engine.sessionKey());
    auto* hello = new TBXHelloChunk;
    hello->setEmitter(deadId);
    hello->setRank(1);
    ack->addChunk(hello);
    auto* auth = new TBXAuthChunk;
    auth->authId = authValue;
    ack->addChunk(auth);
    auto* routes = new TBXRouteXFRChunk;
    routes->routes().entries()[routed] = TBXIPv4(0x7F000009, 4100);
    ack->addChunk(routes);
    bool isTarget = true;
    origin().systemService().handleDeadNodeAck(*ack, isTarget);
  }
  std::vector<TBXOBJID> deadCell() {
    const TBXOBJID d = net->node(dead).id();
    return origin().router().getRouteLevel(0, d[0]);
  }

  std::unique_ptr<SimNetwork> net;
  uint32_t dead = 0;
  uint32_t spare = 0;
};

TEST_F(DeadNode, AFailedHopIsReplacedThroughTheNodesOfTheRouteTable) {
  const TBXOBJID deadId = net->node(dead).id();
  ASSERT_EQ(deadCell(), std::vector<TBXOBJID>{deadId}) << "nothing to take its place";
  net->kill(dead);
  // A message whose next hop is the dead node fails there and leaves a hole.
  ASSERT_TRUE(origin().engine().send(systemMessage(*net, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, deadId),
                                     false));
  net->runUntilIdle();
  ASSERT_TRUE(deadCell().empty());
  const TBXOBJID hole = origin().engine().getToReplace();
  ASSERT_EQ(hole, deadId);

  TBXSystemService& service = origin().systemService();
  service.runFindReplacer(hole);
  TBXAckMCastPtr running = service.deadNodeMCasts.find(deadId);
  ASSERT_NE(running, nullptr);
  // A few of the table's nodes, although the dead hop is no longer valid.
  EXPECT_EQ(running->getSent().size(), TBXSystemService::kDeadNodeAsked);
  net->runUntilIdle();

  const std::vector<TBXOBJID> cell = deadCell();
  EXPECT_NE(std::find(cell.begin(), cell.end(), net->node(spare).id()), cell.end());
  EXPECT_EQ(std::find(cell.begin(), cell.end(), deadId), cell.end());
  EXPECT_EQ(service.deadNodeMCasts.find(deadId), nullptr) << "every node sent to answered";
  // A second replacement for the same hop while one runs is refused.
  service.runFindReplacer(net->random().id());
  EXPECT_EQ(service.deadNodeMCasts.size(), 1u);
}

TEST_F(DeadNode, AnAcknowledgementCountsOnlyWithItsMulticastsValueFromANodeAskedAndBeforeAnyRoute) {
  const TBXOBJID deadId = net->node(dead).id();
  TBXEngine& engine = origin().engine();
  TBXSystemService& service = origin().systemService();
  service.runFindReplacer(deadId);
  TBXAckMCastPtr running = service.deadNodeMCasts.find(deadId);
  ASSERT_NE(running, nullptr);
  const TBXOBJID asked = running->getSent().front();
  const TBXOBJID pingNonce = net->random().id();
  engine.pendingNonces().add(pingNonce, {TBXEngine::NonceKind::ping, asked,
                                     net->clock().now()});
  const TBXOBJID stranger = net->node(spare).id();

  struct Case {
    TBXOBJID auth;
    TBXOBJID from;
    bool counted;
  };
  const Case cases[] = {
      {pingNonce, asked, false},                  // a pending nonce of another kind
      {running->getAuth(), stranger, false},      // never asked
      {running->getAuth(), asked, true},
  };
  for (const Case& c : cases) {
    deliverAck(deadId, c.auth, c.from, stranger);
    EXPECT_EQ(running->acked(c.from), c.counted);
    EXPECT_EQ(origin().router().isHopPresent(stranger), c.counted) << "routes merged only then";
  }
}

TEST_F(DeadNode, AnAnswerAfterItsReplacementEndedIsDroppedQuietlyAndAForgedOneLoudly) {
  const TBXOBJID deadId = net->node(dead).id();
  TBXSystemService& service = origin().systemService();
  service.runFindReplacer(deadId);
  TBXAckMCastPtr ended = service.deadNodeMCasts.find(deadId);
  ASSERT_NE(ended, nullptr);
  const TBXOBJID asked = ended->getSent().front();
  net->runUntilIdle();
  ASSERT_EQ(service.deadNodeMCasts.find(deadId), nullptr) << "every node sent to answered";
  const TBXOBJID stranger = net->node(spare).id();
  origin().router().markHopAsFailed(stranger, true);

  struct Case {
    TBXOBJID auth;
    bool violation;
  };
  // An answer that comes after its multicast ended (a copy late on a busy
  // overlay) carries this node's own value: nothing to count, but nothing
  // wrong either. A value this node never gave out is.
  const Case cases[] = {{ended->getAuth(), false}, {net->random().id(), true}};
  for (const Case& c : cases) {
    tbxtest::LogCapture log;
    deliverAck(deadId, c.auth, asked, stranger);
    EXPECT_EQ(log.count(LM_CRITICAL, "DeadNodeAck with wrong auth"), c.violation ? 1u : 0u);
    EXPECT_FALSE(origin().router().isHopPresent(stranger)) << "no routes from it";
  }
}

}  // namespace
