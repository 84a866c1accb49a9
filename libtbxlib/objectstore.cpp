/*
 * Keeps this node's directory objects in a map guarded by a readers/writer store lock, and decides
 * for each offered copy whether it is inserted, merged, refreshes the stored copy, replaces it or
 * is refused. addObject reads an object's facts under its own lock, looks the id up under the
 * write lock, and inserts at once when nothing is stored. Otherwise it releases the store lock,
 * compares, merges or verifies under the object locks, then retakes the write lock and replaces
 * only if the same copy is still stored, or starts over. Charges record what peer objects count
 * for, per signer and in all; they enter and leave together with the map entries. Look-ups copy
 * handles under the read lock, and callers lock objects only after it is released.
 */
#include "objectstore.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "dirobjects.h"
#include "logdebug.h"
#include "nodeobject.h"

namespace {

using ObjectLock = std::unique_lock<std::recursive_mutex>;

// How many store locks this thread holds, so that tests can show that no
// object is ever used under one.
thread_local int storeLocksHeld = 0;

// Wraps an ACE read or write guard and keeps this thread's count of held store locks; ACE guards
// can fail to acquire, which is why every caller checks locked() before touching store state.
template <class Guard>
class StoreLock {
 public:
  explicit StoreLock(ACE_RW_Thread_Mutex& m) : guard_(m) {
    if (guard_.locked()) ++storeLocksHeld;
  }
  ~StoreLock() { release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool locked() const { return guard_.locked(); }
  // Checks locked() first, so an early release() followed by the destructor lowers the count only
  // once.
  void release() {
    if (guard_.locked()) {
      guard_.release();
      --storeLocksHeld;
    }
  }

 private:
  Guard guard_;
};
using ReadLock = StoreLock<ACE_Read_Guard<ACE_RW_Thread_Mutex>>;
using WriteLock = StoreLock<ACE_Write_Guard<ACE_RW_Thread_Mutex>>;

// The returned lock already holds the object's recursive transaction lock and frees it when it
// goes out of scope.
ObjectLock lockOf(TBXBaseDirectoryObject* o) { return ObjectLock(o->pomGetTransactionLock()); }

// Locks two objects whatever order other threads take them in; one lock when
// they are the same object.
class PairLock {
 public:
  PairLock(TBXBaseDirectoryObject* a, TBXBaseDirectoryObject* b)
      : a_(a->pomGetTransactionLock(), std::defer_lock) {
    if (a == b) {
      a_.lock();
      return;
    }
    b_ = ObjectLock(b->pomGetTransactionLock(), std::defer_lock);
    // std::lock takes both without deadlock whichever order another thread uses; when a == b, b_
    // stays empty and owns nothing.
    std::lock(a_, b_);
  }

 private:
  ObjectLock a_;
  ObjectLock b_;
};

// Counted by class name, not by derivation.
bool isExactlyNodeClass(const TBXBaseDirectoryObject* o) {
  // A subclass of the node class fails this test, so it is counted and kept among the others
  // rather than in nodeCount.
  return std::strcmp(o->pomGetRuntimeClass()->className, "TBXNodeDirectoryObject") == 0;
}

bool carriesSignature(const TBXBaseDirectoryObject& o) {
  // Both a non-zero size and a non-null pointer are needed; either alone counts as unsigned.
  return o.getSignatureSize() != 0 && o.getSignature() != nullptr;
}

}  // namespace

// What add decides on, read from an object under its own lock.
struct TBXObjectStore::Facts {
  TBXOBJID id;
  uint64_t version = 0;
  uint32_t flags = 0;
  bool signatureRequired = false;
  bool hasSignature = false;
  bool local = false;
  const char* className = nullptr;  // the class record's, lives as long as the process
  TBXOBJID shortCutServer;  // Null unless a short-cut object
  bool isShortCut = false;
  uint64_t size = 0;  // measured only when asked
  TBXOBJID signer;

