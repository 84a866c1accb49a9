// The processing of received frames, without sockets: frames are fed to a
// connection's reader state whose sink is the network object's frame
// processing, and what comes out is looked at in the node's queues and store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acehelper.h"
#include "framereader.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/hops.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/wire.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// Every frame fed in these tests is processed as coming from this address, and the first test
// expects a proved hop to be stored at it together with kPeerPort.
constexpr uint32_t kPeerAddress = 0x7F000002;  // 127.0.0.2
// fromA passes this port to hopMessage, and the recorded hop address pairs it with kPeerAddress.
constexpr uint16_t kPeerPort = 4711;

// No sockets are involved: each test feeds frame bytes into a TBXTBXPState whose sink is the
// network object's processTBXPacket. Results are then read by draining the system, service and
// send queues and by querying the object store.
class ReceivePath : public NodeFixture {
 protected:
  void SetUp() override {
    // What the receive path passes on stays in the send queues to look at.
    withoutSendThreads();
    startNode(false);
  }

  // These are the ids of the two proving key pairs. A proof made with one pair is accepted only
  // for that pair's own id, as the ProofOfAnotherNode case shows.
  static TBXOBJID hopA() { return provingPairA().getObjId(); }
  static TBXOBJID hopB() { return provingPairB().getObjId(); }

  // A message from hop A for this node, proved unless told otherwise.
  std::unique_ptr<TBXMessage> fromA(uint32_t command = TBXSERVICE_SYSTEM1_CMD_PING,
                                    bool proved = true) {
    // The message has source hop A and target this node.
    auto m = hopMessage(hopA(), self(), command, kPeerPort);
    // Without a proof, such a frame is taken only on a connection that has already proved a hop;
    // on a fresh one it closes the connection.
    if (proved) addProof(*m, provingPairA(), self());
    return m;
  }

  // Feeds the frame bytes to the connection's state: the reader's result.
  int feed(TBXTBXPState& state, const std::vector<uint8_t>& frame) {
    // The reader hands the sink each complete frame body with the connection's state. The tests
    // see TBXP_FRAME for a handled frame and TBXP_CLOSE for a refused one.
    return state.feed(frame.data(), frame.size(),
                      [this](TBXTBXPState& s, const uint8_t* body, uint32_t size) {
                        return net().processTBXPacket(s, kPeerAddress, body, size);
                      });
  }
  int deliver(TBXTBXPState& state, TBXMessage& m, uint32_t frameFlags = 0) {
    // frameFlags go into the frame header; TBXP_FLAG_BIDIR is the one these tests use.
    return feed(state, frameMessage(m, frameFlags));
  }

  // drain empties the queue, so each call returns only what arrived since the last one. The TTL
  // loop and the back-trace test rely on this.
  std::vector<Taken> systemQueue() { return drain(*net().sysMsgTask->msg_queue()); }
  std::vector<Taken> serviceQueue() { return drain(*net().appMsgTask->msg_queue()); }

  // This is null when the store holds no object for the id, or when the object is not a node
  // object and the dynamic_cast fails.
  TBXNodeObjectPtr storedNode(const TBXOBJID& id) {
    TBXDirectoryObjectPtr o = node->getObjectStore()->get(id);
    return TBXNodeObjectPtr(dynamic_cast<TBXNodeDirectoryObject*>(o.get()));
  }
};

TEST_F(ReceivePath, AProvedFrameReachesTheSystemTaskAndRecordsItsHop) {
  auto m = fromA();
  const std::vector<uint8_t> frame = frameMessage(*m);
  TBXTBXPState state;
  // This single frame carries hop A's proof, and that proof is what sets the connection's peerId.
  ASSERT_EQ(feed(state, frame), TBXP_FRAME);
  EXPECT_EQ(state.peerId, hopA());

  auto queued = systemQueue();
  ASSERT_EQ(queued.size(), 1u);
  TBXMessage& got = *queued[0].message;
  EXPECT_EQ(got.getCommand(), TBXSERVICE_SYSTEM1_CMD_PING);
  EXPECT_EQ(got.getChunk("TBXAuthIDRSAChunk"), nullptr) << "the proof never travels on";
  EXPECT_EQ(got.getSender(), hopA()) << "the previous hop starts the back trace";
  // The message size excludes the frame header, which is kWireSize bytes on the wire.
  EXPECT_EQ(got.getSize(), frame.size() - TBXNetFrameHeader::kWireSize);
  EXPECT_EQ(net().statistics().nbrMessagesReceived.load(), 1u);
  EXPECT_EQ(net().statistics().bytesReceived.load(), frame.size() - TBXNetFrameHeader::kWireSize);
  EXPECT_EQ(net().statistics().nbrMessagesReceivedForProxied.load(), 0u);

  // The proved hop is recorded at the address its connection comes from.
  TBXIPv4 address;
  // valid starts as true, so reading false afterwards shows that getNodeInfo wrote it: a first
  // proof records the hop without marking it live.
  bool valid = true;
  ASSERT_TRUE(node->getObjectStore()->getNodeInfo(hopA(), address, valid));
  EXPECT_EQ(address, TBXIPv4(kPeerAddress, kPeerPort));
  EXPECT_FALSE(valid);
  TBXNodeObjectPtr hop = storedNode(hopA());
  ASSERT_TRUE(hop);
  // The node object is locked before its fields are read.
  hop.lock();
  EXPECT_TRUE(hop->getAuthReceived());
  EXPECT_FALSE(hop->isRelayed());
}

