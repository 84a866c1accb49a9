// The file codec: the codec-state record, building FEC blocks into block
// files, and decoding a file with lost blocks into a download sink.
#include "FileShare/fscodec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "FileShare/fssink.h"
#include "sha1id.h"
#include "support/testutil.h"
#include "wtext.h"

namespace {

using tbxtest::TempDir;

// Converts a narrow test path to the wide string the codec, sink and block store APIs take,
// through cast_xstring.
std::wstring W(const std::string& s) { return cast_xstring(s); }

// Returns -1 when stat fails, so tests use -1 to mean the file does not exist, as after a finished
// or purged download or a dropped block request.
int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Each byte is the low 8 bits of one mt19937 draw. The same seed gives the same bytes, which the
// pinned block hash relies on.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Saves the codec's record into a string and hex-encodes it. A failed save is reported through
// EXPECT_TRUE, but the function still returns the hex of whatever was written.
std::string stateHex(const TBXLDPCFileShareCodec& c) {
  std::ostringstream out;
  EXPECT_TRUE(c.saveState(out));
  const std::string s = out.str();
  return tbxtest::hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Each case gives a file size and the k, M and d expected from setValues with block size B and 50
// as its third argument. The codec's saved record must also match, byte for byte, the same values
// packed by Python.
TEST(TBXFSCodecState, ValuesFromTheFileSizeAndTheRecordAgainstPython) {
  struct Case {
    uint64_t size;
    uint32_t k, M, d;
  };
  // 0x40000 is 262144 bytes per block. For example, 1000000 bytes need 4 blocks (3.8 rounded up),
  // B + 1 needs 2, and 6 * B - 7 needs 6.
  const uint64_t B = 0x40000;
  const std::vector<Case> cases{{1000000, 4, 2, 2},         {B, 1, 1, 1},     {B + 1, 2, 1, 1},
                                {5 * B, 5, 3, 3},           {6 * B - 7, 6, 3, 3}, {5000 * B, 5000, 2500, 3},
                                {1, 1, 1, 1}};
  // One python run packs every case; each line is one record in hex.
  std::string script = "import struct\nfor c in [";
  // Each tuple lists size, block size, k, M and d in the order of the pack format below.
  for (const Case& c : cases)
    script += "(" + std::to_string(c.size) + "," + std::to_string(B) + "," + std::to_string(c.k) + "," +
              std::to_string(c.M) + "," + std::to_string(c.d) + "),";
  // '>QIIII' is big-endian: one 8-byte field and four 4-byte fields, so each record is 24 bytes.
  script += "]:\n    print(struct.pack('>QIIII', *c).hex())\n";
  const auto py = tbxtest::runCommand(tbxtest::python(), script);
  ASSERT_EQ(0, py.status);
  std::istringstream lines(py.out);
  for (const Case& c : cases) {
    TBXLDPCFileShareCodec codec;
    // setValues returns d. Across the cases, M is half of k rounded up, for example k = 5 gives M
    // = 3.
    EXPECT_EQ(c.d, codec.setValues(c.size, uint32_t(B), 50)) << c.size;
    const TBXFSCodecState s = codec.getState();
    EXPECT_EQ(c.k, s.k) << c.size;
    EXPECT_EQ(c.M, s.M) << c.size;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Python prints one line per case in the same order as the loop, so the next line belongs to
    // this case.
    EXPECT_EQ(tbxtest::unhex(line), tbxtest::unhex(stateHex(codec))) << c.size;
  }
  TBXLDPCFileShareCodec mb;
  mb.setValues(1000000, 0x40000, 50);
  // A fixed record for the first case, checked without Python, so the format stays pinned even if
  // the script changes.
  EXPECT_EQ(tbxtest::unhex("00000000000F424000040000000000040000000200000002"), tbxtest::unhex(stateHex(mb)));
}

TEST(TBXFSCodecState, LoadsValidRecordsAndRefusesHostileOnes) {
  TBXLDPCFileShareCodec src;
  src.setValues(1000000, 0x40000, 50);
  std::stringstream record;
  ASSERT_TRUE(src.saveState(record));
  TBXLDPCFileShareCodec loaded;
  ASSERT_TRUE(loaded.loadState(record));
  EXPECT_EQ(stateHex(src), stateHex(loaded));

  // 23 zero bytes are one byte short of a record. A short read makes loadState return false rather
  // than throw.
  std::istringstream shortRecord(std::string(23, '\0'));
  EXPECT_FALSE(loaded.loadState(shortRecord));

  struct Hostile {
    const char* why;
    TBXFSCodecState s;
  };
  const uint32_t B = 0x40000;
  // Each record is internally inconsistent or out of range, and loadState must throw
  // invalid_argument. In the last case, (2^32 * 4) / 4 is 2^32 blocks, which wraps to the k = 0
  // the record carries.
  for (const Hostile& h : {
           Hostile{"k = 0 (empty file)", {0, B, 0, 1, 1}},
           Hostile{"k above 5000", {5001ull * B, B, 5001, 2500, 3}},
           Hostile{"d above M", {10ull * B, B, 10, 2, 3}},
           Hostile{"d = 0", {10ull * B, B, 10, 5, 0}},
           Hostile{"M = 0", {10ull * B, B, 10, 0, 0}},
           Hostile{"M huge", {10ull * B, B, 10, 0x7FFFFFFF, 3}},
           Hostile{"d huge", {10ull * B, B, 10, 5000, 5000}},
           Hostile{"block size not a multiple of 4", {10ull * 6, 6, 10, 5, 3}},
           Hostile{"block size 0", {10, 0, 10, 5, 3}},
           Hostile{"block size above a chunk", {2ull * 0x100000, 0x100000, 2, 1, 1}},
           Hostile{"k not the size's", {10ull * B, B, 11, 5, 3}},
           Hostile{"k wrapping 32 bits", {(1ull << 32) * 4, 4, 0, 5, 3}},
       }) {
    // toBytes serializes the fields as given, so the test can build records that setValues would
    // never produce.
    const auto bytes = h.s.toBytes();
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    EXPECT_THROW(loaded.loadState(in), std::invalid_argument) << h.why;
    // After each refusal the codec must still hold the valid record loaded above, so validation
    // has to finish before any field is changed.
    EXPECT_EQ(stateHex(src), stateHex(loaded)) << h.why << ": the codec must stay as it was";
  }
}

// A shared file on disk with its codec, and a download of it into a sink.
class FileCodecTest : public ::testing::Test {
 protected:
  // Writes seeded random content and sets the encoder from its size. It then takes the file id as
  // the SHA-1 of the whole content and one CRC per data block. The last block's CRC covers only
  // its real length, for example 72 of 128 bytes for a 200-byte file.
  void makeFile(size_t size, uint32_t blockSize, unsigned seed = 1) {
    content = randomBytes(size, seed);
    source = dir.file("source.bin");
    tbxtest::writeFile(source, content);
    encoder.setValues(size, blockSize, 50);
    state = encoder.getState();
    fileId = tbxSha1Id(content.data(), content.size());
    for (uint32_t i = 0; i < state.k; ++i) {
      const size_t off = size_t(i) * blockSize;
      crcs.push_back(TBXLDPCFileShareCodec::crcWord(&content[off], std::min<size_t>(blockSize, size - off)));
    }
    // Block store that holds the FEC block files the encoder writes into. It must be initialised
    // before request() opens streams in it.
    fsTmp = std::make_unique<TBXFSBlockStore>(W(dir.file("fs_tmp")), false, false);
    ASSERT_TRUE(fsTmp->initBlockStore());
  }

  // A request for FEC block `index` whose block file the store has begun.
  TBXLDPCFileShareCodec::encodedInfo request(uint32_t index, bool done = false) {
    // The store creates the block file and reports its path through info.path. The stream is
    // closed at once so that the encoder can open and fill that file later.
    TBXLDPCFileShareCodec::encodedInfo info;
    auto out = fsTmp->getOutputStream(fileId, index, info.path);
    EXPECT_TRUE(out && out->close());
    info.done = done;
    return info;
  }

  // Asks for every FEC block, indexes k to k + M - 1. The map must still hold all M entries
  // afterwards, because a successful full encode drops none of them.
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> encodeAll() {
    std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> requests;
    for (uint32_t j = 0; j < state.M; ++j) requests[state.k + j] = request(state.k + j);
    EXPECT_TRUE(encoder.encodeData(W(source), requests));
    EXPECT_EQ(state.M, requests.size());
    return requests;
  }

  // A block file is a 4-byte header followed by a full blockSize payload, even when the file's
  // last data block is short. Only the payload is returned.
  std::vector<uint8_t> fecBlock(const std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo>& req, uint32_t index) {
    auto file = tbxtest::readFile(tbxNarrow(req.at(index).path));
    EXPECT_EQ(size_t(state.blockSize) + 4, file.size());
    return std::vector<uint8_t>(file.begin() + 4, file.end());
  }

  // Data block i as it travels: its real length.
  std::vector<uint8_t> dataBlock(uint32_t i) {
    // off = i * blockSize and len is what remains of the file, capped at blockSize. For 45 * 4096
    // + 1234 bytes, block 45 is 1234 bytes long.
    const size_t off = size_t(i) * state.blockSize;
    const size_t len = std::min<size_t>(state.blockSize, content.size() - off);
    return std::vector<uint8_t>(content.begin() + long(off), content.begin() + long(off + len));
  }

  // Builds a decoder from the encoder's saved record, the way a downloader gets it. Each call
  // returns a codec with no decode progress, which the tests use to simulate a restart.
  std::unique_ptr<TBXLDPCFileShareCodec> decoderCodec() {
    auto c = std::make_unique<TBXLDPCFileShareCodec>();
    std::stringstream rec;
    encoder.saveState(rec);
    EXPECT_TRUE(c->loadState(rec));
    return c;
  }

  // The sink is started with the content size and the given id. Completion is later checked
  // against that id, so a wrong id can be passed on purpose.
  std::unique_ptr<TBXFSFileSink> startedSink(const TBXOBJID& id) {
    auto s = std::make_unique<TBXFSFileSink>(W(dir.file("download.bin")), W(dir.file("dl_blocks")));
    EXPECT_TRUE(s->start(content.size(), L"download.bin", L"", id));
    return s;
  }

  // Reads the progress record, which the sink's block store keeps under the Null id and index 0,
  // as 32-bit words. Returns an empty vector when no record stream exists.
  std::vector<uint32_t> progressRecord(TBXFSFileSink& sink) {
    uint32_t len = 0, flags = 0;
    auto in = sink.getBlockStore()->getInputStream(TBXOBJID::Null, 0, len, flags);
    if (!in) return {};
    std::vector<uint32_t> words;
    uint32_t w;
    while (in->read(reinterpret_cast<char*>(&w), 4)) words.push_back(w);
    return words;
  }

  TempDir dir;
  std::vector<uint8_t> content;
  std::string source;
  TBXLDPCFileShareCodec encoder;
  TBXFSCodecState state;
  TBXOBJID fileId;
  std::vector<uint32_t> crcs;
  std::unique_ptr<TBXFSBlockStore> fsTmp;
};

// Block files are served to other nodes and kept across restarts: the
// bytes the encoder writes for a fixed file, short last block included, stay
// exactly these.
TEST_F(FileCodecTest, BlockFilesArePinned) {
  // Seed 45 and 46 data blocks with a short last one (k = 46, M = 23). The SHA-1 covers every FEC
  // payload concatenated in index order, so any change to a single encoded byte changes it.
  makeFile(45 * 4096 + 1234, 4096, 45);
  const auto fec = encodeAll();
  std::vector<uint8_t> all;
  for (uint32_t j = 0; j < state.M; ++j) {
    const auto block = fecBlock(fec, state.k + j);
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ("E2CC43A016DE96705BB19FCBC15C48B23621BAA2", tbxSha1Id(all.data(), all.size()).toString());
}

TEST_F(FileCodecTest, EncodeDropEightPercentDecodeIntoASink) {
  makeFile(45 * 4096 + 1234, 4096);  // k = 46, M = 23, a short last block
  auto fec = encodeAll();
  auto codec = decoderCodec();
  auto sink = startedSink(fileId);

  // Before any block arrives, every index below k + M is needed. The first index past the range is
  // not.
  for (uint32_t i = 0; i < state.k + state.M; ++i) EXPECT_TRUE(codec->needPacket(i)) << i;
  EXPECT_FALSE(codec->needPacket(state.k + state.M));
  // The call without a length loads the progress record and never completes. On a fresh sink it
  // leaves a record of k zero words.
  EXPECT_FALSE(codec->addDataToDecode(*sink, 0, nullptr, crcs));
  EXPECT_EQ(std::vector<uint32_t>(state.k, 0), progressRecord(*sink));

  std::vector<uint32_t> order(state.k + state.M);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937 rng(8);
  std::shuffle(order.begin(), order.end(), rng);
  // 69 blocks in total, so 69 * 8 / 100 = 5. The first five indexes of the shuffled order are
  // never delivered.
  const size_t lost = order.size() * 8 / 100;
  // Redundancy blocks wait in the sink's block store, as a download keeps
  // them, and reach the decoder from there.
  TBXFSGenericBlockStore* store = sink->getBlockStore();
  // Each FEC block goes into the sink's store as a chunk tagged with the file id and its index.
  // Afterwards the sink must report some progress.
  for (uint32_t j = 0; j < state.M; ++j) {
    TBXFileShareDataBlockChunk chunk;
    const auto block = fecBlock(fec, state.k + j);
    chunk.copyData(block.data(), uint32_t(block.size()));
    chunk.setFileId(fileId);
    chunk.setBlocknum(state.k + j);
    ASSERT_TRUE(store->addDataBlock(&chunk));
  }
  EXPECT_GT(sink->getPercentComplete(), 0.0f);
  bool done = false;
  // Feeds the remaining indexes in shuffled order. The loop stops as soon as a call reports the
  // file complete.
  for (size_t n = lost; n < order.size() && !done; ++n) {
    const uint32_t b = order[n];
    std::vector<uint8_t> block;
    if (b < state.k) {
      block = dataBlock(b);
    } else {
      auto chunk = store->getDataBlock(fileId, b);
      ASSERT_TRUE(chunk);
      block.assign(chunk->getData(), chunk->getData() + chunk->getLen());
    }
    done = codec->addDataToDecode(*sink, b, block.data(), uint32_t(block.size()), crcs);
    // Once a data block is taken it is no longer needed. This is checked only before completion.
    if (b < state.k && !done) {
      EXPECT_FALSE(codec->needPacket(b));
    }
  }
  ASSERT_TRUE(done) << "lost " << lost << " of " << order.size();
  EXPECT_EQ(content, tbxtest::readFile(tbxNarrow(sink->getName())));

  // Marking the sink finished moves the temporary download file to its final name: the content
  // appears at download.bin and the temporary path no longer exists.
  sink->setStatus(TBXFSSink::SINK_FINISHED);
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink->getStatus());
  EXPECT_EQ(content, tbxtest::readFile(dir.file("download.bin")));
  EXPECT_EQ(-1, sizeOf(tbxNarrow(sink->getName())));
}

// 100 bytes in 128-byte blocks gives k = 1 and M = 1.
TEST_F(FileCodecTest, TheSmallestFilesComeBackFromRedundancy) {
  // One block: its FEC block is the zero-padded data block and alone rebuilds it.
  makeFile(100, 128);
  ASSERT_EQ(1u, state.k);
  ASSERT_EQ(1u, state.M);
  auto fec = encodeAll();
  auto codec = decoderCodec();
  auto sink = startedSink(fileId);
  const auto only = fecBlock(fec, 1);
  // The FEC block is passed at its full 128 bytes, and this one block alone must complete the
  // 100-byte file.
  ASSERT_TRUE(codec->addDataToDecode(*sink, 1, only.data(), 128, crcs));
  EXPECT_EQ(content, tbxtest::readFile(tbxNarrow(sink->getName())));
}

TEST_F(FileCodecTest, TwoBlocksComeBackFromOneAndTheRedundancy) {
  // 200 bytes in 128-byte blocks gives k = 2, M = 1, and a 72-byte second block. Either data block
  // together with the single FEC block must rebuild the other.
  makeFile(200, 128);  // k = 2, M = 1, the last block 72 bytes
  auto fec = encodeAll();
  for (uint32_t kept : {0u, 1u}) {
    TempDir other;
    auto codec = decoderCodec();
    TBXFSFileSink sink(W(other.file("out")), W(other.file("blocks")));
    ASSERT_TRUE(sink.start(content.size(), L"out", L"", fileId));
    const auto data = dataBlock(kept);
    const auto red = fecBlock(fec, 2);
    // One data block out of two cannot complete the file, so the call returns false.
    EXPECT_FALSE(codec->addDataToDecode(sink, kept, data.data(), uint32_t(data.size()), crcs));
    ASSERT_TRUE(codec->addDataToDecode(sink, 2, red.data(), uint32_t(red.size()), crcs)) << kept;
    // The decoded file is read from the sink's temporary name, which adds a suffix to the sink's
    // output path.
    EXPECT_EQ(content, tbxtest::readFile(other.file("out.TamberixTmpDl"))) << kept;
  }
}

TEST_F(FileCodecTest, ProgressSurvivesARestartOnlyWhenItHasExactlyKWords) {
  // 20 blocks of 1024 bytes, so k = 20 and M = 10.
  makeFile(20 * 1024, 1024);  // k = 20, M = 10
  auto fec = encodeAll();
  auto sink = startedSink(fileId);
  {
    auto codec = decoderCodec();
    // Three blocks are fewer than a batch, so they may not be in the record yet. flushProgress
    // writes them.
    for (uint32_t i : {0u, 5u, 19u}) {
      const auto block = dataBlock(i);
      EXPECT_FALSE(codec->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), crcs));
    }
    // Saved in batches; a flush saves the rest.
    EXPECT_TRUE(codec->flushProgress(*sink));
  }
  auto record = progressRecord(*sink);
  // The record must hold exactly k words, nonzero only for blocks 0, 5 and 19.
  ASSERT_EQ(state.k, record.size());
  for (uint32_t i = 0; i < state.k; ++i) EXPECT_EQ(i == 0 || i == 5 || i == 19, record[i] != 0) << i;