  // Every field is read under one hold of the object's lock, so the facts agree with each other;
  // the size and signer are only needed for charges, and the signer stays Null when measure is
  // false.
  Facts(TBXBaseDirectoryObject* o, const TBXOBJID& localId, bool measure = false) {
    ObjectLock held = lockOf(o);
    if (measure) {
      size = o->getSizeOnWire();
      if (carriesSignature(*o)) signer = o->getPubHash();
    }
    id = o->getObjId(0);
    version = o->getVersion();
    flags = o->getFlags();
    signatureRequired = o->isSignatureRequired();
    hasSignature = carriesSignature(*o);
    local = o->isLocal(localId);
    className = o->pomGetRuntimeClass()->className;
    // shortCutServer stays Null for every other class.
    if (auto* sc = dynamic_cast<const TBXShortCutDirectoryObject*>(o)) {
      isShortCut = true;
      shortCutServer = sc->getServerId();
    }
  }
};

// The counter is thread_local, so this reports only on the calling thread, whichever store it
// locked.
bool TBXObjectStore::lockHeldByThisThread() { return storeLocksHeld > 0; }

void TBXObjectStore::logRefusal(const Facts& f, const char* bound, const TBXStoreLimits& l) {
  ACE_DEBUG((LM_WARNING,
             ACE_TEXT("Store: %C - %C from a peer refused, signer %C over the bound of %C "
                      "(per signer %Q bytes, %u objects; in all %Q bytes, %u objects); its further "
                      "refusals go unlogged for %d s\n"),
             f.id.toString().c_str(), f.className,
             f.signer.isNull() ? "(unsigned)" : f.signer.toString().c_str(), bound,
             static_cast<ACE_UINT64>(l.signerBytes), static_cast<unsigned>(l.signerObjects),
             static_cast<ACE_UINT64>(l.totalBytes), static_cast<unsigned>(l.totalObjects),
             static_cast<int>(kRefusalLogSeconds)));
}

void TBXObjectStore::logAdded(const Facts& f) {
  // One line per object: skip building its text when nobody reads it.
  if (!ACE_LOG_MSG->log_priority_enabled(LM_DEBUG)) return;
  // Only the low 32 bits of the version fit %u.
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("Store: Added %C - %C (%u)\n"), f.id.toString().c_str(),
             f.className, static_cast<unsigned>(f.version & 0xFFFFFFFFu)));
}

TBXObjectStore::TBXObjectStore(const TBXOBJID& id, const TBXClock& clock, const TBXKeyedIdHash& hash)
    : objects(kInitialBuckets, hash),
      shares(0, hash),
      refusalsLogged(0, hash),
      localId(id),
      clock_(clock) {
  // A load factor of 1 rehashes once there are more entries than buckets.
  objects.max_load_factor(1.0f);
}

TBXObjectStore::~TBXObjectStore() {
  // The map is swapped out under the write lock and its references are dropped after it is
  // released, so any destruction runs with no store lock held.
  Map held;
  {
    WriteLock guard(lock);
    held.swap(objects);
  }
  for (auto& entry : held) entry.second->pomReleaseRef();
}

// ---------------------------------------------------------------------------
// Adding.

void TBXObjectStore::forgetKindLocked(TBXBaseDirectoryObject* object) {
  // Mirrors insertLocked's split: exact node-class objects were counted in nodeCount, all others
  // went into `others`.
  if (isExactlyNodeClass(object)) {
    --nodeCount;
  } else {
    others.erase(object);
  }
  auto charged = charges.find(object);
  if (charged == charges.end()) return;
  const Charge& c = charged->second;
  peerUsage.bytes -= c.bytes;
  --peerUsage.objects;
  if (!c.signer.isNull()) {
    // A charged object with a signer always has its share entry, because chargeLocked created it.
    auto share = shares.find(c.signer);
    share->second.bytes -= c.bytes;
    // The share goes with the signer's last object, so `shares` only names signers that still have
    // stored objects.
    if (--share->second.objects == 0) shares.erase(share);
  }
  charges.erase(charged);
}

void TBXObjectStore::chargeLocked(TBXBaseDirectoryObject* object, const Charge& charge) {
  charges.emplace(object, charge);
  peerUsage.bytes += charge.bytes;
  ++peerUsage.objects;
  if (charge.signer.isNull()) return;
  Usage& share = shares[charge.signer];
  share.bytes += charge.bytes;
  ++share.objects;
}

