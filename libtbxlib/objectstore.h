// The node's local map of directory objects: everything this node publishes,
// holds as a replica, has fetched or knows as a node lives here under its id.
// The store decides whether an arriving copy replaces, refreshes or is merged
// into the stored one, answers the network tasks' questions about known nodes,
// and writes its persistent objects to the datastore file (datastore.h).
//
// Locking. The store lock is a readers/writer lock over the map, the node
// blacklist and the counters. It is never held while an object's transaction
// lock is taken: operations collect referenced objects under the store lock,
// release it, then lock each object. The other order (an object's lock, then
// the store lock) is allowed. The store never reads or writes an object's
// fields under its own lock alone.
#pragma once

#include <ace/RW_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "dirobject.h"
#include "ipv4.h"
#include "keyedhash.h"
#include "objid.h"
#include "router.h"
#include "storelimits.h"

class TBXNodeDirectoryObject;
using TBXNodeObjectPtr = pomTransactionPtrManager<TBXNodeDirectoryObject>;

class TBXObjectStore {
 public:
  using NodeBlacklist = std::set<TBXOBJID>;
  // Picks an index below n (n >= 1) for the gateway and relay choices.
  using RandomIndex = std::function<uint32_t(uint32_t n)>;

  static constexpr size_t kInitialBuckets = 100;
  // How long getNbrValidNodes keeps its count.
  static constexpr int64_t kValidCountSeconds = 20;
  static constexpr size_t kMaxRelays = 3;

  // The node's own id (never stored, and the datastore's key) and the node's
  // clock, which must outlive the store. The map's hash is keyed at random
  // unless a key is given (for replayable simulations only: the key is what
  // keeps peers from choosing buckets).
  explicit TBXObjectStore(const TBXOBJID& localId, const TBXClock& clock = TBXClock::real(),
                          const TBXKeyedIdHash& hash = TBXKeyedIdHash());
  // Drops the store's reference on every object.
  ~TBXObjectStore();
  TBXObjectStore(const TBXObjectStore&) = delete;
  TBXObjectStore& operator=(const TBXObjectStore&) = delete;

  // Offers an arriving copy: stores it (taking a reference of its own),
  // refreshes or merges into the stored copy, or refuses it. True when stored,
  // refreshed or merged. The caller keeps its own reference in every case.
  // What this node stores for itself and its services comes this way and is
  // never refused for room.
  bool add(TBXBaseDirectoryObject* object);
  // The same for a copy another node sent. It counts against the store's
  // limits, in the share of its signer and in the total, unless this node's
  // own key signed it; a copy that would take its signer's share or the total
  // past a bound is refused and logged (once a minute per signer). A newer
  // copy counts by what it adds to the one it replaces.
  bool addFromPeer(TBXBaseDirectoryObject* object);

  // What objects from other nodes may take; the defaults until set. Lowering
  // them refuses what comes next and drops nothing stored.
  void setLimits(const TBXStoreLimits& limits);
  TBXStoreLimits getLimits() const;
  // Bytes (each object's size on the wire) and objects counted against the
  // limits: of one signer (Null: the unsigned objects), and of all together.
  struct Usage {
    uint64_t bytes = 0;
    uint32_t objects = 0;
  };
  Usage getSignerUsage(const TBXOBJID& signer) const;
  Usage getPeerUsage() const;
  // How long refusals of one signer's objects stay out of the log after one
  // was logged.
  static constexpr int64_t kRefusalLogSeconds = 60;
  void remove(const TBXOBJID& id);
  // The stored object, held by the handle (not locked), or an empty handle.
  TBXDirectoryObjectPtr get(const TBXOBJID& id) const;
  bool isPresent(const TBXOBJID& id) const;
  // Every stored object, each held by its handle, in the map's order.
  std::vector<TBXDirectoryObjectPtr> snapshot() const;
  // Every stored object but the node objects, each held by its handle, in no
  // set order: a node knows hundreds of nodes and holds few other objects.
  std::vector<TBXDirectoryObjectPtr> snapshotOthers() const;

  // Records a node's address. `authenticated` is true only for what the
  // receive path proved (a hop-authenticated sender and the address its
  // connection came from). Unauthenticated data may create a node object or
  // move the address of a node that is not valid, never of a valid one, and
  // never makes an existing node valid. False for port 0, for an unchanged
  // address and for a refused move.
  bool addNode(const TBXOBJID& id, const TBXIPv4& address, bool valid, bool authenticated);
  // False when no node object has the id; else its address and isValid().
  bool getNodeInfo(const TBXOBJID& id, TBXIPv4& address, bool& valid) const;
  // The node objects of those ids that have one, in the order given, found
  // under one lock.
  std::vector<TBXNodeObjectPtr> findNodes(const std::vector<TBXOBJID>& ids) const;
  // The stored node objects, each held by its handle, in the order the node
  // choices below walk them.
  std::vector<TBXNodeObjectPtr> getNodeObjects() const;
  // A valid node that is not relayed, from a random start; Null when none.
  TBXOBJID getStartupGatewayNode();
  // Up to kMaxRelays valid nodes, from a random start without wrapping.
  std::vector<TBXOBJID> getRelayNodes();
  // Valid node objects, counted again at most every kValidCountSeconds.
  uint32_t getNbrValidNodes();
  uint32_t getNbrNodes() const;
  uint32_t getNbrObjects() const;
  // Bumped for every object inserted or removed; persist only when it moved.
  uint32_t getChangeCounter() const { return changeCounter.load(std::memory_order_relaxed); }
  // Counts every object added, replaced or removed and every node address
  // moved: while it stands still, each id finds the same node object and
  // address.
  uint64_t getNodeChanges() const { return nodeChanges.load(std::memory_order_acquire); }

