/*
 * Tests the on-disk block store and its size-bounded LRU/LFU variant against real files in
 * temporary directories. Each test builds chunks with the helpers below and writes them through
 * TBXFSBlockStore or TBXFSLFUBlockStore. It then checks the resulting files byte by byte,
 * sometimes against openssl and Python's zlib run as outside commands. The tests pin the file
 * layout, how damaged or foreign files are treated, eviction order and batch size, purging,
 * directory validation and behaviour when writes fail. A store must be initialised with
 * initBlockStore before blocks are added, and after purgeAll removes its directory, adds fail
 * until initBlockStore runs again.
 */
#include "FileShare/fsbstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FileShare/blockfile.h"
#include "FileShare/fsblockchunks.h"
#include "support/dorecords.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "wtext.h"

using tbxtest::hex;
using tbxtest::kSequenceId;
using tbxtest::LogCapture;
using tbxtest::readFile;
using tbxtest::runCommand;
using tbxtest::shellQuote;
using tbxtest::TempDir;
using tbxtest::writeFile;

namespace {

// Deterministic per seed: the same seed always yields the same bytes, each byte keeping only the
// low eight bits of one generator output.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Builds a data chunk for block `index` of `fileId` holding `data`; the length is narrowed to 32
// bits, which every size used in these tests fits.
std::unique_ptr<TBXFileShareDataBlockChunk> block(const TBXOBJID& fileId, uint32_t index,
                                                  const std::vector<uint8_t>& data) {
  auto c = std::make_unique<TBXFileShareDataBlockChunk>();
  c->copyData(data.data(), static_cast<uint32_t>(data.size()));
  c->setFileId(fileId);
  c->setBlocknum(index);
  return c;
}

// Copies the chunk's getLen() payload bytes out so they compare with EXPECT_EQ against an expected
// vector.
std::vector<uint8_t> dataOf(const TBXFileShareDataBlockChunk& c) {
  return {c.getData(), c.getData() + c.getLen()};
}

// lstat does not follow symlinks, so a link counts as present even when its target is missing, and
// checking a link never inspects its target.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::wstring wide(const std::string& s) { return cast_xstring(s); }

// A store directory inside a temporary directory; `sub` is its narrow path.
struct StoreDir {
  TempDir tmp;
  // Must stay declared after tmp, since members are initialised in declaration order and this path
  // is computed from tmp.
  std::string sub = tmp.file("store");
  // Mirrors the store's naming, the chunk UID of (fileId, index) as text plus .tbb, so tests can
  // reach block files directly.
  std::string blockPath(const TBXOBJID& fileId, uint32_t index) const {
    return sub + "/" + TBXFileShareDataBlockChunk::getUID(fileId, index).toString() + ".tbb";
  }
};

}  // namespace

