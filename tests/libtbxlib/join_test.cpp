// Joining in the simulated overlay: the HELLO's pace, a lone joined node
// answering at once, refusals between nodes that have not joined, HELLOs and
// HELLOACKs that are refused, and an incremental HELLOACK.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "ackmcast.h"
#include "engine.h"
#include "join.h"
#include "liveness.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "scenario.h"
#include "simcycle.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syschunk.h"
#include "syscommands.h"
#include "systemservice.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

// Nodes that start without having joined; node 0 is then made the joined
// seed, and every other node knows it (not yet as alive).
std::unique_ptr<SimNetwork> unjoined(uint32_t n, uint64_t seed = 7) {
  SimNetwork::Options o;
  o.seed = seed;
  o.joined = false;
  auto net = std::make_unique<SimNetwork>(o);
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  net->node(0).engine().setJoined();
  for (uint32_t i = 1; i < n; ++i) net->node(i).engine().addNodeText(net->nodeText({0}));
  return net;
}

TBXJoin& join(SimNetwork& net, uint32_t i) { return net.node(i).systemService().join(); }
TBXLiveness& liveness(SimNetwork& net, uint32_t i) {
  return net.node(i).systemService().liveness();
}

// Node `from` pings `to` and the answer comes back.
void makeAlive(SimNetwork& net, uint32_t from, uint32_t to) {
  ASSERT_TRUE(liveness(net, from).sendPing(net.node(to).id()));
  ASSERT_TRUE(net.runUntil([&] { return holdsValid(net, from, to); }, 5s));
}

std::unique_ptr<TBXMessage> helloAck(SimNetwork& net, uint32_t from, uint32_t to,
                                     const TBXOBJID& nonce, const TBXOBJID& emitter) {
  auto m = tbxSystemMessage(net.clock(), TBXSERVICE_SYSTEM1_CMD_HELLOACK, net.node(to).id(),
                            MSGFLAG_NONROUTABLE);
  auto routes = std::make_unique<TBXRouteXFRChunk>();
  TBXObjectStoreRouterAdapter store(net.node(from).store());
  routes->getFromRouterAndStore(19, net.node(from).router(), store);
  m->addChunk(std::move(routes));
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setEmitter(emitter);
  m->addChunk(std::move(hello));
  auto auth = std::make_unique<TBXAuthChunk>();
  auth->authId = nonce;
  m->addChunk(std::move(auth));
  m->setSrc(net.node(from).id());
  m->setSrcPort(SimNode::kPort);
  return m;
}

// The value of the one pending nonce of the given kind at node i.
TBXOBJID pendingNonce(SimNetwork& net, uint32_t i, TBXEngine::NonceKind kind) {
  TBXEngine& e = net.node(i).engine();
  for (const auto& [value, p] : e.pendingNonces().snapshot()) {
    if (p.kind == kind) return value;
  }
  return TBXOBJID::Null;
}

// A node from 2 on that, placed in the seed's routes, leaves the seed the
// join root of node 1; 0 when none does. The nodes tried before it are
// known to the seed but not in its routes.
uint32_t hopLeavingTheSeedRoot(SimNetwork& net) {
  const TBXOBJID newcomer = net.node(1).id();
  for (uint32_t k = 2; k < net.size(); ++k) {
    net.node(0).engine().addNodeText(net.nodeText({k}));
    net.node(0).router().addHop(net.node(k).id());
    if (net.node(0).router().areWeTarget(newcomer, newcomer)) return k;
    net.node(0).router().markHopAsFailed(net.node(k).id(), true);
  }
  return 0;
}

TEST(Join, AtMostOneHelloPerIntervalWithoutForce) {
  auto net = unjoined(2);
  const TBXOBJID seed = net->node(0).id();
  EXPECT_TRUE(join(*net, 1).sendHello2(false, seed, TBXOBJID::Null));
  net->runFor(99s);
  EXPECT_FALSE(join(*net, 1).sendHello2(false, seed, TBXOBJID::Null));
  EXPECT_TRUE(join(*net, 1).sendHello2(true, seed, TBXOBJID::Null)) << "force passes";
  net->runFor(100s);
  EXPECT_TRUE(join(*net, 1).sendHello2(false, seed, TBXOBJID::Null));
}

