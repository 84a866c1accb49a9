// The overlay engine driven by the simulator: the receive path's checks, the
// next-hop choice over routes seeded from node texts, publishing, object
// waits on the virtual clock, and failed hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "dirobjects.h"
#include "engine.h"
#include "keypool.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "rsapair.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syschunk.h"
#include "syscommands.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kPublish = TBXSERVICE_SYSTEM1_CMD_PUBLISH;
constexpr uint32_t kGet = TBXSERVICE_SYSTEM1_CMD_GET;
constexpr uint32_t kPing = TBXSERVICE_SYSTEM1_CMD_PING;

TBXDirectoryObjectPtr makeObject(const TBXOBJID& id, uint64_t version = 1) {
  return signedObject(id, version);
}

SimNetwork::Options quiet(uint64_t seed) {
  quietNodeLogs();
  SimNetwork::Options o;
  o.seed = seed;
  return o;
}

// A network of n keyless nodes, every one seeded with all the others.
std::unique_ptr<SimNetwork> fullNetwork(uint32_t n, uint64_t seed) {
  auto net = std::make_unique<SimNetwork>(quiet(seed));
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  net->seedFully();
  return net;
}

// --------------------------------------------------------------- routing

TEST(EngineRouting, MessagesFollowTheRoutersToTheNodeThatServesTheirTarget) {
  // Full node texts, and node texts shaped as joined nodes' routing levels
  // in a larger overlay. Each message ends, exactly once, where the chain of next hops
  // of the routers ends; where two routers name each other (the next-hop
  // rule allows it) the time-to-live ends the message instead.
  struct Case {
    uint32_t nodes;
    size_t perCell;  // 0: full texts
  };
  for (const Case c : {Case{40, 0}, Case{400, 1}}) {
    SimNetwork net(quiet(11));
    for (uint32_t i = 0; i < c.nodes; ++i) net.addNode();
    if (c.perCell == 0) {
      net.seedFully();
    } else {
      net.seedRoutingLevels(c.perCell);
    }
    std::vector<Delivery> seen;
    recordDeliveries(net, kGet, seen);
    std::map<TBXOBJID, std::pair<uint32_t, std::optional<uint32_t>>> sent;  // from, end
    size_t looping = 0;
    for (int k = 0; k < 200; ++k) {
      const TBXOBJID target = net.random().id();
      const auto from = static_cast<uint32_t>(net.random().below(c.nodes));
      sent[target] = {from, routeEnd(net, from, target)};
      if (!sent[target].second) ++looping;
      ASSERT_TRUE(net.node(from).engine().send(systemMessage(net, kGet, target), false));
    }
    net.runUntilIdle();
    ASSERT_EQ(seen.size(), sent.size() - looping) << c.nodes << " nodes";
    std::set<TBXOBJID> once;
    for (const Delivery& d : seen) {
      const auto& [from, end] = sent.at(d.target);
      EXPECT_TRUE(once.insert(d.target).second);
      EXPECT_EQ(std::optional<uint32_t>(d.node), end);
      if (d.node != from) {
        EXPECT_EQ(d.sender, net.node(from).id()) << "the back trace names the origin";
      }
    }
    uint64_t ttlDrops = 0;
    for (uint32_t i = 0; i < c.nodes; ++i) ttlDrops += net.node(i).engine().statistics().nbrMessagesDroppedInPipe;
    EXPECT_EQ(ttlDrops, looping);
    EXPECT_EQ(net.stats().framesRefused, 0u);
    EXPECT_EQ(net.stats().dropped, 0u);
  }
}

TEST(EngineRouting, AFailedHopIsInvalidatedAndTheMessageTakesAnother) {
  auto net = fullNetwork(50, 5);
  std::vector<Delivery> seen;
  recordDeliveries(*net, kGet, seen);
  SimNode& sender = net->node(0);
  // A target whose first hop is a relay on the way, not the node serving it.
  TBXOBJID target;
  TBXOBJID hop;
  for (;;) {
    target = net->random().id();
    hop = sender.router().getNextHop(target);
    const auto end = routeEnd(*net, 0, target);
    if (!hop.isNull() && end && net->node(*end).id() != hop) break;
  }
  const uint32_t hopIndex = *net->find(hop);
  net->kill(hopIndex);

  ASSERT_TRUE(sender.engine().send(systemMessage(*net, kGet, target), false));
  net->runUntilIdle();

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::optional<uint32_t>(seen[0].node), routeEnd(*net, 0, target));
  EXPECT_GE(net->stats().sendFailures, 1u);
  // The dead hop is no longer alive for the sender and has left its routes.
  TBXIPv4 address;
  bool valid = true;
  ASSERT_TRUE(sender.store().getNodeInfo(hop, address, valid));
  EXPECT_FALSE(valid);
  EXPECT_NE(sender.router().getNextHop(target), hop);
  const TBXOBJID hole = sender.engine().getToReplace();
  EXPECT_TRUE(hole.isNull() || hole == hop);
}

