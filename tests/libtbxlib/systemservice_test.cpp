// The system service's handlers in the simulated overlay: what the dispatch
// lets each command see, the time-to-live step, back pointers, PUBLISH
// stored along its way, GET answered from fresh enough copies, failure
// answers ending object waits, and the dead-node replacement.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "dirobject.h"
#include "dirobjectschunk.h"
#include "clock.h"
#include "engine.h"
#include "engineio.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "simhelpers.h"
#include "simnet.h"
#include "support/dorecords.h"
#include "syschunk.h"
#include "syscommands.h"
#include "systemservice.h"
#include "timings.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

// Short names for the two commands most tests here build.
constexpr uint32_t kPublish = TBXSERVICE_SYSTEM1_CMD_PUBLISH;
constexpr uint32_t kGet = TBXSERVICE_SYSTEM1_CMD_GET;

// Node logs are quieted before each network is built; every test passes its own seed.
SimNetwork::Options seeded(uint64_t seed) {
  quietNodeLogs();
  SimNetwork::Options o;
  o.seed = seed;
  return o;
}

// perCell 0: every node knows every other; else routes shaped as a joined
// node's routing levels with that many nodes per cell.
std::unique_ptr<SimNetwork> network(uint32_t n, uint64_t seed, size_t perCell = 0) {
  auto net = std::make_unique<SimNetwork>(seeded(seed));
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  // A full seeding gives one-hop routes; seeded routing levels give routes with several hops.
  if (perCell == 0) {
    net->seedFully();
  } else {
    net->seedRoutingLevels(perCell);
  }
  return net;
}

// The nodes a routed message for target passes from `from`, both ends
// included; empty when the routers send it round in a loop.
std::vector<uint32_t> routePath(SimNetwork& net, uint32_t from, const TBXOBJID& target) {
  // The walk asks each node's router for the next hop and stops at the node that takes itself for
  // the target.
  std::vector<uint32_t> path{from};
  std::set<uint32_t> passed{from};
  for (;;) {
    TBXStandardRouter& router = net.node(path.back()).router();
    if (router.areWeTarget(target, TBXOBJID::Null)) return path;
    const std::optional<uint32_t> next = net.find(router.getNextHop(target));
    // An unknown next hop or a node met twice ends the walk with an empty path, so a routing loop
    // never makes the walk run forever.
    if (!next || !passed.insert(*next).second) return {};
    path.push_back(*next);
  }
}

// A random id whose route from `from` passes at least `nodes` nodes (both
// ends included) and ends without a loop.
TBXOBJID routedId(SimNetwork& net, uint32_t from, size_t nodes) {
  // Draws ids until one routes far enough; with nodes 3 the path holds the origin, at least one
  // hop and the target. The loop has no bound, so it ends only if such ids exist in the network.
  for (;;) {
    const TBXOBJID candidate = net.random().id();
    if (routePath(net, from, candidate).size() >= nodes) return candidate;
  }
}

// 0 stands for no copy, which the GET case table uses the same way.
uint64_t storedVersion(SimNode& node, const TBXOBJID& id) {
  TBXDirectoryObjectPtr object = node.store().get(id);
  return object ? object->getVersion() : 0;
}

// The id is both the routing target and the nominal target; the minimum version travels as the
// command argument, and extra flags are ORed onto the defaults.
std::unique_ptr<TBXMessage> getRequest(SimNetwork& net, const TBXOBJID& id, uint32_t minVersion,
                                       uint32_t flags = 0) {
  auto m = systemMessage(net, kGet, id);
  m->setNominalTarget(id);
  m->setCommandArg(minVersion);
  m->setFlags(m->getFlags() | flags);
  return m;
}

// ------------------------------------------------------------- dispatch

