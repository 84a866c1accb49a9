/*
 * Unit tests for the node directory object: its defaults, its creation by class name, its locality
 * and persistence rules, its byte encoding, its liveness timers, its pacing of shortcuts, its
 * throughput metric and its per-receiver authentication value. The timed tests build the object
 * with makeNode, which hands it a TBXManualClock, so each test moves time with set or advance and
 * then reads the timers without waiting. Objects made this way are given back with pomReleaseRef
 * through the unique_ptr's deleter. Objects made on the stack are used only where no clock is
 * needed.
 */
#include "nodeobject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cryptokeys.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"

using tbxtest::asciiHex;
using tbxtest::decodeInto;
using tbxtest::idOf;
using tbxtest::kSequenceId;
using tbxtest::encodeObject;
using tbxtest::hex;
using tbxtest::LogCapture;
using tbxtest::unhex;

namespace {

// Base time for the manual clock; the tests only ever add offsets to it.
constexpr int64_t T0 = 1'700'000'000;

// The deleter calls pomReleaseRef rather than delete, so a heap node goes back the way the
// reference-counted pom objects do.
std::unique_ptr<TBXNodeDirectoryObject, void (*)(TBXNodeDirectoryObject*)> makeNode(
    const TBXClock& clock) {
  auto* n = new TBXNodeDirectoryObject;
  // In each test the clock is declared before the node and so is destroyed after it.
  n->setClock(clock);
  return {n, [](TBXNodeDirectoryObject* p) { p->pomReleaseRef(); }};
}

}  // namespace

TEST(NodeObject, Defaults) {
  TBXManualClock clock(T0);
  auto n = makeNode(clock);
  EXPECT_EQ(n->getFlags(), DOFLAG_PERSISTENT);
  EXPECT_TRUE(n->isPersistent());
  EXPECT_EQ(n->getAging(), 1200u);
  EXPECT_EQ(n->getGraceDelay(), 600u);
  EXPECT_FALSE(n->isValid());
  EXPECT_FALSE(n->isExpired()) << "no ping yet";
  EXPECT_FALSE(n->isPublishable());
  EXPECT_FALSE(n->isSignatureRequired());
  EXPECT_FALSE(n->isRelayed());
  EXPECT_FALSE(n->getAuthReceived());
  EXPECT_EQ(n->getAuthSignatureLength(), 0u);
  EXPECT_EQ(n->getIpAddr(), 0u);
  EXPECT_EQ(n->getPort(), 0u);
  EXPECT_TRUE(n->okToPing()) << "never pinged";
  EXPECT_STREQ(n->pomGetRuntimeClass()->className, "TBXNodeDirectoryObject");
}

TEST(NodeObject, MadeByNameFromItsPool) {
  // Creation by class name and kind; the test then checks that the object came from the class's
  // own pool and not from plain new.
  pomCoreObject* o = pomCreateObjectFromClass("TBXNodeDirectoryObject", pomKind::DirectoryObject);
  ASSERT_NE(o, nullptr);
  auto* n = dynamic_cast<TBXNodeDirectoryObject*>(o);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(TBXNodeDirectoryObject::_pompoolTBXNodeDirectoryObject()->owns(n));
  EXPECT_TRUE(n->pomReleaseRef());
}

// Only the null id is refused: any other id counts as local, whether or not the object has an id
// of its own.
TEST(NodeObject, LocalForAnyNodeButNull) {
  TBXNodeDirectoryObject n;
  EXPECT_FALSE(n.isLocal(TBXOBJID::Null));
  EXPECT_TRUE(n.isLocal(kSequenceId));
  n.setObjId(kSequenceId);
  EXPECT_TRUE(n.isLocal(idOf("FF0102030405060708090A0B0C0D0E0F10111213")));
}

