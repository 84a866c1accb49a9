// Nodes that answer metadata searches over TLS on 127.0.0.1, and the objects
// they are searched for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "objid.h"
#include "support/nodes.h"

class TamberixNode;
class TBXMetaSearchService;

namespace tbxtest {

// A joined node from one of the 4096-bit key fixtures (hops are proved only
// with keys of that size), its message handlers running, with a metadata
// search service that gives at most 300 results per query.
struct SearchNode {
  explicit SearchNode(unsigned variant);
  ~SearchNode();

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXMetaSearchService> search;
};

// `count` nodes (the key fixtures 0, 2, 3, ...), each a live hop of every
// other.
std::vector<std::unique_ptr<SearchNode>> searchOverlay(size_t count);

// A generic directory object of `size` bytes starting with `seed`, named
// after it, signed with a key that is not the node's, in the node's store;
// its id.
TBXOBJID storeGenericObject(TamberixNode& node, const std::string& seed, size_t size);

}  // namespace tbxtest