TEST(EngineRouting, ANodeCutOffFromEveryHopHandlesTheMessageItself) {
  auto net = fullNetwork(12, 6);
  std::vector<Delivery> seen;
  recordDeliveries(*net, kGet, seen);
  std::vector<uint32_t> others;
  for (uint32_t i = 1; i < 12; ++i) others.push_back(i);
  net->partition({{0}, others});
  TBXOBJID target;
  do {
    target = net->random().id();
  } while (net->node(0).router().areWeTarget(target, TBXOBJID::Null));
  ASSERT_TRUE(net->node(0).engine().send(systemMessage(*net, kGet, target), false));
  net->runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node, 0u);
  EXPECT_GE(net->stats().sendFailures, 1u);
  EXPECT_EQ(net->stats().framesSent, 0u);
}

TEST(EngineRouting, APingWhoseHopFailsIsLostQuietly) {
  auto net = fullNetwork(6, 9);
  net->kill(3);
  auto ping = systemMessage(*net, kPing, net->node(3).id());
  ping->setFlags(ping->getFlags() | MSGFLAG_NONROUTABLE);
  ASSERT_TRUE(net->node(0).engine().send(std::move(ping), false));
  net->runUntilIdle();
  EXPECT_EQ(net->stats().sendFailures, 1u);
  EXPECT_EQ(net->stats().localDeliveries, 0u) << "a non-routable message is not retried";
  EXPECT_EQ(net->node(0).engine().statistics().nbrMessagesTrashed.load(), 0u);
}

// ----------------------------------------------------------- receive path

class EngineReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < 3; ++i) net.addNode(pooledKey(i));
    net.seedFully();
    recordDeliveries(net, kGet, seen);
  }

  // A GET from node `from` for `target` as node `from` would frame it.
  std::unique_ptr<TBXMessage> fromNode(uint32_t from, const TBXOBJID& target) {
    auto m = systemMessage(net, kGet, target);
    m->setSrc(net.node(from).id());
    m->setSrcPort(SimNode::kPort);
    return m;
  }

  SimNetwork net{quiet(3)};
  std::vector<Delivery> seen;
};

TEST_F(EngineReceive, TheFirstFrameOfALinkProvesItsHopAndLaterOnesNeedNot) {
  const TBXOBJID b = net.node(1).id();
  ASSERT_TRUE(net.node(0).engine().send(systemMessage(net, kGet, b), false));
  net.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(net.linkProved(0, 1));
  // The proved hop is recorded at the address its link comes from.
  TBXDirectoryObjectPtr known = net.node(1).store().get(net.node(0).id());
  auto* a = dynamic_cast<TBXNodeDirectoryObject*>(known.get());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->getAuthReceived());
  EXPECT_EQ(a->getIpInfos().address, net.node(0).address().address);

  // The same link, no proof: accepted from the proved hop.
  net.inject(0, 1, fromNode(0, b), false);
  net.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(net.stats().framesRefused, 0u);
}