TEST(NodeObject, RelayedNodesAreNotPersistent) {
  TBXNodeDirectoryObject n;
  n.setRelayed(true);
  EXPECT_TRUE(n.isRelayed());
  EXPECT_FALSE(n.isPersistent());
  n.setRelayed(false);
  EXPECT_FALSE(n.isRelayed());
  EXPECT_TRUE(n.isPersistent());
}

TEST(NodeObject, RecordGoldenBytesAndRoundTrip) {
  TBXNodeDirectoryObject n;
  n.setObjId(kSequenceId);
  n.setVersion(2);
  n.setIp(0x7F000001, 4000);
  // The name length 0x17 is 23: 22 characters plus the terminating zero, so the id starts at byte
  // 27 and ends at 47, and one pad byte aligns the 8-byte version at 48. Integers are
  // little-endian: version 2, flags 4, IP 0x7F000001 as 0100007F, port 4000 = 0x0FA0 as A00F.
  const std::string expected = "17000000" + asciiHex("TBXNodeDirectoryObject") + "00" +  // to 27
                               "000102030405060708090A0B0C0D0E0F10111213"              // to 47
                               "00"                                                    // pad to 48
                               "0200000000000000"                                      // version
                               "04000000"                                              // flags
                               "00000000"                                              // no key
                               "00000000"                                              // no signature
                               "0100007F"                                              // 127.0.0.1
                               "A00F";                                                 // 4000
  EXPECT_EQ(hex(encodeObject(n)), hex(unhex(expected)));

  TBXNodeDirectoryObject back;
  ASSERT_TRUE(decodeInto(back, unhex(expected)));
  EXPECT_EQ(back.getObjId(), kSequenceId);
  EXPECT_EQ(back.getVersion(), 2u);
  EXPECT_EQ(back.getIpInfos(), TBXIPv4(0x7F000001, 4000));
  EXPECT_EQ(tbxtest::signedBytes(back), tbxtest::signedBytes(n)) << "the address is not signed";
}

// The whole life of a node object, one step per row, on a clock the test moves.
TEST(NodeObject, LivenessTable) {
  // Each action maps to exactly one call in the switch below; None only reads the state.
  enum Action { None, Ping, SetValid, SetInvalid, Seen, BidirOnce, ImplicitPong };
  struct Step {
    int64_t at;  // seconds after T0
    Action action;
    int answer;  // what okToPing / implicitPong answer; -1 for other actions
    bool valid;
    bool expired;
    const char* why;
  } steps[] = {
      {0, None, -1, false, false, "new: invalid, not expired"},
      {0, Ping, 1, false, false, "never pinged: ping at once"},
      {120, Ping, 0, false, false, "invalid: pings 120 s apart"},
      {700, None, -1, false, false, "one unanswered ping never expires"},
      {700, Ping, 1, false, true, "two pings and over 600 s since last seen"},
      {701, Seen, -1, false, false, "seen after the last ping"},
      {1400, None, -1, false, false, "no ping since last seen: not expired"},
      {1400, Ping, 1, false, true, "pinged again, 699 s since seen"},
      {1400, SetValid, -1, true, false, "answered: valid, pings reset"},
      {1640, Ping, 0, true, false, "valid: pings 240 s apart"},
      {1641, Ping, 1, true, false, "after 241 s"},
      {2600, None, -1, true, false, "aging runs out at 1200 s"},
      {2601, None, -1, false, false, "no longer valid, not yet expired"},
      {3200, None, -1, false, false, "expires after aging + grace"},
      {3201, None, -1, false, true, "1801 s since seen"},
      {3201, SetInvalid, -1, false, false, "set invalid: ping time cleared"},
      {3201, Ping, 1, false, true, "pinged at once; second ping since valid"},
      {3202, ImplicitPong, 0, false, true, "no bidirectional PONG yet"},
      {3202, BidirOnce, -1, false, true, ""},
      {3300, ImplicitPong, 1, true, false, "bidirectional traffic renews"},
      {3300, Ping, 0, true, false, "implicit PONG counts as the ping time"},
      {3541, Ping, 1, true, false, ""},
  };
  // Worked bound: the last valid moment is 1400, so aging 1200 plus grace 600 ends it at 3200, and
  // the node is expired from 3201. Valid nodes are pinged at most every 240 s, invalid ones every
  // 120 s.
  TBXManualClock clock(T0);
  auto n = makeNode(clock);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + ": " + s.why);
    // Times are absolute offsets, so rows with the same time run in table order with no time
    // passing between them.
    clock.set(T0 + s.at);
    // Stays -1 for actions that return nothing, which is what the table holds for them.
    int answer = -1;
    switch (s.action) {
      case None: break;
      // The bool answer is compared as 0 or 1.
      case Ping: answer = n->okToPing(); break;
      case SetValid: n->setValid(true); break;
      case SetInvalid: n->setValid(false); break;
      case Seen: n->setLastSeenAliveTime(clock.now()); break;
      case BidirOnce: n->setValidatedOnceWithBidirPINGPONG(true); break;
      case ImplicitPong: answer = n->implicitPong(); break;
    }
    // All three checks run after every row, so each row states the object as its action leaves it.
    EXPECT_EQ(answer, s.answer);
    EXPECT_EQ(n->isValid(), s.valid);
    EXPECT_EQ(n->isExpired(), s.expired);
  }
}

