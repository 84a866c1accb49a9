#include "objectstore.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dirobjects.h"
#include "nodeobject.h"
#include "router.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testutil.h"

using tbxtest::idFromText;
using tbxtest::idOfByte;
using tbxtest::LogCapture;
using tbxtest::makeServed;
using tbxtest::makeStored;

namespace {

constexpr int64_t T0 = 1'700'000'000;

const TBXOBJID kLocal = idFromText("4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C4C");
const TBXOBJID kX = idFromText("58585858585858585858585858585858585858AA");
const TBXOBJID kY = idFromText("59595959595959595959595959595959595959BB");
const TBXOBJID kServer1 = idOfByte(0x11);
const TBXOBJID kServer2 = idOfByte(0x22);
const TBXOBJID kBlacklisted = idOfByte(0xBB);

// Keys are slow to make; two fixture pairs serve every test.
const TBXRSAPair& keyA() {
  static const auto pair = tbxtest::fixtureKeyPair(1024);
  return *pair;
}
const TBXRSAPair& keyB() {
  static const auto pair = tbxtest::fixtureKeyPair(2048);
  return *pair;
}

TBXDirectoryObjectPtr asBase(TBXBaseDirectoryObject* o) { return TBXDirectoryObjectPtr(o); }

template <class T>
TBXDirectoryObjectPtr onClock(pomTransactionPtrManager<T> o, const TBXClock& clock) {
  o->setClock(clock);
  return asBase(o.get());
}

struct Env {
  TBXManualClock clock{T0};
  TBXObjectStore store{kLocal, clock};
  Env() { store.setNodeBlacklist({kBlacklisted}); }

  // Stores an object for a case's starting state, checking that it went in.
  TBXDirectoryObjectPtr put(TBXDirectoryObjectPtr o) {
    EXPECT_TRUE(store.add(o.get()));
    return o;
  }
};

struct AddCase {
  const char* name;
  // Builds the starting state (may store nothing) and returns the stored copy.
  std::function<TBXDirectoryObjectPtr(Env&)> stored;
  std::function<TBXDirectoryObjectPtr(Env&)> arriving;
  bool result;
  enum { Nothing, StoredCopy, ArrivingCopy } kept;
  // Expected log fragment, empty for none.
  std::string log;
  // Extra checks on the outcome.
  std::function<void(Env&, TBXBaseDirectoryObject* stored, TBXBaseDirectoryObject* arriving)> check;
};

TBXDirectoryObjectPtr none(Env&) { return {}; }

}  // namespace

