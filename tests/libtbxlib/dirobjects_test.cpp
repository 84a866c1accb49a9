/*
 * Tests the directory object family: the defaults each class starts with, the exact bytes each
 * class writes and signs, the caps enforced by adding and by decoding, the merging and ageing of
 * short-cut alternates, and raw objects that keep records of classes this node cannot build.
 * Golden tests encode an object, compare it with hand-built hex, decode that hex back and compare
 * the signed bytes. Hand-built records from writeBasePart probe the decoder's limits. Reading goes
 * through tbxReadDirectoryObject with a manual clock, which each read object keeps and uses to
 * stamp its last-seen-alive time. Tests that sign and validate use the Signing fixture's key
 * pairs.
 */
#include "dirobjects.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdr.h"
#include "marker.h"
#include "nodeobject.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"

using tbxtest::asciiHex;
using tbxtest::decodeError;
using tbxtest::decodeInto;
using tbxtest::idOf;
using tbxtest::kSequenceId;
using tbxtest::writeBasePart;
using tbxtest::encodeObject;
using tbxtest::hex;
using tbxtest::LogCapture;
using tbxtest::signedBytes;
using tbxtest::unhex;

// A short-cut class as the services make them: registered under its own name.
class TestShortCut : public TBXShortCutDirectoryObject {
  // Declares the class to the object framework so the factory can build it by the name
  // "TestShortCut", as FamilyDefaults does.
  POM_DECLARE(TestShortCut)
};
// Registers the test class under "/tests/do"; FamilyDefaults expects it to inherit the short-cut
// defaults unchanged.
POM_IMPLEMENT(TestShortCut, "/tests/do", new)

namespace {

// Fixed start time for every manual clock, so a freshly read object's last-seen-alive time can be
// compared with T0 exactly.
constexpr int64_t T0 = 1'700'000'000;

// Returns an id that differs from kSequenceId only in byte 0, since the golden records show
// kSequenceId as bytes 00 to 13 in order. The first byte alone therefore sets the sort order of
// these ids.
TBXOBJID idStartingWith(uint8_t first) {
  TBXOBJID id = idOf("000102030405060708090A0B0C0D0E0F10111213");
  id[0] = first;
  return id;
}

// Three distinct ids with every byte the same, easy to spot in the hex: 11..., 22..., 33....
const TBXOBJID kX = idOf("1111111111111111111111111111111111111111");
const TBXOBJID kY = idOf("2222222222222222222222222222222222222222");
const TBXOBJID kZ = idOf("3333333333333333333333333333333333333333");

// Round-trips hex text through unhex and hex, so hand-written expectations compare in the same
// letter case and form that hex() produces.
std::string canon(const std::string& hexText) { return hex(unhex(hexText)); }

// Fixture for tests that sign; pairA comes from TwoKeyPairs.
class Signing : public tbxtest::TwoKeyPairs {};

}  // namespace

// Each class is built by name through the object factory and must report its own class name plus
// the listed flags, aging, signature requirement, publishability and validity.
TEST(DirObjects, FamilyDefaults) {
  struct Row {
    const char* name;
    uint32_t flags, aging;
    bool required, publishable, valid;
  } rows[] = {
      {"TBXNodeDirectoryObject", 0x04, 1200, false, false, false},
      {"TBXOwnedDirectoryObject", 0, 21600, false, false, true},
      {"TBXOBJIDListDirectoryObject", 0x05, 3600, true, true, true},
      {"TBXBinaryContainerDirectoryObject", 0x04, 21600, true, true, true},
      {"TBXRawDirectoryObject", 0, 21600, false, true, true},
      {"TestShortCut", 0, 21600, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // adopt takes ownership of the factory's object; the dynamic_cast gives null if the class is
    // not a directory object, which ASSERT_TRUE then catches.
    auto o = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
        pomCreateObjectFromClass(r.name, pomKind::DirectoryObject)));
    ASSERT_TRUE(o);
    EXPECT_STREQ(o->pomGetRuntimeClass()->className, r.name);
    EXPECT_EQ(o->getFlags(), r.flags);
    EXPECT_EQ(o->getAging(), r.aging);
    EXPECT_EQ(o->isSignatureRequired(), r.required);
    EXPECT_EQ(o->isPublishable(), r.publishable);
    EXPECT_EQ(o->isValid(), r.valid);
  }
  pomClassInfo info{};
  pomNameServer* ns = nullptr;
  // Class lookups return 0 when a name is found and 1 when it is not. The owned class is found
  // under its namespace, while the abstract base and the short-cut base are not registered.
  pomGetNameServer(&ns);
  EXPECT_EQ(ns->GetClassInfoFromName("/classes/TBXOwnedDirectoryObject", info), 0);
  EXPECT_STREQ(info.namespacePath, "/tamberix/do");
  EXPECT_EQ(ns->GetClassInfoFromName("/classes/TBXShortCutDirectoryObject", info), 1)
      << "only its subclasses are registered";
  EXPECT_EQ(ns->GetClassInfoFromName("/classes/TBXBaseDirectoryObject", info), 1);
}

