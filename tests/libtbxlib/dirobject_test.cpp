/*
 * Tests the directory-object base: its defaults, its replica ids, its wire record and signed
 * bytes, its key and signature length caps, signing and validation, liveness and republish timing
 * against a clock, its ordering, its size estimate and its dump. TestDirObject gives the base a
 * class name so a record can be encoded and decoded, and lets a test set key and signature
 * directly. RecordingPublisher takes the node's place when an object republishes. A TBXManualClock
 * set on the object drives every timed case, so expiry and republish boundaries can be hit to the
 * second.
 */
#include "dirobject.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdr.h"
#include "sha1id.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"

using tbxtest::decodeInto;
using tbxtest::idOf;
using tbxtest::kSequenceId;
using tbxtest::encodeObject;
using tbxtest::hex;
using tbxtest::LogCapture;
using tbxtest::unhex;

// The base with a class name of its own, so its record can be written.
class TestDirObject : public TBXBaseDirectoryObject {
  // Gives TestDirObject a runtime class of its own, so the record header carries its name and
  // decoding can match it.
  POM_DECLARE(TestDirObject)
  void requireSignature() { signatureRequired = true; }
  // Writes both fields directly, without signing, so tests can build any combination, including a
  // key without a signature or a key that does not match the signature.
  void setKeyAndSignature(const std::string& key, const std::string& sig) {
    publicKey = key;
    signature = sig;
  }
};
POM_IMPLEMENT(TestDirObject, "/tests/do", new)

namespace {

// Records the objects it is asked to publish.
class RecordingPublisher : public TBXObjectPublisher {
 public:
  // Records each call and answers `answer`, so a test can see what would be sent and can make the
  // send fail.
  bool publishObject(TBXBaseDirectoryObject* object, bool local, const TBXOBJID& target) override {
    calls.push_back({object, local, target});
    return answer;
  }
  struct Call {
    TBXBaseDirectoryObject* object;
    bool local;
    TBXOBJID target;
  };
  std::vector<Call> calls;
  bool answer = true;
};

// A record with the given key and signature length fields (and that many
// bytes behind each), under the class name "TestDirObject".
std::vector<uint8_t> recordWithLengths(uint32_t keyLength, uint32_t sigLength) {
  TBXOutputCDR out;
  TBXStream s(out);
  // The length fields are written as given, not taken from a real key, so decoding meets exactly
  // the claimed lengths being tested.
  tbxtest::writeBasePart(s, "TestDirObject", 0, keyLength, sigLength);
  return out.toVector();
}

}  // namespace

TEST(DirObject, DefaultsOfTheBase) {
  TBXBaseDirectoryObject o;
  EXPECT_EQ(o.getObjId(), TBXOBJID::Null);
  EXPECT_EQ(o.getVersion(), 0u);
  EXPECT_EQ(o.getFlags(), 0u);
  // Aging defaults to 21600 seconds; the liveness and republish tests below build on this value.
  EXPECT_EQ(o.getAging(), 21600u);
  EXPECT_TRUE(o.isValid());
  EXPECT_FALSE(o.isSignatureRequired());
  EXPECT_FALSE(o.getRepublish());
  EXPECT_FALSE(o.isPublishable());
  EXPECT_FALSE(o.isLocal(kSequenceId));
  EXPECT_EQ(o.getLastPublishTime(), 0);
  EXPECT_EQ(o.getPubKey(), nullptr);
  EXPECT_EQ(o.getPubKeySize(), 0u);
  EXPECT_EQ(o.getPubHash(), TBXOBJID::Null);
  EXPECT_EQ(o.pomGetRefCount(), 1);
  // The base reports pomCoreObjectWithTransaction's class, because only TestDirObject declares a
  // runtime class of its own.
  EXPECT_EQ(o.pomGetRuntimeClass(), &pomCoreObjectWithTransaction::pomclasspomCoreObjectWithTransaction);
  EXPECT_EQ(&o.getClock(), &TBXClock::real());
  // Checked at compile time: the subclass is classified as a directory object.
  static_assert(pomKindOf<TestDirObject>::value == pomKind::DirectoryObject);
}