// Every rule of add, one row each; after each row the store must still work
// (its lock free) and the stored copy must be the expected one.
TEST(ObjectStore, AddRules) {
  const std::string badSignature = "Store: Bad signature, update request dropped for " +
                                   kX.toString() + " - TBXTestStoredObject";
  const std::vector<AddCase> cases = {
      {"Null id", none, [](Env& e) { return onClock(makeStored(TBXOBJID::Null, 1), e.clock); },
       false, AddCase::Nothing, "", nullptr},
      {"own id", none, [](Env& e) { return onClock(makeStored(kLocal, 1), e.clock); }, false,
       AddCase::Nothing, "", nullptr},
      {"signature required but missing", none,
       [](Env& e) {
         auto o = makeStored(kX, 1);
         o->requireSignature(true);
         return onClock(o, e.clock);
       },
       false, AddCase::Nothing, "", nullptr},
      {"signature required and present", none,
       [](Env& e) {
         auto o = makeStored(kX, 1);
         o->requireSignature(true);
         EXPECT_TRUE(o->sign(keyA()));
         return onClock(o, e.clock);
       },
       true, AddCase::ArrivingCopy, "Store: Added " + kX.toString() + " - TBXTestStoredObject (1)",
       nullptr},
      {"short-cut of a blacklisted server", none,
       [](Env& e) { return onClock(makeServed(kX, 1, kBlacklisted, &keyA()), e.clock); }, false,
       AddCase::Nothing, "Store: Node blacklisted " + kBlacklisted.toString() + " !!!!", nullptr},
      {"new object", none,
       [](Env& e) {
         auto o = onClock(makeStored(kX, 0x100000007ULL), e.clock);
         e.clock.advance(50);
         return o;
       },
       true,
       AddCase::ArrivingCopy, "Store: Added " + kX.toString() + " - TBXTestStoredObject (7)",
       [](Env& e, TBXBaseDirectoryObject*, TBXBaseDirectoryObject* a) {
         EXPECT_EQ(a->getLastSeenAliveTime(), e.clock.now()) << "a valid copy is renewed";
       }},
      {"local copy is not replaced by a foreign one",
       [](Env& e) {
         auto o = makeStored(kX, 1);
         o->setLocal(true);
         return e.put(onClock(o, e.clock));
       },
       [](Env& e) { return onClock(makeStored(kX, 9), e.clock); }, false, AddCase::StoredCopy, "",
       nullptr},
      {"local copy is replaced by a newer local one",
       [](Env& e) {
         auto o = makeStored(kX, 1);
         o->setLocal(true);
         return e.put(onClock(o, e.clock));
       },
       [](Env& e) {
         auto o = makeStored(kX, 2);
         o->setLocal(true);
         return onClock(o, e.clock);
       },
       true, AddCase::ArrivingCopy, "", nullptr},
      {"mergeable copies merge into the stored one",
       [](Env& e) { return e.put(onClock(makeServed(kX, 1, kServer1, &keyA()), e.clock)); },
       [](Env& e) { return onClock(makeServed(kX, 5, kServer2, &keyB()), e.clock); }, true,
       AddCase::StoredCopy, "Merge: added alternate " + kServer2.toString(),
       [](Env&, TBXBaseDirectoryObject* s, TBXBaseDirectoryObject*) {
         auto* sc = dynamic_cast<TBXShortCutDirectoryObject*>(s);
         ASSERT_NE(sc, nullptr);
         EXPECT_EQ(sc->getAlternates().count(kServer2), 1u);
         EXPECT_EQ(sc->getVersion(), 1u) << "merging keeps the stored version";
       }},
      {"a refused merge falls through to the version rule",
       [](Env& e) { return e.put(onClock(makeServed(kX, 1, kServer1), e.clock)); },
       [](Env& e) { return onClock(makeServed(kX, 2, kServer2), e.clock); }, true,
       AddCase::ArrivingCopy, "", nullptr},
      {"same version renews the stored copy",
       [](Env& e) {
         auto s = e.put(onClock(makeStored(kX, 5, "stored"), e.clock));
         e.clock.advance(100);
         return s;
       },
       [](Env& e) { return onClock(makeStored(kX, 5, "arriving"), e.clock); }, true,
       AddCase::StoredCopy, "",
       [](Env& e, TBXBaseDirectoryObject* s, TBXBaseDirectoryObject*) {
         EXPECT_EQ(s->getLastSeenAliveTime(), e.clock.now());
       }},
      {"same version leaves an invalid stored copy as it is",
       [](Env& e) {
         auto s = e.put(onClock(makeStored(kX, 5), e.clock));
         s->setValid(false);
         e.clock.advance(100);
         return s;
       },
       [](Env& e) { return onClock(makeStored(kX, 5), e.clock); }, true, AddCase::StoredCopy, "",
       [](Env& e, TBXBaseDirectoryObject* s, TBXBaseDirectoryObject*) {
         EXPECT_FALSE(s->isValid());
         EXPECT_EQ(s->getLastSeenAliveTime(), e.clock.now() - 100);
       }},
      {"older version is not kept",
       [](Env& e) { return e.put(onClock(makeStored(kX, 5), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 4), e.clock); }, true, AddCase::StoredCopy, "",
       nullptr},
      {"newer unsigned copy replaces an unsigned one",
       [](Env& e) { return e.put(onClock(makeStored(kX, 1), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 2), e.clock); }, true, AddCase::ArrivingCopy,
       "Store: Added " + kX.toString() + " - TBXTestStoredObject (2)", nullptr},
      {"newer unsigned copy of a signed object",
       [](Env& e) { return e.put(onClock(makeStored(kX, 1, "", &keyA()), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 2), e.clock); }, false, AddCase::StoredCopy,
       badSignature, nullptr},
      {"newer copy signed with another key",
       [](Env& e) { return e.put(onClock(makeStored(kX, 1, "", &keyA()), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 2, "", &keyB()), e.clock); }, false,
       AddCase::StoredCopy, badSignature, nullptr},
      {"newer copy signed with the stored key",
       [](Env& e) { return e.put(onClock(makeStored(kX, 1, "", &keyA()), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 2, "", &keyA()), e.clock); }, true,
       AddCase::ArrivingCopy, "", nullptr},
      {"newer signed copy of an unsigned object",
       [](Env& e) { return e.put(onClock(makeStored(kX, 1), e.clock)); },
       [](Env& e) { return onClock(makeStored(kX, 2, "", &keyB()), e.clock); }, true,
       AddCase::ArrivingCopy, "", nullptr},
      {"stored copy requires a signature the newer one lacks",
       [](Env& e) {
         auto s = e.put(onClock(makeStored(kX, 1), e.clock));
         static_cast<TBXTestStoredObject*>(s.get())->requireSignature(true);
         return s;
       },
       [](Env& e) { return onClock(makeStored(kX, 2), e.clock); }, false, AddCase::StoredCopy,
       badSignature, nullptr},
      {"stored key that does not decode signs nothing",
       [](Env& e) {
         auto s = makeStored(kX, 1);
         s->carry("not a key", "not a signature");
         return e.put(onClock(s, e.clock));
       },
       [](Env& e) { return onClock(makeStored(kX, 2, "", &keyA()), e.clock); }, false,
       AddCase::StoredCopy, badSignature, nullptr},
  };

  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    TBXDirectoryObjectPtr stored = c.stored(env);
    TBXDirectoryObjectPtr arriving = c.arriving(env);
    const uint32_t counter = env.store.getChangeCounter();
    const long arrivingRefs = arriving->pomGetRefCount();
    LogCapture log;

    EXPECT_EQ(env.store.add(arriving.get()), c.result);

    const TBXOBJID id = arriving->getObjId(0);
    TBXDirectoryObjectPtr now = env.store.get(id);
    switch (c.kept) {
      case AddCase::Nothing:
        EXPECT_FALSE(now);
        EXPECT_EQ(env.store.getNbrObjects(), 0u);
        break;
      case AddCase::StoredCopy:
        EXPECT_EQ(now.get(), stored.get());
        break;
      case AddCase::ArrivingCopy:
        EXPECT_EQ(now.get(), arriving.get());
        break;
    }
    // Only a newly inserted copy moves the counter, and only it is referenced
    // by the store (the handle `now` holds one more).
    const bool inserted = c.kept == AddCase::ArrivingCopy;
    EXPECT_EQ(env.store.getChangeCounter(), counter + (inserted ? 1 : 0));
    EXPECT_EQ(arriving->pomGetRefCount(), arrivingRefs + (inserted ? 2 : 0));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    if (!c.result && c.log.find("Bad signature") != std::string::npos) {
      EXPECT_EQ(log.count(LM_ERROR, "Store: Bad signature"), 1u);
    }
    if (c.check) c.check(env, stored.get(), arriving.get());

    // The store lock is free whatever happened.
    now.reset();
    auto other = makeStored(kY, 1);
    EXPECT_TRUE(env.store.add(other.get()));
    env.store.remove(kY);
    EXPECT_FALSE(env.store.isPresent(kY));
    EXPECT_EQ(tbxtest::callsUnderStoreLock.load(), 0);
  }
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), 0) << "every object released";
}