// -- owned ---------------------------------------------------------------------

TEST(OwnedObject, OwnerHashAndLocality) {
  // a is owned by kSequenceId and b by the id starting with 0x80; neither owner is local to the
  // other.
  TBXOwnedDirectoryObject a, b;
  a.setOwner(kSequenceId);
  b.setOwner(idStartingWith(0x80));
  // The owner is kept as a hash, not as the id, so each owner yields a fixed 20-byte value that
  // the golden record below also contains.
  EXPECT_EQ(a.getOwnerHash().toString(), "602C63D2F3D13CA3206CDF204CDE24E7D8F4266C");
  EXPECT_EQ(b.getOwnerHash().toString(), "E40C44B4C25680B3830F2B5B2239E48749885F9F");
  // Three rounds that alternate queries between a and b check that answers stay the same on
  // repeated calls.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(a.isLocal(kSequenceId));
    EXPECT_FALSE(a.isLocal(idStartingWith(0x80)));
    EXPECT_FALSE(b.isLocal(kSequenceId));
    EXPECT_TRUE(b.isLocal(idStartingWith(0x80)));
    EXPECT_TRUE(b.isLocal(idStartingWith(0x80)));
  }
  TBXOwnedDirectoryObject unowned;  // a new object resets the shared cache
  EXPECT_TRUE(a.isLocal(kSequenceId));
  // An object with no owner set is local to no id, not even the null id.
  EXPECT_FALSE(unowned.isLocal(kSequenceId));
  EXPECT_FALSE(unowned.isLocal(TBXOBJID::Null));
}

TEST(OwnedObject, RecordGoldenBytes) {
  TBXOwnedDirectoryObject o;
  o.setObjId(kSequenceId);
  o.setVersion(3);
  o.setOwner(kSequenceId);
  // The name is length-prefixed with its terminator: 23 characters plus NUL is 24, which is 18
  // hex. That makes 28 bytes, then a 20-byte id to 48, then an 8-byte version, flags, key length
  // and signature length to 68, then the owner hash.
  const std::string expected = "18000000" + asciiHex("TBXOwnedDirectoryObject") + "00" +  // to 28
                               "000102030405060708090A0B0C0D0E0F10111213"               // to 48
                               "0300000000000000" "00000000" "00000000" "00000000"      // to 68
                               "602C63D2F3D13CA3206CDF204CDE24E7D8F4266C";              // owner hash
  EXPECT_EQ(hex(encodeObject(o)), canon(expected));
  TBXOwnedDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, unhex(expected)));
  EXPECT_EQ(back.getOwnerHash(), o.getOwnerHash());
  EXPECT_TRUE(back.isLocal(kSequenceId));
  // Signed bytes hold the id, the version written most significant byte first, the flags and the
  // owner hash; they carry no name, no lengths and no padding.
  EXPECT_EQ(hex(signedBytes(o)),
            canon("000102030405060708090A0B0C0D0E0F10111213" "0000000000000003" "00000000"
                  "602C63D2F3D13CA3206CDF204CDE24E7D8F4266C"));
}

TEST_F(Signing, OwnerIsSigned) {
  TBXOwnedDirectoryObject o;
  o.setObjId(kSequenceId);
  o.setOwner(kX);
  // The signature covers the owner, so changing the owner after signing must make validate throw.
  ASSERT_TRUE(o.sign(*pairA));
  EXPECT_NO_THROW(o.validate());
  o.setOwner(kY);
  // Captures the log output produced by the failing validate.
  LogCapture log;
  EXPECT_THROW(o.validate(), std::runtime_error);
}

// -- id list -------------------------------------------------------------------

TEST(IdListObject, KeepsIdsInOrder) {
  TBXOBJIDListDirectoryObject o;
  o.setObjId(kSequenceId);
  // Ids are kept in a set, so adding one that is already there returns false and leaves three
  // entries.
  EXPECT_TRUE(o.add(idStartingWith(0x05)));
  EXPECT_TRUE(o.add(idStartingWith(0x01)));
  EXPECT_TRUE(o.add(idStartingWith(0x03)));
  EXPECT_FALSE(o.add(idStartingWith(0x03)));
  EXPECT_TRUE(o.isPresent(idStartingWith(0x01)));
  EXPECT_FALSE(o.isPresent(idStartingWith(0x02)));
  EXPECT_EQ(o.getContent().size(), 3u);
}

