/*
 * Checks file-share block chunks: the key a data block is stored under, the byte layouts of the
 * data-block and get-data-block chunks, and the bound on block length. Expected keys are checked
 * against the system sha1sum command, and encodings against hand-written hex. encodeChunk writes a
 * whole chunk including marker and class name. decodeBody reads only the body that follows them,
 * with alignment counted from the body's first byte, and throws when the stream ends short.
 */
#include "FileShare/fsblockchunks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cdr.h"
#include "message.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/testutil.h"

using tbxtest::asciiHex;
using tbxtest::hex;
using tbxtest::idOf;
using tbxtest::kSequenceId;
using tbxtest::runCommand;
using tbxtest::unhex;

namespace {

// SHA-1 of the bytes as the sha1sum command computes it.
std::string sha1sum(const std::vector<uint8_t>& bytes) {
  std::string escaped;
  for (uint8_t b : bytes) {
    char buf[8];
    // Each byte becomes a three-digit octal escape, so printf emits any byte, including zero and
    // quote characters, unaltered.
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    escaped += buf;
  }
  auto r = runCommand("printf '" + escaped + "' | sha1sum");
  EXPECT_EQ(r.status, 0);
  // sha1sum prints lowercase hex first; the first 40 characters are upper-cased to compare with
  // toString.
  std::string digest = r.out.substr(0, 40);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digest;
}

std::vector<uint8_t> encodeChunk(TBXGenericChunk& chunk) {
  TBXOutputCDR out;
  TBXStream s(out);
  chunk.serial(s);
  return out.toVector();
}

// Reads a chunk body (what follows the marker and class name).
template <class C>
void decodeBody(C& chunk, const std::vector<uint8_t>& body) {
  TBXInputCDR in(body.data(), body.size());
  TBXStream s(in);
  chunk.serial(s);
  if (!s.good()) throw std::runtime_error("cut short");
}

}  // namespace

TEST(BlockKey, ExamplesAndSha1sum) {
  // File id 00 01 .. 13 and block 1 hash 00 01 .. 13 FE FF FF FF.
  std::vector<uint8_t> hashed(kSequenceId.data(), kSequenceId.data() + 20);
  // The key is the SHA-1 of the 20-byte file id followed by the bitwise complement of the block
  // number, low byte first: block 1 gives FE FF FF FF.
  for (uint8_t b : {0xFE, 0xFF, 0xFF, 0xFF}) hashed.push_back(b);
  EXPECT_EQ(TBXFileShareDataBlockChunk::getUID(kSequenceId, 1).toString(), sha1sum(hashed));
  EXPECT_EQ(TBXFileShareDataBlockChunk::getUID(kSequenceId, 1).toString(),
            "EDC3DA2FA85C9C70730E0704F2F078524B225E46");
  // Twenty bytes FF and block 0 hash 24 bytes FF.
  EXPECT_EQ(TBXFileShareDataBlockChunk::getUID(TBXOBJID::Null, 0).toString(),
            sha1sum(std::vector<uint8_t>(24, 0xFF)));

  // Fixed seed, so the random ids and block numbers are the same every run.
  std::mt19937 rng(22);
  for (int i = 0; i < 4; ++i) {
    uint8_t raw[20];
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    const TBXOBJID fileId(raw);
    const uint32_t block = static_cast<uint32_t>(rng());
    std::vector<uint8_t> bytes(raw, raw + 20);
    // ~block shifted by 8k takes the complement's bytes low byte first, matching the layout above.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(~block >> (8 * k)));
    TBXFileShareDataBlockChunk chunk;
    chunk.setFileId(fileId);
    chunk.setBlocknum(block);
    EXPECT_EQ(chunk.getUID().toString(), sha1sum(bytes)) << "block " << block;
  }
}