TEST(ObjectStore, RemoveReleasesTheStoreReference) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto o = makeStored(kX, 3);
  ASSERT_TRUE(store.add(o.get()));
  EXPECT_EQ(o->pomGetRefCount(), 2);
  const uint32_t counter = store.getChangeCounter();

  LogCapture log;
  store.remove(kY);  // absent: nothing happens
  EXPECT_EQ(store.getChangeCounter(), counter);
  store.remove(kX);
  EXPECT_FALSE(store.isPresent(kX));
  EXPECT_EQ(store.getNbrObjects(), 0u);
  EXPECT_EQ(store.getChangeCounter(), counter + 1);
  EXPECT_EQ(o->pomGetRefCount(), 1);
  EXPECT_TRUE(log.has(LM_DEBUG, "Store: Delete " + kX.toString() + " - TBXTestStoredObject"));
}

TEST(ObjectStore, GetHoldsTheObjectBeyondItsRemoval) {
  TBXObjectStore store(kLocal);
  {
    auto o = makeStored(kX, 3, "kept");
    ASSERT_TRUE(store.add(o.get()));
  }
  TBXDirectoryObjectPtr held = store.get(kX);
  ASSERT_TRUE(held);
  EXPECT_FALSE(store.get(kY));
  store.remove(kX);
  EXPECT_EQ(static_cast<TBXTestStoredObject*>(held.get())->getText(), "kept");
  EXPECT_EQ(held->pomGetRefCount(), 1);
  held.reset();
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), 0);
}

TEST(ObjectStore, DestroyingTheStoreReleasesEveryObject) {
  auto kept = makeStored(kX, 1);
  {
    TBXObjectStore store(kLocal);
    ASSERT_TRUE(store.add(kept.get()));
    for (uint8_t b = 1; b <= 20; ++b) {
      auto o = makeStored(idOfByte(b), 1);
      ASSERT_TRUE(store.add(o.get()));
    }
    EXPECT_EQ(store.getNbrObjects(), 21u);
    EXPECT_EQ(tbxtest::liveStoreObjects.load(), 21);
  }
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), 1);
  EXPECT_EQ(kept->pomGetRefCount(), 1);
}

