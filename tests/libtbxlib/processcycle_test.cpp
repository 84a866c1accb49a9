// The maintenance cycle on the simulator's virtual clock: registration
// attempts, the BIDIR switch and back, the "alone" rule, the store scan's
// rules, failed hops handed to the replacement search, and persisting.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine.h"
#include "message.h"
#include "objectstore.h"
#include "processcycle.h"
#include "router.h"
#include "simhelpers.h"
#include "simnet.h"
#include "support/storeobjects.h"
#include "join.h"
#include "liveness.h"
#include "syscommands.h"
#include "systemservice.h"
#include "support/testutil.h"
#include "wtext.h"

using namespace tbxsim;
using namespace std::chrono_literals;

namespace {

// When node 0 last sent a HELLO.
int64_t cycleNodeLastHello(SimNetwork& net) { return net.node(0).systemService().join().lastHelloTime(); }

// A cycle of node `index` whose flags and hooks the test holds.
struct Harness {
  Harness(SimNetwork& n, uint32_t i, std::wstring dataDir = L"", bool registrationServers = true)
      : net(n), index(i) {
    TBXProcessCycle::Setup setup;
    setup.engine = &net.node(index).engine();
    setup.system = &net.node(index).systemService();
    setup.bidirMode = &bidir;
    setup.incomingConnections = &incoming;
    setup.dataDir = std::move(dataDir);
    setup.registrationServers = registrationServers;
    setup.hooks.registerNode = [this](bool firewalled) {
      registrations.push_back({seconds(), firewalled});
      return registrationAnswer;
    };
    setup.hooks.lanStep = [this] { ++lanSteps; };
    setup.hooks.objectBlacklist = [this] { return blacklist; };
    setup.hooks.fetchTeleconf = [this] {
      ++teleconfFetches;
      return teleconfTaken;
    };
    setup.hooks.fetchBlacklists = [this] {
      ++blacklistFetches;
      return blacklistsTaken;
    };
    cycle = std::make_unique<TBXProcessCycle>(std::move(setup));
    cycle->start();
  }
  int64_t seconds() const { return net.clock().micros() / 1'000'000; }
  // Runs cycles, each followed by its pause, until `span` has passed.
  void runFor(std::chrono::seconds span) {
    const int64_t end = seconds() + span.count();
    while (seconds() < end) net.runFor(std::chrono::seconds(cycle->runCycle()));
  }

