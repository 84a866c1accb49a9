#include "orbargs.h"

#include <gtest/gtest.h>

#include "quillgate.h"

namespace {

// Returns the value after the first -ORBendPoint as a one-element vector, or an empty vector when
// none follows; the loop bound keeps v[i + 1] in range.
std::vector<std::string> endpointOf(const OrbArgs& a) {
  const auto& v = a.orbArgs();
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i] == "-ORBendPoint") return {v[i + 1]};
  return {};
}

TEST(OrbArgs, EndpointFormsBecomeOneNumericLoopbackEndpoint) {
  struct Case {
    std::vector<std::string> args;
    std::string endpoint;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {{"host", "-ORBEndpoint", "iiop://localhost:2525", "-ORBDottedDecimalAddresses", "1", "-ORBGestalt", "Local"},
       "giop:tcp:127.0.0.1:2525", 2525},
      {{"host", "-ORBendPoint", "giop:tcp:127.0.0.9:4000"}, "giop:tcp:127.0.0.9:4000", 4000},
      {{"host"}, "giop:tcp:127.0.0.1:", 0},
      {{}, "giop:tcp:127.0.0.1:", 0},
  };
  for (const auto& c : cases) {
    OrbArgs a(c.args, QuillgateSettings{});
    EXPECT_EQ(endpointOf(a), std::vector<std::string>{c.endpoint});
    EXPECT_EQ(a.port(), c.port);
    // The first ORB argument is the host's program name, or quillgate when argv is empty.
    EXPECT_EQ(a.orbArgs().front(), c.args.empty() ? "quillgate" : "host");
  }
}

TEST(OrbArgs, OtherArgumentsReachTheOrbInOrderBeforeTheServingOptions) {
  OrbArgs a({"host", "-d", "-ORBtraceLevel", "5", "-ORBEndpoint", "iiop://127.0.0.1:1", "-A", "x"},
            QuillgateSettings{});
  const auto& v = a.orbArgs();
  ASSERT_GE(v.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + 6),
            (std::vector<std::string>{"host", "-d", "-ORBtraceLevel", "5", "-A", "x"}));
  auto after = [&](const std::string& opt) {
    for (size_t i = 0; i + 1 < v.size(); ++i)
      if (v[i] == opt) return v[i + 1];
    return std::string();
  };
  EXPECT_EQ(after("-ORBmaxServerThreadPoolSize"), "5");
  EXPECT_EQ(after("-ORBthreadPerConnectionPolicy"), "1");
  EXPECT_GT(std::stoul(after("-ORBgiopMaxMsgSize")), 2ul * 1024 * 1024);
  EXPECT_NE(after("-ORBclientCallTimeOutPeriod"), "");
}

TEST(OrbArgs, BadOrRemoteEndpointsAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {"h", "-ORBEndpoint", "iiop://192.0.2.7:2525"},     // not loopback
      {"h", "-ORBendPoint", "giop:tcp:0.0.0.0:2525"},      // every interface
      {"h", "-ORBEndpoint", "iiop://127.0.0.1:65536"},
      {"h", "-ORBEndpoint", "iiop://127.0.0.1:"},
      {"h", "-ORBEndpoint", "iiop://127.0.0.1"},
      {"h", "-ORBEndpoint", "http://127.0.0.1:80"},
      {"h", "-ORBendPoint", "giop:unix:/tmp/x"},
      {"h", "-ORBEndpoint"},
      {"h", "-ORBEndpoint", "iiop://127.0.0.1:1", "-ORBendPoint", "giop:tcp:127.0.0.1:2"},
      {"h", "-ORBEndpoint", "iiop://no-such-host.invalid:1"},
  };
  // The last argument is printed to name the case that did not throw.
  for (const auto& args : bad)
    EXPECT_THROW(OrbArgs(args, QuillgateSettings{}), std::invalid_argument) << args.back();
}

TEST(OrbArgs, ARemoteEndpointNeedsTheSetting) {
  QuillgateSettings open;
  open.allowRemoteBind = true;
  // With allowRemoteBind set, the remote address is kept and rewritten in giop:tcp form instead of
  // throwing.
  OrbArgs a({"h", "-ORBEndpoint", "iiop://192.0.2.7:2525"}, open);
  EXPECT_EQ(endpointOf(a), std::vector<std::string>{"giop:tcp:192.0.2.7:2525"});
}

}  // namespace
