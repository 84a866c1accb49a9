#include "options.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// The widths the configuration reader and the wire rely on.
static_assert(std::is_same_v<decltype(TBXConfigOptions::tcpPort), uint16_t>);
static_assert(std::is_same_v<decltype(TBXConfigOptions::udpPort), uint16_t>);
static_assert(std::is_same_v<decltype(TBXConfigOptions::connectTimeout), uint32_t>);
static_assert(std::is_same_v<decltype(TBXConfigOptions::proxyPort), int32_t>);
static_assert(std::is_same_v<decltype(TBXConfigOptions::bandwidthLimitUp), float>);
static_assert(std::is_same_v<decltype(TBXConfigOptions::privateDataDir), std::wstring>);

TEST(TBXConfigOptions, FreshRecordHoldsEveryDefault) {
  const TBXConfigOptions o;
  EXPECT_EQ(o.tcpPort, 4242);
  EXPECT_EQ(o.udpPort, 4242);
  EXPECT_EQ(o.connectTimeout, 600u);
  EXPECT_EQ(o.bindIP, "*");
  EXPECT_EQ(o.maxNbrConnect, 100u);
  EXPECT_EQ(o.compressionLevel, 3u);
  EXPECT_EQ(o.maxRelaySocket, 100u);
  EXPECT_EQ(o.proxyHost, "");
  EXPECT_EQ(o.proxyUser, "");
  EXPECT_EQ(o.proxyPassword, "");
  EXPECT_EQ(o.proxyPort, 8080);
  EXPECT_EQ(o.bandwidthLimitUp, 0.0f);
  EXPECT_EQ(o.bandwidthLimitDn, 0.0f);
  EXPECT_EQ(o.privateDataDir, L"tbx_data");
  EXPECT_EQ(o.privateKeyLength, 4096u);
  EXPECT_EQ(o.rootCAFile, L"TBXRootCA.cer");
  EXPECT_EQ(o.nbrServiceThreads, 5u);
  EXPECT_EQ(o.nbrSendThreads, 4u);
  EXPECT_EQ(o.nbrPingSendThreads, 3u);
  EXPECT_EQ(o.nbrSurgeSendThreads, 4u);
  EXPECT_EQ(o.nbrReactorThreads, 12u);
  EXPECT_EQ(o.nbrHashThreads, 1u);
  EXPECT_FALSE(o.startJoined);
  EXPECT_EQ(o.timings.firewalledAfterSeconds, 480u);
  EXPECT_EQ(o.teleconfDir, L"teleconf");
  EXPECT_FALSE(o.enableStats);
  EXPECT_EQ(o.lanBroadcastAddress, "255.255.255.255");
  EXPECT_EQ(o.publicIP, "");
}

TEST(TBXConfigOptions, RegistrationUrlsFillTheFirstTwoSlotsOnly) {
  const TBXConfigOptions o;
  ASSERT_EQ(o.oobURL.size(), 10u);
  EXPECT_EQ(o.oobURL[0], "http://oob1.tamberix.invalid/kvprod/oob/tbxoob.php");
  EXPECT_EQ(o.oobURL[1], "http://oob2.tamberix.invalid/oob/tbxoob.php");
  for (size_t i = 2; i < o.oobURL.size(); ++i) EXPECT_EQ(o.oobURL[i], "") << "slot " << i;
}

TEST(TBXConfigOptions, StatisticsUrlsAreAllEmpty) {
  const TBXConfigOptions o;
  ASSERT_EQ(o.statURL.size(), 10u);
  for (size_t i = 0; i < o.statURL.size(); ++i) EXPECT_EQ(o.statURL[i], "") << "slot " << i;
}

}  // namespace
