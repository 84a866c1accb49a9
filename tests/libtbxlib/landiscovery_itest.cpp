// LAN discovery between instances of one process sharing a UDP port, through
// the loopback broadcast address only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "landatagram.h"
#include "landiscovery.h"
#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

// Loopback broadcast address, so every datagram in these tests stays on this host; all senders and
// nodes use it.
const char* const kBroadcast = "127.255.255.255";
constexpr auto kWait = 300ms;
constexpr uint32_t kLoopback = 0x7F000001;

// Ids differ only in their first and last bytes, so idOf(0x10 + i / 256, i) gives 300 distinct ids
// for i from 0 to 299: i = 257 gives first byte 0x11 and last byte 1.
TBXOBJID idOf(uint8_t first, uint8_t last = 0) {
  uint8_t raw[TBXOBJID::kSize] = {};
  raw[0] = first;
  raw[19] = last;
  return TBXOBJID(raw);
}

// Sends hand-made datagrams from a port it reserves for the test while it
// lives (so no other test process picks it).
class Sender {
 public:
  // The reserved port is both the source port of everything this sender sends and the port the
  // tests give the discovery nodes.
  uint16_t port() const { return reserved_.port(); }

  // Sends from the reserved socket, so the source port is port(). A short write fails the test; as
  // this ASSERT sits in a void helper, it leaves only this call, not the test.
  void send(const void* data, size_t n, uint16_t toPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    ::inet_pton(AF_INET, kBroadcast, &to.sin_addr);
    ASSERT_EQ(::sendto(reserved_.fd(), data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(n));
  }
  void send(const std::vector<uint8_t>& d, uint16_t toPort) const { send(d.data(), d.size(), toPort); }

 private:
  tbxtest::ReservedUdpPort reserved_;
};

// A well-formed announcement from the library encoder; the tests copy it and change single bytes
// to make malformed ones.
std::vector<uint8_t> announcement(const TBXOBJID& id, uint16_t tcpPort) {
  TBXLanDatagram d = encodeLanDatagram(id, tcpPort);
  return {d.begin(), d.end()};
}

// Keeps the order of heard, so comparisons also check arrival order.
std::vector<TBXOBJID> ids(const std::vector<TBXLanHeard>& heard) {
  std::vector<TBXOBJID> out;
  for (const auto& h : heard) out.push_back(h.id);
  return out;
}

TEST(LanDiscovery, TwoNodesSharingThePortHearEachOther) {
  // Kept alive for the whole test so the port stays reserved while a and b both open it.
  Sender reserve;
  const uint16_t port = reserve.port();
  TBXLanDiscovery a(port, kBroadcast, kWait);
  TBXLanDiscovery b(port, kBroadcast, kWait);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  const TBXOBJID idA = idOf(0xA0), idB = idOf(0xB0);

  tbxtest::LogCapture log;
  // A hears only its own announcement, which it drops.
  EXPECT_TRUE(a.runStep(idA, 4001).empty());
  // b announces idB, then reads A's earlier announcement; its own is dropped.
  std::vector<TBXLanHeard> atB = b.runStep(idB, 4002);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].id, idA);
  EXPECT_EQ(atB[0].address, TBXIPv4(kLoopback, 4001));
  // receive only reads: it returns B's announcement sent during b.runStep.
  std::vector<TBXLanHeard> atA = a.receive(idA);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].id, idB);
  EXPECT_EQ(atA[0].address, TBXIPv4(kLoopback, 4002));
  // The log shows the address as hex IP and port: 4001 is 0xFA1 and 4002 is 0xFA2.
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Decoded " + idA.toString() + " 7F000001:FA1."));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Decoded " + idB.toString() + " 7F000001:FA2."));
}

