// The decoder task: blocks of a download decoded into its sink, a short last
// block, checksum failures that cost only the failing blocks, and blocks
// that must be dropped.
#include "FileShare/decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;

class Decoder : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
    // Four blocks of 128 KiB, the last one 100,000 bytes; two redundancy blocks.
    shareFile(3 * 0x20000 + 100000, 0x20000, 50);
    ASSERT_EQ(4u, state.k);
    ASSERT_EQ(2u, state.M);
    sink = std::make_unique<TBXFSFileSink>(cast_xstring(setup.file("download.bin")),
                                           cast_xstring(setup.file("download.blocks")));
    ASSERT_TRUE(sink->start(content.size(), L"download.bin", L"", fileId));
    sink->setStatus(TBXFSSink::SINK_DOWNLOADING);
    download = downloadInto(*sink);
  }

  // The decoder's work step on the test's thread, as the service would
  // queue the block (recording it as received).
  void feed(ACEStreamDecoder& decoder, uint32_t index, std::vector<uint8_t> bytes) {
    {
      std::lock_guard<std::mutex> hold(download->guard);
      download->received.insert(index);
    }
    decoder.decode(download, fileId, index, bytes.data(), uint32_t(bytes.size()));
  }

  std::vector<uint32_t> progressRecord() {
    uint32_t len = 0, flags = 0;
    auto in = sink->getBlockStore()->getInputStream(TBXOBJID::Null, 0, len, flags);
    std::vector<uint32_t> words;
    uint32_t w;
    while (in && in->read(reinterpret_cast<char*>(&w), 4)) words.push_back(w);
    return words;
  }

  std::unique_ptr<TBXFSHelper> idleHelper() {
    return std::make_unique<TBXFSHelper>(store(), *node, service->getEncodedStore(), builder, *service, timings);
  }

  std::unique_ptr<TBXFSFileSink> sink;
  std::shared_ptr<TBXFileShareService::TBXFSGetHelper> download;
};

TEST_F(Decoder, BlocksQueuedThroughTheServiceFinishTheDownload) {
  LogCapture log;
  ASSERT_TRUE(service->downloads().enqueueDownload(download));
  // Data blocks 0 and 3 (the short one), both redundancy blocks, then data
  // block 2: block 1 comes back from the redundancy.
  for (uint32_t b : {0u, 3u, state.k, state.k + 1, 2u}) {
    const auto bytes = b < state.k ? dataBlock(b) : referenceBlock(b);
    ASSERT_TRUE(service->downloads().decodeBlock(fileId, b, bytes.data(), uint32_t(bytes.size())));
  }
  ASSERT_TRUE(waitFor([&] { return sink->getStatus() == TBXFSSink::SINK_FINISHED; }));
  EXPECT_EQ(content, readFile(setup.file("download.bin")));
  EXPECT_TRUE(log.waitFor("ACEStreamDecoder: Reconstruction ok."));
  {
    std::lock_guard<std::mutex> hold(download->guard);
    EXPECT_TRUE(download->received.empty());
  }
  // Whatever arrives after the file is complete is dropped.
  const auto late = dataBlock(1);
  ASSERT_TRUE(service->downloads().decodeBlock(fileId, 1, late.data(), uint32_t(late.size())));
  ASSERT_TRUE(waitFor([&] { return service->getHelper().getDecoder()->queuedRequests() == 0; }));
  EXPECT_EQ(1u, log.count("ACEStreamDecoder: Reconstruction ok."));
  EXPECT_FALSE(log.contains("ACEStreamDecoder: Trying reconstruction for new block 1 on"));
  EXPECT_TRUE(log.contains("ACEStreamDecoder: Trying reconstruction for new block 3 on " + setup.file("download.bin") +
                           ".TamberixTmpDl."));
  // A block for a download the service does not hold goes nowhere.
  TBXOBJID other = fileId;
  other[0] ^= 1;
  EXPECT_FALSE(service->downloads().decodeBlock(other, 0, content.data(), 10));
}

TEST_F(Decoder, AChecksumFailureCostsOnlyTheFailingBlock) {
  LogCapture log;
  auto helper = idleHelper();
  ACEStreamDecoder& decoder = *helper->getDecoder();
  auto damaged = dataBlock(2);
  damaged[77] ^= 0x40;
  feed(decoder, 0, dataBlock(0));
  feed(decoder, 1, dataBlock(1));
  feed(decoder, 2, damaged);
  feed(decoder, 3, dataBlock(3));
  EXPECT_TRUE(log.contains("bad crc after reconstruction"));
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus()) << "the download goes on";
  {
    std::lock_guard<std::mutex> hold(download->guard);
    EXPECT_EQ((std::set<uint32_t>{0, 1, 3}), download->received);
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 0, 1}), progressRecord());

  // The block again, whole this time: the rest was kept.
  log.clear();
  feed(decoder, 2, dataBlock(2));
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink->getStatus());
  EXPECT_EQ(content, readFile(setup.file("download.bin")));
  EXPECT_EQ(1u, log.count("ACEStreamDecoder: Trying reconstruction")) << "one block was enough";
}

