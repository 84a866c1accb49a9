/*
 * Tests writing an object store to a datastore file and loading it back. The file is a
 * little-endian 32-bit version word followed by a body of records; each record is a marker, an
 * encoded object, and padding to 8 bytes, and the body is scrambled by the node id according to
 * the version. Helpers build bodies by hand with appendRecord and wrap them with fileOf, so
 * loadFromBytes can be fed exact bytes. The tests cover which objects are written or dropped,
 * versions, cut and corrupted bodies, the marker scan limit, and the temporary-then-main load
 * order. Time is driven by a manual clock, and persist progress is observed through
 * setPersistHook, including concurrent saves and a save killed partway.
 */
#include "datastore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdr.h"
#include "datastore_keystream.h"
#include "dirobjects.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "stream.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using tbxtest::idOfByte;
using tbxtest::LogCapture;
using tbxtest::makeServed;
using tbxtest::makeStored;
using tbxtest::TempDir;

// Persistent but never publishable: only a local copy may be loaded.
class TBXTestPrivateObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXTestPrivateObject)
  TBXTestPrivateObject() { doFlags = DOFLAG_PERSISTENT; }
};
POM_IMPLEMENT(TBXTestPrivateObject, "/tests/do", new)

// Persistent; its encoding fails.
class TBXTestFaultyObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXTestFaultyObject)
  TBXTestFaultyObject() { doFlags = DOFLAG_PERSISTENT; }
  // The base fields are written first and then the encoder throws. persist therefore has to drop a
  // record that is already partly encoded.
  TBXStream& serial(TBXStream& s) override {
    TBXBaseDirectoryObject::serial(s, "TBXTestFaultyObject");
    throw std::runtime_error("faulty encoder");
  }
  using TBXBaseDirectoryObject::serial;
};
POM_IMPLEMENT(TBXTestFaultyObject, "/tests/do", new)

namespace {

// The start time for the manual clocks.
constexpr int64_t T0 = 1'700'000'000;
// kLocal is the store's own node id, and also the id that scrambles its files.
const TBXOBJID kLocal = tbxtest::idFromText("C8ED12375C81A6CBF0153A5F84A9CEF3183D6287");
const TBXOBJID kOther = tbxtest::idFromText("000102030405060708090A0B0C0D0E0F10111213");

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One fixture key pair, built on first use and shared by all tests.
const TBXRSAPair& keyA() {
  static const auto pair = tbxtest::fixtureKeyPair(1024);
  return *pair;
}

// Appends one record to a plain body: marker, object, padding to 8. Answers
// where the record starts and where the object's encoding ends.
struct RecordSpan {
  size_t start;
  size_t objectEnd;
};
RecordSpan appendRecord(TBXOutputCDR& body, TBXBaseDirectoryObject& object) {
  // start is taken before the marker. objectEnd is taken after the object but before padding, so
  // callers can tell whether a cut falls inside an encoding.
  RecordSpan span{body.length(), 0};
  body.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
  TBXStream s(body);
  object.serial(s);
  span.objectEnd = body.length();
  body.align(8);
  return span;
}

// A datastore file of that version over the plain body, for that node id.
std::vector<uint8_t> fileOf(uint32_t version, const TBXOBJID& id, std::vector<uint8_t> body) {
  // Version 3 uses the cipher's cycled keystream and version 2 the continuous generator run. Any
  // other version leaves the body plain.
  if (version == 3) TBXDatastoreCipher(id).apply(body.data(), body.size());
  if (version == 2) TBXKeystreamGenerator(id).xorInto(body.data(), body.size());
  std::vector<uint8_t> file;
  file.reserve(4 + body.size());
  // The version is written low byte first, so version 3 becomes 03 00 00 00.
  for (unsigned i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(version >> (8 * i)));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

std::vector<uint8_t> plainOf(const TBXOutputCDR& body) { return body.toVector(); }

std::string textOf(const TBXObjectStore& store, const TBXOBJID& id) {
  auto o = store.get(id);
  auto* t = dynamic_cast<TBXTestStoredObject*>(o.get());
  return t ? t->getText() : std::string("<none>");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st));
  // Keeps only the permission bits, including the setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

bool loadBytes(TBXObjectStore& store, std::vector<uint8_t> file) {
  return store.loadFromBytes(file);
}

}  // namespace

