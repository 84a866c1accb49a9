// The maintenance steps that apply the certified configuration, each driven
// directly on one running node: the two blacklists, the object blacklist's
// part of the store scan, and the teleconf certificates.
#include "aceprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "acehelper.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "processcycle.h"
#include "cdr.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "tbxutil.h"

namespace {

using tbxtest::idOfByte;
using tbxtest::makeServed;
using tbxtest::makeStored;
using tbxtest::readFile;

class CertifiedConfig : public tbxtest::CertifiedNodeFixture {
 protected:
  void SetUp() override {
    // Missing objects are not awaited: nobody else could send them.
    setup.options.timings.certifiedBlacklistWaitSeconds = 0;
    setup.options.timings.certifiedTeleconfWaitSeconds = 0;
    startCertifiedNode(joined);
  }

  ACEProcessTask& process() { return *net().processTask; }
  std::string teleconf(const std::string& name) { return setup.file("teleconf/" + name); }

  bool joined = true;
};

class CertifiedConfigNotJoined : public CertifiedConfig {
 protected:
  CertifiedConfigNotJoined() { joined = false; }
};

TEST_F(CertifiedConfigNotJoined, NothingIsFetchedBeforeTheJoin) {
  auto nodes = idList({1});
  auto objects = idList({2});
  ASSERT_TRUE(publish("NodeBlackList", nodes, "pub", "pub"));
  ASSERT_TRUE(publish("ObjIDBlackList", objects, "pub", "pub"));
  EXPECT_FALSE(process().getBlackLists());
  EXPECT_FALSE(process().getTeleconf());
  EXPECT_TRUE(store().getNodeBlacklist().empty());
  EXPECT_TRUE(process().getObjectBlacklist().empty());
}

TEST_F(CertifiedConfig, BlacklistsAreInstalledAsTheyArriveAndTheStoreRefusesBlacklistedServers) {
  // The lists are published under the root's own certificate name space;
  // the node fetches those of the root CA file.
  const TBXOBJID banned = idOfByte(0x51);
  auto nodes = idList({0x51});
  ASSERT_TRUE(publish("NodeBlackList", nodes, "root", "root"));

  // Only the node blacklist is there: it is installed, but the step is not
  // done and fetches both again next time.
  tbxtest::LogCapture log;
  EXPECT_FALSE(process().getBlackLists());
  EXPECT_EQ(store().getNodeBlacklist(), std::set<TBXOBJID>{banned});
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Node black list ok"));
  EXPECT_FALSE(store().add(makeServed(idOfByte(0x60), 1, banned).get()));
  EXPECT_TRUE(store().add(makeServed(idOfByte(0x61), 1, idOfByte(0x52)).get()));

  auto objects = idList({0x70, 0x71});
  ASSERT_TRUE(publish("ObjIDBlackList", objects, "root", "root"));
  EXPECT_TRUE(process().getBlackLists());
  EXPECT_EQ(process().getObjectBlacklist(), (std::set<TBXOBJID>{idOfByte(0x70), idOfByte(0x71)}));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: 2 objs blacklisted !!!!"));
}

TEST_F(CertifiedConfig, ListsNotSignedUnderTheRootCertificateAreNotTaken) {
  // The publisher's lists live under its own name, not the root's: the
  // node, which asks for the root's, finds nothing.
  auto nodes = idList({1});
  auto objects = idList({2});
  ASSERT_TRUE(publish("NodeBlackList", nodes, "pub", "pub"));
  ASSERT_TRUE(publish("ObjIDBlackList", objects, "pub", "pub"));
  EXPECT_FALSE(process().getBlackLists());
  EXPECT_TRUE(store().getNodeBlacklist().empty());
  // An object of another class under the right name is not a list.
  auto group = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  ASSERT_TRUE(publish("ObjIDBlackList", group, "root", "root"));
  auto list = idList({3});
  ASSERT_TRUE(publish("NodeBlackList", list, "root", "root"));
  EXPECT_FALSE(process().getBlackLists());
  EXPECT_TRUE(process().getObjectBlacklist().empty());
}

TEST_F(CertifiedConfig, BlacklistedObjectsGoInTwoScansAndAreNeverRepublished) {
  auto plain = makeStored(idOfByte(0x21), 1, "plain");
  auto forced = makeStored(idOfByte(0x22), 1, "forced");
  auto other = makeStored(idOfByte(0x23), 1, "other");
  for (auto* o : {plain.get(), forced.get(), other.get()}) ASSERT_TRUE(store().add(o));
  forced->setRepublish(true);
  ASSERT_TRUE(forced->isPublishable());
  const std::set<TBXOBJID> blacklist{idOfByte(0x21), idOfByte(0x22)};
  auto step = [&](const TBXOBJID& id) {
    TBXDirectoryObjectPtr held = store().get(id);
    return TBXProcessCycle::objectBlacklistStep(store(), held, blacklist);
  };

  // First scan: the plain one is marked invalid and stays; the forced one
  // loses its mark and is not sent; the other is none of the step's business.
  EXPECT_TRUE(step(idOfByte(0x21)));
  EXPECT_TRUE(step(idOfByte(0x22)));
  EXPECT_FALSE(step(idOfByte(0x23)));
  EXPECT_FALSE(plain->isValid());
  EXPECT_TRUE(store().isPresent(idOfByte(0x21)));
  EXPECT_FALSE(forced->getRepublish());
  EXPECT_TRUE(forced->isValid());
  EXPECT_TRUE(other->isValid());

  // Second scan: the invalid one goes; the unmarked one is marked invalid.
  EXPECT_TRUE(step(idOfByte(0x21)));
  EXPECT_TRUE(step(idOfByte(0x22)));
  EXPECT_FALSE(store().isPresent(idOfByte(0x21)));
  EXPECT_TRUE(store().isPresent(idOfByte(0x22)));
  EXPECT_FALSE(forced->getRepublish());

  // Third scan: that one goes too; the other stays.
  EXPECT_TRUE(step(idOfByte(0x22)));
  EXPECT_FALSE(store().isPresent(idOfByte(0x22)));
  EXPECT_TRUE(store().isPresent(idOfByte(0x23)));
}

TEST_F(CertifiedConfig, TeleconfCertificatesUnderTheRootBecomeTrustedCAs) {
  const auto bytesOf = [](const std::string& file) {
    auto b = readFile(file);
    return std::string(b.begin(), b.end());
  };
  const std::string subca = bytesOf(certs().pem("subca"));
  const std::string stranger = bytesOf(certs().pem("otherRoot"));
  auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* group = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  const auto add = [&](const std::wstring& name, const std::string& data, const wchar_t* kind) {
    ASSERT_TRUE(group->add(name, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()), kind));
  };
  add(L"subca.cer", subca, L"binary");
  add(L"other.cer", stranger, L"binary");
  add(L"notes.txt", "not a file", L"tbx:FileShare:1.0:0123");
  add(L"../escape.cer", subca, L"binary");
  add(L"garbage.cer", "not a certificate", L"binary");
  ASSERT_TRUE(publish("teleconf", held, "root", "root"));

