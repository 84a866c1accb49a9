// Message handling between real nodes over TLS on 127.0.0.1: five nodes, one
// of them a node program in a process of its own; an object published on
// one node is fetched by each of the others through GET answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acehelper.h"
#include "dirobject.h"
#include "objectstore.h"
#include "simhelpers.h"
#include "support/childprocess.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A running node with a key that proves its hops, joined, handling its
// messages.
struct HandlingNode {
  explicit HandlingNode(unsigned variant) : setup(4096, variant) {
    setup.options.runMessageHandlers = true;
    node = runJoinedNode(setup);
  }
  ~HandlingNode() { node->shutdown(); }

  TBXOBJID id() const { return node->getNodeId(); }
  uint16_t port() const { return listeningPort(*node); }
  std::string text() const { return id().toString() + ":127.0.0.1:" + std::to_string(port()); }

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
};

TEST(MessageHandlingOverTLS, AnObjectPublishedOnOneNodeIsFetchedFromEachOfTheOthers) {
  std::vector<std::unique_ptr<HandlingNode>> nodes;
  for (unsigned variant : {2u, 3u, 4u, 5u}) {
    nodes.push_back(std::make_unique<HandlingNode>(variant));
  }
  auto object = tbxsim::signedObject(idBeside(nodes[0]->id(), 0x40, 0x21), 5);
  const TBXOBJID id = object->getObjId();

  NodeSetup remoteSetup(4096);
  std::vector<std::string> args = {"--dir", remoteSetup.dir(), "--joined", "--fetch", id.toString()};
  for (const auto& n : nodes) {
    args.push_back("--hop");
    args.push_back(n->text());
  }
  ChildProcess remote(programPath("tbxnode"), args);
  const auto line = remote.readLine();
  ASSERT_TRUE(line) << remote.errorOutput();
  TBXOBJID remoteId;
  ASSERT_TRUE(remoteId.fromString(line->substr(0, 40)));
  const auto remotePort = static_cast<uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));

  for (const auto& from : nodes) {
    for (const auto& to : nodes) {
      if (from != to) {
        ASSERT_TRUE(addLiveHop(*from->node, to->id(), to->port()));
      }
    }
    ASSERT_TRUE(addLiveHop(*from->node, remoteId, remotePort));
  }

  ASSERT_TRUE(nodes[0]->node->publishObject(object.get(), false, TBXOBJID::Null));
  for (size_t i = 1; i < nodes.size(); ++i) {
    TBXDirectoryObjectPtr found;
    EXPECT_TRUE(waitFor([&] { return nodes[i]->node->synchGetObject(id, found, 5, 5); },
                        std::chrono::seconds(60)))
        << "node " << i;
    if (found) {
      EXPECT_EQ(found->getVersion(), 5u);
    }
  }
  const auto fetched = remote.readLine(std::chrono::seconds(150));
  ASSERT_TRUE(fetched) << remote.errorOutput();
  EXPECT_EQ(*fetched, "fetched " + id.toString() + " 5") << remote.errorOutput();
}

}  // namespace