TEST(BlockFiles, LayoutCheckedAgainstIndependentTools) {
  StoreDir d;
  const std::vector<uint8_t> plain = randomBytes(1000, 1);
  const struct {
    bool checksum, encrypt;
    uint32_t flags;
  } rows[] = {{true, true, 2}, {true, false, 0}, {false, false, 1}, {false, true, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.flags));
    TBXFSBlockStore store(wide(d.sub), r.checksum, r.encrypt);
    ASSERT_TRUE(store.initBlockStore());
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 5, plain).get()));
    const std::string path = d.blockPath(kSequenceId, 5);
    EXPECT_EQ(store.getStreamName(kSequenceId, 5), wide(path));
    const std::vector<uint8_t> file = readFile(path);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(hex(file.data(), 4), hex(std::vector<uint8_t>{uint8_t(r.flags), 0, 0, 0}));
    // Checked files carry a 12-byte header (flags, Adler-32, length), unchecked ones only the
    // 4-byte flags word, so 1000 payload bytes give 1012 or 1004 bytes.
    const size_t offset = r.checksum ? 12 : 4;
    ASSERT_EQ(file.size(), offset + plain.size());
    const std::string stored(file.begin() + static_cast<ptrdiff_t>(offset), file.end());

    if (r.encrypt) {
      // Key and IV: the first 16 bytes of the file id.
      const std::string key = "000102030405060708090a0b0c0d0e0f";
      // The stored bytes must equal an independent AES-128-CFB encryption without padding, so
      // ciphertext length equals plaintext length as the size check above requires.
      auto enc = runCommand("openssl enc -aes-128-cfb -nopad -K " + key + " -iv " + key,
                            std::string(plain.begin(), plain.end()));
      ASSERT_EQ(enc.status, 0);
      EXPECT_TRUE(enc.out == stored) << "the openssl command enciphers otherwise";
    } else {
      EXPECT_TRUE(stored == std::string(plain.begin(), plain.end()));
    }
    if (r.checksum) {
      // Bytes 4 to 7 must hold the big-endian Adler-32 of the stored, possibly encrypted, bytes as
      // Python's zlib computes it.
      auto sum = runCommand(
          tbxtest::python() + " -c 'import sys,zlib; print(zlib.adler32(sys.stdin.buffer.read()).to_bytes(4,\"big\").hex())'",
          stored);
      ASSERT_EQ(sum.status, 0);
      EXPECT_EQ(hex(file.data() + 4, 4), hex(tbxtest::unhex(sum.out.substr(0, 8))));
      // The length word is little-endian: 1000 is 0x3E8, stored as E8 03 00 00.
      EXPECT_EQ(hex(file.data() + 8, 4), hex(std::vector<uint8_t>{0xE8, 0x03, 0, 0}));
    }
    auto back = store.getDataBlock(kSequenceId, 5);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dataOf(*back), plain);
    EXPECT_EQ(back->getBlocknum(), 5u);
    EXPECT_EQ(back->getFileId(), kSequenceId);
    // Empties the directory so the next row's store starts with no block file present.
    store.purgeAll();
  }
}

TEST(BlockFiles, WrittenByTheCaller) {
  StoreDir d;
  TBXFSBlockStore store(wide(d.sub), true, true);
  ASSERT_TRUE(store.initBlockStore());
  std::wstring path;
  // A caller-written stream gets neither checksum nor encryption despite the store's settings, so
  // the file is the flags word 1 followed by the raw text.
  auto out = store.getOutputStream(kSequenceId, 9, path);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(path, store.getStreamName(kSequenceId, 9));
  *out << "payload";
  EXPECT_TRUE(out->close());
  out.reset();
  EXPECT_EQ(hex(readFile(tbxNarrow(path))), hex(tbxtest::unhex("01000000" "7061796C6F6164")));

  // Seeded with 99 so the test proves getInputStream overwrites both outputs.
  uint32_t length = 99, flags = 99;
  auto in = store.getInputStream(kSequenceId, 9, length, flags);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(length, 0u) << "unchecked: the data runs to the end";
  EXPECT_EQ(flags, 1u);
  std::string rest((std::istreambuf_iterator<char>(*in)), {});
  EXPECT_EQ(rest, "payload");

  auto chunk = store.getDataBlock(kSequenceId, 9);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(std::string(chunk->getData(), chunk->getData() + chunk->getLen()), "payload");
  EXPECT_EQ(store.getStoreSize(), 0u) << "not counted until inStore meets it";
  EXPECT_TRUE(store.inStore(kSequenceId, 9));
  // 11 is the 4-byte flags header plus the 7 payload bytes.
  EXPECT_EQ(store.getStoreSize(), 11u) << "its size on disk";
  EXPECT_FALSE(store.inStore(kSequenceId, 10));
}

