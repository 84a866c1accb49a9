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
#include <thread>
#include <vector>

#include "acehelper.h"
#include "frameheader.h"
#include "message.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/childprocess.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/wire.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

struct NodeText {
  TBXOBJID id;
  std::string address;
  uint16_t port = 0;
};

// "<40 hex digits>:<address>:<port>"
bool parseNodeText(const std::string& line, NodeText& out) {
  const size_t first = line.find(':');
  const size_t last = line.rfind(':');
  if (first != 40 || last == first) return false;
  if (!out.id.fromString(line.substr(0, 40))) return false;
  out.address = line.substr(first + 1, last - first - 1);
  const std::string port = line.substr(last + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  out.port = static_cast<uint16_t>(std::stoul(port));
  return true;
}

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

// What a peer sends the node over a connection it keeps for the answers (a
// channel). A back trace of `padding` ids beyond the sender's own makes the
// message, and the answer that carries it back, as large as a test needs.
std::vector<uint8_t> channelFrame(const TBXRSAPair& from, const NodeText& to, uint32_t command,
                                  bool proved = true, size_t padding = 0) {
  auto m = neighbourMessage(from, to.id, command, proved);
  if (padding > 0) {
    auto* trace = new TBXBackTraceChunk2;
    trace->addBackTrace(from.getObjId());  // where the answer goes
    for (size_t i = 0; i < padding; ++i) trace->addBackTrace(TamberixNode::getRandomId());
    m->addChunk(trace);
  }
  return frameMessage(*m, TBXP_FLAG_BIDIR);
}

// Peers that send PINGs as fast as the node takes them and never read the
// (large) PONGs: the node's writes to them stall, and its queues fill behind
// them. Stopped then, the node ends within a second all the same, a peer
// that reads still hears that it goes, and the stop logs nothing critical.
TEST(NodeProcess, PeersThatNeverReadDoNotHoldItsStop) {
  NodeSetup setup(4096);
  // As many send threads as a node has by default.
  ChildProcess node(programPath("tbxnode"), nodeArgs(setup, {"--send-threads", "4"}));
  NodeText text;
  ASSERT_TRUE(readNodeText(node, text));

  // A back pointer of the node that reads; its PONG says the node took the
  // notice before it.
  const auto listening = fixtureKeyPair(4096, 2);
  TLSPeer reader;
  ASSERT_TRUE(reader.connect(text.port, "127.0.0.20"));
  std::vector<uint8_t> hello = channelFrame(*listening, text, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY);
  const auto ping = channelFrame(*listening, text, TBXSERVICE_SYSTEM1_CMD_PING, false);
  hello.insert(hello.end(), ping.begin(), ping.end());
  ASSERT_TRUE(reader.write(hello));
  ASSERT_TRUE(reader.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG)) << node.errorOutput();

  // Another asks whether the node still answers (a peer that writes while
  // the node stops loses its connection: the reader must not).
  const auto asking = fixtureKeyPair(4096, 9);
  TLSPeer prober;
  ASSERT_TRUE(prober.connect(text.port, "127.0.0.21"));
  ASSERT_TRUE(prober.write(channelFrame(*asking, text, TBXSERVICE_SYSTEM1_CMD_PING)));
  ASSERT_TRUE(prober.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG));
  const auto probe = channelFrame(*asking, text, TBXSERVICE_SYSTEM1_CMD_PING, false);

  struct Deaf {
    ~Deaf() {
      // A test that failed early: the writer ends with its connection.
      if (writer.joinable()) {
        peer.endWriting();
        writer.join();
      }
    }
    std::unique_ptr<TBXRSAPair> pair;
    TLSPeer peer;
    std::thread writer;
  };
  std::vector<Deaf> deaf(6);
  for (size_t i = 0; i < deaf.size(); ++i) {
    Deaf& d = deaf[i];
    d.pair = fixtureKeyPair(4096, static_cast<unsigned>(3 + i));
    const std::string from = "127.0.0." + std::to_string(30 + i);
    ASSERT_TRUE(d.peer.connect(text.port, from.c_str()));
    ASSERT_TRUE(d.peer.write(channelFrame(*d.pair, text, TBXSERVICE_SYSTEM1_CMD_PING)));
  }
  for (Deaf& d : deaf) {
    std::vector<uint8_t> pings;
    const auto one = channelFrame(*d.pair, text, TBXSERVICE_SYSTEM1_CMD_PING, false, 1000);
    for (int k = 0; k < 8; ++k) pings.insert(pings.end(), one.begin(), one.end());
    // Until the node is gone and a write fails.
    d.writer = std::thread([&d, pings] {
      while (d.peer.write(pings)) {
      }
    });
  }
  // Then writes to them wait and hold every send thread of the node: it
  // answers nobody, not even a peer that reads.
  bool held = false;
  for (int tries = 0; tries < 20 && !held; ++tries) {
    ASSERT_TRUE(prober.write(probe));
    held = !prober.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG, std::chrono::seconds(3));
  }
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.signal(SIGTERM));
  const auto status = node.wait();
  const auto took = std::chrono::steady_clock::now() - begin;
  for (Deaf& d : deaf) d.writer.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::duration<double>(took).count(), 1.0);
  EXPECT_TRUE(reader.readCommand(TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE));
  const std::string log = node.errorOutput();
  const size_t stopping = log.find("Stopping Node.");
  ASSERT_NE(stopping, std::string::npos) << log;
  const std::string stop = log.substr(stopping);
  EXPECT_EQ(stop.find(" critical "), std::string::npos) << stop.substr(0, 4000);
}

}  // namespace