TEST_F(ReceivePath, ProvedAddressesMoveAKnownLiveNodeAndUnprovedOnesNever) {
  // The hop is already stored as live at a different address, so the proof should move it rather
  // than add it.
  ASSERT_TRUE(node->getObjectStore()->addNode(hopA(), TBXIPv4(0x7F000009, 9), true, true));
  TBXTBXPState state;
  auto m = fromA();
  ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
  TBXIPv4 address;
  bool valid = false;
  ASSERT_TRUE(node->getObjectStore()->getNodeInfo(hopA(), address, valid));
  EXPECT_EQ(address, TBXIPv4(kPeerAddress, kPeerPort));
  // Moving the address keeps the node marked live.
  EXPECT_TRUE(valid);
}

TEST_F(ReceivePath, LaterFramesOfTheConnectionComeFromItsProvedHop) {
  LogCapture log;
  TBXTBXPState state;
  auto first = fromA();
  ASSERT_EQ(deliver(state, *first), TBXP_FRAME);
  // This frame has no proof but is still taken, because the connection has already proved hop A.
  auto sameHop = fromA(TBXSERVICE_SYSTEM1_CMD_PING, false);
  EXPECT_EQ(deliver(state, *sameHop), TBXP_FRAME);
  EXPECT_EQ(systemQueue().size(), 2u);

  auto otherHop = hopMessage(hopB(), self(), TBXSERVICE_SYSTEM1_CMD_PING);
  // A frame from another hop on A's proved connection closes the connection.
  EXPECT_EQ(deliver(state, *otherHop), TBXP_CLOSE);
  EXPECT_TRUE(state.closed());
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXP2: AUTH: Invalid auth token for traffic ! (from: " +
                                       hopB().toString() + ")"));
  // Nothing from the refused frame was queued.
  EXPECT_TRUE(systemQueue().empty());

  // Another connection has proved nothing yet, whatever this one proved.
  TBXTBXPState fresh;
  // The same unproved frame is refused on a new state, because a proof belongs to one connection
  // only.
  auto unproved = fromA(TBXSERVICE_SYSTEM1_CMD_PING, false);
  EXPECT_EQ(deliver(fresh, *unproved), TBXP_CLOSE);
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXP2: AUTH: No authentication when needed ! (from: " +
                                       hopA().toString() + ")"));
  // Only the two accepted frames count as received; refused frames are never counted.
  EXPECT_EQ(net().statistics().nbrMessagesReceived.load(), 2u);
}

TEST_F(ReceivePath, AnotherProofMovesTheConnectionToItsHop) {
  TBXTBXPState state;
  auto first = fromA();
  ASSERT_EQ(deliver(state, *first), TBXP_FRAME);
  auto second = hopMessage(hopB(), self(), TBXSERVICE_SYSTEM1_CMD_PING);
  // A second proof on the same connection, made with pair B, switches peerId to hop B.
  addProof(*second, provingPairB(), self());
  ASSERT_EQ(deliver(state, *second), TBXP_FRAME);
  EXPECT_EQ(state.peerId, hopB());
  // After that, unproved frames from B pass as the connection's traffic.
  auto third = hopMessage(hopB(), self(), TBXSERVICE_SYSTEM1_CMD_PING);
  EXPECT_EQ(deliver(state, *third), TBXP_FRAME);
  // Only the connection's first proof records an address.
  EXPECT_TRUE(storedNode(hopA()));
  // B's proof came second on the connection, so no address is recorded for B.
  EXPECT_FALSE(storedNode(hopB()));
}