TEST(Datastore, FileStartsWithVersionThreeAndWholeRecords) {
  TempDir dir;
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  for (uint8_t b = 1; b <= 5; ++b) {
    auto o = makeStored(idOfByte(b), b, std::string(b * 3, 'x'));
    ASSERT_TRUE(store.add(o.get()));
  }
  // tbxPersistDatastore takes the folder and writes TBX_DATASTORE_FILE inside it.
  ASSERT_TRUE(tbxPersistDatastore(store, wide(dir.path())));
  const std::string path = dir.file(TBX_DATASTORE_FILE);
  const std::vector<uint8_t> file = tbxtest::readFile(path);
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(tbxtest::hex(file.data(), 4), "03 00 00 00");
  // The body is whole 8-byte records, the file is readable only by its owner, and no temporary
  // file remains after success.
  EXPECT_EQ((file.size() - 4) % 8, 0u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(dir.file(TBX_DATASTORE_TMP_FILE)));

  // Unscrambled, the body is five marked records.
  std::vector<uint8_t> body(file.begin() + 4, file.end());
  TBXDatastoreCipher(kLocal).apply(body.data(), body.size());
  size_t markers = 0;
  // Markers are looked for only at 8-byte boundaries, because every record starts aligned.
  for (size_t at = 0; at < body.size(); at += 8) {
    if (std::memcmp(body.data() + at, TBX_MARKER, TBX_MARKER_SIZE) == 0) ++markers;
  }
  EXPECT_EQ(markers, 5u);
}

// Every persistent object recent enough comes back, backdated by 0.3 x aging;
// the rest stay out of the file.
TEST(Datastore, RoundTrip) {
  TempDir dir;
  TBXManualClock clock(T0);
  std::map<TBXOBJID, uint64_t> expected;
  {
    TBXObjectStore store(kLocal, clock);
    auto plain = makeStored(idOfByte(1), 11, "plain");
    auto signedOne = makeStored(idOfByte(2), 12, "signed", &keyA());
    auto served = makeServed(idOfByte(3), 13, idOfByte(0x33), &keyA());
    auto list = pomTransactionPtrManager<TBXOBJIDListDirectoryObject>::adopt(
        new TBXOBJIDListDirectoryObject);
    list->setObjId(idOfByte(4));
    list->setVersion(14);
    list->add(idOfByte(0x44));
    ASSERT_TRUE(list->sign(keyA()));
    auto owned = pomTransactionPtrManager<TBXOwnedDirectoryObject>::adopt(
        new TBXOwnedDirectoryObject);  // not persistent
    owned->setObjId(idOfByte(5));
    auto stale = makeStored(idOfByte(6), 16, "stale, not local");
    auto staleLocal = makeStored(idOfByte(7), 17, "stale, local");
    // Object 7 is as old as object 6 but is local, and it is expected back.
    staleLocal->setLocal(true);
    for (TBXBaseDirectoryObject* o : std::vector<TBXBaseDirectoryObject*>{
             plain.get(), signedOne.get(), served.get(), list.get(), owned.get(), stale.get(),
             staleLocal.get()}) {
      o->setClock(clock);
      ASSERT_TRUE(store.add(o));
    }
    // Node 9 is marked relayed, and it is absent from the expected set.
    ASSERT_TRUE(store.addNode(idOfByte(8), TBXIPv4(0x7F000001, 4008), true, true));
    ASSERT_TRUE(store.addNode(idOfByte(9), TBXIPv4(0x7F000001, 4009), true, true));
    static_cast<TBXNodeDirectoryObject*>(store.get(idOfByte(9)).get())->setRelayed(true);

    // Non-local objects last seen longer than 0.7 x aging ago are not written
    // (15120 s for the default aging; the edge itself is left to floating point).
    clock.advance(15120 - 1);
    // Objects 1 to 4 are marked valid one second before the edge. Object 6 is left untouched and
    // ends past it.
    for (uint8_t b : {1, 2, 3, 4}) {
      store.get(idOfByte(b))->setValid(true);
    }
    clock.advance(2);
    ASSERT_TRUE(store.persist(wide(dir.file(TBX_DATASTORE_FILE))));
    // The expected versions. Node 8 carries version 0. Object 5 is not persistent, 6 is stale and
    // 9 is relayed.
    expected = {{idOfByte(1), 11}, {idOfByte(2), 12}, {idOfByte(3), 13}, {idOfByte(4), 14},
                {idOfByte(7), 17}, {idOfByte(8), 0}};
  }

  // The load happens 5000 s later. With the default aging of 21600 s, each object's last-seen time
  // must be now minus 6480 s.
  clock.advance(5000);
  TBXObjectStore loaded(kLocal, clock);
  LogCapture log;
  ASSERT_TRUE(loaded.loadFromFile(wide(dir.file(TBX_DATASTORE_FILE))));
  EXPECT_EQ(loaded.getNbrObjects(), expected.size());
  for (auto& o : loaded.snapshot()) {
    EXPECT_EQ(expected.count(o->getObjId(0)), 1u) << "unexpected " << o->getObjId(0);
  }
  for (const auto& [id, version] : expected) {
    SCOPED_TRACE(id.toString());
    auto o = loaded.get(id);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getVersion(), version);
    // Loaded objects must use the loading store's clock.
    EXPECT_EQ(&o->getClock(), &clock);
    EXPECT_EQ(o->getLastSeenAliveTime(),
              clock.now() - static_cast<int64_t>(0.3 * o->getAging()))
        << "the backdated time survives the store's add";
  }
  EXPECT_EQ(textOf(loaded, idOfByte(2)), "signed");
  EXPECT_EQ(dynamic_cast<TBXOBJIDListDirectoryObject*>(loaded.get(idOfByte(4)).get())->getContent(),
            std::set<TBXOBJID>{idOfByte(0x44)});
  TBXIPv4 address;
  bool valid = false;
  ASSERT_TRUE(loaded.getNodeInfo(idOfByte(8), address, valid));
  EXPECT_EQ(address, TBXIPv4(0x7F000001, 4008));
  EXPECT_FALSE(log.contains("Datastore corrupted"));
}