TEST(SystemDispatch, EachCommandSeesOnlyMessagesWithItsChunksAndConditions) {
  // Bit flags for the chunks each case puts into its message.
  enum : uint32_t { kObj = 1, kHello = 2, kRoutes = 4, kAuth = 8 };
  struct Case {
    uint32_t command;
    uint32_t chunks;
    bool atTarget;
    bool joined;
    bool applies;
  };
  // PUBLISH applies only with an objects chunk; DEADNODE only at its target on a joined node;
  // HELLOACK only at its target on a node not yet joined; commands 0 and 16 never apply, even with
  // every chunk present.
  const Case cases[] = {
      {kPublish, 0, true, true, false},
      {kPublish, kObj, false, false, true},
      {kGet, 0, false, false, true},
      {TBXSERVICE_SYSTEM1_CMD_HELLO, kHello, true, true, false},
      {TBXSERVICE_SYSTEM1_CMD_HELLO, kHello | kAuth, false, false, true},
      {TBXSERVICE_SYSTEM1_CMD_HELLOACK, kHello | kRoutes | kAuth, false, true, false},
      {TBXSERVICE_SYSTEM1_CMD_HELLOACK, kHello | kRoutes | kAuth, true, false, true},
      {TBXSERVICE_SYSTEM1_CMD_PREHELLOACK, kRoutes, true, false, true},
      {TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, kHello | kAuth, false, true, false},
      // A node that has not joined answers it as well.
      {TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, kHello | kAuth, true, false, true},
      {TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, kHello | kAuth, true, true, true},
      {TBXSERVICE_SYSTEM1_CMD_PING, 0, true, true, false},
      {TBXSERVICE_SYSTEM1_CMD_PONG, kAuth, false, false, true},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE, kHello, true, false, false},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE, kHello, false, true, false},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE, kHello, true, true, true},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK, kHello, true, true, false},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK, kHello | kAuth, true, false, true},
      {TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, 0, false, false, true},
      {TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE, 0, true, true, false},
      {TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE, kRoutes, false, false, true},
      {TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, kHello, false, false, true},
      {0, kObj | kHello | kRoutes | kAuth, true, true, false},
      {16, kObj | kHello | kRoutes | kAuth, true, true, false},
  };
  // Each case builds a fresh default message, so chunks never carry over from one case to the
  // next.
  for (const Case& c : cases) {
    TBXMessage m;
    m.setDefaults();
    m.setCommand(c.command);
    if (c.chunks & kObj) m.addChunk(new TBXDirectoryObjectsChunk);
    if (c.chunks & kHello) m.addChunk(new TBXHelloChunk);
    if (c.chunks & kRoutes) m.addChunk(new TBXRouteXFRChunk);
    if (c.chunks & kAuth) m.addChunk(new TBXAuthChunk);
    // Only the dispatch predicate is called here; no handler runs.
    EXPECT_EQ(tbxSystemCommandApplies(m, c.atTarget, c.joined), c.applies)
        << "command " << c.command << " chunks " << c.chunks << " at target " << c.atTarget
        << " joined " << c.joined;
  }
}

TEST(SystemDispatch, TheTimeToLiveEndsAMessageOnlyAwayFromItsTarget) {
  struct Case {
    uint8_t ttl;
    bool atTarget;
    bool forwarded;
    uint8_t ttlAfter;  // when forwarded
    bool droppedAsExpired;
  };
  // Away from its target a TTL of 2 goes on as 1, while 1 and 0 end the message and count as
  // dropped; at its target the message is handled there, never forwarded and never counted as
  // dropped, whatever its TTL.
  const Case cases[] = {
      {2, false, true, 1, false},
      {1, false, false, 0, true},
      {0, false, false, 0, true},  // never wraps to 255
      {1, true, false, 0, false},
      {0, true, false, 0, false},
  };
  for (const Case& c : cases) {
    // A fresh 8-node network per case keeps the drop counter and the recorded deliveries at zero
    // to start.
    auto net = network(8, 3);
    SimNode& node = net->node(0);
    // A node id served by another node, or this node's own.
    const TBXOBJID target = c.atTarget ? node.id() : net->node(1).id();
    std::vector<Delivery> seen;
    recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, seen);
    auto m = systemMessage(*net, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, target);
    m->setTTL(c.ttl);
    node.engine().dispatch(std::move(m));
    net->runUntilIdle();
    // Forwarding shows as a delivery at any node other than the sender.
    const bool reachedOther = std::any_of(seen.begin(), seen.end(),
                                          [](const Delivery& d) { return d.node != 0; });
    EXPECT_EQ(reachedOther, c.forwarded) << int(c.ttl) << " " << c.atTarget;
    // The last delivery shows the TTL on arrival, after the forwarding node lowered it.
    if (c.forwarded && reachedOther) {
      EXPECT_EQ(seen.back().ttl, c.ttlAfter);
    }
    EXPECT_EQ(node.engine().statistics().nbrMessagesDroppedInPipe.load(), c.droppedAsExpired ? 1 : 0)
        << int(c.ttl) << " " << c.atTarget;
  }
}