TEST(BlockFiles, AFlippedByteIsRefusedAndTheFileDeleted) {
  StoreDir d;
  for (bool viaInStore : {false, true}) {
    SCOPED_TRACE(viaInStore ? "inStore" : "getDataBlock");
    TBXFSBlockStore writer(wide(d.sub), true, true);
    ASSERT_TRUE(writer.initBlockStore());
    ASSERT_TRUE(writer.addDataBlock(block(kSequenceId, 1, randomBytes(300, 2)).get()));
    const std::string path = d.blockPath(kSequenceId, 1);
    std::vector<uint8_t> file = readFile(path);
    // Byte 100 lies in the payload past the 12-byte header, so flags and length still parse and
    // only the Adler-32 check can catch the change.
    file[100] ^= 0x01;
    writeFile(path, file);

    TBXFSBlockStore reader(wide(d.sub), true, true);  // knows nothing of the file yet
    ASSERT_TRUE(reader.initBlockStore());
    LogCapture log;
    if (viaInStore) {
      EXPECT_FALSE(reader.inStore(kSequenceId, 1));
    } else {
      EXPECT_EQ(reader.getDataBlock(kSequenceId, 1), nullptr);
    }
    EXPECT_TRUE(log.has(LM_ERROR, "BlockStore: inconsistent block, deleted " + path + "."));
    EXPECT_FALSE(exists(path));
  }
}

TEST(BlockFiles, BadHeadersAndShortFilesReadAsAbsentAndStay) {
  StoreDir d;
  TBXFSBlockStore store(wide(d.sub), true, false);
  ASSERT_TRUE(store.initBlockStore());
  const std::string path = d.blockPath(kSequenceId, 0);
  // Flags word 1 (unchecked) plus 0x80001 payload bytes, one over the 0x80000 maximum that the
  // final add below accepts.
  std::vector<uint8_t> longPlain(4 + 0x80001, 0);
  longPlain[0] = 1;
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {0, 0},
      {1, 0, 0},
      {0, 0, 0, 0, 1, 2, 3},                                // checked, header cut short
      {0, 0, 0, 0, 0, 0x0F, 0, 0x10, 8, 0, 0, 0, 1, 2, 3},  // length 8 > the 3 bytes there
      {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0},                 // length 0x80001
      {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // length 4 GiB - 1
      longPlain,                                            // unchecked, one byte too long
  };
  // Each malformed file must read as absent through all three lookup paths yet stay on disk.
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    writeFile(path, files[i]);
    uint32_t length = 0, flags = 0;
    EXPECT_EQ(store.getInputStream(kSequenceId, 0, length, flags), nullptr);
    EXPECT_EQ(store.getDataBlock(kSequenceId, 0), nullptr);
    EXPECT_FALSE(store.inStore(kSequenceId, 0));
    EXPECT_TRUE(exists(path)) << "only a checksum mismatch deletes";
  }
  // The largest block passes.
  ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 0, std::vector<uint8_t>(0x80000, 7)).get()));
  auto big = store.getDataBlock(kSequenceId, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getLen(), 0x80000u);
}

TEST(BoundedStore, EvictsTheLeastRecentlyOrLeastFrequentlyUsed) {
  for (bool lru : {true, false}) {
    SCOPED_TRACE(lru ? "LRU" : "LFU");
    StoreDir d;
    // A 100-byte bound with neither checksum nor encryption, so each 40-byte block is a 44-byte
    // file and a third block forces one eviction.
    TBXFSLFUBlockStore store(wide(d.sub), 100, lru, false, false);
    ASSERT_TRUE(store.initBlockStore());
    const std::vector<uint8_t> forty(40, 1);
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 0, forty).get()));
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 1, forty).get()));
    // Block 0 is used twice, then block 1 once: 0 is the more frequently
    // used, 1 the more recently used.
    EXPECT_TRUE(store.inStore(kSequenceId, 0));
    EXPECT_NE(store.getDataBlock(kSequenceId, 0), nullptr);
    EXPECT_TRUE(store.inStore(kSequenceId, 1));
    // LRU drops block 0, last touched before block 1; LFU drops block 1, used fewer times than
    // block 0.
    const uint32_t evicted = lru ? 0 : 1;
    LogCapture log;
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 2, forty).get()));
    EXPECT_FALSE(store.inStore(kSequenceId, evicted));
    EXPECT_FALSE(exists(d.blockPath(kSequenceId, evicted)));
    EXPECT_TRUE(log.has(LM_DEBUG, "LRUBlockStore: expired block, deleted " +
                                      d.blockPath(kSequenceId, evicted) + "."));
    EXPECT_TRUE(store.inStore(kSequenceId, 1 - evicted));
    EXPECT_TRUE(store.inStore(kSequenceId, 2));
    // 44 is the kept block's file size found by the eviction scan, 40 the new block's payload as
    // added.
    EXPECT_EQ(store.getStoreSize(), 44u + 40u) << "the scan counts the kept file with its header";
  }
}