TEST(IdListObject, RecordGoldenBytes) {
  TBXOBJIDListDirectoryObject o;
  o.setObjId(kSequenceId);
  o.setVersion(1);
  // Adds ids in the order 05, 01, 03; the record lists them sorted as 01, 03, 05.
  for (uint8_t first : {0x05, 0x01, 0x03}) o.add(idStartingWith(first));
  const std::string rest = "0102030405060708090A0B0C0D0E0F10111213";
  // A 27-character name plus NUL gives 28 (1C), ending at 32. The id ends at 52, and four padding
  // bytes reach 56 so the 8-byte version is aligned. Flags 5 match the class default, both lengths
  // are zero, and then come the count and the ids.
  const std::string expected = "1C000000" + asciiHex("TBXOBJIDListDirectoryObject") + "00" +  // 32
                               "000102030405060708090A0B0C0D0E0F10111213"                   // 52
                               "00000000"                                                   // 56
                               "0100000000000000" "05000000" "00000000" "00000000"          // 76
                               "03000000" "01" + rest + "03" + rest + "05" + rest;
  EXPECT_EQ(hex(encodeObject(o)), canon(expected));
  TBXOBJIDListDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, unhex(expected)));
  EXPECT_EQ(back.getContent(), o.getContent());
  EXPECT_EQ(signedBytes(back), signedBytes(o));
}

TEST(IdListObject, CountCap) {
  // Builds records by hand with 5000 and with 5001 ids. Bytes 0 and 1 carry the low and high byte
  // of i, so all ids are distinct and none collapse in the set.
  for (uint32_t count : {5000u, 5001u}) {
    SCOPED_TRACE(count);
    TBXOutputCDR out;
    TBXStream s(out);
    writeBasePart(s, "TBXOBJIDListDirectoryObject");
    s.serial(count);
    for (uint32_t i = 0; i < count; ++i) {
      TBXOBJID id = kSequenceId;
      id[0] = uint8_t(i);
      id[1] = uint8_t(i >> 8);
      id.serial(s);
    }
    TBXOBJIDListDirectoryObject o;
    if (count == 5000) {
      EXPECT_TRUE(decodeInto(o, out.toVector()));
      EXPECT_EQ(o.getContent().size(), 5000u);
    } else {
      // 5001 ids fail inside the stream's container reader before any id is read into the object.
      EXPECT_EQ(decodeError(o, out.toVector()), "TBXStream::serialSTLiterator2() Map too big !");
    }
  }
  // add enforces the same 5000 limit as decoding, so no encoder produces a list that a reader
  // would refuse.
  TBXOBJIDListDirectoryObject full;
  for (uint32_t i = 0; i < 5000; ++i) {
    TBXOBJID id = kSequenceId;
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    ASSERT_TRUE(full.add(id));
  }
  EXPECT_FALSE(full.add(kX)) << "a 5001st id could not be read by any node";
  EXPECT_FALSE(full.isPresent(kX));
}

TEST(IdListObject, DuplicateIdsInARecordCollapse) {
  TBXOutputCDR out;
  TBXStream s(out);
  writeBasePart(s, "TBXOBJIDListDirectoryObject");
  uint32_t count = 3;
  s.serial(count);
  // The record says three ids and holds kX twice; decoding accepts it and the set keeps kX once.
  for (TBXOBJID id : std::vector<TBXOBJID>{kX, kY, kX}) id.serial(s);
  TBXOBJIDListDirectoryObject o;
  ASSERT_TRUE(decodeInto(o, out.toVector()));
  EXPECT_EQ(o.getContent(), (std::set<TBXOBJID>{kX, kY}));
}

TEST_F(Signing, IdListSignedRoundTrip) {
  TBXOBJIDListDirectoryObject o;
  o.setObjId(kSequenceId);
  o.add(kX);
  o.add(kY);
  ASSERT_TRUE(o.sign(*pairA));
  TBXOBJIDListDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, encodeObject(o)));
  EXPECT_NO_THROW(back.validate());
  // Adding an id after decoding changes the signed content, so the signature read from the wire no
  // longer matches.
  back.add(kZ);
  LogCapture log;
  EXPECT_THROW(back.validate(), std::runtime_error) << "the ids are signed";
}

// -- binary container ----------------------------------------------------------

namespace {
// Passes the string's bytes as raw data with a 32-bit length, so a test can write text payloads.
bool addText(TBXBinaryContainerDirectoryObject& c, const std::wstring& key, const std::string& data,
             const std::wstring& kind) {
  return c.add(key, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
               kind);
}
}  // namespace

TEST(ContainerObject, AddAndRead) {
  TBXBinaryContainerDirectoryObject c;
  EXPECT_TRUE(addText(c, L"/file", "abcdef", L"binary"));
  // A key that already exists is refused, and its first data stays.
  EXPECT_FALSE(addText(c, L"/file", "other", L"binary"));
  EXPECT_EQ(c.getKeyLen(L"/file"), 6u);
  // A missing key reports length 0, the same as a present empty entry, so getKeyLen cannot tell
  // the two apart.
  EXPECT_EQ(c.getKeyLen(L"/missing"), 0u);
  uint8_t buf[6] = {};
  // getKeyData needs a buffer at least as long as the data; 5 bytes for 6 fails, while an exact
  // fit succeeds.
  EXPECT_FALSE(c.getKeyData(L"/file", buf, 5)) << "one byte too short";
  EXPECT_FALSE(c.getKeyData(L"/missing", buf, 6));
  ASSERT_TRUE(c.getKeyData(L"/file", buf, 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
  EXPECT_TRUE(addText(c, L"/empty", "", L""));
  // An empty entry can be read with a null buffer of size 0.
  EXPECT_TRUE(c.getKeyData(L"/empty", nullptr, 0));

  std::vector<std::wstring> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it->first);
  // Entries iterate in key order, so "/empty" comes before "/file".
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"/empty", L"/file"}));
  EXPECT_EQ(c.begin()->second.kind, L"");
  // Size is 132 plus, per entry, two bytes per key and kind character plus the data: "/empty"
  // gives 2*(6+0)+0 and "/file" with kind "binary" gives 2*(5+6)+6, 172 in all.
  EXPECT_EQ(c.getSizeOnWire(), 132u + 2 * (6 + 0) + 0 + 2 * (5 + 6) + 6);
}