// Swaps the old size for the new one in the sums while the object count stays the same: a 100-byte
// charge merged to 150 bytes moves a total of 1000 to 1050.
void TBXObjectStore::rechargeLocked(TBXBaseDirectoryObject* object, uint64_t bytes) {
  auto charged = charges.find(object);
  if (charged == charges.end()) return;
  Charge& c = charged->second;
  peerUsage.bytes = peerUsage.bytes - c.bytes + bytes;
  if (!c.signer.isNull()) {
    Usage& share = shares[c.signer];
    share.bytes = share.bytes - c.bytes + bytes;
  }
  c.bytes = bytes;
}

namespace {

// Whether a bound (0: none) is passed by a use that grows from `before` to
// `after`: a use already beyond a lowered bound may still shrink.
template <class N>
bool passes(N bound, uint64_t before, uint64_t after) {
  // For example, with a bound of 10, growing from 10 to 11 passes it, while 12 to 11 under a
  // lowered bound is allowed because the use shrinks.
  return bound != 0 && after > bound && after > before;
}

}  // namespace

// Works out usage as it would be after the change: the old copy's charge is subtracted only if it
// has one, and from the signer's share only when the same signer made it. With a bound of 5 per
// signer and 5 objects held, replacing one of the signer's own copies gives 5 - 1 + 1 = 5 and
// fits. The signer's bounds are checked before the totals, and the returned text names the bound
// for logRefusal.
const char* TBXObjectStore::overBoundLocked(const Charge& charge,
                                            TBXBaseDirectoryObject* old) const {
  const Charge* freed = nullptr;
  if (old) {
    auto it = charges.find(old);
    if (it != charges.end()) freed = &it->second;
  }
  if (!charge.signer.isNull()) {
    Usage before;
    auto share = shares.find(charge.signer);
    if (share != shares.end()) before = share->second;
    Usage after = before;
    if (freed && freed->signer == charge.signer) {
      after.bytes -= freed->bytes;
      --after.objects;
    }
    after.bytes += charge.bytes;
    ++after.objects;
    if (passes(limits_.signerObjects, before.objects, after.objects)) return "objects per signer";
    if (passes(limits_.signerBytes, before.bytes, after.bytes)) return "bytes per signer";
  }
  Usage after = peerUsage;
  if (freed) {
    after.bytes -= freed->bytes;
    --after.objects;
  }
  after.bytes += charge.bytes;
  ++after.objects;
  // Compared against peerUsage as it stands now, so a replacement that frees as much as it adds
  // never passes.
  if (passes(limits_.totalObjects, peerUsage.objects, after.objects)) return "objects in all";
  if (passes(limits_.totalBytes, peerUsage.bytes, after.bytes)) return "bytes in all";
  return nullptr;
}