TEST(BoundedStore, PurgesATenthAtOnceAndZeroMeansUnbounded) {
  StoreDir d;
  // A 300-byte bound, exactly filled by thirty 10-byte payloads.
  TBXFSLFUBlockStore bounded(wide(d.sub), 30 * 10, true, false, false);
  ASSERT_TRUE(bounded.initBlockStore());
  for (uint32_t i = 0; i < 30; ++i)
    ASSERT_TRUE(bounded.addDataBlock(block(kSequenceId, i, std::vector<uint8_t>(10, 1)).get()));
  EXPECT_EQ(bounded.indexSize(), 30u);
  // The 31st block overflows the bound; eviction removes a tenth of the 30 indexed blocks, the
  // three oldest, then indexes the new one: 30 - 3 + 1 = 28.
  ASSERT_TRUE(bounded.addDataBlock(block(kSequenceId, 30, std::vector<uint8_t>(10, 1)).get()));
  EXPECT_EQ(bounded.indexSize(), 28u) << "three evicted, one added";
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(bounded.inStore(kSequenceId, i));

  StoreDir u;
  // A bound of 0 disables eviction, and the size is the sum of payloads, 50 x 1000 = 50000.
  TBXFSLFUBlockStore unbounded(wide(u.sub), 0, true, false, false);
  ASSERT_TRUE(unbounded.initBlockStore());
  for (uint32_t i = 0; i < 50; ++i)
    ASSERT_TRUE(unbounded.addDataBlock(block(kSequenceId, i, std::vector<uint8_t>(1000, 1)).get()));
  EXPECT_EQ(unbounded.indexSize(), 50u);
  EXPECT_EQ(unbounded.getStoreSize(), 50000u);
}

TEST(BoundedStore, AnIndexedBlockIsNotRewritten) {
  StoreDir d;
  TBXFSLFUBlockStore store(wide(d.sub), 0, true, true, true);
  ASSERT_TRUE(store.initBlockStore());
  ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 3, {1, 2, 3}).get()));
  const std::string path = d.blockPath(kSequenceId, 3);
  const std::vector<uint8_t> before = readFile(path);
  // Adding a block whose index entry exists still returns true but leaves the first file and its
  // contents in place.
  ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 3, {9, 9, 9, 9}).get()));
  EXPECT_EQ(readFile(path), before);
  auto back = store.getDataBlock(kSequenceId, 3);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(dataOf(*back), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BoundedStore, ReopenedAfterARestartFindsItsBlocksAndSkipsTheRest) {
  StoreDir d;
  {
    TBXFSLFUBlockStore store(wide(d.sub), 0, true, true, true);
    ASSERT_TRUE(store.initBlockStore());
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(store.addDataBlock(block(kSequenceId, i, std::vector<uint8_t>(100 + i, 5)).get()));
  }
  // Entries that are no block files of this store.
  const std::string lookalike = TBXFileShareDataBlockChunk::getUID(kSequenceId, 7).toString() + ".tbb";
  // A directory and a symlink carrying block file names, a non-.tbb file, and .tbb files whose
  // names are no block UID of this store: the reopen scan must index none and the later eviction
  // must delete none.
  ASSERT_EQ(::mkdir((d.sub + "/" + lookalike).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (d.sub + "/" + TBXFileShareDataBlockChunk::getUID(kSequenceId, 8).toString() + ".tbb").c_str()), 0);
  writeFile(d.sub + "/notes.txt", {1, 2, 3});
  writeFile(d.sub + "/" + std::string(40, 'G') + ".tbb", {1});
  writeFile(d.sub + "/" + lookalike.substr(1), {1});

  TBXFSLFUBlockStore again(wide(d.sub), 0, true, true, true);
  ASSERT_TRUE(again.initBlockStore());
  EXPECT_EQ(again.indexSize(), 3u);
  // Three checked files, each a 12-byte header plus its payload: 3 * 12 + 303 = 339.
  EXPECT_EQ(again.getStoreSize(), 3u * 12 + 100 + 101 + 102) << "sizes on disk, headers included";
  for (uint32_t i = 0; i < 3; ++i) {
    auto c = again.getDataBlock(kSequenceId, i);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getLen(), 100 + i);
  }
  EXPECT_FALSE(again.inStore(kSequenceId, 7));
  EXPECT_FALSE(again.inStore(kSequenceId, 8));

  // A later scan (through eviction) spares them as well.
  TBXFSLFUBlockStore bounded(wide(d.sub), 1, true, true, true);
  ASSERT_TRUE(bounded.initBlockStore());
  ASSERT_TRUE(bounded.addDataBlock(block(kSequenceId, 20, {1}).get()));
  EXPECT_TRUE(exists(d.sub + "/notes.txt"));
  EXPECT_TRUE(exists(d.sub + "/" + lookalike));
  // The symlink's target must survive, so eviction does not act through links in the store
  // directory.
  EXPECT_TRUE(exists("/etc/passwd"));
}

