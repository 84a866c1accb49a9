/*
 * Tests for two things: the rating entry's text form, and the shared-document service on one
 * started node. A rating turns into a user id and a tagged text with getData, and is read back
 * from a stored entry. The fixture builds update messages for one document id and passes them to
 * handleMessage, either as the target or as a node the message only passes through. It then reads
 * the stored document back through getSharedDocContent.
 */
#include "SharedDoc/shareddoc.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message.h"
#include "objectstore.h"
#include "support/storeobjects.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "tamberixnode.h"

namespace {

// Wraps a text as a stored entry from "alice", the form the rating constructor reads back. The
// entry's id stays default.
TBXSharedDocumentEntry stored(const std::wstring& data) {
  TBXSharedDocumentEntry e;
  e.userId = L"alice";
  e.data = data;
  return e;
}

}  // namespace

TEST(FileRating, DataTextAndBack) {
  TBXFileShareFileRatingEntry r;
  r.userId = L"alice";
  r.grade = 4;
  r.comment = L"nice";
  const auto [userId, data] = r.getData();
  EXPECT_EQ(userId, L"alice");
  EXPECT_EQ(data, L"<grade>4</grade><comment>nice</comment>");

  TBXFileShareFileRatingEntry back(stored(data));
  EXPECT_EQ(back.userId, L"alice");
  EXPECT_EQ(back.grade, 4u);
  EXPECT_EQ(back.comment, L"nice");
}

// The grade is left at its default. A grade of zero gives an empty user id and an empty text, even
// when a user and a comment are set.
TEST(FileRating, GradeZeroIsNoRating) {
  TBXFileShareFileRatingEntry r;
  r.userId = L"alice";
  r.comment = L"text";
  const auto [userId, data] = r.getData();
  EXPECT_TRUE(userId.empty());
  EXPECT_TRUE(data.empty());
  // A document refuses what such an entry produces.
  TBXSharedDocumentUpdateChunk c;
  c.setUserId(userId);
  c.setData(data);
  TBXSharedDocumentDirectoryObject doc;
  // A chunk with an empty user id is refused, so update returns false and the document keeps no
  // entry.
  EXPECT_FALSE(doc.update(TBXOBJID(), &c));
  EXPECT_EQ(doc.size(), 0u);
}

TEST(FileRating, ReadingBackStoredTexts) {
  const struct {
    const wchar_t* data;
    uint32_t grade;
    const wchar_t* comment;
  } rows[] = {
      {L"<grade>4</grade>", 4, L""},                       // no comment
      {L"<comment>c</comment>", 0, L"c"},                  // no grade
      {L"<grade>3</grade></comment>x<comment>tail", 3, L"tail"},  // closing tag first: to the end
      {L"<grade> 7 stars</grade>", 7, L""},
      {L"<grade>-2</grade>", 0, L""},                      // not a number
      {L"<grade>99999999999</grade>", 0, L""},             // beyond 32 bits
      {L"<grade>5</grade><comment>a<b</comment><comment>2nd</comment>", 5, L"a<b"},
      {L"", 0, L""},
  };
  // Each row pairs a stored text with the grade and comment it must read back as. Text after a
  // number such as " 7 stars" still gives 7. A negative grade, or one too large for 32 bits, reads
  // as 0. Only the first comment counts, and "a<b" is kept whole.
  for (const auto& r : rows) {
    TBXFileShareFileRatingEntry e(stored(r.data));
    // Prints the failing row's text, because the loop gives no other way to tell rows apart.
    EXPECT_EQ(e.grade, r.grade) << testing::PrintToString(std::wstring(r.data));
    EXPECT_EQ(e.comment, r.comment) << testing::PrintToString(std::wstring(r.data));
  }
}

namespace {

using tbxtest::LogCapture;
using Doc = TBXSharedDocumentDirectoryObject;
using Service = TBXSharedDocumentService;

using tbxtest::idOfByte;

class SharedDocService : public tbxtest::NodeFixture {
 protected:
  void start(bool joined) {
    withoutSendThreads();
    setup.options.startJoined = joined;
    startNode(true);
    // A short fetch wait: a lone node has nobody to fetch from.
    service = std::make_unique<Service>(*node, 1);
  }
  // The service is destroyed before the node, because it was built on a reference to `*node`.
  ~SharedDocService() override {
    if (node) node->shutdown();
    service.reset();
    node.reset();
  }

