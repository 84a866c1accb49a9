// A download killed (SIGKILL) at any moment of its decoding: its progress
// record never counts a block the file does not hold, and a restart resumes
// it to the exact file.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "FileShare/blockfile.h"
#include "FileShare/fscodec.h"
#include "FileShare/fsbstore.h"
#include "FileShare/fssink.h"
#include "sha1id.h"
#include "support/childprocess.h"
#include "support/testutil.h"
#include "wtext.h"

namespace {

using tbxtest::ChildProcess;

class FSCodecKilledDownload : public ::testing::Test {
 protected:
  // Small blocks keep the run short while the record still goes through
  // several batches.
  static constexpr uint32_t kBlock = 4096;

  FSCodecKilledDownload() {
    std::mt19937 rng(45);
    content.resize(3 * TBXLDPCFileShareCodec::kProgressBatch * kBlock - 1234);
    for (auto& b : content) b = uint8_t(rng());
    tbxtest::writeFile(source(), content);
    codec.setValues(content.size(), kBlock, 50);
    state = codec.getState();
    // The redundancy blocks, as block files named by their index.
    std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> requests;
    for (uint32_t j = 0; j < state.M; ++j) requests[state.k + j].path = cast_xstring(dir.file(std::to_string(state.k + j)));
    EXPECT_TRUE(codec.encodeData(cast_xstring(source()), requests));
    EXPECT_EQ(state.M, requests.size());
  }

  std::string source() const { return dir.file("source.bin"); }
  std::string finalName() const { return dir.file("got.bin"); }
  std::string blockDir() const { return dir.file("got_blocks"); }

  std::unique_ptr<ChildProcess> decode(unsigned seed) {
    return std::make_unique<ChildProcess>(
        tbxtest::programPath("fsdecode"),
        std::vector<std::string>{source(), dir.path(), finalName(), blockDir(), std::to_string(kBlock),
                                 std::to_string(seed)});
  }

  // Every block the record counts is in the temporary file, byte for byte;
  // the record itself is whole. Returns the blocks it counts.
  uint32_t checkRecord() {
    TBXFSBlockStore store(cast_xstring(blockDir()), false, false);
    const std::string record = tbxNarrow(store.getStreamName(TBXOBJID::Null, 0));
    if (::access(record.c_str(), F_OK) != 0) return 0;
    const std::vector<uint8_t> bytes = tbxtest::readFile(record);
    EXPECT_EQ(tbxblockfile::kFlagsSize + 4 * size_t(state.k), bytes.size()) << "a torn record";
    if (bytes.size() != tbxblockfile::kFlagsSize + 4 * size_t(state.k)) return 0;
    const std::vector<uint8_t> file = tbxtest::readFile(finalName() + ".TamberixTmpDl");
    uint32_t counted = 0;
    for (uint32_t i = 0; i < state.k; ++i) {
      uint32_t word;
      std::memcpy(&word, bytes.data() + tbxblockfile::kFlagsSize + 4 * i, 4);
      if (word == 0) continue;
      ++counted;
      const size_t at = size_t(i) * kBlock, len = std::min<size_t>(kBlock, content.size() - at);
      EXPECT_GE(file.size(), at + len) << "block " << i << " counted beyond the file's end";
      if (file.size() < at + len) continue;
      EXPECT_TRUE(std::equal(file.begin() + at, file.begin() + at + len, content.begin() + at))
          << "block " << i << " counted but not in the file";
    }
    return counted;
  }

  tbxtest::TempDir dir;
  std::vector<uint8_t> content;
  TBXLDPCFileShareCodec codec;
  TBXFSCodecState state;
};

TEST_F(FSCodecKilledDownload, ResumesAfterEveryKillToTheExactFile) {
  std::mt19937 rng(7);
  const uint32_t total = state.k + state.M;
  for (unsigned round = 0; round < 5; ++round) {
    auto child = decode(round);
    // Killed right after a block announced at random: anywhere from the
    // middle of a block to a record being saved, the end of decoding or the
    // rename.
    const uint32_t killAfter = 1 + rng() % (total / 2);
    bool done = false;
    for (uint32_t seen = 0; seen < killAfter;) {
      const auto line = child->readLine();
      if (!line) break;
      if (*line == "done") {
        done = true;
        break;
      }
      ++seen;
    }
    child->signal(SIGKILL);
    const auto status = child->wait();
    ASSERT_TRUE(status) << "round " << round;
    if (!done) {
      EXPECT_TRUE(*status == 128 + SIGKILL || *status == 0) << child->errorOutput();
    }
    checkRecord();
  }
  auto last = decode(99);
  std::optional<std::string> line;
  while ((line = last->readLine()) && *line != "done") {
  }
  ASSERT_TRUE(line) << last->errorOutput();
  ASSERT_EQ(0, last->wait().value_or(-1)) << last->errorOutput();
  const std::vector<uint8_t> got = tbxtest::readFile(finalName());
  EXPECT_EQ(tbxSha1Id(content.data(), content.size()), tbxSha1Id(got.data(), got.size()));
  EXPECT_TRUE(got == content);
  EXPECT_NE(0, ::access((finalName() + ".TamberixTmpDl").c_str(), F_OK));
}

// Between saves the record lags behind the file by less than a batch, and
// never runs ahead of it.
TEST_F(FSCodecKilledDownload, RecordLagsByLessThanABatch) {
  TBXFSFileSink sink(cast_xstring(finalName()), cast_xstring(blockDir()));
  ASSERT_TRUE(sink.start(content.size(), L"decoded", L"", tbxSha1Id(content.data(), content.size())));
  std::vector<uint32_t> crcs;
  for (uint32_t i = 0; i < state.k; ++i) {
    const size_t at = size_t(i) * kBlock;
    crcs.push_back(TBXLDPCFileShareCodec::crcWord(content.data() + at, std::min<size_t>(kBlock, content.size() - at)));
  }
  TBXLDPCFileShareCodec decoder;
  decoder.setValues(content.size(), kBlock, 50);
  EXPECT_FALSE(decoder.addDataToDecode(sink, 0, nullptr, crcs));
  EXPECT_EQ(0u, checkRecord());
  // Data blocks only, in order: the last one completes the file.
  for (uint32_t i = 0; i + 1 < state.k; ++i) {
    ASSERT_FALSE(decoder.addDataToDecode(sink, i, content.data() + size_t(i) * kBlock, kBlock, crcs));
    const uint32_t counted = checkRecord();
    EXPECT_LE(counted, i + 1);
    EXPECT_LT(i + 1 - counted, TBXLDPCFileShareCodec::kProgressBatch) << "after block " << i;
  }
  EXPECT_EQ(2 * TBXLDPCFileShareCodec::kProgressBatch, checkRecord());
  const size_t last = size_t(state.k - 1) * kBlock;
  EXPECT_TRUE(decoder.addDataToDecode(sink, state.k - 1, content.data() + last, uint32_t(content.size() - last), crcs));
  EXPECT_EQ(state.k, checkRecord());
  EXPECT_TRUE(tbxtest::readFile(finalName() + ".TamberixTmpDl") == content);
}

}  // namespace
