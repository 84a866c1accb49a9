// Prefix routing over the 160-bit id space: which known node a message for an
// id goes to next, and whether this node is itself the target of an id.
#pragma once

#include <ace/RW_Thread_Mutex.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipv4.h"
#include "objid.h"

class TBXStream;

// What the router needs from the node's object store. The store implements it
// (or an adapter over it does); the router holds it by reference, not owned.
// The router never calls it while holding its own lock, and these calls must
// not call back into the router while holding a store or object lock, except
// as republishLocalObjects describes.
class TBXRouterStore {
 public:
  struct NodeInfo {
    TBXIPv4 address;
    bool valid = false;  // the node object's isValid(), read under its lock
  };

  virtual ~TBXRouterStore() = default;

  // The node object the store holds for id, or nothing when it holds none.
  virtual std::optional<NodeInfo> lookupNode(const TBXOBJID& id) = 0;
  // lookupNode for many ids: `found` runs for each id that has a node
  // object, in the order given. A store can answer them together cheaper.
  virtual void lookupNodes(const std::vector<TBXOBJID>& ids,
                           const std::function<void(const TBXOBJID&, const NodeInfo&)>& found) {
    for (const TBXOBJID& id : ids) {
      if (auto node = lookupNode(id)) found(id, *node);
    }
  }

  // Records a node learnt from another node's routing table: creates a node
  // object that is not yet valid, or moves the address of one that is not
  // valid; the address is unauthenticated and never overrides a valid node.
  virtual void addUnverifiedNode(const TBXOBJID& id, const TBXIPv4& address) = 0;

  // The republish scan run when a hop becomes newly known: for every stored
  // object that isLocal(localId), with its replica-0 id r (getObjId(0)), mark
  // it for republishing (setRepublish(true)) when routesToNewHop(r) holds.
  // routesToNewHop takes the router's read lock, so it must be called with
  // neither the store's lock nor any object's lock held.
  virtual void republishLocalObjects(
      const TBXOBJID& localId, const std::function<bool(const TBXOBJID&)>& routesToNewHop) = 0;

  // Which ids have a node object, and their addresses, as of now: two equal
  // stamps with a source mean lookupNodes finds the same in between. A store
  // that cannot tell answers no source, and nothing found in it is kept.
  struct NodeStamp {
    const void* source = nullptr;
    uint64_t changes = 0;
    bool operator==(const NodeStamp& o) const { return source == o.source && changes == o.changes; }
  };
  virtual NodeStamp nodeStamp() const { return {}; }
};

// The route table alone: 20 levels (byte positions) by 256 columns (byte
// values), each cell an ascending set of at most `capacity` ids. No lock and
// no thread: the next-hop choice is a function of the table and the ids.
class TBXRouteTable {
 public:
  static constexpr unsigned kLevels = 20;
  static constexpr unsigned kColumns = 256;
  using Cell = std::vector<TBXOBJID>;  // ascending, smallest first

  // The table holds only the local id, in its column of every level.
  TBXRouteTable(const TBXOBJID& local, uint32_t capacity);

  const TBXOBJID& local() const { return local_; }
  uint32_t capacity() const { return capacity_; }

  // Index of the first byte in which id differs from the local id; 19 when
  // they are equal.
  unsigned sharedPrefixLength(const TBXOBJID& id) const { return sharedPrefixLength(local_, id); }
  // The index of the first byte in which a and b differ; 19 when they differ
  // at most in the last byte.
  static unsigned sharedPrefixLength(const TBXOBJID& a, const TBXOBJID& b);

  // Puts id into cell (r, id[r]) for r = 0..its shared prefix length, where
  // the cell has room; true when it went into at least one cell it was not in.
  bool place(const TBXOBJID& id);
  // Takes id out of the cells place() may have put it in; the number of cells
  // it left. The local id is never taken out.
  unsigned remove(const TBXOBJID& id);
  // Empties every cell, then places the local id again.
  void reset();
  // Counts the changes of the cells: equal counts, equal cells.
  uint64_t version() const { return version_; }

  // The next hop towards target: the smallest id of the exact prefix cell,
  // else the first other node met walking the columns upward (wrapping) after
  // the target's byte at its first differing position, level by level from
  // there; the local id when the first cell met at every level is its own.
  TBXOBJID nextHop(const TBXOBJID& target) const;

