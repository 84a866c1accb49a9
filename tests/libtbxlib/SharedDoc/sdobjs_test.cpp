/*
 * Tests the shared document object, whose records are keyed by the writer's OID and each hold a
 * time, a user id and data. update() rewrites that writer's record for the same user or adds a new
 * one, up to 75 records, stamping the time from the injected clock. merge() keeps the newer time
 * for each record and adds new records only if all of them fit within 74. The tests also cover
 * reading records back through tbxReadDirectoryObject, the object store merging copies that share
 * an id, isLocal, locking across threads, escaped logging and dump output.
 */
#include "SharedDoc/sdobjs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "sha1id.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/logcapture.h"

using tbxtest::kSequenceId;

namespace {

using Doc = TBXSharedDocumentDirectoryObject;
using DocPtr = pomTransactionPtrManager<Doc>;

// Varies the first four bytes of kSequenceId, little-endian, so each writer number gets its own
// id.
TBXOBJID writer(uint32_t i) {
  TBXOBJID id = kSequenceId;
  for (int b = 0; b < 4; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

TBXSharedDocumentUpdateChunk chunk(const std::wstring& userId, const std::wstring& data) {
  TBXSharedDocumentUpdateChunk c;
  c.setUserId(userId);
  c.setData(data);
  return c;
}

// The document takes its time stamps from the given clock, so tests can fix it and advance it.
DocPtr newDoc(const TBXClock& clock) {
  auto d = DocPtr::adopt(new Doc);
  d->setClock(clock);
  d->setObjId(kSequenceId);
  return d;
}

// A document with `n` records, each from its own writer (numbered from `first`).
DocPtr docWith(const TBXClock& clock, uint32_t n, uint32_t first = 0) {
  // Each record comes from a separate writer, so none rewrites another and the version ends at n.
  DocPtr d = newDoc(clock);
  for (uint32_t i = 0; i < n; ++i) {
    auto c = chunk(L"user", L"<grade>1</grade>");
    d->update(writer(first + i), &c);
  }
  return d;
}

// Reads a record as the store's reader does (class name first).
TBXDirectoryObjectPtr decode(const std::vector<uint8_t>& bytes, const TBXClock& clock) {
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  return tbxReadDirectoryObject(s, clock);
}

// Writes a document record with `n` records by hand (the writer refuses more
// than the format carries).
std::vector<uint8_t> handRecord(uint32_t n, bool emptyUserId = false) {
  TBXOutputCDR out;
  TBXStream s(out);
  Doc d;
  d.setObjId(kSequenceId);
  // The base part goes through the base class's serial with the class name, so the reader
  // dispatches to the document. Then come the count and each record's key, time, user id and data.
  d.TBXBaseDirectoryObject::serial(s, "TBXSharedDocumentDirectoryObject");
  s.serial(n);
  for (uint32_t i = 0; i < n; ++i) {
    TBXOBJID key = Doc::getOID(writer(i));
    key.serial(s);
    uint32_t time = 1000 + i;
    s.serial(time);
    // With emptyUserId set, only the last record gets an empty user id, so the reader must refuse
    // a record that follows a good one.
    s.serial(std::wstring(emptyUserId && i == n - 1 ? L"" : L"u"));
    s.serial(std::wstring(L"d"));
  }
  return out.toVector();
}

std::string decodeError(const std::vector<uint8_t>& bytes) {
  try {
    decode(bytes, TBXClock::real());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // An empty string means the record decoded without throwing.
  return "";
}

}  // namespace

TEST(SharedDocument, DefaultsAndSenderKey) {
  Doc d;
  // A fresh document carries these fixed flags and aging, is publishable without a signature, and
  // holds no records.
  EXPECT_EQ(d.getFlags(), 28u);
  EXPECT_EQ(d.getAging(), 604800u);
  EXPECT_TRUE(d.isPublishable());
  EXPECT_FALSE(d.isSignatureRequired());
  EXPECT_EQ(d.size(), 0u);
  // A writer's key is the SHA-1 id of the fixed prefix followed by the writer id in upper-case
  // hex.
  EXPECT_EQ(Doc::getOID(kSequenceId),
            tbxSha1Id("/tamberix/shareddocument/1.0/000102030405060708090A0B0C0D0E0F10111213"));
}

TEST(SharedDocument, RecordRoundTrip) {
  TBXManualClock clock(1'700'000'000);
  DocPtr d = newDoc(clock);
  auto a = chunk(L"alice", L"<grade>4</grade><comment>nice</comment>");
  auto b = chunk(L"bob \U0001F600", L"");
  ASSERT_TRUE(d->update(writer(1), &a));
  // Five seconds later, so the two records carry the times 1'700'000'000 and 1'700'000'005.
  clock.advance(5);
  ASSERT_TRUE(d->update(writer(2), &b));
  EXPECT_EQ(d->getVersion(), 2u);

  const std::vector<uint8_t> bytes = tbxtest::encodeObject(*d);
  TBXDirectoryObjectPtr back = decode(bytes, clock);
  auto* doc = dynamic_cast<Doc*>(back.get());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->getVersion(), 2u);
  EXPECT_EQ(doc->getObjId(), kSequenceId);
  std::vector<TBXSharedDocumentEntry> entries;
  doc->appendEntries(entries);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    if (e.id == Doc::getOID(writer(1))) {
      EXPECT_EQ(e.userId, L"alice");
      EXPECT_EQ(e.data, L"<grade>4</grade><comment>nice</comment>");
      EXPECT_EQ(e.time, 1'700'000'000);
    } else {
      EXPECT_EQ(e.id, Doc::getOID(writer(2)));
      EXPECT_EQ(e.userId, L"bob \U0001F600");
      EXPECT_EQ(e.time, 1'700'000'005);
    }
  }
  // Re-encoding the decoded copy reproduces the bytes, and the sizes on the wire agree.
  EXPECT_EQ(tbxtest::encodeObject(*doc), bytes);
  EXPECT_EQ(doc->getSizeOnWire(), d->getSizeOnWire());

  // The record is what a node finds in the update chunk's wire form too.
  TBXSharedDocumentUpdateChunk c = chunk(L"u", L"d");
  TBXOutputCDR out;
  TBXStream s(out);
  c.serial(s);
  TBXMessage m;
  auto body = out.toVector();
  // The chunk's serial output decodes as a message body on its own.
  ASSERT_EQ(m.decodeChunks(body.data(), body.size()), 0);
  auto* read = static_cast<TBXSharedDocumentUpdateChunk*>(m.getChunk("TBXSharedDocumentUpdateChunk"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getUserId(), L"u");
  EXPECT_EQ(read->getData(), L"d");
}

TEST(SharedDocument, AnEmptyUserIdIsRefusedAndTheDocumentStaysReadable) {
  TBXManualClock clock;
  DocPtr d = docWith(clock, 1);
  auto empty = chunk(L"", L"<grade>3</grade>");
  // Both the empty user id and the null chunk are refused, without touching the records or the
  // version.
  EXPECT_FALSE(d->update(writer(9), &empty));
  EXPECT_FALSE(d->update(writer(9), nullptr));
  EXPECT_EQ(d->size(), 1u);
  EXPECT_EQ(d->getVersion(), 1u);
  EXPECT_NO_THROW(decode(tbxtest::encodeObject(*d), clock));
  // handRecord(2, true) leaves the second record's user id empty, and the reader refuses the whole
  // document.
  EXPECT_EQ(decodeError(handRecord(2, true)),
            "TBXSharedDocumentDirectoryObject::dataRecord::serial() userId is empty !");
}

TEST(SharedDocument, UpdatesRewriteTheirOwnRecordAndKeepWritersApart) {
  TBXManualClock clock(100);
  DocPtr d = newDoc(clock);
  auto first = chunk(L"u", L"one");
  auto second = chunk(L"u", L"two");
  auto other = chunk(L"v", L"three");
  d->update(writer(1), &first);
  clock.advance(10);
  d->update(writer(1), &second);
  // Same writer and same user, so the record is rewritten and takes the time 110 from the advanced
  // clock.
  EXPECT_EQ(d->size(), 1u);
  EXPECT_EQ(d->begin()->second.data, L"two");
  EXPECT_EQ(d->begin()->second.time, 110);
  d->update(writer(1), &other);  // another user of the same writer
  d->update(writer(2), &first);  // the same user at another writer
  // The writer key alone does not decide: a different user at writer 1 adds a record, and user u
  // at writer 2 adds another.
  EXPECT_EQ(d->size(), 3u);
  size_t ofWriter1 = 0;
  for (const auto& e : *d) ofWriter1 += e.first == Doc::getOID(writer(1));
  EXPECT_EQ(ofWriter1, 2u);
  // Four updates, including the rewrite, raise the version to 4.
  EXPECT_EQ(d->getVersion(), 4u);
}

TEST(SharedDocument, UpdatesStopAddingAtSeventyFiveRecords) {
  TBXManualClock clock;
  DocPtr d = docWith(clock, 74);
  EXPECT_EQ(d->getVersion(), 74u);
  auto c = chunk(L"user", L"new");
  EXPECT_TRUE(d->update(writer(1000), &c));  // the 75th
  EXPECT_EQ(d->size(), 75u);
  EXPECT_EQ(d->getVersion(), 75u);
  // The 76th update returns true yet adds nothing and keeps the version.
  EXPECT_TRUE(d->update(writer(1001), &c));  // dropped
  EXPECT_EQ(d->size(), 75u);
  EXPECT_EQ(d->getVersion(), 75u);
  auto rewrite = chunk(L"user", L"rewritten");
  EXPECT_TRUE(d->update(writer(3), &rewrite));  // rewritten in place, version kept
  // At 75 records even a rewrite leaves the version at 75, whereas below that count a rewrite
  // raises it.
  EXPECT_EQ(d->getVersion(), 75u);
  bool found = false;
  for (const auto& [key, r] : *d) found |= key == Doc::getOID(writer(3)) && r.data == L"rewritten";
  EXPECT_TRUE(found);
}

TEST(SharedDocument, MergeAddsAllNewRecordsOrNone) {
  TBXManualClock clock;
  const struct {
    uint32_t incoming;
    size_t after;
    uint64_t versionRaise;
  } rows[] = {{4, 74, 1}, {5, 70, 0}, {0, 70, 1}};
  // Traces: 70 stored plus 4 new makes 74 and raises the version. 5 new would make 75, past the
  // merge limit of 74, so none is added and the version stays. An empty copy adds nothing yet
  // still raises the version.
  for (const auto& r : rows) {
    DocPtr stored = docWith(clock, 70);
    // Writers numbered from 500 never collide with the stored writers 0 to 69.
    DocPtr arriving = docWith(clock, r.incoming, 500);
    const uint64_t before = stored->getVersion();
    EXPECT_TRUE(stored->merge(arriving.get()));
    EXPECT_EQ(stored->size(), r.after) << r.incoming << " new records";
    EXPECT_EQ(stored->getVersion(), before + r.versionRaise) << r.incoming << " new records";
  }
  // A copy identical to the stored one raises the version all the same.
  DocPtr stored = docWith(clock, 3);
  DocPtr same = docWith(clock, 3);
  EXPECT_TRUE(stored->merge(same.get()));
  EXPECT_EQ(stored->size(), 3u);
  // The same three records, so nothing changes except the version, which goes from 3 to 4.
  EXPECT_EQ(stored->getVersion(), 4u);
  EXPECT_TRUE(stored->merge(stored.get()));

  TBXOwnedDirectoryObject notADocument;
  EXPECT_FALSE(stored->merge(&notADocument));
  EXPECT_FALSE(stored->merge(nullptr));
  // Merging with itself raised the version to 5. A non-document or null source is refused and
  // leaves the version as it is.
  EXPECT_EQ(stored->getVersion(), 5u);
}

TEST(SharedDocument, InAMergeTheNewerRecordWins) {
  TBXManualClock clock(1000);
  DocPtr stored = newDoc(clock);
  DocPtr arriving = newDoc(clock);
  auto older = chunk(L"u", L"older");
  auto newer = chunk(L"u", L"newer");
  arriving->update(writer(1), &older);
  clock.advance(60);
  stored->update(writer(1), &newer);

  // The stored record's time is 1060 against the arriving copy's 1000, so the stored record stays.
  EXPECT_TRUE(stored->merge(arriving.get()));  // stale copy: kept as it is
  EXPECT_EQ(stored->begin()->second.data, L"newer");
  EXPECT_EQ(stored->begin()->second.time, 1060);

  EXPECT_TRUE(arriving->merge(stored.get()));  // newer copy arrives: taken
  EXPECT_EQ(arriving->begin()->second.data, L"newer");
  EXPECT_EQ(arriving->begin()->second.time, 1060);

  // The same time: the arriving copy's data.
  DocPtr tie = newDoc(clock);
  auto other = chunk(L"u", L"tie");
  tie->update(writer(1), &other);
  // tie was also written at 1060; with equal times, the arriving data replaces what is held.
  EXPECT_TRUE(arriving->merge(tie.get()));
  EXPECT_EQ(arriving->begin()->second.data, L"tie");
}

TEST(SharedDocument, MergingTakesBothDocumentsLocks) {
  TBXManualClock clock;
  // Updates (under the transaction lock, as the service makes them) and
  // merges from many threads at once leave every record in place.
  DocPtr a = newDoc(clock), b = newDoc(clock);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        auto c = chunk(L"u" + std::to_wstring(i % 5), L"x");
        // Odd writers update a and merge it into b, even writers the reverse, so each merge runs
        // while other threads lock or merge the same documents.
        pomTransactionPtrManager<Doc> h = w % 2 ? a : b;
        h.lock();
        h->update(writer(w), &c);
        h.unlock();
        (w % 2 ? b : a)->merge(h.get());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four writers with users u0 to u4 give 4 * 5 = 20 records, and all of them reach both documents
  // through the merges.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(b->size(), 20u);
}

TEST(SharedDocument, CopiesMeetingInAStoreMerge) {
  TBXManualClock clock(5000);
  const TBXOBJID self = writer(77);  // wrote nothing to the document
  TBXObjectStore store(self, clock);

  DocPtr first = newDoc(clock);
  auto a = chunk(L"alice", L"<grade>2</grade>");
  first->update(writer(1), &a);
  ASSERT_TRUE(store.add(first.get()));

  // A copy that went another way: bob's rating and an older one of alice's.
  DocPtr second = newDoc(clock);
  auto b = chunk(L"bob", L"<grade>5</grade>");
  auto stale = chunk(L"alice", L"<grade>1</grade>");
  // Alice's stale rating is stamped 4990 and bob's 5010, against the first copy's 5000.
  clock.advance(-10);
  second->update(writer(1), &stale);
  clock.advance(20);
  second->update(writer(2), &b);
  ASSERT_TRUE(store.add(second.get()));

  auto stored = store.get(kSequenceId);
  // Adding a second copy with the same id merges it into the copy already stored, which remains
  // the one returned.
  ASSERT_EQ(stored.get(), first.get()) << "the stored copy takes the other in";
  std::vector<TBXSharedDocumentEntry> entries;
  first->appendEntries(entries);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // Alice keeps the newer grade 2, stamped 5000, and bob's record is added.
    EXPECT_EQ(e.data, e.userId == L"alice" ? L"<grade>2</grade>" : L"<grade>5</grade>");
  }
  EXPECT_TRUE(first->isLocal(writer(2)));
  // isLocal follows the writers of records, not the store's own id.
  EXPECT_FALSE(first->isLocal(self));
}

TEST(SharedDocument, TheRecordFormatCarriesAThousandRecords) {
  TBXManualClock clock;
  TBXDirectoryObjectPtr back = decode(handRecord(1000), clock);
  ASSERT_TRUE(back);
  EXPECT_EQ(dynamic_cast<Doc*>(back.get())->size(), 1000u);
  // Past 1000 records the document's own limit throws; at 5001 the stream's map limit throws
  // first.
  EXPECT_EQ(decodeError(handRecord(1001)), "TBXSharedDocumentDirectoryObject::serial() too much items !");
  EXPECT_EQ(decodeError(handRecord(5001)), "TBXStream::serialSTLmap() Map too big !");

  // Merging such a copy adds nothing: a merge never goes past 74 records.
  auto more = DocPtr::adopt(new Doc);
  // The 1000 records exceed what a merge may hold, so all of them are turned away.
  more->merge(back.get());
  EXPECT_EQ(more->size(), 0u);
}

TEST(SharedDocument, IsLocalOnEveryWriterOnly) {
  TBXManualClock clock;
  DocPtr d = docWith(clock, 2);
  EXPECT_TRUE(d->isLocal(writer(0)));
  EXPECT_TRUE(d->isLocal(writer(1)));
  EXPECT_TRUE(d->isLocal(writer(1)));  // from the cache
  EXPECT_FALSE(d->isLocal(writer(2)));
  DocPtr other = docWith(clock, 1, 2);
  EXPECT_TRUE(other->isLocal(writer(2)));
  // The other document's record does not make writer 2 local to d.
  EXPECT_FALSE(d->isLocal(writer(2)));
}

TEST(SharedDocument, MergeLogsPeerTextEscaped) {
  tbxtest::LogCapture log;
  TBXManualClock clock;
  DocPtr stored = newDoc(clock);
  DocPtr arriving = newDoc(clock);
  auto c = chunk(L"u\nX", L"d\x1b");
  arriving->update(writer(1), &c);
  stored->merge(arriving.get());
  EXPECT_TRUE(log.has(LM_DEBUG, "TBXSharedDocumentDirectoryObject: Inserted new: " +
                                    Doc::getOID(writer(1)).toString() + " - u\\x0AX:d\\x1B"));
  EXPECT_TRUE(log.has(LM_DEBUG, "TBXSharedDocumentDirectoryObject: Merged"));
}

TEST(SharedDocument, Dump) {
  TBXManualClock clock(42);
  DocPtr d = newDoc(clock);
  auto c = chunk(L"alice", L"<grade>2</grade>");
  d->update(writer(1), &c);
  std::ostringstream os;
  d->dump(os);
  // Each record dumps under its writer key as OWNER, followed by its time, user id and data.
  EXPECT_NE(os.str().find("OWNER:" + Doc::getOID(writer(1)).toString() +
                          "\nTime:42 Key:alice data:<grade>2</grade>\n"),
            std::string::npos)
      << os.str();
}
