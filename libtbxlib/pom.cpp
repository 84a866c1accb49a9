#include "pom.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "sanitizers.h"
#if TBX_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Names longer than this cannot match: keys are cut here before a look-up.
constexpr std::size_t kMaxKeyLength = 4095;

// Constant-initialised: classes of other units of the library register at
// load time, possibly before this unit's dynamic initialisers have run.
constexpr std::string_view kClassesPrefix = "/classes/";

// Free slots are poisoned under the address sanitizer, so that a use after
// delete shows up even though the memory stays with the pool.
void poisonSlot(void* p, std::size_t n) {
#if TBX_UNDER_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void unpoisonSlot(void* p, std::size_t n) {
#if TBX_UNDER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// The process-wide object directory: path -> (short name, object), entries
// of one path in registration order. Never destroyed, so objects may
// unregister during static destruction.
struct ObjectEntry {
  std::string name;
  pomCoreObject* object;
};
struct ObjectDirectory {
  mutable std::mutex lock;
  std::multimap<std::string, ObjectEntry> entries;
};
ObjectDirectory& objectDirectory() {
  static ObjectDirectory* const dir = new ObjectDirectory;
  return *dir;
}

// Removes every entry of `object`, under whatever path it was registered
// (a base constructor may have registered it under its base's path).
void removeEntries(ObjectDirectory& dir, const pomCoreObject* object) {
  for (auto it = dir.entries.begin(); it != dir.entries.end();) {
    if (it->second.object == object) {
      it = dir.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// -- Per-thread slot caches -------------------------------------------------

constexpr std::size_t kCacheSlots = 64;
constexpr std::size_t kCacheBatch = kCacheSlots / 2;

struct SlotCache {
  pomClassPool* pool = nullptr;
  std::size_t count = 0;
  void* slots[kCacheSlots];
};

// One cache per pool, indexed by the pool's index.
struct CacheSet {
  std::vector<SlotCache> caches;
};

std::atomic<std::size_t> nextPoolIndex{0};

// Trivially destructible, so they stay readable while the thread's other
// thread-local objects are destroyed (which may delete pooled objects).
thread_local CacheSet* tCaches = nullptr;
thread_local bool tCachesGone = false;

// Gives every cached slot back to its pool when the thread ends.
struct CacheSetOwner {
  ~CacheSetOwner() {
    CacheSet* set = tCaches;
    tCaches = nullptr;
    tCachesGone = true;
    if (!set) return;
    for (SlotCache& c : set->caches) {
      if (c.pool && c.count) c.pool->giveBatch(c.slots, c.count);
    }
    delete set;
  }
};
thread_local CacheSetOwner tCacheOwner;

// This thread's cache for the pool, or null once the thread is ending.
SlotCache* cacheFor(pomClassPool* pool) {
  CacheSet* set = tCaches;
  if (!set) {
    if (tCachesGone) return nullptr;
    (void)&tCacheOwner;  // registers the owner's destructor for this thread
    set = new CacheSet;
    tCaches = set;
  }
  std::size_t i = pool->index();
  if (i >= set->caches.size()) set->caches.resize(i + 1);
  SlotCache& c = set->caches[i];
  c.pool = pool;
  return &c;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* pomKindName(pomKind kind) {
  switch (kind) {
    case pomKind::Chunk:
      return "chunk";
    case pomKind::DirectoryObject:
      return "directory object";
    case pomKind::Other:
      break;
  }
  return "other";
}

void pomLogOutOfMemory(const char* className) {
  ACE_DEBUG((LM_ERROR, ACE_TEXT("pomCreateObject: no memory for a %C object\n"), className));
}

// -- pomNameServer -------------------------------------------------------------

void pomNameServer::AddName(const std::string& key, const pomClassInfo& info) {
  std::unique_lock guard(lock_);
  classes_.emplace(key, info);  // after any equal key: the first registration wins
}

int pomNameServer::GetClassInfoFromName(const std::string& key, pomClassInfo& out) const {
  std::shared_lock guard(lock_);
  auto it = classes_.lower_bound(key);
  if (it == classes_.end() || it->first != key) return 1;
  out = it->second;
  return 0;
}

int pomNameServer::IterateClassesDirectory(unsigned i, pomClassInfo& out) const {
  std::shared_lock guard(lock_);
  if (i >= classes_.size()) return 1;
  out = std::next(classes_.begin(), i)->second;
  return 0;
}

int pomNameServer::IterateObjectsDirectory(unsigned i, const std::string& path,
                                           pomCoreObject*& out) const {
  ObjectDirectory& dir = objectDirectory();
  std::lock_guard guard(dir.lock);
  auto [first, last] = dir.entries.equal_range(path);
  for (; first != last; ++first, --i) {
    if (i == 0) {
      out = first->second.object;
      return 0;
    }
  }
  return 1;
}

int pomNameServer::GetObjectFromFQN(const std::string& name, pomCoreObject*& out) const {
  out = nullptr;
  std::string_view fqn(name);
  fqn = fqn.substr(0, kMaxKeyLength);
  std::size_t slash = fqn.rfind('/');
  if (slash == std::string_view::npos) return 1;
  std::string path(fqn.substr(0, slash));
  std::string_view shortName = fqn.substr(slash + 1);

  ObjectDirectory& dir = objectDirectory();
  std::lock_guard guard(dir.lock);
  auto [first, last] = dir.entries.equal_range(path);
  for (; first != last; ++first) {
    if (first->second.name == shortName) {
      out = first->second.object;
      return 0;
    }
  }
  return 1;
}

void pomNameServer::DumpNameSpace(std::ostream& os) const {
  {
    std::shared_lock guard(lock_);
    for (const auto& [key, info] : classes_) os << key << '\n';
  }
  ObjectDirectory& dir = objectDirectory();
  std::lock_guard guard(dir.lock);
  for (const auto& [path, entry] : dir.entries) os << path << '/' << entry.name << '\n';
}

pomConstrainedNameServer::pomConstrainedNameServer(const std::string& root)
    : root_(root.substr(0, kMaxKeyLength)) {
  if (!root_.empty() && root_.back() == '/') root_.pop_back();
}

int pomConstrainedNameServer::GetClassInfoFromName(const std::string& name,
                                                   pomClassInfo& out) const {
  return pomNameServer::GetClassInfoFromName(root_ + "/" + name, out);
}

int pomConstrainedNameServer::GetObjectFromFQN(const std::string& name,
                                               pomCoreObject*& out) const {
  return pomNameServer::GetObjectFromFQN(root_ + "/" + name, out);
}

int pomGetNameServer(pomNameServer** out) {
  // Registrations run during static initialisation of any unit, and objects
  // may be looked up during static destruction: made on first use, kept.
  static pomNameServer* const server = new pomNameServer;
  *out = server;
  return 0;
}

namespace {
pomNameServer& nameServer() {
  pomNameServer* ns = nullptr;
  pomGetNameServer(&ns);
  return *ns;
}

// The record of a class name, or false.
bool findClass(std::string_view className, pomClassInfo& info) {
  // Every chunk of every frame received is made through here: the key is
  // built in a buffer each thread keeps, not in a fresh string.
  thread_local std::string key;
  key.assign(kClassesPrefix);
  key.append(className.substr(0, kMaxKeyLength - key.size()));
  return nameServer().GetClassInfoFromName(key, info) == 0;
}
}  // namespace

pomCoreObject* pomCreateObjectFromClass(std::string_view className) {
  pomClassInfo info{};
  if (!findClass(className, info) || !info.create) return nullptr;
  return info.create();
}

pomCoreObject* pomCreateObjectFromClass(const char* className) {
  return className ? pomCreateObjectFromClass(std::string_view(className)) : nullptr;
}

pomCoreObject* pomCreateObjectFromClass(std::string_view className, pomKind expected) {
  pomClassInfo info{};
  if (!findClass(className, info) || !info.create || info.kind != expected) return nullptr;
  return info.create();
}

pomCoreObject* pomGetObjectFromName(const std::string& fqn) {
  pomCoreObject* object = nullptr;
  nameServer().GetObjectFromFQN(fqn, object);
  return object;
}

pomAutoRegister::pomAutoRegister(const pomClassInfo* info) {
  nameServer().AddName(std::string(kClassesPrefix) + info->className, *info);
}

// -- pomClassPool --------------------------------------------------------------

pomClassPool::pomClassPool(const char* className, std::size_t objectSize,
                           std::size_t alignment)
    : className_(className), index_(nextPoolIndex.fetch_add(1)) {
  // Whole 8-byte granules keep the sanitizer's poisoning exact; the blocks
  // come from operator new, aligned for any non-over-aligned class.
  std::size_t align = std::max<std::size_t>(alignment, 8);
  slotSize_ = (std::max<std::size_t>(objectSize, 1) + align - 1) / align * align;
}

void pomClassPool::grow() {
  std::size_t slots = nextBlockSlots_;
  if (slots > std::numeric_limits<std::size_t>::max() / slotSize_) throw std::bad_alloc();
  free_.reserve(capacity_ + slots);  // may throw: nothing changed yet
  blocks_.reserve(blocks_.size() + 1);
  char* block = static_cast<char*>(::operator new(slots * slotSize_));
  poisonSlot(block, slots * slotSize_);
  blocks_.emplace_back(block, slots);
  // Pushed last to first, so the block's first slot is handed out first.
  for (std::size_t i = slots; i-- > 0;) free_.push_back(block + i * slotSize_);
  capacity_ += slots;
  nextBlockSlots_ = slots * 2;
}

std::size_t pomClassPool::takeBatch(void** out, std::size_t n) {
  std::lock_guard guard(lock_);
  if (free_.empty()) grow();
  std::size_t k = std::min(n, free_.size());
  std::copy(free_.end() - k, free_.end(), out);
  free_.resize(free_.size() - k);
  return k;
}

void pomClassPool::giveBatch(void* const* slots, std::size_t n) noexcept {
  std::lock_guard guard(lock_);
  // Reversed, so that the first of the batch is the next one taken.
  for (std::size_t i = n; i-- > 0;) free_.push_back(slots[i]);
}

void* pomClassPool::take() {
  void* slot;
  SlotCache* c = cacheFor(this);
  if (!c) {
    takeBatch(&slot, 1);
  } else {
    if (c->count == 0) {
      // Refilled in reverse, so slots leave the cache in free-list order.
      void* batch[kCacheBatch];
      std::size_t k = takeBatch(batch, kCacheBatch);
      for (std::size_t i = 0; i < k; ++i) c->slots[i] = batch[k - 1 - i];
      c->count = k;
    }
    slot = c->slots[--c->count];
  }
  unpoisonSlot(slot, slotSize_);
  return slot;
}

void pomClassPool::give(void* slot) noexcept {
  poisonSlot(slot, slotSize_);
  SlotCache* c = nullptr;
  try {
    c = cacheFor(this);
  } catch (...) {
    // No memory for this thread's cache: straight to the shared list.
  }
  if (!c) {
    giveBatch(&slot, 1);
    return;
  }
  if (c->count == kCacheSlots) {
    // Spill the oldest half; the recently used slots stay warm here.
    giveBatch(c->slots, kCacheBatch);
    std::memmove(c->slots, c->slots + kCacheBatch, (kCacheSlots - kCacheBatch) * sizeof(void*));
    c->count -= kCacheBatch;
  }
  c->slots[c->count++] = slot;
}

std::size_t pomClassPool::capacity() const {
  std::lock_guard guard(lock_);
  return capacity_;
}

std::size_t pomClassPool::freeSlots() const {
  std::lock_guard guard(lock_);
  return free_.size();
}

bool pomClassPool::owns(const void* p) const {
  const char* q = static_cast<const char*>(p);
  std::lock_guard guard(lock_);
  for (const auto& [start, slots] : blocks_) {
    if (q >= start && q < start + slots * slotSize_) {
      return std::size_t(q - start) % slotSize_ == 0;
    }
  }
  return false;
}

// -- pomCoreObject -------------------------------------------------------------

std::atomic<unsigned> pomCoreObject::currentId_{0};

const pomClassInfo pomCoreObject::pomclasspomCoreObject = {
    "pomCoreObject", "/abstract/", sizeof(pomCoreObject), nullptr, pomKind::Other};
static const pomAutoRegister pomAutoRegisterpomCoreObject(&pomCoreObject::pomclasspomCoreObject);

pomCoreObject::pomCoreObject() : id_(currentId_.fetch_add(1, std::memory_order_relaxed)) {}

pomCoreObject::pomCoreObject(const pomCoreObject&) : pomCoreObject() {}

pomCoreObject::~pomCoreObject() {
  if (shortName_.empty()) return;
  // The owner forgot to unregister. Throwing here would end the process; the
  // entry is dropped instead so that no dangling pointer stays behind.
  ACE_DEBUG((LM_ERROR,
             ACE_TEXT("pomCoreObject::~pomCoreObject() you must unregister with setShortName() !!\n")));
  ObjectDirectory& dir = objectDirectory();
  std::lock_guard guard(dir.lock);
  removeEntries(dir, this);
}

const pomClassInfo* pomCoreObject::pomGetRuntimeClass() const { return &pomclasspomCoreObject; }

unsigned pomCoreObject::pomGetCurrentId() { return currentId_.load(std::memory_order_relaxed); }

void pomCoreObject::pomSetShortName(const std::string& name) {
  const std::string path = pomGetRuntimeClass()->namespacePath;
  ObjectDirectory& dir = objectDirectory();
  std::lock_guard guard(dir.lock);
  // By identity, not by name: two objects may share a name under one path.
  removeEntries(dir, this);
  shortName_ = name;
  if (!name.empty()) dir.entries.emplace(path, ObjectEntry{name, this});
}

// -- pomCoreObjectWithTransaction ----------------------------------------------

POM_IMPLEMENT(pomCoreObjectWithTransaction, "/abstract/", abstract)

pomCoreObjectWithTransaction::~pomCoreObjectWithTransaction() = default;

bool pomCoreObjectWithTransaction::pomReleaseRef() noexcept {
  long n = refCount.load(std::memory_order_relaxed);
  do {
    if (n <= 0) {
      ACE_DEBUG((LM_ERROR,
                 ACE_TEXT("pomCoreObjectWithTransaction: reference released at count %d on a %C ")
                     ACE_TEXT("object (id %u); not destroyed again\n"),
                 static_cast<int>(n), pomGetRuntimeClass()->className, pomGetId()));
      return false;
    }
  } while (!refCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
  if (n != 1) return false;
  pomDestroy();
  return true;
}