  ASSERT_FALSE(node->trustsCertificate(cert("subleaf")));
  tbxtest::LogCapture log;
  EXPECT_TRUE(process().getTeleconf());
  EXPECT_TRUE(node->trustsCertificate(cert("subleaf")));
  EXPECT_FALSE(node->trustsCertificate(cert("stranger")));

  EXPECT_EQ(bytesOf(teleconf("subca.cer")), subca);
  // A refused certificate stays on disk, only not trusted.
  EXPECT_EQ(bytesOf(teleconf("other.cer")), stranger);
  struct stat st;
  EXPECT_NE(stat(teleconf("notes.txt").c_str(), &st), 0);
  EXPECT_NE(stat(setup.file("escape.cer").c_str(), &st), 0);
  EXPECT_TRUE(log.has(LM_NOTICE, "ACEProcessTask: Cert " + teleconf("subca.cer") + " added."));
  EXPECT_TRUE(log.has(LM_WARNING, "ACEProcessTask: Cert " + teleconf("other.cer") + " NOT added."));
  EXPECT_TRUE(log.contains("ACEProcessTask: Cert " + teleconf("garbage.cer") + " ignored ("));
}

TEST_F(CertifiedConfig, TeleconfIsNotTakenWhenMissingOrOfAnotherClass) {
  EXPECT_FALSE(process().getTeleconf());
  auto list = idList({1});
  ASSERT_TRUE(publish("teleconf", list, "root", "root"));
  EXPECT_FALSE(process().getTeleconf());
}

