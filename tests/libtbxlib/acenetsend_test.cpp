// The send task's logic driven by hand, one turn at a time on the test's
// thread: the queue order, the next-hop choice, the early drops, local
// delivery and the failure path. The node runs without send threads, so
// nothing but the test takes blocks out of the queues; hops that fail are
// ports on 127.0.0.1 that nobody listens on.
#include "acenetsend.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acehelper.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

const std::string kSystem = TBXServiceDefChunk::kSystemService;

class SendTaskTest : public NodeFixture {
 protected:
  SendTaskTest() { withoutSendThreads(); }

  void start(bool joined = true) {
    setup.options.startJoined = joined;
    startNode(true);
  }

  // An id this node is the target of, among ids of the form near(k).
  TBXOBJID targetHere() {
    for (unsigned k = 1; k < 256; ++k) {
      const TBXOBJID id = near(static_cast<uint8_t>(k), 0x5C);
      if (router().getNextHop(id) == self()) return id;
    }
    ADD_FAILURE() << "no id leads to this node";
    return TBXOBJID::Null;
  }

  // A node this node knows (valid) and routes through.
  void addHop(const TBXOBJID& id, uint16_t port) { ASSERT_TRUE(addLiveHop(*node, id, port)); }

  std::unique_ptr<TBXMessage> message(uint32_t command, const TBXOBJID& target,
                                      uint32_t flags = 0, const std::string& service = kSystem) {
    auto m = std::make_unique<TBXMessage>(clock);
    m->setDefaults();
    m->setServiceName(service);
    m->setCommand(command);
    m->setTarget(target);
    m->setFlags(flags);
    return m;
  }

  // Queues a message as the node would for the network.
  void queue(std::unique_ptr<TBXMessage> m) { ASSERT_TRUE(node->send(m.release(), false, 0)); }

  // One turn of the given thread on the test's thread.
  ACENetSendTask::Turn turn(ACENetSendTask::SendThread& thread) { return task().runTurn(thread); }

};

// The commands of the blocks a thread takes until the queues are empty.
std::vector<uint32_t> takeAll(ACENetSendTask& task, ACENetSendTask::SendThread& thread) {
  std::vector<uint32_t> out;
  for (;;) {
    ACE_Message_Block* block = nullptr;
    if (task.getq(thread, block, ACE_Time_Value::zero) != ACENetSendTask::Take::block) break;
    TBXMessage* m = TBX_ACE_Message_Block::messageOf(block);
    out.push_back(m ? m->getCommand() : 0);
    block->release();
  }
  return out;
}

// ------------------------------------------------------------ queue order

TEST_F(SendTaskTest, EightSystemMessagesThenOneApplicationMessage) {
  start();
  const TBXOBJID target = near(0x40);
  for (uint32_t i = 1; i <= 9; ++i) queue(message(100 + i, target));
  queue(message(7, target, 0, "TamberixFileShare1.0"));
  ACENetSendTask::SendThread thread(false);
  EXPECT_EQ(task().systemInARow(), 0u);
  EXPECT_EQ(takeAll(task(), thread),
            (std::vector<uint32_t>{101, 102, 103, 104, 105, 106, 107, 108, 7, 109}));
}

TEST_F(SendTaskTest, WithoutApplicationMessagesSystemMessagesLeaveWithoutPause) {
  start();
  for (uint32_t i = 1; i <= 20; ++i) queue(message(100 + i, near(0x40)));
  ACENetSendTask::SendThread thread(false);
  // Every one is taken at once: no turn waits on the empty application queue.
  const auto taken = takeAll(task(), thread);
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken.front(), 101u);
  EXPECT_EQ(taken.back(), 120u);
}