  // Servers whose short-cut objects are refused.
  void setNodeBlacklist(const NodeBlacklist& ids);
  NodeBlacklist getNodeBlacklist() const;
  bool isNodeBlacklisted(const TBXOBJID& id) const;

  const TBXOBJID& getLocalId() const { return localId; }
  // The node's clock: seconds since the epoch.
  int64_t getTime() const { return clock_.now(); }
  const TBXClock& getClock() const { return clock_; }
  // Debug output: writes nothing.
  void dump(std::ostream& os) const;

  // Writes the persistent objects to the datastore file at path, crash-safely
  // (datastore.h). False when the file could not be written whole; the old
  // file then stays.
  bool persist(const std::wstring& path);
  // Adds the objects of the datastore file at path; true when the whole body
  // was decoded.
  bool loadFromFile(const std::wstring& path);
  // The same over the bytes of a file (unscrambled in place).
  bool loadFromBytes(std::vector<uint8_t>& file);

  // For tests: the random choice of the gateway and relay start index, and a
  // hook called during persist after each record is on disk (with the count
  // written so far).
  void setRandomIndex(RandomIndex random) { random_ = std::move(random); }
  void setPersistHook(std::function<void(size_t records)> hook) { persistHook_ = std::move(hook); }
  // Whether the calling thread holds the lock of any store (objects are never
  // used under it: tests check that from inside their objects).
  static bool lockHeldByThisThread();

 private:
  // Own: this node's; Peer: another node's, bounded; Load: from the
  // datastore file, counted as it was but never refused.
  enum class AddMode { Own, Peer, Load };
  struct Facts;
  // What one object from other nodes counts for.
  struct Charge {
    TBXOBJID signer;  // Null for an unsigned object
    uint64_t bytes = 0;
  };

  bool addObject(TBXBaseDirectoryObject* object, AddMode mode);
  // Under the write lock: A goes into the map under its id.
  void insertLocked(const TBXOBJID& id, TBXBaseDirectoryObject* object, bool isNode);
  // Under the write lock: the object has left the map (its charge too).
  void forgetKindLocked(TBXBaseDirectoryObject* object);
  // Under the write lock: the bound that `charge`, replacing the copy `old`
  // (null: none), would pass, or null when it fits.
  const char* overBoundLocked(const Charge& charge, TBXBaseDirectoryObject* old) const;
  void chargeLocked(TBXBaseDirectoryObject* object, const Charge& charge);
  // Under the write lock: a merged object's size changed.
  void rechargeLocked(TBXBaseDirectoryObject* object, uint64_t bytes);
  // Under the write lock: whether this refusal is the signer's first in
  // kRefusalLogSeconds.
  bool refusalToLogLocked(const TBXOBJID& signer);
  TBXNodeObjectPtr findNode(const TBXOBJID& id) const;
  // Every stored object and the blacklist, under one read lock; false (and
  // nothing collected) when the lock cannot be taken.
  bool collect(std::vector<TBXDirectoryObjectPtr>& held, NodeBlacklist& blacklist) const;
  static void logAdded(const Facts& f);
  static void logRefusal(const Facts& f, const char* bound, const TBXStoreLimits& limits);
  uint32_t randomIndex(uint32_t n) const;

  // Ids come from other nodes: a keyed hash keeps them from choosing buckets.
  using Map = std::unordered_map<TBXOBJID, TBXBaseDirectoryObject*, TBXKeyedIdHash>;
  Map objects;
  std::unordered_set<TBXBaseDirectoryObject*> others;  // the stored objects but node objects
  // The stored objects that count against the limits, what each counts for,
  // and the sums per signer (an entry leaves with its signer's last object)
  // and in all. Every object leaving the map leaves `charges` with it
  // (forgetKindLocked), so the sums are always those of the stored objects.
  std::unordered_map<TBXBaseDirectoryObject*, Charge> charges;
  std::unordered_map<TBXOBJID, Usage, TBXKeyedIdHash> shares;
  Usage peerUsage;
  TBXStoreLimits limits_;
  // When each signer's last refusal was logged.
  std::unordered_map<TBXOBJID, int64_t, TBXKeyedIdHash> refusalsLogged;
  mutable ACE_RW_Thread_Mutex lock;
  std::atomic<uint32_t> changeCounter{0};
  std::atomic<uint64_t> nodeChanges{0};
  NodeBlacklist nodeBlacklist;
  const TBXOBJID localId;
  std::atomic<uint32_t> validNodeCount{0};
  uint32_t nodeCount = 0;
  std::atomic<int64_t> validNodeCountTime{0};
  const TBXClock& clock_;
  RandomIndex random_;
  std::function<void(size_t)> persistHook_;
};

// The router's view of the store: node look-ups, unauthenticated node
// records and the republish scan, with the locking the router expects.
class TBXObjectStoreRouterAdapter : public TBXRouterStore {
 public:
  explicit TBXObjectStoreRouterAdapter(TBXObjectStore& store) : store_(store) {}

  std::optional<NodeInfo> lookupNode(const TBXOBJID& id) override;
  void lookupNodes(const std::vector<TBXOBJID>& ids,
                   const std::function<void(const TBXOBJID&, const NodeInfo&)>& found) override;
  void addUnverifiedNode(const TBXOBJID& id, const TBXIPv4& address) override;
  void republishLocalObjects(const TBXOBJID& localId,
                             const std::function<bool(const TBXOBJID&)>& routesToNewHop) override;
  NodeStamp nodeStamp() const override { return {&store_, store_.getNodeChanges()}; }

 private:
  TBXObjectStore& store_;
};