// Node objects are counted by exact class, through insertions, replacements
// and removals.
// Node objects are counted, and the other objects are kept apart, through
// every way an object comes and goes.
TEST(ObjectStore, CountsNodeObjects) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto others = [&store] {
    std::set<const TBXBaseDirectoryObject*> out;
    for (const TBXDirectoryObjectPtr& o : store.snapshotOthers()) out.insert(o.get());
    return out;
  };
  using Set = std::set<const TBXBaseDirectoryObject*>;
  EXPECT_EQ(store.getNbrNodes(), 0u);
  ASSERT_TRUE(store.addNode(kX, TBXIPv4(0x7F000001, 4000), true, true));
  ASSERT_TRUE(store.addNode(kY, TBXIPv4(0x7F000001, 4001), true, true));
  auto other = makeStored(idOfByte(1), 1);
  ASSERT_TRUE(store.add(other.get()));
  EXPECT_EQ(store.getNbrNodes(), 2u);
  EXPECT_EQ(store.getNbrObjects(), 3u);
  EXPECT_EQ(others(), (Set{other.get()}));

  // A newer copy of the other object takes its place there too.
  auto newer = makeStored(idOfByte(1), 2);
  ASSERT_TRUE(store.add(newer.get()));
  EXPECT_EQ(store.get(idOfByte(1)).get(), newer.get());
  EXPECT_EQ(others(), (Set{newer.get()}));

  // A newer node object replaces the stored one: still one node for kX.
  auto fresh = pomTransactionPtrManager<TBXNodeDirectoryObject>::adopt(new TBXNodeDirectoryObject);
  fresh->setClock(clock);
  fresh->setObjId(kX);
  fresh->setVersion(2);
  fresh->setIpInfos(TBXIPv4(0x7F000001, 5000));
  ASSERT_TRUE(store.add(fresh.get()));
  EXPECT_EQ(store.get(kX).get(), fresh.get());
  EXPECT_EQ(store.getNbrNodes(), 2u);

  EXPECT_EQ(others(), (Set{newer.get()}));

  store.remove(kY);
  EXPECT_EQ(store.getNbrNodes(), 1u);
  EXPECT_EQ(others(), (Set{newer.get()}));
  store.remove(idOfByte(1));
  EXPECT_EQ(store.getNbrNodes(), 1u);
  EXPECT_EQ(store.getNbrObjects(), 1u);
  EXPECT_TRUE(others().empty());
}

// Node addresses: only hop-authenticated data moves the address of a live node.
TEST(ObjectStore, AddNodeRules) {
  const TBXIPv4 a(0x7F000001, 4000), b(0x7F000002, 4000), aOtherPort(0x7F000001, 4001);
  struct Case {
    const char* name;
    bool storedValid;  // state before the call (a node stored at address a)
    TBXIPv4 address;
    bool valid;
    bool authenticated;
    bool result;
    TBXIPv4 addressAfter;
    bool validAfter;
  };
  const Case cases[] = {
      {"port 0 is refused", true, TBXIPv4(0x7F000001, 0), true, true, false, a, true},
      {"the stored address refreshes nothing", false, a, true, true, false, a, false},
      {"authenticated: a new port moves a valid node", true, aOtherPort, true, true, true,
       aOtherPort, true},
      {"authenticated: a new address revives an invalid node", false, b, true, true, true, b, true},
      {"authenticated, not valid: moves without renewing", false, b, false, true, true, b, false},
      {"unauthenticated: a valid node stays where it is", true, b, true, false, false, a, true},
      {"unauthenticated: an invalid node moves but stays invalid", false, b, true, false, true, b,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXManualClock clock(T0);
    TBXObjectStore store(kLocal, clock);
    ASSERT_TRUE(store.addNode(kX, a, c.storedValid, true));
    clock.advance(10);
    EXPECT_EQ(store.addNode(kX, c.address, c.valid, c.authenticated), c.result);
    TBXIPv4 address;
    bool valid = false;
    ASSERT_TRUE(store.getNodeInfo(kX, address, valid));
    EXPECT_EQ(address, c.addressAfter);
    EXPECT_EQ(valid, c.validAfter);
    EXPECT_EQ(store.getNbrNodes(), 1u);
  }
}

TEST(ObjectStore, AddNodeCreatesNodeObjects) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  for (bool authenticated : {false, true}) {
    for (bool valid : {false, true}) {
      SCOPED_TRACE(std::to_string(authenticated) + std::to_string(valid));
      const TBXOBJID id = idOfByte(static_cast<uint8_t>(0x40 + 2 * authenticated + valid));
      const TBXIPv4 address(0x7F000001, static_cast<uint16_t>(5000 + 2 * authenticated + valid));
      EXPECT_TRUE(store.addNode(id, address, valid, authenticated));
      TBXIPv4 got;
      bool gotValid = !valid;
      ASSERT_TRUE(store.getNodeInfo(id, got, gotValid));
      EXPECT_EQ(got, address);
      EXPECT_EQ(gotValid, valid);
      auto node = store.get(id);
      EXPECT_EQ(node->getLastSeenAliveTime(), T0) << "on the store's clock";
      EXPECT_EQ(&node->getClock(), &clock);
    }
  }
  // The own id is reported as recorded but never stored.
  EXPECT_TRUE(store.addNode(kLocal, TBXIPv4(0x7F000001, 1), true, true));
  EXPECT_FALSE(store.isPresent(kLocal));

  // An id held by an object that is no node object: no node info.
  auto other = makeStored(kY, 1);
  ASSERT_TRUE(store.add(other.get()));
  TBXIPv4 got;
  bool valid = false;
  EXPECT_FALSE(store.getNodeInfo(kY, got, valid));
  EXPECT_FALSE(store.getNodeInfo(idOfByte(0x99), got, valid));
}