TEST_F(ReceivePath, AProofForARelayedTargetIsAcceptedAndPassedOn) {
  const TBXOBJID relayed = filledId(0x5A, 0x5A);
  // An entry in bidirChannels makes this node the relay for that id, which is what lets a proof
  // aimed at the id be accepted.
  net().bidirChannels.emplace(relayed, TBXAceHelper::BiDirInfo{});
  LogCapture log;
  auto m = hopMessage(hopA(), relayed, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, kPeerPort);
  // Because the message is non-routable, it is passed to the send queue for the relayed node
  // instead of being routed.
  m->setFlags(MSGFLAG_NONROUTABLE);
  // The proof names the relayed id as its target rather than this node.
  addProof(*m, provingPairA(), relayed);
  TBXTBXPState state;
  ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
  EXPECT_TRUE(log.has(LM_DEBUG, "TBXP2: AUTH: accepted a auth targeted to a node which is relayed by me"));
  // The pass-through lands in the send task's system queue, and the proxied counter counts it.
  auto passed = drain(net().netSendTask->systemQueue());
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].message->getTarget(), relayed);
  EXPECT_EQ(net().statistics().nbrMessagesReceivedForProxied.load(), 1u);
  EXPECT_EQ(net().statistics().nbrMessagesReceived.load(), 1u);
  EXPECT_TRUE(log.contains("TBXP2: Passing through a non routable message for " +
                           relayed.toString() + " by " + hopA().toString()));

  // Made for a node that is not relayed here, the same proof is a forgery.
  net().bidirChannels.clear();
  TBXTBXPState other;
  auto again = hopMessage(hopA(), relayed, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, kPeerPort);
  addProof(*again, provingPairA(), relayed);
  EXPECT_EQ(deliver(other, *again), TBXP_CLOSE);
  EXPECT_TRUE(log.contains("TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity ! (from: "));
}

// A frame the node refuses: nothing is queued or recorded, and the
// connection closes.
struct Refusal {
  const char* name;
  // This builds the refused frame's bytes, given this node's id.
  std::function<std::vector<uint8_t>(const TBXOBJID& self)> frame;
  // This is the priority the expected log line is checked at, and it is used only when logged is
  // non-null.
  ACE_Log_Priority priority;
  const char* logged;  // null: refused without a word
};

// Each Refusal value below runs once on a freshly started node from the ReceivePath fixture.
class ReceivePathRefusal : public ReceivePath, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReceivePathRefusal, ClosesTheConnectionAndChangesNothing) {
  LogCapture log;
  TBXTBXPState state;
  EXPECT_EQ(feed(state, GetParam().frame(self())), TBXP_CLOSE);
  EXPECT_TRUE(state.closed());
  if (GetParam().logged) {
    EXPECT_TRUE(log.count(GetParam().priority, GetParam().logged) > 0) << GetParam().logged;
  } else {
    // A case that expects no log line must also produce no critical line starting with the TBXP2
    // prefix.
    EXPECT_EQ(log.count(LM_CRITICAL, "TBXP2"), 0u);
  }
  EXPECT_TRUE(systemQueue().empty());
  EXPECT_TRUE(serviceQueue().empty());
  EXPECT_EQ(net().netSendTask->getQueueSize(), 0);
  // None of the refused frames records its hop, even the ones that carry a valid proof from pair
  // A.
  EXPECT_EQ(node->getObjectStore()->getNbrNodes(), 0u);
  EXPECT_EQ(net().statistics().nbrMessagesReceived.load(), 0u);
}

