// A node in a process of its own (the tbxnode helper program): its node text
// on the first line of its output, a clean stop on SIGTERM, refused
// arguments, a peer that notices when it is killed, and peers that never
// read, which cannot hold the stop up.
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acehelper.h"
#include "message.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/childprocess.h"
#include "support/deafpeers.h"
#include "support/keypairs.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// The node text a started tbxnode prints first, read into `text`: the line,
// or nothing after a test failure that shows what the node said.
std::optional<std::string> readNodeText(ChildProcess& node, NodeText& text) {
  auto line = node.readLine();
  if (!line) {
    ADD_FAILURE() << "no node text; the node said: " << node.errorOutput();
  } else if (!parseNodeText(*line, text)) {
    ADD_FAILURE() << "not a node text: " << *line;
    line.reset();
  }
  return line;
}

std::vector<std::string> nodeArgs(const NodeSetup& setup, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--dir", setup.dir(), "--joined"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(NodeProcess, PrintsItsNodeTextOnceItListensAndStopsCleanlyOnSigterm) {
  NodeSetup setup(4096);
  ChildProcess node(programPath("tbxnode"), nodeArgs(setup, {"--log-level", "info"}));
  NodeText text;
  ASSERT_TRUE(readNodeText(node, text));
  EXPECT_EQ(text.id, fixtureKeyPair(4096)->getObjId());
  EXPECT_EQ(text.address, "127.0.0.1");
  ASSERT_NE(text.port, 0);

  // It listens already.
  ACE_SOCK_Stream stream;
  ACE_SOCK_Connector connector;
  ACE_Time_Value timeout(30);
  EXPECT_EQ(connector.connect(stream, ACE_INET_Addr(text.port, "127.0.0.1"), &timeout), 0);
  stream.close();

  ASSERT_TRUE(node.signal(SIGTERM));
  const auto status = node.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string log = node.errorOutput();
  EXPECT_NE(log.find("Stopping Node."), std::string::npos) << log;
  EXPECT_NE(log.find("Stopped Node."), std::string::npos) << log;
  EXPECT_NE(log.find("ACEReactorTask: end."), std::string::npos) << log;
}

TEST(NodeProcess, KnownNodesAreGivenToTheNode) {
  NodeSetup setup(4096);
  TBXOBJID known;
  ASSERT_TRUE(known.fromString("00112233445566778899AABBCCDDEEFF00112233"));
  ChildProcess node(programPath("tbxnode"),
                    nodeArgs(setup, {"--known", known.toString() + ":127.0.0.1:5555",
                                     "--log-level", "debug"}));
  ASSERT_TRUE(node.readLine()) << node.errorOutput();
  EXPECT_TRUE(waitFor([&] {
    return node.errorOutput().find("Store: Added " + known.toString()) != std::string::npos;
  })) << node.errorOutput();
  ASSERT_TRUE(node.signal(SIGTERM));
  EXPECT_EQ(node.wait(), 0);
}

TEST(NodeProcess, BadArgumentsAreRefused) {
  NodeSetup setup(1024);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--dir"},
      {"--dir", setup.dir(), "--port", "70000"},
      {"--dir", setup.dir(), "--port", "-1"},
      {"--dir", setup.dir(), "--log-level", "loud"},
      {"--dir", setup.dir(), "--send-threads", "0"},
      {"--dir", setup.dir(), "--peer-wait-seconds", "0"},
      {"--dir", setup.dir(), "--offline-grace-seconds", "3601"},
      {"--dir", setup.dir(), "--frobnicate", "1"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildProcess node(programPath("tbxnode"), args);
    EXPECT_FALSE(node.readLine());
    EXPECT_EQ(node.wait(), 2);
    EXPECT_NE(node.errorOutput().find("usage: tbxnode"), std::string::npos);
  }
}

