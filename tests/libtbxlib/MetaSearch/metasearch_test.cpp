/*
 * Unit tests of TBXMetaSearchService on one joined node whose send threads are off, so messages
 * meant for the network stay in the task's normal queue until the test drains them. A test object
 * class and its POM-registered info extracter make objects searchable by title, and the extracter
 * counts getInfo calls to reveal the info cache. Incoming queries and results are built by hand
 * with the service's name and commands, then fed to handleMessage. A manual clock drives
 * handleTimer for resends and expiry.
 */
#include "MetaSearch/metasearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MetaSearch/msinfoextracter.h"
#include "MetaSearch/msquerychunk.h"
#include "MetaSearch/msresultschunk.h"
#include "MetaSearch/msresultslistener.h"
#include "acehelper.h"
#include "acenetsend.h"
#include "message.h"
#include "objectstore.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "tamberixnode.h"

// A searchable object whose origin is one given node.
class TBXTestSearchObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXTestSearchObject)
  TBXTestSearchObject() { setPublishable(true); }
  // An object counts as local to a node only if that node is its owner. The tests use this to mark
  // an object as this node's own, a peer's or the requester's.
  bool isLocal(const TBXOBJID& node) const override { return node == owner; }
  TBXOBJID owner;
  std::wstring name;
  std::wstring info;
};
POM_IMPLEMENT(TBXTestSearchObject, "/tests/do", new)

class TBXMSInfoExtracterForTBXTestSearchObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXTestSearchObject)
  static std::atomic<int> infoCalls;
  // An object that is not of the test class becomes null here, and the getters then return empty
  // strings.
  void setObject(TBXBaseDirectoryObject* o) override { object = dynamic_cast<TBXTestSearchObject*>(o); }
  std::string getClassName() const override { return "TBXTestSearchObject"; }
  std::wstring getShortName() const override { return object ? object->name : std::wstring(); }
  // infoCalls counts every call, so a test can tell a cache hit (count unchanged) from a fresh
  // read.
  std::wstring getInfo() const override {
    ++infoCalls;
    return object ? object->info : std::wstring();
  }

 private:
  TBXTestSearchObject* object = nullptr;
};
POM_IMPLEMENT(TBXMSInfoExtracterForTBXTestSearchObject, "/tamberix/do/extracters", new)
std::atomic<int> TBXMSInfoExtracterForTBXTestSearchObject::infoCalls{0};

using namespace tbxtest;

namespace {

using Extracter = TBXMSInfoExtracterForTBXTestSearchObject;
const char* const kClass = "TBXTestSearchObject";

// Records what the service hands over; may refuse after `acceptUpTo` results.
class RecordingListener : public TBXMSResultsListener {
 public:
  // Returns whether to keep delivering. With acceptUpTo 2, the first result gives 1 < 2, true, and
  // the second gives 2 < 2, false, so exactly two are recorded.
  bool addResults(const TBXOBJID& id, const std::string& className, const std::wstring& name,
                  const std::wstring&) override {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(id);
    classNames.push_back(className);
    names.push_back(name);
    return ids.size() < acceptUpTo;
  }
  // ends counts calls, so a test can check that end() came exactly once.
  void end() override { ++ends; }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return ids.size();
  }

  std::mutex m;
  std::vector<TBXOBJID> ids;
  std::vector<std::string> classNames;
  std::vector<std::wstring> names;
  size_t acceptUpTo = SIZE_MAX;
  std::atomic<int> ends{0};
};