  auto restarted = decoderCodec();
  // A fresh codec loads the record. Block 5 then counts as received and is not asked for, while
  // block 6 still is.
  EXPECT_FALSE(restarted->addDataToDecode(*sink, 0, nullptr, crcs));
  EXPECT_FALSE(restarted->needPacket(5));
  EXPECT_TRUE(restarted->needPacket(6));
  // The blocks of the record count without being received again.
  bool done = false;
  // Only the other 17 data blocks are fed. Completion depends on the three recorded blocks being
  // read from the disk.
  for (uint32_t i = 0; i < state.k && !done; ++i) {
    if (i == 0 || i == 5 || i == 19) continue;
    const auto block = dataBlock(i);
    done = restarted->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), crcs);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(content, tbxtest::readFile(tbxNarrow(sink->getName())));

  // A record of another length belongs to no download of this file.
  for (size_t words : {size_t(state.k) - 1, size_t(state.k) + 1}) {
    std::wstring path;
    auto out = sink->getBlockStore()->getOutputStream(TBXOBJID::Null, 0, path);
    std::vector<uint32_t> ones(words, 1);
    out->write(reinterpret_cast<const char*>(ones.data()), std::streamsize(words * 4));
    ASSERT_TRUE(out->close());
    auto codec = decoderCodec();
    EXPECT_FALSE(codec->addDataToDecode(*sink, 0, nullptr, crcs)) << words;
    for (uint32_t i = 0; i < state.k; ++i) EXPECT_TRUE(codec->needPacket(i)) << words << " words, block " << i;
  }
}

