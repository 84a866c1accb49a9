// Searches and ratings between real nodes over TLS on 127.0.0.1: eight nodes
// that know each other, each running the search and the shared-document
// services; a search from one node finds objects stored only on the others,
// and two nodes rate one file while a third reads both ratings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MetaSearch/metasearch.h"
#include "MetaSearch/msquery.h"
#include "MetaSearch/msresultslistener.h"
#include "SharedDoc/shareddoc.h"
#include "keypool.h"
#include "objectstore.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "utilobjects.h"

using namespace tbxtest;

namespace {

// Nodes from the five 4096-bit key fixtures, then nodes that make their own
// 4096-bit key (hops are proved only with keys of that size).
struct ServiceNode {
  // Marks a node that makes its own key; every other variant names one of the key fixtures.
  static constexpr unsigned kOwnKey = 99;
  // With kOwnKey both NodeSetup arguments are 0 and the private key length is set to 4096 instead.
  // Any other variant passes 4096 and itself as the fixture number. runMessageHandlers is set
  // before runJoinedNode receives the setup.
  explicit ServiceNode(unsigned variant)
      : setup(variant == kOwnKey ? 0 : 4096, variant == kOwnKey ? 0 : variant) {
    if (variant == kOwnKey) setup.options.privateKeyLength = 4096;
    setup.options.runMessageHandlers = true;
    node = runJoinedNode(setup);
    search = std::make_unique<TBXMetaSearchService>(*node, 300);
    documents = std::make_unique<TBXSharedDocumentService>(*node, 5);
  }
  // The node is shut down before either service is released. The node pointer, declared before
  // both services, is destroyed after them.
  ~ServiceNode() {
    node->shutdown();
    search.reset();
    documents.reset();
  }

  TBXOBJID id() const { return node->getNodeId(); }
  uint16_t port() const { return listeningPort(*node); }

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXMetaSearchService> search;
  std::unique_ptr<TBXSharedDocumentService> documents;
};

// Gathers distinct result ids under a mutex, because the test polls found() while the node
// delivers results. Returning true from addResults keeps the search going.
class CollectingListener : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID& id, const std::string&, const std::wstring&,
                  const std::wstring&) override {
    std::lock_guard<std::mutex> g(m);
    ids.insert(id);
    return true;
  }
  void end() override { ended = true; }
  // Returns a copy taken under the lock, so the caller can iterate it while more results arrive.
  std::set<TBXOBJID> found() {
    std::lock_guard<std::mutex> g(m);
    return ids;
  }
  std::mutex m;
  std::set<TBXOBJID> ids;
  std::atomic<bool> ended{false};
};

class ServicesOverTLS : public ::testing::Test {
 protected:
  // Starts eight nodes: five from key fixtures 0, 2, 3, 4 and 5, and three with their own key. It
  // then adds a live hop from each node to every other one, 8 × 7 = 56 hops, each expected to
  // succeed.
  ServicesOverTLS() {
    for (unsigned variant : {0u, 2u, 3u, 4u, 5u, ServiceNode::kOwnKey, ServiceNode::kOwnKey,
                             ServiceNode::kOwnKey}) {
      nodes.push_back(std::make_unique<ServiceNode>(variant));
    }
    for (const auto& from : nodes) {
      for (const auto& to : nodes) {
        if (from != to) {
          EXPECT_TRUE(addLiveHop(*from->node, to->id(), to->port()));
        }
      }
    }
  }

  std::vector<std::unique_ptr<ServiceNode>> nodes;
};