TEST(ContainerObject, RefusesWhatNoNodeCouldRead) {
  TBXBinaryContainerDirectoryObject c;
  const std::vector<uint8_t> big(0x80001, 0xAB);
  // 0x80000 bytes of data is the largest entry accepted; one byte more is refused.
  EXPECT_FALSE(c.add(L"big", big.data(), 0x80001, L"binary"));
  EXPECT_TRUE(c.add(L"max", big.data(), 0x80000, L"binary"));
  // "max" plus 4999 numbered keys makes 5000 entries, the cap; the 5001st add is refused.
  for (int i = 1; i < 5000; ++i) ASSERT_TRUE(c.add(std::to_wstring(i), big.data(), 1, L""));
  EXPECT_EQ(c.size(), 5000u);
  EXPECT_FALSE(c.add(L"one more", big.data(), 1, L""));
}

TEST(ContainerObject, RecordGoldenBytes) {
  TBXBinaryContainerDirectoryObject c;
  c.setObjId(kSequenceId);
  c.setVersion(1);
  addText(c, L"a", "xyz", L"b");
  // A 33-character name plus NUL gives 34 (22 hex), ending at 38. The id ends at 58 and six
  // padding bytes align the version at 64. Key and kind are wide strings with a byte-length prefix
  // and four bytes per character; the data has a plain byte count.
  const std::string expected = "22000000" + asciiHex("TBXBinaryContainerDirectoryObject") + "00" +  // 38
                               "000102030405060708090A0B0C0D0E0F10111213"                          // 58
                               "000000000000"                                                      // 64
                               "0100000000000000" "04000000" "00000000" "00000000"                 // 84
                               "01000000"                                                          // count
                               "04000000" "61000000"                                               // key "a"
                               "04000000" "62000000"                                               // kind "b"
                               "03000000" "78797A";                                                // data
  EXPECT_EQ(hex(encodeObject(c)), canon(expected));
  TBXBinaryContainerDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, unhex(expected)));
  EXPECT_EQ(back.getKeyLen(L"a"), 3u);
  EXPECT_EQ(back.begin()->second.kind, L"b");
  // Signed bytes skip the key: after id, version and flags (4, written most significant byte
  // first) come the kind as two-byte characters, "b" as 6200, then the data.
  EXPECT_EQ(hex(signedBytes(back)),
            canon("000102030405060708090A0B0C0D0E0F10111213" "0000000000000001" "00000004"
                  "6200" "78797A"));
}

TEST(ContainerObject, DecodingCaps) {
  // Each case writes the count and then one entry. An empty expected error means decodeError
  // reports success.
  struct Case {
    uint32_t count, dataLength;
    const char* error;
  } cases[] = {
      {1, 0x80000, ""},
      {1, 0x80001, "TBXBinaryContainerDirectoryObject: invalid len => corrupted ?"},
      {5001, 0, "TBXStream::serialSTLmap2() Map too big !"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    TBXOutputCDR out;
    TBXStream s(out);
    writeBasePart(s, "TBXBinaryContainerDirectoryObject");
    uint32_t count = k.count, len = k.dataLength;
    s.serial(count);
    s.serial(std::wstring(L"key")).serial(std::wstring(L"binary")).serial(len);
    std::vector<uint8_t> data(len, 0x5A);
    s.serial(data.data(), len);
    TBXBinaryContainerDirectoryObject c;
    EXPECT_EQ(decodeError(c, out.toVector()), k.error);
    // Only the accepted case has its entry stored, and that entry is checked at the full 0x80000
    // bytes.
    if (!*k.error) {
      EXPECT_EQ(c.getKeyLen(L"key"), 0x80000u);
    }
  }
}

// Writes two entries with the same key; decoding keeps the first, unlike add, which refuses the
// duplicate.
TEST(ContainerObject, FirstOfTwoEqualKeysStays) {
  TBXOutputCDR out;
  TBXStream s(out);
  writeBasePart(s, "TBXBinaryContainerDirectoryObject");
  uint32_t count = 2, len = 1;
  s.serial(count);
  char one = '1', two = '2';
  s.serial(std::wstring(L"k")).serial(std::wstring(L"first")).serial(len).serial(&one, 1);
  s.serial(std::wstring(L"k")).serial(std::wstring(L"second")).serial(len).serial(&two, 1);
  TBXBinaryContainerDirectoryObject c;
  ASSERT_TRUE(decodeInto(c, out.toVector()));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.begin()->second.kind, L"first");
}