  // Cell (level, column); an empty cell outside the table.
  const Cell& cell(unsigned level, unsigned column) const;
  // Appends the ids of every cell of `level`, column by column, each cell
  // smallest first (the local id included); nothing outside the table.
  void appendLevel(unsigned level, std::vector<TBXOBJID>& out) const;

 private:
  // First non-empty column of `level` at or after `column`, wrapping; -1 when
  // the level is empty.
  int firstOccupied(unsigned level, unsigned column) const;
  void setOccupied(unsigned level, unsigned column, bool on);
  // Position of the cell (level, column) among the non-empty cells of its
  // level (how many non-empty columns come before it).
  size_t rank(unsigned level, unsigned column) const;
  // The non-empty cell (level, column), or null.
  const Cell* find(unsigned level, unsigned column) const;

  TBXOBJID local_;
  uint32_t capacity_;
  // Only the non-empty cells are held, per level in column order: a node
  // knows a few hundred others at most, so nearly all 5,120 cells stay
  // empty, and a process may hold thousands of tables.
  std::array<std::vector<Cell>, kLevels> occupied_;
  std::array<std::array<uint64_t, 4>, kLevels> used_;  // one bit per non-empty cell
  uint64_t version_ = 0;
};

// A LIFO of ids without duplicates: pushing a queued id moves it to the top.
class TBXIdStack {
 public:
  void push(const TBXOBJID& id);
  // The most recently pushed id, removed; Null when empty.
  TBXOBJID pop();
  void clear();
  size_t size() const { return order_.size(); }

 private:
  std::deque<TBXOBJID> order_;
  std::unordered_set<TBXOBJID, TBXOBJIDHash> members_;
};

// The node's router: the route table, the set of every accepted node and the
// queues of newly accepted and forgotten nodes, shared by the node's threads
// under one reader/writer lock.
class TBXStandardRouter {
 public:
  // Cells hold extra + 1 ids; the node passes 3.
  TBXStandardRouter(const TBXOBJID& localId, TBXRouterStore& store, uint32_t extra);

  TBXStandardRouter(const TBXStandardRouter&) = delete;
  TBXStandardRouter& operator=(const TBXStandardRouter&) = delete;

  bool initComplete() const { return initComplete_.load(); }
  // Set once the node has joined the overlay.
  void setInitComplete(bool on) { initComplete_.store(on); }
  // Known nodes + 1 (this node).
  uint32_t getNbrHops() const { return knownCount_.load() + 1; }
  TBXOBJID getLocal() const { return local_; }

  // A copy of cell (level, column), smallest first; empty outside the table.
  std::vector<TBXOBJID> getRouteLevel(unsigned level, unsigned column) const;

  // Every cell of one level, as getRouteLevel gives them for columns 0 to
  // 255 one after the other; empty outside the table.
  std::vector<TBXOBJID> getRouteLevel(unsigned level) const;
  // The ids of every cell of levels 0 to `level`, each once, ascending (the
  // local id included); a level beyond the table counts as the deepest.
  std::vector<TBXOBJID> getRouteLevelsUpTo(unsigned level) const;

  // Null for the local id.
  TBXOBJID getNextHop(const TBXOBJID& target) const;
  // As if `exclude` were in no cell; Null for the local id.
  TBXOBJID getNextHop(const TBXOBJID& target, const TBXOBJID& exclude);
  // Whether this node is the target of `target` (exclude Null: nobody left out).
  bool areWeTarget(const TBXOBJID& target, const TBXOBJID& exclude);

  bool isHopPresent(const TBXOBJID& id) const;
  // id is a node not known yet whose own cell is empty.
  bool willFillHole(const TBXOBJID& id) const;

  // false for Null, the local id and known ids.
  bool addHop(const TBXOBJID& id);
  // Places id, accepts it as known and queues it as newly added; then runs the
  // store's republish scan. With placeOnly, only places it. True when id went
  // into a cell or was newly accepted.
  bool addHopNoCheck(const TBXOBJID& id, bool placeOnly);
  // Puts a known hop that was taken out of its cells back; false when unknown.
  bool markHopAsOk(const TBXOBJID& id);
  // Takes id out of its cells (and, with forget, out of the known nodes into
  // the newly-dropped queue), then puts a valid known node of the same cell in
  // its place if there is one. True when a hole is left that the caller must
  // have replaced.
  bool markHopAsFailed(const TBXOBJID& id, bool forget);

