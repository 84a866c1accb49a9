// A download's SHA-1 computed by a hashing task, in file order, from the
// blocks as they reach the file in any order; one task's threads serve
// every download.
#include "FileShare/prefixhash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// A file of random content written block by block, as a download's.
struct TestFile {
  // Blocks of an odd size, so that the digest sees updates that do not fall
  // on its 64-byte blocks.
  void make(const std::string& where, uint32_t blocks, uint32_t blockSize, uint32_t last, unsigned seed) {
    k = blocks;
    size = blockSize;
    lastLength = last;
    content.resize(size_t(k - 1) * size + last);
    std::mt19937 rng(seed);
    for (auto& b : content) b = uint8_t(rng());
    path = where;
    file = tbxOpenNoFollow(path, true);
    ASSERT_TRUE(file);
  }
  uint32_t length(uint32_t i) const { return i + 1 == k ? lastLength : size; }
  void put(uint32_t i) {
    ASSERT_TRUE(tbxPwriteAll(file.get(), &content[size_t(i) * size], length(i), uint64_t(i) * size));
  }
  uint32_t crc(uint32_t i) const { return TBXLDPCFileShareCodec::crcWord(&content[size_t(i) * size], length(i)); }
  TBXOBJID id() const { return tbxSha1Id(content.data(), content.size()); }

  std::vector<uint8_t> content;
  std::string path;
  TBXUniqueFd file;
  uint32_t k = 0, size = 0, lastLength = 0;
};

class PrefixHashTest : public ::testing::Test, protected TestFile {
 protected:
  void makeFile(uint32_t blocks, uint32_t blockSize, uint32_t last, unsigned seed) {
    make(dir.file("file" + std::to_string(seed)), blocks, blockSize, last, seed);
  }

  tbxtest::TempDir dir;
};

// Threads of this process now.
int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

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

// A task of one thread serves downloads whose blocks arrive interleaved,
// each digest in its own file's order. A download waiting for its next block
// holds no thread: the others finish while it waits.
TEST_F(PrefixHashTest, OneThreadHashesManyDownloadsAndNoneHoldsItWhileWaiting) {
  auto task = std::make_shared<TBXFSHashTask>(1);
  constexpr unsigned kDownloads = 3;
  std::vector<TestFile> files(kDownloads);
  std::vector<std::unique_ptr<TBXFSPrefixHash>> hashes;
  std::vector<std::vector<uint32_t>> orders(kDownloads);
  const int threadsBefore = processThreads();
  for (unsigned d = 0; d < kDownloads; ++d) {
    files[d].make(dir.file("download" + std::to_string(d)), 40 + 7 * d, 1000 + 4 * d, 1 + 300 * d, 10 + d);
    orders[d].resize(files[d].k);
    std::iota(orders[d].begin(), orders[d].end(), 0u);
    std::shuffle(orders[d].begin(), orders[d].end(), std::mt19937(d));
    // The first download's block 0 comes only once the others are done.
    if (d == 0) orders[d].erase(std::find(orders[d].begin(), orders[d].end(), 0u));
    hashes.push_back(std::make_unique<TBXFSPrefixHash>(task));
    hashes[d]->start(files[d].k, files[d].size, files[d].lastLength, {});
    hashes[d]->useFile(files[d].file.get());
  }
  EXPECT_LE(processThreads() - threadsBefore, 1) << "one thread for every download";
  for (size_t step = 0; step < files[kDownloads - 1].k; ++step) {
    for (unsigned d = 0; d < kDownloads; ++d) {
      if (step >= orders[d].size()) continue;
      files[d].put(orders[d][step]);
      hashes[d]->written(orders[d][step]);
    }
  }
  TBXOBJID digest;
  std::vector<uint32_t> crcs;
  for (unsigned d = 1; d < kDownloads; ++d) {
    ASSERT_TRUE(hashes[d]->finish(digest, crcs)) << "download " << d;
    EXPECT_EQ(files[d].id(), digest) << "download " << d;
  }
  EXPECT_EQ(0u, hashes[0]->hashedBlocks());
  files[0].put(0);
  hashes[0]->written(0);
  ASSERT_TRUE(hashes[0]->finish(digest, crcs));
  EXPECT_EQ(files[0].id(), digest);
}

// Downloads stopped, restarted or destroyed while the task's one thread
// hashes another leave it alone: nothing hangs, the busy download's digest
// comes out right, and the task serves new downloads after.
TEST_F(PrefixHashTest, StoppingOneDownloadWhileTheThreadHashesAnotherLeavesItWhole) {
  auto task = std::make_shared<TBXFSHashTask>(1);
  makeFile(256, 64 * 1024, 1000, 3);
  for (uint32_t i = 0; i < k; ++i) put(i);
  TBXFSPrefixHash busy(task);
  busy.start(k, size, lastLength, {});
  busy.useFile(file.get());
  for (uint32_t i = 0; i < k; ++i) busy.written(i);

  TestFile other;
  other.make(dir.file("other"), 64, 64 * 1024, 500, 4);
  for (uint32_t i = 0; i < other.k; ++i) other.put(i);
  for (int round = 0; round < 3; ++round) {
    TBXFSPrefixHash stopped(task);
    stopped.start(other.k, other.size, other.lastLength, {});
    stopped.useFile(other.file.get());
    for (uint32_t i = 0; i < other.k; ++i) stopped.written(i);
    if (round == 0) stopped.stop();
    if (round == 1) stopped.start(other.k, other.size, other.lastLength, {});  // never given a file
    // round 2: destroyed while queued or busy
  }
  TBXOBJID digest;
  std::vector<uint32_t> crcs;
  ASSERT_TRUE(busy.finish(digest, crcs));
  EXPECT_EQ(id(), digest);

  TBXFSPrefixHash after(task);
  after.start(other.k, other.size, other.lastLength, {});
  after.useFile(other.file.get());
  for (uint32_t i = 0; i < other.k; ++i) after.written(i);
  ASSERT_TRUE(after.finish(digest, crcs));
  EXPECT_EQ(other.id(), digest);
}

}  // namespace