TEST(Join, NoHelloWithoutALiveGatewayAndTheRouterStays) {
  auto net = unjoined(3);
  net->node(1).router().addHop(net->node(2).id());
  for (int cycle = 0; cycle < 5; ++cycle) {
    EXPECT_FALSE(join(*net, 1).joinStep());
    net->runFor(101s);
  }
  EXPECT_TRUE(net->node(1).router().isHopPresent(net->node(2).id()));
  // Nor does a HELLO that never left leave a nonce waiting for its answer.
  EXPECT_TRUE(net->node(1).engine().pendingNonces().empty());
}

TEST(Join, ALoneJoinedNodeAnswersAtOnceWithItsRoutes) {
  auto net = unjoined(2);
  makeAlive(*net, 1, 0);
  const int64_t start = net->clock().micros();
  ASSERT_TRUE(join(*net, 1).joinStep());
  ASSERT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); }, 2s));
  // One round trip: HELLO out, HELLOACK back, no multicast waited for.
  EXPECT_LE(net->clock().micros() - start, 100'000);
  EXPECT_TRUE(net->node(0).router().isHopPresent(net->node(1).id()));
  EXPECT_TRUE(net->node(1).router().isHopPresent(net->node(0).id()));
  EXPECT_EQ(net->node(0).systemService().joinMCasts.size(), 0u);
  // The newcomer told its new hop that it uses it.
  net->runFor(1s);
  EXPECT_TRUE(net->node(0).engine().backPointers().contains(net->node(1).id()));
}

TEST(Join, HellosRouteToTheJoinRootAndEveryNodeEndsJoined) {
  auto net = unjoined(30, 11);
  for (uint32_t i = 1; i < 30; ++i) {
    makeAlive(*net, i, 0);
    ASSERT_TRUE(join(*net, i).joinStep());
    ASSERT_TRUE(net->runUntil([&] { return net->node(i).router().initComplete(); }, 30s))
        << "node " << i;
  }
  // Each joined node is a hop of at least one other.
  for (uint32_t i = 1; i < 30; ++i) {
    bool used = false;
    for (uint32_t j = 0; j < 30 && !used; ++j) {
      used = j != i && net->node(j).router().isHopPresent(net->node(i).id());
    }
    EXPECT_TRUE(used) << "node " << i;
  }
}

TEST(Join, NodesThatHaveNotJoinedRefuseEachOtherBrieflyNotForever) {
  auto net = unjoined(3);
  // Node 2 has not joined: nodes 1 and 2 only know each other.
  net->node(1).store().remove(net->node(0).id());
  net->node(1).engine().addNodeText(net->nodeText({2}));
  net->node(2).engine().addNodeText(net->nodeText({1}));
  makeAlive(*net, 1, 2);
  makeAlive(*net, 2, 1);
  const uint64_t before = net->stats().framesDelivered;
  ASSERT_TRUE(join(*net, 1).joinStep());
  net->runFor(60s);
  EXPECT_FALSE(net->node(1).router().initComplete());
  EXPECT_FALSE(net->node(2).router().initComplete());
  // The first HELLO and its refusal, then one forced HELLO and its refusal;
  // the next refusal falls within the pause and ends the exchange.
  const uint64_t frames = net->stats().framesDelivered - before;
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 4u);
  EXPECT_EQ(net->pendingEvents(), 0u);
}

TEST(Join, AHelloWhoseEmitterIsNotItsSenderEnds) {
  auto net = unjoined(3);
  makeAlive(*net, 1, 0);
  auto m = tbxSystemMessage(net->clock(), TBXSERVICE_SYSTEM1_CMD_HELLO, net->node(0).id(),
                            MSGFLAG_NONROUTABLE);
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setRank(0);
  hello->setEmitter(net->node(2).id());  // not the sender
  hello->setEmitterIPv4(net->node(2).address());
  m->addChunk(std::move(hello));
  m->addChunk(std::make_unique<TBXAuthChunk>());
  m->setSrc(net->node(1).id());
  m->setSrcPort(SimNode::kPort);
  net->inject(1, 0, std::move(m), false);
  net->runFor(5s);
  EXPECT_FALSE(net->node(0).router().isHopPresent(net->node(2).id()));
  EXPECT_FALSE(net->node(0).store().isPresent(net->node(2).id()));
  EXPECT_FALSE(net->node(2).router().initComplete());
}