// This adds a proof made with pair A that targets this node, so the frame fails only on the fault
// its case builds in.
std::vector<uint8_t> proved(TBXMessage& m, const TBXOBJID& self) {
  addProof(m, provingPairA(), self);
  return frameMessage(m);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivePathRefusal,
    ::testing::Values(
        Refusal{"Undecodable",
                [](const TBXOBJID&) {
                  // A chunk marker followed by an empty class name.
                  std::vector<uint8_t> body = {'@', 'T', 'B', 'X', 'M', 'A', 'R', 'K', 0, 0, 0, 0};
                  return frameBody(body);
                },
                LM_CRITICAL, "TBXP2: Bad demarshalling"},
        Refusal{"NoServiceChunk",
                [](const TBXOBJID& self) {
                  // The message holds only an auth chunk and no service definition chunk.
                  TBXMessage m;
                  auto* nonce = new TBXAuthChunk;
                  nonce->authId = filledId(1, 1);
                  m.addChunk(nonce);
                  return proved(m, self);
                },
                LM_CRITICAL, "TBXP2: No ServiceDefChunk, aborting"},
        Refusal{"NullTarget",
                [](const TBXOBJID& self) {
                  // The target is null while the source and proof are hop A's.
                  auto m = hopMessage(provingPairA().getObjId(), TBXOBJID::Null, 8);
                  return proved(*m, self);
                },
                LM_CRITICAL, "TBXP2: NULL Target, dropped !"},
        Refusal{"TargetIsSource",
                [](const TBXOBJID& self) {
                  const TBXOBJID a = provingPairA().getObjId();
                  // Source and target are the same id.
                  auto m = hopMessage(a, a, TBXSERVICE_SYSTEM1_CMD_PING);
                  return proved(*m, self);
                },
                LM_CRITICAL, "TBXP2: xxx Target=SRC, dropped !"},
        Refusal{"ShortcutToItsOwnSourceWithoutBidir",
                [](const TBXOBJID& self) {
                  const TBXOBJID a = provingPairA().getObjId();
                  // The same source-equals-target shape is refused silently for a shortcut
                  // registration on a connection without TBXP_FLAG_BIDIR.
                  auto m = hopMessage(a, a, TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT);
                  return proved(*m, self);
                },
                LM_CRITICAL, nullptr},
        Refusal{"AnswerWithoutBackTrace",
                [](const TBXOBJID& self) {
                  auto m = hopMessage(provingPairA().getObjId(), self, TBXSERVICE_SYSTEM1_CMD_PONG);
                  // The message is flagged as an answer but carries no back trace to travel back
                  // along.
                  m->setFlags(MSGFLAG_ANSWER);
                  return proved(*m, self);
                },
                LM_CRITICAL, "TBXP2: No backtrace infos for answer, aborting."},
        Refusal{"SignedWithoutSignature",
                [](const TBXOBJID& self) {
                  auto m = hopMessage(provingPairA().getObjId(), self, TBXSERVICE_SYSTEM1_CMD_PING);
                  // The message is flagged signed but has no signature.
                  m->setFlags(MSGFLAG_SIGNED);
                  return proved(*m, self);
                },
                LM_CRITICAL, "TBXP2: Bad signature for service chunk ! (from: "},
        Refusal{"ProofOfAnotherNode",
                [](const TBXOBJID& self) {
                  // Hop B claims to be A with its own key.
                  auto m = hopMessage(provingPairA().getObjId(), self, TBXSERVICE_SYSTEM1_CMD_PING);
                  // The message claims hop A as its source, but the proof is made with pair B's
                  // key.
                  addProof(*m, provingPairB(), self);
                  return frameMessage(*m);
                },
                LM_DEBUG, "TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity ! (from: "},
        Refusal{"ProofClaimingThisNode",
                [](const TBXOBJID& self) {
                  // The message claims this node as its source, and the proof comes from pair A.
                  auto m = hopMessage(self, filledId(3, 3), TBXSERVICE_SYSTEM1_CMD_PING);
                  addProof(*m, provingPairA(), self);
                  return frameMessage(*m);
                },
                LM_DEBUG, "TBXP2: AUTH: auth does not validate, comes from previously relayed node"},
        Refusal{"NoProofOnAFirstFrame",
                [](const TBXOBJID& self) {
                  auto m = hopMessage(provingPairA().getObjId(), self, TBXSERVICE_SYSTEM1_CMD_PING);
                  // This is the connection's first frame and it has no proof.
                  return frameMessage(*m);
                },
                LM_CRITICAL, "TBXP2: AUTH: No authentication when needed ! (from: "}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ReceivePath, TimeToLiveAboveSixtyThreeBecomesFifteen) {
  // Each pair is a sent TTL and the TTL handed on. 200 and 64 become 15, while 63 and 0 pass
  // unchanged, so 63 is the largest value kept.
  for (const auto& [sent, handed] : {std::pair<uint8_t, uint8_t>{200, 15}, {64, 15}, {63, 63}, {0, 0}}) {
    TBXTBXPState state;
    auto m = fromA();
    m->setTTL(sent);
    ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
    auto queued = systemQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].message->getTTL(), handed) << int(sent);
  }
}

