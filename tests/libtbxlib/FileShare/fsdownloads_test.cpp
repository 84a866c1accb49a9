// Downloads on one node: starting, the first asks, the statuses that pause,
// unpause and cancel leave, which blocks a download takes, the progress
// record a stopped download leaves, and a download completed by hand after a
// cancel and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "FileShare/blockfile.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fshelper.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fssink.h"
#include "message.h"
#include "sha1id.h"
#include "support/storeobjects.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Service = TBXFileShareService;
using Status = TBXFSSink::StatusType;

constexpr uint32_t kBlock = 4096;

// The block indexes asked by the given messages, in order.
std::vector<uint32_t> askedBlocks(const std::vector<Taken>& out) {
  std::vector<uint32_t> blocks;
  for (const BlockAsk& ask : blockAsks(out)) blocks.push_back(ask.block);
  return blocks;
}

class Downloads : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    shareServedElsewhere(kBlock);
  }

  std::unique_ptr<TBXFSFileSink> fileSink(const std::string& name) {
    return std::make_unique<TBXFSFileSink>(cast_xstring(setup.file(name)),
                                           cast_xstring(setup.file(name + "_blocks")));
  }

  void deliver(uint32_t i) {
    auto m = blockDelivery(i, blockBytes(i));
    bool isTarget = false;
    EXPECT_TRUE(service->handleMessage(*m, isTarget));
    EXPECT_TRUE(isTarget) << "a block of a download ends here";
  }

  // The data blocks the download's progress record counts; -1 without a
  // whole record.
  static int recordedBlocks(TBXFSSink& sink, uint32_t k) {
    const std::string path = tbxNarrow(sink.getBlockStore()->getStreamName(TBXOBJID::Null, 0));
    const std::vector<uint8_t> bytes = readFile(path);
    if (bytes.size() != tbxblockfile::kFlagsSize + 4 * size_t(k)) return -1;
    int counted = 0;
    for (uint32_t i = 0; i < k; ++i) {
      uint32_t word;
      std::memcpy(&word, bytes.data() + tbxblockfile::kFlagsSize + 4 * size_t(i), 4);
      counted += word != 0;
    }
    return counted;
  }
};

TEST_F(Downloads, AStartAsksThreeBlocksAndRefusesNullAndDuplicateFiles) {
  LogCapture log;
  auto sink = fileSink("one.bin");
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus());
  EXPECT_TRUE(log.contains("TBXFileShareService: Resuming download from 0 blocks."));
  auto out = sent();
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), askedBlocks(out));
  for (const Taken& t : out) {
    EXPECT_EQ(server, t.message->getTarget());
    EXPECT_EQ(60, t.message->getValidityDuration());
    EXPECT_NE(0u, t.message->getFlags() & MSGFLAG_WANT_FAILURE_ANSWER);
  }
  EXPECT_TRUE(service->isInQueue(fileId));
  ASSERT_EQ(1u, service->getQueue().size());
  EXPECT_EQ(sink.get(), service->getQueue().at(fileId));

  CountingSink other(fileId);
  EXPECT_FALSE(service->getFile(fileId, other, 60, false, 60));
  EXPECT_FALSE(service->getFile(TBXOBJID::Null, other, 60, false, 60));
  EXPECT_EQ(0, other.touches.load()) << "a refused start leaves the sink alone";

  // A negative answer gives the block up and asks the next one.
  auto nack = blockRequest(1, server, TBXOBJID::Null);
  nack->setFlags(nack->getFlags() | MSGFLAG_FAILED | MSGFLAG_ANSWER);
  bool isTarget = true;
  EXPECT_TRUE(service->handleMessage(*nack, isTarget));
  EXPECT_EQ((std::vector<uint32_t>{3}), askedBlocks(sent()));
  EXPECT_TRUE(service->cancel(fileId));
  EXPECT_EQ(TBXFSSink::SINK_CANCELLED, sink->getStatus());
  EXPECT_FALSE(service->isInQueue(fileId));
}

