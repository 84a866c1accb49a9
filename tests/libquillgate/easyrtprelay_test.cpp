/*
 * Tests the conversion of relay bandwidth floats to CORBA ULong and the EasyRTPRelay servant built
 * on a TBXRTPRelay. The servant reports the relay's figures through relayBandwidth and throws
 * std::runtime_error when its relay cannot start on a UDP port that is already held.
 */
#include "Impls/easyrtprelay.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/nodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

TEST(RelayBandwidth, TruncatesTowardZeroModulo32BitsWithoutUndefinedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    CORBA::ULong expected;
  } cases[] = {
      {1234.9f, 1234u},         {0.0f, 0u},           {-0.0f, 0u},
      {-1.5f, 4294967295u},     {-2.0f, 4294967294u}, {std::nanf(""), 0u},
      {4294967296.0f, 0u},      {4294967808.0f, 512u},  // wraps modulo 2^32
      {1e30f, 4294967295u},     {inf, 4294967295u},   // saturate at the largest 64-bit value
      {-1e30f, 0u},             {-inf, 0u},           // and at the smallest
  };
  // For example, -1.5 truncates to -1, which modulo 2^32 is 4294967295; 4294967808 is 2^32 plus
  // 512, so it gives 512; NaN gives 0.
  for (const auto& c : cases) EXPECT_EQ(relayBandwidth(c.value), c.expected) << c.value;
}

class RelayServant : public NodeFixture {
 protected:
  void SetUp() override { startNode(true); }
};

// A UDP port on 127.0.0.1 that someone holds while it lives.
class HeldPort {
 public:
  // Binding port 0 lets the system pick a free port, which is then read back from the local
  // address.
  HeldPort() {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    socket_.open(any);
    ACE_INET_Addr where;
    socket_.get_local_addr(where);
    port_ = where.get_port_number();
  }
  ~HeldPort() { socket_.close(); }
  uint16_t port() const { return port_; }

 private:
  ACE_SOCK_Dgram socket_;
  uint16_t port_ = 0;
};

TEST_F(RelayServant, ReportsTheRelaysBandwidthFigures) {
  uint16_t port;
  { port = HeldPort().port(); }  // free again
  auto relay = std::make_unique<TBXRTPRelay>(*node, port, 0, false);
  TBXRTPRelay* raw = relay.get();
  EasyRTPRelay servant(*node, std::move(relay));
  raw->setBandwidth(-1.5f, std::nanf(""));
  EXPECT_EQ(servant.getUploadBW(), 4294967295u);
  EXPECT_EQ(servant.getDownloadBW(), 0u);
  EXPECT_FALSE(servant.isReceivingData());
  raw->setBandwidth(1234.9f, 1e30f);
  EXPECT_EQ(servant.getUploadBW(), 1234u);
  EXPECT_EQ(servant.getDownloadBW(), 4294967295u);
  EXPECT_TRUE(servant.isReceivingData());
}

TEST_F(RelayServant, ARelayThatDoesNotStartFailsTheServant) {
  // Holding the port bound makes the relay fail to start, so the constructor throws instead of
  // building the servant.
  HeldPort taken;
  try {
    EasyRTPRelay servant(*node, std::make_unique<TBXRTPRelay>(*node, taken.port(), 0, false));
    ADD_FAILURE() << "the servant was built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXRTPRelay()::start() failed");
  }
}

}  // namespace
