#include "support/sharingnode.h"

#include "FileShare/fshelper.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace tbxtest {

SharingNode::SharingNode(unsigned variant) : setup(4096, variant) {
  setup.options.runMessageHandlers = true;
  node = runJoinedNode(setup);
  TBXFSTaskTimings timings;
  timings.reconstructDelaySeconds = 0;
  timings.crunchStartDelaySeconds = 0;
  service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), kCache, timings);
}

SharingNode::~SharingNode() {
  node->shutdown();
  service.reset();
}

TBXOBJID SharingNode::id() const { return node->getNodeId(); }
uint16_t SharingNode::port() const { return listeningPort(*node); }

bool linkNodes(SharingNode& a, SharingNode& b) {
  return addLiveHop(*a.node, b.id(), b.port()) && addLiveHop(*b.node, a.id(), a.port());
}

}  // namespace tbxtest
