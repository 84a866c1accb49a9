/*
 * Checks the folder directory object, which groups two or more file ids with their names under one
 * id made by XOR of the member ids. Construction takes the file set, a size, a path whose last
 * component becomes the name, and the object store, from whose file summaries the folder's
 * metadata is derived right then, so summaries must be added before a folder is built. Further
 * tests cover the record encoding and its member limit, validation of the id against the file set,
 * and how the store treats the same folder added twice.
 */
#include "FileShare/fsfolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileShare/filesummary.h"
#include "clock.h"
#include "objectstore.h"
#include "sha1id.h"
#include "support/dorecords.h"
#include "support/fsobjects.h"
#include "support/keypairs.h"
#include "support/testutil.h"

using tbxtest::decodeError;
using tbxtest::decodeInto;
using tbxtest::encodeObject;
using tbxtest::asciiHex;
using tbxtest::hex;
using tbxtest::idOf;
using tbxtest::unhex;

namespace {

using FileSet = TBXFileFolderDirectoryObject::FileSet;

// Deterministic ids shared by filesOf and addSummary, so folder members match the summaries placed
// in the store.
TBXOBJID fileId(uint32_t n) { return tbxSha1Id("file " + std::to_string(n)); }

// n files named f0, f1, ... with the ids of fileId(first), fileId(first + 1), ...
FileSet filesOf(uint32_t n, uint32_t first = 0) {
  FileSet files;
  // Names restart at f0 whatever first is; only the ids depend on first.
  for (uint32_t i = 0; i < n; ++i) files.emplace(fileId(first + i), L"f" + std::to_wstring(i));
  return files;
}

class Folder : public tbxtest::TwoKeyPairs {
 protected:
  // The store's local id differs from the owners set later, which StoredAsTheOwnersObject relies
  // on for isLocal.
  Folder() : store(tbxSha1Id(std::string("another node")), clock) {}

  // File n is shared by pair A's node with this metadata: its summary is in
  // the store.
  void addSummary(uint32_t n, const std::wstring& metadata) {
    ASSERT_TRUE(tbxtest::addFileSummary(store, *pairA, fileId(n), L"dir/f" + std::to_wstring(n), metadata));
  }

  std::wstring metadataOf(uint32_t members) {
    // Metadata comes from the summaries already in the store for files 0 to members - 1; files
    // never added count as members but add no tags.
    TBXFileFolderDirectoryObject folder(filesOf(members), 0, L"dir", store);
    return folder.getMetaData();
  }

  TBXManualClock clock;
  TBXObjectStore store;
};

}  // namespace

TEST_F(Folder, DefaultsAndRegistration) {
  // Created through the class registry as a generic directory object, then cast to the folder type
  // to reach its owner hash.
  auto made = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass("TBXFileFolderDirectoryObject", pomKind::DirectoryObject)));
  ASSERT_TRUE(made);
  EXPECT_STREQ(made->pomGetRuntimeClass()->namespacePath, "/tamberix/do/FileShare");
  EXPECT_EQ(made->getFlags(), 7u);
  EXPECT_EQ(made->getAging(), 3600u);
  EXPECT_TRUE(made->isPublishable());
  EXPECT_FALSE(made->isSignatureRequired());
  EXPECT_TRUE(made->getObjId().isNull());
  auto* folder = dynamic_cast<TBXFileFolderDirectoryObject*>(made.get());
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->getOwnerHash().isNull());
}