  struct Registration {
    int64_t at;
    bool firewalled;
  };
  SimNetwork& net;
  uint32_t index;
  std::atomic<bool> bidir{false};
  std::atomic<long> incoming{0};
  bool registrationAnswer = false;
  std::vector<Registration> registrations;
  int lanSteps = 0;
  std::set<TBXOBJID> blacklist;
  bool teleconfTaken = false;
  bool blacklistsTaken = false;
  int teleconfFetches = 0;
  int blacklistFetches = 0;
  std::unique_ptr<TBXProcessCycle> cycle;
};

std::unique_ptr<SimNetwork> network(uint32_t n, bool joined) {
  SimNetwork::Options o;
  o.seed = 19;
  o.joined = joined;
  auto net = std::make_unique<SimNetwork>(o);
  for (uint32_t i = 0; i < n; ++i) net->addNode();
  if (n > 1) net->seedFully();
  return net;
}

TEST(ProcessCycle, RegistrationBidirSwitchAndAloneRule) {
  auto net = network(1, false);
  Harness h(*net, 0);
  TBXStandardRouter& router = net->node(0).router();

  h.runFor(230s);
  ASSERT_EQ(h.registrations.size(), 1u);
  EXPECT_EQ(h.registrations[0].at, 0);
  EXPECT_FALSE(h.registrations[0].firewalled);
  EXPECT_FALSE(h.bidir) << "still within 240 s of the start";
  EXPECT_EQ(h.lanSteps, int(h.cycle->cycles()));

  h.runFor(30s);
  EXPECT_TRUE(h.bidir) << "nobody reached the node within 240 s";

  h.runFor(150s);  // past 360 s: a second attempt
  ASSERT_EQ(h.registrations.size(), 2u);
  EXPECT_GT(h.registrations[1].at, 360);
  EXPECT_LE(h.registrations[1].at, 400);

  h.incoming = 1;
  h.runFor(20s);
  EXPECT_FALSE(h.bidir) << "an accepted connection switches BIDIR mode off";
  h.runFor(400s);
  EXPECT_FALSE(h.bidir) << "and it never comes back";
  EXPECT_FALSE(router.initComplete()) << "never registered: not alone, only unjoined";

  // Registered and reached by others: past 600 s the node declares itself
  // joined.
  h.registrationAnswer = true;
  h.runFor(400s);
  EXPECT_TRUE(router.initComplete());
}

// The certified configuration is asked for from the first joined cycle on,
// each kind again in every cycle until it has been taken once, and never
// after that.
TEST(ProcessCycle, CertifiedConfigurationFetchedOnceJoinedUntilEachIsTaken) {
  auto net = network(1, false);
  Harness h(*net, 0);
  h.runFor(100s);
  EXPECT_EQ(h.teleconfFetches, 0) << "not joined yet";
  EXPECT_EQ(h.blacklistFetches, 0);

  net->node(0).engine().setJoined();
  h.cycle->runCycle();
  EXPECT_EQ(h.teleconfFetches, 1) << "first joined cycle";
  EXPECT_EQ(h.blacklistFetches, 1);

  h.teleconfTaken = true;
  h.cycle->runCycle();
  h.cycle->runCycle();
  EXPECT_EQ(h.teleconfFetches, 2) << "taken in the second cycle, not asked again";
  EXPECT_EQ(h.blacklistFetches, 3) << "not taken yet: asked in every cycle";

  h.blacklistsTaken = true;
  h.teleconfTaken = false;
  h.runFor(200s);
  EXPECT_EQ(h.teleconfFetches, 2);
  EXPECT_EQ(h.blacklistFetches, 4);
}

TEST(ProcessCycle, AloneRuleWaitsSixHundredSeconds) {
  auto net = network(1, false);
  Harness h(*net, 0);
  h.registrationAnswer = true;
  h.incoming = 1;
  h.runFor(590s);
  EXPECT_FALSE(net->node(0).router().initComplete());
  h.runFor(40s);
  EXPECT_TRUE(net->node(0).router().initComplete());
  EXPECT_FALSE(h.registrations.empty());
  EXPECT_EQ(h.registrations.size(), 1u) << "registered: no further attempt";
}

// A node with no registration server to register with (an overlay set up
// by hand) is the first of its overlay by the same rule, without waiting for
// a registration that can never come; a node that joins through it follows
// within seconds of its start, long before its own 600 s are over.
TEST(ProcessCycle, WithNowhereToRegisterTheFirstNodeStartsTheOverlayAndAJoiningNodeFollows) {
  SimNetwork::Options o;
  o.seed = 23;
  o.joined = false;
  SimNetwork net(o);
  net.addNode();
  net.addNode();
  // The second node is told the first's address, as "-A" tells it.
  net.node(1).store().addNode(net.node(0).id(), net.node(0).address(), false, false);
  std::vector<std::unique_ptr<Harness>> cycles;
  cycles.push_back(std::make_unique<Harness>(net, 0, L"", false));
  net.runFor(60s);
  cycles.push_back(std::make_unique<Harness>(net, 1, L"", false));
  std::vector<int64_t> due = {0, 0}, ready = {-1, -1};
  while (ready[1] < 0 && cycles[0]->seconds() < 1200) {
    for (size_t i = 0; i < cycles.size(); ++i) {
      Harness& h = *cycles[i];
      h.incoming = 1;  // each reaches the other
      if (h.seconds() >= due[i]) due[i] = h.seconds() + h.cycle->runCycle();
      if (ready[i] < 0 && net.node(uint32_t(i)).router().initComplete()) ready[i] = h.seconds();
    }
    net.runFor(1s);
  }
  EXPECT_GE(ready[0], 600) << "the alone rule's wait still holds";
  EXPECT_LE(ready[0], 630);
  ASSERT_GE(ready[1], 0);
  EXPECT_LE(ready[1] - ready[0], 30) << "the second node joined through the first (ready at " << ready[0] << " s and "
                                     << ready[1] << " s)";
  EXPECT_LT(ready[1], 60 + 600) << "not alone by its own rule";
  EXPECT_TRUE(net.node(1).router().isHopPresent(net.node(0).id()));
  EXPECT_TRUE(net.node(0).router().isHopPresent(net.node(1).id()));
}

// A stored object in node 0's store, on its clock.
TBXDirectoryObjectPtr put(SimNetwork& net, const TBXOBJID& id, bool publishable, bool local,
                          uint32_t flags = 0) {
  auto made = tbxtest::makeStored(id, 1);
  made->setClock(net.node(0).engine().scheduler().clock());
  made->setPublishable(publishable);
  made->setLocal(local);
  made->setFlags(flags);
  EXPECT_TRUE(net.node(0).store().add(made.get()));
  return net.node(0).store().get(id);
}

// An id node 0 is (or is not) the target of.
TBXOBJID idTargeting(SimNetwork& net, bool atNode0, uint8_t salt) {
  for (uint32_t i = 0;; ++i) {
    TBXOBJID id = tbxtest::idOfByte(salt);
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    const bool target = net.node(0).router().areWeTarget(id, TBXOBJID());
    if (target == atNode0) return id;
  }
}

TEST(ProcessCycle, ScanRules) {
  auto net = network(4, true);
  Harness h(*net, 0);
  TBXObjectStore& store = net->node(0).store();

  const TBXOBJID heldForOther = idTargeting(*net, false, 1);
  const TBXOBJID heldAtTarget = idTargeting(*net, true, 2);
  const TBXOBJID atTargetFlagged = idTargeting(*net, true, 3);
  const TBXOBJID ownExpired = idTargeting(*net, false, 4);
  const TBXOBJID invalid = tbxtest::idOfByte(5);
  const TBXOBJID blacklisted = tbxtest::idOfByte(6);
  const TBXOBJID forcedBlacklisted = tbxtest::idOfByte(7);
  for (const TBXOBJID& id : {heldForOther, heldAtTarget, ownExpired}) {
    put(*net, id, false, id == ownExpired)->setAging(10);
  }
  put(*net, atTargetFlagged, false, false, DOFLAG_EXPIRE_AT_TARGET)->setAging(10);
  put(*net, invalid, false, false)->setValid(false);
  put(*net, blacklisted, false, false);
  put(*net, forcedBlacklisted, true, false)->setRepublish(true);
  h.blacklist = {blacklisted, forcedBlacklisted};
  net->runFor(20s);

  h.cycle->scanStore();
  EXPECT_FALSE(store.isPresent(heldForOther)) << "an expired copy held for another node goes";
  EXPECT_TRUE(store.isPresent(heldAtTarget)) << "the target keeps its expired copy";
  EXPECT_FALSE(store.isPresent(atTargetFlagged)) << "unless the flag says otherwise";
  EXPECT_TRUE(store.isPresent(ownExpired)) << "the origin keeps its own";
  EXPECT_FALSE(store.isPresent(invalid));
  ASSERT_TRUE(store.isPresent(blacklisted));
  EXPECT_FALSE(store.get(blacklisted)->isValid()) << "blacklisted: first marked invalid";
  ASSERT_TRUE(store.isPresent(forcedBlacklisted));
  EXPECT_FALSE(store.get(forcedBlacklisted)->getRepublish()) << "never republished";

  h.cycle->scanStore();
  EXPECT_FALSE(store.isPresent(blacklisted)) << "then removed at the next scan";
  EXPECT_TRUE(store.isPresent(forcedBlacklisted));
}

TEST(ProcessCycle, OnlyALiveNodeMissingFromTheRoutesIsAskedToRejoin) {
  auto net = network(4, true);
  Harness h(*net, 0);
  TBXEngine& engine = net->node(0).engine();
  TBXObjectStore& store = net->node(0).store();
  // Rejoin requests start 600 s after the join.
  net->runFor(700s);
  const TBXIPv4 nowhere(0x7F0000FE, SimNode::kPort);
  auto unknownId = [&] {
    TBXOBJID id = net->random().id();
    while (!engine.router().willFillHole(id)) id = net->random().id();
    return id;
  };

  // A node that stopped answering stays in the store until it expires.
  store.addNode(unknownId(), nowhere, false, false);
  const int64_t before = cycleNodeLastHello(*net);
  h.cycle->scanStore();
  EXPECT_EQ(cycleNodeLastHello(*net), before) << "no rejoin request for a node not known alive";

  store.addNode(unknownId(), nowhere, true, false);
  h.cycle->scanStore();
  EXPECT_EQ(cycleNodeLastHello(*net), net->clock().now()) << "a live node is asked to rejoin";
}

// A joined node sends its HELLO to its join root again a rejoin period
// after its join and then every period, twelve times in all: the nodes that
// had not heard of it (here: had forgotten it) learn it from the root's join
// multicast, which the first join does not send.
TEST(ProcessCycle, AJoinedNodeAnnouncesItselfTwelveTimesAPeriodApart) {
  auto net = network(5, true);
  Harness h(*net, 0);
  h.incoming = 1;  // reached by others: no relays, whose upkeep sends HELLOs too
  TBXEngine& engine = net->node(0).engine();
  const TBXOBJID self = engine.id();
  for (uint32_t i = 1; i < 5; ++i) {
    net->node(i).router().markHopAsFailed(self, true);
    net->node(i).systemService().liveness().sendPing(self);
    ASSERT_TRUE(net->runUntil([&] { return holdsValid(*net, i, 0); }, 5s));
  }

  std::vector<int64_t> hellos;
  int64_t last = cycleNodeLastHello(*net);
  const int64_t end = h.seconds() + 5 * 3600;
  while (h.seconds() < end) {
    net->runFor(std::chrono::seconds(h.cycle->runCycle()));
    if (cycleNodeLastHello(*net) != last) {
      last = cycleNodeLastHello(*net);
      hellos.push_back(last);
    }
  }
  ASSERT_EQ(hellos.size(), TBXJoin::kAnnouncements);
  const int64_t rejoinAfter = engine.timings().rejoinAfterSeconds;
  EXPECT_GE(hellos[0] - engine.getJoinTime(), rejoinAfter);
  for (size_t k = 1; k < hellos.size(); ++k) {
    EXPECT_GE(hellos[k] - hellos[k - 1], rejoinAfter) << "announcement " << k;
  }
  for (uint32_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(net->node(i).router().isHopPresent(self)) << "node " << i;
  }
}

// Rejoin requests slow down while they teach nothing; a node lost in a cut
// that answers again is asked to rejoin at the next scan all the same: its
// side of the overlay is to be learned now, not an hour later.
TEST(ProcessCycle, ANodeLostInACutIsAskedToRejoinAtOnceWhenItAnswersAgain) {
  auto net = network(4, true);
  Harness h(*net, 0);
  h.incoming = 1;  // reached by others: no relays, whose upkeep sends HELLOs
  TBXEngine& engine = net->node(0).engine();
  const TBXOBJID self = engine.id();
  const TBXOBJID near = net->node(1).id();
  const TBXOBJID far = net->node(3).id();
  // HELLOs are only recorded where they end: no root answers, none teaches.
  std::vector<Delivery> hellos;
  recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_HELLO, hellos);
  // Past the announcements, which send HELLOs of their own.
  h.runFor(std::chrono::seconds(TBXJoin::kAnnouncements * engine.timings().rejoinAfterSeconds + 600));

