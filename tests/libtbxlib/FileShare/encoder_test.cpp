// The encoder task's work step: runs of at most five redundancy blocks,
// built into the encoded-block store and pushed to their keys, repeated
// requests damped, a full store keeping the whole run.
#include "FileShare/encoder.h"

#include <gtest/gtest.h>

#include "FileShare/fileshare.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fshelper.h"
#include "message.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;

class Encoder : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
    // k = 10 blocks of 4096 bytes (the last one short), M = 10.
    shareFile(10 * 4096 - 100, 4096, 100);
    ASSERT_EQ(10u, state.k);
    ASSERT_EQ(10u, state.M);
  }

  // An encoder of its own (its thread never runs) over the given store.
  std::unique_ptr<TBXFSHelper> helperOver(TBXFSLFUBlockStore& tmp) {
    return std::make_unique<TBXFSHelper>(store(), *node, tmp, builder, *service, timings);
  }

  // The blocks pushed since the last look, in order, each checked against
  // the reference block of its index.
  std::vector<uint32_t> pushed() {
    std::vector<uint32_t> blocks;
    for (auto& taken : sent()) {
      TBXMessage& m = *taken.message;
      auto* chunk = dynamic_cast<TBXFileShareDataBlockChunk*>(m.getChunk("TBXFileShareDataBlockChunk"));
      if (!chunk) {
        ADD_FAILURE() << "a message without a block";
        continue;
      }
      const uint32_t b = chunk->getBlocknum();
      EXPECT_EQ(TBXFileShareService::kServiceName, m.getServiceName());
      EXPECT_EQ(uint32_t(TBXFileShareService::FS_CMD_DATABLOCK), m.getCommand());
      EXPECT_EQ(TBXFileShareDataBlockChunk::getUID(fileId, b), m.getTarget());
      EXPECT_EQ(900, m.getValidityDuration());
      EXPECT_EQ(state.blockSize, m.getSize());
      EXPECT_EQ(fileId, chunk->getFileId());
      EXPECT_EQ(referenceBlock(b), std::vector<uint8_t>(chunk->getData(), chunk->getData() + chunk->getLen()))
          << "block " << b;
      blocks.push_back(b);
    }
    return blocks;
  }

  TBXFSLFUBlockStore tmpStore(const std::string& name, uint64_t maxSize) {
    return TBXFSLFUBlockStore(cast_xstring(setup.file(name)), maxSize, false, false, false);
  }
};

TEST_F(Encoder, RunsOfFiveFromTheNearestBuiltBlockDampedForEightMinutes) {
  LogCapture log;
  TBXFSLFUBlockStore tmp(cast_xstring(setup.file("tmp")), TBXFileShareService::kEncodedStoreSize, false, false,
                         false);
  ASSERT_TRUE(tmp.initBlockStore());
  auto helper = helperOver(tmp);
  ACEStreamEncoder& encoder = *helper->getEncoder();
  const uint32_t k = state.k;

  // Nothing built yet: the walk goes back to the first redundancy block.
  encoder.encode(fileId, k + 7);
  EXPECT_EQ((std::vector<uint32_t>{k, k + 1, k + 2, k + 3, k + 4}), pushed());
  for (uint32_t b = k; b < k + 5; ++b) EXPECT_TRUE(tmp.inStore(fileId, b)) << b;
  EXPECT_FALSE(tmp.inStore(fileId, k + 5));
  EXPECT_TRUE(log.contains("ACEStreamEncoder: Encoding " + sourcePath + " (5 block, starting 10)."));

  // The next run starts after k + 4, which is not pushed again.
  encoder.encode(fileId, k + 7);
  EXPECT_EQ((std::vector<uint32_t>{k + 5, k + 6, k + 7, k + 8, k + 9}), pushed());

  // Pushed just now: ignored.
  encoder.encode(fileId, k + 7);
  EXPECT_TRUE(pushed().empty());
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEStreamEncoder: asked to encode a recently encoded block, ignored."));

  clock.advance(480);
  encoder.encode(fileId, k + 7);
  EXPECT_TRUE(pushed().empty()) << "480 seconds are still recent";

  // Later, blocks already built are pushed again without encoding; the run
  // wraps to data indexes, which cannot be encoded.
  clock.advance(1);
  log.clear();
  encoder.encode(fileId, k + 7);
  EXPECT_EQ((std::vector<uint32_t>{k + 7, k + 8, k + 9}), pushed());
  EXPECT_FALSE(log.contains("ACEStreamEncoder: Encoding"));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEStreamEncoder: asked to encode an uncodable block 0, ignored."));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEStreamEncoder: asked to encode an uncodable block 1, ignored."));

  // Beyond the file's blocks, including the far end of the index range:
  // nothing built, nothing walked.
  for (uint32_t beyond : {k + state.M, 0xFFFFFFFFu}) {
    encoder.encode(fileId, beyond);
    EXPECT_TRUE(pushed().empty()) << beyond;
  }
  // A file this node holds no summary of.
  TBXOBJID unknown = fileId;
  unknown[0] ^= 1;
  encoder.encode(unknown, k);
  EXPECT_TRUE(pushed().empty());
}