TEST_F(Downloads, PauseUnpauseAndCancelLeaveEndedDownloadsAlone) {
  struct Case {
    Status start;
    bool pauseResult;
    Status afterPause;
    Status afterUnpause;
    bool cancelResult;
    Status afterCancel;
  };
  const std::vector<Case> cases = {
      {TBXFSSink::SINK_DOWNLOADING, true, TBXFSSink::SINK_PAUSED, TBXFSSink::SINK_DOWNLOADING, true,
       TBXFSSink::SINK_CANCELLED},
      {TBXFSSink::SINK_FINISHED, true, TBXFSSink::SINK_FINISHED, TBXFSSink::SINK_FINISHED, true,
       TBXFSSink::SINK_FINISHED},
      {TBXFSSink::SINK_FAILED, true, TBXFSSink::SINK_FAILED, TBXFSSink::SINK_FAILED, true, TBXFSSink::SINK_FAILED},
      {TBXFSSink::SINK_DECODE_ERROR, true, TBXFSSink::SINK_DECODE_ERROR, TBXFSSink::SINK_DECODE_ERROR, true,
       TBXFSSink::SINK_DECODE_ERROR},
      {TBXFSSink::SINK_RECONSTRUCTING, false, TBXFSSink::SINK_RECONSTRUCTING, TBXFSSink::SINK_RECONSTRUCTING, false,
       TBXFSSink::SINK_RECONSTRUCTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.start));
    CountingSink sink(idOfByte(0x71));
    sink.setStatus(c.start);
    auto download = std::make_shared<Service::TBXFSGetHelper>(sink);
    download->fileId = idOfByte(0x71);
    ASSERT_TRUE(service->downloads().enqueueDownload(download));
    EXPECT_EQ(c.pauseResult, service->pause(idOfByte(0x71)));
    EXPECT_EQ(c.afterPause, sink.getStatus());
    EXPECT_EQ(c.pauseResult, service->unpause(idOfByte(0x71)));
    EXPECT_EQ(c.afterUnpause, sink.getStatus());
    EXPECT_EQ(c.cancelResult, service->cancel(idOfByte(0x71)));
    EXPECT_EQ(c.afterCancel, sink.getStatus());
    EXPECT_EQ(!c.cancelResult, service->isInQueue(idOfByte(0x71)));
    service->downloads().removeDownload(idOfByte(0x71));
  }
  EXPECT_TRUE(service->pause(idOfByte(0x72))) << "not queued";
  EXPECT_TRUE(service->unpause(idOfByte(0x72)));
  EXPECT_FALSE(service->cancel(idOfByte(0x72)));
}

TEST_F(Downloads, BlocksAreTakenOnlyByARunningDownloadWithACodec) {
  LogCapture log;
  // Not found: no codec to decode with, the block is not taken.
  CountingSink lost(fileId);
  lost.setStatus(TBXFSSink::SINK_NOT_FOUND);
  auto empty = std::make_shared<Service::TBXFSGetHelper>(lost);
  empty->fileId = fileId;
  ASSERT_TRUE(service->downloads().enqueueDownload(empty));
  deliver(1);
  EXPECT_TRUE(empty->received.empty());
  EXPECT_FALSE(service->getCache().inStore(fileId, 1)) << "nor cached";
  ASSERT_TRUE(service->downloads().removeDownload(fileId));

  // Paused: taken, and no further block asked.
  auto sink = fileSink("paused.bin");
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  sent();
  ASSERT_TRUE(service->pause(fileId));
  deliver(state.k);
  EXPECT_TRUE(askedBlocks(sent()).empty());
  EXPECT_TRUE(sink->getBlockStore()->inStore(fileId, state.k));
  ASSERT_TRUE(service->unpause(fileId));

  // The same block twice: decoded once, a further block asked each time.
  deliver(1);
  deliver(1);
  EXPECT_EQ(2u, askedBlocks(sent()).size());
  // A block beyond the file, or of a wrong length, never reaches it.
  auto bad = blockDelivery(state.k + state.M, blockBytes(state.k));
  bool isTarget = false;
  service->handleMessage(*bad, isTarget);
  auto shortBlock = blockDelivery(3, std::vector<uint8_t>(10, 1));
  service->handleMessage(*shortBlock, isTarget);
  EXPECT_TRUE(log.waitFor("Need more blocks to reconstruct."));
  EXPECT_TRUE(waitFor([&] { return log.count("Need more blocks to reconstruct.") == 2; }));
  EXPECT_EQ(1u, log.count("Trying reconstruction for new block 1 on"));
  EXPECT_EQ(0u, log.count("Trying reconstruction for new block 3 on"));
  EXPECT_EQ(0u, log.count("Trying reconstruction for new block 6 on"));
  EXPECT_TRUE(service->cancel(fileId));
}

// The service asks the next block as each one arrives, while the decoder
// is still busy with an earlier one: the ask never waits for decoding.
TEST_F(Downloads, ABlockArrivingWhileTheDecoderIsBusyIsAnsweredWithTheNextAsk) {
  auto sink = fileSink("busy.bin");
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), askedBlocks(sent()));
  std::shared_ptr<Service::TBXFSGetHelper> download = service->downloads().queued(fileId);
  ASSERT_TRUE(download);
  std::unique_lock<std::mutex> decoding(download->decoding);  // as the decoder holds it for a block
  auto delivered = std::async(std::launch::async, [&] {
    deliver(0);
    deliver(1);
  });
  const bool answered = delivered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  decoding.unlock();
  delivered.wait();
  EXPECT_TRUE(answered) << "the arriving blocks waited for the decoder";
  EXPECT_EQ((std::vector<uint32_t>{3, 4}), askedBlocks(sent()));
  EXPECT_TRUE(service->cancel(fileId));
}