TEST(SystemDispatch, NodesThatRouteRequestsThroughANodeBecomeItsBackPointers) {
  // One node per cell gives routes with several hops, which this test needs.
  auto net = network(200, 7, 1);
  // At least three nodes on the route guarantee at least one hop that only forwards.
  const TBXOBJID id = routedId(*net, 0, 3);
  const std::vector<uint32_t> path = routePath(*net, 0, id);
  auto object = signedObject(id, 1);
  // Only the route's last node holds the object, so the answer must travel the whole path back.
  ASSERT_TRUE(net->node(path.back()).store().add(object.get()));
  ASSERT_TRUE(net->node(0).engine().send(getRequest(*net, id, 0), false));
  net->runUntilIdle();
  ASSERT_EQ(storedVersion(net->node(0), id), 1u) << "the answer came back";

  // Each node from the second on records the node before it on the path as a back pointer.
  for (size_t k = 1; k < path.size(); ++k) {
    SimNode& hop = net->node(path[k]);
    EXPECT_TRUE(hop.engine().backPointers().contains(net->node(path[k - 1]).id())) << k;
  }
}

TEST(SystemDispatch, AnswersPointToPointMessagesAndOwnMessagesMakeNoBackPointer) {
  auto net = network(8, 5);
  SimNode& node = net->node(0);
  const TBXOBJID last = net->node(1).id();
  struct Case {
    uint32_t flags;
    TBXOBJID src;
    bool recorded;
  };
  // Only a plain routed message from another node is recorded; answers, non-routable messages, a
  // null source and the node's own id leave the back pointers empty.
  const Case cases[] = {
      {0, last, true},
      {MSGFLAG_ANSWER, last, false},
      {MSGFLAG_NONROUTABLE, last, false},
      {0, TBXOBJID::Null, false},
      {0, node.id(), false},
  };
  for (const Case& c : cases) {
    // Cleared per case, so the size counts only what this dispatch added.
    node.engine().backPointers().clear();
    auto m = systemMessage(*net, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, node.id());
    m->setFlags(m->getFlags() | c.flags);
    m->setSrc(c.src);
    node.engine().dispatch(std::move(m));
    EXPECT_EQ(node.engine().backPointers().size(), c.recorded ? 1u : 0u) << c.flags;
  }
}

// ------------------------------------------------------- PUBLISH and GET

TEST(SystemPublish, AnObjectIsStoredAtEveryNodeOfItsRoutes) {
  auto net = network(200, 9, 1);
  const TBXOBJID id = net->random().id();
  auto object = signedObject(id, 4);
  ASSERT_TRUE(net->node(0).engine().publishObject(object.get(), false, TBXOBJID::Null));
  net->runUntilIdle();
  size_t holders = 0;
  // Each replica id has its own route, and every node after the origin on it must hold version 4.
  for (uint32_t i = 0; i < TBXEngine::kReplicas; ++i) {
    const std::vector<uint32_t> path = routePath(*net, 0, object->getObjId(i));
    for (size_t k = 1; k < path.size(); ++k) {
      EXPECT_EQ(storedVersion(net->node(path[k]), id), 4u) << "replica " << i << " hop " << k;
      ++holders;
    }
  }
  EXPECT_GT(holders, 3u);
}

