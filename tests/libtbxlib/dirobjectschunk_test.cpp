/*
 * Tests for the directory-objects chunk, covering how it travels inside a message and lands in an
 * object store. Helpers build message bodies in two ways: by serialising a real message that holds
 * the chunk, or by writing the chunk header, count and marked records by hand. Hand-made bodies
 * let tests set a count that disagrees with the records or insert records of unknown classes. Each
 * body is decoded with decodeChunks and the chunk is taken back by class name. Tests then check
 * object ids, the updateStore results, raw objects and their forwarding, the count limit,
 * validation failures, and the reference counts the chunk holds.
 */
#include "dirobjectschunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cdr.h"
#include "dirobjects.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "stream.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testutil.h"
#include "syschunk.h"

using tbxtest::idOfByte;
using tbxtest::LogCapture;
using tbxtest::makeServed;
using tbxtest::makeStored;

namespace {

// The store's own id; the store is built with it and refuses any object carrying it, as the last
// case of the unpublishable test shows.
const TBXOBJID kLocal = idOfByte(0x4C);

// Built on first call and shared by every test, so signed objects in different tests use the same
// key.
const TBXRSAPair& keyA() {
  static const auto pair = tbxtest::fixtureKeyPair(1024);
  return *pair;
}

// The check is EXPECT rather than ASSERT, so a failed serial still returns whatever bytes were
// written.
std::vector<uint8_t> bodyOf(TBXMessage& message) {
  TBXOutputCDR out;
  TBXStream s(out);
  EXPECT_TRUE(message.serial(s));
  return out.toVector();
}

// The body of a message holding only this chunk (the message takes a chunk
// made on the heap; the objects stay referenced by the caller's handles).
std::vector<uint8_t> bodyWith(const std::vector<TBXBaseDirectoryObject*>& objects) {
  TBXMessage message;
  auto* chunk = new TBXDirectoryObjectsChunk;
  for (auto* o : objects) chunk->addObj(o);
  message.addChunk(chunk);
  return bodyOf(message);
}

// Yields null when the message has no chunk under that name, for example after decodeChunks
// refused the body.
TBXDirectoryObjectsChunk* chunkOf(const TBXMessage& message) {
  return dynamic_cast<TBXDirectoryObjectsChunk*>(message.getChunk("TBXDirectoryObjectsChunk"));
}

// Appends the record of an object of a class this node does not know: a base
// part under `className`, then class bytes.
void foreignRecord(TBXOutputCDR& out, const std::string& className, const TBXOBJID& id,
                   const std::string& classBytes) {
  TBXStream s(out);
  std::string name = className;
  s.serial(name);
  TBXOBJID copy = id;
  copy.serial(s);
  // Version 4 is what the raw-object test reads back from getVersion. Both length fields are zero
  // and no key or signature bytes follow them.
  uint64_t version = 4;
  uint32_t flags = DOFLAG_PERSISTENT, keyLength = 0, sigLength = 0;
  s.serial(version).serial(flags).serial(keyLength).serial(sigLength);
  // Class bytes are appended raw, with no length prefix, straight after the base part.
  out.writeBytes(classBytes.data(), classBytes.size());
}

using RecordWriter = std::function<void(TBXOutputCDR&)>;

// A chunk body written by hand: the chunk header, a count, and the records,
// each after a marker, encoded where they land.
std::vector<uint8_t> handMadeBody(uint32_t count, const std::vector<RecordWriter>& records) {
  TBXOutputCDR out;
  TBXStream s(out);
  out.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
  s.serial(std::string("TBXDirectoryObjectsChunk"));
  // The count is written separately from the record list, so a test can make the two disagree.
  s.serial(count);
  for (const auto& write : records) {
    // The same marker begins both the chunk header and every record.
    out.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
    write(out);
  }
  return out.toVector();
}

RecordWriter foreign(const std::string& className, const TBXOBJID& id,
                     const std::string& classBytes) {
  // Captures by value, so the writer stays usable after the caller's strings are gone.
  return [=](TBXOutputCDR& out) { foreignRecord(out, className, id, classBytes); };
}

RecordWriter recordOf(TBXBaseDirectoryObject* object) {
  // Captures only the pointer, so the object must outlive every call of the writer.
  return [object](TBXOutputCDR& out) {
    TBXStream s(out);
    object->serial(s);
  };
}

}  // namespace

