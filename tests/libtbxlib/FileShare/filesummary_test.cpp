/*
 * Checks the file summary directory object against a hand-written golden record and through its
 * decoding limits, signing, merging and storing. fillGolden sets every field the golden record
 * holds. The Summary fixture's servedBy builds on fillGolden a copy whose server id is the SHA-1
 * of a key pair's public key, signed by that pair. Tests compare encodings as hex normalised by
 * canon and decode through tbxtest helpers. A manual clock drives alternate aging second by
 * second.
 */
#include "FileShare/filesummary.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cdr.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "sha1id.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/testutil.h"
#include "wtext.h"

using tbxtest::asciiHex;
using tbxtest::decodeError;
using tbxtest::decodeInto;
using tbxtest::encodeObject;
using tbxtest::hex;
using tbxtest::idOf;
using tbxtest::kSequenceId;
using tbxtest::signedBytes;
using tbxtest::unhex;

namespace {

// Server id of a node other than either key pair; the golden record carries it, and a copy signed
// by pair A but naming it fails validate.
const TBXOBJID kX = idOf("1111111111111111111111111111111111111111");

// Round-trips hand-written hex through unhex and hex, so expected text compares equal to hex()
// output whatever letter case it was typed in.
std::string canon(const std::string& hexText) { return hex(unhex(hexText)); }

// The summary of the golden record below.
void fillGolden(TBXFileSummaryDirectoryObject& o) {
  o.setObjId(kSequenceId);
  o.setVersion(1);
  o.setServerId(kX);
  // setupFile keeps only the part after the last separator, so the name becomes "a.mp3"; the full
  // path is set apart and never encoded.
  o.setupFile(L"music/a.mp3", L"<size>42</size>", 0x0102030405060708ull);
  o.setFullPath(L"/home/user/music/a.mp3");
  o.setCodecID("FSCODEC2");
  // Writing to the codec parameters stream is what fills the codec state; the golden record
  // expects "ABC" behind a length of 3.
  o.getCodecParms() << "ABC";
  // The order of the checksums is part of the signed bytes, so swapping them breaks the signature
  // in SignatureCoversWhatTheRecordSigns.
  o.setCRCs({0x11223344, 0x55667788});
}

// Written by hand from the record layout (little-endian CDR, alignment from
// the start of the record).
const std::string kGolden =
    "1E000000" + asciiHex("TBXFileSummaryDirectoryObject") + "00"  // class name, ends at 34
    "000102030405060708090A0B0C0D0E0F10111213"                      // id
    "0000"                                                          // pad to 56
    "0100000000000000"                                              // version
    "0F000000"                                                      // flags
    "00000000" "00000000"                                           // key, signature
    "1111111111111111111111111111111111111111"                      // server
    "00000000"                                                      // alternates
    "0C000000" "61002E006D00700033000000"                           // name "a.mp3"
    "20000000" "3C00730069007A0065003E00340032003C002F00730069007A0065003E000000"  // metadata
    "0807060504030201"                                              // size at 152
    "09000000" "4653434F4445433200"                                 // codec id
    "000000"                                                        // pad to 176
    "03000000" "414243"                                             // codec state
    "00"                                                            // pad to 184
    "02000000" "44332211" "88776655";                               // checksums

// TwoKeyPairs supplies pairA and pairB, so each test can build summaries served by two distinct
// nodes.
class Summary : public tbxtest::TwoKeyPairs {
 protected:
  // A summary served by the node of `pair`, signed by it.
  static std::unique_ptr<TBXFileSummaryDirectoryObject> servedBy(const TBXRSAPair& pair,
                                                                 const TBXClock& clock) {
    auto o = std::make_unique<TBXFileSummaryDirectoryObject>();
    o->setClock(clock);
    fillGolden(*o);
    // validate requires the server id to equal the SHA-1 of the signer's public key bytes, so it
    // is set before signing.
    o->setServerId(tbxSha1Id(std::string(reinterpret_cast<const char*>(pair.publicKey().getKey()),
                                         pair.publicKey().getKeySize())));
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
    // a failed sign is reported and the copy is still returned.
    EXPECT_TRUE(o->sign(pair));
    return o;
  }
};

}  // namespace

TEST(FileSummary, DefaultsAndRegistration) {
  // Creating by class name through the registry proves the type is registered under that name as a
  // directory object.
  auto made = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass("TBXFileSummaryDirectoryObject", pomKind::DirectoryObject)));
  ASSERT_TRUE(made);
  EXPECT_STREQ(made->pomGetRuntimeClass()->namespacePath, "/tamberix/do/FileShare");
  // Flags 15 matches the "0F000000" in the golden record, and the 3600 s aging is the limit that
  // CopiesOfOtherSharersMergeAndRotate crosses.
  EXPECT_EQ(made->getFlags(), 15u);
  EXPECT_EQ(made->getAging(), 3600u);
  EXPECT_TRUE(made->isSignatureRequired());
  EXPECT_TRUE(made->isPublishable());
  auto* o = dynamic_cast<TBXFileSummaryDirectoryObject*>(made.get());
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->getServerId().isNull());
  EXPECT_TRUE(o->getCRCs().empty());
  EXPECT_TRUE(o->getCodecState().empty());
}