TEST(Join, HelloAcksAreTakenOnlyForAPendingHelloNonce) {
  auto net = unjoined(3);
  makeAlive(*net, 1, 0);  // leaves no ping nonce behind: the PONG consumed it
  liveness(*net, 1).sendPing(net->node(2).id());  // a ping nonce, never answered
  const TBXOBJID pingNonce = pendingNonce(*net, 1, TBXEngine::NonceKind::ping);
  ASSERT_FALSE(pingNonce.isNull());
  const TBXOBJID seed = net->node(0).id();

  // An unknown value, a ping nonce, and a HELLOACK from a node about another.
  net->inject(0, 1, helloAck(*net, 0, 1, net->random().id(), seed), false);
  net->inject(0, 1, helloAck(*net, 0, 1, pingNonce, seed), false);
  ASSERT_TRUE(join(*net, 1).sendHello2(true, net->node(2).id(), TBXOBJID::Null));
  const TBXOBJID helloNonce = pendingNonce(*net, 1, TBXEngine::NonceKind::hello);
  net->inject(0, 1, helloAck(*net, 0, 1, helloNonce, net->node(2).id()), false);
  net->runFor(2s);
  EXPECT_FALSE(net->node(1).router().initComplete());

  net->inject(0, 1, helloAck(*net, 0, 1, helloNonce, seed), false);
  ASSERT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); }, 2s));
}

TEST(Join, ASecondHelloAckOfTheSameJoinMergesItsRoutes) {
  auto net = unjoined(4);
  makeAlive(*net, 1, 0);
  ASSERT_TRUE(join(*net, 1).joinStep());
  ASSERT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); }, 2s));
  const TBXOBJID nonce = pendingNonce(*net, 1, TBXEngine::NonceKind::hello);
  ASSERT_FALSE(nonce.isNull());
  // Node 3 knows node 2, which node 1 has never heard of.
  net->node(3).engine().setJoined();
  net->node(3).engine().addNodeText(net->nodeText({0, 1, 2}));
  net->node(3).router().addHop(net->node(2).id());
  makeAlive(*net, 3, 1);  // opens the link the HELLOACK then takes
  ASSERT_FALSE(net->node(1).router().isHopPresent(net->node(2).id()));
  net->inject(3, 1, helloAck(*net, 3, 1, nonce, net->node(3).id()), false);
  ASSERT_TRUE(net->runUntil(
      [&] { return net->node(1).router().isHopPresent(net->node(2).id()); }, 2s));
  EXPECT_TRUE(net->node(1).router().isHopPresent(net->node(3).id()));
  EXPECT_TRUE(net->node(1).router().initComplete());
}

TEST(Join, ARejoinWaitsTenMinutesAfterTheJoinAndSkipsANodeInJoin) {
  auto net = unjoined(3);
  TBXEngine& e = net->node(0).engine();
  const TBXOBJID other = net->node(1).id();
  const TBXOBJID joining = net->node(2).id();
  const int64_t before = join(*net, 0).lastHelloTime();
  join(*net, 0).sendRejoin(other);
  EXPECT_EQ(join(*net, 0).lastHelloTime(), before) << "joined just now";
  net->runFor(601s);
  net->node(0).systemService().joinMCasts.add(
      joining, std::make_shared<TBXAckMCast>(e, joining, e.id(), TBXOBJID(), 0, 90));
  join(*net, 0).sendRejoin(joining);
  EXPECT_EQ(join(*net, 0).lastHelloTime(), before) << "in join";
  join(*net, 0).sendRejoin(other);
  EXPECT_EQ(join(*net, 0).lastHelloTime(), net->clock().now());
}

