// The routing chunks inside messages.
#include <gtest/gtest.h>

#include "cdr.h"
#include "routechunks.h"
#include "stream.h"
#include "support/logcapture.h"
#include "support/testutil.h"

using tbxtest::hex;

namespace {

// Serializes the whole message through a CDR output stream and returns the bytes, which
// decodeChunks can read back as a message body.
std::vector<uint8_t> encode(TBXMessage& m) {
  TBXOutputCDR out;
  TBXStream s(out);
  m.serial(s);
  return out.toVector();
}

TEST(RouteChunks, HelloChunkLayoutAndDefaults) {
  TBXHelloChunk fresh;
  // A chunk that was never set reports rank 0xFFFFFFFF, the null emitter and a default-built
  // address, so these are the values a decoder sees for unset fields.
  EXPECT_EQ(fresh.getRank(), 0xFFFFFFFFu);
  EXPECT_EQ(fresh.getEmitter(), TBXOBJID::Null);
  EXPECT_EQ(fresh.getEmitterIPv4(), TBXIPv4());

  TBXMessage m;
  auto* hello = new TBXHelloChunk;
  hello->setRank(3);
  TBXOBJID e;
  e.fromString("000102030405060708090A0B0C0D0E0F10111213");
  hello->setEmitter(e);
  hello->setEmitterIPv4(TBXIPv4(0x7F000001, 4242));
  m.addChunk(hello);
  auto body = encode(m);
  // marker, name (u32 14 + 14 bytes) ends at 26; rank aligned to 28.
  ASSERT_EQ(body.size(), 28u + 4 + 20 + 4 + 2);
  EXPECT_EQ(hex(&body[28], 4), "03 00 00 00");
  // Both fields are little-endian: 0x7F000001 gives 01 00 00 7f, and port 4242 = 0x1092 gives 92
  // 10.
  EXPECT_EQ(hex(&body[52], 6), "01 00 00 7f 92 10");

  TBXMessage back;
  ASSERT_EQ(back.decodeChunks(body.data(), body.size()), 0);
  auto* h = static_cast<TBXHelloChunk*>(back.getChunk("TBXHelloChunk"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getRank(), 3u);
  EXPECT_EQ(h->getEmitter(), e);
  EXPECT_EQ(h->getEmitterIPv4(), TBXIPv4(0x7F000001, 4242));
}

// Builds a route-transfer chunk body by hand so the decoder can be fed any count. It serializes an
// empty chunk, cuts off its trailing 4-byte zero count, and then writes the requested count
// followed by that many id and address pairs.
std::vector<uint8_t> routeBody(uint32_t count) {
  TBXRouteXFRChunk empty;
  TBXOutputCDR out;
  TBXStream s(out);
  TBXGenericChunk& c = empty;
  c.serial(s);  // header and a zero count
  auto bytes = out.toVector();
  bytes.resize(bytes.size() - 4);
  TBXOutputCDR body;
  body.writeBytes(bytes.data(), bytes.size());
  TBXStream b(body);
  b.serial(count);
  for (uint32_t i = 0; i < count; ++i) {
    TBXOBJID id;
    // The low two bytes of the index make every id distinct up to 65535 entries, so none of the
    // 5000 or 5001 map keys collide.
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    id.serial(b);
    TBXIPv4 ip(0x7F000001, uint16_t(1000 + i));
    ip.serial(b);
  }
  return body.toVector();
}

TEST(RouteChunks, RouteTransferCap) {
  {
    TBXMessage m;
    // 5000 entries is the largest count the decoder accepts.
    auto body = routeBody(5000);
    ASSERT_EQ(m.decodeChunks(body.data(), body.size()), 0);
    auto* r = static_cast<TBXRouteXFRChunk*>(m.getChunk("TBXRouteXFRChunk"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->routes().entries().size(), 5000u);
    // Re-encoding gives the same entries back.
    auto again = encode(m);
    TBXMessage m2;
    ASSERT_EQ(m2.decodeChunks(again.data(), again.size()), 0);
    auto* r2 = static_cast<TBXRouteXFRChunk*>(m2.getChunk("TBXRouteXFRChunk"));
    EXPECT_EQ(r2->routes().entries(), r->routes().entries());
  }
  // The capture is opened before decoding so that the refusal's log line is caught.
  tbxtest::LogCapture log;
  TBXMessage m;
  auto body = routeBody(5001);
  // One entry over the limit makes the whole decode fail with -1 instead of truncating the list.
  EXPECT_EQ(m.decodeChunks(body.data(), body.size()), -1);
  EXPECT_TRUE(log.contains("TBXStream::serialSTLmap() Map too big !"));
}

}  // namespace