TEST(ContainerObject, KeysAreNotSignedKindAndDataAre) {
  // Builds a two-entry container whose first entry varies and returns only its signed bytes.
  auto make = [](const std::wstring& key1, const std::wstring& kind1, const std::string& data1) {
    TBXBinaryContainerDirectoryObject c;
    c.setObjId(kSequenceId);
    addText(c, key1, data1, kind1);
    addText(c, L"d", "tail", L"binary");
    return signedBytes(c);
  };
  const auto reference = make(L"b", L"binary", "data");
  // Keys are not signed, but they set the order of entries. "c", like "b", sorts before "d", so
  // the signed bytes match; "e" sorts after "d" and swaps the order.
  EXPECT_EQ(make(L"c", L"binary", "data"), reference) << "another key in the same place";
  EXPECT_NE(make(L"e", L"binary", "data"), reference) << "another place changes the order";
  EXPECT_NE(make(L"b", L"binarx", "data"), reference);
  EXPECT_NE(make(L"b", L"binary", "datb"), reference);
}

TEST(ContainerObject, KindAboveBmpIsCutToTwoBytesPerCharacter) {
  TBXBinaryContainerDirectoryObject c;
  c.setObjId(kSequenceId);
  // The kind is a single character above the basic plane followed by 'a', a wide string of length
  // 2.
  addText(c, L"k", "", std::wstring{wchar_t(0x1D11E), L'a'});
  const auto bytes = signedBytes(c);
  // The UTF-16 text D834 DD1E 0061 cut to two units: the pair survives, "a" does not.
  ASSERT_EQ(bytes.size(), 32u + 4u);
  EXPECT_EQ(hex(std::vector<uint8_t>(bytes.end() - 4, bytes.end())), canon("34D81EDD"));
}

TEST_F(Signing, ContainerSignedRoundTrip) {
  TBXBinaryContainerDirectoryObject c;
  c.setObjId(kSequenceId);
  // A 1000-byte entry checks that a signed container survives encoding and decoding with a valid
  // signature.
  addText(c, L"/x", std::string(1000, 'q'), L"binary");
  ASSERT_TRUE(c.sign(*pairA));
  TBXBinaryContainerDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, encodeObject(c)));
  EXPECT_NO_THROW(back.validate());
}

// -- short-cut -----------------------------------------------------------------

TEST(ShortCutObject, RecordGoldenBytes) {
  TestShortCut o;
  o.setObjId(kSequenceId);
  o.setVersion(1);
  o.setServerId(kX);
  // A 12-character name plus NUL gives 13 (0D), ending at 17. The id ends at 37 and three padding
  // bytes reach 40. After the base part come the server id, the alternate count and the
  // alternates.
  const std::string expected = "0D000000" + asciiHex("TestShortCut") + "00" +  // 17
                               "000102030405060708090A0B0C0D0E0F10111213"   // 37
                               "000000"                                     // 40
                               "0100000000000000" "00000000" "00000000" "00000000"  // 60
                               "1111111111111111111111111111111111111111"   // server
                               "01000000"                                   // count
                               "2222222222222222222222222222222222222222";  // alternate
  TestShortCut back;
  ASSERT_TRUE(decodeInto(back, unhex(expected)));
  EXPECT_EQ(back.getServerId(), kX);
  // Decoding fills the server and alternate set from the record, and encoding them again must give
  // the same bytes.
  EXPECT_EQ(back.getAlternates(), TBXShortCutDirectoryObject::AlternateSet{kY});
  EXPECT_EQ(hex(encodeObject(back)), canon(expected));
  // Locality is judged by the server id alone; an alternate server is not local.
  EXPECT_TRUE(back.isLocal(kX));
  EXPECT_FALSE(back.isLocal(kY));
  // Alternates are not signed: the signed bytes end with the server id.
  EXPECT_EQ(hex(signedBytes(back)),
            canon("000102030405060708090A0B0C0D0E0F10111213" "0000000000000001" "00000000"
                  "1111111111111111111111111111111111111111"));
}

// The record claims 5001 alternates and holds none; the count check fails before any id is read.
TEST(ShortCutObject, AlternateCountCap) {
  TBXOutputCDR out;
  TBXStream s(out);
  writeBasePart(s, "TestShortCut");
  TBXOBJID server = kX;
  server.serial(s);
  uint32_t count = 5001;
  s.serial(count);
  TestShortCut o;
  EXPECT_EQ(decodeError(o, out.toVector()), "TBXStream::serialSTLiterator2() Map too big !");
}