// getObjId(n) rotates the 20 id bytes left by n whole bytes. kSequenceId is 00 01 … 13, so n=1
// moves 00 to the end and n=2 moves 00 01. The stored bytes stay unrotated.
TEST(DirObject, ReplicaIdsRotateWholeBytes) {
  TBXBaseDirectoryObject o;
  o.setObjId(kSequenceId);
  EXPECT_EQ(o.getObjId(0), kSequenceId);
  EXPECT_EQ(o.getObjId(1).toString(), "0102030405060708090A0B0C0D0E0F1011121300");
  EXPECT_EQ(o.getObjId(2).toString(), "02030405060708090A0B0C0D0E0F101112130001");
  EXPECT_EQ(0, std::memcmp(o.getObjIdPtr(), kSequenceId.data(), 20));
}

TEST(DirObject, RecordGoldenBytes) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setVersion(0x0102030405060708ull);
  o.setFlags(DOFLAG_PERSISTENT | DOFLAG_MERGEABLE);
  o.setKeyAndSignature("KEY", "SG");
  // Little-endian CDR with alignment. The name is 14 bytes including the NUL and ends at 18, and
  // the id ends at 38. Two pad bytes bring the 8-byte version to 40. The key ends at 59, so one
  // pad byte aligns the signature's length to 60.
  const std::string expected =
      "0E000000" "546573744469724F626A65637400"    // "TestDirObject" and its NUL, ends at 18
      "000102030405060708090A0B0C0D0E0F10111213"  // id, ends at 38
      "0000"                                      // pad to 40
      "0807060504030201"                          // version
      "0C000000"                                  // flags
      "03000000" "4B4559"                         // key
      "00"                                        // pad to 4
      "02000000" "5347";                          // signature
  EXPECT_EQ(hex(encodeObject(o)), hex(unhex(expected)));

  TestDirObject back;
  std::string name;
  // Passing &name also returns the class name read from the record header.
  ASSERT_TRUE(decodeInto(back, unhex(expected), 0, &name));
  EXPECT_EQ(name, "TestDirObject");
  EXPECT_EQ(back.getObjId(), kSequenceId);
  EXPECT_EQ(back.getVersion(), 0x0102030405060708ull);
  EXPECT_EQ(back.getFlags(), 0x0Cu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getPubKey()), back.getPubKeySize()), "KEY");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getSignature()), back.getSignatureSize()), "SG");
}

// The signed bytes are the raw id, then the version and the flags big-endian, unlike the record,
// then the key. There is no class name, no length fields and no signature.
TEST(DirObject, SignedBytesGolden) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setVersion(0x0102030405060708ull);
  o.setFlags(0x05);
  o.setKeyAndSignature("KEY", "SG");
  EXPECT_EQ(hex(tbxtest::signedBytes(o)),
            hex(unhex("000102030405060708090A0B0C0D0E0F10111213" "0102030405060708" "00000005" "4B4559")));
}

