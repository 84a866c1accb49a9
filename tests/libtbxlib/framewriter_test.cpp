// Framing of encoded messages: header bytes, when bodies are compressed, and
// what is refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "framewriter.h"
#include "support/logcapture.h"
#include "support/samplebodies.h"
#include "support/testutil.h"

namespace {

// Every frame begins with a header of this many bytes, and the body follows it directly.
constexpr size_t kHead = TBXNetFrameHeader::kWireSize;

std::vector<uint8_t> bodyOf(const TBXFrame& f) { return {f.bytes.begin() + kHead, f.bytes.end()}; }

// The bzip2 command, as an independent reader of what we compressed.
std::vector<uint8_t> bunzip2(const std::vector<uint8_t>& packed) {
  tbxtest::TempDir dir;
  tbxtest::writeFile(dir.file("body.bz2"), packed);
  // The path is shell-quoted because it goes into a shell command line. A nonzero exit records a
  // failure, and out holds the decompressed bytes.
  auto r = tbxtest::runCommand("bzip2 -dc " + tbxtest::shellQuote(dir.file("body.bz2")));
  EXPECT_EQ(r.status, 0);
  return {r.out.begin(), r.out.end()};
}

}  // namespace

TEST(FrameWriter, HeaderIsMagicThenFourLittleEndianNumbers) {
  // 0x123 bytes is below the compression threshold, so both size fields hold 0x123, each least
  // significant byte first. The last field holds TBXP_FLAG_BIDIR.
  const auto body = tbxtest::compressibleBody(0x123);
  TBXFrame f;
  ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), TBXP_FLAG_BIDIR, 3, f), TBXFrameWriteStatus::ok);
  EXPECT_EQ(tbxtest::hex(f.bytes.data(), kHead),
            "54 42 58 50 0b 00 00 00 23 01 00 00 23 01 00 00 01 00 00 00");
}

TEST(FrameWriter, BodiesUpToTheThresholdTravelAsTheyAre) {
  TBXFrame f;  // one frame object for every row: its buffer is reused
  // 2048 appears twice, so the second pass writes into a buffer left larger by other sizes. Equal
  // sizes and an unset bzip2Run show that no compression was tried.
  for (size_t size : {size_t{2048}, size_t{1}, size_t{100}, size_t{2048}}) {
    for (uint32_t flags : {0u, TBXP_FLAG_BIDIR}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, flags " << flags);
      const auto body = tbxtest::compressibleBody(size);
      ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), flags, 3, f), TBXFrameWriteStatus::ok);
      EXPECT_EQ(f.header.version, TBXP_VERSION);
      EXPECT_EQ(f.header.wireSize, size);
      EXPECT_EQ(f.header.plainSize, size);
      EXPECT_EQ(f.header.flags, flags);
      EXPECT_FALSE(f.bzip2Run);
      EXPECT_EQ(bodyOf(f), body);
    }
  }
}

// From 2049 bytes on, compressible bodies are compressed: wireSize shrinks, plainSize keeps the
// original, and the bzip2 command must restore the exact body.
TEST(FrameWriter, LargerBodiesAreCompressedWithBzip2) {
  TBXFrame f;
  for (size_t size : {size_t{2049}, size_t{65536}, size_t{TBXP_MAX_BODY}}) {
    SCOPED_TRACE(size);
    const auto body = tbxtest::compressibleBody(size, static_cast<uint32_t>(size));
    ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 3, f), TBXFrameWriteStatus::ok);
    EXPECT_EQ(f.header.plainSize, size);
    EXPECT_LT(f.header.wireSize, size);
    EXPECT_TRUE(f.bzip2Run);
    ASSERT_EQ(f.bytes.size(), kHead + f.header.wireSize);
    EXPECT_EQ(bunzip2(bodyOf(f)), body);
  }
}

TEST(FrameWriter, BlockSizeIsTheCompressionLevel) {
  const auto body = tbxtest::compressibleBody(10000);
  for (uint32_t level : {1u, 3u, 9u}) {
    TBXFrame f;
    ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, level, f), TBXFrameWriteStatus::ok);
    // A bzip2 stream begins with "BZh" and the block size digit, so the level passed in shows
    // there.
    const std::string magic(f.bytes.begin() + kHead, f.bytes.begin() + kHead + 4);
    EXPECT_EQ(magic, "BZh" + std::to_string(level));
  }
}