TEST(FileSummary, SetupFileTakesTheNameAfterTheLastSeparator) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
  } rows[] = {{L"a/b\\c.mp3", L"c.mp3"}, {L"C:\\x\\y/z", L"z"}, {L"music/", L""},
              {L"track.mp3", L"track.mp3"}, {L"", L""}};
  for (const auto& r : rows) {
    TBXFileSummaryDirectoryObject o;
    // Set before setupFile to show setupFile leaves the full path alone.
    o.setFullPath(L"kept");
    o.setupFile(r.path, L"<a>1</a>", 7);
    EXPECT_EQ(o.getName(), r.name) << "path " << tbxNarrow(r.path);
    EXPECT_EQ(o.getMetaData(), L"<a>1</a>");
    EXPECT_EQ(o.getSize(), 7u);
    EXPECT_EQ(o.getFullPath(), L"kept");
  }
}

TEST(FileSummary, GoldenRecordFieldByField) {
  TBXFileSummaryDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, unhex(kGolden)));
  EXPECT_EQ(back.getObjId(), kSequenceId);
  EXPECT_EQ(back.getVersion(), 1u);
  EXPECT_EQ(back.getFlags(), 15u);
  EXPECT_EQ(back.getServerId(), kX);
  EXPECT_TRUE(back.getAlternates().empty());
  EXPECT_EQ(back.getName(), L"a.mp3");
  EXPECT_EQ(back.getMetaData(), L"<size>42</size>");
  EXPECT_EQ(back.getSize(), 0x0102030405060708ull);
  EXPECT_EQ(back.getCodecID(), "FSCODEC2");
  EXPECT_EQ(back.getCodecState(), "ABC");
  EXPECT_EQ(back.getCRCs(), (std::vector<uint32_t>{0x11223344, 0x55667788}));
  // The full path is absent from the record, so a decoded copy always has it empty.
  EXPECT_TRUE(back.getFullPath().empty()) << "the local path never travels";
  // The tag's text is taken from between <size> and </size> in the metadata.
  EXPECT_EQ(back.getTagFromMetadataString(L"size"), L"42");

  // Read from its first byte after a read.
  std::string state(3, '\0');
  // Each read starts again from the first byte of the codec state, so two reads of 3 both return
  // "ABC".
  back.getCodecParms().read(&state[0], 3);
  EXPECT_EQ(state, "ABC");
  back.getCodecParms().read(&state[0], 3);
  EXPECT_EQ(state, "ABC");

  TBXFileSummaryDirectoryObject mine;
  fillGolden(mine);
  EXPECT_EQ(hex(encodeObject(mine)), canon(kGolden));
  // The signed bytes are a separate big-endian form: codec id without length or terminator, name
  // in UTF-8, and no metadata, alternates or full path. Changing those leaves the signature valid.
  EXPECT_EQ(hex(signedBytes(mine)),
            canon("000102030405060708090A0B0C0D0E0F10111213"  // id
            "0000000000000001" "0000000F"               // version, flags (big-endian)
            "1111111111111111111111111111111111111111"  // server
            "4653434F44454332"                          // codec id
            "414243"                                    // codec state
            "612E6D7033"                                // name in UTF-8
            "11223344" "55667788"                       // checksums, big-endian
            "0102030405060708"));                       // size, big-endian
  std::ostringstream dump;
  mine.dump(dump);
  // The size is printed in decimal: 0x0102030405060708 is 72623859790382856.
  EXPECT_EQ(dump.str(), "        a.mp3 (72623859790382856 bytes)\n");
}

TEST(FileSummary, CodecStateIsRewrittenInPlace) {
  TBXFileSummaryDirectoryObject o;
  o.getCodecParms() << "0123456789";
  o.getCodecParms() << "ab";
  // "ab" over "0123456789" replaces only the first two bytes, and the length stays 10.
  EXPECT_EQ(o.getCodecState(), "ab23456789") << "overwritten from the start, not shortened";
  std::string first(4, '\0');
  o.getCodecParms().read(&first[0], 4);
  EXPECT_EQ(first, "ab23");
}

