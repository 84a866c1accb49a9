// A node's connections and its process's other descriptors in one account:
// descriptors held beside connections near the limit leave connections the
// rest.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "aceacceptor.h"
#include "message.h"
#include "rsapair.h"
#include "support/childprocess.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/wire.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A node in a process whose limit is 128 descriptors, 100 of them held by
// the process before the node starts: the node still joins through another
// (connecting out), and answers three peers (accepting), each on a
// connection of its own, without a line about accepting.
TEST(DescriptorAccount, DescriptorsHeldNearTheLimitLeaveConnectionsTheRest) {
  NodeSetup seedSetup(4096);
  ChildProcess seed(programPath("tbxnode"),
                    {"--dir", seedSetup.dir(), "--joined", "--short-periods", "--log-level", "error"});
  const auto seedText = seed.readLine();
  ASSERT_TRUE(seedText.has_value()) << seed.errorOutput();

  NodeSetup setup(4096, 2);
  ChildProcess child(programPath("tbxnode"),
                     {"--dir", setup.dir(), "--known", *seedText, "--join", "--short-periods",
                      "--max-descriptors", "128", "--hold-descriptors", "100", "--log-level", "error"});
  const auto text = child.readLine();
  ASSERT_TRUE(text.has_value()) << child.errorOutput();
  const auto joined = child.readLine(std::chrono::seconds(150));
  ASSERT_TRUE(joined.has_value()) << child.errorOutput();
  EXPECT_EQ(*joined, "joined") << child.errorOutput();

  const uint16_t port = static_cast<uint16_t>(std::stoul(text->substr(text->rfind(':') + 1)));
  TBXOBJID id;
  ASSERT_TRUE(id.fromString(text->substr(0, 40)));
  // Three nodes, each keeping its channel open.
  const auto third = fixtureKeyPair(4096, 3);
  const TBXRSAPair* pairs[] = {&provingPairA(), &provingPairB(), third.get()};
  std::vector<std::unique_ptr<TLSPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    auto& peer = peers.emplace_back(std::make_unique<TLSPeer>());
    ASSERT_TRUE(peer->connect(port, from.c_str())) << from;
    ASSERT_TRUE(peer->write(frameMessage(
        *neighbourMessage(*pairs[i], id, TBXSERVICE_SYSTEM1_CMD_PING), TBXP_FLAG_BIDIR)));
    EXPECT_TRUE(peer->readCommand(TBXSERVICE_SYSTEM1_CMD_PONG)) << from;
  }
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(occurrences(child.errorOutput(), "ACEAcceptor: accept"), 0u) << child.errorOutput();
}

}  // namespace