// Lengths up to 0x20000 are accepted. One byte more throws on decoding, with a message naming the
// field.
TEST(DirObject, KeyAndSignatureLengthsAtTheCap) {
  struct Case {
    uint32_t key, sig;
    const char* error;  // null: accepted
  } cases[] = {
      {0x20000, 0, nullptr},
      {0, 0x20000, nullptr},
      {0x20001, 0, "TBXBaseDirectoryObject: invalid pubkey length => corrupted ?"},
      {0, 0x20001, "TBXBaseDirectoryObject: invalid signval length => corrupted ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.sig));
    TestDirObject o;
    const auto record = recordWithLengths(c.key, c.sig);
    if (c.error) {
      try {
        decodeInto(o, record);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      ASSERT_TRUE(decodeInto(o, record));
      EXPECT_EQ(o.getPubKeySize(), c.key);
      EXPECT_EQ(o.getSignatureSize(), c.sig);
    }
  }
}

// A claimed length longer than the remaining data fails the decode by its result rather than by an
// exception, and stores no partial key.
TEST(DirObject, LengthRunningPastTheDataLeavesTheStreamBad) {
  auto record = recordWithLengths(100, 0);
  record.resize(record.size() - 50);
  TestDirObject o;
  EXPECT_FALSE(decodeInto(o, record));
  EXPECT_EQ(o.getPubKeySize(), 0u);
}

class DirObjectSigning : public tbxtest::TwoKeyPairs {};

// Signing stores the pair's public key and a 128-byte signature, and the public hash becomes the
// pair's object id. verify fails for another pair's key, a null key or a zero length.
TEST_F(DirObjectSigning, SignedObjectValidatesAndCarriesItsKey) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setVersion(7);
  ASSERT_TRUE(o.sign(*pairA));
  const TBXPublicKey& pub = pairA->publicKey();
  ASSERT_EQ(o.getPubKeySize(), pub.getKeySize());
  EXPECT_EQ(0, std::memcmp(o.getPubKey(), pub.getKey(), pub.getKeySize()));
  EXPECT_EQ(o.getSignatureSize(), 128u);
  EXPECT_EQ(o.getPubHash(), pairA->getObjId());
  EXPECT_TRUE(o.verify(o.getPubKey(), o.getPubKeySize()));
  EXPECT_FALSE(o.verify(pairB->publicKey().getKey(), pairB->publicKey().getKeySize()));
  EXPECT_FALSE(o.verify(nullptr, 10));
  EXPECT_FALSE(o.verify(o.getPubKey(), 0));
  EXPECT_NO_THROW(o.validate());

  // The signature travels: a decoded copy validates too.
  o.requireSignature();
  TestDirObject copy;
  copy.requireSignature();
  ASSERT_TRUE(decodeInto(copy, encodeObject(o)));
  EXPECT_NO_THROW(copy.validate());
}

TEST_F(DirObjectSigning, SignatureCheckedWithOpenssl) {
  tbxtest::TempDir tmp;
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setVersion(99);
  o.setFlags(DOFLAG_ORIGIN_REPUBLISH);
  ASSERT_TRUE(o.sign(*pairB));
  tbxtest::writeFile(tmp.file("data"), tbxtest::signedBytes(o));
  tbxtest::writeFile(tmp.file("sig"), std::vector<uint8_t>(o.getSignature(), o.getSignature() + o.getSignatureSize()));
  tbxtest::writeFile(tmp.file("key"), std::vector<uint8_t>(o.getPubKey(), o.getPubKey() + o.getPubKeySize()));
  // An independent check: openssl verifies the signature as RSA over the SHA-1 of the signed
  // bytes, with the key in DER form.
  auto r = tbxtest::runCommand("openssl dgst -sha1 -verify " + tbxtest::shellQuote(tmp.file("key")) +
                               " -keyform DER -signature " + tbxtest::shellQuote(tmp.file("sig")) +
                               " " + tbxtest::shellQuote(tmp.file("data")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
}

TEST_F(DirObjectSigning, ChangedAfterSigningFailsValidation) {
  struct Change {
    const char* what;
    void (*apply)(TestDirObject&);
  } changes[] = {
      {"flags", [](TestDirObject& o) { o.setFlags(o.getFlags() ^ DOFLAG_PERSISTENT); }},
      {"version", [](TestDirObject& o) { o.setVersion(o.getVersion() + 1); }},
      {"id", [](TestDirObject& o) { o.setObjId(o.getObjId(1)); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    TestDirObject o;
    o.setObjId(kSequenceId);
    o.setVersion(3);
    ASSERT_TRUE(o.sign(*pairA));
    c.apply(o);
    LogCapture log;
    try {
      o.validate();
      ADD_FAILURE() << "validated";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "TBXBaseDirectoryObject::validate() embedded signature is not valid");
    }
    // The message is built from the id after the change, since the log names the object's current
    // id.
    EXPECT_EQ(log.count(LM_ERROR, "TBXBaseDirectoryObject: Bad signature for an TestDirObject object (" +
                                      o.getObjId().toString() + ")"),
              1u);
  }
}

TEST_F(DirObjectSigning, ForeignKeyOrUndecodableKeyFailsValidation) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  ASSERT_TRUE(o.sign(*pairA));
  const std::string sig(reinterpret_cast<const char*>(o.getSignature()), o.getSignatureSize());
  const TBXPublicKey& other = pairB->publicKey();
  // Neither another pair's valid key nor bytes that cannot be decoded as a key is reported as
  // anything but a bad signature.
  for (const std::string& key :
       {std::string(reinterpret_cast<const char*>(other.getKey()), other.getKeySize()),
        std::string("not a key at all")}) {
    o.setKeyAndSignature(key, sig);
    LogCapture log;
    EXPECT_THROW(o.validate(), std::runtime_error);
    EXPECT_TRUE(log.contains("Bad signature"));
  }
}

TEST_F(DirObjectSigning, FailedSigningLeavesNeitherKeyNorSignature) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  ASSERT_TRUE(o.sign(*pairA));
  LogCapture log;
  // A default-constructed secret key, so signing fails.
  TBXRSASecretKey empty;
  EXPECT_FALSE(o.sign(empty, pairA->publicKey()));
  // The failed attempt clears the key and signature left by the earlier successful sign, rather
  // than keeping them.
  EXPECT_EQ(o.getPubKeySize(), 0u);
  EXPECT_EQ(o.getSignatureSize(), 0u);
  EXPECT_EQ(o.getPubKey(), nullptr);
}

// A key without a signature passes only when no signature is required. A signature without a key
// always fails, with "should" when not required and "must" when required. With neither, a required
// object reports the missing key first.
TEST(DirObject, ValidationRules) {
  struct Case {
    const char* name;
    bool required;
    const char* key;
    const char* sig;
    const char* error;  // null: accepted
  } cases[] = {
      {"unsigned, not required", false, "", "", nullptr},
      {"key only, not required", false, "K", "", nullptr},
      {"unsigned, required", true, "", "",
       "TBXBaseDirectoryObject::validate() no public key on object where it must be"},
      {"key only, required", true, "K", "",
       "TBXBaseDirectoryObject::validate() no signature on object where it must be"},
      {"signature only", false, "", "S",
       "TBXBaseDirectoryObject::validate() no public key on object where it should be"},
      {"signature only, required", true, "", "S",
       "TBXBaseDirectoryObject::validate() no public key on object where it must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirObject o;
    if (c.required) o.requireSignature();
    o.setKeyAndSignature(c.key, c.sig);
    if (!c.error) {
      EXPECT_NO_THROW(o.validate());
      continue;
    }
    try {
      o.validate();
      ADD_FAILURE() << "validated";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(DirObject, LivenessFollowsTheObjectClock) {
  TBXManualClock clock(1'700'000'000);
  TBXBaseDirectoryObject o;
  o.setClock(clock);
  EXPECT_EQ(&o.getClock(), &clock);
  EXPECT_EQ(o.getLastSeenAliveTime(), 1'700'000'000);

  // Expiry needs now to pass last seen plus aging: at exactly +21600 the object is still alive,
  // and at +21601 it has expired.
  clock.advance(21600);
  EXPECT_FALSE(o.isExpired()) << "aging + last seen == now";
  clock.advance(1);
  EXPECT_TRUE(o.isExpired());

  o.setValid(false);
  EXPECT_FALSE(o.isValid());
  EXPECT_EQ(o.getLastSeenAliveTime(), 1'700'000'000) << "false does not renew";
  // Only setValid(true) renews the last-seen time to the clock's now, which brings an expired
  // object back to life.
  o.setValid(true);
  EXPECT_TRUE(o.isValid());
  EXPECT_EQ(o.getLastSeenAliveTime(), clock.now());
  EXPECT_FALSE(o.isExpired());
}

TEST(DirObject, RepublishTimingWithDeferFlag) {
  // The start time of …001 makes the first four calls fall on seconds that are not multiples of 5.
  TBXManualClock clock(1'700'000'001);  // not divisible by 5
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setClock(clock);
  RecordingPublisher node;
  LogCapture log;

  // Never published: due only in a second divisible by 5.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(o.republishIfNeeded(node, false, true)) << clock.now();
    clock.advance(1);
  }
  ASSERT_EQ(clock.now() % 5, 0);
  // Deferring (third argument true) notes the publish time and logs, but calls no publisher.
  EXPECT_TRUE(o.republishIfNeeded(node, false, true));
  const int64_t published = clock.now();
  EXPECT_EQ(o.getLastPublishTime(), published);
  EXPECT_TRUE(node.calls.empty()) << "defer sends nothing";
  EXPECT_EQ(log.count(LM_DEBUG, "TBXBaseDirectoryObject: Publishing object " + kSequenceId.toString() +
                                    " - TestDirObject."),
            1u);

  // Then due once two thirds of aging (14400 s) have passed.
  EXPECT_FALSE(o.republishIfNeeded(node, false, true));
  // Two thirds of 21600 is 14400. At exactly that many seconds after publishing the object is not
  // due; one second later it is.
  clock.set(published + 14400);
  EXPECT_FALSE(o.republishIfNeeded(node, false, true));
  clock.set(published + 14401);
  EXPECT_TRUE(o.republishIfNeeded(node, false, true));
  EXPECT_EQ(o.getLastPublishTime(), published + 14401);

  // Forced: always due.
  EXPECT_TRUE(o.republishIfNeeded(node, true, true));
  EXPECT_TRUE(o.republishIfNeeded(node, true, true));
  EXPECT_EQ(log.count(LM_DEBUG, "TBXBaseDirectoryObject: FORCED Publishing object " + kSequenceId.toString()), 2u);
  EXPECT_TRUE(node.calls.empty());
}

TEST(DirObject, RepublishSendsThroughTheNodeUnlessDeferred) {
  TBXManualClock clock(1'700'000'000);
  TestDirObject o;
  o.setObjId(kSequenceId);
  o.setClock(clock);
  RecordingPublisher node;
  LogCapture log;

  // 1'700'000'000 is a multiple of 5, so a never-published object is due on the first call and,
  // without deferring, goes to publishObject.
  ASSERT_TRUE(o.republishIfNeeded(node, false, false));
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(node.calls[0].object, &o);
  EXPECT_FALSE(node.calls[0].local);
  EXPECT_EQ(node.calls[0].target, TBXOBJID::Null);

  // A failed send answers false without logging; the publish time stays noted.
  node.answer = false;
  log.clear();
  clock.advance(1);
  // The send is attempted and its false is returned. The publish time is still advanced to now, so
  // an unforced call would not retry before the next due time.
  EXPECT_FALSE(o.republishIfNeeded(node, true, false));
  EXPECT_EQ(node.calls.size(), 2u);
  EXPECT_EQ(o.getLastPublishTime(), clock.now());
  EXPECT_FALSE(log.contains("Publishing object"));
}

// ==, != and < compare only the ids, even across the base and the subclass. Differing versions and
// flags are ignored.
TEST(DirObject, EqualityAndOrderByIdOnly) {
  TestDirObject a;
  TBXBaseDirectoryObject b;
  a.setObjId(kSequenceId);
  b.setObjId(kSequenceId);
  a.setVersion(1);
  b.setVersion(2);
  b.setFlags(DOFLAG_PERSISTENT);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  b.setObjId(idOf("800102030405060708090A0B0C0D0E0F10111213"));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  // A first byte of 0x80 sorts after 0x00, which holds only when bytes compare unsigned.
  EXPECT_TRUE(a < b) << "bytes compare unsigned";
  EXPECT_FALSE(b < a);
}

TEST(DirObject, SizeEstimateAndDump) {
  TestDirObject o;
  o.setObjId(kSequenceId);
  // With no key or signature the estimate is 132. Adding 300 key bytes and 128 signature bytes
  // gives 132 + 428 = 560, so each byte is counted once.
  EXPECT_EQ(o.getSizeOnWire(), 132u);
  o.setKeyAndSignature(std::string(300, 'k'), std::string(128, 's'));
  EXPECT_EQ(o.getSizeOnWire(), 560u);
  std::ostringstream os;
  o.dump(os);
  // The dump is the class name, a colon, the id in upper-case hex and a newline.
  EXPECT_EQ(os.str(), "TestDirObject:000102030405060708090A0B0C0D0E0F10111213\n");
}