namespace {

// A store with nodes 1..n (ids idOfByte(i)), valid unless listed.
struct NodeEnv {
  TBXManualClock clock{T0};
  TBXObjectStore store{kLocal, clock};
  explicit NodeEnv(unsigned n, const std::vector<unsigned>& invalid = {},
                   const std::vector<unsigned>& relayed = {}) {
    for (unsigned i = 1; i <= n; ++i) {
      const bool valid = std::find(invalid.begin(), invalid.end(), i) == invalid.end();
      EXPECT_TRUE(store.addNode(idOfByte(static_cast<uint8_t>(i)),
                                TBXIPv4(0x7F000001, static_cast<uint16_t>(4000 + i)), valid, true));
      if (std::find(relayed.begin(), relayed.end(), i) != relayed.end()) {
        auto node = store.get(idOfByte(static_cast<uint8_t>(i)));
        static_cast<TBXNodeDirectoryObject*>(node.get())->setRelayed(true);
      }
    }
  }
  // Ids in the order the choices walk them.
  std::vector<TBXOBJID> order() const {
    std::vector<TBXOBJID> ids;
    for (auto& node : store.getNodeObjects()) ids.push_back(node->getObjId(0));
    return ids;
  }
};

bool isValidId(const TBXOBJID& id, const std::vector<unsigned>& invalid) {
  for (unsigned i : invalid) {
    if (id == idOfByte(static_cast<uint8_t>(i))) return false;
  }
  return true;
}

}  // namespace

TEST(ObjectStore, StartupGatewayChoice) {
  {
    TBXObjectStore empty(kLocal);
    EXPECT_EQ(empty.getStartupGatewayNode(), TBXOBJID::Null);
  }
  {
    // Objects, but no node object.
    TBXObjectStore store(kLocal);
    auto o = makeStored(kX, 1);
    ASSERT_TRUE(store.add(o.get()));
    EXPECT_EQ(store.getStartupGatewayNode(), TBXOBJID::Null);
  }
  {
    // Every node is invalid or relayed.
    NodeEnv env(4, {1, 2}, {3, 4});
    EXPECT_EQ(env.store.getStartupGatewayNode(), TBXOBJID::Null);
  }
  // From each start, the first qualifying node walking on with wrap-around.
  NodeEnv env(6, {2, 5}, {3});
  const std::vector<TBXOBJID> order = env.order();
  ASSERT_EQ(order.size(), 6u);
  for (uint32_t start = 0; start < 6; ++start) {
    SCOPED_TRACE(start);
    env.store.setRandomIndex([start](uint32_t n) {
      EXPECT_EQ(n, 6u);
      return start;
    });
    TBXOBJID expected = TBXOBJID::Null;
    for (uint32_t k = 0; k < 6; ++k) {
      const TBXOBJID& id = order[(start + k) % 6];
      if (isValidId(id, {2, 5}) && id != idOfByte(3)) {
        expected = id;
        break;
      }
    }
    EXPECT_EQ(env.store.getStartupGatewayNode(), expected);
  }
}