// Stamped at 100, a refusal at 130 stays unlogged, while one at 170 is logged and restamps. A time
// before the stamp, from a clock that stepped back, also logs and restamps.
bool TBXObjectStore::refusalToLogLocked(const TBXOBJID& signer) {
  const int64_t now = getTime();
  // Many signers refused at once: forget the old entries rather than grow.
  if (refusalsLogged.size() >= 4096) {
    // Pruning runs only when the table holds 4096 or more signers, and drops only entries whose
    // window has passed, so the table may stay at that size.
    for (auto it = refusalsLogged.begin(); it != refusalsLogged.end();) {
      it = now - it->second >= kRefusalLogSeconds ? refusalsLogged.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = refusalsLogged.emplace(signer, now);
  if (fresh) return true;
  if (now - it->second < kRefusalLogSeconds && now >= it->second) return false;
  it->second = now;
  return true;
}

void TBXObjectStore::setLimits(const TBXStoreLimits& limits) {
  WriteLock guard(lock);
  // If the write lock cannot be taken, the old limits stay and the caller is not told.
  if (guard.locked()) limits_ = limits;
}

TBXStoreLimits TBXObjectStore::getLimits() const {
  ReadLock guard(lock);
  return guard.locked() ? limits_ : TBXStoreLimits();
}

TBXObjectStore::Usage TBXObjectStore::getSignerUsage(const TBXOBJID& signer) const {
  ReadLock guard(lock);
  if (!guard.locked()) return {};
  // Unsigned charges only go into peerUsage, so their usage is the total minus every signer's
  // share.
  if (signer.isNull()) {
    Usage unsigned_ = peerUsage;
    for (const auto& [id, share] : shares) {
      unsigned_.bytes -= share.bytes;
      unsigned_.objects -= share.objects;
    }
    return unsigned_;
  }
  auto it = shares.find(signer);
  return it == shares.end() ? Usage() : it->second;
}

TBXObjectStore::Usage TBXObjectStore::getPeerUsage() const {
  ReadLock guard(lock);
  return guard.locked() ? peerUsage : Usage();
}

bool TBXObjectStore::add(TBXBaseDirectoryObject* object) {
  return addObject(object, AddMode::Own);
}

bool TBXObjectStore::addFromPeer(TBXBaseDirectoryObject* object) {
  return addObject(object, AddMode::Peer);
}

void TBXObjectStore::insertLocked(const TBXOBJID& id, TBXBaseDirectoryObject* object,
                                  bool isNode) {
  // The map takes its own reference here and drops it in remove, in the destructor or when a newer
  // copy replaces it.
  object->pomAddRef();
  objects.emplace(id, object);
  changeCounter.fetch_add(1, std::memory_order_relaxed);
  nodeChanges.fetch_add(1, std::memory_order_release);
  if (isNode) {
    ++nodeCount;
  } else {
    others.insert(object);
  }
}

bool TBXObjectStore::addObject(TBXBaseDirectoryObject* a, AddMode mode) {
  if (!a) return false;
  // Size and signer are measured for Peer and Load copies only, the ones that can carry a charge.
  const Facts af(a, localId, mode != AddMode::Own);
  // The node's own id is never stored, and neither is a Null id.
  if (af.id.isNull() || af.id == localId) return false;
  if (af.signatureRequired && !af.hasSignature) return false;
  const bool aIsNode = isExactlyNodeClass(a);
  // Loading keeps the last-seen time the loader backdated.
  const bool refresh = mode != AddMode::Load;
  // What A counts against the limits. Nothing signed with this node's own key
  // counts, nor, from the file, what belongs to this node; from a peer the
  // object's own claim to be this node's is worth nothing.
  std::optional<Charge> charge;
  // For Own copies af.signer is Null anyway, because nothing was measured.
  if ((mode == AddMode::Peer || (mode == AddMode::Load && !af.local)) && af.signer != localId) {
    charge = Charge{af.signer, af.size};
  }
  // Load charges copies but never refuses them.
  const bool bounded = mode == AddMode::Peer && charge.has_value();

  // Another thread may replace or remove the stored copy while the store lock
  // is released to examine it; the decision is then taken again on what is
  // stored by then. Each round finds a newer copy or a change of the map, so
  // this ends; the bound only guards against a livelock nobody foresaw.
  for (int round = 0; round < 1000; ++round) {
    // Holds its own reference on the stored copy, so it stays alive after the store lock is
    // released and other threads replace or remove it.
    TBXDirectoryObjectPtr stored;
    {
      WriteLock guard(lock);
      if (!guard.locked()) return false;
      // A short-cut to a blacklisted server is refused before any look-up or insert.
      if (af.isShortCut && nodeBlacklist.count(af.shortCutServer) != 0) {
        guard.release();
        TBX_DEBUG((LM_DEBUG, ACE_TEXT("Store: Node blacklisted %C !!!!\n"),
                   af.shortCutServer.toString().c_str()));
        return false;
      }
      auto it = objects.find(af.id);
      if (it == objects.end()) {
        if (bounded) {
          if (const char* bound = overBoundLocked(*charge, nullptr)) {
            const bool log = refusalToLogLocked(charge->signer);
            // The limits are copied under the lock so the log shows the values that caused the
            // refusal; logging itself runs after release.
            const TBXStoreLimits limits = limits_;
            guard.release();
            if (log) logRefusal(af, bound, limits);
            return false;
          }
        }
        // Insert and charge happen under one lock, so the sums never differ from the map.
        insertLocked(af.id, a, aIsNode);
        if (charge) chargeLocked(a, *charge);
      } else {
        stored = TBXDirectoryObjectPtr(it->second);
      }
    }

    if (!stored) {
      // setValid(true) is called only on a copy that is already valid: it refreshes that copy and
      // never revives an invalid one.
      if (refresh) {
        ObjectLock held = lockOf(a);
        if (a->isValid()) a->setValid(true);
      }
      logAdded(af);
      return true;
    }

    TBXBaseDirectoryObject* s = stored.get();
    // Not measured: the stored copy's charge is already recorded in `charges`.
    const Facts sf(s, localId);
    // A copy that belongs to this node is never replaced by one that does not.
    if (sf.local && !af.local) return false;

    // s != a keeps a copy from being merged into itself when the caller offers the stored object
    // again.
    if ((sf.flags & DOFLAG_MERGEABLE) && (af.flags & DOFLAG_MERGEABLE) && s != a) {
      std::optional<uint64_t> merged;
      {
        PairLock both(a, s);
        if (s->merge(a)) {
          if (refresh && s->isValid()) s->setValid(true);
          // The size is read while both objects are still locked, just after the merge changed it.
          merged = s->getSizeOnWire();
        }
      }
      // When merge returns false, the copies are compared by version below instead.
      if (merged) {
        // A merged copy counts for its new size; the last merge to get here
        // sets it, and the sums move with the recorded size, never apart.
        WriteLock guard(lock);
        if (guard.locked()) {
          auto it = objects.find(af.id);
          // If the copy left the map meanwhile, forgetKindLocked has already dropped its charge,
          // so there is nothing to adjust; the merge counts as done either way.
          if (it != objects.end() && it->second == s) rechargeLocked(s, *merged);
        }
        return true;
      }
    }

    // An equal or older offer only refreshes the stored copy and reports success.
    if (sf.version >= af.version) {
      ObjectLock held = lockOf(s);
      if (refresh && s->isValid()) s->setValid(true);
      return true;
    }

    // A is newer: the key of the first signed copy is the only one that may
    // sign its updates.
    bool accepted = true;
    {
      // A copy must be signed if the stored copy requires a signature. If the stored copy is
      // signed, the newer one must verify against the stored public key. An unsigned stored copy
      // that requires nothing accepts any update.
      PairLock both(a, s);
      const bool aSigned = carriesSignature(*a);
      if (s->isSignatureRequired() && !aSigned) {
        accepted = false;
      } else if (carriesSignature(*s)) {
        if (!aSigned) {
          accepted = false;
        } else {
          try {
            accepted = a->verify(s->getPubKey(), s->getPubKeySize());
          } catch (const std::exception&) {
            accepted = false;  // a stored key that does not decode signs nothing
          }
        }
      }
    }
    if (!accepted) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("Store: Bad signature, update request dropped for %C - %C\n"),
                 af.id.toString().c_str(), af.className));
      return false;
    }

    {
      // The store lock was released while the copies were examined, so everything decided is
      // checked again against what is stored now.
      WriteLock guard(lock);
      if (!guard.locked()) return false;
      auto it = objects.find(af.id);
      // continue starts the next round of the loop, which reads the map afresh.
      if (it == objects.end() || it->second != s) continue;  // changed meanwhile: decide again
      // The blacklist may have been set while the lock was released.
      if (af.isShortCut && nodeBlacklist.count(af.shortCutServer) != 0) continue;
      if (bounded) {
        // The replaced copy's charge is freed in the check, so an update is bounded only by what
        // it adds.
        if (const char* bound = overBoundLocked(*charge, s)) {
          const bool log = refusalToLogLocked(charge->signer);
          const TBXStoreLimits limits = limits_;
          guard.release();
          if (log) logRefusal(af, bound, limits);
          return false;
        }
      }
      objects.erase(it);
      // Together with insertLocked, a replacement moves nodeChanges by two and changeCounter by
      // one.
      nodeChanges.fetch_add(1, std::memory_order_release);
      forgetKindLocked(s);
      insertLocked(af.id, a, aIsNode);
      if (charge) chargeLocked(a, *charge);
    }
    // The map's reference on the replaced copy; `stored` still holds one, so
    // it cannot be destroyed here.
    s->pomReleaseRef();
    if (refresh) {
      ObjectLock held = lockOf(a);
      if (a->isValid()) a->setValid(true);
    }
    logAdded(af);
    return true;
  }
  // Reached only after 1000 rounds in which the stored copy changed each time.
  ACE_DEBUG((LM_WARNING, ACE_TEXT("Store: %C kept changing while being added, dropped\n"),
             af.id.toString().c_str()));
  return false;
}