TEST_F(Decoder, BlocksThatMustNotBeDecodedAreDropped) {
  auto helper = idleHelper();
  ACEStreamDecoder& decoder = *helper->getDecoder();
  struct Row {
    const char* why;
    std::function<void()> arrange, undo;
  };
  const std::vector<Row> rows = {
      {"file id cancelled", [&] { decoder.addCancelled(fileId); }, [&] { decoder.resetCancelled(fileId); }},
      {"download cancelled", [&] { download->markCancelled(); },
       [&] {
         std::lock_guard<std::mutex> hold(download->decoding);
         download->cancelled = false;
       }},
      {"reconstructing", [&] { sink->setStatus(TBXFSSink::SINK_RECONSTRUCTING); },
       [&] { sink->setStatus(TBXFSSink::SINK_DOWNLOADING); }},
      {"decode error", [&] { sink->setStatus(TBXFSSink::SINK_DECODE_ERROR); },
       [&] { sink->setStatus(TBXFSSink::SINK_DOWNLOADING); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    row.arrange();
    for (uint32_t b = 0; b < state.k; ++b) feed(decoder, b, dataBlock(b));
    EXPECT_TRUE(progressRecord().empty()) << "the codec never saw a block";
    EXPECT_NE(TBXFSSink::SINK_FINISHED, sink->getStatus());
    row.undo();
  }
  EXPECT_TRUE(decoder.isCancelled(fileId) == false);
  for (uint32_t b = 0; b < state.k; ++b) feed(decoder, b, dataBlock(b));
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink->getStatus()) << "the same blocks, now wanted";
}

// A completed download is finished at once unless a block of it is still
// on its way to the block store; then it waits without holding the decoder,
// until that block is stored or the delay is over.
TEST_F(Decoder, ACompletedDownloadWaitsOnlyForItsBlocksInFlight) {
  timings.reconstructDelaySeconds = 7;
  auto helper = idleHelper();
  ACEStreamDecoder& decoder = *helper->getDecoder();
  ACE_Message_Block wake(1, ACE_Message_Block::MB_EVENT);
  auto startedSink = [&](const std::string& name) {
    auto s = std::make_unique<TBXFSFileSink>(cast_xstring(setup.file(name)), cast_xstring(setup.file(name + ".blocks")));
    EXPECT_TRUE(s->start(content.size(), cast_xstring(name), L"", fileId));
    s->setStatus(TBXFSSink::SINK_DOWNLOADING);
    return s;
  };
  auto feedAll = [&](const std::shared_ptr<TBXFileShareService::TBXFSGetHelper>& d) {
    for (uint32_t b = 0; b < state.k; ++b) {
      const auto bytes = dataBlock(b);
      decoder.decode(d, fileId, b, bytes.data(), uint32_t(bytes.size()));
    }
  };

  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "stored");
    const std::string name = byDeadline ? "late.bin" : "stored.bin";
    auto waiting = startedSink(name);
    auto other = startedSink("other_" + name);
    auto waitingDownload = downloadInto(*waiting);
    auto otherDownload = downloadInto(*other);
    waitingDownload->storing = 1;  // a service thread holds a block of it
    feedAll(waitingDownload);
    EXPECT_EQ(TBXFSSink::SINK_RECONSTRUCTING, waiting->getStatus());
    // The decoder goes on with another download meanwhile.
    feedAll(otherDownload);
    EXPECT_EQ(TBXFSSink::SINK_FINISHED, other->getStatus());
    decoder.process(wake);
    EXPECT_EQ(TBXFSSink::SINK_RECONSTRUCTING, waiting->getStatus());
    if (byDeadline)
      clock.advance(7);
    else
      waitingDownload->storing = 0;
    decoder.process(wake);
    EXPECT_EQ(TBXFSSink::SINK_FINISHED, waiting->getStatus());
    EXPECT_EQ(content, readFile(setup.file(name)));
  }
}

TEST_F(Decoder, AFileThatIsNotTheAnnouncedOneEndsInADecodeError) {
  LogCapture log;
  auto helper = idleHelper();
  ACEStreamDecoder& decoder = *helper->getDecoder();
  TBXOBJID wrong = fileId;
  wrong[5] ^= 1;
  TBXFSFileSink other(cast_xstring(setup.file("other.bin")), cast_xstring(setup.file("other.blocks")));
  ASSERT_TRUE(other.start(content.size(), L"other.bin", L"", wrong));
  other.setStatus(TBXFSSink::SINK_DOWNLOADING);
  download = downloadInto(other);
  for (uint32_t b = 0; b < state.k; ++b) feed(decoder, b, dataBlock(b));
  EXPECT_EQ(TBXFSSink::SINK_DECODE_ERROR, other.getStatus());
  EXPECT_TRUE(log.has(LM_ERROR, "ACEStreamDecoder: Reconstruction failed."));
  struct stat st;
  EXPECT_NE(0, ::stat((setup.file("other.bin") + ".TamberixTmpDl").c_str(), &st)) << "the partial file is gone";
}

}  // namespace