  // An update of `userId` for the document, as `sender` sent it (Null: written here).
  std::unique_ptr<TBXMessage> update(const TBXOBJID& sender, const std::wstring& userId,
                                     const std::wstring& data, uint32_t command = Service::SD_CMD_UPDATE) {
    auto m = std::make_unique<TBXMessage>(clock);
    m->setDefaults();
    m->setServiceName(Service::kServiceName);
    m->setCommand(command);
    m->setTarget(documentId);
    // A non-null sender becomes a back-trace entry. With no entry, the update counts as written on
    // this node.
    if (!sender.isNull()) m->addBackTrace(sender, idOfByte(0x55));
    auto c = std::make_unique<TBXSharedDocumentUpdateChunk>();
    c->setUserId(userId);
    c->setData(data);
    m->addChunk(std::move(c));
    return m;
  }

  bool handle(TBXMessage& m, bool isTarget) { return service->handleMessage(m, isTarget); }

  std::vector<TBXSharedDocumentEntry> content() {
    std::vector<TBXSharedDocumentEntry> out;
    // Waits 1 for the content and expects success. The entries are appended to `out`.
    EXPECT_TRUE(service->getSharedDocContent(documentId, out, 1));
    return out;
  }

  const TBXOBJID documentId = idOfByte(0xD0);
  std::unique_ptr<Service> service;
};

TEST_F(SharedDocService, AnUpdateIsAppliedWhereItIsWrittenAndAtItsTarget) {
  start(true);
  EXPECT_EQ(service->getXMLInfoString(), "");
  EXPECT_EQ(node->getHandlerFor(Service::kServiceName), service.get());

  // Written here: no copy can be fetched, so the document is made and stored.
  auto first = update(TBXOBJID::Null, L"alice", L"<grade>4</grade><comment>nice</comment>");
  // `isTarget` is false here, but with no back trace the update is still applied. The document is
  // created, marked for republishing, and local to this node.
  EXPECT_TRUE(handle(*first, false));
  {
    TBXDirectoryObjectPtr held = store().get(documentId);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->getRepublish());
    EXPECT_TRUE(held->isLocal(self()));
  }
  // Two other writers reach the target; a copy only passing through is left alone.
  const TBXOBJID bob = idOfByte(0xB0), carol = idOfByte(0xC0), dave = idOfByte(0xDA);
  auto second = update(bob, L"bob", L"<grade>2</grade><comment>meh</comment>");
  EXPECT_TRUE(handle(*second, true));
  auto third = update(carol, L"carol", L"<grade>5</grade><comment>top</comment>");
  EXPECT_TRUE(handle(*third, true));
  auto passing = update(dave, L"dave", L"<grade>1</grade>");
  // Dave's copy is only passing through. It is accepted, but not stored, so the count below stays
  // 3.
  EXPECT_TRUE(handle(*passing, false));

  std::vector<TBXSharedDocumentEntry> entries = content();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::wstring, TBXFileShareFileRatingEntry> ratings;
  for (const auto& e : entries) ratings.emplace(e.userId, TBXFileShareFileRatingEntry(e));
  EXPECT_EQ(ratings.at(L"alice").grade, 4u);
  EXPECT_EQ(ratings.at(L"bob").comment, L"meh");
  EXPECT_EQ(ratings.at(L"carol").grade, 5u);
  for (const auto& e : entries) {
    if (e.userId == L"bob") {
      // An entry's id comes from its writer: the back-trace sender for bob, and this node when
      // there is none.
      EXPECT_EQ(e.id, Doc::getOID(bob));
    }
    if (e.userId == L"alice") {
      EXPECT_EQ(e.id, Doc::getOID(self()));
    }
  }