// ---------------------------------------------------------------------------
// Removing and looking up.

void TBXObjectStore::remove(const TBXOBJID& id) {
  // The read lock is cheaper for ids that are absent; the id is looked up again under the write
  // lock, because it may leave in between.
  if (!isPresent(id)) return;
  TBXBaseDirectoryObject* removed = nullptr;
  {
    WriteLock guard(lock);
    if (!guard.locked()) return;
    auto it = objects.find(id);
    if (it == objects.end()) return;
    removed = it->second;
    objects.erase(it);
    nodeChanges.fetch_add(1, std::memory_order_release);
    forgetKindLocked(removed);
    changeCounter.fetch_add(1, std::memory_order_relaxed);
  }
  // The class name is read after the store lock is released; the map's reference, dropped only on
  // the next line, still keeps the object alive.
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("Store: Delete %C - %C\n"), id.toString().c_str(),
             removed->pomGetRuntimeClass()->className));
  // May destroy the object when this was the last reference; no store lock is held by then.
  removed->pomReleaseRef();
}

TBXDirectoryObjectPtr TBXObjectStore::get(const TBXOBJID& id) const {
  ReadLock guard(lock);
  if (!guard.locked()) return {};
  auto it = objects.find(id);
  // The handle takes its own reference while the read lock keeps the map entry alive.
  return it == objects.end() ? TBXDirectoryObjectPtr() : TBXDirectoryObjectPtr(it->second);
}

