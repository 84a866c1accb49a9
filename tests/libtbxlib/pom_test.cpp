/*
 * Tests the object model: classes registered at load time by POM_IMPLEMENT, creation by class name
 * (optionally checked against a kind), ids taken from one counter shared by every class, a
 * directory of named objects under each class's namespace path, per-class slot pools, and
 * reference-counted objects whose recursive transaction lock is taken through
 * pomTransactionPtrManager holders. The test classes at the top register with the process-wide
 * name server that names() returns, so every test sees them. Any test that gives an object a short
 * name must clear it before the object dies, since that directory is shared by all tests.
 */
#include "pom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/logcapture.h"

// Test classes, one per way of making objects. They register when this
// program loads, as the system's own classes do when the library loads.

class TestPooled : public pomCoreObject {
  POM_DECLARE(TestPooled)
  uint64_t payload[3] = {};
};
// The third argument picks the storage: "pooled" gives the class a slot pool, "new" uses the free
// store (its pool accessor answers null), and "abstract" registers a record that creation by name
// refuses.
POM_IMPLEMENT(TestPooled, "/tests/pom", pooled)

class TestHeap : public pomCoreObject {
  POM_DECLARE(TestHeap)
  std::string text = "heap";
};
POM_IMPLEMENT(TestHeap, "/tests/pom", new)

class TestAbstract : public pomCoreObject {
  POM_DECLARE(TestAbstract)
  virtual void work() = 0;
};
POM_IMPLEMENT(TestAbstract, "/tests/pom", abstract)