TEST(BoundedStore, ABlockBeingWrittenSurvivesAPurge) {
  StoreDir d;
  TBXFSLFUBlockStore store(wide(d.sub), 100, true, false, false);
  ASSERT_TRUE(store.initBlockStore());
  std::wstring path;
  auto out = store.getOutputStream(kSequenceId, 50, path);
  ASSERT_NE(out, nullptr);
  out->write("0123456789", 10);
  ASSERT_TRUE(out->close());
  out.reset();
  // Eviction runs (twice) while block 50 is written but not indexed.
  for (uint32_t i = 0; i < 4; ++i)
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, i, std::vector<uint8_t>(40, 1)).get()));
  // A written but unindexed file is out of eviction's reach even though scans ran.
  EXPECT_TRUE(exists(tbxNarrow(path)));
  EXPECT_FALSE(store.inStore(kSequenceId, 50)) << "not indexed yet";
  // addDataBlockFromRaw indexes a file already written through getOutputStream, and returns false
  // when there is no such file, as for block 51.
  ASSERT_TRUE(store.addDataBlockFromRaw(kSequenceId, 50));
  EXPECT_TRUE(store.inStore(kSequenceId, 50));
  auto c = store.getDataBlock(kSequenceId, 50);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->getData(), c->getData() + c->getLen()), "0123456789");
  EXPECT_FALSE(store.addDataBlockFromRaw(kSequenceId, 51)) << "no such file";

  // Once indexed it is an ordinary block that eviction may take.
  for (uint32_t i = 4; i < 12; ++i)
    ASSERT_TRUE(store.addDataBlock(block(kSequenceId, i, std::vector<uint8_t>(40, 1)).get()));
  // Block 50, now indexed, falls to eviction like any other block once the eight further adds
  // overflow the bound.
  EXPECT_FALSE(exists(tbxNarrow(path)));
}

TEST(BlockStores, PurgeAllDeletesOnlyTheStoresOwnFiles) {
  StoreDir d;
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "with a foreign file" : "only blocks");
    TBXFSLFUBlockStore store(wide(d.sub), 0, true, true, false);
    ASSERT_TRUE(store.initBlockStore());
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(store.addDataBlock(block(kSequenceId, i, {1, 2}).get()));
    // Named like a block file plus .tmp, the kind an unfinished write would leave; purgeAll
    // removes it too.
    const std::string leftover = d.blockPath(kSequenceId, 9) + ".tmp";
    writeFile(leftover, {1});
    if (foreign) writeFile(d.sub + "/keep.me", {4, 2});
    store.purgeAll();
    for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(exists(d.blockPath(kSequenceId, i)));
    EXPECT_FALSE(exists(leftover));
    // The directory is removed only when nothing foreign remains in it.
    EXPECT_EQ(exists(d.sub), foreign);
    if (foreign) {
      EXPECT_EQ(readFile(d.sub + "/keep.me"), (std::vector<uint8_t>{4, 2}));
    }
    EXPECT_EQ(store.getStoreSize(), 0u);
    EXPECT_EQ(store.indexSize(), 0u);
    EXPECT_FALSE(store.inStore(kSequenceId, 0));
    if (!foreign) {
      // With its directory gone the store reports not good and refuses adds until initBlockStore
      // recreates it.
      EXPECT_FALSE(store.good());
      EXPECT_FALSE(store.addDataBlock(block(kSequenceId, 0, {1}).get()));
      ASSERT_TRUE(store.initBlockStore());
      EXPECT_TRUE(store.addDataBlock(block(kSequenceId, 0, {1}).get()));
    }
  }
}