TEST(FrameWriter, BodiesThatDoNotShrinkGoUncompressed) {
  TBXFrame f;
  for (size_t size : {size_t{2049}, size_t{4096}, size_t{TBXP_MAX_BODY}}) {
    SCOPED_TRACE(size);
    const auto body = tbxtest::randomBody(size, static_cast<uint32_t>(size));
    ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 9, f), TBXFrameWriteStatus::ok);
    EXPECT_EQ(f.header.wireSize, size);
    EXPECT_EQ(f.header.plainSize, size);
    EXPECT_EQ(bodyOf(f), body);
  }
  // Bytes of 200 values at random look worth trying, but bzip2's tables
  // cost more than it saves on 4 KiB of them.
  std::mt19937 rng(5);
  std::vector<uint8_t> body(4096);
  for (auto& b : body) b = static_cast<uint8_t>(rng() % 200);
  ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 9, f), TBXFrameWriteStatus::ok);
  // bzip2Run records that compression was attempted. Its output did not shrink, so the frame keeps
  // the original body with equal sizes.
  EXPECT_TRUE(f.bzip2Run);
  EXPECT_EQ(f.header.wireSize, body.size());
  EXPECT_EQ(f.header.plainSize, body.size());
  EXPECT_EQ(bodyOf(f), body);
}

// The byte frequencies decide before bzip2 is tried: a random block repeated
// (which bzip2 would shrink) still goes plain, while a body whose bytes are
// few goes compressed even when they are shuffled.
TEST(FrameWriter, BodiesWhoseBytesLookRandomAreNotTried) {
  TBXFrame f;
  const auto block = tbxtest::randomBody(4096, 7);
  std::vector<uint8_t> repeated;
  // 16 copies of one random 4 KiB block give 65536 bytes with near-uniform byte frequencies, so
  // compression is not attempted although bzip2 would shrink them.
  for (int i = 0; i < 16; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  ASSERT_EQ(tbxWriteFrame(repeated.data(), repeated.size(), 0, 9, f), TBXFrameWriteStatus::ok);
  EXPECT_EQ(f.header.wireSize, repeated.size());
  EXPECT_FALSE(f.bzip2Run);

  auto fewBytes = tbxtest::randomBody(65536, 8);
  for (auto& b : fewBytes) b &= 0x3F;  // 6 bits of 8
  ASSERT_EQ(tbxWriteFrame(fewBytes.data(), fewBytes.size(), 0, 9, f), TBXFrameWriteStatus::ok);
  // Only 64 distinct byte values make the body worth trying even though they are shuffled.
  EXPECT_LT(f.header.wireSize, fewBytes.size());
  EXPECT_EQ(bunzip2(bodyOf(f)), fewBytes);
}

// Each refusal returns its own status and logs exactly one critical record. 524289 is
// TBXP_MAX_BODY + 1, and levels 0 and 10 fall outside bzip2's block sizes 1 to 9.
TEST(FrameWriter, RefusedBodiesAreReportedCritically) {
  const auto big = tbxtest::compressibleBody(TBXP_MAX_BODY + 1);
  struct Case {
    size_t size;
    uint32_t level;
    TBXFrameWriteStatus status;
    const char* log;
  } cases[] = {
      {0, 3, TBXFrameWriteStatus::emptyBody, "ACENetSendTask: Empty message body, dropped."},
      {TBXP_MAX_BODY + 1, 3, TBXFrameWriteStatus::tooBig,
       "ACENetSendTask: Frame too big, dropped (524289 bytes)."},
      {4096, 0, TBXFrameWriteStatus::compressFailed, "ACENetSendTask: Unable to compress."},
      {4096, 10, TBXFrameWriteStatus::compressFailed, "ACENetSendTask: Unable to compress."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    tbxtest::LogCapture records;
    TBXFrame f;
    EXPECT_EQ(tbxWriteFrame(big.data(), c.size, 0, c.level, f), c.status);
    EXPECT_TRUE(records.has(LM_CRITICAL, c.log));
    EXPECT_EQ(records.records().size(), 1u);
  }
  // The block size only matters to bodies that are compressed.
  TBXFrame f;
  // TBXP_COMPRESS_THRESHOLD bytes is the largest body sent uncompressed, so the invalid level 10
  // is not used.
  EXPECT_EQ(tbxWriteFrame(big.data(), TBXP_COMPRESS_THRESHOLD, 0, 10, f), TBXFrameWriteStatus::ok);
}
