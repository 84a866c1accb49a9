// The process task of running test nodes: registration with a server played
// by a local HTTP server, and LAN discovery between two nodes of this process
// through the loopback broadcast address.
#include "aceprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acehelper.h"
#include "objectstore.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

std::vector<TBXOBJID> ids(const std::vector<TBXLanHeard>& heard) {
  std::vector<TBXOBJID> out;
  for (const auto& h : heard) out.push_back(h.id);
  return out;
}

TEST(ProcessTaskRegistration, ReportsTheNodeFollowsOneRedirectAndTakesUnknownNodesOnly) {
  TBXOBJID fresh, alive;
  ASSERT_TRUE(fresh.fromString("0161616161616161616161616161616161616161"));
  ASSERT_TRUE(alive.fromString("0262626262626262626262626262626262626262"));
  std::string nodeList;  // filled once the node's own id is known
  std::string listUrl;
  LocalHttpServer server([&](const LocalHttpServer::Request& r) {
    if (LocalHttpServer::target(r.raw).rfind("/oob.php?", 0) == 0) {
      return HttpReply{LocalHttpServer::answer(
          "<html><head><meta http-equiv=\"refresh\" content=\"0; url=" + listUrl +
          "\"></head></html>\n")};
    }
    return HttpReply{LocalHttpServer::answer(nodeList)};
  });
  listUrl = server.url("/list.php");

  NodeSetup setup;  // listens on a port of the system's choice, which it reports
  setup.options.oobURL[0] = server.url("/oob.php");
  // A given address is reported as given, encoded like every other value.
  setup.options.publicIP = "127.0.0.1 &fwclose=0";
  TamberixNode node(setup.options);
  ASSERT_TRUE(node.run());
  TBXObjectStore& store = *node.getObjectStore();
  const TBXOBJID self = node.getNodeId();
  ASSERT_TRUE(store.addNode(alive, TBXIPv4("127.0.0.5", 5005), true, true));
  nodeList = fresh.toString() + ":127.0.0.2:4002\n" + alive.toString() + ":127.0.0.9:4009\n" +
             self.toString() + ":127.0.0.8:4008\n";

  LogCapture log;
  EXPECT_TRUE(node.getAceHelper()->processTask->getOOB(true));

  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(LocalHttpServer::target(r.raw));
  const std::string query = "?nid=" + self.toString() +
                            "&np=" + std::to_string(listeningPort(node)) +
                            "&nip=127.0.0.1%20%26fwclose%3D0"
                            "&libid=0.4.44-mirro-castane-linux-x86&version=4&fwclose=1";
  EXPECT_EQ(targets, (std::vector<std::string>{"/oob.php" + query, "/list.php"}));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Redirected to OOB (" + listUrl + ")."));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Registered to OOB (" + listUrl + ")."));

  TBXIPv4 address;
  bool valid = true;
  ASSERT_TRUE(store.getNodeInfo(fresh, address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.2", 4002));
  EXPECT_FALSE(valid);
  ASSERT_TRUE(store.getNodeInfo(alive, address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.5", 5005));  // an unauthenticated list moves no live node
  EXPECT_TRUE(valid);
  EXPECT_FALSE(store.getNodeInfo(self, address, valid));
  EXPECT_EQ(store.getNbrNodes(), 2u);
}

TEST(ProcessTaskLan, TwoNodesOfOneProcessFindEachOther) {
  ReservedUdpPort udp;
  NodeSetup setupA;
  NodeSetup setupB(2048);
  std::unique_ptr<TamberixNode> a, b;
  // Both listen on ports of the system's choice, which they announce.
  for (auto [setup, node] : {std::pair{&setupA, &a}, std::pair{&setupB, &b}}) {
    setup->options.udpPort = udp.port();
    *node = std::make_unique<TamberixNode>(setup->options);
    ASSERT_TRUE((*node)->run());
  }
  ACEProcessTask& taskA = *a->getAceHelper()->processTask;
  ACEProcessTask& taskB = *b->getAceHelper()->processTask;
  ASSERT_TRUE(taskA.lanDiscoveryOpen());
  ASSERT_TRUE(taskB.lanDiscoveryOpen());

  // A's announcement waits in B's socket; B hears it in its own step and
  // announces itself, which A hears in its next step. Each drops its own.
  EXPECT_TRUE(taskA.lanDiscoveryStep().empty());
  EXPECT_EQ(ids(taskB.lanDiscoveryStep()), std::vector<TBXOBJID>{a->getNodeId()});
  EXPECT_EQ(ids(taskA.lanDiscoveryStep()), std::vector<TBXOBJID>{b->getNodeId()});

  TBXIPv4 address;
  bool valid = true;
  ASSERT_TRUE(a->getObjectStore()->getNodeInfo(b->getNodeId(), address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.1", listeningPort(*b)));
  EXPECT_FALSE(valid);
  ASSERT_TRUE(b->getObjectStore()->getNodeInfo(a->getNodeId(), address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.1", listeningPort(*a)));
  EXPECT_FALSE(valid);

  // The thread closes the socket when it ends; a step then does nothing.
  taskA.cancel();
  EXPECT_EQ(taskA.wait(), 0);
  EXPECT_FALSE(taskA.lanDiscoveryOpen());
  EXPECT_TRUE(taskA.lanDiscoveryStep().empty());
}

TEST(ProcessTaskLan, DiscoveryOffOpensNothing) {
  NodeSetup setup;  // udpPort 0
  TamberixNode node(setup.options);
  ASSERT_TRUE(node.run());
  ACEProcessTask& task = *node.getAceHelper()->processTask;
  EXPECT_FALSE(task.lanDiscoveryOpen());
  EXPECT_TRUE(task.lanDiscoveryStep().empty());
}

}  // namespace
