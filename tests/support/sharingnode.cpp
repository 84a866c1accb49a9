#include "support/sharingnode.h"

#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "support/testutil.h"
#include "wtext.h"

namespace tbxtest {

SharingNode::SharingNode(unsigned variant, const std::wstring& rootCAFile) : setup(4096, variant) {
  setup.options.runMessageHandlers = true;
  if (!rootCAFile.empty()) setup.options.rootCAFile = rootCAFile;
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

void linkNodes(SharingNode& a, SharingNode& b) {
  ASSERT_TRUE(addLiveHop(*a.node, b.id(), b.port()));
  ASSERT_TRUE(addLiveHop(*b.node, a.id(), a.port()));
}

bool downloadFile(TBXFileShareService& service, const TBXOBJID& fileId, const std::string& path) {
  TBXFSFileSink sink(cast_xstring(path), cast_xstring(path + "_blocks"));
  if (!service.getFile(fileId, sink, 2, true, 1)) return false;
  const bool done = waitFor(
      [&] {
        service.handleTimer(nullptr);
        return sink.getStatus() == TBXFSSink::SINK_FINISHED;
      },
      std::chrono::seconds(240));
  service.cancel(fileId);
  return done;
}

}  // namespace tbxtest