TEST(SystemPublish, AnUnpublishableObjectStopsItsMessageAndTheRestIsKept) {
  auto net = network(8, 9);
  SimNode& node = net->node(0);
  auto good = signedObject(net->random().id(), 1);
  auto bad = signedObject(net->random().id(), 1);
  bad->setPublishable(false);
  // The same good object is sent twice, the second time followed by an unpublishable one.
  for (const bool withBad : {false, true}) {
    auto m = systemMessage(*net, kPublish, net->node(1).id());
    auto* chunk = new TBXDirectoryObjectsChunk;
    chunk->addObj(good.get());
    if (withBad) chunk->addObj(bad.get());
    m->addChunk(chunk);
    bool isTarget = false;
    node.systemService().handlePublish(*m, isTarget);
    EXPECT_EQ(isTarget, withBad) << "passed on only when every object was publishable";
    EXPECT_TRUE(node.store().isPresent(good->getObjId()));
    EXPECT_FALSE(node.store().isPresent(bad->getObjId()));
  }
}

TEST(SystemGet, ARequestIsAnsweredByTheFirstFreshEnoughCopyAndLeavesCopiesOnItsWayBack) {
  struct Case {
    // Cases read as: version on the way, version at the target, version asked, version received.
    uint64_t onTheWay;  // version held by the first node after the origin (0: none)
    uint64_t atTarget;
    uint32_t asked;
    uint64_t received;
  };
  const Case cases[] = {
      {0, 1, 0, 1},
      {6, 8, 7, 8},  // too old on the way: the request goes on
      {7, 8, 7, 7},  // fresh enough on the way: answered there
      {0, 6, 7, 6},  // the target hands out what it has
  };
  // One network serves all cases; each case draws a new id, so copies left by earlier cases belong
  // to other ids.
  auto net = network(200, 13, 1);
  for (const Case& c : cases) {
    const TBXOBJID id = routedId(*net, 0, 3);
    const std::vector<uint32_t> path = routePath(*net, 0, id);
    const uint32_t first = path[1];
    const uint32_t target = path.back();
    // A copy of version 0 is built even when it is not stored; only a non-zero version is added to
    // the first hop.
    auto wayCopy = signedObject(id, c.onTheWay);
    auto targetCopy = signedObject(id, c.atTarget);
    if (c.onTheWay != 0) {
      ASSERT_TRUE(net->node(first).store().add(wayCopy.get()));
    }
    ASSERT_TRUE(net->node(target).store().add(targetCopy.get()));

    ASSERT_TRUE(net->node(0).engine().send(getRequest(*net, id, c.asked), false));
    net->runUntilIdle();
    EXPECT_EQ(storedVersion(net->node(0), id), c.received) << c.onTheWay << "/" << c.atTarget;
    // Every node between the one that answered and the origin keeps a copy.
    const size_t answeredAt = c.received == c.onTheWay ? 1 : path.size() - 1;
    for (size_t k = 1; k < answeredAt; ++k) {
      EXPECT_EQ(storedVersion(net->node(path[k]), id), c.received) << "hop " << k;
    }
  }
}

TEST(SystemGet, AnUnknownIdAtItsTargetIsRefusedOnlyWhenTheSenderAskedForIt) {
  auto net = network(40, 17);
  for (const bool want : {true, false}) {
    const TBXOBJID id = routedId(*net, 0, 2);
    std::vector<uint32_t> flags;
    SimNode& origin = net->node(0);
    // The hook records the flags of each answer reaching the origin and then hands the message to
    // the regular GET handler.
    origin.engine().onSystemCommand(kGet, [&](TBXMessage& m, bool& isTarget) {
      if (m.isAnswer()) flags.push_back(m.getFlags());
      origin.systemService().handleGet(m, isTarget);
    });
    ASSERT_TRUE(origin.engine().send(
        getRequest(*net, id, 0, want ? MSGFLAG_WANT_FAILURE_ANSWER : 0), false));
    net->runUntilIdle();
    // Without the flag the refusing target sends nothing back.
    if (!want) {
      EXPECT_TRUE(flags.empty());
      continue;
    }
    // Exactly one answer comes back, marked failed and answer, with the want-failure flag cleared.
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags[0] & MSGFLAG_FAILED, 0u);
    EXPECT_NE(flags[0] & MSGFLAG_ANSWER, 0u);
    EXPECT_EQ(flags[0] & MSGFLAG_WANT_FAILURE_ANSWER, 0u);
  }
}