TEST_F(ServicesOverTLS, ASearchFindsObjectsStoredOnlyOnOtherNodes) {
  // One generic object of 4242 bytes on every node but the first.
  std::set<TBXOBJID> elsewhere;
  for (size_t i = 1; i < nodes.size(); ++i) {
    // Each object's 4242 bytes repeat one letter, 'a' + i, so node 1 holds 'b's and node 2 holds
    // 'c's. This gives seven objects with distinct contents.
    auto o = pomTransactionPtrManager<TBXUserGenericDirectoryObject>::adopt(new TBXUserGenericDirectoryObject);
    std::string data(4242, static_cast<char>('a' + i));
    o->setData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
    o->setName(L"object " + std::to_wstring(i));
    ASSERT_TRUE(o->sign(tbxsim::signingKey()));
    ASSERT_TRUE(nodes[i]->node->getObjectStore()->add(o.get()));
    elsewhere.insert(o->getObjId());
  }
  CollectingListener listener;
  TBXMSQuery query;
  query.setClassSet("TBXUserGenericDirectoryObject");
  query.addPart(L"size", TBXMSQuery::OP_EQUAL, L"4242");
  // After the listener come a timeout of 300, no local selection, and sending over the network.
  // Node 0 stores nothing that matches, so any result must come from another node.
  ASSERT_TRUE(nodes[0]->search->search(query, &listener, 300, false, true));
  EXPECT_TRUE(listener.found().empty()) << "nothing matches on the first node itself";
  // Results from the other nodes get up to 90 s. Every id found must be one of the seven stored
  // elsewhere.
  ASSERT_TRUE(waitFor([&] { return !listener.found().empty(); }, std::chrono::seconds(90)));
  for (const TBXOBJID& id : listener.found()) EXPECT_EQ(elsewhere.count(id), 1u);
  // While the search is still running, it is the one pending entry on node 0.
  EXPECT_NE(nodes[0]->search->getXMLInfoString().find("<nbrpending>1</nbrpending>"), std::string::npos);
  // Cancelling ends the listener at once. Across the other seven nodes, at least one must have
  // counted the query.
  nodes[0]->search->cancel(query.getId());
  EXPECT_TRUE(listener.ended);
  uint32_t handled = 0;
  for (size_t i = 1; i < nodes.size(); ++i) handled += nodes[i]->search->getNbrRequests();
  EXPECT_GE(handled, 1u);

  // Torrents, one on every node but the first, found by their creator.
  std::set<TBXOBJID> torrentIds;
  for (size_t i = 1; i < nodes.size(); ++i) {
    const std::string name = "song" + std::to_string(i) + ".bin";
    // In the bencoding, the creator string has length prefix 10, so it reads "tbx-itest1", which
    // the contains query below matches. The name and its length differ per node, for example
    // 9:song1.bin.
    const std::string metainfo =
        "d8:announce27:http://127.0.0.1:1/announce10:created by10:tbx-itest14:"
        "infod6:lengthi4242e4:name" + std::to_string(name.size()) + ":" + name +
        "12:piece lengthi262144e6:pieces20:01234567890123456789ee";
    auto torrent = pomTransactionPtrManager<TBXTorrentDirectoryObject>::adopt(new TBXTorrentDirectoryObject(
        L"song.bin", reinterpret_cast<const uint8_t*>(metainfo.data()), static_cast<uint32_t>(metainfo.size())));
    ASSERT_TRUE(torrent->sign(tbxsim::signingKey()));
    ASSERT_TRUE(nodes[i]->node->getObjectStore()->add(torrent.get()));
    torrentIds.insert(torrent->getObjId());
  }
  CollectingListener torrents;
  TBXMSQuery byCreator;
  byCreator.setClassSet("TBXTorrentDirectoryObject");
  byCreator.addPart(L"artist", TBXMSQuery::OP_CONTAINS, L"tbx-itest1");
  // The timeout here is 600. The creator string is looked up under the artist tag, and every
  // result must be among the seven torrent ids.
  ASSERT_TRUE(nodes[0]->search->search(byCreator, &torrents, 600, false, true));
  ASSERT_TRUE(waitFor([&] { return !torrents.found().empty(); }, std::chrono::seconds(90)));
  for (const TBXOBJID& id : torrents.found()) EXPECT_EQ(torrentIds.count(id), 1u);
  nodes[0]->search->cancel(byCreator.getId());
}

TEST_F(ServicesOverTLS, TwoNodesRateAFileAndAThirdReadsBothRatings) {
  // Node 3 only reads; nodes 1 and 2 write.
  ServiceNode& reader = *nodes[3];
  // A document whose home is the reader.
  TBXOBJID documentId;
  // Random ids are drawn until the reader is the target for one, so the document's home is the
  // reader while both writers are other nodes.
  do {
    documentId = TamberixNode::getRandomId();
  } while (!reader.node->areWeTarget(documentId));

  const std::map<size_t, std::pair<std::wstring, uint32_t>> ratings = {{1, {L"alice", 4}},
                                                                       {2, {L"bob", 2}}};
  // Each writer adds one entry with its own user name and grade, and a comment naming its node.
  for (const auto& [i, r] : ratings) {
    TBXFileShareFileRatingEntry entry;
    entry.userId = r.first;
    entry.grade = r.second;
    entry.comment = L"from node " + std::to_wstring(i);
    ASSERT_TRUE(nodes[i]->documents->updateSharedDoc(documentId, entry));
  }
  std::map<std::wstring, TBXFileShareFileRatingEntry> read;
  // Polls for up to 90 s. Each try rebuilds the map from scratch and succeeds only once both user
  // names are present, so a partial read is simply tried again.
  ASSERT_TRUE(waitFor(
      [&] {
        std::vector<TBXSharedDocumentEntry> out;
        if (!reader.documents->getSharedDocContent(documentId, out, 1)) return false;
        read.clear();
        for (const auto& e : out) read.emplace(e.userId, TBXFileShareFileRatingEntry(e));
        return read.size() == 2;
      },
      std::chrono::seconds(90)));
  // Each rating must keep the grade and the comment its writer set.
  EXPECT_EQ(read.at(L"alice").grade, 4u);
  EXPECT_EQ(read.at(L"alice").comment, L"from node 1");
  EXPECT_EQ(read.at(L"bob").grade, 2u);
  EXPECT_EQ(read.at(L"bob").comment, L"from node 2");
}

}  // namespace