// 8 blocks of 512 bytes, k = 8, with no short block.
TEST_F(FileCodecTest, ChecksumsAndTheFileIdAreCheckedAtCompletion) {
  makeFile(8 * 512, 512);  // k = 8
  {
    auto badCrcs = crcs;
    // Flipping one bit of block 3's expected CRC makes completion throw runtime_error with exactly
    // this message. By then the temporary file holds all 8 * 512 bytes.
    badCrcs[3] ^= 1;
    auto codec = decoderCodec();
    auto sink = startedSink(fileId);
    bool threw = false;
    for (uint32_t i = 0; i < state.k; ++i) {
      const auto block = dataBlock(i);
      try {
        codec->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), badCrcs);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ("TBXFSFileTBXLDPCFileShareCodec::decodeData() bad crc after reconstruction", e.what());
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(int64_t(state.k) * state.blockSize, sizeOf(tbxNarrow(sink->getName())));
    // Cleans up the sink and its temporary file so that the second case starts with a new one at
    // the same path.
    sink->reset();
    sink->purgeTmp();
  }
  {
    // Blocks that pass every checksum but do not make the announced file.
    TBXOBJID otherId = fileId;
    // Flipping the id's first byte leaves every CRC valid. Only the whole-file SHA-1 check at
    // completion can fail, and it must throw.
    otherId[0] ^= 0xFF;
    auto codec = decoderCodec();
    auto sink = startedSink(otherId);
    EXPECT_THROW(
        for (uint32_t i = 0; i < state.k; ++i) {
          const auto block = dataBlock(i);
          codec->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), crcs);
        },
        std::runtime_error);
  }
}