// mine is served by kY. Each copy is a short-cut for the same object id served by another server,
// optionally signed with pairA.
TEST_F(Signing, ShortCutMerge) {
  TBXManualClock clock(T0);
  TestShortCut mine;  // served by Y
  mine.setClock(clock);
  mine.setObjId(kSequenceId);
  mine.setServerId(kY);

  auto copyFrom = [&](const TBXOBJID& server, bool signedCopy) {
    auto c = std::make_unique<TestShortCut>();
    c->setObjId(kSequenceId);
    c->setServerId(server);
    if (signedCopy) {
      EXPECT_TRUE(c->sign(*pairA));
    }
    return c;
  };
  const std::string id = kSequenceId.toString();
  LogCapture log;

  // A signed copy from an unknown server adds that server as an alternate and logs the addition at
  // debug level.
  EXPECT_TRUE(mine.merge(copyFrom(kX, true).get()));
  EXPECT_EQ(log.count(LM_DEBUG, "TBXShortCutDirectoryObject: Merge: added alternate " + kX.toString() + " to " + id), 1u);
  EXPECT_EQ(mine.getAlternates(), TBXShortCutDirectoryObject::AlternateSet{kX});

  clock.advance(100);
  // A copy from a known alternate refreshes it, and the log now says refreshed instead of added.
  EXPECT_TRUE(mine.merge(copyFrom(kX, true).get()));
  EXPECT_EQ(log.count(LM_DEBUG, "TBXShortCutDirectoryObject: Merge: refreshed alternate " + kX.toString() + " to " + id), 1u);
  EXPECT_TRUE(mine.merge(copyFrom(kX, false).get())) << "a known alternate is refreshed signed or not";

  // Refused merges change nothing: the object's own server, the null id, an unsigned copy from an
  // unknown server, null, and an object that is not a short-cut.
  EXPECT_FALSE(mine.merge(copyFrom(kY, true).get())) << "its own server";
  EXPECT_FALSE(mine.merge(copyFrom(TBXOBJID::Null, true).get()));
  EXPECT_FALSE(mine.merge(copyFrom(kZ, false).get())) << "unsigned, unknown server";
  EXPECT_FALSE(mine.merge(nullptr));
  TBXOwnedDirectoryObject notAShortCut;
  EXPECT_FALSE(mine.merge(&notAShortCut));
  EXPECT_EQ(mine.getAlternates(), TBXShortCutDirectoryObject::AlternateSet{kX});
  EXPECT_FALSE(log.contains("Suppressed"));

  // Not refreshed for more than aging: gone at the next merge.
  clock.advance(21600);
  // merge(nullptr) returns false, but it still runs the ageing pass. The last refresh was at
  // T0+100 and this call is at T0+21700, exactly 21600 seconds, the default aging, so kX stays.
  EXPECT_FALSE(mine.merge(nullptr));
  EXPECT_EQ(mine.getAlternates().size(), 1u) << "exactly aging old stays";
  clock.advance(1);
  // At T0+21701 the age is 21601, past aging, so kX is removed and the removal is logged once.
  EXPECT_FALSE(mine.merge(nullptr));
  EXPECT_EQ(log.count(LM_DEBUG, "TBXShortCutDirectoryObject: Suppressed alternate " + kX.toString() + " "), 1u);
  EXPECT_TRUE(mine.getAlternates().empty());
}

TEST(ShortCutObject, AlternatesFromTheWireAreNeverAgedOut) {
  TBXManualClock clock(T0);
  TestShortCut sender;
  sender.setObjId(kSequenceId);
  sender.setServerId(kX);
  TestShortCut decoded;
  decoded.setClock(clock);
  // The sender has no alternates, so its record ends with a zero count, which is replaced by count
  // 1 and kZ.
  std::vector<uint8_t> record = encodeObject(sender);
  // Patch in one alternate: the count is the last 4 bytes.
  record.resize(record.size() - 4);
  const auto tail = unhex("01000000" "3333333333333333333333333333333333333333");
  record.insert(record.end(), tail.begin(), tail.end());
  ASSERT_TRUE(decodeInto(decoded, record));
  // 100000 seconds is far past the 21600 aging, yet an alternate read from the wire is kept by the
  // ageing pass in merge.
  clock.advance(100000);
  EXPECT_FALSE(decoded.merge(nullptr));
  EXPECT_EQ(decoded.getAlternates(), TBXShortCutDirectoryObject::AlternateSet{kZ});
}

// -- raw -------------------------------------------------------------------------

