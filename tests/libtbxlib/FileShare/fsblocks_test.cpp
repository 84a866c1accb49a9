// The block protocol on one node: serving requests, refusing blocks that
// cannot belong to their file, bounded requester memory at a block's root,
// and moving cached blocks when the root changes.
#include <gtest/gtest.h>

#include "FileShare/encoder.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsblocks.h"
#include "FileShare/fsblockchunks.h"
#include "message.h"
#include "objectstore.h"
#include "support/storeobjects.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"

namespace {

using namespace tbxtest;
using Service = TBXFileShareService;

constexpr uint32_t kBlock = 4096;

class Blocks : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
    // Six data blocks (the last one 100 bytes), three redundancy blocks.
    shareFile(5 * kBlock + 100, kBlock, 50);
    ASSERT_EQ(6u, state.k);
    ASSERT_EQ(3u, state.M);
  }

  std::unique_ptr<TBXMessage> request(uint32_t block, const TBXOBJID& server, const TBXOBJID& sender) {
    return blockRequest(block, server, sender);
  }
  std::unique_ptr<TBXMessage> delivery(uint32_t block, const std::vector<uint8_t>& bytes) {
    return blockDelivery(block, bytes);
  }

  // Handles the message as the node's message task does; isTarget in/out.
  bool handle(TBXMessage& m, bool& isTarget) { return service->handleMessage(m, isTarget); }
};

TEST_F(Blocks, DeliveriesThatCannotBelongToTheFileReachNoStore) {
  const std::vector<uint8_t> fec = referenceBlock(state.k);
  std::vector<uint8_t> corrupt = dataBlock(1);
  corrupt[7] ^= 0x40;
  struct Case {
    const char* what;
    uint32_t block;
    std::vector<uint8_t> bytes;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"a last block of the wrong length", 5, std::vector<uint8_t>(99, 1), false},
      {"a whole data block", 1, dataBlock(1), true},
      {"the last block at its real length", 5, dataBlock(5), true},
      {"a redundancy block", state.k, fec, true},
      {"an index at k + M", state.k + state.M, fec, false},
      {"an index far beyond", 0xFFFFFFF0u, fec, false},
      {"an empty block", 2, {}, false},
      {"a block longer than the block size", state.k + 1, std::vector<uint8_t>(kBlock + 1, 1), false},
      {"a short data block", 2, std::vector<uint8_t>(kBlock - 1, 1), false},
      {"a short redundancy block", state.k + 2, std::vector<uint8_t>(100, 1), false},
      {"a data block failing its checksum", 3, corrupt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = delivery(c.block, c.bytes);
    bool isTarget = true;
    EXPECT_TRUE(handle(*m, isTarget));
    EXPECT_EQ(c.cached, service->getCache().inStore(fileId, c.block));
    if (c.cached) {
      auto back = service->getCache().getDataBlock(fileId, c.block);
      ASSERT_NE(nullptr, back);
      EXPECT_EQ(c.bytes, std::vector<uint8_t>(back->getData(), back->getData() + back->getLen()));
    }
  }
}