TEST_F(SendTaskTest, SystemAndNormalQueuesGiveLowestValueFirstPingsHighestFirst) {
  start();
  const TBXOBJID target = near(0x40);
  const TBXOBJID other = near(0x41);
  // System: priority 2 (with a source) before 1 in the queue, taken after.
  auto withSource = message(11, target);
  withSource->setSrc(other);
  queue(std::move(withSource));
  queue(message(12, target));
  queue(message(13, target));
  // Normal: the smaller application message leaves first.
  auto big = message(21, target, 0, "TamberixFileShare1.0");
  big->setSize(5000);
  queue(std::move(big));
  auto small = message(22, target, 0, "TamberixFileShare1.0");
  small->setSize(300);
  queue(std::move(small));
  // Pings: 51 (with a source) before 50.
  queue(message(TBXSERVICE_SYSTEM1_CMD_PING, target));
  auto sourcedPing = message(TBXSERVICE_SYSTEM1_CMD_PING, target);
  sourcedPing->setSrc(other);
  queue(std::move(sourcedPing));

  ACENetSendTask::SendThread normal(false);
  EXPECT_EQ(takeAll(task(), normal), (std::vector<uint32_t>{12, 13, 11, 22, 21}));
  ACENetSendTask::SendThread ping(true);
  ACE_Message_Block* block = nullptr;
  ASSERT_EQ(task().getq(ping, block, ACE_Time_Value::zero), ACENetSendTask::Take::block);
  EXPECT_EQ(block->msg_priority(), 51u);
  block->release();
  ASSERT_EQ(task().getq(ping, block, ACE_Time_Value::zero), ACENetSendTask::Take::block);
  EXPECT_EQ(block->msg_priority(), 50u);
  block->release();
  EXPECT_EQ(task().getq(ping, block, ACE_Time_Value::zero), ACENetSendTask::Take::none);
  task().pingQueue().deactivate();
  EXPECT_EQ(task().getq(ping, block, ACE_Time_Value::zero), ACENetSendTask::Take::closed);
}

TEST_F(SendTaskTest, AStopMarkerEndsTheThread) {
  start();
  ACENetSendTask::SendThread thread(false);
  ASSERT_NE(tbxEnqueuePrio(task().systemQueue(), tbxMakeStopMarker(49), std::chrono::milliseconds(0)),
            -1);
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::stop);
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::idle);
}

// --------------------------------------------------------- next-hop choice

TEST_F(SendTaskTest, NextHopFromRouterTargetAndThisNode) {
  start();
  const TBXOBJID a = near(0x40);
  const TBXOBJID b = near(0x80);
  addHop(a, 1);
  addHop(b, 2);
  struct Case {
    const char* name;
    TBXOBJID target;
    uint32_t flags;
    ACENetSendTask::HopKind kind;
    TBXOBJID hop;
  };
  const std::vector<Case> cases = {
      {"routed towards a", near(0x40, 0x99), 0, ACENetSendTask::HopKind::remote, a},
      {"routed towards b", near(0x80, 0x01), 0, ACENetSendTask::HopKind::remote, b},
      {"an id this node is the target of", targetHere(), 0, ACENetSendTask::HopKind::local,
       self()},
      {"this node's own id", self(), 0, ACENetSendTask::HopKind::local, self()},
      {"non-routable to a known node", b, MSGFLAG_NONROUTABLE, ACENetSendTask::HopKind::remote, b},
      {"non-routable to an unknown id goes by the router", near(0x40, 0x11), MSGFLAG_NONROUTABLE,
       ACENetSendTask::HopKind::remote, a},
      {"non-routable to this node is not delivered here", self(), MSGFLAG_NONROUTABLE,
       ACENetSendTask::HopKind::remote, self()},
  };
  for (const Case& c : cases) {
    auto m = message(1, c.target, c.flags);
    const auto choice = task().chooseNextHop(*m);
    EXPECT_EQ(choice.kind, c.kind) << c.name;
    EXPECT_EQ(choice.hop, c.hop) << c.name;
  }
}

TEST_F(SendTaskTest, AShortcutLeadsTowardsTheRelayUnlessTheTargetHasAChannelHere) {
  start();
  const TBXOBJID a = near(0x40);
  const TBXOBJID b = near(0x80);
  addHop(a, 1);
  addHop(b, 2);
  const TBXOBJID relayed = near(0x40, 0x77);  // routed to a
  const TBXOBJID relay = near(0x80, 0x12);    // routed to b
  net().engine().shortcuts().record(relayed, relay, 0);
  LogCapture log;
  auto m = message(1, relayed);
  auto choice = task().chooseNextHop(*m);
  EXPECT_EQ(choice.kind, ACENetSendTask::HopKind::remote);
  EXPECT_EQ(choice.hop, b);
  EXPECT_TRUE(log.contains("ACENetSendTask: shortcuting to " + b.toString() + " to reach proxy " +
                           relay.toString() + " which relays " + relayed.toString()));

  // A shortcut registration itself is routed by its target.
  auto registration = message(TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, relayed);
  EXPECT_EQ(task().chooseNextHop(*registration).hop, a);

  // The relayed node talks to this node directly: no detour.
  net().bidirChannels.emplace(relayed, TBXAceHelper::BiDirInfo{});
  auto direct = message(1, relayed);
  EXPECT_EQ(task().chooseNextHop(*direct).hop, a);
}