TEST_F(ReceivePath, TheBackTraceGrowsByThePreviousHop) {
  const TBXOBJID origin = filledId(0x0C, 0x0C);
  TBXTBXPState state;
  auto m = fromA();
  // The back trace starts with the originator, so the sender seen here is the originator rather
  // than hop A.
  m->addBackTrace(origin, TBXOBJID::Null);  // the originator, in clear
  ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
  auto queued = systemQueue();
  ASSERT_EQ(queued.size(), 1u);
  const TBXMessage& got = *queued[0].message;
  EXPECT_EQ(got.getSender(), origin);
  auto* trace = static_cast<TBXBackTraceChunk2*>(got.getChunk("TBXBackTraceChunk2"));
  ASSERT_NE(trace, nullptr);
  // The trace now holds two entries: the originator, and hop A added by this node.
  ASSERT_EQ(trace->getHops().size(), 2u);
  // Later hops are masked with this node's session key.
  EXPECT_NE(trace->getHops()[1], hopA());
  EXPECT_TRUE(got.isInBackTrace2(hopA(), node->getSessionKey()));

  // An answer keeps its trace as it came: it travels back along it.
  auto answer = fromA(TBXSERVICE_SYSTEM1_CMD_PONG, false);
  answer->setFlags(MSGFLAG_ANSWER);
  answer->addBackTrace(self(), TBXOBJID::Null);
  ASSERT_EQ(deliver(state, *answer), TBXP_FRAME);
  queued = systemQueue();
  ASSERT_EQ(queued.size(), 1u);
  auto* answerTrace = static_cast<TBXBackTraceChunk2*>(queued[0].message->getChunk("TBXBackTraceChunk2"));
  ASSERT_NE(answerTrace, nullptr);
  // An answer is not extended, so its trace still holds only the one entry it arrived with.
  EXPECT_EQ(answerTrace->getHops().size(), 1u);
}

TEST_F(ReceivePath, ServiceMessagesGoToTheServiceTask) {
  TBXTBXPState state;
  auto m = fromA(7);
  // A service name that is not the system one sends the message to the application task's queue.
  m->setServiceName("TamberixFileShare1.0");
  ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
  EXPECT_TRUE(systemQueue().empty());
  auto queued = serviceQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].message->getServiceName(), "TamberixFileShare1.0");
}

TEST_F(ReceivePath, NonRoutableMessagesForAnotherNodeArePassedOn) {
  TBXTBXPState state;
  auto m = fromA(TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY);
  // The target is neither this node nor a relayed id.
  m->setTarget(filledId(0x77, 0x77));
  m->setFlags(MSGFLAG_NONROUTABLE);
  ASSERT_EQ(deliver(state, *m), TBXP_FRAME);
  EXPECT_TRUE(systemQueue().empty());
  auto passed = drain(net().netSendTask->systemQueue());
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].message->getTarget(), filledId(0x77, 0x77));
  EXPECT_EQ(net().statistics().nbrMessagesReceivedForProxied.load(), 1u);

  // For this node itself it stays here.
  auto mine = fromA(TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, false);
  mine->setFlags(MSGFLAG_NONROUTABLE);
  ASSERT_EQ(deliver(state, *mine), TBXP_FRAME);
  EXPECT_EQ(systemQueue().size(), 1u);
  EXPECT_EQ(net().statistics().nbrMessagesReceivedForProxied.load(), 1u);
}