  net->partition({{0, 1, 2}, {3}});
  h.runFor(45min);
  ASSERT_TRUE(h.cycle->lostContacts().holds(far));
  // Rejoin requests that taught nothing: the next may leave only 800 s
  // after the last.
  for (uint32_t sent = 0; sent < TBXJoin::kRejoinsBeforeBackoff + 3;) {
    net->runFor(10s);
    const int64_t before = cycleNodeLastHello(*net);
    net->node(0).systemService().join().sendRejoin(near);
    if (cycleNodeLastHello(*net) != before) ++sent;
  }

  net->heal();
  // It answers again, as a node that does not route through node 0 (one
  // that does is taken as a hop at once instead).
  net->node(3).router().markHopAsFailed(self, true);
  net->node(3).engine().backPointers().remove(self);
  net->node(3).systemService().liveness().sendPing(self);
  net->runFor(5s);
  // A node that routes through this one is taken back as a hop without a
  // request: this one does not, so it must be asked.
  net->node(0).systemService().liveness().removeFromBackpointers(far);
  ASSERT_TRUE(engine.router().willFillHole(far));
  const int64_t healed = net->clock().micros();
  h.runFor(400s);
  const bool asked = std::any_of(hellos.begin(), hellos.end(), [&](const Delivery& d) {
    return d.atMicros > healed && d.node == 3 && d.sender == self;
  });
  EXPECT_TRUE(asked) << "a rejoin request through the node that came back";
}