bool TBXObjectStore::isPresent(const TBXOBJID& id) const {
  ReadLock guard(lock);
  return guard.locked() && objects.count(id) != 0;
}

std::vector<TBXDirectoryObjectPtr> TBXObjectStore::snapshotOthers() const {
  std::vector<TBXDirectoryObjectPtr> out;
  ReadLock guard(lock);
  if (!guard.locked()) return out;
  out.reserve(others.size());
  for (TBXBaseDirectoryObject* object : others) out.emplace_back(object);
  return out;
}

std::vector<TBXDirectoryObjectPtr> TBXObjectStore::snapshot() const {
  std::vector<TBXDirectoryObjectPtr> out;
  ReadLock guard(lock);
  if (!guard.locked()) return out;
  out.reserve(objects.size());
  for (const auto& entry : objects) out.emplace_back(entry.second);
  return out;
}

bool TBXObjectStore::collect(std::vector<TBXDirectoryObjectPtr>& held,
                             NodeBlacklist& blacklist) const {
  // One read lock makes the objects and the blacklist a consistent pair. Entries are appended, so
  // what `held` already contains stays.
  ReadLock guard(lock);
  if (!guard.locked()) return false;
  held.reserve(objects.size());
  for (const auto& entry : objects) held.emplace_back(entry.second);
  blacklist = nodeBlacklist;
  return true;
}

uint32_t TBXObjectStore::getNbrNodes() const {
  ReadLock guard(lock);
  return guard.locked() ? nodeCount : 0;
}

uint32_t TBXObjectStore::getNbrObjects() const {
  ReadLock guard(lock);
  return guard.locked() ? static_cast<uint32_t>(objects.size()) : 0;
}

void TBXObjectStore::dump(std::ostream&) const {}

// ---------------------------------------------------------------------------
// Node blacklist.

void TBXObjectStore::setNodeBlacklist(const NodeBlacklist& ids) {
  // The copy is built before the lock is taken, and the old set is destroyed after it is released,
  // so the write lock covers only the swap.
  NodeBlacklist fresh(ids);
  {
    WriteLock guard(lock);
    if (!guard.locked()) return;
    nodeBlacklist.swap(fresh);
  }
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("Store: %u nodes blacklisted !!!!\n"),
             static_cast<unsigned>(ids.size())));
}