// Blocks are checked as they are written, but a block an earlier run wrote
// is read back: one damaged on the disk since fails its checksum, and once
// received again the file completes, hashed anew from the start.
TEST_F(FileCodecTest, ABlockDamagedOnDiskBeforeARestartIsCaughtAndReceivedAgain) {
  // 6044 bytes in 512-byte blocks, so k = 12 and the last block is 412 bytes.
  makeFile(12 * 512 - 100, 512);  // k = 12, a short last block
  auto sink = startedSink(fileId);
  const std::string path = tbxNarrow(sink->getName());
  {
    auto codec = decoderCodec();
    // Blocks 0 to 5 are written and their record is flushed before this codec is destroyed.
    for (uint32_t i = 0; i < 6; ++i) {
      const auto block = dataBlock(i);
      EXPECT_FALSE(codec->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), crcs));
    }
    EXPECT_TRUE(codec->flushProgress(*sink));
  }
  auto onDisk = tbxtest::readFile(path);
  // Offset 2 * 512 + 7 = 1031 lies in block 2 (bytes 1024 to 1535), a block the earlier run wrote
  // and the record counts.
  onDisk[2 * 512 + 7] ^= 0x40;
  tbxtest::writeFile(path, onDisk);

  auto restarted = decoderCodec();
  std::vector<uint32_t> bad;
  // Blocks 6 to 11 are fed to a restarted codec. The call that would complete the file throws
  // TBXFSChecksumError naming only block 2, and every other call returns false.
  for (uint32_t i = 6; i < state.k; ++i) {
    const auto block = dataBlock(i);
    try {
      EXPECT_FALSE(restarted->addDataToDecode(*sink, i, block.data(), uint32_t(block.size()), crcs));
    } catch (const TBXFSChecksumError& e) {
      bad = e.badBlocks();
    }
  }
  EXPECT_EQ(std::vector<uint32_t>{2}, bad);
  // After the error, block 2 is needed again. Receiving it once more completes the file, which is
  // hashed anew and matches the content.
  EXPECT_TRUE(restarted->needPacket(2));
  const auto block = dataBlock(2);
  EXPECT_TRUE(restarted->addDataToDecode(*sink, 2, block.data(), uint32_t(block.size()), crcs));
  EXPECT_EQ(content, tbxtest::readFile(path));
}