// Fewer blocks than a batch are written when the download stops: the record
// counts them all the same, so a later start does not ask them again.
TEST_F(Downloads, AStoppedDownloadRecordsEveryBlockItWrote) {
  enum class Stop { cancel, pause, shutdown };
  // The shutdown ends the node: it comes last.
  for (Stop stop : {Stop::cancel, Stop::pause, Stop::shutdown}) {
    SCOPED_TRACE(int(stop));
    LogCapture log;
    const std::string name = "stopped" + std::to_string(int(stop)) + ".bin";
    auto sink = fileSink(name);
    ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
    ASSERT_EQ(0, recordedBlocks(*sink, state.k)) << "a start saves an empty record";
    deliver(0);
    deliver(2);
    ASSERT_TRUE(waitFor([&] { return log.count("Need more blocks to reconstruct.") == 2; }));
    ASSERT_EQ(0, recordedBlocks(*sink, state.k)) << "two blocks are less than a batch";
    switch (stop) {
      case Stop::cancel:
        ASSERT_TRUE(service->cancel(fileId));
        break;
      case Stop::pause:
        ASSERT_TRUE(service->pause(fileId));
        break;
      case Stop::shutdown:
        stopAll();
        break;
    }
    EXPECT_EQ(2, recordedBlocks(*sink, state.k));
    if (stop == Stop::cancel) {
      ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
      EXPECT_TRUE(log.contains("TBXFileShareService: Resuming download from 2 blocks."));
      for (uint32_t i : {1u, 3u}) deliver(i);
      ASSERT_TRUE(waitFor([&] { return sink->getStatus() == TBXFSSink::SINK_FINISHED; }));
      const auto bytes = readFile(setup.file(name));
      EXPECT_EQ(fileId, tbxSha1Id(bytes.data(), bytes.size())) << "the kept blocks are the file's";
    }
    if (service) {
      ASSERT_TRUE(service->cancel(fileId));
    }
  }
}

TEST_F(Downloads, ACancelledDownloadStartedAgainKeepsItsRedundancyBlocksAndCompletes) {
  LogCapture log;
  auto sink = fileSink("whole.bin");
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  deliver(state.k);
  deliver(state.k + 1);
  ASSERT_TRUE(waitFor([&] { return log.count("Need more blocks to reconstruct.") == 2; }));
  ASSERT_TRUE(service->cancel(fileId));

  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  EXPECT_TRUE(log.contains("TBXFileShareService: Resuming download from 2 blocks."));
  ASSERT_TRUE(waitFor([&] { return log.count("Need more blocks to reconstruct.") == 4; }))
      << "both kept blocks handed to the decoder again";
  EXPECT_EQ(2u, log.count("Trying reconstruction for new block 4 on"));
  EXPECT_EQ(2u, log.count("Trying reconstruction for new block 5 on"));

  for (uint32_t i = 0; i < state.k; ++i) deliver(i);
  ASSERT_TRUE(waitFor([&] { return sink->getStatus() == TBXFSSink::SINK_FINISHED; }));
  const auto bytes = readFile(setup.file("whole.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(bytes.data(), bytes.size()));
  EXPECT_TRUE(service->pause(fileId));
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink->getStatus());
  EXPECT_TRUE(service->cancel(fileId));
}

// A download's file is hashed by the node's one hashing task, of the
// node's thread count, not by a thread of its own.
TEST_F(Downloads, ADownloadHashesOnTheNodesHashingTask) {
  const std::shared_ptr<TBXFSHashTask>& task = service->getHelper().getHashTask();
  ASSERT_TRUE(task);
  EXPECT_EQ(node->getOptions().nbrHashThreads, task->threadCount());
  const long shares = task.use_count();
  auto sink = fileSink("hashed.bin");
  ASSERT_TRUE(service->getFile(fileId, *sink, 60, false, 60));
  EXPECT_EQ(shares + 1, task.use_count()) << "the download's codec holds the node's task";
  for (uint32_t i = 0; i < state.k; ++i) deliver(i);
  ASSERT_TRUE(waitFor([&] { return sink->getStatus() == TBXFSSink::SINK_FINISHED; }));
  const auto bytes = readFile(setup.file("hashed.bin"));
  EXPECT_EQ(fileId, tbxSha1Id(bytes.data(), bytes.size()));
  EXPECT_TRUE(service->cancel(fileId));
  // The codec goes with the last holder of the cancelled download, which
  // may be a worker thread finishing its turn with it.
  EXPECT_TRUE(waitFor([&] { return task.use_count() == shares; })) << task.use_count();
}

}  // namespace