TEST_F(Folder, IdIsTheXorOfTheMembersWhateverTheirNamesAndOrder) {
  const FileSet forward = filesOf(3);
  FileSet renamedBackwards;
  for (uint32_t i = 3; i-- > 0;) renamedBackwards.emplace(fileId(i), L"other name " + std::to_wstring(i));

  // Other names, insertion order, size and path, but the same three ids, so both folders get one
  // id.
  TBXFileFolderDirectoryObject a(forward, 30, L"music/rock", store);
  TBXFileFolderDirectoryObject b(renamedBackwards, 99, L"elsewhere", store);
  EXPECT_EQ(a.getObjId(), b.getObjId());

  // The id is recomputed here: start from all 0xFF bytes and XOR in each member id; with ids 11..
  // and 22.. every byte becomes FF ^ 11 ^ 22 = CC, as in RecordBytes.
  uint8_t expected[TBXOBJID::kSize];
  std::fill(std::begin(expected), std::end(expected), 0xFF);
  for (uint32_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < TBXOBJID::kSize; ++k) expected[k] ^= fileId(i).data()[k];
  EXPECT_EQ(a.getObjId(), TBXOBJID(expected));

  // Ids 1 to 3 instead of 0 to 2 change the XOR and so the id.
  TBXFileFolderDirectoryObject other(filesOf(3, 1), 30, L"music/rock", store);
  EXPECT_NE(other.getObjId(), a.getObjId()) << "another file set, another folder";
  EXPECT_EQ(a.getSize(), 30u);
  EXPECT_EQ(a.getFileSet(), forward);
}

TEST_F(Folder, NameIsTheLastComponentOfThePath) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"music/rock", L"rock"}, {L"C:\\data\\live", L"live"}, {L"a/b\\c", L"c"},
      {L"a\\b/c", L"c"},        {L"plain", L"plain"},         {L"music/", L""},
  };
  // Slash and backslash both split the path, whichever comes last; a trailing separator leaves an
  // empty name.
  for (const auto& c : cases) {
    TBXFileFolderDirectoryObject folder(filesOf(2), 0, c.path, store);
    EXPECT_EQ(folder.getName(), c.name) << std::string(c.path, c.path + wcslen(c.path));
  }
}

TEST_F(Folder, OneMemberIsRefusedTwoAndMoreAreTaken) {
  // A single member makes the constructor throw with this exact message; an empty set throws as
  // well.
  try {
    TBXFileFolderDirectoryObject folder(filesOf(1), 0, L"x", store);
    FAIL() << "one member taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXFileFolderDirectoryObject::Not enough file");
  }
  EXPECT_THROW(TBXFileFolderDirectoryObject(FileSet{}, 0, L"x", store), std::runtime_error);
  // Two is the smallest set taken; 200 and 201 members are accepted and validate too.
  for (uint32_t n : {2u, 200u, 201u}) {
    TBXFileFolderDirectoryObject folder(filesOf(n), 0, L"x", store);
    EXPECT_EQ(folder.getFileSet().size(), n);
    EXPECT_NO_THROW(folder.validate());
  }
}

TEST_F(Folder, MetadataKeepsValuesSharedByThreeFifthsCountingAllButOne) {
  // Album ids: 4 of 5 files carry "A1" (count 3 >= 3.0), so it stays.
  for (uint32_t i = 0; i < 5; ++i) addSummary(i, i < 4 ? L"<albumid>A1</albumid>" : L"<albumid>B2</albumid>");
  EXPECT_EQ(metadataOf(5), L"<albumid>A1</albumid>");
}

TEST_F(Folder, MetadataDropsAValueOnlyThreeOfFiveCarry) {
  // Three carriers of five give count 2, below 0.6 x 5 = 3.0, and B3 and B4 have one carrier each,
  // so no albumid is kept.
  for (uint32_t i = 0; i < 5; ++i)
    addSummary(i, i < 3 ? L"<albumid>A1</albumid>" : L"<albumid>B" + std::to_wstring(i) + L"</albumid>");
  EXPECT_EQ(metadataOf(5), L"");
}

TEST_F(Folder, MetadataSumsRunningTimesAfterTheTalliesInTheirOrder) {
  // Three files of artist X lasting 100, 100 and 20 seconds: one artist, 220 seconds.
  addSummary(0, L"<albumid>1</albumid><runningtime>100</runningtime><artist>X</artist>");
  addSummary(1, L"<artist>X</artist><albumid>2</albumid><runningtime>100</runningtime>");
  addSummary(2, L"<runningtime>20</runningtime><albumid>3</albumid><artist>X</artist>");
  EXPECT_EQ(metadataOf(3), L"<artist>X</artist><runningtime>220</runningtime>");
}