TEST(FileSummary, DecodingBounds) {
  // A record with the given codec-state length and checksum count, real
  // bytes behind both.
  auto record = [](uint32_t stateLength, uint32_t crcCount) {
    TBXOutputCDR out;
    TBXStream s(out);
    tbxtest::writeBasePart(s, "TBXFileSummaryDirectoryObject", 15);
    TBXOBJID server = kX;
    server.serial(s);
    uint32_t zero = 0;
    s.serial(zero);
    std::wstring name = L"n", meta;
    uint64_t size = 1;
    std::string codec = "FSCODEC2";
    s.serial(name).serial(meta).serial(size).serial(codec).serial(stateLength);
    std::string state(stateLength, 'c');
    s.serial(state.data(), stateLength);
    s.serial(crcCount);
    for (uint32_t i = 0; i < crcCount; ++i) s.serial(i);
    return out.toVector();
  };
  TBXFileSummaryDirectoryObject atBounds;
  // 0x4000 state bytes and 5000 checksums are the largest accepted; one more of either is refused
  // below, with different messages from the object's own check and from the stream's container
  // limit.
  ASSERT_TRUE(decodeInto(atBounds, record(0x4000, 5000)));
  EXPECT_EQ(atBounds.getCodecState().size(), 0x4000u);
  EXPECT_EQ(atBounds.getCRCs().size(), 5000u);
  EXPECT_EQ(atBounds.getCRCs()[4999], 4999u);

  TBXFileSummaryDirectoryObject a, b;
  EXPECT_EQ(decodeError(a, record(0x4001, 0)),
            "TBXFileSummaryDirectoryObject: invalid codec size=> object corrupted ?");
  EXPECT_EQ(decodeError(b, record(0, 5001)), "TBXStream::serialSTLiterator() Map too big !");

  // Cut anywhere, a record reads short rather than out of bounds.
  const std::vector<uint8_t> whole = record(24, 3);
  // Every proper prefix must fail, either by decodeInto returning false or by a runtime_error.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    TBXFileSummaryDirectoryObject o;
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    bool whole = true;
    try {
      whole = decodeInto(o, part);
    } catch (const std::runtime_error&) {
      whole = false;
    }
    EXPECT_FALSE(whole) << "cut at " << cut;
  }
}