TEST(DirectoryObjectsChunk, CarriesObjectsIntoTheStore) {
  auto plain = makeStored(idOfByte(1), 3, "text one");
  auto signedOne = makeStored(idOfByte(2), 7, "text two", &keyA());
  auto served = makeServed(idOfByte(3), 2, idOfByte(0x33), &keyA());
  const std::vector<uint8_t> body = bodyWith({plain.get(), signedOne.get(), served.get()});

  TBXMessage received;
  ASSERT_EQ(received.decodeChunks(body.data(), body.size()), 0);
  TBXDirectoryObjectsChunk* chunk = chunkOf(received);
  ASSERT_NE(chunk, nullptr);
  ASSERT_EQ(chunk->getNbrObjs(), 3u);
  std::vector<TBXOBJID> ids;
  // Only indexes 0 to 2 are valid; getID(3) past the end gives TBXOBJID::Null rather than failing.
  for (uint32_t i = 0; i < 3; ++i) ids.push_back(chunk->getID(i));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<TBXOBJID>{idOfByte(1), idOfByte(2), idOfByte(3)}));
  EXPECT_EQ(chunk->getID(3), TBXOBJID::Null);

  // The store takes this manual clock, and the objects it stores refer to the same clock instance.
  TBXManualClock clock(1'700'000'000);
  TBXObjectStore store(kLocal, clock);
  EXPECT_EQ(chunk->updateStore(store, true), 3);
  auto copy = store.get(idOfByte(2));
  ASSERT_TRUE(copy);
  auto* text = dynamic_cast<TBXTestStoredObject*>(copy.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->getText(), "text two");
  EXPECT_EQ(text->getVersion(), 7u);
  EXPECT_EQ(&text->getClock(), &clock) << "stored objects age on the node's clock";
  EXPECT_EQ(text->getLastSeenAliveTime(), clock.now());
  EXPECT_EQ(dynamic_cast<TBXShortCutDirectoryObject*>(store.get(idOfByte(3)).get())->getServerId(),
            idOfByte(0x33));

  // Objects the store took outlive the message; the others go with it.
  const long before = tbxtest::liveStoreObjects.load();
  // Re-offering the same versions counts all three again. Removing the chunk frees nothing,
  // because the store still holds every object.
  EXPECT_EQ(chunk->updateStore(store, true), 3) << "same versions count as accepted";
  received.removeChunk("TBXDirectoryObjectsChunk");
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), before);
  EXPECT_EQ(store.getNbrObjects(), 3u);
}

TEST(DirectoryObjectsChunk, UnknownClassesTravelOnAsRawObjects) {
  // The explicit length 12 keeps the string at exactly 12 bytes: eight escaped bytes plus "tail".
  const std::string classBytes("\x01\x02\x03\x04\x05\x06\x07\x08tail", 12);
  const RecordWriter record = foreign("TBXFutureDirectoryObject", idOfByte(5), classBytes);
  // A chunk class name in place of a directory-object class is kept raw too.
  const std::vector<uint8_t> body =
      handMadeBody(2, {record, foreign("TBXAuthChunk", idOfByte(6), std::string(8, 'z'))});

  TBXMessage received;
  ASSERT_EQ(received.decodeChunks(body.data(), body.size()), 0);
  TBXDirectoryObjectsChunk* chunk = chunkOf(received);
  ASSERT_NE(chunk, nullptr);
  ASSERT_EQ(chunk->getNbrObjs(), 2u);
  TBXObjectStore store(kLocal);
  EXPECT_EQ(chunk->updateStore(store, true), 2);
  auto stored = store.get(idOfByte(5));
  auto* raw = dynamic_cast<TBXRawDirectoryObject*>(stored.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->getRawClassName(), "TBXFutureDirectoryObject");
  // The version comes from the base part that foreignRecord wrote.
  EXPECT_EQ(raw->getVersion(), 4u);
  EXPECT_EQ(dynamic_cast<TBXRawDirectoryObject*>(store.get(idOfByte(6)).get())->getRawClassName(),
            "TBXAuthChunk");

  // Forwarded: the same record leaves this node.
  TBXMessage forwarded;
  auto* out = new TBXDirectoryObjectsChunk;
  // The chunk takes its own reference to the raw object the store holds.
  out->addObj(raw);
  forwarded.addChunk(out);
  const std::vector<uint8_t> again = bodyOf(forwarded);
  const std::vector<uint8_t> expected = handMadeBody(1, {record});
  // Re-serialising the raw object must reproduce the hand-written record byte for byte, with a
  // count of 1.
  EXPECT_EQ(tbxtest::hex(again), tbxtest::hex(expected));
}