TEST_F(Folder, MetadataOfEveryTagComesInTheFixedOrder) {
  // Tags appear out of order here; the folder writes artist, albumid, audio_bitrate,
  // video_bitrate, then runningtime. The third file has no running time, so only 7 + 7 = 14 is
  // summed.
  for (uint32_t i = 0; i < 2; ++i)
    addSummary(i, L"<video_bitrate>800</video_bitrate><audio_bitrate>128</audio_bitrate>"
                  L"<albumid>Z</albumid><artist>A</artist><runningtime>7</runningtime>");
  addSummary(2, L"<video_bitrate>800</video_bitrate><audio_bitrate>128</audio_bitrate>"
                L"<albumid>Z</albumid><artist>A</artist>");
  // Three files, all alike: count 2 >= 1.8 for every tag.
  EXPECT_EQ(metadataOf(3),
            L"<artist>A</artist><albumid>Z</albumid><audio_bitrate>128</audio_bitrate>"
            L"<video_bitrate>800</video_bitrate><runningtime>14</runningtime>");
}

TEST_F(Folder, MetadataCases) {
  // Two files of one artist: count 1 is below 1.2.
  addSummary(0, L"<artist>X</artist><runningtime>4000000000</runningtime>");
  addSummary(1, L"<artist>X</artist><runningtime>4000000000</runningtime>");
  // The running time is kept though the artist is dropped; 4000000000 fits 32 bits for each file,
  // but the sum needs more.
  EXPECT_EQ(metadataOf(2), L"<runningtime>8000000000</runningtime>") << "the sum passes 32 bits";
}

TEST_F(Folder, MissingMembersCountAndNonNumbersAddNothing) {
  // Files 0..2 carry artist X; files 3 and 4 are not in the store. Count 2 of
  // N = 5 misses 3.0, while the same three alone would keep it.
  for (uint32_t i = 0; i < 3; ++i) addSummary(i, L"<artist>X</artist><runningtime>abc</runningtime>");
  EXPECT_EQ(metadataOf(5), L"");
  // With N = 3 the same artist reaches count 2 >= 1.8; "abc" adds nothing, and with no total the
  // runningtime tag is left out.
  EXPECT_EQ(metadataOf(3), L"<artist>X</artist>") << "non-number running times add nothing";
}

TEST_F(Folder, RunningTimeTable) {
  const struct {
    const wchar_t* value;
    const wchar_t* expected;
  } cases[] = {
      {L"", L""},   {L"12", L"<runningtime>24</runningtime>"},   {L" 12s", L"<runningtime>24</runningtime>"},
      {L"-5", L""}, {L"4294967296", L""},                         {L"4294967295", L"<runningtime>8589934590</runningtime>"},
  };
  // next moves on by two per case, so each case uses ids whose summaries no earlier case added.
  uint32_t next = 0;
  for (const auto& c : cases) {
    const uint32_t first = next;
    for (uint32_t k = 0; k < 2; ++k) addSummary(next++, L"<runningtime>" + std::wstring(c.value) + L"</runningtime>");
    TBXFileFolderDirectoryObject folder(filesOf(2, first), 0, L"d", store);
    // filesOf names members but the ids are those of the summaries just added.
    EXPECT_EQ(folder.getMetaData(), c.expected) << std::string(c.value, c.value + wcslen(c.value));
  }
}

TEST_F(Folder, MembersOfAnotherClassCountButAddNothing) {
  addSummary(0, L"<artist>X</artist>");
  addSummary(1, L"<artist>X</artist>");
  auto inner = pomTransactionPtrManager<TBXFileFolderDirectoryObject>::adopt(
      new TBXFileFolderDirectoryObject(filesOf(2, 0), 0, L"inner", store));
  inner->setOwner(store.getLocalId());
  ASSERT_TRUE(store.add(inner.get()));
  // A folder whose third member is the inner folder object: N = 3, count 1 < 1.8.
  FileSet files = filesOf(2, 0);
  files.emplace(inner->getObjId(), L"inner");
  TBXFileFolderDirectoryObject outer(files, 0, L"outer", store);
  EXPECT_EQ(outer.getMetaData(), L"");
}

