// What objects from other nodes may take of the object store: the shares per
// signer and in all, replacements counted by what they add, removals giving
// the room back, and this node's own objects never counted nor refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testutil.h"

namespace {

using Usage = TBXObjectStore::Usage;

// Keys are slow to make: three fixture pairs serve every case. The store
// belongs to the node of `own`.
struct Keys {
  // Three key sizes give three different keys, so own, A and B are three separate signers.
  std::unique_ptr<TBXRSAPair> own = tbxtest::fixtureKeyPair(1024);
  std::unique_ptr<TBXRSAPair> a = tbxtest::fixtureKeyPair(2048);
  std::unique_ptr<TBXRSAPair> b = tbxtest::fixtureKeyPair(4096);
};
// Built once on first use and shared by every test in this file.
const Keys& keys() {
  static const Keys k;
  return k;
}

enum Signer { own, signerA, signerB, unsignedObject };
// peer goes through addFromPeer, self through add, and removal through remove.
enum class Via { peer, self, removal };

// Has no key for an unsigned object; makeObject handles that case on its own branch before any key
// is needed.
const TBXRSAPair* pairOf(Signer s) {
  switch (s) {
    case own:
      return keys().own.get();
    case signerA:
      return keys().a.get();
    case signerB:
      return keys().b.get();
    case unsignedObject:
      break;
  }
  return nullptr;
}

// A signed container carrying `payload` bytes, or an unsigned plain object.
TBXDirectoryObjectPtr makeObject(Signer signer, uint8_t id, uint64_t version, uint32_t payload) {
  // Unsigned objects come from the shared helper and carry no payload, so payload is ignored here.
  if (signer == unsignedObject) {
    auto o = tbxtest::makeStored(tbxtest::idOfByte(id), version);
    return TBXDirectoryObjectPtr(o.get());
  }
  auto o = pomTransactionPtrManager<TBXBinaryContainerDirectoryObject>::adopt(
      new TBXBinaryContainerDirectoryObject);
  o->setObjId(tbxtest::idOfByte(id));
  o->setVersion(version);
  const std::string data(payload, 'x');
  // If adding the payload or signing fails, the test is marked failed but the object is still
  // returned.
  EXPECT_TRUE(o->add(L"k", reinterpret_cast<const uint8_t*>(data.data()), payload, L"d"));
  EXPECT_TRUE(o->sign(*pairOf(signer)));
  return TBXDirectoryObjectPtr(o.get());
}

struct Step {
  Via via;
  Signer signer;
  uint8_t id;
  uint64_t version;
  uint32_t payload;
  bool taken;  // what add answers (ignored for a removal)
};

struct LimitsCase {
  const char* name;
  TBXStoreLimits limits;
  std::vector<Step> steps;
  uint32_t objectsOfA;  // signer A's share at the end
  uint32_t objectsInAll;
};

// A zero leaves that bound off. For example, bounds(0, 2, 0, 0) refuses only a signer's third
// object while every other count grows freely.
TBXStoreLimits bounds(uint64_t signerBytes, uint32_t signerObjects, uint64_t totalBytes,
                      uint32_t totalObjects) {
  TBXStoreLimits l;
  l.signerBytes = signerBytes;
  l.signerObjects = signerObjects;
  l.totalBytes = totalBytes;
  l.totalObjects = totalObjects;
  return l;
}

// Payloads of 10,000 bytes outweigh the rest of an object (under 1,300
// bytes with any of the keys), so byte bounds are set in such units.
constexpr uint32_t K10 = 10000;

// Each case starts a fresh store with its bounds and checks the counts after every step. The "own
// objects" case still refuses A's empty object, because any whole object is larger than 1 byte. In
// "unsigned objects", the per-signer bounds of 1 never stop them; only the total of 3 does.
TEST(ObjectStoreLimits, SharesPerSignerAndInAll) {
  // Bytes per signer: two of A's 10,000-byte objects stay under 2 * 11,300 = 22,600 bytes. A third
  // would bring at least 30,000, over 25,000, while a 1,000-byte one still fits under 24,900.
  // Replacement: version 2 of object 1 adds about 2,000 bytes. Version 3 at 15,000 beside object
  // 2's 10,000 reaches 25,000 in payload alone and is refused.
  const LimitsCase cases[] = {
      {"objects per signer",
       bounds(0, 2, 0, 0),
       {{Via::peer, signerA, 1, 1, 10, true},
        {Via::peer, signerA, 2, 1, 10, true},
        {Via::peer, signerA, 3, 1, 10, false},
        {Via::peer, signerB, 4, 1, 10, true}},
       2, 3},
      {"bytes per signer",
       bounds(25000, 0, 0, 0),
       {{Via::peer, signerA, 1, 1, K10, true},
        {Via::peer, signerA, 2, 1, K10, true},
        {Via::peer, signerA, 3, 1, K10, false},
        {Via::peer, signerA, 4, 1, 1000, true},
        {Via::peer, signerB, 5, 1, K10, true}},
       3, 4},
      {"objects in all",
       bounds(0, 0, 0, 3),
       {{Via::peer, signerA, 1, 1, 10, true},
        {Via::peer, signerA, 2, 1, 10, true},
        {Via::peer, signerB, 3, 1, 10, true},
        {Via::peer, signerB, 4, 1, 10, false},
        {Via::peer, signerA, 5, 1, 10, false},
        {Via::peer, unsignedObject, 6, 1, 0, false}},
       2, 3},
      {"bytes in all",
       bounds(0, 0, 35000, 0),
       {{Via::peer, signerA, 1, 1, K10, true},
        {Via::peer, signerB, 2, 1, K10, true},
        {Via::peer, signerA, 3, 1, K10, true},
        {Via::peer, signerB, 4, 1, K10, false},
        {Via::peer, signerB, 5, 1, 100, true}},
       2, 4},
      {"unsigned objects count in all only",
       bounds(1, 1, 0, 3),
       {{Via::peer, unsignedObject, 1, 1, 0, true},
        {Via::peer, unsignedObject, 2, 1, 0, true},
        {Via::peer, unsignedObject, 3, 1, 0, true},
        {Via::peer, unsignedObject, 4, 1, 0, false}},
       0, 3},
      {"a replacement counts by what it adds",
       bounds(25000, 2, 0, 0),
       {{Via::peer, signerA, 1, 1, K10, true},
        {Via::peer, signerA, 2, 1, K10, true},
        // At the object bound, a newer copy of a stored object still fits.
        {Via::peer, signerA, 1, 2, 12000, true},
        // Same version: refreshed, never counted twice.
        {Via::peer, signerA, 1, 2, 12000, true},
        {Via::peer, signerA, 1, 3, 15000, false},
        {Via::peer, signerA, 3, 1, 10, false},
        // A smaller copy always fits.
        {Via::peer, signerA, 2, 2, 10, true}},
       2, 2},
      {"a removal gives the room back",
       bounds(0, 2, 0, 2),
       {{Via::peer, signerA, 1, 1, 10, true},
        {Via::peer, signerA, 2, 1, 10, true},
        {Via::peer, signerA, 3, 1, 10, false},
        {Via::peer, signerB, 4, 1, 10, false},
        {Via::removal, signerA, 1, 0, 0, true},
        {Via::peer, signerA, 3, 1, 10, true},
        {Via::removal, signerA, 2, 0, 0, true},
        {Via::peer, signerB, 4, 1, 10, true}},
       1, 2},
      {"own objects are never counted nor refused",
       bounds(1, 1, 1, 1),
       {{Via::self, signerA, 1, 1, K10, true},
        {Via::self, signerA, 2, 1, K10, true},
        {Via::self, unsignedObject, 3, 1, 0, true},
        // Signed with the node's own key, from wherever it comes.
        {Via::peer, own, 4, 1, K10, true},
        {Via::peer, own, 5, 1, K10, true},
        {Via::peer, signerA, 6, 1, 0, false}},
       0, 0},
      {"an own copy replacing a peer's frees its share",
       bounds(0, 1, 0, 0),
       {{Via::peer, signerA, 1, 1, 10, true},
        {Via::peer, signerA, 2, 1, 10, false},
        {Via::self, signerA, 1, 2, 10, true},
        {Via::peer, signerA, 2, 1, 10, true}},
       1, 1},
  };

  for (const LimitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    tbxtest::LogCapture log;
    // The store belongs to the node whose id is own's key id; objects signed with that key count
    // as its own.
    TBXObjectStore store(keys().own->getObjId());
    store.setLimits(c.limits);
    // What the store should count: each peer object held, by id.
    std::map<uint8_t, std::pair<TBXOBJID, uint64_t>> counted;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.via == Via::removal) {
        store.remove(tbxtest::idOfByte(s.id));
        counted.erase(s.id);
      } else {
        TBXDirectoryObjectPtr o = makeObject(s.signer, s.id, s.version, s.payload);
        const bool taken = s.via == Via::peer ? store.addFromPeer(o.get()) : store.add(o.get());
        EXPECT_EQ(taken, s.taken);
        // The model changes only when the store now holds this very object. If the store kept
        // another copy, the model keeps what it had.
        if (taken && store.get(tbxtest::idOfByte(s.id)).get() == o.get()) {
          // Peer objects not signed with own's key are charged under their signer hash with their
          // size on the wire; unsigned ones are charged under the null id. An own copy or a self
          // add takes the id out of the counts, which is how an own copy frees a peer's share.
          if (s.via == Via::peer && s.signer != own) {
            counted[s.id] = {s.signer == unsignedObject ? TBXOBJID::Null : o->getPubHash(),
                             o->getSizeOnWire()};
          } else {
            counted.erase(s.id);
          }
        }
      }
      // The sums are always those of the objects held.
      Usage all;
      Usage ofA;
      // Recomputes the total and A's share from the model after every step, so any drift shows at
      // the step that caused it.
      for (const auto& [id, charge] : counted) {
        all.bytes += charge.second;
        ++all.objects;
        if (charge.first == keys().a->getObjId()) {
          ofA.bytes += charge.second;
          ++ofA.objects;
        }
      }
      EXPECT_EQ(store.getPeerUsage().objects, all.objects);
      EXPECT_EQ(store.getPeerUsage().bytes, all.bytes);
      EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).objects, ofA.objects);
      EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).bytes, ofA.bytes);
    }
    EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).objects, c.objectsOfA);
    EXPECT_EQ(store.getPeerUsage().objects, c.objectsInAll);
    // Own's key never has a share, whatever arrived signed with it.
    EXPECT_EQ(store.getSignerUsage(keys().own->getObjId()).objects, 0u);
    // Only a refused peer object logs this line. No self add in the table expects false, so any
    // expected false answer means a refused peer object.
    const bool refused = std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) {
      return s.via != Via::removal && !s.taken;
    });
    EXPECT_EQ(log.contains("from a peer refused"), refused);

    // Every object gone, nothing is left counted.
    for (const TBXDirectoryObjectPtr& o : store.snapshot()) store.remove(o->getObjId());
    EXPECT_EQ(store.getPeerUsage().objects, 0u);
    EXPECT_EQ(store.getPeerUsage().bytes, 0u);
    EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).bytes, 0u);
    // The null id is where unsigned objects are charged.
    EXPECT_EQ(store.getSignerUsage(TBXOBJID::Null).objects, 0u);
  }
}