TEST(BlockChunks, DataBlockLayoutAndCopies) {
  TBXFileShareDataBlockChunk chunk;
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  // copyData returns the chunk itself.
  EXPECT_EQ(chunk.copyData(data, 3), &chunk);
  chunk.setBlocknum(7);
  chunk.setFileId(kSequenceId);
  const std::string header = "405442584D41524B" "1B000000" + asciiHex("TBXFileShareDataBlockChunk") + "00";
  // Marker 8, name length 4 and 27 name bytes end at 39; one pad byte aligns the length to 40;
  // length and three data bytes end at 47, so one more pad aligns the block number to 48.
  const std::string expected = header + "00"          // pad to 40
                               "03000000" "AABBCC"   // length, data
                               "00"                  // pad to 48
                               "07000000"            // block
                               "000102030405060708090A0B0C0D0E0F10111213";
  EXPECT_EQ(hex(encodeChunk(chunk)), hex(unhex(expected)));

  // The body as the frame reader hands it over (alignment counts from the
  // chunk list's start, so read the whole thing and skip the header).
  auto whole = unhex(expected);
  TBXInputCDR in(whole.data(), whole.size());
  std::vector<uint8_t> skip(unhex(header).size());
  in.readBytes(skip.data(), skip.size());
  TBXStream s(in);
  TBXFileShareDataBlockChunk back;
  back.serial(s);
  ASSERT_TRUE(s.good());
  EXPECT_EQ(back.getLen(), 3u);
  EXPECT_EQ(hex(back.getData(), back.getLen()), hex(unhex("AABBCC")));
  EXPECT_EQ(back.getBlocknum(), 7u);
  EXPECT_EQ(back.getFileId(), kSequenceId);

  auto copy = back.duplicate();
  // duplicate gives the copy its own data buffer but the same key.
  EXPECT_NE(copy->getData(), back.getData());
  EXPECT_EQ(hex(copy->getData(), copy->getLen()), hex(unhex("AABBCC")));
  EXPECT_EQ(copy->getUID(), back.getUID());
  EXPECT_EQ(back.getUID(), TBXFileShareDataBlockChunk::getUID(kSequenceId, 7));
}

TEST(BlockChunks, GetDataBlockLayout) {
  TBXFileShareGetDataBlockChunk ask;
  ask.setBlockId(0x01020304);
  ask.setFileId(kSequenceId);
  ask.setServerId(idOf("1111111111111111111111111111111111111111"));
  // The header ends at 42, so two pad bytes align the block id to 44.
  const std::string expected = "405442584D41524B" "1E000000" + asciiHex("TBXFileShareGetDataBlockChunk") +
                               "00" "0000"  // pad to 44
                               "04030201"
                               "000102030405060708090A0B0C0D0E0F10111213"
                               "1111111111111111111111111111111111111111";
  EXPECT_EQ(hex(encodeChunk(ask)), hex(unhex(expected)));
  TBXFileShareGetDataBlockChunk back;
  // Here the body starts at offset 0, so no padding comes before the block id.
  decodeBody(back, unhex("04030201" "000102030405060708090A0B0C0D0E0F10111213"
                         "2222222222222222222222222222222222222222"));
  EXPECT_EQ(back.getBlockId(), 0x01020304u);
  EXPECT_EQ(back.getFileId(), kSequenceId);
  EXPECT_EQ(back.getServerId(), idOf("2222222222222222222222222222222222222222"));
}

TEST(BlockChunks, LengthBoundBothWays) {
  const std::string tooLong = "TBXFileShareDataBlockChunk: Invalid chunk size=> corrupted ?";
  // 0x80000 bytes is the largest block; one more byte is kept ready for the refused copy.
  std::vector<uint8_t> big(0x80001, 0x5A);
  TBXFileShareDataBlockChunk chunk;
  chunk.copyData(big.data(), 0x80000);
  chunk.setBlocknum(1);
  const std::vector<uint8_t> wire = encodeChunk(chunk);
  try {
    chunk.copyData(big.data(), 0x80001);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), tooLong);
  }
  EXPECT_EQ(chunk.getLen(), 0x80000u) << "a refused copy leaves the chunk as it was";

  // Reading: exactly the bound passes, one more is refused before anything
  // is allocated, and a length beyond the data reads short.
  std::vector<uint8_t> body = unhex("00000800");
  body.reserve(4 + 0x80000 + 24);
  body.insert(body.end(), big.begin(), big.begin() + 0x80000);
  body.resize(body.size() + 24, 0);
  TBXFileShareDataBlockChunk atBound;
  EXPECT_NO_THROW(decodeBody(atBound, body));
  EXPECT_EQ(atBound.getLen(), 0x80000u);
  TBXFileShareDataBlockChunk over;
  try {
    // Only the length is given, yet the error is the size error and not a short read, so the bound
    // is checked before the data is read.
    decodeBody(over, unhex("01000800"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), tooLong);
  }
  TBXFileShareDataBlockChunk cut;
  EXPECT_THROW(decodeBody(cut, unhex("10000000" "0102")), std::runtime_error);
  // A length beyond the data throws and leaves the chunk empty.
  EXPECT_EQ(cut.getLen(), 0u);
  // 12 header bytes, a 27-byte name, 1 pad byte, a 4-byte length and the data; 0x80000 keeps
  // alignment, so the block number and id follow with no padding.
  EXPECT_EQ(wire.size(), unhex("405442584D41524B1B000000").size() + 27 + 1 + 4 + 0x80000 + 4 + 20);
}