TEST_F(Folder, RecordRoundTripAndValidate) {
  addSummary(0, L"<artist>X</artist>");
  // Only file 0 has a summary and N = 3, so the metadata is empty; read is built without a store,
  // so what it reports comes from the record alone.
  TBXFileFolderDirectoryObject folder(filesOf(3), 0x0102030405060708ull, L"music/rock", store);
  folder.setOwner(tbxSha1Id(std::string("owner")));
  TBXFileFolderDirectoryObject read;
  std::string className;
  // encodeObject and decodeInto both get 3, and the class name read from the head of the record is
  // returned.
  ASSERT_TRUE(decodeInto(read, encodeObject(folder, 3), 3, &className));
  EXPECT_EQ(className, "TBXFileFolderDirectoryObject");
  EXPECT_NO_THROW(read.validate());
  EXPECT_EQ(read.getObjId(), folder.getObjId());
  EXPECT_EQ(read.getOwnerHash(), folder.getOwnerHash());
  EXPECT_EQ(read.getName(), L"rock");
  EXPECT_EQ(read.getMetaData(), folder.getMetaData());
  EXPECT_EQ(read.getSize(), 0x0102030405060708ull);
  EXPECT_EQ(read.getFileSet(), folder.getFileSet());
  EXPECT_EQ(read.getSizeOnWire(), folder.getSizeOnWire());
  EXPECT_EQ(encodeObject(read), encodeObject(folder)) << "the same bytes whatever order the set was filled in";
  // 132 + no key + 2 x (4 + 0) + 3 x (20 + 2 x 2).
  EXPECT_EQ(folder.getSizeOnWire(), 132u + 8u + 3u * 24u);

  // An id that does not follow the file set.
  TBXFileFolderDirectoryObject forged;
  auto bytes = encodeObject(folder);
  ASSERT_TRUE(decodeInto(forged, bytes));
  // setObjId replaces only the id, so it no longer equals the XOR of the decoded members and
  // validate throws.
  forged.setObjId(fileId(77));
  try {
    forged.validate();
    FAIL() << "forged id validated";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXFileFolderDirectoryObject::validate() objid does not match content");
  }
}

TEST_F(Folder, RecordBytes) {
  // Written by hand from the record layout (little-endian CDR, alignment
  // from the start of the record).
  const TBXOBJID owner = tbxSha1Id(std::string("owner node"));
  // String lengths count bytes including a two-byte terminator: "rock" gives 10 (0A) and "a.ogg"
  // gives 12 (0C).
  const std::string golden =
      "1D000000" + asciiHex("TBXFileFolderDirectoryObject") + "00"  // class name, ends at 33
      "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"                     // id: FF ^ 11 ^ 22
      "000000"                                                       // pad to 56
      "0100000000000000"                                             // version
      "07000000"                                                     // flags
      "00000000" "00000000"                                          // key, signature
      + hex(tbxSha1Id(owner.data(), TBXOBJID::kSize).data(), TBXOBJID::kSize) +  // owner hash, ends at 96
      "0A000000" "72006F0063006B000000"                              // name "rock", ends at 110
      "0000"                                                         // pad to 112
      "02000000" "0000"                                              // empty metadata, ends at 118
      "0000"                                                         // pad to 120
      "0807060504030201"                                             // size
      "02000000"                                                     // members
      "1111111111111111111111111111111111111111" "0C000000" "61002E006F00670067000000"
      "2222222222222222222222222222222222222222" "0C000000" "62002E006F00670067000000";
  // The set is filled out of id order, yet the record lists the 11.. member first: members are
  // written in ascending id order.
  FileSet files{{idOf("2222222222222222222222222222222222222222"), L"b.ogg"},
                {idOf("1111111111111111111111111111111111111111"), L"a.ogg"}};
  TBXFileFolderDirectoryObject folder(files, 0x0102030405060708ull, L"music/rock", store);
  // Matches the version bytes 01 followed by seven zero bytes in the golden record.
  folder.setVersion(1);
  folder.setOwner(owner);
  EXPECT_EQ(hex(encodeObject(folder)), hex(unhex(golden)));
  TBXFileFolderDirectoryObject read;
  ASSERT_TRUE(decodeInto(read, unhex(golden)));
  EXPECT_NO_THROW(read.validate());
  EXPECT_EQ(read.getFileSet(), files);
  EXPECT_EQ(read.getOwnerHash(), folder.getOwnerHash());
}

