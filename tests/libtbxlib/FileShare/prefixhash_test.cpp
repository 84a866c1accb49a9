// A download's SHA-1 computed on a thread of its own, in file order, from
// the blocks as they reach the file in any order.
#include "FileShare/prefixhash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "FileShare/filemap.h"
#include "FileShare/fscodec.h"
#include "sha1id.h"
#include "support/testutil.h"

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEF;

class PrefixHashTest : public ::testing::Test {
 protected:
  // Blocks of an odd size, so that the digest sees updates that do not fall
  // on its 64-byte blocks.
  void makeFile(uint32_t blocks, uint32_t blockSize, uint32_t last, unsigned seed) {
    k = blocks;
    size = blockSize;
    lastLength = last;
    content.resize(size_t(k - 1) * size + last);
    std::mt19937 rng(seed);
    for (auto& b : content) b = uint8_t(rng());
    path = dir.file("file" + std::to_string(seed));
    file = tbxOpenNoFollow(path, true);
    ASSERT_TRUE(file);
  }
  uint32_t length(uint32_t i) const { return i + 1 == k ? lastLength : size; }
  void put(uint32_t i) {
    ASSERT_TRUE(tbxPwriteAll(file.get(), &content[size_t(i) * size], length(i), uint64_t(i) * size));
  }
  uint32_t crc(uint32_t i) const { return TBXLDPCFileShareCodec::crcWord(&content[size_t(i) * size], length(i)); }
  TBXOBJID id() const { return tbxSha1Id(content.data(), content.size()); }

  tbxtest::TempDir dir;
  std::vector<uint8_t> content;
  std::string path;
  TBXUniqueFd file;
  uint32_t k = 0, size = 0, lastLength = 0;
};

TEST_F(PrefixHashTest, DigestsTheFileInOrderWhateverOrderItsBlocksArriveIn) {
  enum class Order { forward, backward, shuffled };
  struct Case {
    const char* what;
    Order order;
    uint32_t heldEvery;  // 0: none held from an earlier run
    bool fileLate;       // the file is given only after the last block
  };
  unsigned seed = 0;
  for (const Case& c : {Case{"forward", Order::forward, 0, false}, Case{"backward", Order::backward, 0, false},
                        Case{"shuffled", Order::shuffled, 0, true}, Case{"every third held", Order::shuffled, 3, false},
                        Case{"all held", Order::forward, 1, true}}) {
    makeFile(37, 1000, 123, ++seed);
    std::vector<uint8_t> held(k, 0);
    for (uint32_t i = 0; c.heldEvery && i < k; ++i) {
      if (i % c.heldEvery != 0) continue;
      held[i] = 1;
      put(i);
    }
    std::vector<uint32_t> order(k);
    std::iota(order.begin(), order.end(), 0u);
    if (c.order == Order::backward) std::reverse(order.begin(), order.end());
    if (c.order == Order::shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(seed));

    TBXFSPrefixHash hash;
    hash.start(k, size, lastLength, held);
    if (!c.fileLate) hash.useFile(file.get());
    for (uint32_t i : order) {
      if (held[i]) continue;
      put(i);
      hash.written(i);
    }
    if (c.fileLate) hash.useFile(file.get());
    TBXOBJID digest;
    std::vector<uint32_t> crcs(k, kSentinel);
    ASSERT_TRUE(hash.finish(digest, crcs)) << c.what;
    EXPECT_EQ(id(), digest) << c.what;
    for (uint32_t i = 0; i < k; ++i) EXPECT_EQ(held[i] ? crc(i) : kSentinel, crcs[i]) << c.what << ", block " << i;
  }
}

// A file that cannot give a block ends the wait with a failure instead of
// hanging it; once the file holds the block, finishing again succeeds.
TEST_F(PrefixHashTest, FinishFailsWithoutWaitingForeverAndRetries) {
  makeFile(8, 512, 512, 1);
  std::vector<uint32_t> crcs(k);
  TBXOBJID digest;
  {
    TBXFSPrefixHash hash;  // never given a file
    hash.start(k, size, lastLength, {});
    for (uint32_t i = 0; i < k; ++i) hash.written(i);
    EXPECT_FALSE(hash.finish(digest, crcs));
  }
  {
    TBXFSPrefixHash hash;  // block 5 never announced
    hash.start(k, size, lastLength, {});
    hash.useFile(file.get());
    for (uint32_t i = 0; i < k; ++i) {
      put(i);
      if (i != 5) hash.written(i);
    }
    EXPECT_FALSE(hash.finish(digest, crcs));
    EXPECT_EQ(5u, hash.hashedBlocks());
  }
  // Announced, but the file ends inside block 6 (cut before the
  // announcements, so the thread never saw it whole).
  TBXFSPrefixHash hash;
  hash.start(k, size, lastLength, {});
  hash.useFile(file.get());
  ASSERT_EQ(0, ::ftruncate(file.get(), off_t(6 * size + 100)));
  for (uint32_t i = 0; i < k; ++i) hash.written(i);
  EXPECT_FALSE(hash.finish(digest, crcs));
  EXPECT_EQ(6u, hash.hashedBlocks());
  for (uint32_t i = 6; i < k; ++i) put(i);
  ASSERT_TRUE(hash.finish(digest, crcs));
  EXPECT_EQ(id(), digest);
}

// Stopped, restarted or destroyed in the middle of a file it is busy
// hashing, the thread ends after the block it reads: nothing hangs, and a
// restart hashes from block 0 again.
TEST_F(PrefixHashTest, StopsWhileBusyAndStartsAgainFromBlockZero) {
  makeFile(256, 64 * 1024, 1000, 2);
  for (uint32_t i = 0; i < k; ++i) put(i);
  {
    TBXFSPrefixHash busy;
    busy.start(k, size, lastLength, {});
    busy.useFile(file.get());
    for (uint32_t i = 0; i < k; ++i) busy.written(i);
  }
  TBXFSPrefixHash hash;
  std::vector<uint8_t> held(k, 1);
  hash.start(k, size, lastLength, held);
  hash.useFile(file.get());
  hash.stop();
  EXPECT_FALSE(hash.running());
  hash.start(k, size, lastLength, held);
  hash.useFile(file.get());
  hash.start(k, size, lastLength, {});  // the thread of the start before is busy
  hash.useFile(file.get());
  for (uint32_t i = 0; i < k; ++i) hash.written(i);
  TBXOBJID digest;
  std::vector<uint32_t> crcs(k, kSentinel);
  ASSERT_TRUE(hash.finish(digest, crcs));
  EXPECT_EQ(id(), digest);
  EXPECT_EQ(std::vector<uint32_t>(k, kSentinel), crcs) << "no block was held in the last start";
  EXPECT_FALSE(hash.running());
}

}  // namespace