TEST_F(Summary, SignatureCoversWhatTheRecordSigns) {
  TBXManualClock clock;
  struct Row {
    const char* change;
    std::function<void(TBXFileSummaryDirectoryObject&)> apply;
    bool stillValid;
  } rows[] = {
      {"metadata", [](auto& o) { o.setupFile(o.getName(), L"<x>other</x>", o.getSize()); }, true},
      {"full path", [](auto& o) { o.setFullPath(L"/elsewhere"); }, true},
      {"alternates", [&](auto& o) { o.merge(servedBy(*pairB, clock).get()); }, true},
      {"name", [](auto& o) { o.setupFile(L"b.mp3", o.getMetaData(), o.getSize()); }, false},
      {"size", [](auto& o) { o.setupFile(o.getName(), o.getMetaData(), o.getSize() + 1); }, false},
      {"codec id", [](auto& o) { o.setCodecID("FSCODEC3"); }, false},
      {"codec state", [](auto& o) { o.getCodecParms() << "X"; }, false},
      {"a checksum", [](auto& o) { o.setCRCs({0x11223344, 0x55667789}); }, false},
      {"checksum order", [](auto& o) { o.setCRCs({0x55667788, 0x11223344}); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.change);
    // A fresh signed copy per row, so each change is tested alone.
    auto o = servedBy(*pairA, clock);
    EXPECT_NO_THROW(o->validate());
    r.apply(*o);
    // As a peer sees it: from the wire.
    TBXFileSummaryDirectoryObject received;
    // Validating the decoded copy shows what a peer sees; fields that are not encoded, such as the
    // full path, cannot matter there.
    ASSERT_TRUE(decodeInto(received, encodeObject(*o)));
    if (r.stillValid) {
      EXPECT_NO_THROW(received.validate());
    } else {
      EXPECT_THROW(received.validate(), std::runtime_error);
    }
  }
}

TEST_F(Summary, OnlyTheServerItselfCanPublishIt) {
  TBXManualClock clock;
  auto o = servedBy(*pairA, clock);
  // Re-signing with A makes the signature verify against the embedded key, so the failure below
  // comes only from the server id not hashing from that key.
  o->setServerId(kX);  // names another node, signed by A: the signature is good
  ASSERT_TRUE(o->sign(*pairA));
  EXPECT_TRUE(o->verify(o->getPubKey(), o->getPubKeySize()));
  try {
    o->validate();
    FAIL() << "validated";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXFileSummaryDirectoryObject::validate() serverid does not match public key");
  }
  TBXFileSummaryDirectoryObject unsignedCopy;
  fillGolden(unsignedCopy);
  // A copy never signed fails validate as well.
  EXPECT_THROW(unsignedCopy.validate(), std::runtime_error);
}

TEST_F(Summary, CopiesOfOtherSharersMergeAndRotate) {
  TBXManualClock clock;
  auto stored = servedBy(*pairA, clock);
  const TBXOBJID s = stored->getServerId();
  EXPECT_EQ(stored->getForwardee(false), s);
  // With no alternates every call returns the server.
  EXPECT_EQ(stored->getForwardee(false), s) << "without alternates always the server";

  // Two other sharers of the same content, signed by their own keys.
  auto fromB = servedBy(*pairB, clock);
  auto third = std::make_unique<TBXFileSummaryDirectoryObject>();
  third->setClock(clock);
  fillGolden(*third);
  // Merge accepts this copy though validate would reject it, which gives a second alternate
  // without a third key pair.
  third->setServerId(kX);  // merging needs a signed copy, not a valid one
  ASSERT_TRUE(third->sign(*pairA));
  EXPECT_TRUE(stored->merge(fromB.get()));
  clock.advance(600);
  EXPECT_TRUE(stored->merge(third.get()));
  ASSERT_EQ(stored->getAlternates().size(), 2u);
  // Alternates are outside the signed bytes, so merging leaves the stored signature valid.
  EXPECT_NO_THROW(stored->validate()) << "merging never breaks the stored signature";

  // The set's own order decides which alternate comes first.
  std::vector<TBXOBJID> alt(stored->getAlternates().begin(), stored->getAlternates().end());
  // Calls cycle through the server and then each alternate in set order, so the fourth call
  // returns the server again.
  const std::vector<TBXOBJID> expected = {s, alt[0], alt[1], s, alt[0], alt[1], s};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(stored->getForwardee(false), expected[i]) << "call " << i;
  // true restarts the cycle at the server, and the next plain call gives the first alternate.
  EXPECT_EQ(stored->getForwardee(true), s) << "restart";
  EXPECT_EQ(stored->getForwardee(false), alt[0]);

  // B was refreshed 600 s before the third: past aging it goes first, and
  // the cursor standing on it moves on to what remains.
  const TBXOBJID b = fromB->getServerId();
  // Moves the cursor until it stands on B.
  while (stored->getForwardee(false) != b) {
  }
  // B was merged at 0 s and the third copy at 600 s; after 3001 more seconds B is 3601 s old, past
  // the 3600 s aging, and the third copy is 3001 s old.
  clock.advance(3600 - 600 + 1);
  // Still two: expired alternates are dropped only when getForwardee runs, not when the clock
  // moves.
  ASSERT_EQ(stored->getAlternates().size(), 2u);
  EXPECT_EQ(stored->getForwardee(false), kX) << "B dropped; the cursor moves to the first left";
  EXPECT_EQ(stored->getAlternates().size(), 1u);
  EXPECT_EQ(stored->getForwardee(false), s);
  // The third copy is now 3601 s old, so the next call drops it too.
  clock.advance(600);
  EXPECT_EQ(stored->getForwardee(false), s) << "no alternate left";
  EXPECT_TRUE(stored->getAlternates().empty());
}

TEST_F(Summary, AStoreKeepsOneCopyWithTheOtherSharersAsAlternates) {
  TBXManualClock clock;
  auto fromA = servedBy(*pairA, clock);
  auto fromB = servedBy(*pairB, clock);
  // Each copy arrives from the wire, as a relay would store it. (Declared
  // before the store, which holds a reference until it goes.)
  TBXFileSummaryDirectoryObject a, b;
  // The store's own id is kX, so neither copy's server is this node.
  TBXObjectStore store(kX, clock);  // a node that shares nothing itself
  ASSERT_TRUE(decodeInto(a, encodeObject(*fromA)));
  ASSERT_TRUE(decodeInto(b, encodeObject(*fromB)));
  // Decoded copies need the manual clock for their alternate aging.
  a.setClock(clock);
  b.setClock(clock);
  a.validate();
  b.validate();
  ASSERT_TRUE(store.add(&a));
  ASSERT_TRUE(store.add(&b));
  // Both copies have the same object id, so the store holds one object: A's copy, added first,
  // with B's server id as its only alternate.
  EXPECT_EQ(store.getNbrObjects(), 1u);
  auto held = store.get(kSequenceId);
  auto* stored = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getServerId(), a.getServerId());
  EXPECT_EQ(stored->getAlternates(), TBXShortCutDirectoryObject::AlternateSet{b.getServerId()});
  // Passed on, the stored copy still proves its own server and names the other.
  TBXFileSummaryDirectoryObject onward;
  // Alternates travel in the record, and the onward copy still validates since they are not
  // signed.
  ASSERT_TRUE(decodeInto(onward, encodeObject(*stored)));
  EXPECT_NO_THROW(onward.validate());
  EXPECT_EQ(onward.getAlternates().size(), 1u);
}
