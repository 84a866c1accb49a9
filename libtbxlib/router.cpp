#include "router.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <sstream>

#include "stream.h"

namespace {

using ReadGuard = ACE_Read_Guard<ACE_RW_Thread_Mutex>;
using WriteGuard = ACE_Write_Guard<ACE_RW_Thread_Mutex>;

// Levels the text dump shows: the deeper ones hold little but this node.
constexpr unsigned kDumpLevels = 4;

}  // namespace

// ---------------------------------------------------------------- route table

TBXRouteTable::TBXRouteTable(const TBXOBJID& local, uint32_t capacity)
    : local_(local),
      // The local id must fit in every cell whatever the caller asked for.
      capacity_(std::max<uint32_t>(1, capacity)) {
  reset();
}

unsigned TBXRouteTable::sharedPrefixLength(const TBXOBJID& a, const TBXOBJID& b) {
  for (unsigned i = 0; i < kLevels - 1; ++i) {
    if (a[i] != b[i]) return i;
  }
  return kLevels - 1;  // differs at most in the last byte, or equal
}

void TBXRouteTable::setOccupied(unsigned level, unsigned column, bool on) {
  uint64_t bit = uint64_t(1) << (column & 63);
  uint64_t& word = used_[level][column >> 6];
  word = on ? (word | bit) : (word & ~bit);
}

size_t TBXRouteTable::rank(unsigned level, unsigned column) const {
  const auto& words = used_[level];
  const unsigned w = column >> 6;
  size_t before = 0;
  for (unsigned k = 0; k < w; ++k) before += size_t(__builtin_popcountll(words[k]));
  const uint64_t below = (column & 63) == 0 ? 0 : words[w] & (~uint64_t(0) >> (64 - (column & 63)));
  return before + size_t(__builtin_popcountll(below));
}

const TBXRouteTable::Cell* TBXRouteTable::find(unsigned level, unsigned column) const {
  if (((used_[level][column >> 6] >> (column & 63)) & 1) == 0) return nullptr;
  return &occupied_[level][rank(level, column)];
}

int TBXRouteTable::firstOccupied(unsigned level, unsigned column) const {
  const auto& words = used_[level];
  unsigned w = column >> 6;
  uint64_t bits = words[w] & (~uint64_t(0) << (column & 63));
  if (bits) return int(w * 64 + __builtin_ctzll(bits));
  // The other words in order, then the start word again for the columns
  // before `column` (its columns from `column` on are known to be empty).
  for (unsigned k = 1; k <= 4; ++k) {
    unsigned ww = (w + k) & 3;
    if (words[ww]) return int(ww * 64 + __builtin_ctzll(words[ww]));
  }
  return -1;
}

bool TBXRouteTable::place(const TBXOBJID& id) {
  unsigned d = sharedPrefixLength(id);
  bool inserted = false;
  for (unsigned r = 0; r <= d; ++r) {
    std::vector<Cell>& level = occupied_[r];
    if (find(r, id[r]) == nullptr) {
      level.insert(level.begin() + long(rank(r, id[r])), Cell{id});
      setOccupied(r, id[r], true);
      inserted = true;
      continue;
    }
    Cell& c = level[rank(r, id[r])];
    if (c.size() >= capacity_) continue;
    auto at = std::lower_bound(c.begin(), c.end(), id);
    if (at != c.end() && *at == id) continue;
    c.insert(at, id);
    inserted = true;
  }
  if (inserted) ++version_;
  return inserted;
}

unsigned TBXRouteTable::remove(const TBXOBJID& id) {
  if (id == local_) return 0;
  unsigned d = sharedPrefixLength(id);
  unsigned removed = 0;
  for (unsigned r = 0; r <= d; ++r) {
    if (find(r, id[r]) == nullptr) continue;
    const size_t position = rank(r, id[r]);
    Cell& c = occupied_[r][position];
    auto at = std::lower_bound(c.begin(), c.end(), id);
    if (at == c.end() || *at != id) continue;
    c.erase(at);
    if (c.empty()) {
      occupied_[r].erase(occupied_[r].begin() + long(position));
      setOccupied(r, id[r], false);
    }
    ++removed;
  }
  if (removed) ++version_;
  return removed;
}

void TBXRouteTable::reset() {
  ++version_;
  for (auto& level : occupied_) level.clear();
  for (auto& level : used_) level.fill(0);
  place(local_);
}