TEST(Datastore, AnotherNodeIdFindsNothing) {
  TBXManualClock clock(T0);
  TBXObjectStore writer(kLocal, clock);
  TBXOutputCDR body;
  for (uint8_t b = 1; b <= 3; ++b) {
    auto o = makeStored(idOfByte(b), 1, "content");
    appendRecord(body, *o);
  }
  TBXObjectStore other(kOther, clock);
  // kOther unscrambles with its own id and finds no marker, yet the load still returns true with
  // no objects. The writer's id gets all three.
  EXPECT_TRUE(loadBytes(other, fileOf(3, kLocal, plainOf(body)))) << "the body simply ends";
  EXPECT_EQ(other.getNbrObjects(), 0u);
  EXPECT_TRUE(loadBytes(writer, fileOf(3, kLocal, plainOf(body))));
  EXPECT_EQ(writer.getNbrObjects(), 3u);
}

TEST(Datastore, VersionsAndShortFiles) {
  TBXOutputCDR body;
  auto o = makeStored(idOfByte(1), 1, "versioned");
  appendRecord(body, *o);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool result;
    uint32_t objects;
  };
  // Versions 1 to 3 each load the one object and versions 0 and 4 are refused. A header with no
  // body, a 3-byte header and an empty file all return false.
  const std::vector<Case> cases = {
      {"version 1: plain", fileOf(1, kLocal, plainOf(body)), true, 1},
      {"version 2: generator run", fileOf(2, kLocal, plainOf(body)), true, 1},
      {"version 3: cycled keystream", fileOf(3, kLocal, plainOf(body)), true, 1},
      {"version 0", fileOf(0, kLocal, plainOf(body)), false, 0},
      {"version 4", fileOf(4, kLocal, plainOf(body)), false, 0},
      {"version word only", fileOf(3, kLocal, {}), false, 0},
      {"short version word", {3, 0, 0}, false, 0},
      {"empty", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXObjectStore store(kLocal);
    EXPECT_EQ(loadBytes(store, c.file), c.result);
    EXPECT_EQ(store.getNbrObjects(), c.objects);
    if (c.objects) {
      EXPECT_EQ(textOf(store, idOfByte(1)), "versioned");
    }
  }
  TempDir dir;
  TBXObjectStore store(kLocal);
  // A missing file makes the load false.
  EXPECT_FALSE(store.loadFromFile(wide(dir.file("missing.bin"))));
}