  TBXOBJID getNewlyAdded();
  TBXOBJID getNewlyDropped();

  // Back to knowing only this node; the init-complete flag goes false.
  void clear();
  void dump(std::ostream& out) const;

  // A copy of the table, for callers that want to compute without the router
  // (and for inspection).
  TBXRouteTable snapshot() const;

  // The ids of getRouteLevelsUpTo(level) but Null, and those of them that
  // have a node object in `store` with its address, in that order. A node
  // answers others with these often, and each answer looked every id up in
  // the store: the answer is kept, and given again while neither the table
  // nor the store's node objects have changed.
  struct LevelNodes {
    size_t ids = 0;
    std::vector<std::pair<TBXOBJID, TBXIPv4>> found;
  };
  std::shared_ptr<const LevelNodes> getNodesUpTo(unsigned level, TBXRouterStore& store) const;

 private:
  std::vector<TBXOBJID> levelsUpTo(unsigned level, uint64_t& version) const;
  // The store's republish scan for a hop just placed.
  void republishTowards(const TBXOBJID& hop);

  const TBXOBJID local_;
  TBXRouterStore& store_;
  mutable ACE_RW_Thread_Mutex lock_;
  TBXRouteTable table_;
  // Under the write lock: the only changes of known_, which keep the count
  // of known ids per cell (level, column) beside it.
  bool acceptKnown(const TBXOBJID& id);
  void forgetKnown(const TBXOBJID& id);
  void forgetAllKnown();
  uint32_t cellKey(const TBXOBJID& id) const {
    const unsigned d = table_.sharedPrefixLength(id);
    return d * TBXRouteTable::kColumns + id[d];
  }

  std::unordered_set<TBXOBJID, TBXOBJIDHash> known_;
  // How many known ids belong to each cell: a failed hop's replacements are
  // looked for in known_, and the walk ends once all of its cell's are met.
  std::unordered_map<uint32_t, uint32_t> knownPerCell_;
  std::atomic<uint32_t> knownCount_{0};
  struct KeptNodes {
    uint64_t tableVersion = 0;
    TBXRouterStore::NodeStamp stamp;
    std::shared_ptr<const LevelNodes> nodes;
  };
  mutable std::mutex keptLock_;  // taken alone, never around another lock
  mutable std::map<unsigned, KeptNodes> kept_;  // by level, at most kLevels
  TBXIdStack newlyAdded_;
  TBXIdStack newlyDropped_;
  std::atomic<bool> initComplete_{false};
};

// A list of node ids with their endpoints, handed from one node to another to
// share part of a routing table. Keys are unique; the first entry of an id wins.
class TBXRouteList {
 public:
  using Map = std::unordered_map<TBXOBJID, TBXIPv4, TBXOBJIDHash>;

  const Map& entries() const { return entries_; }
  Map& entries() { return entries_; }

  // Adds id with its stored address when the store holds a node object for it
  // (valid or not); nothing for Null or an id already listed.
  void getFromStore(const TBXOBJID& id, TBXRouterStore& store);
  // getFromStore for every id of every cell of levels `level` down to 0, the
  // local id included; a level beyond the table counts as the deepest.
  void getFromRouterAndStore(unsigned level, const TBXStandardRouter& router,
                             TBXRouterStore& store);
  // Each entry the router accepts as a new hop is recorded in the store as a
  // node that is not yet valid; the local id and known ids change nothing.
  void updateRouterAndStore(TBXStandardRouter& router, TBXRouterStore& store) const;

  // u32 count, then per entry 20 id bytes and the endpoint (u32 address, u16
  // port). Reading more than 5000 entries throws runtime_error
  // "TBXStream::serialSTLmap() Map too big !"; a list cut short marks the
  // stream bad and adds nothing.
  TBXStream& serial(TBXStream& s);

 private:
  Map entries_;
};
