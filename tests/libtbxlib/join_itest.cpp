// Joining between real nodes over TLS on 127.0.0.1: sixteen nodes join
// through one seed in this process, a node program in a process of its own
// joins them and answers a PING from here, and a node that stops tells the
// nodes that use it, which drop it from their routes.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "engine.h"
#include "join.h"
#include "liveness.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "support/childprocess.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "systemservice.h"
#include "tamberixnode.h"

using namespace tbxtest;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kJoining = 16;

// A running node with a key that proves its hops, handling its messages.
// A HELLO whose answer got lost on a loaded machine is sent again after a
// few seconds, not after the production pause, which outlasts the test.
struct JoiningNode {
  JoiningNode(unsigned variant, bool seed) : setup(4096, variant) {
    setup.options.startJoined = seed;
    setup.options.runMessageHandlers = true;
    setup.options.nbrPingSendThreads = 1;
    setup.options.timings.helloIntervalSeconds = 5;
    node = std::make_unique<TamberixNode>(setup.options);
    if (!node->run()) throw std::runtime_error("node did not start");
  }
  ~JoiningNode() {
    if (node) node->shutdown();
  }

  TBXEngine& engine() { return node->getAceHelper()->engine(); }
  TBXSystemService& system() { return node->getAceHelper()->systemService(); }
  TBXOBJID id() const { return node->getNodeId(); }
  bool joined() const { return node->getRouter()->initComplete(); }
  std::string text() const {
    return id().toString() + ":127.0.0.1:" + std::to_string(listeningPort(*node));
  }

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
};

// The join steps a maintenance cycle will run, driven here: ping the known
// nodes until one is alive, then send the HELLO.
bool joinThrough(JoiningNode& n) {
  return waitFor(
      [&] {
        if (n.joined()) return true;
        if (!n.system().join().joinStep()) n.system().liveness().pingStep();
        return n.joined();
      },
      120s);
}

TEST(JoinOverTLS, SixteenNodesAndANodeProgramJoinThroughOneSeed) {
  JoiningNode seed(2, true);
  std::vector<std::unique_ptr<JoiningNode>> nodes;
  for (unsigned k = 0; k < kJoining; ++k) {
    nodes.push_back(std::make_unique<JoiningNode>(3 + k, false));
    ASSERT_TRUE(nodes.back()->node->manualAddNode(seed.text()));
  }
  for (unsigned k = 0; k < kJoining; ++k) {
    ASSERT_TRUE(joinThrough(*nodes[k])) << "node " << k;
  }
  // Every node is a hop of some other node.
  for (unsigned k = 0; k < kJoining; ++k) {
    bool used = seed.node->getRouter()->isHopPresent(nodes[k]->id());
    for (unsigned j = 0; j < kJoining && !used; ++j) {
      used = j != k && nodes[j]->node->getRouter()->isHopPresent(nodes[k]->id());
    }
    EXPECT_TRUE(used) << "node " << k;
  }

  // The node program joins through the seed and answers a PING from here.
  JoiningNodeProgram remote(seed.text());
  ASSERT_TRUE(remote.joined(150s));
  const TBXOBJID remoteId = remote.id;

  JoiningNode& pinger = *nodes[0];
  ASSERT_TRUE(pinger.node->manualAddNode(remote.text) || pinger.node->getObjectStore()->isPresent(remoteId));
  {
    TBXDirectoryObjectPtr object = pinger.node->getObjectStore()->get(remoteId);
    if (auto* n = dynamic_cast<TBXNodeDirectoryObject*>(object.get())) {
      std::lock_guard<std::recursive_mutex> guard(n->pomGetTransactionLock());
      n->setValid(false);
    }
  }
  ASSERT_TRUE(pinger.system().liveness().sendPing(remoteId));
  EXPECT_TRUE(waitFor([&] { return holdsValidNode(*pinger.node, remoteId); }, 30s))
      << remote.process.errorOutput();

  // A node that others use stops: they hear it and drop it from their routes.
  JoiningNode* leaving = nullptr;
  std::vector<TBXOBJID> users;
  for (auto& n : nodes) {
    users = n->engine().backPointers().list();
    if (!users.empty()) {
      leaving = n.get();
      break;
    }
  }
  ASSERT_NE(leaving, nullptr) << "no node has back pointers";
  const TBXOBJID gone = leaving->id();
  std::vector<JoiningNode*> stayers;
  for (auto& n : nodes) {
    for (const TBXOBJID& u : users) {
      if (n->id() == u && n->node->getRouter()->isHopPresent(gone)) stayers.push_back(n.get());
    }
  }
  ASSERT_FALSE(stayers.empty());
  leaving->node->shutdown();
  for (JoiningNode* n : stayers) {
    EXPECT_TRUE(waitFor([&] { return !n->node->getRouter()->isHopPresent(gone); }, 30s))
        << n->id().toString();
  }
}

}  // namespace