TEST_F(Folder, ARepeatedMemberKeepsItsFirstName) {
  // Two members whose names have the same length; the second id is then
  // overwritten with the first in the record.
  FileSet files{{fileId(1), L"first"}, {fileId(2), L"other"}};
  TBXFileFolderDirectoryObject folder(files, 0, L"d", store);
  std::vector<uint8_t> bytes = encodeObject(folder);
  // Finds where the 20 bytes of a member id sit in the encoding.
  auto find = [&](const TBXOBJID& id) {
    return std::search(bytes.begin(), bytes.end(), id.data(), id.data() + TBXOBJID::kSize);
  };
  auto one = find(fileId(1)), two = find(fileId(2));
  ASSERT_NE(one, bytes.end());
  ASSERT_NE(two, bytes.end());
  const bool oneFirst = one < two;
  const TBXOBJID keep = oneFirst ? fileId(1) : fileId(2);
  // Copies the earlier id over the later one; since both names have equal length the record still
  // parses, and the decoder keeps the name read first.
  std::copy(keep.data(), keep.data() + TBXOBJID::kSize, oneFirst ? two : one);
  TBXFileFolderDirectoryObject read;
  ASSERT_TRUE(decodeInto(read, bytes));
  ASSERT_EQ(read.getFileSet().size(), 1u);
  EXPECT_EQ(read.getFileSet().at(keep), oneFirst ? L"first" : L"other");
}

TEST_F(Folder, AtMost5000MembersAreRead) {
  TBXFileFolderDirectoryObject full(filesOf(5000), 0, L"d", store);
  TBXFileFolderDirectoryObject read;
  ASSERT_TRUE(decodeInto(read, encodeObject(full)));
  EXPECT_EQ(read.getFileSet().size(), 5000u);
  EXPECT_NO_THROW(read.validate());

  // 5000 members still decode, but 5001 are refused by the stream's map reader with this message.
  TBXFileFolderDirectoryObject over(filesOf(5001), 0, L"d", store);
  TBXFileFolderDirectoryObject refused;
  EXPECT_EQ(decodeError(refused, encodeObject(over)), "TBXStream::serialSTLmap3() Map too big !");
}

TEST_F(Folder, StoredAsTheOwnersObject) {
  const TBXOBJID node = tbxSha1Id(std::string("sharing node"));
  auto folder = pomTransactionPtrManager<TBXFileFolderDirectoryObject>::adopt(
      new TBXFileFolderDirectoryObject(filesOf(4), 10, L"d", store));
  folder->setOwner(node);
  // isLocal compares with the owner set on the folder, not with the store's local id.
  EXPECT_TRUE(folder->isLocal(node));
  EXPECT_FALSE(folder->isLocal(store.getLocalId()));
  ASSERT_TRUE(store.add(folder.get()));
  auto held = store.get(folder->getObjId());
  // The store hands back the very object that was added.
  EXPECT_EQ(dynamic_cast<TBXFileFolderDirectoryObject*>(held.get()), folder.get());

  // The same files found again, in another order and under other names:
  // the same folder, so storing it again adds nothing.
  FileSet again;
  for (uint32_t i = 4; i-- > 0;) again.emplace(fileId(i), L"renamed " + std::to_wstring(i));
  auto second = pomTransactionPtrManager<TBXFileFolderDirectoryObject>::adopt(
      new TBXFileFolderDirectoryObject(again, 10, L"elsewhere/d", store));
  second->setOwner(node);
  ASSERT_EQ(second->getObjId(), folder->getObjId());
  // Neither the object count nor the change counter moves when an object with an id already held
  // is added.
  const uint32_t objects = store.getNbrObjects();
  const uint32_t changes = store.getChangeCounter();
  store.add(second.get());
  EXPECT_EQ(store.getNbrObjects(), objects);
  EXPECT_EQ(store.getChangeCounter(), changes);
}