// Every byte is set to fill, then the first four bytes hold i, low byte first. For example,
// idOf(999, 0x77) starts E7 03 00 00 followed by 0x77 bytes. Different fills keep the node ids
// apart from object ids, which use 0x11.
TBXOBJID idOf(uint32_t i, uint8_t fill = 0x11) {
  TBXOBJID id;
  for (size_t b = 0; b < TBXOBJID::kSize; ++b) id[b] = fill;
  for (int b = 0; b < 4; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

class MetaSearchTest : public NodeFixture {
 protected:
  // Send threads are turned off before the node starts, so queued messages stay in the queue for
  // sent(). The node starts already joined.
  MetaSearchTest() {
    withoutSendThreads();
    setup.options.startJoined = true;
    startNode(true);
    service = std::make_unique<TBXMetaSearchService>(*node, 300);
  }
  // The node is shut down and the service released before the node object itself is destroyed.
  ~MetaSearchTest() override {
    node->shutdown();
    service.reset();
    node.reset();
  }

  // Stores an object of the test class.
  TBXTestSearchObject* put(const TBXOBJID& id, const std::wstring& info, const TBXOBJID& owner,
                           uint64_t version = 1) {
    auto o = pomTransactionPtrManager<TBXTestSearchObject>::adopt(new TBXTestSearchObject);
    o->setObjId(id);
    o->setVersion(version);
    o->owner = owner;
    // The name uses only the low byte, id[0], so ids 256 apart share a name.
    o->name = L"name-" + std::to_wstring(id[0]);
    o->info = info;
    EXPECT_TRUE(store().add(o.get()));
    return o.get();
  }

  static TBXMSQuery titleQuery(const std::wstring& contains, const std::string& cls = kClass) {
    TBXMSQuery q;
    q.setClassSet(cls);
    q.addPart(L"title", TBXMSQuery::OP_CONTAINS, contains);
    return q;
  }

  // The messages the node queued for the network, taken out.
  std::vector<Taken> sent() { return drain(task().normalQueue()); }

  // A query as it arrives from `requester`.
  std::unique_ptr<TBXMessage> queryFrom(const TBXOBJID& requester, const TBXMSQuery& q) {
    // The message is addressed to an arbitrary node, while its back trace names the requester. A
    // node that finds results sends them to that requester, as the network-query test checks.
    auto m = std::make_unique<TBXMessage>(clock);
    m->setDefaults();
    m->setServiceName(TBXMetaSearchService::kServiceName);
    m->setCommand(TBXMetaSearchService::MS_CMD_QUERY);
    m->setTarget(idOf(999, 0x77));
    m->addBackTrace(requester, idOf(5, 0x55));
    auto c = std::unique_ptr<TBXMetaSearchQueryChunk>(new TBXMetaSearchQueryChunk);
    c->getFrom(q);
    m->addChunk(std::move(c));
    return m;
  }

  // Results for a query as they come back to this node.
  std::unique_ptr<TBXMessage> resultsFor(const TBXOBJID& queryId, uint32_t n) {
    auto m = std::make_unique<TBXMessage>(clock);
    m->setDefaults();
    m->setServiceName(TBXMetaSearchService::kServiceName);
    m->setCommand(TBXMetaSearchService::MS_CMD_RESULTS);
    // Each result is idOf(500 + i) of the test class with a matching title, so n results give n
    // distinct ids for the listener to count.
    auto c = std::unique_ptr<TBXMetaSearchResultsChunk>(new TBXMetaSearchResultsChunk);
    c->setId(queryId);
    for (uint32_t i = 0; i < n; ++i) c->add(idOf(500 + i), L"far", L"<TITLE>far</TITLE>", kClass);
    m->addChunk(std::move(c));
    return m;
  }

  static TBXMetaSearchResultsChunk* resultsOf(const TBXMessage& m) {
    return dynamic_cast<TBXMetaSearchResultsChunk*>(m.getChunk("TBXMetaSearchResultsChunk"));
  }

  // Listeners live until the node is gone: a running search keeps its own.
  RecordingListener& newListener() {
    listeners.push_back(std::make_unique<RecordingListener>());
    return *listeners.back();
  }

  const TBXOBJID peer = idOf(1, 0xA1);
  std::vector<std::unique_ptr<RecordingListener>> listeners;
  std::unique_ptr<TBXMetaSearchService> service;
};

TEST_F(MetaSearchTest, ALocalOnlySearchReturnsItsResultsAndEndsWithoutTheNetwork) {
  // Three peer objects match "blue" and one does not. One more matching object is owned by this
  // node.
  for (uint32_t i = 0; i < 3; ++i) put(idOf(i), L"<TITLE>blue moon</TITLE>", peer);
  put(idOf(7), L"<TITLE>red sun</TITLE>", peer);
  put(idOf(8), L"<TITLE>blue own</TITLE>", self());  // this node's own: left out
  RecordingListener& l = newListener();
  const TBXMSQuery q = titleQuery(L"blue");
  // localSelect false and network false: the three peer matches arrive within the call, and the
  // listener is ended before it returns.
  EXPECT_TRUE(service->search(q, &l, 60, false, false));
  EXPECT_EQ(l.count(), 3u);
  EXPECT_EQ(l.classNames[0], kClass);
  EXPECT_EQ(l.ends.load(), 1);
  EXPECT_TRUE(sent().empty());
  // A later tick sends nothing and both counters stay at zero, because the search has already
  // ended.
  EXPECT_TRUE(service->handleTimer(nullptr));
  EXPECT_TRUE(sent().empty()) << "a local-only search never goes into the overlay";
  EXPECT_EQ(service->getXMLInfoString(),
            "<MetaSearch.1.Info><nbrrequests>0</nbrrequests><nbrpending>0</nbrpending></MetaSearch.1.Info>");

  // localSelect keeps this node's own objects only.
  RecordingListener& own = newListener();
  // localSelect true flips the owner filter, so only idOf(8), owned by this node, comes back.
  EXPECT_TRUE(service->search(titleQuery(L"blue"), &own, 60, true, false));
  ASSERT_EQ(own.count(), 1u);
  EXPECT_EQ(own.ids[0], idOf(8));
}

TEST_F(MetaSearchTest, ANetworkSearchIsSentAtEveryTickUntilItsTimeIsOver) {
  RecordingListener& l = newListener();
  auto q = std::make_unique<TBXMSQuery>(titleQuery(L"song"));
  const TBXOBJID id = q->getId();
  // Timeout 25 s. The query is sent at once, and the test drops its own copy right after.
  ASSERT_TRUE(service->search(*q, &l, 25, false, true));
  q.reset();  // the service keeps its own copy

  {
    std::vector<Taken> first = sent();
    ASSERT_EQ(first.size(), 1u);
    TBXMessage& m = *first[0].message;
    EXPECT_EQ(m.getServiceName(), TBXMetaSearchService::kServiceName);
    EXPECT_EQ(m.getCommand(), TBXMetaSearchService::MS_CMD_QUERY);
    auto* c = dynamic_cast<TBXMetaSearchQueryChunk*>(m.getChunk("TBXMetaSearchQueryChunk"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getId(), id);
    EXPECT_EQ(c->getClassSet(), kClass);
    ASSERT_EQ(c->getParts().size(), 1u);
    // The sent value is upper-cased: "song" becomes "SONG".
    EXPECT_EQ(c->getParts()[0].value, L"SONG");
  }
  // After 10 s, still inside the 25 s, the tick sends the query again.
  clock.advance(10);
  service->handleTimer(nullptr);
  std::vector<Taken> again = sent();
  ASSERT_EQ(again.size(), 1u) << "sent again, from the service's own copy";
  auto* c = dynamic_cast<TBXMetaSearchQueryChunk*>(again[0].message->getChunk("TBXMetaSearchQueryChunk"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getParts()[0].value, L"SONG");
  EXPECT_NE(service->getXMLInfoString().find("<nbrpending>1</nbrpending>"), std::string::npos);

  // Results from the network reach the listener at the target only.
  auto passing = resultsFor(id, 2);
  // The same results message is handed over twice. When this node is not the target, nothing
  // reaches the listener; as the target, both results are delivered.
  bool isTarget = false;
  EXPECT_TRUE(service->handleMessage(*passing, isTarget));
  EXPECT_EQ(l.count(), 0u);
  isTarget = true;
  EXPECT_TRUE(service->handleMessage(*passing, isTarget));
  EXPECT_EQ(l.count(), 2u);

  // At 26 s the 25 s timeout has passed. The tick sends nothing and ends the listener once, and
  // results arriving afterwards are dropped.
  clock.advance(16);  // 26 s after the start
  service->handleTimer(nullptr);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(l.ends.load(), 1);
  auto late = resultsFor(id, 3);
  EXPECT_TRUE(service->handleMessage(*late, isTarget));
  EXPECT_EQ(l.count(), 2u) << "late results are dropped";
}

TEST_F(MetaSearchTest, ADuplicateQueryIdIsRefusedAndTheFirstSearchRuns) {
  RecordingListener& first = newListener();
  RecordingListener& second = newListener();
  const TBXMSQuery q = titleQuery(L"a");
  ASSERT_TRUE(service->search(q, &first, 60, false, true));
  // A second search under the same query id is refused, and its listener is never ended. Results
  // then go only to the first listener.
  EXPECT_FALSE(service->search(q, &second, 60, false, true));
  EXPECT_EQ(second.ends.load(), 0);
  EXPECT_EQ(first.ends.load(), 0);
  auto results = resultsFor(q.getId(), 1);
  bool isTarget = true;
  service->handleMessage(*results, isTarget);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  // Cancel ends the first listener. A second cancel of the same id ends nothing more.
  service->cancel(q.getId());
  EXPECT_EQ(first.ends.load(), 1);
  service->cancel(q.getId());
  EXPECT_EQ(first.ends.load(), 1) << "ended once";
  // Another search under that id, this time with no listener, is refused as well.
  EXPECT_FALSE(service->search(q, nullptr, 60, false, true));
}

TEST_F(MetaSearchTest, AQueryFromTheNetworkTurnsBackWithResultsAndPassesOnceSeen) {
  const TBXOBJID requester = idOf(2, 0xB2);
  put(idOf(1), L"<TITLE>jazz one</TITLE>", peer);
  put(idOf(2), L"<TITLE>jazz two</TITLE>", peer);
  // idOf(3) matches but belongs to the requester, so of the three jazz objects only two are sent
  // back.
  put(idOf(3), L"<TITLE>jazz mine</TITLE>", requester);  // the requester's own: never sent back
  const TBXMSQuery q = titleQuery(L"jazz");

  auto m = queryFrom(requester, q);
  bool isTarget = false;
  // This node is not the target, yet it turns the message into results aimed at the requester.
  // isTarget stays false, and one request is counted.
  ASSERT_TRUE(service->handleMessage(*m, isTarget));
  EXPECT_EQ(m->getCommand(), TBXMetaSearchService::MS_CMD_RESULTS);
  EXPECT_FALSE(isTarget);
  EXPECT_EQ(m->getTarget(), requester);
  auto* r = resultsOf(*m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getId(), q.getId());
  EXPECT_EQ(r->nbrItems(), 2u);
  EXPECT_EQ(r->getResults().count(idOf(3)), 0u);
  EXPECT_EQ(service->getNbrRequests(), 1u);

  // Another copy of the same query passes unchanged, at a passing node and at its target.
  for (bool target : {false, true}) {
    auto copy = queryFrom(requester, q);
    bool t = target;
    ASSERT_TRUE(service->handleMessage(*copy, t));
    EXPECT_EQ(t, target);
    EXPECT_EQ(copy->getCommand(), TBXMetaSearchService::MS_CMD_QUERY);
    EXPECT_EQ(resultsOf(*copy), nullptr);
  }
  EXPECT_EQ(service->getNbrRequests(), 1u);

  // Nothing found: the query goes on (an empty results chunk rides along).
  const TBXMSQuery none = titleQuery(L"polka");
  auto n = queryFrom(requester, none);
  isTarget = false;
  ASSERT_TRUE(service->handleMessage(*n, isTarget));
  EXPECT_FALSE(isTarget);
  EXPECT_EQ(n->getCommand(), TBXMetaSearchService::MS_CMD_QUERY);
  ASSERT_NE(resultsOf(*n), nullptr);
  EXPECT_EQ(resultsOf(*n)->nbrItems(), 0u);

  // A query id is forgotten 1200 s after it was seen, and scanned again.
  clock.advance(1201);
  service->handleTimer(nullptr);
  auto later = queryFrom(requester, q);
  isTarget = false;
  service->handleMessage(*later, isTarget);
  EXPECT_EQ(later->getCommand(), TBXMetaSearchService::MS_CMD_RESULTS);
  EXPECT_EQ(service->getNbrRequests(), 3u);

  // A query message without its query ends here.
  auto bare = std::make_unique<TBXMessage>(clock);
  bare->setDefaults();
  bare->setCommand(TBXMetaSearchService::MS_CMD_QUERY);
  isTarget = false;
  // With no query chunk the message goes no further, so isTarget is set.
  EXPECT_TRUE(service->handleMessage(*bare, isTarget));
  EXPECT_TRUE(isTarget);
}

TEST_F(MetaSearchTest, TheOriginatorDoesNotScanItsOwnQueryAgain) {
  put(idOf(1), L"<TITLE>tune</TITLE>", peer);
  RecordingListener& l = newListener();
  const TBXMSQuery q = titleQuery(L"tune");
  // A network search scans this node first and finds the one peer object. When the query later
  // comes back with this node as the requester, it stays a query and is not counted.
  ASSERT_TRUE(service->search(q, &l, 60, false, true));
  EXPECT_EQ(l.count(), 1u);
  auto back = queryFrom(self(), q);
  bool isTarget = false;
  service->handleMessage(*back, isTarget);
  EXPECT_EQ(back->getCommand(), TBXMetaSearchService::MS_CMD_QUERY);
  EXPECT_EQ(service->getNbrRequests(), 0u);
}

TEST_F(MetaSearchTest, AtMostThreeHundredResultsPerNodeExceptForLocalOnlySearches) {
  for (uint32_t i = 0; i < 350; ++i) put(idOf(i), L"<TITLE>many</TITLE>", peer);
  auto m = queryFrom(idOf(3, 0xC3), titleQuery(L"many"));
  bool isTarget = false;
  // An incoming query with 350 matches returns 300 in its results. This node's own network search
  // is capped the same way, while a local-only search delivers all 350.
  service->handleMessage(*m, isTarget);
  EXPECT_EQ(resultsOf(*m)->nbrItems(), 300u);

  RecordingListener& network = newListener();
  RecordingListener& local = newListener();
  service->search(titleQuery(L"many"), &network, 60, false, true);
  EXPECT_EQ(network.count(), 300u);
  service->search(titleQuery(L"many"), &local, 60, false, false);
  EXPECT_EQ(local.count(), 350u);
}

TEST_F(MetaSearchTest, AListenerThatRefusesEndsTheSearch) {
  for (uint32_t i = 0; i < 5; ++i) put(idOf(i), L"<TITLE>x</TITLE>", peer);
  RecordingListener& l = newListener();
  l.acceptUpTo = 2;
  const TBXMSQuery q = titleQuery(L"x");
  // The local scan finds five, the listener stops after two, and the search ends without being
  // sent to the network.
  EXPECT_TRUE(service->search(q, &l, 60, false, true));
  EXPECT_EQ(l.count(), 2u);
  EXPECT_EQ(l.ends.load(), 1);
  EXPECT_TRUE(sent().empty());

  RecordingListener& net = newListener();
  net.acceptUpTo = 1;
  const TBXMSQuery q2 = titleQuery(L"nothing here");
  // Nothing matches locally, so all three results come from the network. The listener refuses
  // after the first, which ends the search and leaves no pending entry.
  ASSERT_TRUE(service->search(q2, &net, 60, false, true));
  auto results = resultsFor(q2.getId(), 3);
  bool isTarget = true;
  service->handleMessage(*results, isTarget);
  EXPECT_EQ(net.count(), 1u);
  EXPECT_EQ(net.ends.load(), 1);
  EXPECT_NE(service->getXMLInfoString().find("<nbrpending>0</nbrpending>"), std::string::npos);
}

TEST_F(MetaSearchTest, TheInfoCacheIsKeyedByIdAndVersion) {
  TBXTestSearchObject* o = put(idOf(1), L"<TITLE>first</TITLE>", peer, 1);
  RecordingListener& a = newListener();
  // The first search reads the info through the extracter; calls records the count after that
  // read.
  service->search(titleQuery(L"first"), &a, 60, false, false);
  EXPECT_EQ(a.count(), 1u);
  const int calls = Extracter::infoCalls.load();

  // Same version: the cached text answers, the extracter is not asked.
  o->info = L"<TITLE>second</TITLE>";
  RecordingListener& b = newListener();
  RecordingListener& c = newListener();
  service->search(titleQuery(L"first"), &b, 60, false, false);
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(Extracter::infoCalls.load(), calls);

  // A new version is a new key: the new text is read.
  o->setVersion(2);
  service->search(titleQuery(L"second"), &c, 60, false, false);
  EXPECT_EQ(c.count(), 1u);
  EXPECT_EQ(Extracter::infoCalls.load(), calls + 1);
  EXPECT_EQ(service->infoCacheSize(), 2u);

  // Without a class set no extracter is found: only cached objects, no class name.
  RecordingListener& any = newListener();
  // With no class set, only cached text is searched and results carry an empty class name. idOf(2)
  // was stored but never described, so it is not found and the count stays at 1.
  TBXMSQuery q;
  q.addPart(L"title", TBXMSQuery::OP_CONTAINS, L"second");
  service->search(q, &any, 60, false, false);
  ASSERT_EQ(any.count(), 1u);
  EXPECT_EQ(any.classNames[0], "");
  put(idOf(2), L"<TITLE>second too</TITLE>", peer);
  RecordingListener& any2 = newListener();
  service->search(q, &any2, 60, false, false);
  EXPECT_EQ(any2.count(), 1u) << "an object never described is not found without a class";
}

TEST_F(MetaSearchTest, FinishWaitsForADeliveryAndEndsEverySearchOnce) {
  // Blocks in addResults until released; end() notes whether a delivery was still running.
  class SlowListener : public RecordingListener {
   public:
    // addResults marks itself inside, wakes the test, then blocks until released. end() records an
    // overlap if it runs while a delivery is blocked.
    bool addResults(const TBXOBJID& id, const std::string& c, const std::wstring& n,
                    const std::wstring& i) override {
      inside = true;
      std::unique_lock<std::mutex> g(gate);
      cv.notify_all();
      cv.wait(g, [&] { return released; });
      inside = false;
      return RecordingListener::addResults(id, c, n, i);
    }
    void end() override {
      if (inside) overlapped = true;
      RecordingListener::end();
    }
    std::mutex gate;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> inside{false}, overlapped{false};
  };
  SlowListener l;
  const TBXMSQuery q = titleQuery(L"slow");
  ASSERT_TRUE(service->search(q, &l, 60, false, true));
  // One thread delivers a result as the target and blocks in the listener. The test waits up to 30
  // s for it to be inside.
  std::thread delivering([&] {
    auto results = resultsFor(q.getId(), 1);
    bool isTarget = true;
    service->handleMessage(*results, isTarget);
  });
  {
    std::unique_lock<std::mutex> g(l.gate);
    ASSERT_TRUE(l.cv.wait_for(g, std::chrono::seconds(30), [&] { return l.inside.load(); }));
  }
  std::atomic<bool> finished{false};
  // finish() runs on a second thread while the delivery is blocked. Releasing the gate then lets
  // both threads complete.
  std::thread finishing([&] {
    service->finish();
    finished = true;
  });
  {
    std::lock_guard<std::mutex> g(l.gate);
    l.released = true;
  }
  l.cv.notify_all();
  delivering.join();
  finishing.join();
  // finish() returned, end() came once and never during the delivery, and no search can start
  // after finish().
  EXPECT_TRUE(finished);
  EXPECT_FALSE(l.overlapped) << "end() never overlaps a delivery";
  EXPECT_EQ(l.ends.load(), 1);
  RecordingListener& after = newListener();
  EXPECT_FALSE(service->search(titleQuery(L"y"), &after, 60, false, true));
}

TEST_F(MetaSearchTest, UnknownCommandsAreLoggedAndPeerTextIsEscaped) {
  LogCapture log;
  TBXMessage m(clock);
  m.setDefaults();
  // Command 7 is not a search command. It is logged at notice level, and isTarget stays true.
  m.setCommand(7);
  bool isTarget = true;
  EXPECT_TRUE(service->handleMessage(m, isTarget));
  EXPECT_TRUE(isTarget);
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXMetaSearchService: Unknown command (7)."));

  // The newline in the query value reaches the log upper-cased and escaped as \x0A, never as a raw
  // line break.
  TBXMSQuery q = titleQuery(std::wstring(L"evil\nline"));
  auto msg = queryFrom(idOf(9, 0x99), q);
  service->handleMessage(*msg, isTarget);
  EXPECT_TRUE(log.contains("EVIL\\x0ALINE"));
  EXPECT_FALSE(log.contains("EVIL\nLINE"));
}

TEST_F(MetaSearchTest, TheTagReaderIsTheService) {
  // The value between <size> and </size> is returned; with the tags in reverse order the result is
  // empty.
  EXPECT_EQ(TBXMetaSearchService::getTagFromMetadataString(L"size", L"<size>42</size>"), L"42");
  EXPECT_EQ(TBXMetaSearchService::getTagFromMetadataString(L"size", L"</size>42<size>"), L"");
}

}  // namespace
