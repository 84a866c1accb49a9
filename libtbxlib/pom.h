// The object model: reflection by class name, a directory of named objects,
// per-class slot pools, and reference-counted lockable objects.
//
// Registering a class (every chunk, directory object and plug-in object):
//
//   // header
//   class TBXFooChunk : public TBXGenericChunk {
//     POM_DECLARE(TBXFooChunk)   // leaves the access at public:
//    public:
//     TBXFooChunk();             // a default constructor is required
//   };
//
//   // source (one per class, at namespace scope)
//   POM_IMPLEMENT(TBXFooChunk, "/tamberix/chunks", pooled)
//
// The third argument of POM_IMPLEMENT says how objects are made:
//   pooled    storage from the class's own slot pool, for classes made and
//             dropped by the thousand (every `new TBXFooChunk`, not only the
//             factory, takes a slot);
//   new       ordinary free store;
//   abstract  never created by name (`pomCreateObjectFromClass` answers null).
// A registered class is then created with pomCreateObjectFromClass("TBXFooChunk")
// and answers its record through pomGetRuntimeClass(). A class derived from a
// pooled class without registering itself gets ordinary free-store storage,
// never a slot of its base's size.
//
// Kinds. Decoders create by name only classes of the kind they expect, so a
// peer cannot make a chunk decoder build a directory object. A base class
// declares the kind of everything derived from it once, in its body:
//
//   class TBXGenericChunk : public pomCoreObject {
//    public:
//     POM_DECLARE_KIND(TBXGenericChunk, Chunk)
//     ...
//   };
//
// (TBXBaseDirectoryObject declares DirectoryObject the same way). POM_IMPLEMENT
// records the kind in the class record through pomKindOf<Class>, which checks
// std::is_base_of against the declaring base; classes without a declaring base
// are pomKind::Other. Decoders call pomCreateObjectFromClass(name, kind).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class pomCoreObject;

enum class pomKind : uint8_t { Other = 0, Chunk = 1, DirectoryObject = 2 };

// "other", "chunk" or "directory object", for log lines.
const char* pomKindName(pomKind kind);

// One static record per registered class; copied into the class directory.
struct pomClassInfo {
  const char* className;      // as written on the wire and in files
  const char* namespacePath;  // objects of the class register under it
  unsigned objectSize;
  pomCoreObject* (*create)();  // null for abstract classes
  pomKind kind;
};

// Declares the kind of a base class and of everything derived from it.
#define POM_DECLARE_KIND(Base, Kind)  \
  using pomKindBase = Base;           \
  static constexpr pomKind pomDeclaredKind = pomKind::Kind;

// The kind a class inherits from the base that declared one; Other when there
// is none (or when a class inherits two declarations, which is ambiguous).
template <class T, class = void>
struct pomKindOf : std::integral_constant<pomKind, pomKind::Other> {};
template <class T>
struct pomKindOf<T, std::void_t<typename T::pomKindBase>>
    : std::integral_constant<pomKind, std::is_base_of_v<typename T::pomKindBase, T>
                                          ? T::pomKindBase::pomDeclaredKind
                                          : pomKind::Other> {};

// ---------------------------------------------------------------------------
// Class directory and object directory.

// A class directory: an ordered multimap from key ("/classes/" + class name)
// to a copy of the class record. Duplicate keys are kept; look-ups find the
// first. The object directory behind the object look-ups is process-wide and
// shared by every name server. Look-ups answer 0 for found and 1 for not found.
class pomNameServer {
 public:
  pomNameServer() = default;
  pomNameServer(const pomNameServer&) = delete;
  pomNameServer& operator=(const pomNameServer&) = delete;

  void AddName(const std::string& key, const pomClassInfo& info);
  int GetClassInfoFromName(const std::string& key, pomClassInfo& out) const;
  // The i-th class entry (from 0) in key order.
  int IterateClassesDirectory(unsigned i, pomClassInfo& out) const;
  // The i-th object (from 0) registered under exactly `path`, in registration order.
  int IterateObjectsDirectory(unsigned i, const std::string& path, pomCoreObject*& out) const;
  // The object whose class path is the name up to its last "/" and whose short
  // name is the rest; null when there is none. The directory does not own its
  // objects: a pointer stays valid only while its owner keeps it registered.
  int GetObjectFromFQN(const std::string& name, pomCoreObject*& out) const;
  // One line per class key, then one per object: path + "/" + short name.
  void DumpNameSpace(std::ostream& os) const;