TEST(BlockStores, RefuseADirectoryThatDoesNotNarrowToItself) {
  TempDir tmp;
  // A character with no narrow form, an embedded NUL and an empty path; each must fail
  // initialisation and every later write.
  for (const std::wstring& dir : {wide(tmp.file("a")) + L"\u012Fb", std::wstring(L"x\0y", 3),
                                  std::wstring()}) {
    TBXFSBlockStore store(dir, false, false);
    EXPECT_FALSE(store.initBlockStore());
    EXPECT_FALSE(store.good());
    EXPECT_FALSE(store.addDataBlock(block(kSequenceId, 0, {1}).get()));
    std::wstring path;
    EXPECT_EQ(store.getOutputStream(kSequenceId, 0, path), nullptr);
  }
  // A refused directory is never created on disk.
  EXPECT_FALSE(exists(tmp.file("a")));
}

namespace {

// A file size limit for this process while it lives; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Saves the current limits, ignores SIGXFSZ so oversized writes fail with EFBIG, then lowers
  // only the soft limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the old limit before the old handler, so the signal is never re-enabled while the
  // lowered limit still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

}  // namespace

TEST(BlockStores, WriteErrorsAreReportedAndLeaveNothingHalfWritten) {
  StoreDir d;
  TBXFSLFUBlockStore store(wide(d.sub), 0, true, true, true);
  ASSERT_TRUE(store.initBlockStore());
  ASSERT_TRUE(store.addDataBlock(block(kSequenceId, 1, {1, 2, 3}).get()));
  const std::vector<uint8_t> before = readFile(d.blockPath(kSequenceId, 1));
  writeFile(d.sub + "/other", {7});
  std::wstring path;
  {
    LogCapture quiet;
    // 4096 bytes is below every 10000-byte write in this scope, while block 1's small file already
    // exists.
    FileSizeLimit limit(4096);
    // A new block, and a replacement of a stored one, both too big to write.
    EXPECT_FALSE(store.addDataBlock(block(kSequenceId, 2, std::vector<uint8_t>(10000, 1)).get()));
    TBXFSBlockStore plain(wide(d.sub), true, true);
    // A plain store over the same directory overwrites block 1, which the bounded store would skip
    // as already indexed, and the failure must keep the old file whole.
    EXPECT_FALSE(plain.addDataBlock(block(kSequenceId, 1, std::vector<uint8_t>(10000, 1)).get()));
    auto out = store.getOutputStream(kSequenceId, 3, path);
    ASSERT_NE(out, nullptr);
    const std::vector<char> big(10000, 'x');
    out->write(big.data(), static_cast<std::streamsize>(big.size()));
    // close reports the failed write of the oversized data.
    EXPECT_FALSE(out->close());
  }
  EXPECT_FALSE(store.inStore(kSequenceId, 2));
  EXPECT_FALSE(exists(d.blockPath(kSequenceId, 2)));
  EXPECT_FALSE(exists(d.blockPath(kSequenceId, 2) + ".tmp"));
  EXPECT_FALSE(exists(d.blockPath(kSequenceId, 1) + ".tmp"));
  EXPECT_FALSE(exists(tbxNarrow(path))) << "the partial file is removed";
  EXPECT_EQ(readFile(d.blockPath(kSequenceId, 1)), before) << "the old block stays whole";
  // A file unrelated to the failed writes stays untouched.
  EXPECT_EQ(readFile(d.sub + "/other"), std::vector<uint8_t>{7});
  auto back = store.getDataBlock(kSequenceId, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(dataOf(*back), (std::vector<uint8_t>{1, 2, 3}));
}