TEST(ProcessCycle, NodesLostInACutAreProbedUntilTheyAnswerAgain) {
  auto net = network(6, true);
  Harness h(*net, 0);
  TBXObjectStore& store = net->node(0).store();
  TBXStandardRouter& router = net->node(0).router();
  h.incoming = 1;  // reached by others: no BIDIR mode
  auto validAt0 = [&](uint32_t i) {
    bool valid = false;
    TBXIPv4 address;
    return store.getNodeInfo(net->node(i).id(), address, valid) && valid;
  };
  // Every node answered node 0's pings before the cut.
  h.runFor(10min);
  const std::vector<uint32_t> far = {3, 4, 5};
  for (uint32_t i : far) ASSERT_TRUE(validAt0(i));
  // A node heard of but never heard from.
  TBXOBJID rumour = net->random().id();
  store.addNode(rumour, TBXIPv4(0x7F0000FE, SimNode::kPort), false, false);

  net->partition({{0, 1, 2}, far});
  h.runFor(1h);
  for (uint32_t i : far) {
    EXPECT_FALSE(validAt0(i));
    EXPECT_FALSE(router.isHopPresent(net->node(i).id()));
    EXPECT_TRUE(h.cycle->lostContacts().holds(net->node(i).id())) << "node " << i;
  }
  EXPECT_FALSE(store.isPresent(rumour)) << "expired";
  EXPECT_FALSE(h.cycle->lostContacts().holds(rumour)) << "a node that never answered is not looked for";

  net->heal();
  auto back = [&] {
    for (uint32_t i : far) {
      if (!validAt0(i) || !router.isHopPresent(net->node(i).id())) return false;
    }
    return true;
  };
  const int64_t healedAt = h.seconds();
  while (!back() && h.seconds() - healedAt < 2 * 3600) net->runFor(std::chrono::seconds(h.cycle->runCycle()));
  EXPECT_TRUE(back()) << "the far side is live and routed again";
  h.runFor(5min);
  for (uint32_t i : far) EXPECT_FALSE(h.cycle->lostContacts().holds(net->node(i).id()));
  EXPECT_FALSE(store.isPresent(rumour));
}