TEST_F(Encoder, AFullStoreKeepsEveryBlockOfTheRun) {
  const uint64_t blockFile = state.blockSize + 4;
  TBXFSLFUBlockStore tmp(cast_xstring(setup.file("tmp")), 3 * blockFile, false, false, false);
  ASSERT_TRUE(tmp.initBlockStore());
  // Filled up with blocks of another file.
  TBXOBJID other = fileId;
  other[1] ^= 0xFF;
  const std::vector<uint8_t> bytes(state.blockSize, 9);
  for (uint32_t b = 0; b < 3; ++b) {
    TBXFileShareDataBlockChunk chunk;
    chunk.setFileId(other);
    chunk.setBlocknum(b);
    chunk.copyData(bytes.data(), uint32_t(bytes.size()));
    ASSERT_TRUE(tmp.addDataBlock(&chunk));
  }
  auto helper = helperOver(tmp);
  helper->getEncoder()->encode(fileId, state.k);
  const uint32_t k = state.k;
  EXPECT_EQ((std::vector<uint32_t>{k, k + 1, k + 2, k + 3, k + 4}), pushed());
}

TEST_F(Encoder, ACodecItDoesNotKnowIsLoggedWithItsPath) {
  shareFile(3 * 4096, 4096, 50, "FSCODEC9");
  LogCapture log;
  auto tmp = tmpStore("tmp", TBXFileShareService::kEncodedStoreSize);
  ASSERT_TRUE(tmp.initBlockStore());
  auto helper = helperOver(tmp);
  helper->getEncoder()->encode(fileId, state.k);
  EXPECT_TRUE(pushed().empty());
  EXPECT_TRUE(log.has(LM_ERROR, "ACEStreamEncoder: exception during encoding " + sourcePath +
                                    ", ACEStreamEncoder: Unknown codec FSCODEC9."));
}

TEST_F(Encoder, RequestsQueuedToTheRunningTaskArePushed) {
  TBXFSEncodeRequest request;
  request.fileId = fileId;
  request.block = state.k + 2;
  uint8_t bytes[TBXFSEncodeRequest::kSize];
  request.writeTo(bytes);
  TBXFSEncodeRequest back;
  ASSERT_TRUE(TBXFSEncodeRequest::readFrom(bytes, sizeof bytes, back));
  EXPECT_EQ(fileId, back.fileId);
  EXPECT_EQ(state.k + 2, back.block);
  EXPECT_TRUE(back.requester.isNull());
  EXPECT_FALSE(TBXFSEncodeRequest::readFrom(bytes, sizeof bytes - 1, back));

  ASSERT_TRUE(service->getHelper().getEncoder()->queueRequest(request));
  std::vector<uint32_t> got;
  ASSERT_TRUE(waitFor([&] {
    for (uint32_t b : pushed()) got.push_back(b);
    return got.size() >= 5;
  }));
  EXPECT_EQ((std::vector<uint32_t>{state.k, state.k + 1, state.k + 2, state.k + 3, state.k + 4}), got);
}

}  // namespace
