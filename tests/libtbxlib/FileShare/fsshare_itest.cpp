// A shared directory between two nodes that do their own upkeep over TLS on
// 127.0.0.1: one node shares twenty files, the other finds every file's
// summary through the directory and downloads three of them; the sharer
// restarts (its state files and datastore reloaded) and still serves them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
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

constexpr uint64_t kCache = 209715200;  // 200 MiB
constexpr size_t kFiles = 20;

// A node of the overlay with the file-sharing service on it.
struct Peer {
  explicit Peer(unsigned variant) : maintained(variant) {
    TBXConfigOptions& o = maintained.setup.options;
    o.timings.processCycleSeconds = 1;  // a store scan every four seconds
  }
  ~Peer() { stop(); }

  void start() {
    maintained.start();
    TBXFSTaskTimings timings;
    timings.reconstructDelaySeconds = 0;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*maintained.node, builder,
                                                    cast_xstring(maintained.setup.dir()), kCache, timings);
  }
  void stop() {
    if (maintained.node) maintained.node->shutdown();
    service.reset();
    maintained.stop();
  }
  TamberixNode& node() { return *maintained.node; }

  MaintainedNode maintained;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TBXFileShareService> service;
};

bool download(Peer& at, const TBXOBJID& fileId, const std::string& path) {
  return downloadFile(*at.service, fileId, path);
}

TEST(SharedDirectoryOverTLS, TwentyFilesAreFoundDownloadedAndStillServedAfterARestart) {
  Peer sharer(2);
  Peer downloader(3);
  sharer.maintained.setup.options.startJoined = true;
  sharer.start();
  downloader.start();
  ASSERT_TRUE(downloader.node().manualAddNode(sharer.maintained.text()));
  ASSERT_TRUE(waitFor([&] { return downloader.maintained.joined(); }, std::chrono::seconds(120)));

  // Twenty files of 1 to about 3 blocks, in a tree of two levels.
  TempDir files;
  ASSERT_EQ(0, ::mkdir(files.file("sub").c_str(), 0755));
  std::mt19937 rng(27);
  std::vector<std::vector<uint8_t>> contents;
  std::vector<TBXOBJID> ids;
  for (size_t i = 0; i < kFiles; ++i) {
    std::vector<uint8_t> content(1000 + i * 37000);
    for (auto& b : content) b = uint8_t(rng());
    writeFile(files.file((i % 2 ? "sub/f" : "f") + std::to_string(i) + ".bin"), content);
    ids.push_back(tbxSha1Id(content.data(), content.size()));
    contents.push_back(std::move(content));
  }
  ASSERT_TRUE(sharer.service->shareDir(cast_xstring(files.path()), true, true));
  ASSERT_TRUE(waitFor([&] {
    sharer.service->removeDeadShares();
    return sharer.service->shares().getSharedFiles().size() == kFiles && !sharer.service->getHelper().crunchWorking() &&
           sharer.service->getNameForSharedId(TBXOBJID::Null).empty();
  }));

  // The downloader finds each summary through the directory.
  for (const TBXOBJID& id : ids) {
    TBXDirectoryObjectPtr found;
    EXPECT_TRUE(waitFor([&] { return downloader.node().synchGetObject(id, found, 3, 0); },
                        std::chrono::seconds(120)))
        << id.toString();
  }

  TempDir got;
  for (size_t i : {0u, 7u, 19u}) {
    const std::string path = got.file("first" + std::to_string(i));
    ASSERT_TRUE(download(downloader, ids[i], path)) << i;
    EXPECT_EQ(contents[i], readFile(path)) << i;
  }

  // The sharer restarts with its saved state and joins again through the
  // downloader, which had given it up meanwhile.
  ASSERT_TRUE(sharer.service->saveState());
  const TBXOBJID sharerId = sharer.node().getNodeId();
  sharer.stop();
  sharer.maintained.setup.options.startJoined = false;
  sharer.start();
  ASSERT_TRUE(sharer.node().manualAddNode(downloader.maintained.text()));
  ASSERT_TRUE(sharer.service->loadState());
  EXPECT_EQ(kFiles, sharer.service->shares().getSharedFiles().size());
  sharer.service->removeDeadShares();
  sharer.service->rescanSharedDirs();
  EXPECT_FALSE(sharer.service->getHelper().crunchWorking()) << "nothing is hashed again";
  ASSERT_TRUE(waitFor([&] { return sharer.maintained.joined() && !downloader.node().areWeTarget(sharerId); },
                      std::chrono::seconds(120)));

  // Files the downloader never asked for before: no block of them is cached
  // on its side.
  for (size_t i : {3u, 10u, 16u}) {
    const std::string path = got.file("again" + std::to_string(i));
    ASSERT_TRUE(download(downloader, ids[i], path)) << i;
    EXPECT_EQ(contents[i], readFile(path)) << i;
  }
}

}  // namespace