// ----------------------------------------------------------- object waits

TEST(SystemObjectWait, AWaitEndsAtTheThirdFailureAnswerNotTheSecond) {
  auto net = network(40, 19);
  SimNode& asker = net->node(0);
  const TBXOBJID id = net->random().id();
  std::optional<bool> result;
  // The requests are queued, not yet gone: stand-in answers come first.
  ASSERT_TRUE(asker.engine().requestObject(id, 0, 600, [&](bool in) { result = in; }));
  // Failure answers are dispatched at the asker one by one; the callback must fire at the third
  // and not before.
  for (int k = 1; k <= 3; ++k) {
    auto failure = getRequest(*net, id, 0, MSGFLAG_FAILED | MSGFLAG_ANSWER);
    failure->setTarget(asker.id());
    asker.engine().dispatch(std::move(failure));
    EXPECT_EQ(result.has_value(), k == 3) << k << " failure answers";
  }
  EXPECT_EQ(result, std::optional<bool>(false));

  // Refusals on their way to another node that asks for the same id pass
  // here and leave this node's wait alone.
  std::optional<bool> waiting;
  ASSERT_TRUE(asker.engine().requestObject(id, 0, 600, [&](bool in) { waiting = in; }));
  // These answers are addressed to node 1, so the dispatch passes them on and the asker's own wait
  // count is untouched.
  for (int k = 1; k <= 3; ++k) {
    auto passing = getRequest(*net, id, 0, MSGFLAG_FAILED | MSGFLAG_ANSWER);
    passing->setTarget(net->node(1).id());
    asker.engine().dispatch(std::move(passing));
  }
  EXPECT_FALSE(waiting.has_value()) << "another node's refusals ended this node's wait";
  for (int k = 1; k <= 3; ++k) {
    auto failure = getRequest(*net, id, 0, MSGFLAG_FAILED | MSGFLAG_ANSWER);
    failure->setTarget(asker.id());
    asker.engine().dispatch(std::move(failure));
  }
  EXPECT_EQ(waiting, std::optional<bool>(false));

  // End to end: the three holders' refusals end the wait long before its
  // time-out.
  std::optional<bool> missing;
  // No node holds a freshly drawn id, so the refusals must end the wait well under 10 seconds of
  // simulated time against the 600 time-out.
  const int64_t start = net->clock().micros();
  ASSERT_TRUE(asker.engine().requestObject(net->random().id(), 0, 600,
                                           [&](bool in) { missing = in; }));
  ASSERT_TRUE(net->runUntil([&] { return missing.has_value(); }, 600s));
  EXPECT_FALSE(*missing);
  EXPECT_LT(net->clock().micros() - start, 10'000'000);
}

using tbxtest::idOf;