TEST_F(SendTaskTest, AnAnswerFollowsItsBackTraceOrIsRoutedByItsTarget) {
  start();
  const TBXOBJID a = near(0x40);
  const TBXOBJID b = near(0x80);
  addHop(a, 1);
  addHop(b, 2);
  const TBXOBJID asker = near(0x80, 0x55);  // routed to b
  LogCapture log;

  // Came from the asker through a: the answer goes back through a.
  auto answer = message(2, asker, MSGFLAG_ANSWER);
  answer->addBackTrace(asker, TBXOBJID::Null);
  answer->addBackTrace(a, node->getSessionKey());
  auto choice = task().chooseNextHop(*answer);
  EXPECT_EQ(choice.hop, a);
  EXPECT_TRUE(answer->isAnswer());
  EXPECT_TRUE(log.contains("ACENetSendTask: answer status ok nexthop " + a.toString()));

  // A back trace that names no known node: no longer an answer, routed.
  auto lost = message(2, asker, MSGFLAG_ANSWER);
  lost->addBackTrace(near(0x20), TBXOBJID::Null);
  choice = task().chooseNextHop(*lost);
  EXPECT_EQ(choice.hop, b);
  EXPECT_FALSE(lost->isAnswer());
  EXPECT_EQ(lost->getSender(), TBXOBJID::Null);
  EXPECT_TRUE(log.contains("ACENetSendTask: answer status resetted nexthop " + b.toString() +
                           " not found"));

  // ... and delivered here when this node is its target.
  auto home = message(2, targetHere(), MSGFLAG_ANSWER);
  EXPECT_EQ(task().chooseNextHop(*home).kind, ACENetSendTask::HopKind::local);
}

TEST_F(SendTaskTest, AShortcutRegistrationThatWouldComeBackIsDroppedSilently) {
  start();
  const TBXOBJID a = near(0x40);
  addHop(a, 1);
  // Leaving a itself out, this node is the target of a's id.
  auto m = message(TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, a);
  EXPECT_EQ(task().chooseNextHop(*m).kind, ACENetSendTask::HopKind::ignore);
  auto other = message(TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, near(0x40, 0x01));
  EXPECT_EQ(task().chooseNextHop(*other).hop, a);
}

class RelayChoiceTest : public SendTaskTest {
 protected:
  void SetUp() override {
    start();
    a = near(0x40);
    r1 = near(0x60);
    r2 = near(0x70);
    addHop(a, 1);
    addHop(r1, 2);
    addHop(r2, 3);
    node->setBidirMode(true);
    setRelays({r1, r2});
  }
  void setRelays(std::initializer_list<TBXOBJID> ids) {
    TBXIdTable& relays = net().engine().relays();
    relays.clear();
    for (const TBXOBJID& id : ids) relays.add(id);
  }
  TBXOBJID a, r1, r2;
};

TEST_F(RelayChoiceTest, TheNextHopIsKeptWhenItIsARelayElseARelayIsDrawn) {
  auto toRelay = message(1, near(0x60, 0x01));
  EXPECT_EQ(task().chooseNextHop(*toRelay).hop, r1);
  std::set<TBXOBJID> drawn;
  for (int i = 0; i < 200 && drawn.size() < 2; ++i) {
    auto m = message(1, near(0x40, 0x01));  // routed to a, which is no relay
    auto choice = task().chooseNextHop(*m);
    EXPECT_EQ(choice.kind, ACENetSendTask::HopKind::remote);
    drawn.insert(choice.hop);
  }
  EXPECT_EQ(drawn, (std::set<TBXOBJID>{r1, r2}));
  // What this node is the target of stays here.
  auto home = message(1, targetHere());
  EXPECT_EQ(task().chooseNextHop(*home).kind, ACENetSendTask::HopKind::local);
}