namespace {

// A record of a class this node does not know: the base part, then a u16 and
// a u64 (so the class part holds alignment padding).
std::vector<uint8_t> unknownRecord(size_t offset, const std::string& className, uint32_t keyLength = 3,
                                   uint32_t sigLength = 2) {
  // Writes offset zero bytes before the record. Padding depends on where a value lands in the
  // buffer, so each offset gives the bytes a sender at that position would write.
  TBXOutputCDR out;
  const std::vector<uint8_t> pad(offset, 0);
  out.writeBytes(pad.data(), pad.size());
  TBXStream s(out);
  // Persistent flag, key length 3 and signature length 2 unless given; the u16 and u64 that follow
  // stand for a class part this node cannot parse.
  writeBasePart(s, className, DOFLAG_PERSISTENT, keyLength, sigLength);
  uint16_t small = 0xBEEF;
  uint64_t large = 0x0102030405060708ull;
  s.serial(small).serial(large);
  return out.toVector();
}

// Skips offset bytes, then reads one record from that position with the given clock.
TBXDirectoryObjectPtr readAt(const std::vector<uint8_t>& bytes, size_t offset, const TBXClock& clock) {
  TBXInputCDR in(bytes.data(), bytes.size());
  std::vector<uint8_t> skip(offset);
  in.readBytes(skip.data(), offset);
  TBXStream s(in);
  return tbxReadDirectoryObject(s, clock);
}

}  // namespace

TEST(RawObject, KeptByteForByteAndReEmittedAtAnyOffset) {
  TBXManualClock clock(T0);
  const std::vector<uint8_t> original = unknownRecord(0, "TBXFutureDirectoryObject");
  // The future class is unknown here, so reading must return a raw object rather than fail.
  auto o = readAt(original, 0, clock);
  auto* raw = dynamic_cast<TBXRawDirectoryObject*>(o.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->getRawClassName(), "TBXFutureDirectoryObject");
  EXPECT_EQ(raw->getObjId(), kSequenceId);
  EXPECT_EQ(raw->getVersion(), 1u);
  EXPECT_EQ(raw->getFlags(), DOFLAG_PERSISTENT);
  EXPECT_EQ(raw->getPubKeySize(), 3u);
  EXPECT_EQ(raw->getSignatureSize(), 2u);
  // The raw object keeps the record's base fields, is publishable, and takes the reader's clock
  // and its time.
  EXPECT_TRUE(raw->isPublishable());
  EXPECT_EQ(&raw->getClock(), &clock);
  EXPECT_EQ(raw->getLastSeenAliveTime(), T0);
  // Body: pad to the u16 (4 + 3 key bytes + 4 + 2 signature bytes end at 2 mod 8 from the version).
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(raw->getBody().data()), raw->getBodyLength()),
            canon("EFBE" "00000000" "0807060504030201"));
  // 132 plus key 3, signature 2, the 24-character class name and the 14-byte body.
  EXPECT_EQ(raw->getSizeOnWire(), 132u + 3 + 2 + 24 + 14);
  // The raw object does not check its signature, so the made-up key and signature bytes pass.
  EXPECT_NO_THROW(raw->validate()) << "nothing to check, even with a made-up signature";

  // Golden: re-emitted at the same place, the record is the same bytes.
  EXPECT_EQ(hex(encodeObject(*raw)), hex(original));
  // At every other offset: the same bytes as a sender writing there would make.
  for (size_t offset = 1; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(hex(encodeObject(*raw, offset)), hex(unknownRecord(offset, "TBXFutureDirectoryObject")));
  }
}

TEST(RawObject, StopsAtTheNextMarker) {
  TBXManualClock clock(T0);
  std::vector<uint8_t> bytes = unknownRecord(0, "TBXFutureDirectoryObject");
  // first is where the raw record ends and the marker begins.
  const size_t first = bytes.size();
  const std::string marker = "@TBXMARK";
  bytes.insert(bytes.end(), marker.begin(), marker.end());
  TBXNodeDirectoryObject node;
  node.setObjId(kX);
  node.setIp(0x7F000001, 4000);
  // Encodes the node record as if it started after the marker, so its padding fits that position;
  // only its bytes past that point are appended.
  const auto nodeRecord = encodeObject(node, bytes.size());
  bytes.insert(bytes.end(), nodeRecord.begin() + static_cast<long>(bytes.size()), nodeRecord.end());

  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  auto raw = tbxReadDirectoryObject(s, clock);
  ASSERT_NE(dynamic_cast<TBXRawDirectoryObject*>(raw.get()), nullptr);
  // Reading the raw record stops exactly at the marker, leaving it unread at the current position.
  EXPECT_EQ(s.rd_offset(), first);
  EXPECT_EQ(tbxFindMarker(s.current_rd(), s.length()), 0u);
  char m[8] = {};
  // Consumes the 8 marker bytes so the next read starts at the node record.
  s.serial(m, 8);
  auto next = tbxReadDirectoryObject(s, clock);
  auto* n = dynamic_cast<TBXNodeDirectoryObject*>(next.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getObjId(), kX);
  EXPECT_EQ(n->getPort(), 4000);
  // After the node record the whole buffer has been read.
  EXPECT_EQ(s.length(), 0u);
}