TBXOBJID TBXRouteTable::nextHop(const TBXOBJID& target) const {
  const unsigned d = sharedPrefixLength(target);
  const unsigned t = target[d];
  if (const Cell* exact = find(d, t)) return exact->front();
  // Cyclic successor: the first column after the target's byte at level d.
  // Every id of that column lies after the target, so deeper levels walk it
  // from column 0, towards its smallest id: every node of the column then
  // names the same one. (Walking deeper levels from the target's byte again
  // sent two nodes of one column to each other for ever.) Looking first
  // whether any cell of these levels holds another node would not change
  // the answer, so it is skipped.
  for (unsigned j = d; j < kLevels; ++j) {
    const unsigned start = j == d ? (t + 1) % kColumns : 0;
    int c = firstOccupied(j, start);
    if (c < 0) continue;  // cannot happen: the local id is in every level
    const TBXOBJID& first = occupied_[j][rank(j, unsigned(c))].front();
    if (first != local_) return first;
  }
  return local_;
}

const TBXRouteTable::Cell& TBXRouteTable::cell(unsigned level, unsigned column) const {
  static const Cell kEmpty;
  if (level >= kLevels || column >= kColumns) return kEmpty;
  const Cell* held = find(level, column);
  return held != nullptr ? *held : kEmpty;
}

void TBXRouteTable::appendLevel(unsigned level, std::vector<TBXOBJID>& out) const {
  if (level >= kLevels) return;
  for (const Cell& c : occupied_[level]) out.insert(out.end(), c.begin(), c.end());
}

// ------------------------------------------------------------------ id stack

void TBXIdStack::push(const TBXOBJID& id) {
  if (!members_.insert(id).second) {
    order_.erase(std::find(order_.begin(), order_.end(), id));
  }
  order_.push_back(id);
}

TBXOBJID TBXIdStack::pop() {
  if (order_.empty()) return TBXOBJID::Null;
  TBXOBJID id = order_.back();
  order_.pop_back();
  members_.erase(id);
  return id;
}

void TBXIdStack::clear() {
  order_.clear();
  members_.clear();
}

// -------------------------------------------------------------------- router

namespace {

uint32_t cellCapacity(uint32_t extra) {
  return extra == std::numeric_limits<uint32_t>::max() ? extra : extra + 1;
}

}  // namespace

TBXStandardRouter::TBXStandardRouter(const TBXOBJID& localId, TBXRouterStore& store,
                                     uint32_t extra)
    : local_(localId), store_(store), table_(localId, cellCapacity(extra)) {
  clear();
}

std::vector<TBXOBJID> TBXStandardRouter::getRouteLevel(unsigned level, unsigned column) const {
  ReadGuard g(lock_);
  if (!g.locked()) return {};
  return table_.cell(level, column);
}

std::vector<TBXOBJID> TBXStandardRouter::getRouteLevel(unsigned level) const {
  std::vector<TBXOBJID> ids;
  ReadGuard g(lock_);
  if (g.locked()) table_.appendLevel(level, ids);
  return ids;
}

std::vector<TBXOBJID> TBXStandardRouter::getRouteLevelsUpTo(unsigned level) const {
  uint64_t version = 0;
  return levelsUpTo(level, version);
}