TEST(NodeObject, ShortcutPacing) {
  TBXManualClock clock(T0);
  auto n = makeNode(clock);
  // True at T0, false 300 s later, true at 301 s; a true answer restarts the wait, so an immediate
  // second call is false.
  EXPECT_TRUE(n->okToShortcut());
  clock.advance(300);
  EXPECT_FALSE(n->okToShortcut());
  clock.advance(1);
  EXPECT_TRUE(n->okToShortcut());
  EXPECT_FALSE(n->okToShortcut());
}

TEST(NodeObject, ThroughputSamples) {
  TBXManualClock clock(T0);
  auto n = makeNode(clock);
  // 4095 bytes is one short of the 4096-byte threshold, so only the totals grow.
  n->updateMetric(4095, 1000000);
  EXPECT_EQ(n->getTotalBytes(), 4095u);
  EXPECT_EQ(n->getTotalMicroseconds(), 1000000u);
  EXPECT_EQ(n->getMetricSampleCount(), 0u) << "below 4096 bytes: totals only";

  // 8192 bytes in 2000 µs is 4096 bytes per ms. The second call in the same second adds to the
  // totals but not to the samples.
  n->updateMetric(8192, 2000);
  n->updateMetric(8192, 1000);  // same second: the first sample stays
  EXPECT_EQ(n->getMetricSampleCount(), 1u);
  // Captures the log written while getMetric runs, so the debug line it emits can be checked.
  LogCapture log;
  EXPECT_EQ(n->getMetric(), 4096u);
  EXPECT_TRUE(log.contains("NodeMetric2: 1 entries metric is 4096, tocount 1, r:4096)"));
  EXPECT_EQ(n->getTotalBytes(), 4095u + 8192 + 8192);

  // Under a millisecond, negative values and huge rates.
  clock.advance(1);
  // This one second later: 999 µs is under a millisecond, and the sample it records rates as 0.
  n->updateMetric(10000, 999);
  clock.advance(1);
  // A negative count neither adds to the totals nor makes a sample, so three samples remain after
  // these calls.
  n->updateMetric(-5, -7);
  EXPECT_EQ(n->getTotalBytes(), 4095u + 8192 + 8192 + 10000) << "negative counts are not added";
  clock.advance(1);
  // 2^40 bytes in 1 ms exceeds 32 bits and is held at 0xFFFFFFFF; the metric averages 4096, 0 and
  // that value in 64 bits before dividing by 3.
  n->updateMetric(int64_t{1} << 40, 1000);
  EXPECT_EQ(n->getMetricSampleCount(), 3u);
  EXPECT_EQ(n->getMetric(), static_cast<uint32_t>((uint64_t{4096} + 0 + 0xFFFFFFFFu) / 3));
}