// While the answers teach nothing, rejoin requests slow down: a few at the
// hello interval, then each wait twice the last, up to an hour. A root that
// knows no new node was otherwise asked again every hello interval, each
// time at the cost of a multicast over its prefix group. An answer with a
// new hop brings the pace back.
TEST(Join, RejoinRequestsBackOffUntilAnAnswerTeachesANewHop) {
  auto net = unjoined(2);
  TBXEngine& e = net->node(0).engine();
  // Node 1 has not joined: it refuses each HELLO, and no answer teaches.
  const TBXOBJID other = net->node(1).id();
  net->runFor(601s);
  auto rejoin = [&] {
    const int64_t before = join(*net, 0).lastHelloTime();
    join(*net, 0).sendRejoin(other);
    return join(*net, 0).lastHelloTime() != before;
  };

  std::vector<int64_t> sent;
  for (const int64_t end = net->clock().now() + 5 * 3600; net->clock().now() < end; net->runFor(10s)) {
    if (rejoin()) sent.push_back(net->clock().now());
  }
  static_assert(TBXJoin::kRejoinsBeforeBackoff == 4);
  const int64_t waits[] = {100, 100, 100, 100, 200, 400, 800, 1600, 3200, 3600, 3600};
  ASSERT_GE(sent.size(), std::size(waits) + 1);
  for (size_t k = 0; k < std::size(waits); ++k) {
    const int64_t gap = sent[k + 1] - sent[k];
    EXPECT_GE(gap, waits[k]) << "request " << k + 1;
    EXPECT_LE(gap, waits[k] + 10) << "request " << k + 1;
  }

  // An answer to a HELLO of node 0 (here, to one whose nonce is still
  // pending) with a node new to it, then the same answer again.
  while (!rejoin()) net->runFor(10s);
  net->runFor(110s);
  const TBXOBJID nonce = net->random().id();
  e.pendingNonces().add(nonce, {TBXEngine::NonceKind::hello, TBXOBJID(), net->clock().now()});
  const TBXOBJID stranger = net->random().id();
  auto answer = [&] {
    auto ack = helloAck(*net, 1, 0, nonce, other);
    auto* routes = dynamic_cast<TBXRouteXFRChunk*>(ack->getChunk("TBXRouteXFRChunk"));
    routes->routes().entries()[stranger] = TBXIPv4(0x7F000009, SimNode::kPort);
    net->inject(1, 0, std::move(ack), false);
    net->runUntilIdle();
  };
  makeAlive(*net, 1, 0);
  answer();
  ASSERT_TRUE(net->node(0).router().isHopPresent(stranger));
  EXPECT_TRUE(rejoin()) << "taught a new hop: no wait";
  // Nothing new in the answers from now on: the hello interval's pace for a
  // few requests, then the wait doubles again.
  answer();
  for (uint32_t k = 1; k <= TBXJoin::kRejoinsBeforeBackoff; ++k) {
    net->runFor(110s);
    EXPECT_TRUE(rejoin()) << "request " << k;
  }
  net->runFor(110s);
  EXPECT_FALSE(rejoin());
  net->runFor(100s);
  EXPECT_TRUE(rejoin());
}

// A join multicast is taken when its rank lies below the deepest level and
// above the prefix the receiver shares with the joining node: a deeper
// sender's news is sound; a rank at or above the shared prefix would send
// the news back up.
TEST(Join, AJoinMulticastIsTakenOnlyForARankAboveTheSharedPrefix) {
  struct Case {
    uint32_t rank;
    bool acknowledged;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{20, true}, Case{21, false}}) {
    SCOPED_TRACE(c.rank);
    auto net = unjoined(3);
    net->node(1).engine().setJoined();
    net->node(0).engine().addNodeText(net->nodeText({1}));
    makeAlive(*net, 0, 1);
    std::vector<Delivery> acks;
    recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK, acks);
    TBXOBJID emitter = net->node(1).id();
    emitter[0] = uint8_t(emitter[0] ^ 0x80);  // shares no byte with node 1
    auto m = tbxSystemMessage(net->clock(), TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, net->node(1).id(),
                              MSGFLAG_NONROUTABLE);
    auto hello = std::make_unique<TBXHelloChunk>();
    hello->setRank(c.rank);
    hello->setEmitter(emitter);
    hello->setEmitterIPv4(net->node(2).address());
    m->addChunk(std::move(hello));
    auto auth = std::make_unique<TBXAuthChunk>();
    auth->authId = net->random().id();
    m->addChunk(std::move(auth));
    m->setSrc(net->node(0).id());
    m->setSrcPort(SimNode::kPort);
    net->inject(0, 1, std::move(m), false);
    net->runFor(2s);
    EXPECT_EQ(acks.size(), c.acknowledged ? 1u : 0u);
    EXPECT_EQ(net->node(1).store().isPresent(emitter), c.acknowledged);
  }
}

TEST(Join, ARetryHeldBackByTheRefusalPaceLeavesWithTheNextCycle) {
  auto net = unjoined(3);
  // Node 1 first knows only node 2, which has not joined either.
  net->node(1).store().remove(net->node(0).id());
  net->node(1).engine().addNodeText(net->nodeText({2}));
  makeAlive(*net, 1, 2);
  ASSERT_TRUE(join(*net, 1).joinStep());
  // The HELLO is refused, the forced retry too, within the pause: that
  // second retry is owed.
  net->runFor(3s);
  ASSERT_FALSE(net->node(1).router().initComplete());
  // It then learns the joined seed (as LAN discovery would tell it) and
  // loses the other node.
  net->node(1).store().remove(net->node(2).id());
  net->node(1).engine().addNodeText(net->nodeText({0}));
  makeAlive(*net, 1, 0);
  net->runFor(20s);  // one maintenance cycle later, far inside the hello interval
  ASSERT_TRUE(join(*net, 1).joinStep()) << "the owed retry leaves";
  EXPECT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); }, 5s));
  // Only one retry was owed: the interval holds again for the next one.
  EXPECT_FALSE(join(*net, 1).sendHello2(false, net->node(0).id(), TBXOBJID::Null));
}