// The file's SHA-1 is computed beside the decoder: a summary whose file id
// is not the content's still fails completion with the error it always
// gave, whether the download ran in one go or resumed blocks an earlier run
// wrote, and the same download with the right id completes.
TEST_F(FileCodecTest, AWrongFileIdFailsCompletionWhetherFreshOrResumed) {
  // k = 40 with a short last block. otherId differs only in the low bit of the id's last byte.
  makeFile(40 * 2048 - 300, 2048);  // k = 40, a short last block
  TBXOBJID otherId = fileId;
  otherId[19] ^= 0x01;
  for (const bool resumed : {false, true}) {
    for (const TBXOBJID& id : {otherId, fileId}) {
      TempDir other;
      TBXFSFileSink sink(W(other.file("out")), W(other.file("blocks")));
      ASSERT_TRUE(sink.start(content.size(), L"out", L"", id));
      std::vector<uint32_t> order(state.k);
      std::iota(order.begin(), order.end(), 0u);
      // Different shuffle seeds for the fresh and resumed runs, so each run completes on a
      // different block.
      std::shuffle(order.begin(), order.end(), std::mt19937(resumed ? 4 : 5));
      auto codec = decoderCodec();
      size_t n = 0;
      if (resumed) {
        // The resumed run feeds the first 20 shuffled blocks, flushes the record, and continues
        // with a new codec that has loaded it.
        for (; n < order.size() / 2; ++n) {
          const auto block = dataBlock(order[n]);
          ASSERT_FALSE(codec->addDataToDecode(sink, order[n], block.data(), uint32_t(block.size()), crcs));
        }
        ASSERT_TRUE(codec->flushProgress(sink));
        codec = decoderCodec();
        EXPECT_FALSE(codec->addDataToDecode(sink, 0, nullptr, crcs));
      }
      bool done = false;
      std::string error;
      try {
        for (; n < order.size(); ++n) {
          const auto block = dataBlock(order[n]);
          done = codec->addDataToDecode(sink, order[n], block.data(), uint32_t(block.size()), crcs);
          // Completion must come exactly on the last block. With the wrong id that call throws
          // instead, and the loop stops there.
          EXPECT_EQ(n + 1 == order.size(), done) << n;
        }
      } catch (const TBXFSChecksumError& e) {
        // A checksum error is given a distinct prefix, so it can never match the hash-mismatch
        // message expected below.
        error = std::string("checksum error: ") + e.what();
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      const std::string what = std::string(resumed ? "resumed" : "fresh") + (id == fileId ? ", right id" : ", wrong id");
      if (id == fileId) {
        EXPECT_TRUE(done) << what << ": " << error;
        EXPECT_EQ(content, tbxtest::readFile(other.file("out.TamberixTmpDl"))) << what;
      } else {
        EXPECT_FALSE(done) << what;
        // A wrong id must fail with exactly the hash-mismatch message in both the fresh and the
        // resumed run.
        EXPECT_EQ("TBXLDPCFileShareCodec::decodeData() file hash does not match the file id after reconstruction",
                  error)
            << what;
      }
    }
  }
}

// A download cancelled, paused or failed while the thread that hashes its
// file is busy: destroying or resetting the codec stops that thread, and the
// download resumes from its record to the exact file.
TEST_F(FileCodecTest, ADownloadStoppedWhileItsHashIsBusyEndsCleanlyAndResumes) {
  // 96 * 16384 - 5000 = 1567864 bytes, so k = 96 with a short last block.
  makeFile(96 * 16384 - 5000, 16384);  // k = 96, about 1.5 MiB
  // Feeds indexes from `from` up to, but not including, `to`, and skips blocks the codec no longer
  // needs, such as those in a loaded record. Returns true once the file completes.
  auto feed = [&](TBXLDPCFileShareCodec& codec, TBXFSFileSink& sink, uint32_t from, uint32_t to) {
    bool done = false;
    for (uint32_t i = from; i < to && !done; ++i) {
      if (!codec.needPacket(i)) continue;
      const auto block = dataBlock(i);
      done = codec.addDataToDecode(sink, i, block.data(), uint32_t(block.size()), crcs);
    }
    return done;
  };
  {
    // Cancelled: the codec goes with the download, its file with the sink.
    auto sink = startedSink(fileId);
    auto codec = decoderCodec();
    // 80 of 96 blocks leave the file incomplete. Resetting and purging the sink and then
    // destroying the codec must remove the temporary file.
    EXPECT_FALSE(feed(*codec, *sink, 0, 80));
    sink->reset();
    sink->purgeTmp();
    codec.reset();
    EXPECT_EQ(-1, sizeOf(tbxNarrow(sink->getName())));
  }
  auto sink = startedSink(fileId);
  {
    // Stopped mid-way (the node ends): the record keeps what reached the disk.
    auto codec = decoderCodec();
    // 70 blocks are written and flushed. The codec is destroyed at the end of the scope, as when
    // the node stops.
    EXPECT_FALSE(feed(*codec, *sink, 0, 70));
    EXPECT_TRUE(codec->flushProgress(*sink));
  }
  auto codec = decoderCodec();
  // The reloaded record makes feed skip blocks 0 to 69, so this call adds only blocks 70 to 84.
  EXPECT_FALSE(codec->addDataToDecode(*sink, 0, nullptr, crcs));
  EXPECT_FALSE(feed(*codec, *sink, 0, 85));
  // Failed and retried: the table is forgotten and loaded again.
  codec->resetDecode();
  EXPECT_FALSE(codec->addDataToDecode(*sink, 0, nullptr, crcs));
  ASSERT_TRUE(feed(*codec, *sink, 0, state.k));
  EXPECT_EQ(content, tbxtest::readFile(tbxNarrow(sink->getName())));
}

TEST_F(FileCodecTest, BadBlocksAndCallsAreRefusedBeforeAnythingIsWritten) {
  // 2660 bytes in 256-byte blocks, so k = 11, M = 6, valid indexes 0 to 16, and a 100-byte last
  // block.
  makeFile(10 * 256 + 100, 256);  // k = 11, M = 6, last block 100 bytes
  auto codec = decoderCodec();
  auto sink = startedSink(fileId);
  const std::string tmp = tbxNarrow(sink->getName());
  const auto block = dataBlock(0);
  const std::vector<uint8_t> big(1024, 7);

  // Indexes at or beyond k + M throw out_of_range, including 0xFFFFFFFF passed to the overload
  // without a length.
  EXPECT_THROW(codec->addDataToDecode(*sink, 17, block.data(), uint32_t(block.size()), crcs), std::out_of_range);
  EXPECT_THROW(codec->addDataToDecode(*sink, 0xFFFFFFFF, block.data(), crcs), std::out_of_range);
  // A length must match the block: 256 for a full data block, 100 for block 10, 256 for an FEC
  // block such as 12. Zero is never accepted.
  EXPECT_THROW(codec->addDataToDecode(*sink, 0, block.data(), 255, crcs), std::length_error);
  EXPECT_THROW(codec->addDataToDecode(*sink, 10, big.data(), 99, crcs), std::length_error);
  EXPECT_THROW(codec->addDataToDecode(*sink, 12, big.data(), 100, crcs), std::length_error);
  EXPECT_THROW(codec->addDataToDecode(*sink, 3, big.data(), 0, crcs), std::length_error);
  // The CRC list must have exactly k entries. 0 or 12 entries throw logic_error.
  EXPECT_THROW(codec->addDataToDecode(*sink, 0, block.data(), std::vector<uint32_t>{}), std::logic_error);
  EXPECT_THROW(codec->addDataToDecode(*sink, 0, block.data(), std::vector<uint32_t>(12)), std::logic_error);
  // None of the refused calls may touch the disk: the temporary file stays empty and no record
  // exists.
  EXPECT_EQ(0, sizeOf(tmp));
  EXPECT_TRUE(progressRecord(*sink).empty());
  EXPECT_FALSE(codec->needPacket(17));

  TBXLDPCFileShareCodec none;
  // With 0 as the third argument of setValues, this codec is refused for both encoding and
  // decoding.
  none.setValues(1000, 256, 0);
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> one{{4, {L"x", false}}};
  EXPECT_THROW(none.encodeData(W(source), one), std::logic_error);
  EXPECT_THROW(none.addDataToDecode(*sink, 0, nullptr, std::vector<uint32_t>(4)), std::logic_error);
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> empty;
  // An empty request map is refused with invalid_argument.
  EXPECT_THROW(encoder.encodeData(W(source), empty), std::invalid_argument);
}

// 10 blocks of 1024 bytes, so k = 10 and M = 5.
TEST_F(FileCodecTest, AFecBlockIsBuiltOnlyAfterItsPredecessor) {
  makeFile(10 * 1024, 1024);  // k = 10, M = 5
  const uint32_t k = state.k;
  auto full = encodeAll();
  const auto fec2 = fecBlock(full, k + 2), fec3 = fecBlock(full, k + 3);

  // FEC block k + 3 is requested while k + 2 has not been built. The call still succeeds, but it
  // drops the request and deletes its file. A data block index in the map is left untouched.
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> req{{k + 3, request(k + 3)}, {2, {L"data", false}}};
  const std::string orphan = tbxNarrow(req.at(k + 3).path);
  ASSERT_TRUE(encoder.encodeData(W(source), req));
  EXPECT_EQ(0u, req.count(k + 3));
  EXPECT_EQ(1u, req.count(2)) << "a data block request is left alone";
  EXPECT_EQ(-1, sizeOf(orphan));

  // With block k + 2 already built, k + 3 can be.
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> withDone{{k + 2, request(k + 2, true)},
                                                                  {k + 3, request(k + 3)}};
  {
    // Builds k + 2's block file by hand: the header's first byte is 1, followed by the payload
    // from the full run. The request is also marked done.
    std::vector<uint8_t> file(4 + fec2.size(), 0);
    file[0] = 1;
    std::copy(fec2.begin(), fec2.end(), file.begin() + 4);
    tbxtest::writeFile(tbxNarrow(withDone.at(k + 2).path), file);
  }
  // With its predecessor in place, k + 3 must come out identical to the full run's block, and k +
  // 2's file must not be rewritten.
  ASSERT_TRUE(encoder.encodeData(W(source), withDone));
  ASSERT_EQ(2u, withDone.size());
  EXPECT_EQ(fec3, fecBlock(withDone, k + 3));
  EXPECT_EQ(fec2, fecBlock(withDone, k + 2)) << "a done block is not rebuilt";

  // The first FEC block needs only data blocks; a block beyond the file is dropped.
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> first{{k, request(k)}, {k + 5, request(k + 5)}};
  ASSERT_TRUE(encoder.encodeData(W(source), first));
  EXPECT_EQ(1u, first.size());
  EXPECT_EQ(fecBlock(full, k), fecBlock(first, k));
}

// A source cut short after it was hashed fails the call and builds nothing.
TEST_F(FileCodecTest, ASourceThatShrankFailsAndBuildsNothing) {
  // k = 20 and M = 10. The source is cut to 10 blocks after the requests were opened, and
  // encodeData must throw the mapping error.
  makeFile(20 * 1024, 1024);  // k = 20, M = 10
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> req;
  for (uint32_t j = 0; j < state.M; ++j) req[state.k + j] = request(state.k + j);
  ASSERT_EQ(0, ::truncate(source.c_str(), off_t(10 * 1024)));
  try {
    encoder.encodeData(W(source), req);
    FAIL() << "a short source encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("encodeData(): Unable to map source file.", e.what());
  }
  // Every block file must still be only its 4-byte header, so nothing was written before the
  // failure.
  for (const auto& r : req) EXPECT_EQ(4, sizeOf(tbxNarrow(r.second.path))) << r.first;
}

TEST_F(FileCodecTest, OffsetsBeyondTwoGibibytes) {
  // k = 5000 blocks of 0x80000 bytes: a sparse file of about 2.4 GiB whose
  // last block holds data.
  const uint32_t B = 0x80000, k = 5000;
  // 5000 * 524288 = 2621440000 bytes, past 2^31 = 2147483648. ftruncate makes the file sparse, so
  // only the last block holds written data.
  const uint64_t size = uint64_t(k) * B;
  source = dir.file("big.bin");
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, off_t(size)));
    const auto tail = randomBytes(B, 9);
    ASSERT_EQ(ssize_t(B), ::pwrite(fd, tail.data(), B, off_t(size - B)));
    ::close(fd);
  }
  encoder.setValues(size, B, 50);
  state = encoder.getState();
  ASSERT_EQ(k, state.k);
  fsTmp = std::make_unique<TBXFSBlockStore>(W(dir.file("fs_tmp")), false, false);
  ASSERT_TRUE(fsTmp->initBlockStore());

  // FEC block 0 against the XOR of its row's data blocks read with pread.
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> req{{k, request(k)}};
  ASSERT_TRUE(encoder.encodeData(W(source), req));
  LDPCFecSession s;
  // Opens a coder session with the encoder's k, M, block size and d. Its parity matrix is used to
  // recompute FEC block k independently.
  ASSERT_EQ(0, s.InitSession(int(k), int(state.M), int(B), LDPCFecSession::FLAG_CODER, int(state.d), 2004, TypeSTAIRS));
  std::vector<uint8_t> expect(B, 0), buf(B);
  const int fd = ::open(source.c_str(), O_RDONLY);
  auto* H = const_cast<mod2sparse*>(s.matrix());
  int beyond2G = 0;
  // Walks row 0 of the matrix. Columns below M are skipped, and each other column maps through
  // GetPktSeqno to a data block, read with a 64-bit pread offset and XORed in.
  for (mod2entry* e = H->firstInRow(0); !mod2sparse::isHeader(e); e = e->right) {
    if (e->col < int(state.M)) continue;
    const uint64_t off = uint64_t(s.GetPktSeqno(e->col)) * B;
    // Counts the data blocks at or past 2 GiB, so the check must exercise offsets that need more
    // than 31 bits.
    beyond2G += off >= (uint64_t(1) << 31);
    ASSERT_EQ(ssize_t(B), ::pread(fd, buf.data(), B, off_t(off)));
    for (uint32_t b = 0; b < B; ++b) expect[b] ^= buf[b];
  }
  ::close(fd);
  EXPECT_GT(beyond2G, 0) << "row 0 should reach past 2 GiB";
  EXPECT_EQ(expect, fecBlock(req, k));

  // The decoder writes the last data block at its 64-bit offset.
  content.clear();
  crcs.assign(k, 0);
  auto codec = decoderCodec();
  TBXFSFileSink sink(W(dir.file("big.out")), W(dir.file("big_blocks")));
  ASSERT_TRUE(sink.start(size, L"big", L"", fileId));
  std::vector<uint8_t> tail(B);
  {
    const int in = ::open(source.c_str(), O_RDONLY);
    ASSERT_EQ(ssize_t(B), ::pread(in, tail.data(), B, off_t(size - B)));
    ::close(in);
  }
  // Block k - 1 belongs at offset 4999 * 524288 = 2620915712. It must be read back from there, and
  // the temporary file must be exactly `size` bytes long.
  EXPECT_FALSE(codec->addDataToDecode(sink, k - 1, tail.data(), B, crcs));
  const int out = ::open(tbxNarrow(sink.getName()).c_str(), O_RDONLY);
  ASSERT_GE(out, 0);
  ASSERT_EQ(ssize_t(B), ::pread(out, buf.data(), B, off_t(size - B)));
  ::close(out);
  EXPECT_EQ(tail, buf);
  EXPECT_EQ(int64_t(size), sizeOf(tbxNarrow(sink.getName())));
}

}  // namespace
