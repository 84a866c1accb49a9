/*
 * Sets up file-sharing test nodes: a SharingNode runs a joined node with its file-sharing service,
 * and linkNodes makes two of them live hops of each other.
 */
#include "support/sharingnode.h"

#include "FileShare/fshelper.h"
#include "wtext.h"

namespace tbxtest {

SharingNode::SharingNode(unsigned variant, const std::wstring& rootCAFile) : setup(4096, variant) {
  setup.options.runMessageHandlers = true;
  if (!rootCAFile.empty()) setup.options.rootCAFile = rootCAFile;
  node = runJoinedNode(setup);
  TBXFSTaskTimings timings;
  // Zero delays let reconstructs and hashing start at once in tests.
  timings.reconstructDelaySeconds = 0;
  timings.crunchStartDelaySeconds = 0;
  service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), kCache, timings);
}

SharingNode::~SharingNode() {
  node->shutdown();
  service.reset();
}

void linkNodes(SharingNode& a, SharingNode& b) {
  ASSERT_TRUE(addLiveHop(*a.node, b.id(), b.port()));
  ASSERT_TRUE(addLiveHop(*b.node, a.id(), a.port()));
}

}  // namespace tbxtest