TEST(ProcessCycle, RepublishesAtMostTwoHundredPerScan) {
  auto net = network(4, true);
  Harness h(*net, 0);
  std::vector<TBXOBJID> forced;
  for (uint32_t i = 0; i < 260; ++i) {
    TBXOBJID id = tbxtest::idOfByte(9);
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    auto object = put(*net, id, true, true);
    object->setRepublish(true);
    forced.push_back(id);
  }
  std::vector<Delivery> publishes;
  recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_PUBLISH, publishes);

  EXPECT_EQ(h.cycle->scanStore(), TBXProcessCycle::kMaxRepublishBatch);
  size_t stillForced = 0;
  for (const TBXOBJID& id : forced) stillForced += net->node(0).store().get(id)->getRepublish();
  EXPECT_EQ(stillForced, 60u) << "those beyond the batch keep their flag";
  net->runFor(5s);
  EXPECT_FALSE(publishes.empty()) << "the batch went out";

  EXPECT_EQ(h.cycle->scanStore(), 60u) << "a later scan takes the rest";
  EXPECT_EQ(h.cycle->scanStore(), 0u) << "an empty batch still goes to the publisher";
}

// A copy that node 0 serves as the root of a replica id goes to its replica
// ids again at the first scan after one of them may have changed claimant:
// a node that takes a replica id over arrives, or the node that held one is
// dropped from the routes. A copy node 0 serves no replica id of, and one
// whose replica ids still lead where they did, stay quiet until their
// periodic republishing is due.
TEST(ProcessCycle, ARootHandsItsCopyOnWhenAReplicaIdChangesClaimant) {
  auto net = network(8, true);
  Harness h(*net, 0);
  TBXStandardRouter& router = net->node(0).router();
  const TBXOBJID self = net->node(0).id();
  // Every node knows every other: a next hop is the claimant itself.
  auto hopOf = [&](const TBXOBJID& object, uint32_t replica) {
    return router.getNextHop(object.shiftLeft(replica));
  };
  auto draw = [&](const std::function<bool(const TBXOBJID&)>& wanted) {
    TBXOBJID id = net->random().id();
    while (!wanted(id)) id = net->random().id();
    return id;
  };
  // Served here as replica 0, replicas 1 and 2 at two other nodes; replica
  // 2 falls to a third one when its node leaves.
  const TBXOBJID served = draw([&](const TBXOBJID& id) {
    const TBXOBJID r1 = hopOf(id, 1), r2 = hopOf(id, 2);
    const TBXOBJID heir = router.getNextHop(id.shiftLeft(2), r2);
    return hopOf(id, 0) == self && r1 != self && r2 != self && r1 != r2 && heir != self &&
           heir != r2;
  });
  const TBXOBJID newcomer = hopOf(served, 1);
  const TBXOBJID leaver = hopOf(served, 2);
  // Replica 1 leads to the newcomer too, but no replica id is served here.
  const TBXOBJID notServed = draw([&](const TBXOBJID& id) {
    return hopOf(id, 1) == newcomer && hopOf(id, 0) != self && hopOf(id, 2) != self;
  });
  // Served here, its replica ids lead neither to the newcomer nor to the leaver.
  const TBXOBJID untouched = draw([&](const TBXOBJID& id) {
    bool servedHere = false;
    for (uint32_t r = 0; r < 3; ++r) {
      const TBXOBJID hop = hopOf(id, r);
      if (hop == newcomer || hop == leaver) return false;
      servedHere = servedHere || hop == self;
    }
    return servedHere;
  });
  router.markHopAsFailed(newcomer, true);
  ASSERT_NE(hopOf(served, 1), newcomer);
  for (const TBXOBJID& id : {served, notServed, untouched}) put(*net, id, true, false)->setRepublish(true);
  // A root's copy that nobody else republishes to it ages out; the root
  // keeps serving it, and hands it on all the same.
  {
    TBXDirectoryObjectPtr copy = net->node(0).store().get(served);
    copy->setLastSeenAliveTime(net->clock().now() - 2 * int64_t{copy->getAging()});
  }
  std::vector<Delivery> publishes;
  recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_PUBLISH, publishes);
  ASSERT_EQ(h.cycle->scanStore(), 3u) << "each goes out once, and its hops are noted";
  net->runFor(5s);
  EXPECT_EQ(h.cycle->scanStore(), 0u) << "nothing moved: nothing due";
  ASSERT_TRUE(net->node(0).store().get(served)->isExpired());

  auto deliveredAt = [&](const TBXOBJID& node, const TBXOBJID& object) {
    return std::any_of(publishes.begin(), publishes.end(), [&](const Delivery& d) {
      return net->node(d.node).id() == node &&
             std::find(d.objects.begin(), d.objects.end(), object) != d.objects.end();
    });
  };
  publishes.clear();
  router.addHop(newcomer);
  EXPECT_EQ(h.cycle->scanStore(), 1u) << "only the served copy whose replica moved";
  net->runFor(5s);
  EXPECT_TRUE(deliveredAt(newcomer, served)) << "the newcomer got the copy it now serves";
  EXPECT_FALSE(deliveredAt(newcomer, notServed));
  EXPECT_EQ(h.cycle->scanStore(), 0u) << "handed on once";

  publishes.clear();
  net->kill(*net->find(leaver));
  router.markHopAsFailed(leaver, true);
  const TBXOBJID heir = hopOf(served, 2);
  EXPECT_EQ(h.cycle->scanStore(), 1u) << "the replica id the leaver served moved";
  net->runFor(5s);
  EXPECT_TRUE(deliveredAt(heir, served)) << "its heir got the copy";
  for (const TBXOBJID& id : {served, notServed, untouched}) {
    EXPECT_FALSE(net->node(0).store().get(id)->getRepublish());
  }
}