// A local overlay as LAN discovery makes it: every newcomer knows the seed
// and the newcomers before it, most of which have not joined yet, so many
// first HELLOs are refused. Each node joins within a few cycles of its own.
TEST(Join, NewcomersThatKnowEachOtherAllJoinWithinAFewCycles) {
  constexpr uint32_t kNewcomers = 15;
  // A few cycles of 20 s: a refusal's retry or a join waiting for the
  // hello interval alone would take longer.
  constexpr int64_t kLimitSeconds = 120;
  constexpr uint64_t kOverlays = 12;
  int64_t slowest = 0;
  for (uint64_t seed = 1; seed <= kOverlays; ++seed) {
    SimNetwork net(overlayOptions(seed));
    std::vector<uint32_t> known = {addSeedNode(net)};
    const int64_t start = net.clock().now();
    for (uint32_t k = 0; k < kNewcomers; ++k) known.push_back(addJoiningNode(net, known));
    ASSERT_TRUE(runUntilChecked(net, [&] { return allJoined(net); }, 1s, 600s)) << "overlay " << seed;
    slowest = std::max(slowest, net.clock().now() - start);
  }
  std::printf("slowest of %llu overlays of %u newcomers: all joined after %lld virtual s\n",
              static_cast<unsigned long long>(kOverlays), kNewcomers, static_cast<long long>(slowest));
  EXPECT_LE(slowest, kLimitSeconds);
}

// A node that others route to before it has joined (again) answers a join
// multicast at once, so the newcomer's join completes within the round trip:
// silent, it would hold the multicast until the time-out.
TEST(Join, ANodeThatHasNotJoinedAcknowledgesAJoinMulticastAtOnce) {
  auto net = unjoined(8);
  // An unjoined node in the seed's routes.
  const uint32_t unjoinedHop = hopLeavingTheSeedRoot(*net);
  ASSERT_NE(unjoinedHop, 0u) << "no node fits";
  makeAlive(*net, 0, unjoinedHop);
  makeAlive(*net, 1, 0);
  makeAlive(*net, 0, 1);  // the seed tells the news only of a live newcomer
  ASSERT_TRUE(join(*net, 1).joinStep());
  EXPECT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); }, 10s));
  EXPECT_FALSE(net->node(unjoinedHop).router().initComplete());
}

// A joined node that takes the news of a join and never acknowledges it (its
// queue was full, the message outlived its validity) is still alive: pings
// get answers. The root's multicast then never completes. Its time-out ends
// the join anyway: the root answers the newcomer as on completion, and a
// relay acknowledges to its parent. Otherwise every HELLO of the newcomer
// starts a multicast that meets the same silence, and it never joins.
TEST(Join, AJoinMulticastThatTimesOutStillAnswersTheNewcomer) {
  auto net = unjoined(8);
  // A joined node in the seed's routes that swallows the news of joins.
  const uint32_t silent = hopLeavingTheSeedRoot(*net);
  ASSERT_NE(silent, 0u) << "no node fits";
  net->node(silent).engine().setJoined();
  net->node(silent).engine().onSystemCommand(TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST,
                                             [](TBXMessage&, bool& isTarget) { isTarget = true; });
  makeAlive(*net, 0, silent);
  makeAlive(*net, 1, 0);
  makeAlive(*net, 0, 1);  // the seed tells the news only of a live newcomer
  // The newcomer's HELLOs and the root's time-outs come from their cycles;
  // the other nodes stay out of the overlay.
  for (uint32_t i : {0u, 1u, silent}) startMaintenance(*net, i);
  // The root's time-out, then the cycle that takes it, with room to spare.
  EXPECT_TRUE(net->runUntil([&] { return net->node(1).router().initComplete(); },
                            std::chrono::seconds(3 * net->node(1).engine().timings().rootMCastSeconds)));
  EXPECT_TRUE(holdsValid(*net, 0, silent)) << "the silent node still answers pings";
  EXPECT_EQ(net->node(0).systemService().joinMCasts.size(), 0u);
}

}  // namespace