// Not registered: a derived class must not take its base's slots.
class TestDerivedFromPooled : public TestPooled {
 public:
  // Makes the derived object larger than a TestPooled slot, which is how the pool test tells a
  // base slot from free-store storage.
  uint64_t extra[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

// Kinds, declared on bases the way the chunk and directory-object bases do.
class TestChunkBase : public pomCoreObject {
 public:
  // Tags this base and every class derived from it with the Chunk kind; pomKindOf reads the tag at
  // compile time, and registration stores it in the class record.
  POM_DECLARE_KIND(TestChunkBase, Chunk)
};
class TestChunk : public TestChunkBase {
  POM_DECLARE(TestChunk)
};
POM_IMPLEMENT(TestChunk, "/tests/chunks", pooled)

class TestDOBase : public pomCoreObjectWithTransaction {
 public:
  POM_DECLARE_KIND(TestDOBase, DirectoryObject)
};
class TestDO : public TestDOBase {
  POM_DECLARE(TestDO)
  TestDO() { ++constructed; }
  ~TestDO() override { ++destroyed; }
  // Shared by every test that makes a TestDO, so those tests read a baseline first and compare
  // only the difference.
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  int value = 0;
};
std::atomic<int> TestDO::constructed{0};
std::atomic<int> TestDO::destroyed{0};
POM_IMPLEMENT(TestDO, "/tests/do", pooled)

// Claims both kinds: decoders of either kind must refuse it.
class TestBothKinds : public TestChunkBase, public TestDOBase {};

// Kinds are settled at compile time: a class with no tagged base is Other, and so is a class that
// inherits both tags.
static_assert(pomKindOf<TestChunk>::value == pomKind::Chunk);
static_assert(pomKindOf<TestDO>::value == pomKind::DirectoryObject);
static_assert(pomKindOf<TestPooled>::value == pomKind::Other);
static_assert(pomKindOf<pomCoreObjectWithTransaction>::value == pomKind::Other);
static_assert(pomKindOf<TestBothKinds>::value == pomKind::Other);

// Constructors that fail on demand, to see where the slot goes.
class TestThrowing : public pomCoreObject {
  POM_DECLARE(TestThrowing)
  enum class Fail { No, BadAlloc, Runtime };
  // Static and read by every construction, so a test that sets it must put it back to No before
  // other code makes a TestThrowing.
  static inline Fail fail = Fail::No;
  TestThrowing() {
    if (fail == Fail::BadAlloc) throw std::bad_alloc();
    if (fail == Fail::Runtime) throw std::runtime_error("constructor refused");
  }
};
POM_IMPLEMENT(TestThrowing, "/tests/pom", pooled)

// Objects published in the object directory, as plug-ins do.
class TestPlugin : public pomCoreObject {
  POM_DECLARE(TestPlugin)
};
// Objects of this class are named under "/tests/plugins/", followed by their short name.
POM_IMPLEMENT(TestPlugin, "/tests/plugins", new)

class TestPluginLater : public pomCoreObject {  // a path that sorts after /tests/plugins
  POM_DECLARE(TestPluginLater)
};
POM_IMPLEMENT(TestPluginLater, "/tests/pluginsz", new)

namespace {

using tbxtest::LogCapture;

template <class T>
using Holder = pomTransactionPtrManager<T>;

// 0 means success; ns is then the process-wide server that holds every registered class and named
// object.
pomNameServer& names() {
  pomNameServer* ns = nullptr;
  EXPECT_EQ(pomGetNameServer(&ns), 0);
  return *ns;
}

// -- Classes and creation ----------------------------------------------------

TEST(pomCreateObjectFromClass, CreatesRegisteredConcreteClassesOnly) {
  struct Case {
    std::string name;
    const char* made;  // class of the object made, or null for no object
  };
  // Look-ups must match exactly. Case, a trailing space, a "/classes/" prefix that the function
  // adds itself, an embedded NUL after a valid name (the string holds all 12 characters) and a
  // 5000-character name all miss.
  const std::vector<Case> cases = {
      {"TestPooled", "TestPooled"},
      {"TestHeap", "TestHeap"},
      {"TestChunk", "TestChunk"},
      {"TestDO", "TestDO"},
      {"pomCoreObject", nullptr},                 // registered, abstract
      {"pomCoreObjectWithTransaction", nullptr},  // registered, abstract
      {"TestAbstract", nullptr},
      {"NoSuchClass", nullptr},
      {"", nullptr},
      {"testpooled", nullptr},
      {"TestPooled ", nullptr},
      {"/classes/TestPooled", nullptr},
      {std::string(5000, 'A'), nullptr},
      {std::string("TestPooled\0x", 12), nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pomCoreObject> o(pomCreateObjectFromClass(c.name));
    if (!c.made) {
      // Only the first 40 characters go into the message, so the long name does not flood the
      // output.
      EXPECT_EQ(o, nullptr) << c.name.substr(0, 40);
      continue;
    }
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_STREQ(o->pomGetRuntimeClass()->className, c.made);
  }
  // The cast picks the const char* overload, which must answer a null name with a null object.
  EXPECT_EQ(pomCreateObjectFromClass(static_cast<const char*>(nullptr)), nullptr);
}

TEST(pomCreateObjectFromClass, MadeObjectsAreDefaultConstructed) {
  std::unique_ptr<pomCoreObject> o(pomCreateObjectFromClass("TestHeap"));
  auto* heap = dynamic_cast<TestHeap*>(o.get());
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->text, "heap");
  // A new object has no short name, so it is not in the object directory.
  EXPECT_TRUE(heap->pomGetShortName().empty());
}

TEST(pomCreateObjectFromClass, KeysAreCutAt4095Characters) {
  // "/classes/" is 9 characters: a name of 4086 makes a key of exactly 4095.
  static const std::string fits(4086, 'F');
  static const std::string tooLong(4087, 'L');
  // Static, because the class name inside each record points into these strings and the
  // registration lasts for the rest of the process.
  static const pomClassInfo fitsInfo = {fits.c_str(), "/tests/pom", sizeof(TestHeap),
                                        &TestHeap::pomCreateObject, pomKind::Other};
  static const pomClassInfo longInfo = {tooLong.c_str(), "/tests/pom", sizeof(TestHeap),
                                        &TestHeap::pomCreateObject, pomKind::Other};
  // Registers the record under "/classes/" followed by its className, just as POM_IMPLEMENT does.
  static const pomAutoRegister registerFits(&fitsInfo);
  static const pomAutoRegister registerLong(&longInfo);

  std::unique_ptr<pomCoreObject> found(pomCreateObjectFromClass(fits));
  EXPECT_NE(found, nullptr);
  // Registered under its whole name, but a look-up cuts the key first.
  pomClassInfo info{};
  // The full 4096-character key is found by a direct look-up.
  EXPECT_EQ(names().GetClassInfoFromName("/classes/" + tooLong, info), 0);
  // Creation builds "/classes/" plus the name and cuts it to 4095 characters. 9 + 4087 = 4096, so
  // the cut key ends one 'L' short and names no class.
  EXPECT_EQ(pomCreateObjectFromClass(tooLong), nullptr);
}

// 0 means found, with the whole record copied into info; 1 means no record. The key must carry the
// "/classes/" prefix and match exactly, and the abstract bases are registered under "/abstract/"
// with a null create function.
TEST(pomNameServer, ClassLookupCopiesTheRecordOrAnswersOne) {
  pomClassInfo info{};
  ASSERT_EQ(names().GetClassInfoFromName("/classes/TestPooled", info), 0);
  EXPECT_STREQ(info.className, "TestPooled");
  EXPECT_STREQ(info.namespacePath, "/tests/pom");
  EXPECT_EQ(info.objectSize, sizeof(TestPooled));
  EXPECT_EQ(info.create, &TestPooled::pomCreateObject);
  EXPECT_EQ(info.kind, pomKind::Other);

  ASSERT_EQ(names().GetClassInfoFromName("/classes/pomCoreObject", info), 0);
  EXPECT_STREQ(info.namespacePath, "/abstract/");
  EXPECT_EQ(info.create, nullptr);
  ASSERT_EQ(names().GetClassInfoFromName("/classes/pomCoreObjectWithTransaction", info), 0);
  EXPECT_STREQ(info.namespacePath, "/abstract/");
  EXPECT_EQ(info.create, nullptr);

  for (const char* key : {"TestPooled", "/classes/TestPoole", "/classes/TestPooledX", "/classes/", ""}) {
    EXPECT_EQ(names().GetClassInfoFromName(key, info), 1) << key;
  }
}

// pomGetRuntimeClass answers the static record of the nearest class with POM_DECLARE, so an
// unregistered derived class reports its base, and the plain base can be built directly.
TEST(pomNameServer, RuntimeClassNamesTheMostDerivedRegisteredClass) {
  TestPooled pooled;
  TestDerivedFromPooled derived;  // not registered: answers its base's record
  pomCoreObject plain;
  EXPECT_STREQ(pooled.pomGetRuntimeClass()->className, "TestPooled");
  EXPECT_STREQ(derived.pomGetRuntimeClass()->className, "TestPooled");
  EXPECT_STREQ(plain.pomGetRuntimeClass()->className, "pomCoreObject");
  EXPECT_EQ(pooled.pomGetRuntimeClass(), &TestPooled::pomclassTestPooled);
}

// A second AddName with an existing key is stored beside the first. Look-up returns the first one
// added, while indexed iteration walks keys in sorted order and same-key entries in insertion
// order: "/classes/A" gives Early, then B gives First and Second. Index 3 and ~0u both end with 1.
TEST(pomNameServer, DuplicateKeysAreKeptAndTheFirstWins) {
  pomNameServer ns;
  const pomClassInfo first = {"First", "/p", 1, nullptr, pomKind::Other};
  const pomClassInfo second = {"Second", "/p", 2, nullptr, pomKind::Chunk};
  const pomClassInfo early = {"Early", "/p", 3, nullptr, pomKind::Other};
  ns.AddName("/classes/B", first);
  ns.AddName("/classes/B", second);
  ns.AddName("/classes/A", early);

  pomClassInfo info{};
  ASSERT_EQ(ns.GetClassInfoFromName("/classes/B", info), 0);
  EXPECT_STREQ(info.className, "First");

  std::vector<std::string> order;
  for (unsigned i = 0; ns.IterateClassesDirectory(i, info) == 0; ++i) order.push_back(info.className);
  EXPECT_EQ(order, (std::vector<std::string>{"Early", "First", "Second"}));
  EXPECT_EQ(ns.IterateClassesDirectory(3, info), 1);
  EXPECT_EQ(ns.IterateClassesDirectory(~0u, info), 1);
}

TEST(pomNameServer, IteratesTheProcessClassesInKeyOrder) {
  std::vector<std::string> classNames;
  pomClassInfo info{};
  // Keys are "/classes/" followed by the class name, so key order is name order, and each
  // registered class must appear once.
  for (unsigned i = 0; names().IterateClassesDirectory(i, info) == 0; ++i) {
    classNames.push_back(info.className);
  }
  EXPECT_TRUE(std::is_sorted(classNames.begin(), classNames.end()));
  for (const char* name : {"pomCoreObject", "pomCoreObjectWithTransaction", "TestPooled", "TestDO"}) {
    EXPECT_EQ(std::count(classNames.begin(), classNames.end(), name), 1) << name;
  }
}

// -- Kinds -------------------------------------------------------------------

TEST(pomKind, RecordedAtRegistration) {
  pomClassInfo info{};
  ASSERT_EQ(names().GetClassInfoFromName("/classes/TestChunk", info), 0);
  EXPECT_EQ(info.kind, pomKind::Chunk);
  ASSERT_EQ(names().GetClassInfoFromName("/classes/TestDO", info), 0);
  EXPECT_EQ(info.kind, pomKind::DirectoryObject);
  ASSERT_EQ(names().GetClassInfoFromName("/classes/TestHeap", info), 0);
  EXPECT_EQ(info.kind, pomKind::Other);
  // These are the printable names used in failure messages, such as the one in the next test.
  EXPECT_STREQ(pomKindName(pomKind::Chunk), "chunk");
  EXPECT_STREQ(pomKindName(pomKind::DirectoryObject), "directory object");
  EXPECT_STREQ(pomKindName(pomKind::Other), "other");
}

// The two-argument form makes an object only when the registered kind equals the expected one.
// Other must match Other, so a chunk asked for as Other is refused, and abstract or unknown
// classes still give null.
TEST(pomKind, CheckedCreationRefusesOtherKinds) {
  struct Case {
    const char* name;
    pomKind expected;
    bool made;
  };
  const Case cases[] = {
      {"TestChunk", pomKind::Chunk, true},
      {"TestChunk", pomKind::DirectoryObject, false},
      {"TestChunk", pomKind::Other, false},
      {"TestDO", pomKind::DirectoryObject, true},
      {"TestDO", pomKind::Chunk, false},
      {"TestPooled", pomKind::Other, true},
      {"TestPooled", pomKind::Chunk, false},
      {"pomCoreObject", pomKind::Other, false},
      {"NoSuchClass", pomKind::Chunk, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pomCoreObject> o(pomCreateObjectFromClass(c.name, c.expected));
    EXPECT_EQ(o != nullptr, c.made) << c.name << " as " << pomKindName(c.expected);
    if (o) {
      EXPECT_EQ(o->pomGetRuntimeClass()->kind, c.expected);
    }
  }
}

// -- Identities --------------------------------------------------------------

TEST(pomCoreObject, IdsAreConsecutiveAndTheCounterIsTheNextId) {
  pomCoreObject a;
  pomCoreObject b;
  EXPECT_EQ(b.pomGetId(), a.pomGetId() + 1);
  EXPECT_EQ(pomCoreObject::pomGetCurrentId(), b.pomGetId() + 1);
  TestHeap c;  // every class shares the counter
  EXPECT_EQ(c.pomGetId(), b.pomGetId() + 1);
}

// Copy construction takes a fresh id and no short name. Assignment keeps the target's id and
// copies no name. Only the original stays registered under "copied".
TEST(pomCoreObject, ACopyIsANewUnregisteredObject) {
  TestPlugin original;
  original.pomSetShortName("copied");
  TestPlugin copy(original);
  EXPECT_EQ(copy.pomGetId(), original.pomGetId() + 1);
  EXPECT_TRUE(copy.pomGetShortName().empty());
  TestPlugin assigned;
  const unsigned id = assigned.pomGetId();
  assigned = original;
  EXPECT_EQ(assigned.pomGetId(), id);
  EXPECT_TRUE(assigned.pomGetShortName().empty());
  EXPECT_EQ(pomGetObjectFromName("/tests/plugins/copied"), &original);
  // Unregisters before the original is destroyed, which would otherwise log an error.
  original.pomSetShortName("");
}

// Every creation draws one id, so 8 × 10000 creations must give 80000 distinct ids and advance the
// counter by exactly that. No other thread may make objects meanwhile.
TEST(pomCoreObject, UniqueIdsFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  const unsigned start = pomCoreObject::pomGetCurrentId();
  std::vector<std::vector<unsigned>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      // Pooled and free-store objects, some kept alive a while, so that the
      // pools are shared between threads as in a running node.
      std::vector<std::unique_ptr<pomCoreObject>> alive;
      for (int i = 0; i < kPerThread; ++i) {
        // Every third object (i % 3 == 0) comes from the free store and the rest from the pool.
        std::unique_ptr<pomCoreObject> o(pomCreateObjectFromClass(i % 3 ? "TestPooled" : "TestHeap"));
        ids[t].push_back(o->pomGetId());
        // Every seventh object is kept, and past 100 the oldest 50 are freed, so slots go back to
        // the pool later and out of order.
        if (i % 7 == 0) alive.push_back(std::move(o));
        if (alive.size() > 100) alive.erase(alive.begin(), alive.begin() + 50);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<unsigned> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kThreads) * kPerThread);
  EXPECT_GE(*all.begin(), start);
  EXPECT_EQ(pomCoreObject::pomGetCurrentId(), start + kThreads * kPerThread);
}

// -- Object directory ----------------------------------------------------------

// Unregisters at scope end, as owners must.
struct Registered {
  // The short name registers the object under its class's namespace path; the empty name set by
  // the destructor removes it.
  explicit Registered(const std::string& name) { object.pomSetShortName(name); }
  ~Registered() { object.pomSetShortName(""); }
  TestPlugin object;
};

// A name registers as namespace path, '/', short name. Renaming drops the old entry, and the empty
// name unregisters. A miss returns 1 and sets found to null, which is why found is preset to &o
// before the last look-up.
TEST(pomObjectDirectory, RegisterFindRenameUnregister) {
  TestPlugin o;
  o.pomSetShortName("x");
  EXPECT_EQ(o.pomGetShortName(), "x");
  pomCoreObject* found = nullptr;
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/x", found), 0);
  EXPECT_EQ(found, &o);
  EXPECT_EQ(pomGetObjectFromName("/tests/plugins/x"), &o);
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests/plugins", found), 0);
  EXPECT_EQ(found, &o);

  o.pomSetShortName("y");
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/x", found), 1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(pomGetObjectFromName("/tests/plugins/y"), &o);
  EXPECT_EQ(names().IterateObjectsDirectory(1, "/tests/plugins", found), 1);

  o.pomSetShortName("");
  found = &o;
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/y", found), 1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests/plugins", found), 1);
}

TEST(pomObjectDirectory, EntriesOfAPathKeepRegistrationOrder) {
  // Entries of one path come back in the order they were registered (c, a, b), not in name order.
  Registered c("c"), a("a"), b("b");
  std::vector<pomCoreObject*> order;
  pomCoreObject* o = nullptr;
  for (unsigned i = 0; names().IterateObjectsDirectory(i, "/tests/plugins", o) == 0; ++i) {
    order.push_back(o);
  }
  EXPECT_EQ(order, (std::vector<pomCoreObject*>{&c.object, &a.object, &b.object}));
}

// The index counts only entries whose path is exactly the one given. Index 1 under
// "/tests/plugins" misses even though a "/tests/pluginsz" entry follows it in key order, and the
// parent "/tests" has no entries of its own.
TEST(pomObjectDirectory, IterationStopsAtTheCountOfItsPath) {
  Registered mine("mine");
  TestPluginLater later;  // under /tests/pluginsz, which sorts after /tests/plugins
  later.pomSetShortName("later");
  pomCoreObject* o = nullptr;
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests/plugins", o), 0);
  EXPECT_EQ(o, &mine.object);
  EXPECT_EQ(names().IterateObjectsDirectory(1, "/tests/plugins", o), 1);
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests/pluginsz", o), 0);
  EXPECT_EQ(o, &later);
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests", o), 1);  // exact paths only
  later.pomSetShortName("");
}

// A second object under the same name does not replace the first for look-ups, and clearing its
// name removes only its own entry, leaving exactly one.
TEST(pomObjectDirectory, UnregisteringRemovesThisObjectNotAnotherOfTheSameName) {
  Registered first("dup");
  TestPlugin second;
  second.pomSetShortName("dup");
  second.pomSetShortName("");  // must not take `first` out
  EXPECT_EQ(pomGetObjectFromName("/tests/plugins/dup"), &first.object);
  pomCoreObject* o = nullptr;
  EXPECT_EQ(names().IterateObjectsDirectory(0, "/tests/plugins", o), 0);
  EXPECT_EQ(o, &first.object);
  EXPECT_EQ(names().IterateObjectsDirectory(1, "/tests/plugins", o), 1);
}

// A name with no slash, the empty name, a path with an empty short name, or a 5000-character name
// all miss and null the out-parameter.
TEST(pomObjectDirectory, NamesWithoutASlashOrTooLongAreNotFound) {
  Registered x("x");
  pomCoreObject* o = &x.object;
  EXPECT_EQ(names().GetObjectFromFQN("x", o), 1);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(names().GetObjectFromFQN("", o), 1);
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/", o), 1);
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/x" + std::string(5000, 'x'), o), 1);
  EXPECT_EQ(names().GetObjectFromFQN("/tests/plugins/x", o), 0);
}

TEST(pomObjectDirectory, ConstrainedServerLooksUpUnderItsRoot) {
  Registered x("x");
  // The trailing slash is dropped from the root; a relative name is looked up as root, '/', name.
  pomConstrainedNameServer constrained("/tests/plugins/");
  EXPECT_EQ(constrained.root(), "/tests/plugins");
  pomCoreObject* o = nullptr;
  EXPECT_EQ(constrained.GetObjectFromFQN("x", o), 0);
  EXPECT_EQ(o, &x.object);
  EXPECT_EQ(constrained.GetObjectFromFQN("y", o), 1);
  // Its own class directory is empty, whatever the process registered.
  pomClassInfo info{};
  // The constrained server keeps a class directory of its own, so process registrations are not
  // visible through it, even under a "/classes" root.
  EXPECT_EQ(constrained.GetClassInfoFromName("TestPooled", info), 1);
  EXPECT_EQ(pomConstrainedNameServer("/classes").GetClassInfoFromName("TestPooled", info), 1);
}

// The root is cut to 4095 characters, then one trailing slash is removed. "/a//" becomes "/a/" and
// "/" becomes "". 4094 r's plus "//" cut to 4095 keeps one slash, which is then dropped. 5000 r's
// are just cut.
TEST(pomObjectDirectory, ConstrainedRootIsCutThenLosesOneSlash) {
  EXPECT_EQ(pomConstrainedNameServer("/a//").root(), "/a/");
  EXPECT_EQ(pomConstrainedNameServer("/a").root(), "/a");
  EXPECT_EQ(pomConstrainedNameServer("/").root(), "");
  EXPECT_EQ(pomConstrainedNameServer(std::string(5000, 'r')).root().size(), 4095u);
  EXPECT_EQ(pomConstrainedNameServer(std::string(4094, 'r') + "//").root(), std::string(4094, 'r'));
}

// Destroying an object that still has a name logs one LM_ERROR and still removes its entry, so the
// directory keeps no pointer to it.
TEST(pomObjectDirectory, DestroyingARegisteredObjectIsLoggedAndUnregisters) {
  LogCapture log;
  {
    TestPlugin forgotten;
    forgotten.pomSetShortName("forgotten");
    ASSERT_EQ(pomGetObjectFromName("/tests/plugins/forgotten"), &forgotten);
  }
  EXPECT_EQ(log.count(LM_ERROR,
                      "pomCoreObject::~pomCoreObject() you must unregister with setShortName() !!"),
            1u);
  EXPECT_EQ(pomGetObjectFromName("/tests/plugins/forgotten"), nullptr);
}

TEST(pomObjectDirectory, DumpListsClassesThenObjects) {
  Registered x("dumped");
  std::ostringstream out;
  names().DumpNameSpace(out);
  const std::string text = out.str();
  // Each entry is printed on its own line, and every class key comes before any object name.
  const auto classLine = text.find("/classes/TestPooled\n");
  const auto objectLine = text.find("/tests/plugins/dumped\n");
  ASSERT_NE(classLine, std::string::npos);
  ASSERT_NE(objectLine, std::string::npos);
  EXPECT_LT(classLine, objectLine);
}

// -- Pools -----------------------------------------------------------------------

TEST(pomClassPool, DeletedSlotIsReused) {
  // POM_IMPLEMENT with "pooled" provides this accessor; a "new" class answers null.
  pomClassPool* pool = TestPooled::_pompoolTestPooled();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(TestHeap::_pompoolTestHeap(), nullptr);

  // A plain new of a pooled class already takes a slot from the pool, and delete gives it back.
  // The next creation on this thread gets the same address.
  auto* first = new TestPooled;
  EXPECT_TRUE(pool->owns(first));
  void* slot = first;
  delete first;
  std::unique_ptr<pomCoreObject> second(pomCreateObjectFromClass("TestPooled"));
  EXPECT_EQ(static_cast<void*>(second.get()), slot);
}

TEST(pomClassPool, DerivedClassNeverGetsABaseSlot) {
  pomClassPool* pool = TestPooled::_pompoolTestPooled();
  std::vector<std::unique_ptr<pomCoreObject>> objects;
  for (int i = 0; i < 40; ++i) {
    // The derived class is larger than a slot, so its new must go to the free store even though it
    // inherits the pooled class.
    auto* d = new TestDerivedFromPooled;
    EXPECT_FALSE(pool->owns(d));
    objects.emplace_back(d);
    objects.emplace_back(new TestPooled);
    EXPECT_TRUE(pool->owns(objects.back().get()));
  }
  // Deleted through the base pointer: the derived storage goes back to the
  // free store with its own size, the base slots to the pool.
  objects.clear();
  auto* reused = new TestPooled;
  EXPECT_TRUE(pool->owns(reused));
  delete reused;
}

// A pool of its own for one test. Pools live as long as the process (every
// thread's cache may point at them), so these are kept, never freed.
pomClassPool* freshPool(const char* name) {
  static auto* const keep = new std::vector<pomClassPool*>;
  keep->push_back(new pomClassPool(name, 24, 8));
  return keep->back();
}

// Capacity is 0 until the first take, which adds 32. The 33rd take adds 64 (96), and the 97th adds
// 128 (224). Once every slot is given back, 200 take/give rounds are served from free slots and
// capacity stays at 224.
TEST(pomClassPool, GrowsBy32ThenDoubles) {
  pomClassPool* pool = freshPool("Growth");
  EXPECT_EQ(pool->capacity(), 0u);
  std::vector<void*> live;
  live.push_back(pool->take());
  EXPECT_EQ(pool->capacity(), 32u);
  while (live.size() < 32) live.push_back(pool->take());
  EXPECT_EQ(pool->capacity(), 32u);
  live.push_back(pool->take());
  EXPECT_EQ(pool->capacity(), 32u + 64u);
  while (live.size() < 97) live.push_back(pool->take());
  EXPECT_EQ(pool->capacity(), 32u + 64u + 128u);

  std::set<void*> distinct(live.begin(), live.end());
  EXPECT_EQ(distinct.size(), live.size());
  for (void* p : live) {
    EXPECT_TRUE(pool->owns(p));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_FALSE(pool->owns(static_cast<char*>(p) + 8));  // inside a slot, not a slot
  }
  for (void* p : live) pool->give(p);
  for (int i = 0; i < 200; ++i) pool->give(pool->take());
  EXPECT_EQ(pool->capacity(), 224u);  // freed slots serve before the pool grows again
}

// While the worker runs, some given slots stay in its own cache, so the pool counts fewer free
// slots than its capacity. When the thread ends, all 32 are back.
TEST(pomClassPool, EndingThreadGivesItsSlotsBack) {
  pomClassPool* pool = freshPool("ThreadExit");
  std::thread worker([pool] {
    std::vector<void*> slots;
    for (int i = 0; i < 20; ++i) slots.push_back(pool->take());
    for (void* p : slots) pool->give(p);
    EXPECT_LT(pool->freeSlots(), pool->capacity());  // this thread still caches some
  });
  worker.join();
  EXPECT_EQ(pool->capacity(), 32u);
  EXPECT_EQ(pool->freeSlots(), 32u);
}

TEST(pomClassPool, FailedConstructionReturnsTheSlot) {
  // Constructing and deleting once shows which slot this thread will hand out next.
  auto* probe = new TestThrowing;
  void* slot = probe;
  delete probe;

  TestThrowing::fail = TestThrowing::Fail::BadAlloc;
  LogCapture log;
  // A bad_alloc from the constructor is caught, logged with the class name and turned into null.
  EXPECT_EQ(pomCreateObjectFromClass("TestThrowing"), nullptr);
  EXPECT_TRUE(log.contains("TestThrowing"));
  TestThrowing::fail = TestThrowing::Fail::Runtime;
  // Any other exception reaches the caller, so the delete never runs.
  EXPECT_THROW(delete pomCreateObjectFromClass("TestThrowing"), std::runtime_error);
  TestThrowing::fail = TestThrowing::Fail::No;

  std::unique_ptr<pomCoreObject> made(pomCreateObjectFromClass("TestThrowing"));
  // Getting the probe's slot back shows that neither failed construction kept a slot.
  EXPECT_EQ(static_cast<void*>(made.get()), slot);
}

// -- Reference counts and holders -----------------------------------------------

// Counts destructions and watches the object stay where it is.
struct Counted : pomCoreObjectWithTransaction {
  int destroyed = 0;
  // Counts instead of freeing, so an object on the stack survives its count reaching zero.
  void pomDestroy() noexcept override { ++destroyed; }
};

// The count starts at 1 for the creator. pomReleaseRef returns true only for the release that
// reaches zero, and only that release calls pomDestroy.
TEST(pomCoreObjectWithTransaction, StartsWithTheCreatorsReference) {
  Counted c;
  EXPECT_EQ(c.pomGetRefCount(), 1);
  c.pomAddRef();
  EXPECT_EQ(c.pomGetRefCount(), 2);
  EXPECT_FALSE(c.pomReleaseRef());
  EXPECT_EQ(c.destroyed, 0);
  EXPECT_TRUE(c.pomReleaseRef());
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.pomGetRefCount(), 0);
}

