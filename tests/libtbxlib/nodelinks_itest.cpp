// Nodes in one process talking over TLS on 127.0.0.1: the send task of one
// writes, the receive path of the other reads, proves the hop and hands the
// message to its system task's queue (where the tests find it). Two nodes,
// then five; a peer whose port is closed; a node in BIDIR mode reached only
// over the connection it opened to its relay.
#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aceacceptor.h"
#include "acehelper.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/testutil.h"
#include "syschunk.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A running node with a key that proves its hops (4096 bits), joined, with
// one send thread and one ping thread. `handshakeSeconds` (0: the node's
// default) is how long a TLS handshake may take, connect included: hundreds
// of handshakes begun at once on a busy machine need longer than a node
// allows a peer.
struct TestNode {
  explicit TestNode(unsigned variant, uint32_t handshakeSeconds = 0) : setup(4096, variant) {
    if (handshakeSeconds > 0) {
      setup.options.timings.handshakeSeconds = handshakeSeconds;
      setup.options.timings.connectSeconds = handshakeSeconds + 1;
    }
    setup.options.startJoined = true;
    setup.options.nbrSendThreads = 1;
    setup.options.nbrPingSendThreads = 1;
    node = std::make_unique<TamberixNode>(setup.options);
    if (!node->run()) throw std::runtime_error("node did not start");
  }
  ~TestNode() { node->shutdown(); }

  TBXOBJID id() const { return node->getNodeId(); }
  uint16_t port() const { return listeningPort(*node); }
  TBXAceHelper& net() const { return *node->getAceHelper(); }
  TBXObjectStore& store() const { return *node->getObjectStore(); }
  TBXStandardRouter& router() const { return *node->getRouter(); }

  // Knows `other` as a live node and routes through it.
  void know(const TestNode& other) const {
    if (!addLiveHop(*node, other.id(), other.port())) ADD_FAILURE() << "hop refused";
  }

  void send(const TBXOBJID& target, uint32_t command, uint32_t flags = 0) const {
    auto m = std::make_unique<TBXMessage>();
    m->setDefaults();
    m->setCommand(command);
    m->setTarget(target);
    m->setFlags(flags);
    if (!node->send(m.release(), false, 0)) ADD_FAILURE() << "send refused";
  }

  // Waits until n messages wait in the system task's queue, then takes them.
  std::vector<Taken> received(size_t n,
                              std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    waitFor([&] { return net().sysMsgTask->queuedMessages() >= n; }, deadline);
    return drain(*net().sysMsgTask->msg_queue());
  }

  bool valid(const TBXOBJID& id) const { return holdsValidNode(*node, id); }

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
};

TEST(NodeLinks, TwoNodesExchangeSystemMessages) {
  TestNode a(0), b(2);
  a.know(b);
  for (uint32_t command : {21u, 22u, 23u}) a.send(b.id(), command, MSGFLAG_NONROUTABLE);
  auto atB = b.received(3);
  ASSERT_EQ(atB.size(), 3u);
  for (size_t i = 0; i < atB.size(); ++i) {
    ASSERT_TRUE(atB[i].message);
    EXPECT_EQ(atB[i].message->getCommand(), 21u + i);
    EXPECT_EQ(atB[i].message->getSrc(), a.id());
    EXPECT_EQ(atB[i].message->getSender(), a.id());
    // The proof is for one hop only.
    EXPECT_EQ(atB[i].message->getChunk("TBXAuthIDRSAChunk"), nullptr);
  }
  // b learnt a's address from the proved hop and answers without being told.
  TBXIPv4 learnt;
  bool valid = false;
  ASSERT_TRUE(b.store().getNodeInfo(a.id(), learnt, valid));
  EXPECT_EQ(learnt, TBXIPv4(0x7F000001, a.port()));
  for (uint32_t command : {31u, 32u}) b.send(a.id(), command, MSGFLAG_NONROUTABLE);
  auto atA = a.received(2);
  ASSERT_EQ(atA.size(), 2u);
  EXPECT_EQ(atA[0].message->getCommand(), 31u);
  EXPECT_EQ(atA[1].message->getSrc(), b.id());

  // A sender counts a message once its write returns, which may be after
  // the receiver has already read it.
  EXPECT_TRUE(waitFor([&] { return a.net().netSendTask->getNbrMessagesSent() == 3u; }))
      << a.net().netSendTask->getNbrMessagesSent();
  EXPECT_TRUE(waitFor([&] { return b.net().netSendTask->getNbrMessagesSent() == 2u; }))
      << b.net().netSendTask->getNbrMessagesSent();
  EXPECT_EQ(b.net().statistics().nbrMessagesReceived.load(), 3u);
  EXPECT_EQ(a.net().nbrIncomingConnections.load(), 1);
}