// Cut at every length: exactly the objects whose encoding lies wholly before
// the cut are loaded; a cut inside an object's encoding makes the load false.
TEST(Datastore, FileCutAnywhereLoadsTheWholeRecordsBeforeTheCut) {
  TBXOutputCDR body;
  std::vector<RecordSpan> spans;
  std::vector<TBXOBJID> ids;
  for (uint8_t b = 1; b <= 4; ++b) {
    auto o = makeStored(idOfByte(b), b, std::string(5 + 7 * b, char('a' + b)),
                        b == 3 ? &keyA() : nullptr);
    spans.push_back(appendRecord(body, *o));
    ids.push_back(idOfByte(b));
  }
  const std::vector<uint8_t> whole = fileOf(3, kLocal, plainOf(body));
  // Lengths start at 5: the version word plus one body byte.
  for (size_t length = 5; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    // The test counts only whole 4-byte words of the body as readable. For example, length 15
    // leaves 11 body bytes, of which 8 are usable.
    const size_t usable = (length - 4) & ~size_t{3};
    TBXObjectStore store(kLocal);
    LogCapture log;
    const bool result =
        loadBytes(store, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    bool cutInsideObject = false;
    for (size_t i = 0; i < spans.size(); ++i) {
      // An object counts as loaded when its encoding ends within the usable bytes, even if its
      // padding is cut off.
      const bool complete = spans[i].objectEnd <= usable;
      ASSERT_EQ(store.isPresent(ids[i]), complete) << "record " << i;
      if (complete) {
        ASSERT_EQ(textOf(store, ids[i]), std::string(5 + 7 * (i + 1), char('a' + i + 1)));
      }
      // The load fails only when the cut lands after a record's marker and before its object ends.
      // A cut inside the marker or the padding still returns true.
      if (usable > spans[i].start + TBX_MARKER_SIZE && usable < spans[i].objectEnd) {
        cutInsideObject = true;
      }
    }
    ASSERT_EQ(result, !cutInsideObject);
  }
}

TEST(Datastore, RecordsBeyondTheBufferAreDroppedAndLogged) {
  TempDir dir;
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto small = makeStored(idOfByte(1), 1, "small");
  // Exactly at the limit with marker and padding, and one byte over it.
  auto fits = makeStored(idOfByte(2), 1);
  auto over = makeStored(idOfByte(3), 1);
  {
    TBXOutputCDR probe;
    appendRecord(probe, *fits);
    // room is what is left under TBX_DATASTORE_MAX_RECORD after a record whose text is empty.
    const size_t room = TBX_DATASTORE_MAX_RECORD - probe.length();
    // The probe's text was empty: its NUL and padding leave 7 bytes of room.
    fits->setText(std::string(room + 7, 'f'));
    over->setText(std::string(room + 8, 'o'));
    TBXOutputCDR check;
    appendRecord(check, *fits);
    ASSERT_EQ(check.length(), TBX_DATASTORE_MAX_RECORD);
  }
  auto faulty = pomTransactionPtrManager<TBXTestFaultyObject>::adopt(new TBXTestFaultyObject);
  faulty->setObjId(idOfByte(4));
  faulty->setLocal(true);
  for (TBXBaseDirectoryObject* o : std::vector<TBXBaseDirectoryObject*>{
           small.get(), fits.get(), over.get(), faulty.get()}) {
    o->setClock(clock);
    ASSERT_TRUE(store.add(o));
  }
  LogCapture log;
  ASSERT_TRUE(store.persist(wide(dir.file(TBX_DATASTORE_FILE))));
  // Two LM_CRITICAL drops are expected, one for oversized object 3 and one for the faulty encoder,
  // and persist still succeeds.
  EXPECT_EQ(log.count(LM_CRITICAL, "Dropping one persistent object, exception during marshaling"),
            2u);
  EXPECT_TRUE(log.contains("larger than 524288 (" + idOfByte(3).toString() + ")"));
  EXPECT_TRUE(log.contains("exception during marshaling faulty encoder"));

  TBXObjectStore loaded(kLocal, clock);
  ASSERT_TRUE(loaded.loadFromFile(wide(dir.file(TBX_DATASTORE_FILE))));
  EXPECT_TRUE(loaded.isPresent(idOfByte(1)));
  EXPECT_TRUE(loaded.isPresent(idOfByte(2)));
  EXPECT_FALSE(loaded.isPresent(idOfByte(3)));
  EXPECT_FALSE(loaded.isPresent(idOfByte(4)));
}

TEST(Datastore, BlacklistedShortCutsAreNotWrittenAndTurnInvalid) {
  TempDir dir;
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto served = makeServed(idOfByte(1), 1, idOfByte(0x66), &keyA());
  auto kept = makeServed(idOfByte(2), 1, idOfByte(0x77), &keyA());
  served->setClock(clock);
  kept->setClock(clock);
  ASSERT_TRUE(store.add(served.get()));
  ASSERT_TRUE(store.add(kept.get()));
  // Blacklisting node 0x66 keeps the object served through it out of the file and makes that
  // object invalid. The object served through 0x77 is untouched.
  store.setNodeBlacklist({idOfByte(0x66)});
  LogCapture log;
  ASSERT_TRUE(store.persist(wide(dir.file(TBX_DATASTORE_FILE))));
  EXPECT_TRUE(log.has(LM_DEBUG, "Store: Node blacklisted " + idOfByte(0x66).toString() + " !!!!"));
  EXPECT_FALSE(served->isValid());
  EXPECT_TRUE(kept->isValid());

  TBXObjectStore loaded(kLocal, clock);
  ASSERT_TRUE(loaded.loadFromFile(wide(dir.file(TBX_DATASTORE_FILE))));
  EXPECT_FALSE(loaded.isPresent(idOfByte(1)));
  EXPECT_TRUE(loaded.isPresent(idOfByte(2)));
}

// Records the loader must drop, each followed by one it must load.
TEST(Datastore, BadRecordsAreDroppedAndTheScanGoesOn) {
  auto good = makeStored(idOfByte(0x60), 1, "after");
  auto forged = makeStored(idOfByte(2), 1, "signed", &keyA());
  // The text is changed after signing, so the embedded signature no longer verifies.
  forged->setText("changed after signing");
  // A private test object that is not local arrives as a remote copy and must be refused.
  auto remote = pomTransactionPtrManager<TBXTestPrivateObject>::adopt(new TBXTestPrivateObject);
  remote->setObjId(idOfByte(3));
  auto owned = pomTransactionPtrManager<TBXOwnedDirectoryObject>::adopt(new TBXOwnedDirectoryObject);
  owned->setObjId(idOfByte(4));
  // An object carrying the node's own id is dropped without any critical log.
  auto own = makeStored(kLocal, 1, "own id");
  auto spoiled = makeStored(idOfByte(5), 1, "spoiled");

  using Writer = std::function<void(TBXOutputCDR&)>;
  struct Case {
    const char* name;
    Writer bad;
    std::string log;  // expected LM_CRITICAL fragment, empty for none
  };
  const std::vector<Case> cases = {
      {"signature that does not verify", [&](TBXOutputCDR& b) { appendRecord(b, *forged); },
       "Datastore corrupted: Exception (TBXBaseDirectoryObject::validate() embedded signature is "
       "not valid)"},
      {"remote object that is not publishable", [&](TBXOutputCDR& b) { appendRecord(b, *remote); },
       "Datastore corrupted: Exception (TBXBaseDirectoryObject::validate() remote object came "
       "without publish.)"},
      {"class not persistent by default", [&](TBXOutputCDR& b) { appendRecord(b, *owned); },
       "Datastore contained objects not persistent: Dropped (TBXOwnedDirectoryObject)"},
      {"key length over the bound",
       [&](TBXOutputCDR& b) { appendRecord(b, *spoiled); },  // patched below
       ""},
      {"unknown class",
       [&](TBXOutputCDR& b) {
         b.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
         TBXStream s(b);
         s.serial(std::string("TBXNoSuchDirectoryObject"));
         b.writeBytes("some bytes", 10);
         b.align(8);
       },
       ""},
      {"class of another kind",
       [&](TBXOutputCDR& b) {
         b.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
         TBXStream s(b);
         s.serial(std::string("TBXAuthChunk"));
         b.writeBytes("twenty bytes of auth", 20);
         b.align(8);
       },
       ""},
      {"the node's own id", [&](TBXOutputCDR& b) { appendRecord(b, *own); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXOutputCDR body;
    c.bad(body);
    std::vector<uint8_t> plain = plainOf(body);
    if (std::string(c.name) == "key length over the bound") {
      // marker, class name, id, version (u64), flags: the key length follows.
      size_t at = 8 + 4 + std::strlen("TBXTestStoredObject") + 1;
      at += 20;
      // 52 is rounded up to 56 to align the u64 version, plus 8 for the version is 64, plus 4 for
      // the flags is 68, where the key length is overwritten with 0x20001.
      at = (at + 7) / 8 * 8 + 8 + 4;
      const uint32_t tooLong = tbx::cdr::toLittle(uint32_t{0x20001});
      std::memcpy(plain.data() + at, &tooLong, 4);
    }
    TBXOutputCDR tail;
    // Zeros of the bad body's length make appendRecord align the good record exactly as it would
    // sit after the bad one. Only the good part is kept.
    const std::vector<uint8_t> pad(plain.size(), 0);
    tail.writeBytes(pad.data(), pad.size());  // same offsets as in the whole body
    appendRecord(tail, *good);
    std::vector<uint8_t> whole = plain;
    whole.insert(whole.end(), tail.data() + plain.size(), tail.data() + tail.length());

    TBXObjectStore store(kLocal);
    LogCapture log;
    // The load stays true and only the good record survives, whatever the bad one was.
    EXPECT_TRUE(loadBytes(store, fileOf(3, kLocal, whole)));
    EXPECT_EQ(store.getNbrObjects(), 1u);
    EXPECT_EQ(textOf(store, idOfByte(0x60)), "after");
    if (!c.log.empty()) {
      EXPECT_EQ(log.count(LM_CRITICAL, c.log), 1u) << c.log;
    }
    if (std::string(c.name) == "key length over the bound") {
      EXPECT_EQ(log.count(LM_CRITICAL, "Datastore corrupted: Exception (TBXBaseDirectoryObject: "
                                       "invalid pubkey length => corrupted ?)"),
                1u);
    }
  }
}

// The reader gives up once more than 524288 bytes pass without an "@".
TEST(Datastore, MarkerScanLimit) {
  auto o = makeStored(idOfByte(1), 1, "found");
  for (size_t gap : {size_t{524288}, size_t{524289}}) {
    SCOPED_TRACE(gap);
    TBXOutputCDR body;
    const std::vector<uint8_t> filler(gap, 'x');
    body.writeBytes(filler.data(), filler.size());
    body.align(8);  // the collection also holds these zeros: pad with '@' instead
    std::vector<uint8_t> plain = plainOf(body);
    // For a gap of 524288 nothing is padded, so the record's marker follows directly. For 524289
    // there are 7 padding bytes, and the first becomes '@' at offset 524289, one past the limit.
    for (size_t i = gap; i < plain.size(); ++i) plain[i] = i == gap ? '@' : 'y';
    TBXOutputCDR tail;
    tail.writeBytes(plain.data(), plain.size());
    appendRecord(tail, *o);
    TBXObjectStore store(kLocal);
    const bool loaded = loadBytes(store, fileOf(3, kLocal, tail.toVector()));
    EXPECT_EQ(loaded, gap == 524288);
    EXPECT_EQ(store.isPresent(idOfByte(1)), gap == 524288);
  }
  // A body without any "@" that ends within the limit: nothing, but true.
  TBXObjectStore store(kLocal);
  // 4096 bytes with no marker end within the limit, so the load is true with no objects.
  EXPECT_TRUE(loadBytes(store, fileOf(3, kLocal, std::vector<uint8_t>(4096, 'x'))));
  EXPECT_EQ(store.getNbrObjects(), 0u);
}

// Start-up reads "datastore.bin.tmp", then "datastore.bin"; the newer copy of
// each object wins, and the second file never renews what the first loaded.
TEST(Datastore, TemporaryFirstThenMainNewerWins) {
  TempDir dir;
  TBXManualClock clock(T0);
  // Persists a store holding the given (id byte, version) pairs under that file name.
  auto writeFile = [&](const char* name, const std::vector<std::pair<uint8_t, uint64_t>>& objs) {
    TBXObjectStore store(kLocal, clock);
    for (auto [b, version] : objs) {
      auto o = makeStored(idOfByte(b), version, "v" + std::to_string(version));
      o->setClock(clock);
      EXPECT_TRUE(store.add(o.get()));
    }
    EXPECT_TRUE(store.persist(wide(dir.file(name))));
  };
  // Writing the main file passes through the temporary name, so the
  // temporary is put in place afterwards, as a persist cut short leaves it.
  writeFile("staged", {{1, 5}, {2, 3}, {3, 1}});
  writeFile(TBX_DATASTORE_FILE, {{1, 3}, {2, 5}, {4, 1}});
  fs::rename(dir.file("staged"), dir.file(TBX_DATASTORE_TMP_FILE));

  clock.advance(100);
  TBXObjectStore store(kLocal, clock);
  EXPECT_TRUE(tbxLoadDatastore(store, wide(dir.path())));
  // Object 1 is v5 in the temporary and v3 in the main file; object 2 is the reverse. 3 is only in
  // the temporary, 4 only in the main file.
  EXPECT_EQ(textOf(store, idOfByte(1)), "v5");
  EXPECT_EQ(textOf(store, idOfByte(2)), "v5");
  EXPECT_EQ(textOf(store, idOfByte(3)), "v1");
  EXPECT_EQ(textOf(store, idOfByte(4)), "v1");
  // 0.3 × 21600 = 6480 s. All four objects share this time, whichever file supplied them.
  const int64_t backdated = clock.now() - static_cast<int64_t>(0.3 * 21600);
  for (uint8_t b = 1; b <= 4; ++b) {
    EXPECT_EQ(store.get(idOfByte(b))->getLastSeenAliveTime(), backdated) << int(b);
  }

  // Only one of the two files: what there is.
  fs::remove(dir.file(TBX_DATASTORE_FILE));
  TBXObjectStore tmpOnly(kLocal, clock);
  // With only the temporary file present, the load returns false, but the three objects it held
  // are still added.
  EXPECT_FALSE(tbxLoadDatastore(tmpOnly, wide(dir.path())));
  EXPECT_EQ(tmpOnly.getNbrObjects(), 3u);
}

TEST(Datastore, FailedPersistKeepsTheOldFile) {
  TempDir dir;
  TBXObjectStore store(kLocal);
  auto o = makeStored(idOfByte(1), 1, "old");
  ASSERT_TRUE(store.add(o.get()));
  ASSERT_TRUE(tbxPersistDatastore(store, wide(dir.path())));
  const std::vector<uint8_t> old = tbxtest::readFile(dir.file(TBX_DATASTORE_FILE));
  // The temporary cannot be made: a directory of that name is in the way.
  fs::create_directory(dir.file(TBX_DATASTORE_TMP_FILE));
  // A file inside keeps the directory from being empty.
  tbxtest::writeFile(dir.file(std::string(TBX_DATASTORE_TMP_FILE) + "/keep"), {1});
  auto newer = makeStored(idOfByte(1), 2, "new");
  ASSERT_TRUE(store.add(newer.get()));
  LogCapture log;
  // The persist fails and the main file keeps its old bytes.
  EXPECT_FALSE(tbxPersistDatastore(store, wide(dir.path())));
  EXPECT_EQ(tbxtest::readFile(dir.file(TBX_DATASTORE_FILE)), old);
  // A path whose directories do not exist also fails.
  EXPECT_FALSE(store.persist(wide(dir.file("no/such/dir/datastore.bin"))));
}

// Two saves to one file at once (the node's own cycle beside a client's
// call) take turns: neither removes the other's temporary file, and what
// ends in place is one whole generation.
TEST(Datastore, SavesToOneFileTakeTurns) {
  TempDir dir;
  constexpr size_t kObjects = 40;
  TBXObjectStore store(kLocal);
  for (size_t i = 0; i < kObjects; ++i) {
    TBXOBJID id = idOfByte(0x20);
    id[19] = static_cast<uint8_t>(i);
    auto o = makeStored(id, 1, "object " + std::to_string(i));
    ASSERT_TRUE(store.add(o.get()));
  }
  std::mutex lock;
  std::condition_variable changed;
  bool secondWriting = false;
  bool firstDone = false;
  std::thread::id first;
  bool secondStarted = false;
  std::thread second;
  bool secondResult = false;
  // The hook runs during persist with the number of records written so far. This test reacts only
  // when that count is 1.
  store.setPersistHook([&](size_t written) {
    std::unique_lock<std::mutex> guard(lock);
    // In the first save's thread, after its first record, start the second save. Then wait up to 2
    // s for the second save to report writing, which must not happen.
    if (std::this_thread::get_id() == first) {
      if (written != 1 || secondStarted) return;
      secondStarted = true;
      second = std::thread([&] { secondResult = tbxPersistDatastore(store, wide(dir.path())); });
      // Left alone, the second save would now take the file over; it may not
      // start before this one is done.
      changed.wait_for(guard, std::chrono::seconds(2), [&] { return secondWriting; });
      EXPECT_FALSE(secondWriting) << "a second save wrote while the first one was under way";
      return;
    }
    // In the second save's thread, report that writing has begun, then block until the first save
    // is done.
    if (written == 1) {
      secondWriting = true;
      changed.notify_all();
      changed.wait(guard, [&] { return firstDone; });
    }
  });
  // The hook tells the two saves apart by comparing this thread id.
  first = std::this_thread::get_id();
  EXPECT_TRUE(store.persist(wide(dir.file(TBX_DATASTORE_FILE))));
  {
    std::lock_guard<std::mutex> guard(lock);
    firstDone = true;
  }
  changed.notify_all();
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_TRUE(secondResult);
  // After both saves no temporary file is left, and all 40 objects load from the one file in
  // place.
  EXPECT_FALSE(fs::exists(dir.file(TBX_DATASTORE_TMP_FILE)));
  TBXObjectStore loaded(kLocal);
  ASSERT_TRUE(loaded.loadFromFile(wide(dir.file(TBX_DATASTORE_FILE))));
  EXPECT_EQ(loaded.getNbrObjects(), kObjects);
}

// A persist killed at any point leaves files from which every object loads,
// each in its old or its new version, never torn.
TEST(Datastore, PersistKilledHalfwayLeavesOldOrNewContent) {
  TempDir dir;
  constexpr size_t kObjects = 600;
  auto fill = [](TBXObjectStore& store, uint64_t version) {
    for (size_t i = 0; i < kObjects; ++i) {
      TBXOBJID id = idOfByte(0x10);
      id[18] = static_cast<uint8_t>(i >> 8);
      id[19] = static_cast<uint8_t>(i);
      // The trailing i % 50 dots vary the record lengths. The text begins with the version, so a
      // torn record would show.
      auto o = makeStored(id, version, "version " + std::to_string(version) + " of " +
                                           std::to_string(i) + std::string(i % 50, '.'));
      EXPECT_TRUE(store.add(o.get()));
    }
  };
  {
    TBXObjectStore old(kLocal);
    fill(old, 1);
    ASSERT_TRUE(tbxPersistDatastore(old, wide(dir.path())));
  }

  // The persist is killed after the first record, after half of them, and after all 600.
  for (size_t killAfter : {size_t{1}, kObjects / 2, kObjects}) {
    SCOPED_TRACE(killAfter);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      TBXObjectStore fresh(kLocal);
      fill(fresh, 2);
      // When the count reaches killAfter, the child signals the parent through the pipe and then
      // pauses until it is killed.
      fresh.setPersistHook([&](size_t written) {
        if (written != killAfter) return;
        const char ready = 'k';
        // If the pipe write fails, the child exits with 3, so the parent's poll times out.
        if (::write(pipeFds[1], &ready, 1) != 1) ::_exit(3);
        for (;;) ::pause();
      });
      tbxPersistDatastore(fresh, wide(dir.path()));
      ::_exit(2);  // never reached: the parent kills it first
    }
    ::close(pipeFds[1]);
    pollfd ready{pipeFds[0], POLLIN, 0};
    // Waits up to 60 s for the child to reach its kill point.
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the child never got half-way";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    // The child must have died from SIGKILL, not exited on its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    TBXObjectStore loaded(kLocal);
    // Both files are read. All 600 objects must be present, each text matching its version, and
    // exactly killAfter objects renewed.
    EXPECT_TRUE(tbxLoadDatastore(loaded, wide(dir.path())));
    ASSERT_EQ(loaded.getNbrObjects(), kObjects) << "nothing lost";
    size_t renewed = 0;
    for (auto& o : loaded.snapshot()) {
      auto* t = static_cast<TBXTestStoredObject*>(o.get());
      const std::string text = t->getText();
      ASSERT_EQ(text.rfind("version " + std::to_string(t->getVersion()) + " of ", 0), 0u) << text;
      if (t->getVersion() == 2) ++renewed;
    }
    EXPECT_EQ(renewed, killAfter) << "the records on disk when it died, no more";
  }

  // The next persist that completes replaces everything.
  TBXObjectStore fresh(kLocal);
  fill(fresh, 3);
  // A completed persist leaves no temporary file, and every object then loads at version 3.
  ASSERT_TRUE(tbxPersistDatastore(fresh, wide(dir.path())));
  EXPECT_FALSE(fs::exists(dir.file(TBX_DATASTORE_TMP_FILE)));
  TBXObjectStore loaded(kLocal);
  EXPECT_TRUE(tbxLoadDatastore(loaded, wide(dir.path())));
  for (auto& o : loaded.snapshot()) EXPECT_EQ(o->getVersion(), 3u);
}