// A release at zero logs an error, returns false and does not destroy again. adopt takes over a
// reference without adding one, so the holder's release is the second logged one.
TEST(pomCoreObjectWithTransaction, ReleaseAtZeroIsLoggedNotDestroyedAgain) {
  Counted c;
  ASSERT_TRUE(c.pomReleaseRef());
  LogCapture log;
  EXPECT_FALSE(c.pomReleaseRef());
  { auto h = Holder<Counted>::adopt(&c); }  // a holder releasing at 0 too
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.pomGetRefCount(), 0);
  EXPECT_EQ(log.count(LM_ERROR, "reference released at count 0"), 2u);
}

// A copy starts at count 1 with its own mutex; the original drops its extra reference at the end.
TEST(pomCoreObjectWithTransaction, ACopyHasItsOwnCountAndLock) {
  Counted original;
  original.pomAddRef();
  Counted copy(original);
  EXPECT_EQ(copy.pomGetRefCount(), 1);
  EXPECT_NE(&copy.pomGetTransactionLock(), &original.pomGetTransactionLock());
  EXPECT_FALSE(original.pomReleaseRef());
}

// Building a holder from a raw pointer adds a reference, giving 2. Destruction comes only when the
// holder releases the last one.
TEST(pomTransactionPtrManager, LastHolderDestroysOnceAfterTheCreatorLetGo) {
  const int before = TestDO::destroyed;
  auto* o = new TestDO;
  {
    Holder<TestDO> h(o);
    EXPECT_EQ(o->pomGetRefCount(), 2);
    EXPECT_FALSE(o->pomReleaseRef());  // the creator drops its reference
    EXPECT_EQ(o->pomGetRefCount(), 1);
    EXPECT_EQ(TestDO::destroyed, before);
  }
  EXPECT_EQ(TestDO::destroyed, before + 1);
}

