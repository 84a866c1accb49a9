// Whole overlays over TLS on 127.0.0.1 whose nodes do their own upkeep:
// started with only the first node's address, they join through their
// maintenance cycles; objects published on any node are fetched from every
// other; a node stopped and started again on its data directory comes back
// with its identity and store and joins again; a node program killed outright
// leaves the routes and its objects are still found through their other
// replicas; and a node whose port nobody can reach works through a relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acehelper.h"
#include "objectstore.h"
#include "router.h"
#include "simhelpers.h"
#include "support/childprocess.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;
using namespace std::chrono_literals;

namespace {

// Nodes of fixture keys `first` to first + n - 1; the first starts joined and
// every other knows only its address.
class Overlay {
 public:
  Overlay(unsigned n, unsigned first) {
    for (unsigned k = 0; k < n; ++k) nodes.push_back(std::make_unique<MaintainedNode>(first + k));
    nodes[0]->setup.options.startJoined = true;
  }

  void start() {
    for (auto& n : nodes) n->start();
    for (size_t i = 1; i < nodes.size(); ++i) {
      ASSERT_TRUE(nodes[i]->node->manualAddNode(seedText()));
    }
  }
  bool allJoined() const {
    return waitFor(
        [&] {
          return std::all_of(nodes.begin(), nodes.end(), [](auto& n) { return n->joined(); });
        },
        180s);
  }
  std::string seedText() const { return nodes[0]->text(); }
  TamberixNode& operator[](size_t i) { return *nodes[i]->node; }
  size_t size() const { return nodes.size(); }