TEST_F(RelayChoiceTest, UnknownOrInvalidRelaysAreForgotten) {
  const TBXOBJID unknown = near(0x90);
  {
    TBXIPv4 address;
    bool valid = true;
    ASSERT_FALSE(store().getNodeInfo(unknown, address, valid));
  }
  store().get(r2)->setValid(false);
  setRelays({unknown, r2});
  auto m = message(1, near(0x40, 0x01));
  auto choice = task().chooseNextHop(*m);
  EXPECT_EQ(choice.hop, a);  // no usable relay: the hop stays
  EXPECT_TRUE(net().engine().relays().empty());

  // A usable relay is found whichever is drawn first; the unknown one goes
  // once it has been drawn.
  setRelays({unknown, r1});
  auto again = message(1, near(0x40, 0x01));
  EXPECT_EQ(task().chooseNextHop(*again).hop, r1);
  EXPECT_TRUE(net().engine().relays().contains(r1));
}

TEST_F(RelayChoiceTest, AShortcutRegistrationGoesToTheRelayItNames) {
  LogCapture log;
  auto m = message(TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, near(0x40, 0x01));
  m->setNominalTarget(r2);
  EXPECT_EQ(task().chooseNextHop(*m).hop, r2);
  EXPECT_TRUE(log.contains("ACENetSendTask: sending a directed register_shortcut to " +
                           r2.toString()));
  EXPECT_TRUE(log.contains("ACENetSendTask: Using relay " + r2.toString()));
}

// ------------------------------------------------------------- early drops

TEST_F(SendTaskTest, BeforeTheJoinApplicationMessagesVanishAndSystemMessagesGoOn) {
  start(false);
  ACENetSendTask::SendThread thread(false);
  queue(message(3, near(0x40), 0, "TamberixFileShare1.0"));
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
  EXPECT_EQ(net().sysMsgTask->queuedMessages(), 0u);
  EXPECT_EQ(net().appMsgTask->queuedMessages(), 0u);

  // Alone, this node is the target of every id: the system message is
  // handed to its own system task, stamped as leaving this node.
  queue(message(1, near(0x40)));
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  ASSERT_EQ(net().sysMsgTask->queuedMessages(), 1u);
  ACE_Message_Block* block = nullptr;
  ASSERT_NE(net().sysMsgTask->msg_queue()->dequeue_head(block), -1);
  std::unique_ptr<TBXMessage> delivered(static_cast<TBX_ACE_Message_Block*>(block)->takeMessage());
  block->release();
  EXPECT_EQ(delivered->getCommand(), 1u);
  EXPECT_EQ(delivered->getSrc(), self());
  EXPECT_EQ(delivered->getSrcPort(), listeningPort(*node));
}

TEST_F(SendTaskTest, ABackPointerReleaseOfThisNodeToAKnownHopIsDropped) {
  start();
  const TBXOBJID a = near(0x40);
  addHop(a, unusedTcpPort());
  ACENetSendTask::SendThread thread(false);
  queue(message(TBXSERVICE_SYSTEM1_CMD_BP_RELEASE, a, MSGFLAG_NONROUTABLE));
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  ASSERT_TRUE(store().isPresent(a));
  EXPECT_TRUE(holdsValidNode(*node, a));  // never tried
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
}

TEST_F(SendTaskTest, AnExpiredMessageIsDroppedAndCountedExceptByAPingThread) {
  start();
  const TBXOBJID target = near(0x40);
  auto old = message(1, target);
  old->setValidityDuration(10);
  queue(std::move(old));
  clock.advance(11);
  LogCapture log;
  ACENetSendTask::SendThread thread(false);
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 1);
  EXPECT_TRUE(log.has(LM_DEBUG, "ACENetSendTask: A too old message has been dropped "
                                "(TamberixSystem1.0,1)."));
  EXPECT_EQ(net().sysMsgTask->queuedMessages(), 0u);

  // A ping thread sends what it has, however old (here: to this node).
  auto ping = message(TBXSERVICE_SYSTEM1_CMD_PING, target);
  ping->setValidityDuration(10);
  queue(std::move(ping));
  clock.advance(11);
  ACENetSendTask::SendThread pinger(true);
  EXPECT_EQ(turn(pinger), ACENetSendTask::Turn::handled);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 1);
  EXPECT_EQ(net().sysMsgTask->queuedMessages(), 1u);
}

