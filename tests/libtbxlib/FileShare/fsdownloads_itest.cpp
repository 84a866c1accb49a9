// A file moves between real nodes over TLS on 127.0.0.1: shared on one node,
// downloaded on another through a third while a tenth of the block asks are
// lost, then downloaded by a fourth node, partly from the third's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsblocks.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "objectstore.h"
#include "sha1id.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/sharingnode.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

constexpr uint32_t kBlocks = 40;
constexpr uint64_t kBlockSize = 262144;

bool download(SharingNode& at, const TBXOBJID& fileId, const std::string& name) {
  return downloadFile(*at.service, fileId, at.setup.file(name));
}

TEST(FileSharingOverTLS, AFileIsDownloadedThroughAMiddleNodeAndThenPartlyFromItsCache) {
  std::vector<std::unique_ptr<SharingNode>> nodes;
  for (unsigned variant : {2u, 3u, 4u, 5u}) nodes.push_back(std::make_unique<SharingNode>(variant));
  // Routing goes to the next id upwards (by first byte, cyclically) that a
  // node knows: in this order, the middle node comes first from the other
  // two towards the sharer, so a node that knows only the middle one sends
  // its asks through it.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->id()[0] < b->id()[0]; });
  SharingNode& sharer = *nodes[0];
  SharingNode& middle = *nodes[1];
  SharingNode& downloader = *nodes[2];
  SharingNode& late = *nodes[3];
  linkNodes(sharer, middle);
  linkNodes(middle, downloader);
  linkNodes(middle, late);
  ASSERT_FALSE(downloader.node->areWeTarget(sharer.id()));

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
  // The summary reaches the downloaders directly: fetching it is not what
  // is measured here.
  ASSERT_TRUE(downloader.node->getObjectStore()->add(summary.get()));
  ASSERT_TRUE(late.node->getObjectStore()->add(summary.get()));

  downloader.service->blockServer().setAskLoss(10, 26);
  ASSERT_TRUE(download(downloader, fileId, "movie.bin"));
  auto got = readFile(downloader.setup.file("movie.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(got.data(), got.size()));
  EXPECT_GT(middle.service->getCache().getStoreSize(), 0u) << "blocks passing the middle node stay in its cache";

  // A fourth node, also behind the middle one, is served from its cache:
  // ten points a block (its own timer adds at most a few).
  const uint32_t before = middle.service->blockServer().getCredits();
  ASSERT_TRUE(download(late, fileId, "again.bin"));
  got = readFile(late.setup.file("again.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(got.data(), got.size()));
  EXPECT_GE(middle.service->blockServer().getCredits(), before + 10 * (kBlocks / 2))
      << "most blocks came from the middle node";
}

}  // namespace