TBXObjectStore::NodeBlacklist TBXObjectStore::getNodeBlacklist() const {
  ReadLock guard(lock);
  return guard.locked() ? nodeBlacklist : NodeBlacklist();
}

bool TBXObjectStore::isNodeBlacklisted(const TBXOBJID& id) const {
  ReadLock guard(lock);
  return guard.locked() && nodeBlacklist.count(id) != 0;
}

// ---------------------------------------------------------------------------
// Nodes.

TBXNodeObjectPtr TBXObjectStore::findNode(const TBXOBJID& id) const {
  ReadLock guard(lock);
  if (!guard.locked()) return {};
  auto it = objects.find(id);
  if (it == objects.end()) return {};
  // The handle wraps what asNodeObject yields; callers test it with if (node) before use.
  return TBXNodeObjectPtr(it->second->asNodeObject());
}

std::vector<TBXNodeObjectPtr> TBXObjectStore::findNodes(const std::vector<TBXOBJID>& ids) const {
  std::vector<TBXNodeObjectPtr> out;
  ReadLock guard(lock);
  if (!guard.locked()) return out;
  out.reserve(ids.size());
  for (const TBXOBJID& id : ids) {
    auto it = objects.find(id);
    if (it == objects.end()) continue;
    // Ids with no stored object, or whose object is not a node, are skipped; the rest keep the
    // order of `ids`.
    if (auto* node = it->second->asNodeObject()) out.emplace_back(node);
  }
  return out;
}

std::vector<TBXNodeObjectPtr> TBXObjectStore::getNodeObjects() const {
  std::vector<TBXNodeObjectPtr> out;
  ReadLock guard(lock);
  if (!guard.locked()) return out;
  out.reserve(nodeCount);
  for (const auto& entry : objects) {
    if (auto* node = entry.second->asNodeObject()) out.emplace_back(node);
  }
  return out;
}

bool TBXObjectStore::addNode(const TBXOBJID& id, const TBXIPv4& address, bool valid,
                             bool authenticated) {
  // Port 0 is refused before any look-up.
  if (address.port == 0) return false;
  if (TBXNodeObjectPtr node = findNode(id)) {
    // The node is read and changed under its own lock, which is taken only after findNode has
    // released the store lock.
    node.lock();
    if (node->getIpInfos() == address) return false;
    if (!authenticated && node->isValid()) {
      // Only what the node proved itself may move a live node elsewhere.
      node.unlock();
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("Store: unauthenticated address for valid node %C ignored\n"),
                 id.toString().c_str()));
      return false;
    }
    node->setIpInfos(address);
    // A moved address changes what an id resolves to, so nodeChanges moves as well.
    nodeChanges.fetch_add(1, std::memory_order_release);
    // Only authenticated data may make an existing node valid.
    if (valid && authenticated) node->setValid(true);
    return true;
  }
  // The new object is adopted with its first reference; add takes the map's own. add's result is
  // not passed on, so true here means a node object was built and offered.
  auto node = TBXNodeObjectPtr::adopt(new TBXNodeDirectoryObject);
  node->setClock(clock_);
  node->setIpInfos(address);
  node->setObjId(id);
  node->setValid(true);
  if (!valid) node->setValid(false);
  add(node.get());
  return true;
}

bool TBXObjectStore::getNodeInfo(const TBXOBJID& id, TBXIPv4& address, bool& valid) const {
  TBXNodeObjectPtr node = findNode(id);
  if (!node) return false;
  // The object is locked only after findNode has released the store lock, as the store's locking
  // order requires.
  node.lock();
  address = node->getIpInfos();
  valid = node->isValid();
  return true;
}

uint32_t TBXObjectStore::randomIndex(uint32_t n) const {
  // The hook's result is reduced mod n, so an out-of-range answer still gives an index below n.
  // Callers check that n is not 0 first.
  if (random_) return random_(n) % n;
  // Each thread seeds its own generator once and keeps it, so threads share no random state.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<uint32_t>(generator() % n);
}