TEST_F(Blocks, RequestsAtTheSharerAreAnsweredQueuedOrRefused) {
  // The last data block is read from the file at its real length.
  auto m = request(5, self(), idOfByte(0x44));
  bool isTarget = true;
  ASSERT_TRUE(handle(*m, isTarget));
  EXPECT_FALSE(isTarget) << "the answer travels back";
  EXPECT_EQ(uint32_t(Service::FS_CMD_DATABLOCK), m->getCommand());
  EXPECT_NE(0u, m->getFlags() & MSGFLAG_ANSWER);
  EXPECT_EQ(idOfByte(0x44), m->getTarget());
  EXPECT_NE(nullptr, m->getChunk("TBXFileShareGetDataBlockChunk")) << "the request chunk stays";
  auto* block = dynamic_cast<TBXFileShareDataBlockChunk*>(m->getChunk("TBXFileShareDataBlockChunk"));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(dataBlock(5), std::vector<uint8_t>(block->getData(), block->getData() + block->getLen()));
  EXPECT_EQ(10u, service->blockServer().getCredits());

  // A redundancy block is queued to the encoder; the request ends here and
  // the encoder's push brings the block to its key.
  LogCapture log;
  m = request(state.k + 1, self(), idOfByte(0x44));
  isTarget = true;
  ASSERT_TRUE(handle(*m, isTarget));
  EXPECT_TRUE(isTarget);
  EXPECT_EQ(uint32_t(Service::FS_CMD_GET_DATABLOCK), m->getCommand());
  EXPECT_EQ(20u, service->blockServer().getCredits());
  EXPECT_TRUE(log.waitFor("Block found locally but delayed."));
  EXPECT_TRUE(waitFor([&] { return service->getEncodedStore().inStore(fileId, state.k + 1); }));

  // An index beyond the file's blocks costs no encoder work, earns nothing
  // and, since this node is the server, is refused. (The encoder may still be
  // adding the rest of the run it started above, so the index's size proves
  // nothing here: no block may appear at the refused indexes.)
  for (uint32_t bad : {state.k + state.M, 0xFFFFFFFFu}) {
    m = request(bad, self(), idOfByte(0x44));
    isTarget = true;
    EXPECT_FALSE(handle(*m, isTarget)) << bad;
  }
  EXPECT_EQ(20u, service->blockServer().getCredits());
  EXPECT_EQ(0u, service->getHelper().encoderQueueSize());
  for (uint32_t bad : {state.k + state.M, 0xFFFFFFFFu}) {
    EXPECT_FALSE(service->getEncodedStore().inStore(fileId, bad)) << bad;
  }
  EXPECT_EQ(1u, service->blockServer().forwardCount(fileId, idOfByte(0x44))) << "its asker is not remembered again";
  EXPECT_TRUE(log.contains("GET CAN'T be forwarded to"));
}

TEST_F(Blocks, ACachedBlockIsServedOnTheWayAndOthersPass) {
  auto m = request(2, idOfByte(0x55), idOfByte(0x44));
  bool isTarget = false;
  ASSERT_TRUE(handle(*m, isTarget));
  EXPECT_FALSE(isTarget);
  EXPECT_EQ(uint32_t(Service::FS_CMD_GET_DATABLOCK), m->getCommand()) << "not cached: travels on untouched";
  EXPECT_EQ(0u, service->blockServer().getCredits());

  auto d = delivery(2, dataBlock(2));
  isTarget = false;
  ASSERT_TRUE(handle(*d, isTarget));
  EXPECT_FALSE(isTarget) << "a delivery passing through goes on";
  ASSERT_TRUE(service->getCache().inStore(fileId, 2));

  m = request(2, idOfByte(0x55), idOfByte(0x44));
  ASSERT_TRUE(handle(*m, isTarget));
  EXPECT_EQ(uint32_t(Service::FS_CMD_DATABLOCK), m->getCommand());
  EXPECT_EQ(idOfByte(0x44), m->getTarget());
  EXPECT_EQ(10u, service->blockServer().getCredits());
}

TEST_F(Blocks, TheRootRemembersABoundedNumberOfRequestsAndRelaysThatMany) {
  // Nobody on this node can serve the file's redundancy blocks: the summary
  // names another server, so the requests end at this node as their root.
  store().remove(fileId);
  const uint32_t fecBlock = state.k;
  const TBXOBJID asker = near(9);
  for (uint32_t i = 0; i < 2 * TBXFSBlockServer::kMaxRequestsPerRequester; ++i) {
    auto m = request(fecBlock, idOfByte(0x55), asker);
    bool isTarget = true;
    handle(*m, isTarget);
  }
  EXPECT_EQ(TBXFSBlockServer::kMaxRequestsPerRequester, service->blockServer().forwardCount(fileId, asker));
  for (uint32_t i = 0; i < 3 * TBXFSBlockServer::kMaxRequestersPerFile; ++i) {
    auto m = request(fecBlock, idOfByte(0x55), idOfByte(uint8_t(0x80 + i)));
    bool isTarget = true;
    handle(*m, isTarget);
  }
  EXPECT_EQ(TBXFSBlockServer::kMaxRequestersPerFile, service->blockServer().forwardRequesters(fileId));
  sent();
  // Known to the router, the requesters are no longer this node's own ids.
  ASSERT_TRUE(addLiveHop(*node, asker, 4100));
  for (uint32_t i = 0; i < 3 * TBXFSBlockServer::kMaxRequestersPerFile; ++i)
    ASSERT_TRUE(addLiveHop(*node, idOfByte(uint8_t(0x80 + i)), uint16_t(4101 + i)));

  // Every block arriving at the root goes once to each remembered
  // requester still owed one: never more pushes than requests remembered.
  size_t pushes = 0;
  for (int round = 0; round < 12; ++round) {
    auto d = delivery(fecBlock, referenceBlock(fecBlock));
    bool isTarget = true;
    handle(*d, isTarget);
    pushes += sent().size();
  }
  EXPECT_EQ(TBXFSBlockServer::kMaxRequestsPerRequester + (TBXFSBlockServer::kMaxRequestersPerFile - 1), pushes);
  EXPECT_EQ(0u, service->blockServer().forwardCount(fileId, asker));
}

