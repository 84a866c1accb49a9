// Three nodes over TLS on 127.0.0.1 that do their own upkeep: one publishes
// the certified node and object blacklists and the teleconf certificates with
// the publishing tools, and the two others, once joined, take them in their
// maintenance cycles and apply them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acehelper.h"
#include "aceprocess.h"
#include "cert.h"
#include "objectstore.h"
#include "simhelpers.h"
#include "support/nodes.h"
#include "support/storeobjects.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

std::vector<uint8_t> bytes(const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); }

TEST(CertifiedConfigOverTLS, WhatOneNodePublishesIsAppliedByTheOthersInTheirCycles) {
  TestCA& certs = certifiedTestCAs();
  const TBXOBJID bannedNode = idOfByte(0x41);
  const TBXOBJID bannedObject = idOfByte(0x42);
  const TBXOBJID keptObject = idOfByte(0x43);

  std::vector<std::unique_ptr<MaintainedNode>> nodes;
  for (unsigned variant : {2u, 3u, 4u}) {
    auto n = std::make_unique<MaintainedNode>(variant);
    TBXConfigOptions& o = n->setup.options;
    o.rootCAFile = certs.widePem("root");
    o.timings.processCycleSeconds = 1;  // a store scan every four seconds
    o.timings.certifiedBlacklistWaitSeconds = 3;
    o.timings.certifiedTeleconfWaitSeconds = 3;
    nodes.push_back(std::move(n));
  }

  // The publisher is the overlay's first node; it publishes before the
  // others exist.
  MaintainedNode& publisher = *nodes[0];
  publisher.setup.options.startJoined = true;
  publisher.start();
  TempDir files;
  writeFile(files.file("nodes.txt"), bytes(bannedNode.toString() + "\n"));
  writeFile(files.file("objects.txt"), bytes(bannedObject.toString() + "\n"));
  const std::string tc = files.file("teleconf");
  ASSERT_EQ(mkdir(tc.c_str(), 0755), 0);
  writeFile(tc + "/subca.cer", readFile(certs.pem("subca")));
  const std::wstring rootPem = certs.widePem("root");
  const std::wstring rootKey = certs.wideKeyFile("root");
  ASSERT_TRUE(tbxUtilPublishNodesBlackList(*publisher.node, rootPem, rootKey, cast_xstring(files.file("nodes.txt"))));
  ASSERT_TRUE(tbxUtilPublishObjsBlackList(*publisher.node, rootPem, rootKey, cast_xstring(files.file("objects.txt"))));
  ASSERT_TRUE(tbxUtilPublishTeleconfDir(*publisher.node, rootPem, rootKey, cast_xstring(tc), 1));

  // The two others hold the object about to be banned and another one, and
  // join through the publisher.
  const TBXX509Cert underTeleconfCA(certs.widePem("subleaf"));
  for (size_t i = 1; i < nodes.size(); ++i) {
    nodes[i]->start();
    EXPECT_FALSE(nodes[i]->node->trustsCertificate(underTeleconfCA)) << "node " << i;
    TBXObjectStore& store = *nodes[i]->node->getObjectStore();
    ASSERT_TRUE(store.add(tbxsim::signedObject(bannedObject, 3).get()));
    ASSERT_TRUE(store.add(tbxsim::signedObject(keptObject, 3).get()));
    ASSERT_TRUE(nodes[i]->node->manualAddNode(publisher.text()));
  }

  for (size_t i = 1; i < nodes.size(); ++i) {
    TamberixNode& node = *nodes[i]->node;
    TBXObjectStore& store = *node.getObjectStore();
    ACEProcessTask& process = *node.getAceHelper()->processTask;

    ASSERT_TRUE(waitFor([&] { return nodes[i]->joined(); }, std::chrono::seconds(40))) << "node " << i;
    ASSERT_TRUE(waitFor(
        [&] {
          return store.getNodeBlacklist() == std::set<TBXOBJID>{bannedNode} &&
                 process.getObjectBlacklist() == std::set<TBXOBJID>{bannedObject};
        },
        std::chrono::seconds(30)))
        << "node " << i;
    ASSERT_TRUE(waitFor([&] { return node.trustsCertificate(underTeleconfCA); }, std::chrono::seconds(30)))
        << "node " << i;
    EXPECT_EQ(readFile(tbxNarrow(node.getOptions().privateDataDir + L"/" + node.getOptions().teleconfDir) +
                       "/subca.cer"),
              readFile(certs.pem("subca")));

    // The first scan after the lists arrived marks the object invalid, the
    // next one removes it; the other object stays.
    EXPECT_TRUE(waitFor(
        [&] {
          TBXDirectoryObjectPtr held = store.get(bannedObject);
          if (!held) return true;
          // The store scan marks it under the object's lock.
          held.lock();
          return !held->isValid();
        },
        std::chrono::seconds(30)))
        << "node " << i;
    EXPECT_TRUE(waitFor([&] { return !store.isPresent(bannedObject); }, std::chrono::seconds(30)))
        << "node " << i;
    EXPECT_TRUE(store.isPresent(keptObject)) << "node " << i;
    // A short-cut served by the banned node is refused from now on.
    EXPECT_FALSE(store.add(makeServed(idOfByte(0x62), 1, bannedNode).get())) << "node " << i;
  }
}

}  // namespace