  // The same writer and user again: rewritten, not added.
  auto again = update(bob, L"bob", L"<grade>3</grade><comment>better</comment>");
  // The same writer and user replace the earlier entry, so the count stays 3 and bob's comment
  // becomes "better".
  EXPECT_TRUE(handle(*again, true));
  entries = content();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<TBXSharedDocumentEntry> more = entries;
  EXPECT_TRUE(service->getSharedDocContent(documentId, more, 1));
  // Reading again into `more`, which already holds 3 entries, gives 3 + 3 = 6.
  EXPECT_EQ(more.size(), 6u) << "out is appended to, not cleared";
  for (const auto& e : entries) {
    if (e.userId == L"bob") {
      EXPECT_EQ(TBXFileShareFileRatingEntry(e).comment, L"better");
    }
  }
}

TEST_F(SharedDocService, RefusedAndIgnoredUpdatesChangeNothing) {
  start(true);
  LogCapture log;
  // No user id (what a grade-0 rating gives): refused, no document made.
  auto empty = update(TBXOBJID::Null, L"", L"");
  // handleMessage returns true even for a refused update. Only the store shows that nothing
  // happened.
  EXPECT_TRUE(handle(*empty, true));
  EXPECT_FALSE(store().isPresent(documentId));
  // An unknown command at its target is logged and changes nothing.
  auto unknown = update(idOfByte(0xB0), L"bob", L"x", 2);
  // Command 2 is neither SD_CMD_UPDATE nor known, so it is only logged.
  EXPECT_TRUE(handle(*unknown, true));
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXSharedDocumentService: Unknown command (2)."));
  EXPECT_FALSE(store().isPresent(documentId));
  // Without its chunk.
  TBXMessage bare(clock);
  bare.setDefaults();
  bare.setCommand(Service::SD_CMD_UPDATE);
  bare.setTarget(documentId);
  // handleMessage takes `isTarget` by reference, so it needs a named variable.
  bool isTarget = true;
  EXPECT_TRUE(service->handleMessage(bare, isTarget));
  EXPECT_FALSE(store().isPresent(documentId));

  // An id that names an object of another class is no document.
  auto other = pomTransactionPtrManager<TBXBaseDirectoryObject>::adopt(new TBXBaseDirectoryObject);
  other->setObjId(documentId);
  ASSERT_TRUE(store().add(other.get()));
  auto onOther = update(idOfByte(0xB0), L"bob", L"x");
  // A base object already holds this id, so the update fails. Reading the content also fails and
  // leaves `out` empty.
  EXPECT_FALSE(handle(*onOther, true));
  std::vector<TBXSharedDocumentEntry> out;
  EXPECT_FALSE(service->getSharedDocContent(documentId, out, 1));
  EXPECT_TRUE(out.empty());
}

TEST_F(SharedDocService, ReadingAMissingDocumentFailsAndAnEmptyOneSucceeds) {
  start(true);
  std::vector<TBXSharedDocumentEntry> out;
  // Nothing is stored under 0xEE, so the read fails.
  EXPECT_FALSE(service->getSharedDocContent(idOfByte(0xEE), out, 1));
  auto empty = pomTransactionPtrManager<Doc>::adopt(new Doc);
  empty->setObjId(documentId);
  ASSERT_TRUE(store().add(empty.get()));
  // A stored document with no entries reads as success with no entries.
  EXPECT_TRUE(service->getSharedDocContent(documentId, out, 1));
  EXPECT_TRUE(out.empty());
}

TEST_F(SharedDocService, WritingNeedsAJoinedNodeAndARating) {
  start(false);
  TBXFileShareFileRatingEntry rating;
  rating.userId = L"alice";
  rating.grade = 3;
  // The node was started unjoined, so updateSharedDoc refuses before anything is sent.
  EXPECT_FALSE(service->updateSharedDoc(documentId, rating)) << "not joined yet";
}

TEST_F(SharedDocService, AGradeZeroRatingIsNeverSent) {
  start(true);
  TBXFileShareFileRatingEntry none;
  none.userId = L"alice";
  // A grade-zero rating gives empty data, so updateSharedDoc returns false. The grade-3 rating
  // below succeeds.
  EXPECT_FALSE(service->updateSharedDoc(documentId, none));
  TBXFileShareFileRatingEntry rating;
  rating.userId = L"alice";
  rating.grade = 3;
  EXPECT_TRUE(service->updateSharedDoc(documentId, rating));
}

}  // namespace