// Releasing the last reference of a pooled object returns its slot, which the next TestDO on this
// thread receives.
TEST(pomTransactionPtrManager, PooledObjectGoesBackToItsPool) {
  pomClassPool* pool = TestDO::_pompoolTestDO();
  auto h = Holder<TestDO>::adopt(static_cast<TestDO*>(pomCreateObjectFromClass("TestDO", pomKind::DirectoryObject)));
  ASSERT_TRUE(h);
  void* slot = h.get();
  EXPECT_TRUE(pool->owns(slot));
  h.reset();
  EXPECT_FALSE(h);
  Holder<TestDO> again = Holder<TestDO>::adopt(new TestDO);
  EXPECT_EQ(static_cast<void*>(again.get()), slot);
}

// Copies add a reference, and moves hand theirs over and leave the source empty. Vector
// reallocations move holders, so 100 copies give exactly 102, and clearing them gives 2 again.
TEST(pomTransactionPtrManager, CopiesAddAndMovesHandOver) {
  auto h1 = Holder<TestDO>::adopt(new TestDO);
  TestDO* o = h1.get();
  EXPECT_EQ(o->pomGetRefCount(), 1);
  Holder<TestDO> h2(h1);
  EXPECT_EQ(o->pomGetRefCount(), 2);
  Holder<TestDO> h3(std::move(h2));
  EXPECT_FALSE(h2);
  EXPECT_EQ(h3.get(), o);
  EXPECT_EQ(o->pomGetRefCount(), 2);

  std::vector<Holder<TestDO>> many;
  for (int i = 0; i < 100; ++i) many.push_back(h1);  // reallocations move holders
  EXPECT_EQ(o->pomGetRefCount(), 102);
  many.clear();
  EXPECT_EQ(o->pomGetRefCount(), 2);

  Holder<TestDO> h4;
  h4 = std::move(h3);
  EXPECT_EQ(o->pomGetRefCount(), 2);
  h4->value = 7;
  EXPECT_EQ((*h1).value, 7);
}