// ---------------------------------------------------------- failure path

TEST_F(SendTaskTest, AFailedHopIsInvalidatedLeavesTheRoutesAndTheMessageIsRetriedFirst) {
  start();
  const TBXOBJID a = near(0x40);
  addHop(a, unusedTcpPort());
  const TBXOBJID target = near(0x40, 0x01);
  ASSERT_EQ(router().getNextHop(target), a);
  ACENetSendTask::SendThread thread(false);
  queue(message(1, target));
  queue(message(2, target));
  LogCapture log;
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);

  ASSERT_TRUE(store().isPresent(a));
  EXPECT_FALSE(holdsValidNode(*node, a));
  EXPECT_NE(router().getNextHop(target), a);
  EXPECT_TRUE(log.contains("ACENetSendTask: Unable to send. (pingtask=0, to: " +
                           target.toString() + " via " + a.toString() + ")"));
  EXPECT_EQ(thread.retries(), 1u);
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);

  // The retried message comes before the one still queued; with a gone,
  // this node is the target.
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_EQ(thread.retries(), 0u);
  ASSERT_EQ(net().sysMsgTask->queuedMessages(), 1u);
  EXPECT_EQ(task().getQueueSize(), 1);
  EXPECT_EQ(task().getToReplace(), a);
  EXPECT_EQ(task().getToReplace(), TBXOBJID::Null);
}

TEST_F(SendTaskTest, FailedHopsAreReplacedNewestFirst) {
  start();
  const TBXOBJID a = near(0x40);
  const TBXOBJID b = near(0x80);
  addHop(a, unusedTcpPort());
  addHop(b, unusedTcpPort());
  ACENetSendTask::SendThread thread(false);
  queue(message(1, a, MSGFLAG_NONROUTABLE));
  queue(message(2, b, MSGFLAG_NONROUTABLE));
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_EQ(thread.retries(), 0u);  // non-routable messages are lost
  EXPECT_EQ(task().getNbrMessagesTrashed(), 2u);
  EXPECT_EQ(task().getToReplace(), b);
  EXPECT_EQ(task().getToReplace(), a);
  EXPECT_EQ(task().getToReplace(), TBXOBJID::Null);
}

TEST_F(SendTaskTest, APingWhoseHopFailsIsNotCountedAsTrashed) {
  start();
  const TBXOBJID a = near(0x40);
  addHop(a, unusedTcpPort());
  ACENetSendTask::SendThread pinger(true);
  queue(message(TBXSERVICE_SYSTEM1_CMD_PING, a, MSGFLAG_NONROUTABLE));
  EXPECT_EQ(turn(pinger), ACENetSendTask::Turn::handled);
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
  EXPECT_EQ(pinger.retries(), 0u);
  ASSERT_TRUE(store().isPresent(a));
  EXPECT_FALSE(holdsValidNode(*node, a));
}

TEST_F(SendTaskTest, AHopWithoutNodeObjectTakesTheFailurePath) {
  start();
  const TBXOBJID a = near(0x40);
  ASSERT_TRUE(router().addHop(a));  // known to the router only
  LogCapture log;
  ACENetSendTask::SendThread thread(false);
  queue(message(1, near(0x40, 0x02)));
  EXPECT_EQ(turn(thread), ACENetSendTask::Turn::handled);
  EXPECT_TRUE(log.has(LM_DEBUG, "ACENetSendTask: Target NodeInfo not found in objectstore for (" +
                                    a.toString() + ")."));
  EXPECT_EQ(thread.retries(), 1u);
  EXPECT_NE(router().getNextHop(near(0x40, 0x02)), a);
}

TEST_F(SendTaskTest, CountersStartAtZero) {
  start();
  EXPECT_EQ(task().getCompressionRatio(), 0.0f);
  EXPECT_EQ(task().getNbrMessagesSent(), 0u);
  EXPECT_EQ(task().getBytesSent(), 0u);
  EXPECT_EQ(task().sendThreadCount(), 0u);
  EXPECT_EQ(task().runningThreads(), 0);
}

}  // namespace