TEST(RawObject, HostileLengthsPastTheMarkerAreRefused) {
  TBXManualClock clock(T0);
  struct Case {
    const char* what;
    uint32_t key, sig;
  } cases[] = {{"key", 200, 0}, {"signature", 0, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record claims 200 bytes, but the next marker comes after 40.
    TBXOutputCDR out;
    // Builds the base part by hand: name, id, version, flags and a claimed length of 200, with
    // only 40 bytes before the next marker.
    TBXStream s(out);
    s.serial(std::string("TBXFutureDirectoryObject"));
    TBXOBJID id = kSequenceId;
    id.serial(s);
    uint64_t version = 1;
    uint32_t flags = 0, keyLength = c.key;
    s.serial(version).serial(flags).serial(keyLength);
    std::vector<uint8_t> filler(c.key ? 40 : 0, 0x4B);
    s.serial(filler.data(), static_cast<uint32_t>(filler.size()));
    // In the signature case the key length is 0 and the 200 is claimed by the signature length
    // instead.
    if (!c.key) {
      uint32_t sigLength = c.sig;
      s.serial(sigLength);
      filler.assign(40, 0x53);
      s.serial(filler.data(), 40);
    }
    const std::string next = "@TBXMARK";
    out.writeBytes(next.data(), next.size());
    std::vector<uint8_t> more(400, 0);  // reads as a zero signature length
    // With the 400 bytes after the marker, the buffer is long enough to hold 200 bytes, so the
    // refusal must come from the marker and not from the end of the input.
    out.writeBytes(more.data(), more.size());

    const auto bytes = out.toVector();
    try {
      readAt(bytes, 0, clock);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "TBXRawDirectoryObject: base part runs past the record => corrupted ?");
    }
  }
}

TEST(RawObject, CutShortOrMadeByName) {
  TBXManualClock clock(T0);
  // Claims a 100-byte key but cuts the record to 60 bytes, so it ends inside the key.
  auto bytes = unknownRecord(0, "TBXFutureDirectoryObject", 100, 0);
  bytes.resize(60);
  try {
    readAt(bytes, 0, clock);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("=> corrupted ?"), std::string::npos) << e.what();
  }

  // A raw object built by class name through the factory, outside any read.
  auto empty = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass("TBXRawDirectoryObject", pomKind::DirectoryObject)));
  ASSERT_TRUE(empty);
  auto* raw = dynamic_cast<TBXRawDirectoryObject*>(empty.get());
  ASSERT_NE(raw, nullptr);
  // The object comes from the raw class's own pool.
  EXPECT_TRUE(TBXRawDirectoryObject::_pompoolTBXRawDirectoryObject()->owns(raw));
  // Built this way it has no class name and an empty body.
  EXPECT_EQ(raw->getRawClassName(), "");
  EXPECT_EQ(raw->getBodyLength(), 0u);
  const auto record = unknownRecord(0, "TBXRawDirectoryObject");
  TBXInputCDR in(record.data(), record.size());
  TBXStream s(in);
  try {
    // A raw object cannot be filled by its own serial; only the record reader fills it.
    raw->serial(s);
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXRawDirectoryObject::serial() : called for read => ERROR");
  }
  // So a record that names the raw class itself is refused.
  EXPECT_THROW(readAt(record, 0, clock), std::runtime_error);
}

// -- reading records -----------------------------------------------------------

TEST(ReadDirectoryObject, KnownClassesUnknownAndWrongKinds) {
  TBXManualClock clock(T0);
  TBXOwnedDirectoryObject owned;
  owned.setObjId(kSequenceId);
  owned.setOwner(kX);
  // A known class is read into its own type, with the reader's clock and time.
  auto o = readAt(encodeObject(owned), 0, clock);
  auto* back = dynamic_cast<TBXOwnedDirectoryObject*>(o.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getOwnerHash(), owned.getOwnerHash());
  EXPECT_EQ(&back->getClock(), &clock);
  EXPECT_EQ(back->getLastSeenAliveTime(), T0);
  // A reference count of 1 means the returned pointer holds the only reference.
  EXPECT_EQ(o.get()->pomGetRefCount(), 1);

  // Names of classes that are not directory objects stay raw.
  for (const char* name : {"pomCoreObjectWithTransaction", "pomCoreObject", ""}) {
    SCOPED_TRACE(name);
    auto r = readAt(unknownRecord(0, name), 0, clock);
    auto* raw = dynamic_cast<TBXRawDirectoryObject*>(r.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->getRawClassName(), name);
  }
}

TEST(ReadDirectoryObject, RefusesCutRecordsAndInvalidObjects) {
  TBXManualClock clock(T0);
  TBXOBJIDListDirectoryObject list;
  list.setObjId(kSequenceId);
  list.add(kX);
  const auto record = encodeObject(list);
  try {
    // An id list needs a signature, so reading runs validate, and an unsigned list is refused with
    // the missing-key error.
    readAt(record, 0, clock);
    ADD_FAILURE() << "an unsigned list was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXBaseDirectoryObject::validate() no public key on object where it must be");
  }
  const std::vector<uint8_t> cut(record.begin(), record.end() - 1);
  // Dropping the last byte, or giving two bytes that are no record at all, makes the read throw.
  EXPECT_THROW(readAt(cut, 0, clock), std::runtime_error);
  EXPECT_THROW(readAt(std::vector<uint8_t>{1, 0}, 0, clock), std::runtime_error);
}
