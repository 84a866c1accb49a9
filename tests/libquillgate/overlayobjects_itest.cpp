// Objects published on one node through the client interface's servants and
// found through the other node's client interface: two nodes that do their
// own upkeep over TLS on 127.0.0.1 (short periods, a store scan every four
// seconds), each with the file-sharing service. One ORB runs per process, so
// the retrieving node serves the interface (every call through qgclient in a
// process of its own) and the publishing node's servants are called here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsfolder.h"
#include "FileShare/fshelper.h"
#include "Impls/easyfileshare2.h"
#include "Impls/easyobjects.h"
#include "corbatext.h"
#include "objectstore.h"
#include "sha1id.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/servednode.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

constexpr uint64_t kCache = 209715200;  // 200 MiB

std::string lowerHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A node of the overlay with its upkeep and the file-sharing service, and
// its client interface when `served`.
struct ServedPeer {
  ServedPeer(unsigned variant, bool served) : maintained(variant), withInterface(served) {
    maintained.setup.options.timings.processCycleSeconds = 1;  // a store scan every four seconds
  }
  ~ServedPeer() { stop(); }

  void start() {
    maintained.start();
    TBXFSTaskTimings timings;
    timings.reconstructDelaySeconds = 0;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*maintained.node, builder,
                                                    cast_xstring(maintained.setup.dir()), kCache, timings);
    if (withInterface) served.start(*maintained.node);
  }
  void stop() {
    served.stop();
    if (maintained.node) maintained.node->shutdown();
    service.reset();
    maintained.stop();
  }
  TamberixNode& node() { return *maintained.node; }
  TBXObjectStore& store() { return *maintained.node->getObjectStore(); }

  MaintainedNode maintained;
  const bool withInterface;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TBXFileShareService> service;
  ServedInterface served{"qgclient"};
};

class OverlayObjectsOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    a.maintained.setup.options.startJoined = true;
    a.start();
    b.start();
    ASSERT_TRUE(b.node().manualAddNode(a.maintained.text()));
    ASSERT_TRUE(waitFor([&] { return b.maintained.joined(); }, std::chrono::seconds(120)));
  }

  // Generic-object data whose replica ids are all served by `holder`: only a
  // PUBLISH can take the object there.
  std::string dataServedBy(ServedPeer& holder, const std::string& stem) {
    for (uint32_t n = 0;; ++n) {
      const std::string data = stem + " " + std::to_string(n);
      const TBXOBJID id = tbxSha1Id(data);
      if (holder.node().areWeTarget(id) && holder.node().areWeTarget(id.shiftLeft(1)) &&
          holder.node().areWeTarget(id.shiftLeft(2))) {
        return data;
      }
    }
  }

  ServedPeer a{2, false};
  ServedPeer b{3, true};
};

TEST_F(OverlayObjectsOverTLS, AnObjectPublishedOnOneNodeIsRetrievedFromTheOtherAfterAStoreScan) {
  // Replicas all at the other node, and at the publishing node.
  for (ServedPeer* holder : {&b, &a}) {
    const std::string data = dataServedBy(*holder, holder == &b ? "served there" : "served here");
    const std::string id = lower(tbxSha1Id(data).toString());
    KorvantelEasy::EasyObjects::propsArray props;
    props.length(2);
    props[0].name = CORBA::string_dup("binary");
    props[0].value.length(CORBA::ULong(data.size()));
    std::copy(data.begin(), data.end(), props[0].value.get_buffer());
    props[1].name = CORBA::string_dup("name");
    props[1].value.length(4);
    std::copy_n("name", 4, props[1].value.get_buffer());
    EasyObjects servant(a.node());
    KorvantelEasy::TBXOBJID_var published = servant.publish("TBXUserGenericDirectoryObject", props, 7);
    ASSERT_EQ(lowerHex(std::string(reinterpret_cast<const char*>(published.in()), 20)), id);
    const std::string expected =
        "true TBXUserGenericDirectoryObject 7 binary=" + lowerHex(data) + ",name=6e616d65,version=37";
    std::string got;
    EXPECT_TRUE(waitFor(
        [&] {
          got = b.served.one({"objects", "retrieve", id, "0", "2"});
          return got == expected;
        },
        std::chrono::seconds(120)))
        << got;
  }
}

TEST_F(OverlayObjectsOverTLS, ASharedDirectoryGetsItsFolderObjectOnceItsFilesAreHashed) {
  TempDir files;
  const std::string dir = files.file("music");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  std::set<std::string> expected;
  for (const std::string name : {"one.ogg", "two.ogg", "three.ogg"}) {
    const std::string content = "the content of " + name;
    writeFile(dir + "/" + name, std::vector<uint8_t>(content.begin(), content.end()));
    expected.insert(lower(tbxSha1Id(content).toString()) + ":" + name);
  }
  {
    EasyFileShare2 servant(a.node(), *a.service);
    CORBA::WString_var path = toCorbaWString(cast_xstring(dir));
    ASSERT_TRUE(servant.shareDir(path.in(), true));
  }

  // The agent's periodic work: a rescan, then a generation of folder objects;
  // the maintenance pass of the index does not run meanwhile.
  TBXOBJID folderId;
  ASSERT_TRUE(waitFor(
      [&] {
        a.service->rescanSharedDirs();
        a.service->generateFolderObjects();
        for (TBXDirectoryObjectPtr& held : a.store().snapshot()) {
          if (dynamic_cast<TBXFileFolderDirectoryObject*>(held.get())) {
            held.lock();
            folderId = held->getObjId(0);
            held.unlock();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(120)));

  // The other node lists the folder's files, through its own client.
  std::set<std::string> listed;
  EXPECT_TRUE(waitFor(
      [&] {
        std::istringstream records(b.served.one({"fs", "folder", lower(folderId.toString())}));
        listed.clear();
        for (std::string record; std::getline(records, record, ';');) listed.insert(record);
        return listed == expected;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(listed, expected);
}

}  // namespace