// What the tools publish on one node, carried to another as the wire carries
// records (encoded, decoded with that node's clock, validated, stored as a
// PUBLISH stores them), is applied there.
TEST_F(CertifiedConfig, WhatTheToolsPublishIsAppliedByAnotherNode) {
  const TBXOBJID bannedNode = idOfByte(0x41);
  const TBXOBJID bannedObject = idOfByte(0x42);
  tbxtest::TempDir files;
  const auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  tbxtest::writeFile(files.file("nodes.txt"), text(bannedNode.toString()));
  tbxtest::writeFile(files.file("objects.txt"), text("junk " + bannedObject.toString() + "\n"));
  const std::string tc = files.file("tc");
  mkdir(tc.c_str(), 0755);
  tbxtest::writeFile(tc + "/subca.cer", readFile(certs().pem("subca")));
  const auto wide = [](const std::string& t) { return std::wstring(t.begin(), t.end()); };
  const std::wstring rootPem = certs().widePem("root");
  const std::wstring rootKey = certs().wideKeyFile("root");
  ASSERT_TRUE(tbxUtilPublishNodesBlackList(*node, rootPem, rootKey, wide(files.file("nodes.txt"))));
  ASSERT_TRUE(tbxUtilPublishObjsBlackList(*node, rootPem, rootKey, wide(files.file("objects.txt"))));
  ASSERT_TRUE(tbxUtilPublishTeleconfDir(*node, rootPem, rootKey, wide(tc), 1));

  tbxtest::NodeSetup otherSetup(2048);
  otherSetup.options.rootCAFile = setup.options.rootCAFile;
  otherSetup.options.startJoined = true;
  otherSetup.options.timings = setup.options.timings;
  TamberixNode other(otherSetup.options);
  ASSERT_TRUE(other.run());
  ASSERT_NE(other.getNodeId(), node->getNodeId());
  ACEProcessTask& otherProcess = *other.getAceHelper()->processTask;
  EXPECT_FALSE(otherProcess.getBlackLists());
  EXPECT_FALSE(otherProcess.getTeleconf());

  for (const char* name : {"NodeBlackList", "ObjIDBlackList", "teleconf"}) {
    TBXDirectoryObjectPtr published = stored(name, "root");
    ASSERT_TRUE(published) << name;
    const std::vector<uint8_t> record = tbxtest::encodeObject(*published);
    TBXInputCDR in(record.data(), record.size());
    TBXStream s(in);
    TBXDirectoryObjectPtr arrived = tbxReadDirectoryObject(s, other.getClock());
    ASSERT_TRUE(other.getObjectStore()->add(arrived.get())) << name;
  }
  EXPECT_TRUE(otherProcess.getBlackLists());
  EXPECT_TRUE(otherProcess.getTeleconf());
  EXPECT_EQ(other.getObjectStore()->getNodeBlacklist(), std::set<TBXOBJID>{bannedNode});
  EXPECT_EQ(otherProcess.getObjectBlacklist(), std::set<TBXOBJID>{bannedObject});
  EXPECT_TRUE(other.trustsCertificate(cert("subleaf")));
  EXPECT_FALSE(other.getObjectStore()->add(makeServed(idOfByte(0x62), 1, bannedNode).get()));
  other.shutdown();
}

}  // namespace