TEST(LanDiscovery, DropsShortMalformedOwnAndForeignPortDatagrams) {
  Sender reserve;
  // A second reserved socket, so its datagrams arrive from a port other than the one the node
  // listens on.
  Sender otherPort;
  const uint16_t port = reserve.port();
  const TBXOBJID self = idOf(0x5E);
  TBXLanDiscovery node(port, kBroadcast, kWait);
  ASSERT_TRUE(node.open());

  const std::vector<uint8_t> good = announcement(idOf(1), 4001);
  std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
  std::vector<uint8_t> otherMagic = announcement(idOf(2), 4002);
  // Byte 4 lies inside the compared prefix, so this one is dropped.
  otherMagic[4] = '2';
  std::vector<uint8_t> laterVersion = announcement(idOf(3), 4003);
  laterVersion[5] = '?';  // only five bytes are compared
  std::vector<uint8_t> longer = announcement(idOf(4), 4004);
  // 28 bytes padded to 40 with 0xEE; still taken as idOf(4) with its port 4004.
  longer.resize(40, 0xEE);  // bytes past the 28th are not read

  tbxtest::LogCapture log;
  // An empty datagram, the first of seven that must all be dropped.
  reserve.send(nullptr, 0, port);
  reserve.send(shortOne, port);
  reserve.send(otherMagic, port);
  reserve.send(announcement(TBXOBJID::Null, 4005), port);
  reserve.send(announcement(idOf(6), 0), port);
  reserve.send(announcement(self, 4007), port);
  // A valid announcement, dropped only because its source port is not the node's port.
  otherPort.send(announcement(idOf(8), 4008), port);
  reserve.send(laterVersion, port);
  reserve.send(longer, port);

  std::vector<TBXLanHeard> heard = node.receive(self);
  // Only the changed-version and longer announcements survive, in the order they were sent.
  EXPECT_EQ(ids(heard), (std::vector<TBXOBJID>{idOf(3), idOf(4)}));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].address, TBXIPv4(kLoopback, 4004));
  // Dropped datagrams never reach the "Decoded" log line.
  EXPECT_EQ(log.count("Decoded"), 2u);
  // One receive drains everything queued.
  EXPECT_TRUE(node.receive(self).empty());
}

TEST(LanDiscovery, ReadsAtMost256DatagramsPerCycle) {
  Sender reserve;
  const uint16_t port = reserve.port();
  const TBXOBJID self = idOf(0x5E);
  TBXLanDiscovery node(port, kBroadcast, kWait);
  ASSERT_TRUE(node.open());
  ASSERT_EQ(TBXLanDiscovery::kMaxDatagramsPerCycle, 256u);

  // The socket asks for a receive buffer that holds such a burst.
  constexpr int kFlood = 300;
  tbxtest::LogCapture log;
  std::vector<TBXOBJID> sent;
  for (int i = 0; i < kFlood; ++i) {
    // Ids are recorded in sending order so the two reads can be checked against it.
    sent.push_back(idOf(0x10 + i / 256, static_cast<uint8_t>(i)));
    reserve.send(announcement(sent.back(), 4000), port);
  }
  // The first cycle stops at 256 datagrams; the other 44 stay queued in the socket.
  std::vector<TBXOBJID> first = ids(node.receive(self));
  ASSERT_EQ(first.size(), 256u);
  std::vector<TBXOBJID> second = ids(node.receive(self));
  ASSERT_EQ(second.size(), size_t(kFlood - 256));
  first.insert(first.end(), second.begin(), second.end());
  // Together the two cycles give every id once, in sending order.
  EXPECT_EQ(first, sent);
  EXPECT_TRUE(node.receive(self).empty());
  EXPECT_EQ(log.count("Decoded"), size_t(kFlood));
}

TEST(LanDiscovery, PortZeroSwitchesDiscoveryOff) {
  // Port 0 turns discovery off: open still reports success, but no socket is open, announce fails
  // and runStep hears nothing.
  TBXLanDiscovery node(0, kBroadcast, kWait);
  EXPECT_TRUE(node.open());
  EXPECT_FALSE(node.isOpen());
  EXPECT_FALSE(node.announce(idOf(1), 4001));
  EXPECT_TRUE(node.runStep(idOf(1), 4001).empty());
}

TEST(LanDiscovery, BroadcastAddressMustBeDottedButListeningGoesOn) {
  Sender reserve;
  const uint16_t port = reserve.port();
  // A host name and a three-part form are refused like plain text; each case still opens, logs the
  // complaint, cannot announce, yet receives on the port.
  for (const char* setting : {"not-an-address", "localhost", "", "127.255.255"}) {
    SCOPED_TRACE(setting);
    tbxtest::LogCapture log;
    TBXLanDiscovery node(port, setting, kWait);
    ASSERT_TRUE(node.open());
    EXPECT_TRUE(log.contains("is not a dotted IPv4 address"));
    EXPECT_FALSE(node.announce(idOf(1), 4001));
    reserve.send(announcement(idOf(2), 4002), port);
    EXPECT_EQ(ids(node.receive(idOf(1))), std::vector<TBXOBJID>{idOf(2)});
  }
}

}  // namespace
