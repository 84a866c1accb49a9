/*
 * Tests EasyAgentControl against a running node: its speed-limit calls read and write the node's
 * own upload and download limits. Negative or NaN values are refused with BAD_PARAM and change
 * nothing, and two threads setting the two limits at once each keep their own value.
 */
#include "Impls/easyagentcontrol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/nodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

class AgentControlTest : public NodeFixture {
 protected:
  void SetUp() override { startNode(true); }
};

// setSpeedLimit takes upload then download, as the getters show; setting download to zero leaves
// upload at 10, so zero is accepted and only one limit changes.
TEST_F(AgentControlTest, LimitsAndPortComeFromTheNode) {
  EasyAgentControl ac(*node);
  node->setSpeedLimit(10, 20);
  EXPECT_EQ(ac.getSpeedLimitUL(), 10.0f);
  EXPECT_EQ(ac.getSpeedLimitDL(), 20.0f);
  ac.setSpeedLimitDL(0);
  EXPECT_EQ(node->getDLSpeedLimit(), 0.0f);
  EXPECT_EQ(node->getULSpeedLimit(), 10.0f);
  EXPECT_EQ(ac.getAgentTCPPort(), node->getOptions().tcpPort);
  CORBA::String_var version = ac.getVersionString();
  EXPECT_STREQ(version.in(), "0.4.44-mirro-castane-linux-x86");
}

// Even a tiny negative such as -0.001 is refused, while zero passes above; the node's 8 and 16
// show that no refused call wrote either limit.
TEST_F(AgentControlTest, NegativeAndNaNLimitsAreRefusedAndChangeNothing) {
  EasyAgentControl ac(*node);
  node->setSpeedLimit(8, 16);
  for (float bad : {-1.0f, -0.001f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(ac.setSpeedLimitUL(bad), CORBA::BAD_PARAM) << bad;
    EXPECT_THROW(ac.setSpeedLimitDL(bad), CORBA::BAD_PARAM) << bad;
  }
  EXPECT_EQ(node->getULSpeedLimit(), 8.0f);
  EXPECT_EQ(node->getDLSpeedLimit(), 16.0f);
}

TEST_F(AgentControlTest, ConcurrentChangesOfTheTwoLimitsAreBothKept) {
  EasyAgentControl ac(*node);
  node->setSpeedLimit(0, 0);
  constexpr int kRounds = 20000;
  // Each thread is the only one to change its limit, so once its call has
  // returned the value must stay, whatever the other thread does meanwhile.
  auto change = [&](bool upload) {
    int lost = 0;
    for (int i = 1; i <= kRounds; ++i) {
      const float v = static_cast<float>(i);
      if (upload) ac.setSpeedLimitUL(v); else ac.setSpeedLimitDL(v);
      if ((upload ? node->getULSpeedLimit() : node->getDLSpeedLimit()) != v) ++lost;
    }
    return lost;
  };
  int lostUp = 0, lostDown = 0;
  std::thread up([&] { lostUp = change(true); });
  std::thread down([&] { lostDown = change(false); });
  up.join();
  down.join();
  EXPECT_EQ(lostUp, 0);
  EXPECT_EQ(lostDown, 0);
  // 20000 is exact as a float, so the last round's value compares equal.
  EXPECT_EQ(node->getULSpeedLimit(), static_cast<float>(kRounds));
  EXPECT_EQ(node->getDLSpeedLimit(), static_cast<float>(kRounds));
}

}  // namespace
