// Nodes over TLS on 127.0.0.1 that do their own upkeep: started with only
// the first node's address, they join through their maintenance cycles,
// objects published on one are fetched from the others, and a node stopped
// and started again on its data directory comes back with its identity and
// store and joins again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "objectstore.h"
#include "simhelpers.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

TEST(OverlayOverTLS, NodesJoinThroughTheFirstShareObjectsAndOneComesBackOnItsData) {
  std::vector<std::unique_ptr<MaintainedNode>> nodes;
  for (unsigned variant : {2u, 3u, 4u, 5u}) nodes.push_back(std::make_unique<MaintainedNode>(variant));
  nodes[0]->setup.options.startJoined = true;
  for (auto& n : nodes) n->start();
  for (size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(nodes[i]->node->manualAddNode(nodes[0]->text()));

  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& n : nodes) {
          if (!n->joined()) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));

  // One object from each node, fetched by every other.
  std::vector<TBXOBJID> ids;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto object = tbxsim::signedObject(idBeside(nodes[i]->node->getNodeId(), 0x50, uint8_t(0x10 + i)), 3);
    ids.push_back(object->getObjId());
    ASSERT_TRUE(nodes[i]->node->publishObject(object.get(), false, TBXOBJID::Null));
  }
  for (size_t to = 0; to < nodes.size(); ++to) {
    for (const TBXOBJID& id : ids) {
      TBXDirectoryObjectPtr found;
      EXPECT_TRUE(waitFor([&] { return nodes[to]->node->synchGetObject(id, found, 5, 3); },
                          std::chrono::seconds(60)))
          << "node " << to << " object " << id.toString();
    }
  }

  // Stopped and started on the same directory: same identity, the store
  // saved at the stop comes back, and it joins again.
  MaintainedNode& back = *nodes[3];
  const TBXOBJID before = back.node->getNodeId();
  back.stop();
  back.start();
  EXPECT_EQ(back.node->getNodeId(), before);
  for (const TBXOBJID& id : ids) {
    EXPECT_TRUE(back.node->getObjectStore()->isPresent(id)) << id.toString();
  }
  ASSERT_TRUE(back.node->manualAddNode(nodes[0]->text()));
  EXPECT_TRUE(waitFor([&] { return back.joined(); }, std::chrono::seconds(120)));
  TBXDirectoryObjectPtr found;
  EXPECT_TRUE(waitFor([&] { return nodes[0]->node->synchGetObject(ids[3], found, 5, 3); },
                      std::chrono::seconds(60)));
}

}  // namespace