TEST(NodeProcess, APeerOfAKilledNodeInvalidatesItsHop) {
  NodeSetup remoteSetup(4096);
  ChildProcess remote(programPath("tbxnode"), nodeArgs(remoteSetup));
  NodeText text;
  const auto line = readNodeText(remote, text);
  ASSERT_TRUE(line);

  NodeSetup setup(4096, 2);
  setup.options.startJoined = true;
  TamberixNode node(setup.options);
  ASSERT_TRUE(node.run());
  ASSERT_TRUE(node.manualAddNode(*line));
  TBXObjectStore& store = *node.getObjectStore();
  ASSERT_TRUE(store.isPresent(text.id));
  store.get(text.id)->setValid(true);

  auto sendOne = [&] {
    auto m = std::make_unique<TBXMessage>();
    m->setDefaults();
    m->setCommand(1);
    m->setTarget(text.id);
    m->setFlags(MSGFLAG_NONROUTABLE);
    ASSERT_TRUE(node.send(m.release(), false, 0));
  };
  ACENetSendTask& sender = *node.getAceHelper()->netSendTask;
  // Alive, it takes the message.
  sendOne();
  ASSERT_TRUE(waitFor([&] { return sender.getNbrMessagesSent() == 1; }));

  ASSERT_TRUE(remote.signal(SIGKILL));
  EXPECT_EQ(remote.wait(), 128 + SIGKILL);

  // Killed, it is found gone at the next message.
  sendOne();
  EXPECT_TRUE(waitFor([&] {
    TBXIPv4 address;
    bool valid = true;
    return store.getNodeInfo(text.id, address, valid) && !valid;
  }));
  EXPECT_EQ(sender.getNbrMessagesSent(), 1u);
  EXPECT_EQ(sender.getToReplace(), TBXOBJID::Null);  // it was no routing hop
  node.shutdown();
}

// Peers that send PINGs as fast as the node takes them and never read the
// (large) PONGs: the node's writes to them stall, and its queues fill behind
// them. Stopped then, the node ends all the same, a peer that reads still
// hears that it goes, and the stop logs nothing critical. A faulty stop sits
// out the waits for those peers, a minute here (a stalled write, a
// connection, the going-offline notices), where a sound one gives them 200
// ms at most: the 10-s bound tells the two apart even under a sanitizer on
// two busy cores. How fast the stop is with the node's own waits is a
// benchmark's (bench/nodestop_link_bench).
TEST(NodeProcess, PeersThatNeverReadDoNotHoldItsStop) {
  NodeSetup setup(4096);
  // As many send threads as a node has by default.
  ChildProcess node(programPath("tbxnode"),
                    nodeArgs(setup, {"--send-threads", "4", "--peer-wait-seconds", "60",
                                     "--offline-grace-seconds", "60"}));
  NodeText text;
  ASSERT_TRUE(readNodeText(node, text));

  TLSPeer reader;
  ASSERT_TRUE(listenForGoingOffline(reader, text, "127.0.0.20")) << node.errorOutput();
  Prober prober;
  ASSERT_TRUE(prober.connect(text, "127.0.0.21"));
  DeafPeers deaf;
  ASSERT_TRUE(deaf.start(text, 6));
  // Then writes to them wait and hold every send thread of the node: it
  // answers nobody, not even a peer that reads.
  const bool held = prober.untilUnanswered();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.signal(SIGTERM));
  const auto status = node.wait(std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - begin;
  if (!status) {
    // Held for good: the deaf peers write until it is gone.
    node.signal(SIGKILL);
    node.wait();
  }
  deaf.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::duration<double>(took).count(), 10.0);
  EXPECT_TRUE(reader.readCommand(TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE));
  const std::string log = node.errorOutput();
  const size_t stopping = log.find("Stopping Node.");
  ASSERT_NE(stopping, std::string::npos) << log;
  const std::string stop = log.substr(stopping);
  EXPECT_EQ(stop.find(" critical "), std::string::npos) << stop.substr(0, 4000);
}

}  // namespace
