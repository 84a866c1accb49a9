// Liveness in the simulated overlay: PING and PONG with their relation bits
// and reports, PONGs taken only for the node their nonce was sent to, back
// pointers notified and released, and taken as hops where they fill a hole,
// GOING_OFFLINE replacing the leaving node,
// and a node that cannot be reached registering its shortcut with a relay.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "engine.h"
#include "join.h"
#include "keypool.h"
#include "liveness.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "rsapair.h"
#include "simcycle.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syschunk.h"
#include "syscommands.h"
#include "systemservice.h"
#include "support/logcapture.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

TBXLiveness& liveness(SimNetwork& net, uint32_t i) {
  return net.node(i).systemService().liveness();
}

bool backPointerAt(SimNetwork& net, uint32_t at, uint32_t whom) {
  return net.node(at).engine().backPointers().contains(net.node(whom).id());
}

// n joined nodes that all know each other as hops, joined `joinedFor` ago.
std::unique_ptr<SimNetwork> joined(uint32_t n, std::chrono::seconds joinedFor) {
  SimNetwork::Options o;
  o.seed = 5;
  auto net = std::make_unique<SimNetwork>(o);
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  net->seedFully();
  net->runFor(joinedFor);
  return net;
}

// Captures the command argument of every PONG reaching node `at`, then
// lets the liveness handler act on it.
struct PongWatch {
  PongWatch(SimNetwork& net, uint32_t at) {
    TBXLiveness& l = liveness(net, at);
    net.node(at).engine().onSystemCommand(TBXSERVICE_SYSTEM1_CMD_PONG,
                                          [this, &l](TBXMessage& m, bool& isTarget) {
                                            reports.push_back(m.getCommandArg());
                                            l.handlePong(m, isTarget);
                                          });
  }
  std::vector<uint32_t> reports;
};

