// The download timer on the node's hand-moved clock: re-asks, given-up
// blocks, failed downloads and their retries, retries of inactive
// downloads, skipped ticks and credit points.
#include <gtest/gtest.h>

#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fsblocks.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "message.h"
#include "support/storeobjects.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Service = TBXFileShareService;

constexpr uint32_t kBlock = 4096;

// Block index and validity of every block request for the file among the
// messages.
std::vector<std::pair<uint32_t, int32_t>> asks(const std::vector<Taken>& out, const TBXOBJID& fileId) {
  std::vector<std::pair<uint32_t, int32_t>> found;
  for (const BlockAsk& ask : blockAsks(out)) {
    if (ask.fileId == fileId) found.emplace_back(ask.block, ask.validity);
  }
  return found;
}

using Asks = std::vector<std::pair<uint32_t, int32_t>>;

class Timer : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    shareServedElsewhere(kBlock);
    sink = std::make_unique<TBXFSFileSink>(cast_xstring(setup.file("dl.bin")), cast_xstring(setup.file("dl_blocks")));
  }

  void deliver(uint32_t i) {
    auto m = blockDelivery(i, blockBytes(i));
    bool isTarget = false;
    service->handleMessage(*m, isTarget);
  }

  void tickAfter(int64_t seconds) {
    clock.advance(seconds);
    service->handleTimer(nullptr);
  }

  std::unique_ptr<TBXFSFileSink> sink;
};

TEST_F(Timer, AsksAreRenewedGivenUpAfterThreeAndTheDownloadFailsThenRetries) {
  LogCapture log;
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, true, 60));
  // Blocks 0 and 1 arrive: 3 and then redundancy block 4 are asked.
  deliver(0);
  deliver(1);
  ASSERT_EQ((Asks{{0, 60}, {1, 60}, {2, 60}, {3, 60}, {4, 60}}), asks(sent(), fileId));

  tickAfter(30);
  EXPECT_TRUE(asks(sent(), fileId).empty()) << "not yet half the block time-out";
  tickAfter(1);
  EXPECT_EQ((Asks{{2, 30}, {3, 30}}), asks(sent(), fileId)) << "data blocks at half, with half the validity";
  tickAfter(30);
  EXPECT_EQ((Asks{{4, 60}}), asks(sent(), fileId)) << "the redundancy block after the whole time-out";
  tickAfter(1);
  EXPECT_EQ((Asks{{2, 30}, {3, 30}}), asks(sent(), fileId));
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus());

  // Third asks of 2 and 3 time out: both given up, the last block asked.
  tickAfter(31);
  EXPECT_EQ((Asks{{5, 60}}), asks(sent(), fileId));
  for (int i = 0; i < 3; ++i) tickAfter(61);
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus());
  const auto late = asks(sent(), fileId);
  for (const auto& ask : late) EXPECT_TRUE(ask.first == 4 || ask.first == 5) << "given-up blocks stay given up";
  tickAfter(61);
  EXPECT_EQ(TBXFSSink::SINK_FAILED, sink->getStatus());
  EXPECT_TRUE(log.contains("TBXFileShareService: All blocks timeouted or failed, no more blocks to try. (shared.bin)"));

  // Failed with automatic retry: the decoding is reset at the first tick
  // that sees it, the download starts over once the delay is past.
  tickAfter(10);
  EXPECT_EQ(TBXFSSink::SINK_FAILED, sink->getStatus());
  tickAfter(60);
  EXPECT_EQ(TBXFSSink::SINK_FAILED, sink->getStatus()) << "exactly the delay is not past it";
  tickAfter(1);
  EXPECT_TRUE(log.contains("TBXFileShareService: Autoretrying active download " + fileId.toString()));
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus());
  EXPECT_EQ(3u, asks(sent(), fileId).size());
  EXPECT_TRUE(service->cancel(fileId));
}

TEST_F(Timer, InactiveDownloadsAreRetriedFourATickWithoutStarvingOthers) {
  LogCapture log;
  std::vector<std::unique_ptr<CountingSink>> sinks;
  for (uint8_t i = 0; i < 5; ++i) {
    sinks.push_back(std::make_unique<CountingSink>(idOfByte(uint8_t(0xA0 + i))));
    sinks.back()->setStatus(TBXFSSink::SINK_NOT_FOUND);
    auto download = std::make_shared<Service::TBXFSGetHelper>(*sinks.back());
    download->fileId = idOfByte(uint8_t(0xA0 + i));
    download->autoRetry = true;
    download->retryDelay = 60;
    download->blockTimeout = 60;
    ASSERT_TRUE(service->downloads().enqueueDownload(download));
  }
  CountingSink once(idOfByte(0xB0));
  once.setStatus(TBXFSSink::SINK_NOT_FOUND);
  auto plain = std::make_shared<Service::TBXFSGetHelper>(once);
  plain->fileId = idOfByte(0xB0);
  ASSERT_TRUE(service->downloads().enqueueDownload(plain));
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  sent();

  tickAfter(10);
  EXPECT_FALSE(service->isInQueue(idOfByte(0xB0))) << "no automatic retry: removed at once";
  EXPECT_EQ(TBXFSSink::SINK_NOT_FOUND, once.getStatus());
  EXPECT_EQ(0u, log.count("Autoretrying inactive download"));

  tickAfter(61);
  EXPECT_EQ(4u, log.count("Autoretrying inactive download"));
  EXPECT_EQ(6u, service->getQueue().size()) << "retried downloads are queued again";
  // The download after them in the queue still had its asks renewed.
  EXPECT_EQ(3u, asks(sent(), fileId).size());
  tickAfter(1);
  EXPECT_EQ(5u, log.count("Autoretrying inactive download"));
  for (auto& s : sinks) EXPECT_EQ(TBXFSSink::SINK_NOT_FOUND, s->getStatus());
  EXPECT_TRUE(service->cancel(fileId));
  for (uint8_t i = 0; i < 5; ++i) service->cancel(idOfByte(uint8_t(0xA0 + i)));
}

TEST_F(Timer, ALockedServiceSkipsTheTickAndFourTicksEarnTwoPoints) {
  {
    TBXFSWriteGuard held(service->getHelper().lock);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(service->handleTimer(nullptr));
  }
  EXPECT_EQ(0u, service->blockServer().getCredits());
  for (int i = 0; i < 3; ++i) service->handleTimer(nullptr);
  EXPECT_EQ(0u, service->blockServer().getCredits());
  service->handleTimer(nullptr);
  EXPECT_EQ(2u, service->blockServer().getCredits());
}

}  // namespace