TEST(ObjectStore, RelayChoice) {
  {
    // Up to three nodes: all valid ones, whatever the random source says.
    NodeEnv env(2);
    env.store.setRandomIndex([](uint32_t) -> uint32_t {
      ADD_FAILURE() << "no random start for 3 nodes or fewer";
      return 0;
    });
    std::vector<TBXOBJID> relays = env.store.getRelayNodes();
    EXPECT_EQ(relays, env.order());
  }
  NodeEnv env(10, {5});
  const std::vector<TBXOBJID> order = env.order();
  for (uint32_t start = 0; start < 10; ++start) {
    SCOPED_TRACE(start);
    env.store.setRandomIndex([start](uint32_t n) {
      EXPECT_EQ(n, 10u);
      return start;
    });
    std::vector<TBXOBJID> expected;
    for (uint32_t i = start; i < 10 && expected.size() < 3; ++i) {
      if (isValidId(order[i], {5})) expected.push_back(order[i]);
    }
    EXPECT_EQ(env.store.getRelayNodes(), expected) << "no wrap-around";
  }
  // With the real random source: at most three distinct valid nodes.
  env.store.setRandomIndex(nullptr);
  for (int round = 0; round < 50; ++round) {
    std::vector<TBXOBJID> relays = env.store.getRelayNodes();
    EXPECT_LE(relays.size(), 3u);
    EXPECT_GE(relays.size(), 1u);
    for (const TBXOBJID& id : relays) EXPECT_TRUE(isValidId(id, {5}));
  }
}

TEST(ObjectStore, ValidNodeCountIsKeptForTwentySeconds) {
  NodeEnv env(3, {2});
  EXPECT_EQ(env.store.getNbrValidNodes(), 2u);
  ASSERT_TRUE(env.store.addNode(idOfByte(9), TBXIPv4(0x7F000001, 4009), true, true));
  env.clock.advance(19);
  EXPECT_EQ(env.store.getNbrValidNodes(), 2u);
  env.clock.advance(1);
  EXPECT_EQ(env.store.getNbrValidNodes(), 3u);
  // Node objects age out of validity on the node's clock.
  env.clock.advance(TBXNodeDirectoryObject::kDefaultAging + 1);
  EXPECT_EQ(env.store.getNbrValidNodes(), 0u);
}

TEST(ObjectStore, NodeBlacklist) {
  TBXObjectStore store(kLocal);
  EXPECT_TRUE(store.getNodeBlacklist().empty());
  LogCapture log;
  store.setNodeBlacklist({kServer1, kServer2});
  EXPECT_TRUE(log.has(LM_DEBUG, "Store: 2 nodes blacklisted !!!!"));
  EXPECT_EQ(store.getNodeBlacklist(), (TBXObjectStore::NodeBlacklist{kServer1, kServer2}));
  EXPECT_TRUE(store.isNodeBlacklisted(kServer1));

  auto served = makeServed(kX, 1, kServer1, &keyA());
  EXPECT_FALSE(store.add(served.get()));
  store.setNodeBlacklist({});
  EXPECT_FALSE(store.isNodeBlacklisted(kServer1));
  EXPECT_TRUE(store.add(served.get()));
}

TEST(ObjectStore, DumpWritesNothing) {
  TBXObjectStore store(kLocal);
  auto o = makeStored(kX, 1);
  ASSERT_TRUE(store.add(o.get()));
  std::ostringstream out;
  store.dump(out);
  EXPECT_TRUE(out.str().empty());
}

namespace {

// The scheduling state of a thread of this process ('S' while it sleeps on a lock).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// An add on a thread of its own, started while this thread holds the lock of
// the stored copy; it is asleep (on that lock) once the constructor returns.
class BlockedAdd {
 public:
  BlockedAdd(TBXObjectStore& store, TBXBaseDirectoryObject* stored, TBXBaseDirectoryObject* arriving)
      : held_(stored->pomGetTransactionLock()) {
    result_ = std::async(std::launch::async, [this, &store, arriving] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      return store.add(arriving);
    });
    EXPECT_TRUE(tbxtest::waitFor([&] { return tid_ != 0 && threadState(tid_) == 'S'; }));
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "add went past the locked stored copy";
  }
  // Lets the add go on; its result.
  bool finish() {
    held_.unlock();
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result_.get();
  }

 private:
  std::unique_lock<std::recursive_mutex> held_;
  std::atomic<pid_t> tid_{0};
  std::future<bool> result_;
};

}  // namespace