// Copy assignment releases the old object first (destroyed here, since a held the only reference),
// then adds one to the new object.
TEST(pomTransactionPtrManager, AssignmentMovesTheReference) {
  const int before = TestDO::destroyed;
  auto a = Holder<TestDO>::adopt(new TestDO);
  auto b = Holder<TestDO>::adopt(new TestDO);
  TestDO* second = b.get();
  a = b;  // a's object had no other reference
  EXPECT_EQ(TestDO::destroyed, before + 1);
  EXPECT_EQ(a.get(), second);
  EXPECT_EQ(second->pomGetRefCount(), 2);
  a = Holder<TestDO>();
  EXPECT_EQ(second->pomGetRefCount(), 1);
}

// Assigning the last holder to itself must not release the object before adding the reference
// back; the count stays 1, and the lock held before is released.
TEST(pomTransactionPtrManager, SelfAssignmentOfTheLastHolderIsSafe) {
  const int before = TestDO::destroyed;
  auto h = Holder<TestDO>::adopt(new TestDO);
  TestDO* o = h.get();
  h.lock();
  Holder<TestDO>& alias = h;
  h = alias;
  EXPECT_EQ(h.get(), o);
  EXPECT_EQ(o->pomGetRefCount(), 1);
  EXPECT_EQ(TestDO::destroyed, before);
  EXPECT_FALSE(h.isLocked());  // assignment leaves the holder unlocked
  h = std::move(alias);
  EXPECT_EQ(h.get(), o);
  EXPECT_EQ(o->pomGetRefCount(), 1);
  h.reset();
  EXPECT_EQ(TestDO::destroyed, before + 1);
}