TEST(Liveness, PingRelationBitsAndPongReports) {
  struct Case {
    const char* name;
    std::chrono::seconds joinedFor;
    bool pingedInitialised;
    bool pingerKeepsBackPointer;
    bool pingedUsesPinger;
    uint32_t report;
    bool pingerKeepsHop;
    bool pingerKeepsBackPointerAfter;
    bool pingedRecordsPinger;
  };
  const Case cases[] = {
      {"joined 100 s ago: no relation is claimed", 100s, false, true, true, 0, true, true, false},
      {"joined 300 s ago: the pinged node records its back pointer", 300s, true, false, true, 0,
       true, false, true},
      {"the pinged node has no routes: the pinger lets it go", 300s, false, true, true, 1, false,
       false, false},
      {"the pinged node does not use the pinger", 300s, true, true, false, 2, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = joined(2, c.joinedFor);
    if (!c.pingedInitialised) net->node(1).router().setInitComplete(false);
    if (c.pingerKeepsBackPointer) net->node(0).engine().backPointers().add(net->node(1).id());
    if (!c.pingedUsesPinger) net->node(1).router().markHopAsFailed(net->node(0).id(), true);
    PongWatch watch(*net, 0);
    ASSERT_TRUE(liveness(*net, 0).sendPing(net->node(1).id()));
    ASSERT_TRUE(net->runUntil([&] { return !watch.reports.empty(); }, 5s));
    net->runFor(1s);
    EXPECT_EQ(watch.reports.front(), c.report);
    EXPECT_EQ(net->node(0).router().isHopPresent(net->node(1).id()), c.pingerKeepsHop);
    EXPECT_EQ(backPointerAt(*net, 0, 1), c.pingerKeepsBackPointerAfter);
    EXPECT_EQ(backPointerAt(*net, 1, 0), c.pingedRecordsPinger);
    EXPECT_TRUE(holdsValid(*net, 0, 1));
  }
}

// A PONG built by hand from node `from` to node 0.
std::unique_ptr<TBXMessage> pong(SimNetwork& net, uint32_t from, const TBXOBJID& nonce,
                                 const TBXOBJID& named) {
  auto m = tbxSystemMessage(net.clock(), TBXSERVICE_SYSTEM1_CMD_PONG, net.node(0).id(),
                            MSGFLAG_NONROUTABLE | MSGFLAG_ANSWER);
  m->setNominalTarget(named);
  auto auth = std::make_unique<TBXAuthChunk>();
  auth->authId = nonce;
  m->addChunk(std::move(auth));
  m->addBackTrace(net.node(0).id(), net.node(0).engine().sessionKey());
  m->setSrc(net.node(from).id());
  m->setSrcPort(SimNode::kPort);
  return m;
}

TEST(Liveness, APongCountsOnlyForTheNodeItsNonceWasSentToAndOnlyOnce) {
  auto net = joined(3, 10s);
  TBXEngine& pinger = net->node(0).engine();
  // Opens the link from node 2 on which its PONGs then come.
  ASSERT_TRUE(liveness(*net, 2).sendPing(net->node(0).id()));
  net->runFor(1s);
  // Node 2 is down as far as node 0 knows.
  {
    TBXDirectoryObjectPtr o = net->node(0).store().get(net->node(2).id());
    auto* n = dynamic_cast<TBXNodeDirectoryObject*>(o.get());
    ASSERT_NE(n, nullptr);
    n->setValid(false);
  }
  // A ping to node 1 whose answer never comes: the link to it is cut.
  net->partition({{0, 2}, {1}});
  ASSERT_TRUE(liveness(*net, 0).sendPing(net->node(1).id()));
  net->runFor(1s);
  TBXOBJID nonce;
  for (const auto& [value, p] : pinger.pendingNonces().snapshot()) {
    if (p.kind == TBXEngine::NonceKind::ping) nonce = value;
  }
  ASSERT_FALSE(nonce.isNull());
  net->heal();

  // Node 2 answers with node 1's nonce, naming itself: refused, it stays down.
  net->inject(2, 0, pong(*net, 2, nonce, net->node(2).id()), false);
  net->runFor(1s);
  EXPECT_FALSE(holdsValid(*net, 0, 2));
  EXPECT_TRUE(pinger.pendingNonces().holds(nonce, TBXEngine::NonceKind::ping));

  // The same nonce naming node 1, whoever brings it (a relay does for a
  // node in BIDIR mode): taken, once. The failed ping took node 1 out of
  // the cells; the PONG puts it back.
  const TBXOBJID one = net->node(1).id();
  ASSERT_NE(net->node(0).router().getNextHop(one), one);
  net->inject(2, 0, pong(*net, 2, nonce, one), false);
  net->runFor(1s);
  EXPECT_FALSE(pinger.pendingNonces().holds(nonce, TBXEngine::NonceKind::ping));
  EXPECT_TRUE(holdsValid(*net, 0, 1));
  EXPECT_EQ(net->node(0).router().getNextHop(one), one) << "hop reintegrated";
  net->node(0).router().markHopAsFailed(one, false);
  net->inject(2, 0, pong(*net, 2, nonce, one), false);
  net->runFor(1s);
  EXPECT_NE(net->node(0).router().getNextHop(one), one)
      << "a second PONG with the same nonce changes nothing";
}

TEST(Liveness, BackPointersAreNotifiedAndReleased) {
  auto net = joined(3, 10s);
  liveness(*net, 0).sendBackPointerNotify(net->node(1).id());
  ASSERT_TRUE(net->runUntil([&] { return backPointerAt(*net, 1, 0); }, 2s));
  // A release leaves only for a node that is no longer a hop.
  net->node(0).router().markHopAsFailed(net->node(1).id(), true);
  liveness(*net, 0).sendBackPointerRelease(net->node(1).id());
  ASSERT_TRUE(net->runUntil([&] { return !backPointerAt(*net, 1, 0); }, 2s));

  // Not to a node in join.
  auto m = std::make_shared<TBXAckMCast>(net->node(0).engine(), net->node(2).id(),
                                         net->node(0).id(), TBXOBJID(), 0, 90);
  net->node(0).systemService().joinMCasts.add(net->node(2).id(), m);
  net->node(2).engine().backPointers().add(net->node(0).id());
  net->node(0).router().markHopAsFailed(net->node(2).id(), true);
  liveness(*net, 0).sendBackPointerRelease(net->node(2).id());
  net->runFor(2s);
  EXPECT_TRUE(backPointerAt(*net, 2, 0));
}

// A receiver and two nodes of one column of its level 0 (their ids share
// their first byte, which differs from the receiver's); the other nodes the
// search made are stopped. The two know only the receiver.
struct ColumnOfTwo {
  std::unique_ptr<SimNetwork> net;
  uint32_t receiver = 0;
  uint32_t first = 0;
  uint32_t second = 0;
};

ColumnOfTwo columnOfTwo() {
  ColumnOfTwo c;
  SimNetwork::Options o;
  o.seed = 11;
  c.net = std::make_unique<SimNetwork>(o);
  SimNetwork& net = *c.net;
  c.receiver = net.addNode();
  std::map<uint8_t, uint32_t> byFirstByte;
  for (;;) {
    const uint32_t i = net.addNode();
    const uint8_t b = net.node(i).id()[0];
    if (b == net.node(c.receiver).id()[0]) continue;
    auto [at, fresh] = byFirstByte.emplace(b, i);
    if (!fresh) {
      c.first = at->second;
      c.second = i;
      break;
    }
  }
  for (uint32_t i = 0; i < net.size(); ++i) {
    if (i != c.receiver && i != c.first && i != c.second) net.kill(i);
  }
  net.node(c.first).engine().seedRoutes(net.nodeText({c.receiver}));
  net.node(c.second).engine().seedRoutes(net.nodeText({c.receiver}));
  return c;
}

// An id that only `of` can be the target of among these nodes.
TBXOBJID besides(const TBXOBJID& of) {
  TBXOBJID id = of;
  id[19] = uint8_t(id[19] ^ 0x01);
  return id;
}

bool routesTo(SimNetwork& net, uint32_t at, const TBXOBJID& whom) {
  return net.node(at).router().getNextHop(besides(whom)) == whom;
}

// A node that takes this one as a hop (BP_NOTIFY) and would fill an empty
// cell is taken as a hop in turn, and told so.
TEST(Liveness, ANodeThatNotifiesItUsesThisOneFillsAnEmptyCell) {
  struct Case {
    const char* name;
    bool cellHeld;  // the other node of the column is already a hop
    bool receiverJoined;
    bool passedOn;  // the notice names the first node, over the second's link
    bool taken;
  };
  const Case cases[] = {
      {"its cell is empty", false, true, false, true},
      {"its cell is held", true, true, false, false},
      {"the receiver has not joined", false, false, false, false},
      {"the notice came over another node's link", false, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ColumnOfTwo c = columnOfTwo();
    SimNetwork& net = *c.net;
    TBXStandardRouter& router = net.node(c.receiver).router();
    if (k.cellHeld) net.node(c.receiver).engine().seedRoutes(net.nodeText({c.first}));
    if (!k.receiverJoined) router.setInitComplete(false);

    const uint32_t notifier = k.passedOn ? c.first : c.second;
    if (k.passedOn) {
      // Opens the second node's link, on which the notice then comes.
      ASSERT_TRUE(liveness(net, c.second).sendPing(net.node(c.receiver).id()));
      net.runFor(1s);
      auto m = tbxSystemMessage(net.clock(), TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY,
                                net.node(c.receiver).id(), MSGFLAG_NONROUTABLE);
      m->addBackTrace(net.node(c.first).id(), net.node(c.first).engine().sessionKey());
      m->setSrc(net.node(c.second).id());
      m->setSrcPort(SimNode::kPort);
      net.inject(c.second, c.receiver, std::move(m), false);
    } else {
      liveness(net, c.second).sendBackPointerNotify(net.node(c.receiver).id());
    }
    ASSERT_TRUE(net.runUntil([&] { return backPointerAt(net, c.receiver, notifier); }, 10s));
    net.runFor(2s);
    EXPECT_EQ(router.isHopPresent(net.node(notifier).id()), k.taken);
    EXPECT_EQ(routesTo(net, c.receiver, net.node(notifier).id()), k.taken);
    // Told in turn, so that its going offline reaches the receiver.
    EXPECT_EQ(backPointerAt(net, notifier, c.receiver), k.taken);
  }
}

// The failure such notices left: a newcomer notified a node whose cell for it
// was held; the holder left, nobody else of the column was known, and the
// node took the column's ids for its own while the newcomer claimed them
// too. Asking the newcomer to rejoin brings it back only when this node's
// root happens to know it (and not at all within 600 s of the join). The
// store scan now takes such a back pointer as a hop once it is known alive.
TEST(Liveness, ABackPointerKeptOutWhileItsCellWasHeldFillsItOnceTheHolderLeaves) {
  ColumnOfTwo c = columnOfTwo();
  SimNetwork& net = *c.net;
  TBXStandardRouter& router = net.node(c.receiver).router();
  const TBXOBJID first = net.node(c.first).id();
  const TBXOBJID second = net.node(c.second).id();
  net.node(c.receiver).engine().seedRoutes(net.nodeText({c.first}));
  liveness(net, c.second).sendBackPointerNotify(net.node(c.receiver).id());
  ASSERT_TRUE(net.runUntil([&] { return backPointerAt(net, c.receiver, c.second); }, 10s));
  ASSERT_FALSE(router.isHopPresent(second));

  // The holder leaves cleanly.
  net.node(c.first).engine().backPointers().add(net.node(c.receiver).id());
  liveness(net, c.first).sendGoingOfflineNotify();
  ASSERT_TRUE(net.runUntil([&] { return !router.isHopPresent(first); }, 10s));
  net.kill(c.first);
  EXPECT_TRUE(router.areWeTarget(besides(second), TBXOBJID::Null)) << "the split claim";

  net.node(c.receiver).engine().setJoined();
  startMaintenance(net, c.receiver);
  EXPECT_TRUE(net.runUntil([&] { return routesTo(net, c.receiver, second); }, 10min));
  EXPECT_FALSE(router.areWeTarget(besides(second), TBXOBJID::Null));
  EXPECT_TRUE(net.runUntil([&] { return backPointerAt(net, c.second, c.receiver); }, 10s));
}

// A PING is its sender's sign of life for the node it reaches, as a PONG
// would be: two nodes that know each other keep one ping schedule between
// them, whichever pings first, rather than one each. Where every node knows
// every other, the two would double all of the overlay's liveness traffic.
TEST(Liveness, TwoNodesThatKnowEachOtherShareOnePingScheduleBetweenThem) {
  auto net = joined(2, 10s);
  for (uint32_t i = 0; i < 2; ++i) {
    net->node(i).engine().setJoined();
    startMaintenance(*net, i);
  }
  // Each has once had an answer from the other.
  ASSERT_TRUE(net->runUntil([&] { return holdsValid(*net, 0, 1) && holdsValid(*net, 1, 0); }, 10min));
  auto pingsSent = [&net] {
    const auto& sent = net->stats().framesByCommand;
    auto it = sent.find(TBXSERVICE_SYSTEM1_CMD_PING);
    return it == sent.end() ? uint64_t(0) : it->second;
  };
  const uint64_t pingsBefore = pingsSent();
  constexpr int64_t kSpan = 4 * 3600;
  bool alwaysValid = true;
  for (int64_t t = 0; t < kSpan; t += 60) {
    net->runFor(60s);
    alwaysValid = alwaysValid && holdsValid(*net, 0, 1) && holdsValid(*net, 1, 0);
  }
  const uint64_t pings = pingsSent() - pingsBefore;
  // A ping goes out after more than 240 s without a word from the other side,
  // at the next of either node's scans (every 160 s, a few seconds late at
  // most): one schedule gives one ping per 240 to ~405 s; two would give at
  // least one per 203 s.
  EXPECT_LE(pings, uint64_t(kSpan / 240));
  EXPECT_GE(pings, uint64_t(kSpan / 405));
  EXPECT_TRUE(alwaysValid);
}

TEST(Liveness, GoingOfflineHandsOverTheSharedLevelsAndPeersDropTheNode) {
  auto net = joined(12, 10s);
  // Node 0 leaves; every other node uses it as a hop and is its back pointer,
  // while node 0 itself no longer routes through them.
  for (uint32_t i = 1; i < 12; ++i) {
    net->node(0).engine().backPointers().add(net->node(i).id());
    net->node(i).engine().backPointers().remove(net->node(0).id());
  }
  {
    tbxtest::LogCapture log;
    EXPECT_EQ(liveness(*net, 0).sendGoingOfflineNotify(), 11u);
    net->runFor(2s);
    for (uint32_t i = 1; i < 12; ++i) {
      EXPECT_FALSE(net->node(i).router().isHopPresent(net->node(0).id())) << "node " << i;
      EXPECT_FALSE(backPointerAt(*net, i, 0)) << "node " << i;
    }
    EXPECT_EQ(log.count(LM_CRITICAL, "without being a known BP"), 0u)
        << "the notice is for the nodes that route through the leaving one";
  }
  {
    // Now a stranger to them all: neither their hop nor their back pointer.
    tbxtest::LogCapture log;
    EXPECT_EQ(liveness(*net, 0).sendGoingOfflineNotify(), 11u);
    net->runFor(2s);
    EXPECT_EQ(log.count(LM_CRITICAL, "without being a known BP"), 11u);
  }

  // What each back pointer is handed: the levels below the prefix it shares
  // with the leaving node, nothing when they differ in the first byte.
  const TBXOBJID self = net->node(0).id();
  TBXOBJID near = self;  // shares 3 bytes
  near[3] = uint8_t(self[3] ^ 0x80);
  TBXOBJID far = self;
  far[0] = uint8_t(self[0] ^ 0x80);
  {
    TBXEngine& e = net->node(0).engine();
    e.backPointers().clear();
    e.backPointers().add(near);
    e.backPointers().add(far);
  }
  std::map<TBXOBJID, size_t> handed;
  liveness(*net, 0).sendGoingOfflineNotify([&](std::unique_ptr<TBXMessage> m) {
    auto* routes = dynamic_cast<TBXRouteXFRChunk*>(m->getChunk("TBXRouteXFRChunk"));
    handed[m->getTarget()] = routes ? routes->routes().entries().size() : 999;
    return true;
  });
  EXPECT_EQ(handed[far], 0u);
  EXPECT_EQ(handed[near], 11u) << "every node of levels 2 to 0";
}

// A node nobody can connect to works in BIDIR mode: it pings the nodes it
// knows (their answers come back over its own links), takes relays among
// them, registers its shortcut and joins through them; nodes on the route to
// its id learn which relay reaches it, and another node's PING reaches it and
// is answered through the relay.
TEST(Liveness, AnUnreachableNodeRegistersItsShortcutAndIsReachedThroughItsRelay) {
  auto net = joined(16, 10s);
  // Its registration is signed: it needs a key of its own.
  const uint32_t b = net->addNode(pooledKey(0));
  SimNode& hidden = net->node(b);
  hidden.router().clear();
  hidden.setBidirMode(true);
  net->setUnreachable(b, true);
  hidden.engine().addNodeText(net->nodeText({1, 2, 3}));
  EXPECT_EQ(liveness(*net, b).pingStep(), 3u);
  ASSERT_TRUE(net->runUntil([&] { return holdsValid(*net, b, 1) && holdsValid(*net, b, 2); }, 5s));

  // The relay upkeep of the maintenance cycles, until the node has joined.
  for (int cycle = 0; cycle < 10 && !hidden.router().initComplete(); ++cycle) {
    EXPECT_GT(liveness(*net, b).relayStep(), 0u);
    net->runFor(40s);
  }
  ASSERT_TRUE(hidden.router().initComplete());
  const TBXOBJID id = hidden.id();
  const TBXEngine::IdSet relays = hidden.engine().relays().snapshot();
  ASSERT_FALSE(relays.empty());

  // The node the route to the hidden node's id ends at (leaving it out)
  // knows through which relay it is reached.
  std::optional<uint32_t> end;
  for (uint32_t i = 0; i < 16 && !end; ++i) {
    if (net->node(i).router().areWeTarget(id, id)) end = i;
  }
  ASSERT_TRUE(end);
  const std::optional<TBXOBJID> relay = net->node(*end).engine().shortcuts().relayOf(id);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relays.count(*relay), 1u);

  // A PING from a node that is not a relay comes back through the relay and
  // is taken.
  uint32_t pinger = 0;
  while (relays.count(net->node(pinger).id()) != 0) ++pinger;
  if (!net->node(pinger).store().isPresent(id)) {
    net->node(pinger).engine().addNodeText(net->nodeText({b}));
  }
  {
    TBXDirectoryObjectPtr o = net->node(pinger).store().get(id);
    if (auto* n = dynamic_cast<TBXNodeDirectoryObject*>(o.get())) n->setValid(false);
  }
  const uint64_t refusedBefore = net->stats().framesRefused;
  ASSERT_TRUE(liveness(*net, pinger).sendPing(id));
  EXPECT_TRUE(net->runUntil([&] { return holdsValid(*net, pinger, b); }, 10s));
  EXPECT_EQ(net->stats().framesRefused, refusedBefore);
}

// A registration whose key is not the sender's changes nothing, and goes on.
TEST(Liveness, AShortcutRegistrationMustBeSignedByTheRelayedNode) {
  auto net = joined(4, 10s);
  const TBXOBJID relay = net->node(1).id();
  const TBXOBJID claimed = net->node(2).id();
  auto m = tbxSystemMessage(net->clock(), TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, claimed,
                            MSGFLAG_SIGNED);
  m->setNominalTarget(relay);
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setEmitter(claimed);
  hello->setEmitterIPv4(net->node(1).address());
  m->addChunk(std::move(hello));
  m->addBackTrace(claimed, net->node(2).engine().sessionKey());
  ASSERT_TRUE(m->signServiceChunk(signingKey()));  // not node 2's key
  m->setSrc(net->node(0).id());
  m->setSrcPort(SimNode::kPort);
  ASSERT_TRUE(liveness(*net, 0).sendPing(net->node(3).id()));  // opens the link
  net->runFor(1s);
  net->inject(0, 3, std::move(m), false);
  net->runFor(2s);
  EXPECT_FALSE(net->node(3).engine().shortcuts().relayOf(claimed));
}

}  // namespace
