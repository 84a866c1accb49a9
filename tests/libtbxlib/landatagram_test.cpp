/*
 * Tests the LAN announcement datagram: encoding writes the magic, the 20-byte id and a big-endian
 * port (28 bytes in all), and decoding turns that back into id and port while refusing short
 * input, a null id, port zero or a changed first five magic bytes, yet ignoring any bytes past the
 * 28th. acceptLanDatagram adds checks on the port arguments and on the node's own id.
 */
#include "landatagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dorecords.h"
#include "support/testutil.h"

namespace {

using tbxtest::idOf;

const TBXOBJID kSender = idOf("000102030405060708090A0B0C0D0E0F10111213");
const TBXOBJID kSelf = idOf("AA0102030405060708090A0B0C0D0E0F10111213");

TEST(LanDatagram, EncodesTheAnnouncementLayout) {
  TBXLanDatagram d = encodeLanDatagram(kSender, 0x1234);
  EXPECT_EQ(tbxtest::hex(d.data(), d.size()),
            tbxtest::hex(tbxtest::unhex("544258503121"                                // TBXP1!
                                        "000102030405060708090a0b0c0d0e0f10111213"  // id
                                        "1234")));                                  // port, big-endian
}

TEST(LanDatagram, RoundTrips) {
  for (uint16_t port : {uint16_t(1), uint16_t(4242), uint16_t(0x8001), uint16_t(65535)}) {
    TBXLanDatagram d = encodeLanDatagram(kSender, port);
    auto a = decodeLanDatagram(d.data(), d.size());
    ASSERT_TRUE(a) << port;
    EXPECT_EQ(a->id, kSender);
    EXPECT_EQ(a->tcpPort, port);
  }
}

TEST(LanDatagram, DropsShortDatagrams) {
  TBXLanDatagram d = encodeLanDatagram(kSender, 4242);
  // Every prefix from 0 to 27 bytes must fail, and a null pointer fails even with the full length
  // of 28.
  for (size_t n = 0; n < d.size(); ++n) EXPECT_FALSE(decodeLanDatagram(d.data(), n)) << n;
  EXPECT_FALSE(decodeLanDatagram(nullptr, 28));
}

TEST(LanDatagram, IgnoresBytesPastTheAnnouncement) {
  TBXLanDatagram d = encodeLanDatagram(kSender, 4242);
  std::vector<uint8_t> longer(d.begin(), d.end());
  longer.resize(100, 0xEE);
  auto a = decodeLanDatagram(longer.data(), longer.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tcpPort, 4242);
}

TEST(LanDatagram, ComparesOnlyFiveMagicBytes) {
  TBXLanDatagram d = encodeLanDatagram(kSender, 4242);
  // Byte 5 is the last magic byte; changing it still decodes, while flipping the ASCII case bit
  // 0x20 in any of bytes 0 to 4 does not.
  d[5] = '2';
  EXPECT_TRUE(decodeLanDatagram(d.data(), d.size()));
  for (size_t i = 0; i < 5; ++i) {
    TBXLanDatagram bad = encodeLanDatagram(kSender, 4242);
    bad[i] ^= 0x20;
    EXPECT_FALSE(decodeLanDatagram(bad.data(), bad.size())) << i;
  }
}

TEST(LanDatagram, RefusesNoIdAndPortZero) {
  // The encoder still produces these datagrams; only decoding refuses them.
  TBXLanDatagram noId = encodeLanDatagram(TBXOBJID::Null, 4242);
  EXPECT_FALSE(decodeLanDatagram(noId.data(), noId.size()));
  TBXLanDatagram noPort = encodeLanDatagram(kSender, 0);
  EXPECT_FALSE(decodeLanDatagram(noPort.data(), noPort.size()));
}

TEST(LanDatagram, AcceptsOnlyFromTheDiscoveryPortAndNotOurOwn) {
  TBXLanDatagram theirs = encodeLanDatagram(kSender, 4000);
  TBXLanDatagram ours = encodeLanDatagram(kSelf, 4001);
  // When the two port arguments differ (4243 against 4242) the datagram is refused, and so is our
  // own id (kSelf).
  auto a = acceptLanDatagram(theirs.data(), theirs.size(), 4242, 4242, kSelf);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, kSender);
  EXPECT_EQ(a->tcpPort, 4000);
  EXPECT_FALSE(acceptLanDatagram(theirs.data(), theirs.size(), 4243, 4242, kSelf));
  EXPECT_FALSE(acceptLanDatagram(ours.data(), ours.size(), 4242, 4242, kSelf));
  // 27 bytes is one short of the announcement, refused here as in decoding.
  EXPECT_FALSE(acceptLanDatagram(theirs.data(), 27, 4242, 4242, kSelf));
}

}  // namespace