TBXOBJID TBXObjectStore::getStartupGatewayNode() {
  if (getNbrObjects() == 0) return TBXOBJID::Null;
  std::vector<TBXNodeObjectPtr> nodes = getNodeObjects();
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  if (n == 0) return TBXOBJID::Null;
  uint32_t at = randomIndex(n);
  // Visits each node once from the random start and wraps around: with n = 4 and at = 2, the order
  // is 2, 3, 0, 1.
  for (uint32_t examined = 0; examined < n; ++examined, at = (at + 1) % n) {
    TBXNodeObjectPtr& node = nodes[at];
    node.lock();
    TBXOBJID id = node->getObjId(0);
    if (id != localId && node->isValid() && !node->isRelayed()) return id;
    node.unlock();
  }
  return TBXOBJID::Null;
}

std::vector<TBXOBJID> TBXObjectStore::getRelayNodes() {
  std::vector<TBXOBJID> relays;
  std::vector<TBXNodeObjectPtr> nodes = getNodeObjects();
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  if (n == 0) return relays;
  // There is no wrap: with 10 nodes and a start of 8, only nodes 8 and 9 are examined, so at most
  // two relays come back.
  const uint32_t start = n <= kMaxRelays ? 0 : randomIndex(n);
  for (uint32_t i = start; i < n && relays.size() < kMaxRelays; ++i) {
    TBXNodeObjectPtr& node = nodes[i];
    node.lock();
    TBXOBJID id = node->getObjId(0);
    if (id != localId && node->isValid()) relays.push_back(id);
    node.unlock();
  }
  return relays;
}

uint32_t TBXObjectStore::getNbrValidNodes() {
  const int64_t now = getTime();
  // Counted at 100, calls before 120 return the cached count. The two atomics are stored
  // separately, so threads that arrive together may each recount.
  if (now - validNodeCountTime.load() < kValidCountSeconds) return validNodeCount.load();
  uint32_t count = 0;
  for (TBXNodeObjectPtr& node : getNodeObjects()) {
    node.lock();
    if (node->isValid()) ++count;
    node.unlock();
  }
  validNodeCount.store(count);
  validNodeCountTime.store(now);
  return count;
}

// ---------------------------------------------------------------------------
// The router's view.

std::optional<TBXRouterStore::NodeInfo> TBXObjectStoreRouterAdapter::lookupNode(
    const TBXOBJID& id) {
  NodeInfo info;
  // getNodeInfo locks the node only after the store lock is released.
  if (!store_.getNodeInfo(id, info.address, info.valid)) return std::nullopt;
  return info;
}

void TBXObjectStoreRouterAdapter::lookupNodes(
    const std::vector<TBXOBJID>& ids,
    const std::function<void(const TBXOBJID&, const NodeInfo&)>& found) {
  // Objects are read after the store's lock is released.
  for (TBXNodeObjectPtr& node : store_.findNodes(ids)) {
    NodeInfo info;
    TBXOBJID id;
    {
      // findNodes has returned, so no store lock is held while each node is locked.
      std::lock_guard<std::recursive_mutex> held(node->pomGetTransactionLock());
      id = node->getObjId();
      info.address = node->getIpInfos();
      info.valid = node->isValid();
    }
    // The callback runs after the node's lock is released.
    found(id, info);
  }
}

void TBXObjectStoreRouterAdapter::addUnverifiedNode(const TBXOBJID& id, const TBXIPv4& address) {
  // Neither valid nor authenticated: this may create a node object or move an invalid node's
  // address, but never touches a valid one.
  store_.addNode(id, address, false, false);
}

void TBXObjectStoreRouterAdapter::republishLocalObjects(
    const TBXOBJID& localId, const std::function<bool(const TBXOBJID&)>& routesToNewHop) {
  // Node objects count as every node's own, but they never travel in a
  // PUBLISH: only the others can need one.
  for (TBXDirectoryObjectPtr& object : store_.snapshotOthers()) {
    TBXOBJID replica0;
    {
      ObjectLock held = lockOf(object.get());
      // continue leaves the block, which releases the object's lock.
      if (!object->isLocal(localId)) continue;
      replica0 = object->getObjId(0);
    }
    // The router takes its own lock here: no store or object lock is held.
    if (!routesToNewHop(replica0)) continue;
    // The object is locked again only to set the flag; the snapshot's handle has kept it alive
    // since the lock was released.
    ObjectLock held = lockOf(object.get());
    object->setRepublish(true);
  }
}