TEST(NodeLinks, FiveNodesExchangeRoutedSystemMessages) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (unsigned variant : {0u, 2u, 3u, 4u, 5u}) nodes.push_back(std::make_unique<TestNode>(variant));
  for (auto& from : nodes) {
    for (auto& to : nodes) {
      if (from != to) from->know(*to);
    }
  }
  std::map<TBXOBJID, uint32_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) index[nodes[i]->id()] = static_cast<uint32_t>(i);
  // Each node sends a routed message to each other node's id.
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = 0; j < nodes.size(); ++j) {
      if (i != j) nodes[i]->send(nodes[j]->id(), static_cast<uint32_t>(100 + i));
    }
  }
  for (size_t j = 0; j < nodes.size(); ++j) {
    SCOPED_TRACE(j);
    auto got = nodes[j]->received(nodes.size() - 1);
    ASSERT_EQ(got.size(), nodes.size() - 1);
    std::set<TBXOBJID> senders;
    for (const auto& t : got) {
      EXPECT_EQ(t.message->getTarget(), nodes[j]->id());
      ASSERT_EQ(index.count(t.message->getSender()), 1u);
      EXPECT_EQ(t.message->getCommand(), 100 + index[t.message->getSender()]);
      senders.insert(t.message->getSender());
    }
    EXPECT_EQ(senders.size(), nodes.size() - 1);
    EXPECT_EQ(senders.count(nodes[j]->id()), 0u);
  }
  for (auto& n : nodes) {
    EXPECT_EQ(n->net().netSendTask->getNbrMessagesTrashed(), 0u);
    for (auto& other : nodes) {
      if (n != other) {
        EXPECT_TRUE(n->valid(other->id()));
      }
    }
  }
}

// Many nodes in one process, each with links of its own: the process holds
// well over 1,024 descriptors, which nothing of the link layer may mind.
TEST(NodeLinks, SixtyFourNodesWithSixteenLinksEachExchangeMessages) {
  constexpr size_t kNodes = 64;
  constexpr uint32_t kLinks = 16;
  // Each node's one send thread makes its 16 connections one after the
  // other, each with a 4096-bit handshake: on two busy cores, under a
  // sanitizer, the last messages leave half a minute after the first.
  constexpr uint32_t kHandshakeSeconds = 120;
  const auto kDeadline = std::chrono::minutes(5);
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (unsigned variant = 0; nodes.size() < kNodes; ++variant) {
    if (variant != 1) nodes.push_back(std::make_unique<TestNode>(variant, kHandshakeSeconds));
  }
  auto linked = [&](size_t i, uint32_t k) -> TestNode& { return *nodes[(i + k) % kNodes]; };
  for (size_t i = 0; i < kNodes; ++i) {
    for (uint32_t k = 1; k <= kLinks; ++k) {
      ASSERT_TRUE(nodes[i]->store().addNode(linked(i, k).id(),
                                            TBXIPv4(0x7F000001, linked(i, k).port()), true, true));
    }
  }
  for (size_t i = 0; i < kNodes; ++i) {
    for (uint32_t k = 1; k <= kLinks; ++k) {
      nodes[i]->send(linked(i, k).id(), 100 + k, MSGFLAG_NONROUTABLE);
    }
  }
  for (size_t j = 0; j < kNodes; ++j) {
    SCOPED_TRACE(j);
    auto got = nodes[j]->received(kLinks, kDeadline);
    ASSERT_EQ(got.size(), kLinks);
    std::set<TBXOBJID> senders;
    for (const Taken& t : got) {
      // The k-th link of node j - k.
      const uint32_t k = t.message->getCommand() - 100;
      EXPECT_EQ(t.message->getSender(), nodes[(j + kNodes - k) % kNodes]->id());
      senders.insert(t.message->getSender());
    }
    EXPECT_EQ(senders.size(), kLinks);
  }
  // Each link is a connection at both ends, and both are kept.
  EXPECT_GT(openDescriptors(), 2 * kNodes * kLinks);
}