// A transport that answers every GET at once with a failure answer, before
// the call that queued it has returned, and a scheduler whose timers never
// fire: an answer that came before its wait was registered would be lost and
// the wait would never end.
class InstantRefusals : public TBXTransport, public TBXScheduler {
 public:
  // The engine is wired with this object as both transport and scheduler and marked joined, so
  // requestObject sends at once.
  InstantRefusals() : store_(self_, clock_), adapter_(store_), router_(self_, adapter_, 3) {
    TBXEngine::Setup setup;
    setup.store = &store_;
    setup.router = &router_;
    setup.transport = this;
    setup.scheduler = this;
    setup.timings = &timings_;
    engine = std::make_unique<TBXEngine>(setup);
    system = std::make_unique<TBXSystemService>(*engine);
    engine->setJoined();
  }
  // Members are destroyed in reverse order of declaration, which would free store_, router_ and
  // the clock before engine and system; resetting both here frees them first.
  ~InstantRefusals() override {  // before what they use
    system.reset();
    engine.reset();
  }
  // Anything other than a GET request is accepted and dropped. A GET request is turned into a
  // failure answer to this node and dispatched synchronously, re-entering the engine while
  // requestObject is still running.
  bool queue(std::unique_ptr<TBXMessage> m, bool, uint32_t) override {
    if (m->getCommand() != kGet || m->isAnswer()) return true;
    m->setFlags(m->getFlags() | MSGFLAG_FAILED | MSGFLAG_ANSWER);
    m->setTarget(self_);
    engine->dispatch(std::move(m));
    return true;
  }
  bool hasChannel(const TBXOBJID&) override { return false; }
  uint16_t listenPort() const override { return 4100; }
  const TBXClock& clock() const override { return clock_; }
  // Timer ids only count up; the callback is discarded, so no time-out can end a wait.
  TimerId callAfter(std::chrono::milliseconds, std::function<void()>) override { return ++timers_; }
  void cancel(TimerId) override {}

  std::unique_ptr<TBXEngine> engine;
  std::unique_ptr<TBXSystemService> system;

 private:
  TBXOBJID self_ = idOf("1111111111111111111111111111111111111111");
  TBXManualClock clock_;
  TBXTimings timings_;
  TBXObjectStore store_;
  TBXObjectStoreRouterAdapter adapter_;
  TBXStandardRouter router_;
  TimerId timers_ = 0;
};

TEST(SystemObjectWait, FailureAnswersThatComeBeforeTheLastRequestLeavesStillCount) {
  InstantRefusals world;
  int calls = 0;
  std::optional<bool> result;
  ASSERT_TRUE(world.engine->requestObject(idOf("2222222222222222222222222222222222222222"),
                                          0, 600, [&](bool in) {
                                            ++calls;
                                            result = in;
                                          }));
  // The wait has already ended with false when requestObject returns, and the callback ran exactly
  // once.
  EXPECT_EQ(result, std::optional<bool>(false));
  EXPECT_EQ(calls, 1);
  // No wait is left registered after the three failures.
  EXPECT_EQ(world.engine->objectWaitCount(), 0u);
}

TEST(SystemObjectWait, EveryObjectPublishedOnOneNodeIsFetchedFromEveryOther) {
  auto net = network(200, 23);
  std::vector<TBXDirectoryObjectPtr> objects;
  for (int k = 0; k < 4; ++k) {
    objects.push_back(signedObject(net->random().id(), 1 + k));
    ASSERT_TRUE(net->node(0).store().add(objects.back().get()));
    ASSERT_TRUE(net->node(0).engine().publishObject(objects.back().get(), false, TBXOBJID::Null));
  }
  net->runUntilIdle();
  size_t found = 0;
  size_t asked = 0;
  for (uint32_t i = 1; i < net->size(); ++i) {
    for (const auto& object : objects) {
      const TBXOBJID id = object->getObjId();
      // Nodes holding a copy from publication are skipped, whether as a replica target or as a hop
      // on the way.
      if (net->node(i).store().isPresent(id)) continue;  // a replica or a hop of it
      ++asked;
      // The published version is the minimum asked, with a time-out of 30.
      net->node(i).engine().requestObject(id, object->getVersion(), 30, [&](bool in) {
        if (in) ++found;
      });
    }
  }
  net->runUntilIdle();
  // 199 nodes times 4 objects gives 796 possible requests, so more than 700 asked means
  // publication left at most 95 copies.
  EXPECT_GT(asked, 700u);
  EXPECT_EQ(found, asked);
  for (uint32_t i = 1; i < net->size(); ++i) {
    for (const auto& object : objects) {
      // Every node ends with the published version, whether publication or a fetch placed it.
      EXPECT_EQ(storedVersion(net->node(i), object->getObjId()), object->getVersion()) << i;
    }
  }
}

}  // namespace