TEST(ObjectStoreLimits, RefusalsOfOneSignerAreLoggedOncePerPeriod) {
  // A manual clock at a fixed start, so the logging period can be crossed exactly.
  TBXManualClock clock(1'700'000'000);
  TBXObjectStore store(keys().own->getObjId(), clock);
  // One object per signer: A's second and third objects and B's second are refused.
  store.setLimits(bounds(0, 1, 0, 0));
  tbxtest::LogCapture log;
  ASSERT_TRUE(store.addFromPeer(makeObject(signerA, 1, 1, 10).get()));
  EXPECT_FALSE(store.addFromPeer(makeObject(signerA, 2, 1, 10).get()));
  EXPECT_FALSE(store.addFromPeer(makeObject(signerA, 3, 1, 10).get()));
  ASSERT_TRUE(store.addFromPeer(makeObject(signerB, 4, 1, 10).get()));
  EXPECT_FALSE(store.addFromPeer(makeObject(signerB, 5, 1, 10).get()));
  // Three refusals give two lines: A's repeat within the period is not logged again, and B gets
  // its own line.
  EXPECT_EQ(log.count(LM_WARNING, "from a peer refused"), 2u) << "one line per signer";
  EXPECT_EQ(log.count(keys().a->getObjId().toString() + " over the bound of objects per signer"), 1u);
  // Once the period has passed, A's next refusal is logged again.
  clock.advance(TBXObjectStore::kRefusalLogSeconds);
  EXPECT_FALSE(store.addFromPeer(makeObject(signerA, 6, 1, 10).get()));
  EXPECT_EQ(log.count(LM_WARNING, "from a peer refused"), 3u) << "and again after the period";
}

TEST(ObjectStoreLimits, TheDatastoreFileCountsWhatItHoldsAgain) {
  tbxtest::TempDir dir;
  const std::string narrow = dir.file("datastore.bin");
  const std::wstring path(narrow.begin(), narrow.end());
  const TBXStoreLimits limits = bounds(0, 2, 0, 0);
  Usage before;
  {
    // The first store lives in its own scope, so it is destroyed before the second store loads its
    // file.
    TBXObjectStore store(keys().own->getObjId());
    store.setLimits(limits);
    ASSERT_TRUE(store.addFromPeer(makeObject(signerA, 1, 1, K10).get()));
    ASSERT_TRUE(store.addFromPeer(makeObject(signerA, 2, 1, K10).get()));
    // Own object 3 goes in through add; it is held but not counted.
    ASSERT_TRUE(store.add(makeObject(own, 3, 1, K10).get()));
    before = store.getSignerUsage(keys().a->getObjId());
    ASSERT_TRUE(store.persist(path));
  }
  TBXObjectStore store(keys().own->getObjId());
  store.setLimits(limits);
  // Loading counts the held objects again instead of starting every signer at zero, so A's share
  // is already full.
  ASSERT_TRUE(store.loadFromFile(path));
  EXPECT_EQ(store.getNbrObjects(), 3u);
  EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).objects, before.objects);
  EXPECT_EQ(store.getSignerUsage(keys().a->getObjId()).bytes, before.bytes);
  EXPECT_EQ(store.getPeerUsage().objects, 2u) << "the node's own object is not counted";
  EXPECT_FALSE(store.addFromPeer(makeObject(signerA, 4, 1, 10).get()))
      << "a restart does not hand the signer a fresh share";
}

}  // namespace