std::vector<TBXOBJID> TBXStandardRouter::levelsUpTo(unsigned level, uint64_t& version) const {
  std::vector<TBXOBJID> ids;
  {
    ReadGuard g(lock_);
    if (!g.locked()) return ids;
    version = table_.version();
    for (unsigned l = 0; l <= std::min(level, TBXRouteTable::kLevels - 1); ++l) {
      table_.appendLevel(l, ids);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::shared_ptr<const TBXStandardRouter::LevelNodes> TBXStandardRouter::getNodesUpTo(
    unsigned level, TBXRouterStore& store) const {
  const unsigned key = std::min(level, TBXRouteTable::kLevels - 1);  // deeper reads the same
  // The stamp is taken before the table and the store are read: a change
  // made meanwhile leaves the kept answer with an older stamp than the
  // store's, so the next call reads again.
  const TBXRouterStore::NodeStamp stamp = store.nodeStamp();
  {
    std::lock_guard<std::mutex> held(keptLock_);
    auto it = kept_.find(key);
    if (stamp.source != nullptr && it != kept_.end() && it->second.stamp == stamp) {
      ReadGuard g(lock_);
      if (g.locked() && table_.version() == it->second.tableVersion) return it->second.nodes;
    }
  }
  uint64_t version = 0;
  std::vector<TBXOBJID> ids = levelsUpTo(key, version);
  ids.erase(std::remove_if(ids.begin(), ids.end(), [](const TBXOBJID& id) { return id.isNull(); }),
            ids.end());
  auto nodes = std::make_shared<LevelNodes>();
  nodes->ids = ids.size();
  store.lookupNodes(ids, [&nodes](const TBXOBJID& id, const TBXRouterStore::NodeInfo& node) {
    nodes->found.emplace_back(id, node.address);
  });
  if (stamp.source != nullptr) {
    std::lock_guard<std::mutex> held(keptLock_);
    kept_[key] = KeptNodes{version, stamp, nodes};
  }
  return nodes;
}

TBXOBJID TBXStandardRouter::getNextHop(const TBXOBJID& target) const {
  if (target == local_) return TBXOBJID::Null;
  ReadGuard g(lock_);
  if (!g.locked()) return TBXOBJID::Null;
  return table_.nextHop(target);
}

TBXOBJID TBXStandardRouter::getNextHop(const TBXOBJID& target, const TBXOBJID& exclude) {
  if (target == local_) return TBXOBJID::Null;
  WriteGuard g(lock_);
  if (!g.locked()) return TBXOBJID::Null;
  unsigned removed = known_.count(exclude) ? table_.remove(exclude) : 0;
  TBXOBJID hop = table_.nextHop(target);
  if (removed) table_.place(exclude);
  return hop;
}

bool TBXStandardRouter::areWeTarget(const TBXOBJID& target, const TBXOBJID& exclude) {
  if (target == local_) return true;
  TBXOBJID hop = exclude.isNull() ? getNextHop(target) : getNextHop(target, exclude);
  return hop == local_;
}

bool TBXStandardRouter::isHopPresent(const TBXOBJID& id) const {
  if (id.isNull() || id == local_) return false;
  ReadGuard g(lock_);
  if (!g.locked()) return false;
  return known_.count(id) != 0;
}

bool TBXStandardRouter::willFillHole(const TBXOBJID& id) const {
  // Null names no node, so it fills nothing.
  if (id.isNull() || id == local_) return false;
  ReadGuard g(lock_);
  if (!g.locked() || known_.count(id)) return false;
  unsigned d = table_.sharedPrefixLength(id);
  return table_.cell(d, id[d]).empty();
}

bool TBXStandardRouter::addHop(const TBXOBJID& id) {
  if (id.isNull() || id == local_ || isHopPresent(id)) return false;
  return addHopNoCheck(id, false);
}

bool TBXStandardRouter::addHopNoCheck(const TBXOBJID& id, bool placeOnly) {
  if (id.isNull()) return false;
  {
    WriteGuard g(lock_);
    if (!g.locked()) return false;
    bool placed = table_.place(id);
    if (placeOnly || id == local_) return placed;
    bool accepted = acceptKnown(id);
    if (!accepted && !placed) return false;
    newlyAdded_.push(id);
  }
  republishTowards(id);
  return true;
}

void TBXStandardRouter::republishTowards(const TBXOBJID& hop) {
  // Objects this node originates whose first replica now routes to the new
  // hop must reach it: outside the router's lock, as the store takes its own.
  store_.republishLocalObjects(local_,
                               [this, &hop](const TBXOBJID& r) { return getNextHop(r) == hop; });
}

bool TBXStandardRouter::markHopAsOk(const TBXOBJID& id) {
  // What addHopNoCheck does for a known id, under one lock: every message a
  // known hop sends comes here, and nearly always finds it in place already.
  if (id.isNull() || id == local_) return false;
  {
    WriteGuard g(lock_);
    if (!g.locked() || known_.count(id) == 0 || !table_.place(id)) return false;
    newlyAdded_.push(id);
  }
  republishTowards(id);
  return true;
}

bool TBXStandardRouter::markHopAsFailed(const TBXOBJID& id, bool forget) {
  if (id == local_ || id.isNull()) return false;
  const unsigned d = table_.sharedPrefixLength(id);
  bool removed = false;
  {
    WriteGuard g(lock_);
    if (!g.locked()) return true;
    if (known_.count(id)) {
      removed = table_.remove(id) > 0;
      if (forget) {
        forgetKnown(id);
        newlyDropped_.push(id);
      }
    }
  }
  // Known nodes that belong to the failed node's cell (d, id[d]), in the
  // order known_ gives them.
  std::vector<TBXOBJID> sameCell;
  {
    ReadGuard g(lock_);
    if (!g.locked()) return true;
    auto counted = knownPerCell_.find(cellKey(id));
    size_t inCell = counted == knownPerCell_.end() ? 0 : counted->second;
    if (inCell != 0 && known_.count(id) != 0) --inCell;
    for (auto it = known_.begin(); sameCell.size() < inCell && it != known_.end(); ++it) {
      const TBXOBJID& x = *it;
      if (x != id && table_.sharedPrefixLength(x) >= d && x[d] == id[d]) sameCell.push_back(x);
    }
  }
  // The store is asked with no router lock held.
  for (const TBXOBJID& x : sameCell) {
    auto node = store_.lookupNode(x);
    if (node && node->valid) {
      addHopNoCheck(x, false);
      return false;
    }
  }
  {
    WriteGuard g(lock_);
    if (!g.locked()) return true;
    if (known_.size() == 1 && known_.count(id)) {
      // Another thread may have put it back meanwhile: a cell never holds
      // an id that is not known.
      table_.remove(id);
      forgetAllKnown();
    }
  }
  return removed;
}

bool TBXStandardRouter::acceptKnown(const TBXOBJID& id) {
  if (!known_.insert(id).second) return false;
  ++knownPerCell_[cellKey(id)];
  knownCount_ = uint32_t(known_.size());
  return true;
}

void TBXStandardRouter::forgetKnown(const TBXOBJID& id) {
  if (known_.erase(id) == 0) return;
  auto counted = knownPerCell_.find(cellKey(id));
  if (counted != knownPerCell_.end() && --counted->second == 0) knownPerCell_.erase(counted);
  knownCount_ = uint32_t(known_.size());
}

void TBXStandardRouter::forgetAllKnown() {
  known_.clear();
  knownPerCell_.clear();
  knownCount_ = 0;
}

TBXOBJID TBXStandardRouter::getNewlyAdded() {
  WriteGuard g(lock_);
  if (!g.locked()) return TBXOBJID::Null;
  return newlyAdded_.pop();
}

TBXOBJID TBXStandardRouter::getNewlyDropped() {
  WriteGuard g(lock_);
  if (!g.locked()) return TBXOBJID::Null;
  return newlyDropped_.pop();
}

void TBXStandardRouter::clear() {
  initComplete_ = false;
  WriteGuard g(lock_);
  if (!g.locked()) return;
  // reset() puts the local id back into its column of every level.
  table_.reset();
  forgetAllKnown();
  newlyAdded_.clear();
  newlyDropped_.clear();
}

void TBXStandardRouter::dump(std::ostream& out) const {
  std::ostringstream text;
  std::vector<TBXOBJID> known;
  {
    ReadGuard g(lock_);
    if (!g.locked()) return;
    text << "Routing Table for " << local_ << "\n";
    for (unsigned level = 0; level < kDumpLevels; ++level) {
      text << "Level " << level << " ";
      for (unsigned col = 0; col < TBXRouteTable::kColumns; ++col) {
        const auto& c = table_.cell(level, col);
        if (!c.empty()) text << col << ":" << c.front() << " " << "(" << c.size() << ")";
      }
      text << "\n";
    }
    known.assign(known_.begin(), known_.end());
  }
  // The store is asked after the router's lock is released: the two locks
  // never nest.
  text << "Backups :\n";
  for (const TBXOBJID& id : known) {
    auto node = store_.lookupNode(id);
    text << id << "(" << (node ? node->address.address : 0u) << "|"
         << (node && node->valid ? 1 : 0) << ")\n";
  }
  text << "\nRouter: " << getNbrHops() << " hops.\n";
  out << text.str();
}

TBXRouteTable TBXStandardRouter::snapshot() const {
  ReadGuard g(lock_);
  if (!g.locked()) return TBXRouteTable(local_, table_.capacity());
  return table_;
}

// ---------------------------------------------------------------- route list

void TBXRouteList::getFromStore(const TBXOBJID& id, TBXRouterStore& store) {
  if (id.isNull() || entries_.count(id)) return;
  if (auto node = store.lookupNode(id)) entries_.emplace(id, node->address);
}

void TBXRouteList::getFromRouterAndStore(unsigned level, const TBXStandardRouter& router,
                                         TBXRouterStore& store) {
  if (entries_.empty()) {
    // The usual case, a fresh list: what the router kept serves, added in the
    // order and with the room the look-ups below would give.
    const auto nodes = router.getNodesUpTo(level, store);
    entries_.reserve(nodes->ids);
    for (const auto& [id, address] : nodes->found) entries_.emplace(id, address);
    return;
  }
  // One pass under each lock: a node answers with its whole table here,
  // often, and asking cell by cell and id by id cost more than the rest.
  std::vector<TBXOBJID> ids = router.getRouteLevelsUpTo(level);
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [this](const TBXOBJID& id) { return id.isNull() || entries_.count(id); }),
            ids.end());
  entries_.reserve(entries_.size() + ids.size());
  store.lookupNodes(ids, [this](const TBXOBJID& id, const TBXRouterStore::NodeInfo& node) {
    entries_.emplace(id, node.address);
  });
}

void TBXRouteList::updateRouterAndStore(TBXStandardRouter& router, TBXRouterStore& store) const {
  for (const auto& [id, address] : entries_) {
    if (router.addHop(id)) store.addUnverifiedNode(id, address);
  }
}

TBXStream& TBXRouteList::serial(TBXStream& s) {
  if (s.isWriting()) return s.serialSTLmap(entries_);
  // A list cut short would leave a half-read entry behind: keep nothing of it.
  Map read;
  s.serialSTLmap(read);
  if (s.good()) entries_.insert(read.begin(), read.end());
  return s;
}