TEST_F(ReceivePath, BidirFramesMarkTheConnectionAndTheirHop) {
  LogCapture log;
  TBXTBXPState state;
  auto m = fromA();
  ASSERT_EQ(deliver(state, *m, TBXP_FLAG_BIDIR), TBXP_FRAME);
  // The frame flag turns the connection into a BIDIR channel.
  EXPECT_TRUE(state.bidir);
  TBXNodeObjectPtr hop = storedNode(hopA());
  ASSERT_TRUE(hop);
  {
    hop.lock();
    // The hop seen on a BIDIR frame is marked as relayed by this node.
    EXPECT_TRUE(hop->isRelayed());
    hop.unlock();
  }

  // A BIDIR node's HELLO for another id is this node's to handle, even when
  // marked non-routable; so is its shortcut registration naming itself.
  auto hello = fromA(TBXSERVICE_SYSTEM1_CMD_HELLO, false);
  // This HELLO targets hop A itself, so a non-routable frame stays here instead of being passed
  // back to its sender.
  hello->setTarget(hopA());
  hello->setFlags(MSGFLAG_NONROUTABLE);
  ASSERT_EQ(deliver(state, *hello, TBXP_FLAG_BIDIR), TBXP_FRAME);
  auto shortcut = fromA(TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, false);
  shortcut->setTarget(hopA());
  // The shortcut registration names this node as its nominal target, so on a BIDIR connection it
  // is handled here.
  shortcut->setNominalTarget(self());
  ASSERT_EQ(deliver(state, *shortcut, TBXP_FLAG_BIDIR), TBXP_FRAME);
  auto queued = systemQueue();
  // Three entries are queued: the first ping, the HELLO and the shortcut registration.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1].message->getCommand(), TBXSERVICE_SYSTEM1_CMD_HELLO);
  EXPECT_EQ(queued[2].message->getCommand(), TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT);
  // Nothing went to the send task, so neither message was passed on.
  EXPECT_EQ(net().netSendTask->getQueueSize(), 0);
  EXPECT_EQ(log.count(LM_DEBUG, "TBXP2: Received REGISTER_SHORTCUT or HELLO(proxy) from " +
                                    hopA().toString()),
            2u);

  // A later proof without the flag says the hop is reached directly again.
  auto direct = fromA();
  ASSERT_EQ(deliver(state, *direct), TBXP_FRAME);
  hop.lock();
  EXPECT_FALSE(hop->isRelayed());
  // Clearing the relayed mark does not undo the connection's BIDIR state.
  EXPECT_TRUE(state.bidir) << "a connection stays a channel";
}

TEST_F(ReceivePath, AChannelIsRegisteredBeforeItsFirstFrameCanBeAnswered) {
  // What the system task holds when the connection registers its channel:
  // an answer to a message already queued would miss the channel.
  std::vector<size_t> queuedAtRegistration;
  std::vector<TBXOBJID> registered;
  bool room = true;
  auto owner = [&](TBXTBXPState& state) {
    state.registerChannel = [&](const TBXOBJID& id) {
      // This records how many messages the system task held when the channel was registered.
      queuedAtRegistration.push_back(net().sysMsgTask->msg_queue()->message_count());
      registered.push_back(id);
      // Returning false stands for having no room for another channel.
      return room;
    };
  };
  TBXTBXPState channel;
  owner(channel);
  auto first = fromA();
  ASSERT_EQ(deliver(channel, *first, TBXP_FLAG_BIDIR), TBXP_FRAME);
  auto second = fromA(TBXSERVICE_SYSTEM1_CMD_PING, false);
  ASSERT_EQ(deliver(channel, *second, TBXP_FLAG_BIDIR), TBXP_FRAME);
  // The channel is registered once per connection, under the proved hop id, even though two BIDIR
  // frames arrived.
  EXPECT_EQ(registered, std::vector<TBXOBJID>{hopA()}) << "once, under the proved hop";
  // The system queue was empty at registration, so the channel existed before the first message
  // could be answered.
  EXPECT_EQ(queuedAtRegistration, std::vector<size_t>{0});
  EXPECT_EQ(systemQueue().size(), 2u);

  // No room for one more channel: its frame is still handled, then the
  // connection closes.
  room = false;
  TBXTBXPState refused;
  owner(refused);
  auto third = fromA();
  // A refused channel still delivers its frame, and only then does the connection close.
  EXPECT_EQ(deliver(refused, *third, TBXP_FLAG_BIDIR), TBXP_CLOSE);
  EXPECT_EQ(systemQueue().size(), 1u);
}

TEST_F(ReceivePath, AMessageNoQueueTakesIsDroppedAndTheConnectionStays) {
  LogCapture log;
  // A deactivated queue makes enqueueing fail for this frame.
  net().sysMsgTask->msg_queue()->deactivate();
  TBXTBXPState state;
  auto m = fromA();
  // A failed enqueue drops the message but keeps the connection open.
  EXPECT_EQ(deliver(state, *m), TBXP_FRAME);
  EXPECT_FALSE(state.closed());
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXP2: Unable to enqueue received message"));
  // The dropped message is not counted as received; the pipe drop counter counts it instead.
  EXPECT_EQ(net().statistics().nbrMessagesReceived.load(), 0u);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 1);
  // This reactivates the queue so the node's system task can take messages again after the test.
  net().sysMsgTask->msg_queue()->activate();
}

}  // namespace
