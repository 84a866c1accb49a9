/*
 * Builds nodes for metadata search tests: each SearchNode runs a joined node with message handlers
 * and a search service on it, searchOverlay links a set of them pairwise, and storeGenericObject
 * puts a signed object into a node's store.
 */
#include "support/searchnodes.h"

#include <gtest/gtest.h>

#include "MetaSearch/metasearch.h"
#include "keypool.h"
#include "objectstore.h"
#include "tamberixnode.h"
#include "utilobjects.h"

namespace tbxtest {

SearchNode::SearchNode(unsigned variant) : setup(4096, variant) {
  setup.options.runMessageHandlers = true;
  node = runJoinedNode(setup);
  search = std::make_unique<TBXMetaSearchService>(*node, 300);
}

SearchNode::~SearchNode() {
  // The node is shut down before the search service built on it is destroyed.
  node->shutdown();
  search.reset();
}

std::vector<std::unique_ptr<SearchNode>> searchOverlay(size_t count) {
  std::vector<std::unique_ptr<SearchNode>> nodes;
  // Node 0 takes fixture 0 and node i takes fixture i+1, so fixture 1 is skipped: three nodes use
  // 0, 2 and 3.
  for (size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<SearchNode>(i == 0 ? 0 : static_cast<unsigned>(i + 1)));
  std::vector<TamberixNode*> raw;
  for (const auto& n : nodes) raw.push_back(n->node.get());
  EXPECT_TRUE(linkEveryPair(raw));
  return nodes;
}

TBXOBJID storeGenericObject(TamberixNode& node, const std::string& seed, size_t size) {
  auto o = pomTransactionPtrManager<TBXUserGenericDirectoryObject>::adopt(new TBXUserGenericDirectoryObject);
  std::string data = seed;
  // Pads seed with '.' up to size, or cuts it when longer: seed "ab" and size 4 give "ab..".
  data.resize(size, '.');
  o->setData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  o->setName(std::wstring(seed.begin(), seed.end()));
  EXPECT_TRUE(o->sign(tbxsim::signingKey()));
  EXPECT_TRUE(node.getObjectStore()->add(o.get()));
  return o->getObjId();
}

}  // namespace tbxtest