TEST(ProcessCycle, ScanEveryFourthCycleOnceJoined) {
  auto net = network(4, true);
  Harness h(*net, 0);
  const TBXOBJID other = idTargeting(*net, false, 11);
  put(*net, other, false, false);

  net->runFor(30s);
  net->node(0).store().get(other)->setValid(false);
  // Three cycles without a scan, the fourth scans.
  for (int i = 0; i < 3; ++i) h.cycle->runCycle();
  EXPECT_TRUE(net->node(0).store().isPresent(other));
  h.cycle->runCycle();
  EXPECT_FALSE(net->node(0).store().isPresent(other));
}

// A failed write says only that the hop was slow to take a frame: the hop
// is pinged at each cycle and replaced only when it stays silent.
TEST(ProcessCycle, AFailedHopIsReplacedOnlyWhenItStaysSilent) {
  auto net = network(6, true);
  Harness h(*net, 0);
  std::vector<Delivery> deadNotices;
  recordDeliveries(*net, TBXSERVICE_SYSTEM1_CMD_DEADNODE, deadNotices);
  const TBXOBJID dead = net->node(5).id();
  const TBXOBJID slow = net->node(4).id();
  net->kill(5);
  // Writes to both hops failed, as the send side reports it.
  TBXEngine& engine = net->node(0).engine();
  for (const TBXOBJID& hop : {dead, slow}) {
    auto message = systemMessage(*net, TBXSERVICE_SYSTEM1_CMD_GET, hop);
    engine.sendFailed(hop, *message, true);
  }

  h.cycle->runCycle();
  EXPECT_TRUE(engine.getToReplace().isNull()) << "the queue was consumed";
  net->runFor(10s);
  EXPECT_TRUE(deadNotices.empty()) << "nobody is declared dead on one failed write";
  EXPECT_TRUE(holdsValid(*net, 0, 4)) << "the slow hop answered its ping";

  net->runFor(std::chrono::seconds(net->timings().deadHopConfirmSeconds));
  h.cycle->runCycle();
  net->runFor(10s);
  EXPECT_FALSE(deadNotices.empty()) << "the replacement search went out";
  const auto named = net->node(0).systemService().deadNodeRequestsSent();
  EXPECT_EQ(named.count(dead), 1u) << "for the silent hop";
  EXPECT_EQ(named.count(slow), 0u) << "not for the hop that answered its ping";
}