// True when another thread can take the lock now.
bool freeForOthers(std::recursive_mutex& m) {
  bool taken = false;
  std::thread([&] {
    taken = m.try_lock();
    if (taken) m.unlock();
  }).join();
  return taken;
}

// After two lock() calls, destroying the holder leaves the mutex free. A move carries the locked
// state to the new holder, and lock() on an empty holder does nothing.
TEST(pomTransactionPtrManager, LockingTwiceUnlocksOnce) {
  auto keep = Holder<TestDO>::adopt(new TestDO);
  std::recursive_mutex& m = keep->pomGetTransactionLock();
  {
    Holder<TestDO> h(keep);
    h.lock();
    h.lock();
    EXPECT_TRUE(h.isLocked());
    EXPECT_FALSE(freeForOthers(m));
  }
  EXPECT_TRUE(freeForOthers(m));

  Holder<TestDO> h(keep);
  h.lock();
  Holder<TestDO> moved(std::move(h));  // the lock travels with the reference
  EXPECT_TRUE(moved.isLocked());
  EXPECT_FALSE(h.isLocked());
  EXPECT_FALSE(freeForOthers(m));
  moved.unlock();
  EXPECT_TRUE(freeForOthers(m));
  EXPECT_EQ(keep->pomGetRefCount(), 2);

  Holder<TestDO> empty;
  empty.lock();  // nothing to lock
  EXPECT_FALSE(empty.isLocked());
}

// Each thread captures its own copy of the holder, so after the main reference is reset those
// copies keep the object alive. Every tenth-thousand… every 100th pass increments value under the
// lock, and the object must be destroyed exactly once, when the last copy goes.
TEST(pomTransactionPtrManager, ConcurrentHoldersDestroyExactlyOnce) {
  const int before = TestDO::destroyed;
  auto shared = Holder<TestDO>::adopt(new TestDO);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, copy = shared] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10000; ++i) {
        Holder<TestDO> h(copy);
        if (i % 100 == 0) {
          h.lock();
          ++h->value;
        }
      }
    });
  }
  shared.reset();  // the threads' copies now keep it alive
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(TestDO::destroyed, before + 1);
}

}  // namespace