// While add waits for the lock of the stored copy, the store lock is free: the
// thread holding that object's lock can still use the store (object lock,
// then store lock, is the allowed order).
TEST(ObjectStore, AddWaitsForObjectLocksWithoutTheStoreLock) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto stored = makeStored(kX, 1, "", &keyA());
  ASSERT_TRUE(store.add(stored.get()));
  auto newer = makeStored(kX, 2, "", &keyA());

  BlockedAdd adding(store, stored.get(), newer.get());

  // This thread holds the object's lock and uses the store; none of it may block.
  auto other = makeStored(kY, 1);
  EXPECT_TRUE(store.add(other.get()));
  EXPECT_EQ(store.getNbrObjects(), 2u);
  store.remove(kY);
  EXPECT_TRUE(store.isPresent(kX));

  EXPECT_TRUE(adding.finish());
  EXPECT_EQ(store.get(kX).get(), newer.get());
}

// A copy replaced while add checked a signature without the store lock: add
// decides again on what is stored then, so no version goes backwards.
TEST(ObjectStore, AddDecidesAgainWhenTheStoredCopyChangedMeanwhile) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  auto v1 = makeStored(kX, 1, "", &keyA());
  ASSERT_TRUE(store.add(v1.get()));
  auto v2 = makeStored(kX, 2, "", &keyA());
  auto v3 = makeStored(kX, 3, "", &keyA());

  // Hold v1 so that adding v2 stops before its signature check; meanwhile v3
  // replaces v1.
  BlockedAdd adding(store, v1.get(), v2.get());
  EXPECT_TRUE(store.add(v3.get()));  // recursive: this thread holds v1's lock
  EXPECT_TRUE(adding.finish()) << "an older copy than the stored one counts as refreshed";
  EXPECT_EQ(store.get(kX).get(), v3.get());
}

TEST(ObjectStoreRouterAdapter, LooksUpAndRecordsNodes) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  TBXObjectStoreRouterAdapter adapter(store);
  EXPECT_FALSE(adapter.lookupNode(kX).has_value());

  const TBXIPv4 first(0x7F000001, 4000), second(0x7F000002, 4000);
  adapter.addUnverifiedNode(kX, first);
  auto info = adapter.lookupNode(kX);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->address, first);
  EXPECT_FALSE(info->valid) << "unverified nodes are not valid";

  adapter.addUnverifiedNode(kX, second);
  EXPECT_EQ(adapter.lookupNode(kX)->address, second) << "an invalid node may move";

  ASSERT_TRUE(store.addNode(kX, first, true, true));
  adapter.addUnverifiedNode(kX, second);
  info = adapter.lookupNode(kX);
  EXPECT_EQ(info->address, first) << "a valid node never moves on hearsay";
  EXPECT_TRUE(info->valid);
}

// Many ids at once: those with a node object, in the order asked, each with
// what the single look-up gives; other objects and unknown ids are skipped.
TEST(ObjectStoreRouterAdapter, LooksUpManyNodesAsOneByOne) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  TBXObjectStoreRouterAdapter adapter(store);
  const TBXOBJID valid = idOfByte(0x31), unverified = idOfByte(0x32), plain = idOfByte(0x33),
                 unknown = idOfByte(0x34);
  ASSERT_TRUE(store.addNode(valid, TBXIPv4(0x7F000001, 4000), true, true));
  adapter.addUnverifiedNode(unverified, TBXIPv4(0x7F000002, 4001));
  ASSERT_TRUE(store.add(makeStored(plain, 1).get()));

  std::vector<std::pair<TBXOBJID, TBXRouterStore::NodeInfo>> found;
  adapter.lookupNodes({unknown, unverified, plain, kLocal, valid},
                      [&](const TBXOBJID& id, const TBXRouterStore::NodeInfo& info) {
                        found.emplace_back(id, info);
                      });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, unverified);
  EXPECT_EQ(found[1].first, valid);
  for (const auto& [id, info] : found) {
    const auto one = adapter.lookupNode(id);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(info.address, one->address);
    EXPECT_EQ(info.valid, one->valid);
  }
  EXPECT_TRUE(found[1].second.valid);
  EXPECT_FALSE(found[0].second.valid);
}