TEST(NodeObject, MetricForgetsOldSamples) {
  TBXManualClock clock(T0);
  auto n = makeNode(clock);
  EXPECT_EQ(n->getMetric(), 0u) << "no samples";
  // 300,000 bytes over one second is 300 bytes per ms.
  n->updateMetric(300 * 1000, 1000000);  // 300 bytes/ms, to be 1000 s old
  clock.advance(990);
  n->updateMetric(100 * 1000, 1000000);  // 100 bytes/ms, to be 10 s old
  clock.advance(10);
  EXPECT_EQ(n->getMetricSampleCount(), 2u);
  // Reading the metric drops samples older than 900 s: the 1000-s-old one goes, leaving the 100
  // bytes per ms sample and a count of 1.
  EXPECT_EQ(n->getMetric(), 100u);
  EXPECT_EQ(n->getMetricSampleCount(), 1u);
  clock.advance(890);
  EXPECT_EQ(n->getMetric(), 100u) << "900 s old is kept";
  clock.advance(1);
  EXPECT_EQ(n->getMetric(), 0u);
}

class NodeObjectAuth : public tbxtest::TwoKeyPairs {
 protected:
  // Rebuilds the signed input, the carried public key followed by the receiver's id, and verifies
  // it with that same key, so a value only checks for the receiver it was made for.
  static bool checks(const TBXNodeDirectoryObject& n, const TBXOBJID& receiver) {
    std::string bytes = n.getAuthPublicKey();
    bytes.append(reinterpret_cast<const char*>(receiver.data()), TBXOBJID::kSize);
    TBXRSAPublicKey pub;
    pub.setPubKey(reinterpret_cast<const uint8_t*>(n.getAuthPublicKey().data()),
                  n.getAuthPublicKeyLength());
    return pub.verifyWithPublicKey(reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()),
                                   reinterpret_cast<const uint8_t*>(n.getAuthSignature().data()),
                                   n.getAuthSignatureLength());
  }
};

TEST_F(NodeObjectAuth, ValueMadeByAForBChecksOnlyForB) {
  TBXNodeDirectoryObject toB;
  toB.setObjId(pairB->getObjId());
  ASSERT_TRUE(toB.generateAuthValue(*pairA));
  const TBXPublicKey& pubA = pairA->publicKey();
  EXPECT_EQ(toB.getAuthPublicKey(),
            std::string(reinterpret_cast<const char*>(pubA.getKey()), pubA.getKeySize()));
  EXPECT_EQ(toB.getAuthSignatureLength(), 128u);
  EXPECT_TRUE(checks(toB, pairB->getObjId()));
  EXPECT_FALSE(checks(toB, pairA->getObjId()));
  EXPECT_FALSE(checks(toB, kSequenceId));
}

TEST_F(NodeObjectAuth, MadeOnceAndNotWithoutId) {
  // Without an object id no value is made and neither the key nor the signature is stored.
  TBXNodeDirectoryObject noId;
  EXPECT_FALSE(noId.generateAuthValue(*pairA));
  EXPECT_EQ(noId.getAuthSignatureLength(), 0u);
  EXPECT_EQ(noId.getAuthPublicKeyLength(), 0u);

  TBXNodeDirectoryObject n;
  n.setObjId(kSequenceId);
  ASSERT_TRUE(n.generateAuthValue(*pairA));
  const std::string key = n.getAuthPublicKey();
  const std::string sig = n.getAuthSignature();
  // A later call still returns true but leaves the first key and signature in place.
  EXPECT_TRUE(n.generateAuthValue(*pairB));
  EXPECT_EQ(n.getAuthPublicKey(), key) << "the first value stays";
  EXPECT_EQ(n.getAuthSignature(), sig);
}
