// A node in a process of its own (the tbxnode helper program): its node text
// on the first line of its output, a clean stop on SIGTERM, refused
// arguments, and a peer that notices when it is killed.
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "acehelper.h"
#include "message.h"
#include "objectstore.h"
#include "support/childprocess.h"
#include "support/keypairs.h"
#include "support/nodes.h"
#include "support/testutil.h"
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

std::vector<std::string> nodeArgs(const NodeSetup& setup, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--dir", setup.dir(), "--joined"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(NodeProcess, PrintsItsNodeTextOnceItListensAndStopsCleanlyOnSigterm) {
  NodeSetup setup(4096);
  ChildProcess node(programPath("tbxnode"), nodeArgs(setup, {"--log-level", "info"}));
  const auto line = node.readLine();
  ASSERT_TRUE(line) << node.errorOutput();
  NodeText text;
  ASSERT_TRUE(parseNodeText(*line, text)) << *line;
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
  const auto line = remote.readLine();
  ASSERT_TRUE(line) << remote.errorOutput();
  NodeText text;
  ASSERT_TRUE(parseNodeText(*line, text));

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

}  // namespace
