/*
 * Checks how TBXMetaSearchQueryChunk carries a query between nodes. getFrom copies a query's id,
 * class set and parts; encodeChunk and a TBXMessage decode round-trip them; and saveTo fills a
 * receiving query that keeps its own id. Byte-level tests patch encoded chunks to build peer
 * input. They show that 5000 parts pass, that more are refused, and that any truncation or
 * overcounted part list makes the message undecodable.
 */
#include "MetaSearch/msquerychunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdr.h"
#include "message.h"
#include "stream.h"
#include "support/testutil.h"
#include "support/wire.h"

using tbxtest::encodeChunk;
using tbxtest::hex;

namespace {

using Op = TBXMSQuery::OperandType;

// Decodes a body holding one chunk as a node decodes a received message.
std::unique_ptr<TBXMetaSearchQueryChunk> decodeOne(const std::vector<uint8_t>& body) {
  // A non-zero decodeChunks result means the message was refused. removeChunk hands over
  // ownership, and the cast relies on the chunk found under that name being a query chunk.
  TBXMessage m;
  if (m.decodeChunks(body.data(), body.size()) != 0) return nullptr;
  return std::unique_ptr<TBXMetaSearchQueryChunk>(
      static_cast<TBXMetaSearchQueryChunk*>(m.removeChunk("TBXMetaSearchQueryChunk").release()));
}

// A chunk of `n` parts as a peer could write it, encoded.
std::vector<uint8_t> chunkWithParts(size_t n) {
  // Every part is identical, so only the count differs between these chunks.
  TBXMSQuery q;
  for (size_t i = 0; i < n; ++i) q.addPart(L"t", Op::OP_EQUAL, L"v");
  TBXMetaSearchQueryChunk c;
  c.getFrom(q);
  return encodeChunk(c);
}

// Where the part count of a query without class name stands: marker 8,
// chunk name 4 + 24, id 20, class name 4 + 1, aligned.
constexpr size_t kCountAt = 64;

// CDR aligns a 4-byte value to a multiple of 4 from the buffer start, so zero padding comes first,
// then the value little-endian.
void putU32(std::vector<uint8_t>& bytes, uint32_t v) {
  while (bytes.size() % 4) bytes.push_back(0);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites the part count in place, little-endian, leaving what follows untouched.
void setPartCount(std::vector<uint8_t>& bytes, uint32_t count) {
  for (int i = 0; i < 4; ++i) bytes[kCountAt + i] = static_cast<uint8_t>(count >> (8 * i));
}

}  // namespace

TEST(QueryChunk, WireBytesAsAnIndependentEncoderWritesThem) {
  TBXMSQuery q;
  q.setClassSet("TBXFileSummaryDirectoryObject");
  q.addPart(L"title", Op::OP_CONTAINS, L"foo");
  q.addPart(L"", Op::OP_EQUAL, L"\u00e9t\u00e9 \U0001F600");
  TBXMetaSearchQueryChunk c;
  c.getFrom(q);
  EXPECT_EQ(c.getId(), q.getId());
  // Written with a GIOP 1.2 little-endian encoder of our own in Python.
  const std::string expected =
      "405442584D41524B180000005442584D65746153656172636851756572794368756E6B00" +
      hex(q.getId().data(), 20) +
      "1E00000054425846696C6553756D6D6172794469726563746F72794F626A656374000000"
      "020000000C0000005400490054004C00450000000800000046004F004F00000000000000"
      "02000000000000000E000000E9005400E90020003DD800DE0000000006000000";
  const std::vector<uint8_t> bytes = encodeChunk(c);
  // The bytes must equal an independently produced encoding, so any change to field order,
  // alignment or string form shows up here.
  EXPECT_EQ(hex(bytes), hex(tbxtest::unhex(expected)));

  auto back = decodeOne(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getId(), q.getId());
  EXPECT_EQ(back->getClassSet(), "TBXFileSummaryDirectoryObject");
  ASSERT_EQ(back->getParts().size(), 2u);
  // Only the ASCII letter of the value is upper-cased, and the emoji's surrogate pair survives.
  EXPECT_EQ(back->getParts()[1].value, L"\u00e9T\u00e9 \U0001F600");
  EXPECT_EQ(back->getParts()[1].operand, uint32_t{Op::OP_EQUAL});
  EXPECT_EQ(encodeChunk(*back), bytes);
}

TEST(QueryChunk, TheReceiverRebuildsTheQueryUnderItsOwnId) {
  TBXMetaSearchQueryChunk c;
  TBXMSQuery sent;
  sent.setClassSet("TBXTorrentDirectoryObject");
  sent.addPart(L"size", Op::OP_GREATER, L"1e3");
  sent.addPart(L"name", 9, L"odd");  // client operands pass unchanged
  c.getFrom(sent);

  auto back = decodeOne(encodeChunk(c));
  ASSERT_TRUE(back);
  TBXMSQuery received;
  const TBXOBJID ownId = received.getId();
  // saveTo copies the class set and the parts but keeps the receiver's id, while the chunk still
  // holds the sender's.
  back->saveTo(received);
  EXPECT_EQ(received.getId(), ownId);
  EXPECT_EQ(back->getId(), sent.getId());
  EXPECT_EQ(received.getClassSet(), "TBXTorrentDirectoryObject");
  ASSERT_EQ(received.getParts().size(), 2u);
  EXPECT_EQ(received.getParts()[0].value, L"1E3");
  EXPECT_EQ(received.getParts()[1].operand, 9u);
  EXPECT_EQ(received.toString(), sent.toString());

  // Parts written in lower case by a peer are upper-cased on arrival.
  TBXMetaSearchQueryChunk raw;
  TBXMSQuery peer;
  raw.getFrom(peer);
  std::vector<uint8_t> bytes = encodeChunk(raw);
  // The empty peer query gives a part count of 0. The count is set to 1, and one part is appended
  // by hand: tag and value as UTF-16 with a terminator, each prefixed by its length in bytes, then
  // the operand.
  setPartCount(bytes, 1);
  for (const auto& piece : {std::u16string(u"size"), std::u16string(u"mb")}) {
    // "size" is 4 units plus the terminator, so its length is 2 * 5 = 10 bytes.
    putU32(bytes, static_cast<uint32_t>(2 * (piece.size() + 1)));
    for (char16_t u : piece) {
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
  }
  putU32(bytes, 0);  // OP_CONTAINS
  auto lower = decodeOne(bytes);
  ASSERT_TRUE(lower);
  TBXMSQuery q;
  lower->saveTo(q);
  EXPECT_EQ(q.getParts().at(0).tag, L"SIZE");
  // The lower-case tag and value written by the peer still match, because the comparison is made
  // after ASCII upper-casing.
  EXPECT_TRUE(q.match(L"<size>5 mb</size>", nullptr));
}

TEST(QueryChunk, FiveThousandPartsPassAndMoreAreRefused) {
  auto back = decodeOne(chunkWithParts(5000));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getParts().size(), 5000u);

  std::vector<uint8_t> bytes = chunkWithParts(5001);
  TBXMetaSearchQueryChunk c;
  // Skipping the 36 bytes lets the chunk's own serial() run directly, which exposes the stream's
  // exception text.
  TBXInputCDR in(bytes.data() + 36, bytes.size() - 36);  // past marker and name
  TBXStream s(in);
  try {
    c.serial(s);
    FAIL() << "5001 parts were read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXStream::serialSTLiterator() Map too big !");
  }
  EXPECT_FALSE(decodeOne(bytes)) << "the message carrying it is refused";
}

TEST(QueryChunk, ATruncatedQueryIsRefusedNeverReadAsEmptyParts) {
  const std::vector<uint8_t> whole = chunkWithParts(3);
  // Every cut past the class name: none of them is a query.
  for (size_t len = 36; len < whole.size(); ++len) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(len));
    EXPECT_FALSE(decodeOne(cut)) << "cut at " << len;
    TBXMetaSearchQueryChunk c;
    TBXInputCDR in(cut.data() + 36, cut.size() - 36);
    TBXStream s(in);
    // Reading the chunk body alone must throw, rather than stop early with fewer parts.
    EXPECT_THROW(c.serial(s), std::runtime_error) << "cut at " << len;
  }
  // A count that promises more parts than follow.
  std::vector<uint8_t> promising = chunkWithParts(1);
  // The count says 2 while only one part follows, so reading runs past the end.
  setPartCount(promising, 2);
  EXPECT_FALSE(decodeOne(promising));
}