  std::vector<std::unique_ptr<MaintainedNode>> nodes;
};

// Whether `node` finds the object, asking the overlay again until it comes.
bool fetches(TamberixNode& node, const TBXOBJID& id) {
  TBXDirectoryObjectPtr found;
  return waitFor([&] { return node.synchGetObject(id, found, 5, 3) && found; }, 90s);
}

// Whether any cell of the router on id's path holds id.
bool routesName(TBXStandardRouter& router, const TBXOBJID& id) {
  const unsigned d = TBXRouteTable::sharedPrefixLength(router.getLocal(), id);
  for (unsigned level = 0; level <= d && level < TBXOBJID::kSize; ++level) {
    const auto cell = router.getRouteLevel(level, id[level]);
    if (std::find(cell.begin(), cell.end(), id) != cell.end()) return true;
  }
  return false;
}

// An object signed by a fresh key, version 3.
TBXOBJID publishOn(TamberixNode& node, const TBXOBJID& id) {
  auto object = tbxsim::signedObject(id, 3);
  EXPECT_TRUE(node.publishObject(object.get(), false, TBXOBJID::Null)) << id.toString();
  return object->getObjId();
}

TEST(OverlayOverTLS, SixteenNodesShareObjectsAndOneComesBackOnItsData) {
  Overlay overlay(16, 2);
  overlay.start();
  ASSERT_TRUE(overlay.allJoined());

  // One object from each node, fetched by every other.
  std::vector<TBXOBJID> ids;
  for (size_t i = 0; i < overlay.size(); ++i) {
    ids.push_back(publishOn(overlay[i], idBeside(overlay[i].getNodeId(), 0x50, uint8_t(0x10 + i))));
  }
  for (size_t to = 0; to < overlay.size(); ++to) {
    for (const TBXOBJID& id : ids) {
      EXPECT_TRUE(fetches(overlay[to], id)) << "node " << to << " object " << id.toString();
    }
  }

  // Stopped and started on the same directory: same identity, the store
  // saved at the stop comes back, and it joins again.
  MaintainedNode& back = *overlay.nodes[5];
  const TBXOBJID before = back.node->getNodeId();
  back.stop();
  back.start();
  EXPECT_EQ(back.node->getNodeId(), before);
  for (const TBXOBJID& id : ids) {
    EXPECT_TRUE(back.node->getObjectStore()->isPresent(id)) << id.toString();
  }
  ASSERT_TRUE(back.node->manualAddNode(overlay.seedText()));
  EXPECT_TRUE(waitFor([&] { return back.joined(); }, 180s));
  const TBXOBJID late = publishOn(*back.node, idBeside(before, 0x60, 0x77));
  for (size_t to = 0; to < overlay.size(); ++to) {
    EXPECT_TRUE(fetches(overlay[to], late)) << "node " << to;
  }
}

TEST(OverlayOverTLS, AKilledNodeProgramLeavesTheRoutesAndItsObjectsAreFoundElsewhere) {
  Overlay overlay(8, 20);
  overlay.start();
  ASSERT_TRUE(overlay.allJoined());

  JoiningNodeProgram remote(overlay.seedText());
  ASSERT_TRUE(remote.joined(180s));
  const TBXOBJID gone = remote.id;
  auto usedBy = [&] {
    std::vector<size_t> users;
    for (size_t i = 0; i < overlay.size(); ++i) {
      if (routesName(*overlay[i].getRouter(), gone)) users.push_back(i);
    }
    return users;
  };
  ASSERT_TRUE(waitFor([&] { return !usedBy().empty(); }, 60s)) << "no node routes through it";

  // Objects whose first replica id lies beside the program's own id: it is
  // their first holder; the two rotated replica ids lead elsewhere.
  std::vector<TBXOBJID> ids;
  for (uint8_t fill : {0x21, 0x42, 0x63}) {
    TBXOBJID id = gone;
    id[TBXOBJID::kSize - 1] = fill;
    id[TBXOBJID::kSize - 2] = fill;
    ids.push_back(publishOn(overlay[1], id));
  }
  for (const TBXOBJID& id : ids) ASSERT_TRUE(fetches(overlay[2], id)) << id.toString();

  ASSERT_TRUE(remote.process.signal(SIGKILL));
  ASSERT_TRUE(remote.process.wait(30s));

  // A node that joins now holds nothing yet: it finds every object, whose
  // first holder is gone, through the other replicas.
  MaintainedNode newcomer(40);
  newcomer.start();
  ASSERT_TRUE(newcomer.node->manualAddNode(overlay.seedText()));
  ASSERT_TRUE(waitFor([&] { return newcomer.joined(); }, 180s));
  for (const TBXOBJID& id : ids) {
    EXPECT_TRUE(fetches(*newcomer.node, id)) << id.toString();
  }

  // Every node's traffic towards the dead node fails over and takes it out
  // of the routes; the cycles replace the hole with a live node when there
  // is one. Objects routed there are asked for again meanwhile.
  EXPECT_TRUE(waitFor(
      [&] {
        for (size_t i = 0; i < overlay.size(); ++i) {
          TBXDirectoryObjectPtr found;
          overlay[i].synchGetObject(idBeside(gone, 0, uint8_t(0x90 + i)), found, 1, 1);
        }
        return usedBy().empty();
      },
      180s))
      << "still routed through by " << usedBy().size() << " nodes";
  for (size_t i = 0; i < overlay.size(); ++i) {
    const TBXOBJID hop = overlay[i].getRouter()->getNextHop(gone);
    EXPECT_NE(hop, gone) << "node " << i;
  }
  for (const TBXOBJID& id : ids) {
    for (size_t i = 0; i < overlay.size(); ++i) EXPECT_TRUE(fetches(overlay[i], id)) << i;
  }
}

TEST(OverlayOverTLS, ANodeBehindClosedPortsWorksThroughARelay) {
  Overlay overlay(6, 30);
  overlay.start();
  ASSERT_TRUE(overlay.allJoined());

  // Its own listening port is the one the others would learn; a port where
  // nothing listens goes out instead, so nobody reaches it and every
  // connection is one it opens itself. Reached by nobody, it goes through
  // relays before it knows anyone (as it does when it starts again in the
  // mode it saved): a node it pinged directly before would wait the long
  // pause between pings of an unanswering node before trying again.
  MaintainedNode hidden(38);
  hidden.setup.options.timings.bidirSwitchAfterSeconds = 1;
  hidden.start();
  hidden.node->getAceHelper()->setListenPort(unusedTcpPort());
  ASSERT_TRUE(waitFor([&] { return hidden.node->getBidirMode(); }, 60s));
  ASSERT_TRUE(hidden.node->manualAddNode(overlay.seedText()));

  ASSERT_TRUE(waitFor([&] { return hidden.joined(); }, 180s));
  EXPECT_TRUE(hidden.node->getBidirMode());
  EXPECT_TRUE(waitFor(
      [&] {
        for (size_t i = 0; i < overlay.size(); ++i) {
          if (overlay[i].getAceHelper()->proxiedNodeCount() > 0) return true;
        }
        return false;
      },
      60s));
  EXPECT_EQ(hidden.node->getAceHelper()->nbrIncomingConnections.load(), 0);

  // Its object reaches the others, and theirs reach it.
  const TBXOBJID mine = publishOn(*hidden.node, idBeside(hidden.node->getNodeId(), 0x40, 0x5A));
  const TBXOBJID theirs = publishOn(overlay[3], idBeside(overlay[3].getNodeId(), 0x40, 0x5B));
  for (size_t i = 0; i < overlay.size(); ++i) EXPECT_TRUE(fetches(overlay[i], mine)) << i;
  EXPECT_TRUE(fetches(*hidden.node, theirs));
  EXPECT_TRUE(hidden.node->getBidirMode());
}

}  // namespace