TEST(NodeLinks, ANodeWhosePeersPortIsClosedInvalidatesThatHop) {
  TestNode a(0), b(2);
  a.know(b);
  // c is known to a at a port nothing listens on.
  TBXOBJID c = b.id();
  c[19] ^= 0x01;  // next to b in the id space: routed to c first, then b
  ASSERT_TRUE(a.store().addNode(c, TBXIPv4(0x7F000001, unusedTcpPort()), true, true));
  ASSERT_TRUE(a.router().addHop(c));
  ASSERT_EQ(a.router().getNextHop(c), c);

  a.send(c, 41);
  // The message ends at b, the next closest node a knows.
  auto atB = b.received(1);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].message->getTarget(), c);
  EXPECT_FALSE(a.valid(c));
  EXPECT_TRUE(a.valid(b.id()));
  EXPECT_NE(a.router().getNextHop(c), c);
  // b fills the cell c leaves: no hole for the maintenance task to mend.
  EXPECT_EQ(a.net().netSendTask->getToReplace(), TBXOBJID::Null);
}

TEST(NodeLinks, ARelayReachesABidirNodeOverTheConnectionThatNodeOpened) {
  TestNode relay(0), hidden(2);
  // Nobody can open a connection to the hidden node.
  hidden.net().acceptor->close();
  hidden.node->setBidirMode(true);
  hidden.know(relay);
  hidden.net().engine().relays().add(relay.id());
  // Its first frame makes the connection a bidirectional channel at the relay.
  hidden.send(relay.id(), 51, MSGFLAG_NONROUTABLE);
  ASSERT_EQ(relay.received(1).size(), 1u);
  ASSERT_TRUE(waitFor([&] { return relay.net().proxiedNodeCount() == 1; }));

  relay.send(hidden.id(), 52, MSGFLAG_NONROUTABLE);
  relay.send(hidden.id(), 53, MSGFLAG_NONROUTABLE);
  auto atHidden = hidden.received(2);
  ASSERT_EQ(atHidden.size(), 2u);
  EXPECT_EQ(atHidden[0].message->getCommand(), 52u);
  EXPECT_EQ(atHidden[1].message->getCommand(), 53u);
  EXPECT_EQ(atHidden[0].message->getSrc(), relay.id());
  EXPECT_EQ(relay.net().netSendTask->getNbrMessagesSentToProxied(), 2u);
  EXPECT_EQ(hidden.net().nbrIncomingConnections.load(), 0);
  EXPECT_TRUE(relay.store().isPresent(hidden.id()));

  // The channel is listed with its hop authentication sent.
  std::ostringstream dump;
  relay.net().dump(dump);
  EXPECT_NE(dump.str().find(hidden.id().toString() + " : "), std::string::npos) << dump.str();
  EXPECT_NE(dump.str().find(" : 1\n"), std::string::npos) << dump.str();
}

}  // namespace