TEST(ProcessCycle, PersistsInTheFirstCycleThenAtMostEveryTenMinutes) {
  tbxtest::TempDir dir;
  auto net = network(2, true);
  Harness h(*net, 0, cast_xstring(dir.path()));
  std::vector<int64_t> persists;  // when each persist began writing
  int64_t lastSeen = -1;
  net->node(0).store().setPersistHook([&](size_t) {
    if (lastSeen != h.seconds()) persists.push_back(lastSeen = h.seconds());
  });
  put(*net, tbxtest::idOfByte(21), true, true);

  h.cycle->runCycle();
  EXPECT_EQ(persists, std::vector<int64_t>{0}) << "the first cycle persists a changed store";
  EXPECT_FALSE(tbxtest::readFile(dir.file("datastore.bin")).empty());
  EXPECT_TRUE(tbxtest::readFile(dir.file("datastore.bin.tmp")).empty()) << "renamed over the file";

  h.runFor(500s);
  EXPECT_EQ(persists.size(), 1u) << "unchanged: nothing to write";
  put(*net, tbxtest::idOfByte(22), true, true);
  h.runFor(80s);
  EXPECT_EQ(persists.size(), 1u) << "changed, but not again within 600 s";
  h.runFor(80s);
  ASSERT_EQ(persists.size(), 2u);
  EXPECT_GT(persists[1], 600);
  EXPECT_FALSE(h.cycle->persistIfDue(true)) << "nothing changed since";
}

}  // namespace