TEST(DirectoryObjectsChunk, CountLimit) {
  auto one = makeStored(idOfByte(1), 1);

  struct Case {
    uint32_t count;
    int result;
    uint32_t objects;
  };
  // 32000 is accepted and 32001 is refused with -1 and no chunk. A count of 3 with a single record
  // still decodes one object, because the body ends after that record.
  for (const Case& c : {Case{32000, 0, 1}, Case{32001, -1, 0}, Case{3, 0, 1}}) {
    SCOPED_TRACE(c.count);
    const std::vector<uint8_t> body = handMadeBody(c.count, {recordOf(one.get())});
    LogCapture log;
    TBXMessage received;
    EXPECT_EQ(received.decodeChunks(body.data(), body.size()), c.result);
    TBXDirectoryObjectsChunk* chunk = chunkOf(received);
    // On refusal there may be no chunk at all, which is read as zero objects.
    EXPECT_EQ(chunk ? chunk->getNbrObjs() : 0u, c.objects);
    if (c.result != 0) {
      EXPECT_TRUE(log.contains("TBXDirectoryObjectsChunk: invalid len => corrupted ?"));
    }
  }
}

// A count larger than the records present swallows the chunk record that
// follows as one more (raw) object; one too short to be an object refuses the body.
TEST(DirectoryObjectsChunk, SurplusCountTakesTheNextChunkRecord) {
  auto a = makeStored(idOfByte(1), 1, "a");
  auto b = makeStored(idOfByte(2), 1, "b");
  std::vector<uint8_t> body = bodyWith({a.get(), b.get()});
  // Patch the count (after marker and class name) from 2 to 3.
  const size_t nameEnd = TBX_MARKER_SIZE + 4 + std::strlen("TBXDirectoryObjectsChunk") + 1;
  const size_t countAt = (nameEnd + 3) / 4 * 4;
  // This checks that the count's first byte holds 2, so patching that single byte changes the
  // count to 3.
  ASSERT_EQ(body[countAt], 2);
  body[countAt] = 3;
  {
    TBXMessage received;
    // The surplus count is tolerated when the records run out at the end of the body.
    ASSERT_EQ(received.decodeChunks(body.data(), body.size()), 0) << "two records, last in the body";
    EXPECT_EQ(chunkOf(received)->getNbrObjs(), 2u);
  }
  // A record of a future chunk class follows, long enough to pass for an object.
  std::vector<uint8_t> withNext = body;
  {
    TBXOutputCDR next;
    foreignRecord(next, "TBXFutureChunk", idOfByte(9), "");
    // Padding to a multiple of 8 keeps the appended record aligned as it would be in a real body.
    withNext.resize((withNext.size() + 7) / 8 * 8);  // the record keeps its alignment
    withNext.insert(withNext.end(), TBX_MARKER, TBX_MARKER + TBX_MARKER_SIZE);
    withNext.insert(withNext.end(), next.data(), next.data() + next.length());
    TBXMessage received;
    ASSERT_EQ(received.decodeChunks(withNext.data(), withNext.size()), 0);
    // The next chunk's record is taken as the third object, so the message never sees it as a
    // chunk.
    EXPECT_EQ(received.getChunk("TBXFutureChunk"), nullptr) << "lost to the message";
    TBXDirectoryObjectsChunk* chunk = chunkOf(received);
    ASSERT_EQ(chunk->getNbrObjs(), 3u);
    bool foundRaw = false;
    for (auto* o : chunk->getObjects()) {
      if (auto* raw = dynamic_cast<TBXRawDirectoryObject*>(o)) {
        foundRaw = raw->getRawClassName() == "TBXFutureChunk";
      }
    }
    EXPECT_TRUE(foundRaw);
  }
  // A real authentication chunk is too short for an object record: body refused.
  {
    TBXMessage next;
    // Only the chunk's serialised form is used. It is appended whole, header included, after
    // padding the first body.
    next.addChunk(new TBXAuthChunk);
    std::vector<uint8_t> nextBody = bodyOf(next);
    std::vector<uint8_t> both = body;
    both.resize((both.size() + 7) / 8 * 8);
    both.insert(both.end(), nextBody.begin(), nextBody.end());
    TBXMessage received;
    // Read as an object, this chunk runs out of bytes, so the whole body is refused.
    EXPECT_EQ(received.decodeChunks(both.data(), both.size()), -1);
  }
}