 private:
  mutable std::shared_mutex lock_;  // plug-ins may register while others look up
  std::multimap<std::string, pomClassInfo> classes_;
};

// A name server whose look-ups are relative to a root. Its own class directory
// starts (and stays) empty; object look-ups use the process-wide directory.
class pomConstrainedNameServer : public pomNameServer {
 public:
  explicit pomConstrainedNameServer(const std::string& root);
  const std::string& root() const { return root_; }
  int GetClassInfoFromName(const std::string& name, pomClassInfo& out) const;
  int GetObjectFromFQN(const std::string& name, pomCoreObject*& out) const;

 private:
  std::string root_;
};

// Hands out the process-wide class directory (made on first use, never
// destroyed); answers 0.
int pomGetNameServer(pomNameServer** out);

// A new object of the named class, or null when no class has that name, the
// class is abstract or memory ran out. Never throws for a name; an exception
// from the class's constructor passes on. The caller owns the object.
pomCoreObject* pomCreateObjectFromClass(std::string_view className);
pomCoreObject* pomCreateObjectFromClass(const char* className);
// The same, and null also when the class is not of the expected kind.
pomCoreObject* pomCreateObjectFromClass(std::string_view className, pomKind expected);

// A new object of the named class when that class is a T (an interface that
// plug-ins implement, say), else null; nothing leaks either way.
template <class T>
std::unique_ptr<T> pomCreateObjectAs(std::string_view className) {
  std::unique_ptr<pomCoreObject> object(pomCreateObjectFromClass(className));
  T* typed = dynamic_cast<T*>(object.get());
  if (!typed) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

// The object registered under a fully qualified name, or null.
pomCoreObject* pomGetObjectFromName(const std::string& fqn);

// Registers one class in the process-wide class directory when constructed
// (POM_IMPLEMENT makes one per class at load time).
class pomAutoRegister {
 public:
  explicit pomAutoRegister(const pomClassInfo* info);
};

// ---------------------------------------------------------------------------
// Per-class slot pools.

// Fixed-size slots for one class. The shared free list is guarded by the
// pool's own lock; each thread keeps a small cache of slots per pool in front
// of it, so that taking and returning a slot normally touches no lock (a cache
// refills or spills half of itself at once). Slots never go back to the free
// store: the pool is created on first use and lives until the process ends.
// Blocks grow as 32 slots, then twice the previous block each time.
class pomClassPool {
 public:
  static constexpr std::size_t kFirstBlockSlots = 32;

  pomClassPool(const char* className, std::size_t objectSize, std::size_t alignment);
  pomClassPool(const pomClassPool&) = delete;
  pomClassPool& operator=(const pomClassPool&) = delete;

  // One slot; throws std::bad_alloc when the pool cannot grow.
  void* take();
  // Returns a slot taken from this pool.
  void give(void* slot) noexcept;

  // The shared free list itself, under the pool lock, without the thread
  // cache: takes 1 to n slots (growing the pool when it is empty) and answers
  // how many, or throws std::bad_alloc; gives back n slots.
  std::size_t takeBatch(void** out, std::size_t n);
  void giveBatch(void* const* slots, std::size_t n) noexcept;

  const char* className() const { return className_; }
  std::size_t slotSize() const { return slotSize_; }
  std::size_t index() const { return index_; }
  // Slots this pool owns, free or not.
  std::size_t capacity() const;
  // Slots on the shared free list (not counting those in thread caches).
  std::size_t freeSlots() const;
  // True when p is the start of one of this pool's slots.
  bool owns(const void* p) const;

 private:
  void grow();  // under lock_

  const char* className_;
  std::size_t slotSize_;
  std::size_t index_;  // this pool's place in every thread's cache set
  mutable std::mutex lock_;
  std::vector<void*> free_;  // capacity kept at capacity_, so giving never allocates
  std::vector<std::pair<char*, std::size_t>> blocks_;  // start, slots
  std::size_t capacity_ = 0;
  std::size_t nextBlockSlots_ = kFirstBlockSlots;
};

// ---------------------------------------------------------------------------
// Objects.

// Root of every class created by name.
class pomCoreObject {
 public:
  static const pomClassInfo pomclasspomCoreObject;

  pomCoreObject();
  // A copy is a new object: its own id, not registered.
  pomCoreObject(const pomCoreObject&);
  // Assignment leaves identity (id, registration) as it is.
  pomCoreObject& operator=(const pomCoreObject&) { return *this; }
  // An object still registered is logged and unregistered.
  virtual ~pomCoreObject();

  virtual const pomClassInfo* pomGetRuntimeClass() const;
  static pomCoreObject* pomCreateObject() { return nullptr; }

  unsigned pomGetId() const { return id_; }
  // The id the next object will get; a version number of the object population.
  static unsigned pomGetCurrentId();

  const std::string& pomGetShortName() const { return shortName_; }
  // Registers the object in the object directory under its class's path with
  // this name, renames it, or (with an empty name) unregisters it. An object
  // registered must be unregistered before it is destroyed.
  void pomSetShortName(const std::string& name);

 private:
  // Wraps at 2^32 rather than overflowing.
  static std::atomic<unsigned> currentId_;
  const unsigned id_;
  std::string shortName_;
};

// Declares what POM_IMPLEMENT defines; the access is public: afterwards.
#define POM_DECLARE(Class)                                                      \
 public:                                                                        \
  static const pomClassInfo pomclass##Class;                                    \
  const pomClassInfo* pomGetRuntimeClass() const override { return &pomclass##Class; } \
  static pomCoreObject* pomCreateObject();                                      \
  /* The class's slot pool; null unless the class is pooled. */                 \
  static pomClassPool* _pompool##Class();                                       \
  static void* operator new(std::size_t size);                                  \
  static void operator delete(void* p, std::size_t size) noexcept;             \
  static void* operator new(std::size_t, void* where) noexcept { return where; } \
  static void operator delete(void*, void*) noexcept {}

// Defines the class record, its registration at load time and the creation
// mode: pooled, new or abstract (see the top of this file).
#define POM_IMPLEMENT(Class, path, mode) POM_IMPLEMENT_##mode(Class, path)

#define POM_IMPLEMENT_RECORD(Class, path, creator)                               \
  const pomClassInfo Class::pomclass##Class = {#Class, path, sizeof(Class), creator, \
                                               pomKindOf<Class>::value};         \
  static const pomAutoRegister pomAutoRegister##Class(&Class::pomclass##Class);

#define POM_IMPLEMENT_CREATE(Class)                  \
  pomCoreObject* Class::pomCreateObject() {          \
    try {                                            \
      return new Class();                            \
    } catch (const std::bad_alloc&) {                \
      pomLogOutOfMemory(#Class);                     \
      return nullptr;                                \
    }                                                \
  }

#define POM_IMPLEMENT_FREE_STORE(Class)                                        \
  void* Class::operator new(std::size_t size) { return ::operator new(size); } \
  void Class::operator delete(void* p, std::size_t) noexcept { ::operator delete(p); } \
  pomClassPool* Class::_pompool##Class() { return nullptr; }

#define POM_IMPLEMENT_pooled(Class, path)                                             \
  static_assert(alignof(Class) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,                   \
                "pooled classes must not be over-aligned");                           \
  pomClassPool* Class::_pompool##Class() {                                            \
    static pomClassPool* const pool = new pomClassPool(#Class, sizeof(Class), alignof(Class)); \
    return pool;                                                                      \
  }                                                                                   \
  void* Class::operator new(std::size_t size) {                                       \
    if (size != sizeof(Class)) return ::operator new(size);                           \
    return _pompool##Class()->take();                                                 \
  }                                                                                   \
  void Class::operator delete(void* p, std::size_t size) noexcept {                  \
    if (!p) return;                                                                   \
    if (size != sizeof(Class)) return ::operator delete(p);                           \
    _pompool##Class()->give(p);                                                       \
  }                                                                                   \
  POM_IMPLEMENT_CREATE(Class)                                                         \
  POM_IMPLEMENT_RECORD(Class, path, &Class::pomCreateObject)

#define POM_IMPLEMENT_new(Class, path) \
  POM_IMPLEMENT_FREE_STORE(Class)      \
  POM_IMPLEMENT_CREATE(Class)          \
  POM_IMPLEMENT_RECORD(Class, path, &Class::pomCreateObject)

#define POM_IMPLEMENT_abstract(Class, path)                     \
  POM_IMPLEMENT_FREE_STORE(Class)                               \
  pomCoreObject* Class::pomCreateObject() { return nullptr; }   \
  POM_IMPLEMENT_RECORD(Class, path, nullptr)

// Logged by a factory that ran out of memory.
void pomLogOutOfMemory(const char* className);

// A pomCoreObject with an atomic reference count (1 for its creator) and a
// recursive transaction lock; base of every directory object. Held through
// pomTransactionPtrManager.
class pomCoreObjectWithTransaction : public pomCoreObject {
  POM_DECLARE(pomCoreObjectWithTransaction)

  pomCoreObjectWithTransaction() = default;
  // A copy is a new object with one reference and a lock of its own.
  pomCoreObjectWithTransaction(const pomCoreObjectWithTransaction& other) : pomCoreObject(other) {}
  pomCoreObjectWithTransaction& operator=(const pomCoreObjectWithTransaction& other) {
    pomCoreObject::operator=(other);
    return *this;
  }
  ~pomCoreObjectWithTransaction() override;

  void pomAddRef() noexcept { refCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the one that takes the count from 1 to 0 destroys the
  // object and answers true. A release at 0 (someone released twice) is logged
  // and changes nothing.
  bool pomReleaseRef() noexcept;
  long pomGetRefCount() const noexcept { return refCount.load(std::memory_order_acquire); }
  std::recursive_mutex& pomGetTransactionLock() noexcept { return transactionLock; }

 protected:
  // How the last reference disposes of the object: delete by default.
  virtual void pomDestroy() noexcept { delete this; }

 private:
  std::atomic<long> refCount{1};
  std::recursive_mutex transactionLock;
};

// A holder of one reference to a T (derived from pomCoreObjectWithTransaction),
// optionally owning its transaction lock. Copying takes a reference, moving
// hands the reference (and the lock) over; the new reference is always taken
// before the old one is dropped, so assigning a holder to itself is safe.
template <class T>
class pomTransactionPtrManager {
 public:
  pomTransactionPtrManager() noexcept = default;
  // Takes a reference of its own: the creator's reference stays the creator's.
  explicit pomTransactionPtrManager(T* object) noexcept : object_(object) {
    if (object_) object_->pomAddRef();
  }
  // Takes over a reference the caller already holds (for example the
  // creator's): `auto h = pomTransactionPtrManager<T>::adopt(new T)`.
  static pomTransactionPtrManager adopt(T* object) noexcept {
    pomTransactionPtrManager h;
    h.object_ = object;
    return h;
  }
  pomTransactionPtrManager(const pomTransactionPtrManager& other) noexcept
      : pomTransactionPtrManager(other.object_) {}
  pomTransactionPtrManager(pomTransactionPtrManager&& other) noexcept
      : object_(other.object_), locked_(other.locked_) {
    other.object_ = nullptr;
    other.locked_ = false;
  }
  pomTransactionPtrManager& operator=(const pomTransactionPtrManager& other) noexcept {
    T* next = other.object_;
    if (next) next->pomAddRef();
    release();
    object_ = next;
    return *this;
  }
  pomTransactionPtrManager& operator=(pomTransactionPtrManager&& other) noexcept {
    if (this != &other) {
      release();
      object_ = other.object_;
      locked_ = other.locked_;
      other.object_ = nullptr;
      other.locked_ = false;
    }
    return *this;
  }
  ~pomTransactionPtrManager() { release(); }

  // Takes the object's transaction lock unless this holder holds it already;
  // nothing on an empty holder.
  void lock() {
    if (object_ && !locked_) {
      object_->pomGetTransactionLock().lock();
      locked_ = true;
    }
  }
  // Gives the lock back when this holder holds it.
  void unlock() noexcept {
    if (locked_) {
      object_->pomGetTransactionLock().unlock();
      locked_ = false;
    }
  }
  // Unlocks, drops the reference and leaves the holder empty.
  void reset() noexcept { release(); }

  bool isLocked() const noexcept { return locked_; }
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  void release() noexcept {
    static_assert(std::is_base_of_v<pomCoreObjectWithTransaction, T>,
                  "pomTransactionPtrManager holds pomCoreObjectWithTransaction objects");
    unlock();
    if (T* o = object_) {
      object_ = nullptr;
      o->pomReleaseRef();
    }
  }

  T* object_ = nullptr;
  bool locked_ = false;
};