// A route answer the router keeps is given again only while the table and
// the store's node objects stand still: each change below shows in the next
// answer, which always equals one read afresh, entry for entry and in order.
TEST(ObjectStoreRouterAdapter, AKeptRouteAnswerNeverOutlivesAChange) {
  // Reads every time: a store that gives no stamp.
  struct Unstamped : TBXObjectStoreRouterAdapter {
    using TBXObjectStoreRouterAdapter::TBXObjectStoreRouterAdapter;
    NodeStamp nodeStamp() const override { return {}; }
  };
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  TBXObjectStoreRouterAdapter adapter(store);
  Unstamped fresh(store);
  TBXStandardRouter router(kLocal, adapter, 3);
  using Entries = std::vector<std::pair<TBXOBJID, TBXIPv4>>;
  auto answer = [&router](TBXRouterStore& from) {
    TBXRouteList list;
    list.getFromRouterAndStore(TBXRouteTable::kLevels, router, from);
    return Entries(list.entries().begin(), list.entries().end());
  };
  auto expectFreshAnswer = [&](const char* step, size_t size) {
    const Entries kept = answer(adapter);
    EXPECT_EQ(kept, answer(fresh)) << step;
    EXPECT_EQ(kept.size(), size) << step;
  };

  std::vector<TBXOBJID> ids;
  for (uint8_t b = 1; b <= 40; ++b) {
    ids.push_back(idOfByte(uint8_t(b * 6)));
    ASSERT_TRUE(store.addNode(ids.back(), TBXIPv4(0x7F000000u + b, 4000), b % 2 == 0, true));
    router.addHop(ids.back());
  }
  ASSERT_TRUE(store.add(makeStored(idOfByte(0xF1), 1).get()));
  router.addHop(idOfByte(0xF1));  // in the table, not a node object
  router.addHop(idOfByte(0xF2));  // in the table, nothing stored
  expectFreshAnswer("first", 40);
  EXPECT_EQ(router.getNodesUpTo(3, adapter), router.getNodesUpTo(3, adapter))
      << "kept while nothing changes";
  EXPECT_NE(router.getNodesUpTo(3, fresh), router.getNodesUpTo(3, fresh)) << "never kept";

  // The address of a node that is not valid moves.
  ASSERT_TRUE(store.addNode(ids[0], TBXIPv4(0x7F0000AA, 4100), false, false));
  expectFreshAnswer("address moved", 40);
  // A node object goes, one comes for an id the table holds.
  store.remove(ids[1]);
  expectFreshAnswer("node removed", 39);
  ASSERT_TRUE(store.addNode(idOfByte(0xF2), TBXIPv4(0x7F0000F2, 4000), false, true));
  expectFreshAnswer("node stored", 40);
  // The table changes: a hop fails, a new one comes, the table is cleared.
  router.markHopAsFailed(ids[2], true);
  expectFreshAnswer("hop failed", 39);
  const TBXOBJID newcomer = idOfByte(0xF3);
  ASSERT_TRUE(store.addNode(newcomer, TBXIPv4(0x7F0000F3, 4000), true, true));
  expectFreshAnswer("stored, not routed", 39);
  router.addHop(newcomer);
  expectFreshAnswer("routed", 40);
  router.clear();
  expectFreshAnswer("cleared", 0);
}

TEST(ObjectStoreRouterAdapter, RepublishScanRunsWithoutLocks) {
  TBXManualClock clock(T0);
  TBXObjectStore store(kLocal, clock);
  TBXObjectStoreRouterAdapter adapter(store);
  std::vector<TBXDirectoryObjectPtr> objects;
  for (uint8_t b = 1; b <= 6; ++b) {
    auto o = makeStored(idOfByte(b), 1);
    o->setLocal(b % 2 == 1);  // 1, 3, 5 local
    ASSERT_TRUE(store.add(o.get()));
    objects.push_back(asBase(o.get()));
  }
  // Node objects count as local whoever asks, but never travel in a PUBLISH.
  ASSERT_TRUE(store.addNode(kX, TBXIPv4(0x7F000001, 4000), true, true));
  std::vector<TBXOBJID> asked;
  adapter.republishLocalObjects(kLocal, [&](const TBXOBJID& replica0) {
    asked.push_back(replica0);
    EXPECT_FALSE(TBXObjectStore::lockHeldByThisThread());
    // No object lock is held by this thread: another thread can take each.
    for (auto& o : objects) {
      auto free = std::async(std::launch::async, [&o] {
        bool got = o->pomGetTransactionLock().try_lock();
        if (got) o->pomGetTransactionLock().unlock();
        return got;
      });
      EXPECT_TRUE(free.get());
    }
    return replica0 != idOfByte(5);
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<TBXOBJID>{idOfByte(1), idOfByte(3), idOfByte(5)}));
  for (uint8_t b = 1; b <= 6; ++b) {
    EXPECT_EQ(store.get(idOfByte(b))->getRepublish(), b == 1 || b == 3) << int(b);
  }
}