TEST_F(EngineReceive, FramesWithoutAValidProofAreRefusedAndCloseTheLink) {
  const TBXOBJID b = net.node(1).id();
  struct Case {
    const char* why;
    uint32_t claimedSrc;  // the node the message names as its previous hop
    bool withProof;
  };
  for (const Case c : {Case{"no proof on a new link", 0, false},
                       Case{"a proof of another node's id", 2, true}}) {
    const uint64_t refused = net.stats().framesRefused;
    net.inject(0, 1, fromNode(c.claimedSrc, b), c.withProof);
    net.runUntilIdle();
    EXPECT_EQ(net.stats().framesRefused, refused + 1) << c.why;
    EXPECT_FALSE(net.linkProved(0, 1)) << c.why;
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(EngineReceive, MessagesAreCheckedBeforeTheyAreHandled) {
  const TBXOBJID b = net.node(1).id();
  struct Case {
    const char* why;
    std::function<void(TBXMessage&)> change;
    bool refused;
    uint8_t ttl;  // as handled
  };
  const Case cases[] = {
      {"a time-to-live past 63 is taken for damaged", [](TBXMessage& m) { m.setTTL(200); }, false,
       15},
      {"63 is kept", [](TBXMessage& m) { m.setTTL(63); }, false, 63},
      {"an answer without a back trace",
       [](TBXMessage& m) { m.setFlags(m.getFlags() | MSGFLAG_ANSWER); }, true, 0},
      {"no target", [](TBXMessage& m) { m.setTarget(TBXOBJID::Null); }, true, 0},
      {"its own previous hop as target",
       [this](TBXMessage& m) { m.setTarget(net.node(0).id()); }, true, 0},
  };
  for (const Case& c : cases) {
    seen.clear();
    const uint64_t refused = net.stats().framesRefused;
    auto m = fromNode(0, b);
    c.change(*m);
    net.inject(0, 1, std::move(m), true);
    net.runUntilIdle();
    EXPECT_EQ(net.stats().framesRefused, refused + (c.refused ? 1 : 0)) << c.why;
    if (c.refused) {
      EXPECT_TRUE(seen.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.why;
    EXPECT_EQ(seen[0].ttl, c.ttl) << c.why;
    EXPECT_EQ(seen[0].sender, net.node(0).id()) << "a back trace was started: " << c.why;
  }
}

// ------------------------------------------------------------- publishing

TEST(EnginePublish, AnObjectReachesTheNodesServingItsThreeReplicaIds) {
  auto net = fullNetwork(40, 21);
  std::vector<Delivery> seen;
  recordDeliveries(*net, kPublish, seen);
  SimNode& origin = net->node(4);
  const TBXOBJID id = net->random().id();
  auto object = makeObject(id);
  ASSERT_TRUE(origin.engine().publishObject(object.get(), false, TBXOBJID::Null));
  net->runUntilIdle();

  std::map<TBXOBJID, uint32_t> expected;  // replica id -> the node serving it
  for (uint32_t i = 0; i < TBXEngine::kReplicas; ++i) {
    const TBXOBJID rid = object->getObjId(i);
    if (origin.router().areWeTarget(rid, TBXOBJID::Null)) continue;  // served by the origin
    if (auto end = routeEnd(*net, 4, rid)) expected[rid] = *end;
  }
  ASSERT_FALSE(expected.empty());
  std::map<TBXOBJID, uint32_t> reached;
  for (const Delivery& d : seen) {
    EXPECT_EQ(d.objects, std::vector<TBXOBJID>{id});
    reached[d.target] = d.node;
  }
  EXPECT_EQ(reached, expected);
}

TEST(EnginePublish, ABatchReachesEveryReplicaInFewerMessages) {
  auto net = fullNetwork(30, 22);
  std::vector<Delivery> seen;
  recordDeliveries(*net, kPublish, seen);
  SimNode& origin = net->node(0);
  std::vector<TBXDirectoryObjectPtr> held;
  std::vector<TBXBaseDirectoryObject*> objects;
  for (int k = 0; k < 40; ++k) {
    held.push_back(makeObject(net->random().id()));
    objects.push_back(held.back().get());
  }
  ASSERT_TRUE(origin.engine().batchPublishObjects(objects, false));
  net->runUntilIdle();

  // (object, replica) -> the node serving that replica id.
  std::map<std::pair<TBXOBJID, uint32_t>, uint32_t> expected;
  for (TBXBaseDirectoryObject* o : objects) {
    for (uint32_t i = 0; i < TBXEngine::kReplicas; ++i) {
      const TBXOBJID rid = o->getObjId(i);
      if (origin.router().areWeTarget(rid, TBXOBJID::Null)) continue;
      if (auto end = routeEnd(*net, 0, rid)) expected[{o->getObjId(), i}] = *end;
    }
  }
  // A batch message travels by the replica id of its first object, the
  // others of the message sharing its next hop from the origin; with full
  // routes that hop is where each of them ends.
  std::map<std::pair<TBXOBJID, uint32_t>, uint32_t> reached;
  for (const Delivery& d : seen) {
    EXPECT_LE(d.objects.size(), TBXEngine::kBatchMaxObjects);
    for (const TBXOBJID& oid : d.objects) {
      for (uint32_t i = 0; i < TBXEngine::kReplicas; ++i) {
        auto it = expected.find({oid, i});
        if (it != expected.end() && it->second == d.node) reached[it->first] = d.node;
      }
    }
  }
  EXPECT_EQ(reached.size(), expected.size());
  EXPECT_LT(seen.size(), expected.size());
}

// ---------------------------------------------------------- object waits

class EngineObjectWait : public ::testing::Test {
 protected:
  void SetUp() override {
    net = fullNetwork(20, 31);
    recordDeliveries(*net, kGet, gets);
  }
  std::unique_ptr<SimNetwork> net;
  std::vector<Delivery> gets;
};

TEST_F(EngineObjectWait, AnUnansweredRequestEndsAtItsTimeOutOnTheVirtualClock) {
  const TBXOBJID id = net->random().id();
  std::optional<bool> result;
  int64_t endedAt = -1;
  const int64_t start = net->clock().micros();
  ASSERT_TRUE(net->node(0).engine().requestObject(id, 0, 30, [&](bool inStore) {
    result = inStore;
    endedAt = net->clock().micros();
  }));
  net->runFor(29s);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(net->node(0).engine().objectWaitCount(), 1u);
  net->runFor(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(endedAt - start, 30'000'000);
  EXPECT_EQ(net->node(0).engine().objectWaitCount(), 0u);
  // One GET per replica id went out and was handled where the id is served.
  std::set<TBXOBJID> targets;
  for (const Delivery& d : gets) targets.insert(d.target);
  EXPECT_EQ(targets, (std::set<TBXOBJID>{id, id.shiftLeft(1), id.shiftLeft(2)}));
}

TEST_F(EngineObjectWait, AnArrivalOrThreeRefusalsEndTheWaitEarly) {
  SimNode& asker = net->node(0);
  const TBXOBJID found = net->random().id();
  const TBXOBJID missing = net->random().id();
  // Stand-ins for the holders' answers: the first GET for `found` brings the
  // object; each GET for `missing` is refused.
  for (uint32_t i = 0; i < net->size(); ++i) {
    net->node(i).engine().onSystemCommand(kGet, [&](TBXMessage& m, bool& isTarget) {
      if (!isTarget) return;
      const TBXOBJID wanted = m.getNominalTarget();
      if (wanted == found && !asker.store().isPresent(found)) {
        auto object = makeObject(found);
        asker.store().add(object.get());
        asker.engine().objectArrived(found);
      } else if (wanted == missing) {
        asker.engine().objectNotFound(missing);
      }
    });
  }
  std::optional<bool> gotFound;
  std::optional<bool> gotMissing;
  asker.engine().requestObject(found, 0, 60, [&](bool in) { gotFound = in; });
  asker.engine().requestObject(missing, 0, 60, [&](bool in) { gotMissing = in; });
  EXPECT_TRUE(net->runUntil([&] { return gotFound && gotMissing; }, 5s));
  EXPECT_TRUE(gotFound.value_or(false));
  EXPECT_FALSE(gotMissing.value_or(true));
  EXPECT_LT(net->clock().micros(), 5'000'000);
}

TEST_F(EngineObjectWait, AStoredCopyAnswersAtOnceAndAStoppingEngineEndsEveryWait) {
  SimNode& asker = net->node(0);
  const TBXOBJID id = net->random().id();
  auto old = makeObject(id, 1);
  asker.store().add(old.get());
  std::optional<bool> stored;
  asker.engine().requestObject(id, 5, 60, [&](bool in) { stored = in; });
  EXPECT_EQ(stored, std::optional<bool>(true));

  std::optional<bool> pending;
  asker.engine().requestObject(net->random().id(), 0, 600, [&](bool in) { pending = in; });
  EXPECT_FALSE(pending.has_value());
  net->kill(0);
  EXPECT_EQ(pending, std::optional<bool>(false));
}

}  // namespace