TEST(DirectoryObjectsChunk, ObjectsThatDoNotValidateRefuseTheBody) {
  auto o = makeStored(idOfByte(1), 1, "signed", &keyA());
  // Changing the text after signing leaves the embedded signature stale, so decoding fails.
  o->setText("changed after signing");
  const std::vector<uint8_t> body = bodyWith({o.get()});
  LogCapture log;
  TBXMessage received;
  EXPECT_EQ(received.decodeChunks(body.data(), body.size()), -1);
  EXPECT_TRUE(log.contains("embedded signature is not valid"));

  // Cut inside the object record.
  auto plain = makeStored(idOfByte(2), 1, "some text");
  std::vector<uint8_t> cut = bodyWith({plain.get()});
  // Dropping 4 bytes cuts the only record short.
  cut.resize(cut.size() - 4);
  TBXMessage short_;
  EXPECT_EQ(short_.decodeChunks(cut.data(), cut.size()), -1);
}

TEST(DirectoryObjectsChunk, UpdateStoreRefusesUnpublishableObjects) {
  TBXManualClock clock(1'700'000'000);
  TBXObjectStore store(kLocal, clock);
  // A bare node object with only an id set; the store must refuse it as unpublishable.
  auto node = pomTransactionPtrManager<TBXNodeDirectoryObject>::adopt(new TBXNodeDirectoryObject);
  node->setObjId(idOfByte(7));
  auto first = makeStored(idOfByte(1), 1);
  auto second = makeStored(idOfByte(2), 1);
  auto refused = makeStored(kLocal, 1);  // publishable, but the store never takes the own id

  TBXDirectoryObjectsChunk chunk;
  for (TBXBaseDirectoryObject* o : std::vector<TBXBaseDirectoryObject*>{
           node.get(), first.get(), second.get()}) {
    EXPECT_TRUE(chunk.addObj(o));
  }
  LogCapture log;
  // The call returns -1 if any object is unpublishable. The other objects are still stored, and a
  // single critical line is logged.
  EXPECT_EQ(chunk.updateStore(store, true), -1);
  EXPECT_TRUE(store.isPresent(idOfByte(1)));
  EXPECT_TRUE(store.isPresent(idOfByte(2)));
  EXPECT_FALSE(store.isPresent(idOfByte(7)));
  EXPECT_EQ(log.count(LM_CRITICAL,
                      "TBXDirectoryObjectsChunk: Tried to publish unpublishable objects, dropped"),
            1u);

  TBXDirectoryObjectsChunk counting;
  counting.addObj(refused.get());
  auto third = makeStored(idOfByte(3), 1);
  counting.addObj(third.get());
  // The refused own-id object adds nothing, so only third counts.
  EXPECT_EQ(counting.updateStore(store, true), 1) << "only what the store accepted counts";
}

TEST(DirectoryObjectsChunk, HoldsOneReferencePerObject) {
  auto o = makeStored(idOfByte(1), 1);
  {
    TBXDirectoryObjectsChunk chunk;
    EXPECT_EQ(chunk.getID(0), TBXOBJID::Null);
    // Null and a second add of the same object are both rejected without taking a reference.
    EXPECT_FALSE(chunk.addObj(nullptr));
    EXPECT_TRUE(chunk.addObj(o.get()));
    EXPECT_FALSE(chunk.addObj(o.get()));
    // Two references: the test's handle and the chunk's single one.
    EXPECT_EQ(o->pomGetRefCount(), 2);
    EXPECT_EQ(chunk.getNbrObjs(), 1u);
    EXPECT_EQ(chunk.getID(0), idOfByte(1));
    std::ostringstream dump;
    chunk.dump(dump);
    EXPECT_NE(dump.str().find(idOfByte(1).toString()), std::string::npos);
  }
  // Destroying the chunk released its reference.
  EXPECT_EQ(o->pomGetRefCount(), 1);
  // An object only the chunk holds goes with it.
  const long before = tbxtest::liveStoreObjects.load();
  {
    TBXDirectoryObjectsChunk chunk;
    auto* alone = new TBXTestStoredObject;
    chunk.addObj(alone);
    // After this release the chunk holds the only reference, so the object is freed when the
    // chunk's scope ends.
    alone->pomReleaseRef();
    EXPECT_EQ(tbxtest::liveStoreObjects.load(), before + 1);
  }
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), before);
}
