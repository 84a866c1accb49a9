// A node's connections and its process's other descriptors in one account:
// descriptors held beside connections near the limit leave connections the
// rest, and connections a node closes to make room, while their peers keep
// writing and other event loops dispatch them, leave nothing of theirs in
// any loop.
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

// A PING from the pair's node to `to`, as a frame; proved when asked.
std::vector<uint8_t> pingFrame(const TBXRSAPair& from, const TBXOBJID& to, uint32_t arg,
                               bool proved, uint32_t frameFlags = 0) {
  auto m = hopMessage(from.getObjId(), to, TBXSERVICE_SYSTEM1_CMD_PING);
  m->setCommandArg(arg);
  if (proved) addProof(*m, from, to);
  return frameMessage(*m, frameFlags);
}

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

// A full node closes the connection idle the longest for each newcomer. Here
// every peer keeps writing, so the one closed is always being read, on one of
// four event loops, while the acceptor's loop closes it. Once the peers are
// gone, every place and descriptor is given back, and a newcomer is served.
TEST(DescriptorAccount, ConnectionsClosedToMakeRoomWhileTheirPeersWriteLeaveNothingBehind) {
  NodeSetup setup;
  setup.options.nbrReactorThreads = 4;
  setup.options.maxIncomingConnections = 6;
  TamberixNode node(setup.options);
  ASSERT_TRUE(node.run());
  const uint16_t port = listeningPort(node);
  ASSERT_NE(port, 0);
  TBXAceHelper& net = *node.getAceHelper();
  TBXMessageQueue& queue = *net.sysMsgTask->msg_queue();
  const size_t idleDescriptors = openDescriptors();

  const TBXOBJID self = node.getNodeId();
  const std::vector<uint8_t> first = pingFrame(provingPairA(), self, 0, true);
  const std::vector<uint8_t> next = pingFrame(provingPairA(), self, 1, false);
  LogCapture log;
  constexpr size_t kCloses = 400;
  auto closes = [&] { return log.count("ACEAcceptor: full, closing the connection idle the longest."); };
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 9; ++w) {
    writers.emplace_back([&, w] {
      const std::string from = "127.0.0." + std::to_string(2 + w);
      while (!stop) {
        TLSPeer peer;
        if (!peer.connect(port, from.c_str()) || !peer.write(first)) continue;
        // Written until the node closes the connection under the writes.
        for (int i = 0; i < 2000 && !stop && peer.write(next); ++i) {
        }
      }
    });
  }
  // What the peers write is taken as it comes, so that reading never rests.
  const bool enough = waitFor(
      [&] {
        drain(queue);
        return closes() >= kCloses;
      },
      std::chrono::seconds(120));
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_TRUE(enough) << closes() << " connections closed to make room";

  EXPECT_TRUE(waitFor([&] { return net.acceptor->held() == 0; })) << net.acceptor->held();
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= idleDescriptors; }))
      << openDescriptors() << " descriptors open, " << idleDescriptors << " before";
  drain(queue);
  TLSPeer newcomer;
  ASSERT_TRUE(newcomer.connect(port, "127.0.0.20"));
  ASSERT_TRUE(newcomer.write(pingFrame(provingPairB(), self, 7, true)));
  ASSERT_TRUE(waitFor([&] { return queue.message_count() >= 1; }));
  const auto taken = drain(queue);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message->getCommandArg(), 7u);
}

}  // namespace
