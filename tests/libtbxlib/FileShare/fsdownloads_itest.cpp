// A file moves between real nodes over TLS on 127.0.0.1: shared on one node,
// downloaded on another while a tenth of the block asks are lost, then
// downloaded again by a fourth node.
#include <gtest/gtest.h>

#include <random>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "objectstore.h"
#include "sha1id.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

constexpr uint64_t kCache = 209715200;  // 200 MiB
constexpr uint32_t kBlocks = 40;
constexpr uint64_t kBlockSize = 262144;

// A running, joined node handling its messages, with the file-sharing
// service on it.
struct SharingNode {
  explicit SharingNode(unsigned variant) : setup(4096, variant) {
    setup.options.runMessageHandlers = true;
    node = runJoinedNode(setup);
    TBXFSTaskTimings timings;
    timings.reconstructDelaySeconds = 0;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), kCache, timings);
  }
  ~SharingNode() {
    node->shutdown();
    service.reset();
  }

  TBXOBJID id() const { return node->getNodeId(); }
  uint16_t port() const { return listeningPort(*node); }

  NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
};

void link(SharingNode& a, SharingNode& b) {
  ASSERT_TRUE(addLiveHop(*a.node, b.id(), b.port()));
  ASSERT_TRUE(addLiveHop(*b.node, a.id(), a.port()));
}

// Downloads the file into `name` on `node`, driving its timer faster than
// the real 10 s so that lost asks are renewed quickly; true once finished.
bool download(SharingNode& at, const TBXOBJID& fileId, const std::string& name) {
  TBXFSFileSink sink(cast_xstring(at.setup.file(name)), cast_xstring(at.setup.file(name + "_blocks")));
  if (!at.service->getFile(fileId, sink, 2, true, 1)) return false;
  const bool done = waitFor(
      [&] {
        at.service->handleTimer(nullptr);
        return sink.getStatus() == TBXFSSink::SINK_FINISHED;
      },
      std::chrono::seconds(240));
  at.service->cancel(fileId);
  return done;
}

TEST(FileSharingOverTLS, AFileSharedOnOneNodeIsDownloadedByTwoOthersDespiteLostAsks) {
  SharingNode sharer(2), other(3), downloader(4), late(5);
  SharingNode* all[] = {&sharer, &other, &downloader, &late};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j) link(*all[i], *all[j]);

  // 40 blocks of random bytes, the last one short.
  TempDir files;
  std::vector<uint8_t> content(size_t(kBlocks - 1) * kBlockSize + 12345);
  std::mt19937 rng(26);
  for (auto& b : content) b = uint8_t(rng());
  writeFile(files.file("movie.bin"), content);
  TBXFileShareService::TBXFSShareFileResult shared(ACEFileCruncher::kDefaultFactory, false, false);
  ASSERT_TRUE(sharer.service->getHelper().getCruncher()->queueRequest(cast_xstring(files.file("movie.bin")), &shared));
  ASSERT_TRUE(shared.waitDone(std::chrono::seconds(60)));
  const TBXOBJID fileId = shared.fileId;
  ASSERT_EQ(tbxSha1Id(content.data(), content.size()), fileId);
  TBXDirectoryObjectPtr summary = sharer.node->getObjectStore()->get(fileId);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(sharer.node->publishObject(summary.get(), false, TBXOBJID::Null));

  downloader.service->setAskLoss(10, 26);
  ASSERT_TRUE(download(downloader, fileId, "movie.bin"));
  auto got = readFile(downloader.setup.file("movie.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(got.data(), got.size()));
  EXPECT_GE(sharer.service->getCredits(), 10u * kBlocks) << "the sharer served every data block";

  // A second node downloads the same file, with nothing lost.
  ASSERT_TRUE(download(late, fileId, "again.bin"));
  got = readFile(late.setup.file("again.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(got.data(), got.size()));
}

}  // namespace