TEST_F(Blocks, TwoRequestsRememberedGetTwoBlocksAndAFailurePassesOn) {
  store().remove(fileId);
  const TBXOBJID asker = near(9);
  for (int i = 0; i < 2; ++i) {
    auto m = request(state.k, idOfByte(0x55), asker);
    bool isTarget = true;
    handle(*m, isTarget);
  }
  ASSERT_EQ(2u, service->blockServer().forwardCount(fileId, asker));
  ASSERT_TRUE(addLiveHop(*node, asker, 4100));
  sent();
  // A failure answer reaching the root is passed on to the asker, once.
  auto failed = request(state.k, idOfByte(0x55), TBXOBJID::Null);
  failed->setFlags(failed->getFlags() | MSGFLAG_FAILED | MSGFLAG_ANSWER);
  bool isTarget = true;
  EXPECT_TRUE(handle(*failed, isTarget));
  auto out = sent();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(asker, out[0].message->getTarget());
  EXPECT_NE(0u, out[0].message->getFlags() & MSGFLAG_FAILED);
  EXPECT_EQ(1u, service->blockServer().forwardCount(fileId, asker));

  for (uint32_t b : {state.k, state.k + 1}) {
    auto d = delivery(b, referenceBlock(b));
    isTarget = true;
    handle(*d, isTarget);
  }
  out = sent();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(asker, out[0].message->getTarget());
  EXPECT_EQ(uint32_t(Service::FS_CMD_DATABLOCK), out[0].message->getCommand());
}

TEST_F(Blocks, ForwardRecordsExpireAndRootBlocksMoveWhenTheRootChanges) {
  store().remove(fileId);
  bool isTarget = true;
  // Forward records: one untouched for 1201 s goes, one for 1200 s stays.
  auto m = request(state.k, idOfByte(0x55), idOfByte(0x90));
  isTarget = true;
  handle(*m, isTarget);
  ASSERT_EQ(1u, service->blockServer().forwardRequesters(fileId));
  clock.advance(1200);
  service->handleTimer(nullptr);
  EXPECT_EQ(1u, service->blockServer().forwardRequesters(fileId));
  clock.advance(1);
  service->handleTimer(nullptr);
  EXPECT_EQ(0u, service->blockServer().forwardRequesters(fileId));

  const uint32_t b = state.k + 2;
  auto d = delivery(b, referenceBlock(b));
  isTarget = true;
  handle(*d, isTarget);
  ASSERT_TRUE(service->blockServer().isRootBlock(fileId, b));
  service->handleTimer(nullptr);
  EXPECT_TRUE(service->blockServer().isRootBlock(fileId, b)) << "still root: stays";
  EXPECT_TRUE(sent().empty());

  // A node whose id is the key itself is now the key's root.
  const TBXOBJID key = TBXFileShareDataBlockChunk::getUID(fileId, b);
  ASSERT_TRUE(addLiveHop(*node, key, 4200));
  ASSERT_FALSE(node->areWeTarget(key));
  service->handleTimer(nullptr);
  EXPECT_FALSE(service->blockServer().isRootBlock(fileId, b));
  auto out = sent();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(key, out[0].message->getTarget());
  EXPECT_EQ(uint32_t(Service::FS_CMD_DATABLOCK), out[0].message->getCommand());

}

}  // namespace
