/*
 * Tests the routing table, the router built on it and the route list that carries node ids and
 * addresses. FakeStore takes the place of the object store the router calls into: it records the
 * nodes it is told about, marks local objects the router's callback says to republish, and can
 * probe the router during each call. Ids are made by overwriting the leading bytes of the local id
 * L, so the number of bytes an id shares with L decides which levels it may enter.
 * referenceNextHop and expectInvariants spell out the next-hop rule and the placement rules, and
 * the router's answers are checked against them, including on random tables and under concurrent
 * use.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cdr.h"
#include "stream.h"
#include "support/testutil.h"

namespace {

using Cell = std::vector<TBXOBJID>;
// A cell is addressed by (level, column), and an id's column at level l is its byte l, as in
// t.cell(l, x[l]).
constexpr unsigned kLevels = TBXRouteTable::kLevels;
constexpr unsigned kColumns = TBXRouteTable::kColumns;

// The local id begins 10 20 30; the other ids of a test are written by their
// first bytes, and share every later byte with it.
TBXOBJID makeLocal() {
  TBXOBJID id;
  // Byte 3 of L is 0x77 = 119, which is why the dump shows L at level 3 in column 119.
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = 0x77;
  id[0] = 0x10;
  id[1] = 0x20;
  id[2] = 0x30;
  return id;
}
// L is the local id of every router and table in these tests.
const TBXOBJID L = makeLocal();

// Only the listed leading bytes change, so ID({0x10, 0x57, 0x01}) shares exactly one leading byte
// with L and ID({0x90}) shares none.
TBXOBJID ID(std::initializer_list<uint8_t> prefix) {
  TBXOBJID id = L;
  size_t i = 0;
  for (uint8_t b : prefix) id[i++] = b;
  return id;
}

// Each byte is the generator's output truncated to 8 bits, so a fixed seed always gives the same
// ids.
TBXOBJID randomId(std::mt19937& rng) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = uint8_t(rng());
  return id;
}

// An object store as far as the router sees one.
class FakeStore : public TBXRouterStore {
 public:
  // replica0 is the id that republishLocalObjects hands to the router's callback, and republish
  // records whether the router asked for the object to be sent again.
  struct Obj {
    bool local;
    TBXOBJID replica0;
    bool republish = false;
  };

  // Returns the stored NodeInfo, or nullopt when setNode or addUnverifiedNode never created an
  // entry for this id.
  std::optional<NodeInfo> lookupNode(const TBXOBJID& id) override {
    probeRouter();
    std::lock_guard<std::mutex> g(m_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  // Records every call in added_, even for ids that are already stored. The address is written
  // only while the entry is not valid, so a node marked valid keeps its address.
  void addUnverifiedNode(const TBXOBJID& id, const TBXIPv4& address) override {
    probeRouter();
    std::lock_guard<std::mutex> g(m_);
    added_.emplace_back(id, address);
    auto& n = nodes_[id];
    if (!n.valid) n.address = address;
  }
  // Each call counts as one scan. The objects are copied under the lock and the router's callback
  // runs without m_ held, so the callback can run while the store's own mutex is free.
  void republishLocalObjects(
      const TBXOBJID& localId,
      const std::function<bool(const TBXOBJID&)>& routesToNewHop) override {
    probeRouter();
    std::vector<Obj> snapshot;
    {
      std::lock_guard<std::mutex> g(m_);
      ++scans_;
      EXPECT_EQ(localId, L);
      snapshot = objects_;
    }
    for (size_t i = 0; i < snapshot.size(); ++i) {
      // Only local objects are offered to the callback, and an object whose replica0 the callback
      // rejects keeps its previous flag.
      if (snapshot[i].local && routesToNewHop(snapshot[i].replica0)) {
        std::lock_guard<std::mutex> g(m_);
        objects_[i].republish = true;
      }
    }
  }

  // Overwrites both the address and the validity, always with port 4000.
  void setNode(const TBXOBJID& id, uint32_t address, bool valid) {
    std::lock_guard<std::mutex> g(m_);
    nodes_[id] = NodeInfo{TBXIPv4(address, 4000), valid};
  }
  void addObject(bool local, const TBXOBJID& replica0) {
    objects_.push_back(Obj{local, replica0});
  }
  const std::vector<Obj>& objects() const { return objects_; }
  const std::vector<std::pair<TBXOBJID, TBXIPv4>>& added() const { return added_; }
  int scans() const { return scans_; }
  // Every store call then takes the router's read lock, which would hang if
  // the router called the store while holding its lock for writing.
  void watch(const TBXStandardRouter* r) { router_ = r; }

 private:
  // Does nothing until watch has been called.
  void probeRouter() {
    if (router_) router_->getRouteLevel(0, 0);
  }

  std::mutex m_;
  std::map<TBXOBJID, NodeInfo> nodes_;
  std::vector<std::pair<TBXOBJID, TBXIPv4>> added_;
  std::vector<Obj> objects_;
  int scans_ = 0;
  const TBXStandardRouter* router_ = nullptr;
};

// The router is built with 3, which gives cells a capacity of 4 (see
// CapacityFromTheRouterArgument).
struct RouterFixture : ::testing::Test {
  FakeStore store;
  TBXStandardRouter router{L, store, 3};
  // Set in SetUp so that every fixture test checks, on each store call, that the router can still
  // be read.
  void SetUp() override { store.watch(&router); }
  void add(std::initializer_list<TBXOBJID> ids) {
    for (const auto& id : ids) ASSERT_TRUE(router.addHop(id)) << id;
  }
  // Pops the added queue until it returns the null id, so the result lists the ids newest first.
  std::vector<TBXOBJID> drainAdded() {
    std::vector<TBXOBJID> out;
    for (TBXOBJID id = router.getNewlyAdded(); !id.isNull(); id = router.getNewlyAdded())
      out.push_back(id);
    return out;
  }
  // Every cell id appears in, as (level, column).
  std::vector<std::pair<unsigned, unsigned>> cellsOf(const TBXOBJID& id) {
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned l = 0; l < kLevels; ++l)
      for (unsigned c = 0; c < kColumns; ++c) {
        Cell cell = router.getRouteLevel(l, c);
        if (std::find(cell.begin(), cell.end(), id) != cell.end()) out.emplace_back(l, c);
      }
    return out;
  }
};

// The next-hop rule written out step by step over a table's cells, with no
// shortcut, to check the router's faster walk against.
TBXOBJID referenceNextHop(const TBXRouteTable& t, const TBXOBJID& target) {
  // d is the number of leading bytes the target shares with the local id, and col is the target's
  // byte at that level.
  unsigned d = t.sharedPrefixLength(target);
  unsigned col = target[d];
  // Cells are sorted, so front() is the smallest member of the target's own cell.
  if (!t.cell(d, col).empty()) return t.cell(d, col).front();
  bool other = false;
  for (unsigned j = d; j < kLevels; ++j)
    for (unsigned c = 0; c < kColumns; ++c)
      if (!t.cell(j, c).empty() && t.cell(j, c).front() != t.local()) other = true;
  // When no cell from level d down has a front other than the local id, the local node is the
  // target.
  if (!other) return t.local();
  // Worked case with L, A = 10 57 01 and B = 10 20 40: the target 10 60 has d = 1 and its cell (1,
  // 0x60) is empty. The walk from 0x61 wraps round to (1, 0x20) = {L, B}, whose front is L, so the
  // level is given up. The first cells found at levels 2 and 3 also start with L, so the answer is
  // L. With B' = 10 20 05 that cell reads {B', L} instead, and the answer is B'.
  for (unsigned j = d; j < kLevels; ++j) {
    // After the target's byte at level d; from column 0 deeper down.
    const unsigned start = j == d ? col + 1 : 0;
    for (unsigned k = 0; k < kColumns; ++k) {
      const Cell& c = t.cell(j, (start + k) % kColumns);
      if (c.empty()) continue;
      if (c.front() != t.local()) return c.front();
      // The first non-empty cell of a level settles that level: a front equal to the local id
      // sends the search one level deeper.
      break;
    }
  }
  return t.local();
}

// The table's invariants: the local id in its column of every level, cells
// sorted and within capacity, every member placed only where the placement
// rule may put it.
void expectInvariants(const TBXRouteTable& t) {
  for (unsigned l = 0; l < kLevels; ++l) {
    // The local id's own column at level l is its byte L[l].
    const Cell& own = t.cell(l, t.local()[l]);
    EXPECT_NE(std::find(own.begin(), own.end(), t.local()), own.end()) << "level " << l;
    for (unsigned c = 0; c < kColumns; ++c) {
      const Cell& cell = t.cell(l, c);
      EXPECT_LE(cell.size(), t.capacity());
      EXPECT_TRUE(std::is_sorted(cell.begin(), cell.end()));
      // No id appears twice in the same cell.
      EXPECT_EQ(std::adjacent_find(cell.begin(), cell.end()), cell.end());
      for (const TBXOBJID& x : cell) {
        // An id may only sit at levels up to the length of the prefix it shares with the local id.
        EXPECT_LE(l, t.sharedPrefixLength(x));
        EXPECT_EQ(x[l], c);
      }
    }
  }
}

TEST_F(RouterFixture, FreshRouterKnowsOnlyItself) {
  EXPECT_EQ(router.getNbrHops(), 1u);
  EXPECT_FALSE(router.initComplete());
  EXPECT_EQ(router.getLocal(), L);
  // Asking for the local id itself gives the null id, while every other target, including the null
  // id, goes to L.
  EXPECT_TRUE(router.getNextHop(L).isNull());
  std::mt19937 rng(1);
  std::vector<TBXOBJID> targets = {ID({0x10, 0x20, 0x31}), ID({0x05}), ID({0xFF}),
                                   TBXOBJID::Null};
  for (int i = 0; i < 50; ++i) targets.push_back(randomId(rng));
  for (const auto& x : targets) {
    EXPECT_EQ(router.getNextHop(x), L) << x;
    EXPECT_TRUE(router.areWeTarget(x, TBXOBJID::Null)) << x;
  }
  for (unsigned l = 0; l < kLevels; ++l)
    for (unsigned c = 0; c < kColumns; ++c)
      EXPECT_EQ(router.getRouteLevel(l, c), c == L[l] ? Cell{L} : Cell{}) << l << "," << c;
  EXPECT_TRUE(router.getNewlyAdded().isNull());
  EXPECT_TRUE(router.getNewlyDropped().isNull());
}

TEST_F(RouterFixture, AddHopRefusesNullLocalAndKnownIds) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01});
  add({A});
  // Snapshot returns a copied table, so the before and after copies can be compared cell by cell.
  const TBXRouteTable before = router.snapshot();
  EXPECT_FALSE(router.addHop(TBXOBJID::Null));
  EXPECT_FALSE(router.addHop(L));
  EXPECT_FALSE(router.addHop(A));
  EXPECT_EQ(router.getNbrHops(), 2u);
  // Only the accepted addition was queued; the refused calls queued nothing.
  EXPECT_EQ(drainAdded(), std::vector<TBXOBJID>{A});
  const TBXRouteTable after = router.snapshot();
  for (unsigned l = 0; l < kLevels; ++l)
    for (unsigned c = 0; c < kColumns; ++c) EXPECT_EQ(before.cell(l, c), after.cell(l, c));
  EXPECT_FALSE(router.isHopPresent(TBXOBJID::Null));
  EXPECT_FALSE(router.isHopPresent(L));
  EXPECT_TRUE(router.isHopPresent(A));
}

// a, b, c and d all share one byte with L, so each one belongs in (0, 0x10) and in its own column
// at level 1. L sorts first because 10 20 is below 10 80. With capacity 4, the cell keeps L and
// the first three to arrive, and d is left only at (1, 0x83). d is still counted as a hop: 5 = L
// plus four.
TEST_F(RouterFixture, CellCapacityKeepsTheFirstComers) {
  const TBXOBJID a = ID({0x10, 0x80}), b = ID({0x10, 0x81}), c = ID({0x10, 0x82}),
                 d = ID({0x10, 0x83});
  add({a, b, c, d});
  EXPECT_EQ(router.getRouteLevel(0, 0x10), (Cell{L, a, b, c}));
  EXPECT_EQ(cellsOf(d), (std::vector<std::pair<unsigned, unsigned>>{{1, 0x83}}));
  EXPECT_EQ(router.getNbrHops(), 5u);
}

// The worked example: A = 10 57 01, B = 10 20 40 (or B' = 10 20 05), C = 90 00.
TEST_F(RouterFixture, WorkedExample) {
  // C = 90 00 shares no byte with L, so it enters only (0, 0x90). B shares two bytes and appears
  // at levels 0 to 2. B' = 10 20 05 sorts below L (10 20 30) and so becomes the front of L's cells
  // at levels 0 and 1.
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), C = ID({0x90, 0x00});
  struct Scenario {
    const char* name;
    TBXOBJID B;
    std::vector<std::tuple<unsigned, unsigned, Cell>> cells;
    std::vector<std::pair<TBXOBJID, TBXOBJID>> hops;  // target -> next hop
  };
  const TBXOBJID B = ID({0x10, 0x20, 0x40}), B2 = ID({0x10, 0x20, 0x05});
  const Scenario scenarios[] = {
      {"B",
       B,
       {{0, 0x10, {L, B, A}},
        {0, 0x90, {C}},
        {1, 0x20, {L, B}},
        {1, 0x57, {A}},
        {2, 0x30, {L}},
        {2, 0x40, {B}}},
       {{ID({0x90, 0x11}), C},
        {ID({0x10, 0x57, 0x99}), A},
        {ID({0x10, 0x50}), A},
        {ID({0x10, 0x60}), L},
        {ID({0x20, 0x00}), C},
        {ID({0xA0}), L},
        {ID({0x10, 0x20, 0x35}), B},
        {ID({0x10, 0x20, 0x50}), L},
        {ID({0x05}), L}}},
      {"B'",
       B2,
       {{0, 0x10, {B2, L, A}}, {1, 0x20, {B2, L}}, {1, 0x57, {A}}, {2, 0x05, {B2}}},
       {{ID({0x10, 0x60}), B2}, {ID({0xA0}), B2}, {ID({0x10, 0x50}), A}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    router.clear();
    add({A, s.B, C});
    for (const auto& [level, col, cell] : s.cells)
      EXPECT_EQ(router.getRouteLevel(level, col), cell) << level << "," << col;
    // The same answers from the router, from a copy of its table, and from a
    // table built alone without any router or lock.
    TBXRouteTable alone(L, 4);
    for (const auto& id : {A, s.B, C}) alone.place(id);
    const TBXRouteTable copy = router.snapshot();
    // For example, 20 00 has d = 0 and an empty cell (0, 0x20), and the walk from 0x21 reaches (0,
    // 0x90) = {C} first, giving C. 10 20 35 walks from 0x36 to (2, 0x40) = {B}. 10 20 50 wraps
    // round to (2, 0x30) = {L} and goes deeper, where the cells also start with L, so the answer
    // is L.
    for (const auto& [target, hop] : s.hops) {
      EXPECT_EQ(router.getNextHop(target), hop) << target;
      EXPECT_EQ(copy.nextHop(target), hop) << target;
      EXPECT_EQ(alone.nextHop(target), hop) << target;
      // The router is the target exactly when the next hop is L.
      EXPECT_EQ(router.areWeTarget(target, TBXOBJID::Null), hop == L) << target;
    }
    expectInvariants(copy);
  }
}

TEST_F(RouterFixture, NextHopWithAnExcludedHopLeavesTheTableAsItWas) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), B = ID({0x10, 0x20, 0x40}), C = ID({0x90, 0x00});
  add({A, B, C});
  const TBXOBJID target = ID({0x10, 0x57, 0x99});
  // Without A, the target would go to A. Leaving A out gives L, and the two following checks show
  // that A's cells were not changed by the call.
  EXPECT_EQ(router.getNextHop(target, A), L);
  EXPECT_EQ(router.getRouteLevel(0, 0x10), (Cell{L, B, A}));
  EXPECT_EQ(router.getRouteLevel(1, 0x57), Cell{A});
  EXPECT_TRUE(router.areWeTarget(target, A));
  EXPECT_FALSE(router.areWeTarget(target, TBXOBJID::Null));
  // Leaving out an unknown id, or the local id, is the plain rule.
  EXPECT_EQ(router.getNextHop(target, ID({0x10, 0x57, 0x02})), A);
  EXPECT_EQ(router.getNextHop(ID({0x10, 0x60}), L), L);
  // The local id as target still gives null, whatever hop is left out.
  EXPECT_TRUE(router.getNextHop(L, A).isNull());
  EXPECT_TRUE(router.areWeTarget(L, A));
}

TEST_F(RouterFixture, MarkHopAsFailedRefusesLocalNullAndUnknown) {
  add({ID({0x10, 0x57, 0x01})});
  for (bool forget : {false, true}) {
    EXPECT_FALSE(router.markHopAsFailed(L, forget));
    EXPECT_FALSE(router.markHopAsFailed(TBXOBJID::Null, forget));
    EXPECT_FALSE(router.markHopAsFailed(ID({0x33}), forget));
  }
  // The three refusals neither removed a hop nor queued a drop.
  EXPECT_EQ(router.getNbrHops(), 2u);
  EXPECT_TRUE(router.getNewlyDropped().isNull());
  expectInvariants(router.snapshot());
}

TEST_F(RouterFixture, ForgottenHopLeavesCellsAndIsQueuedOnce) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), B = ID({0x10, 0x20, 0x40}), C = ID({0x90, 0x00});
  add({A, B, C});
  // Forgetting removes A from every cell and from the known set. The count 3 is L, B and C.
  EXPECT_TRUE(router.markHopAsFailed(A, true));
  EXPECT_FALSE(router.isHopPresent(A));
  EXPECT_TRUE(cellsOf(A).empty());
  EXPECT_EQ(router.getNbrHops(), 3u);
  EXPECT_EQ(router.getNewlyDropped(), A);
  EXPECT_TRUE(router.getNewlyDropped().isNull());
  // With (1, 0x57) now empty, the target falls back to L.
  EXPECT_EQ(router.getNextHop(ID({0x10, 0x57, 0x99})), L);
  // Failing it again, once re-added and forgotten twice, queues it once.
  add({A});
  EXPECT_TRUE(router.markHopAsFailed(A, true));
  add({A});
  EXPECT_TRUE(router.markHopAsFailed(A, true));
  EXPECT_EQ(router.getNewlyDropped(), A);
  EXPECT_TRUE(router.getNewlyDropped().isNull());
}

// Failing without forgetting takes C out of every cell but keeps it known, so markHopAsOk can put
// it back into exactly the same cells.
TEST_F(RouterFixture, FailedHopComesBackWhenMarkedOk) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), B = ID({0x10, 0x20, 0x40}), C = ID({0x90, 0x00});
  add({A, B, C});
  const auto cellsOfC = cellsOf(C);
  EXPECT_TRUE(router.markHopAsFailed(C, false));
  EXPECT_TRUE(router.isHopPresent(C));
  EXPECT_TRUE(cellsOf(C).empty());
  EXPECT_EQ(router.getNextHop(ID({0x90, 0x11})), L);
  EXPECT_FALSE(router.markHopAsFailed(C, false)) << "no longer in any cell";

  EXPECT_TRUE(router.markHopAsOk(C));
  EXPECT_EQ(cellsOf(C), cellsOfC);
  EXPECT_EQ(router.getNextHop(ID({0x90, 0x11})), C);
  EXPECT_FALSE(router.markHopAsOk(C)) << "already in its cells";
  EXPECT_FALSE(router.markHopAsOk(ID({0x44})));
  // C was queued when added and again when put back: it comes out once, first.
  EXPECT_EQ(drainAdded(), (std::vector<TBXOBJID>{C, B, A}));
}

TEST_F(RouterFixture, NewlyAddedComesOutNewestFirst) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), B = ID({0x10, 0x20, 0x40});
  add({A, B});
  EXPECT_EQ(router.getNewlyAdded(), B);
  EXPECT_EQ(router.getNewlyAdded(), A);
  EXPECT_TRUE(router.getNewlyAdded().isNull());
}

// When the only other hop fails, even without forgetting, it stops being known, and it is not
// queued as dropped.
TEST_F(RouterFixture, OnlyKnownHopFailingWithoutForgetEmptiesTheKnownSet) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01});
  add({A});
  EXPECT_TRUE(router.markHopAsFailed(A, false));
  EXPECT_FALSE(router.isHopPresent(A));
  EXPECT_EQ(router.getNbrHops(), 1u);
  EXPECT_TRUE(router.getNewlyDropped().isNull());
}

// A failed hop's cell is taken by a known node of the same cell only when the
// store holds a valid node object for it.
TEST_F(RouterFixture, FailedHopIsReplacedByAValidNodeOfItsCell) {
  enum class Stored { None, Invalid, Valid };
  for (Stored st : {Stored::None, Stored::Invalid, Stored::Valid}) {
    SCOPED_TRACE(int(st));
    router.clear();
    const TBXOBJID a1 = ID({0x10, 0x57, 0x01}), a2 = ID({0x10, 0x57, 0x02}),
                   a3 = ID({0x10, 0x57, 0x03}), a4 = ID({0x10, 0x57, 0x04}),
                   a5 = ID({0x10, 0x57, 0x05});
    // (0, 0x10) fills with L, a1, a2 and a3, and (1, 0x57) fills with a1 to a4, so a5 is known but
    // placed nowhere.
    add({a1, a2, a3, a4, a5});
    ASSERT_TRUE(cellsOf(a5).empty()) << "both its cells were full";
    if (st != Stored::None) store.setNode(a5, 0x7F000005, st == Stored::Valid);
    drainAdded();

    // The result is true when the failure leaves a place empty, which here happens whenever a5 is
    // missing from the store or stored as invalid.
    const bool hole = router.markHopAsFailed(a1, true);
    EXPECT_EQ(hole, st != Stored::Valid);
    if (st == Stored::Valid) {
      // The valid a5 takes a1's place in both of a1's cells, so a4 stays out of level 0.
      EXPECT_EQ(router.getRouteLevel(1, 0x57), (Cell{a2, a3, a4, a5}));
      EXPECT_EQ(router.getRouteLevel(0, 0x10), (Cell{L, a2, a3, a5}));
      EXPECT_EQ(drainAdded(), std::vector<TBXOBJID>{a5});
    } else {
      EXPECT_TRUE(cellsOf(a5).empty());
      EXPECT_TRUE(drainAdded().empty());
    }
    expectInvariants(router.snapshot());
  }
}

// However often the nodes of one cell are forgotten, come back or are all
// cleared, a failed hop's place goes to a valid known node of its cell left
// out of it while there is one (the nodes in the cell are stored invalid, so
// that only a left-out one can take the place).
TEST_F(RouterFixture, FailedHopsKeepFindingTheKnownNodesOfTheirCellAsTheyComeAndGo) {
  std::vector<TBXOBJID> cellIds;
  for (uint8_t b = 1; b <= 7; ++b) {
    cellIds.push_back(ID({0x10, 0x57, b}));
    // Every id in the cell starts out stored as valid.
    store.setNode(cellIds.back(), 0x7F000000u + b, true);
  }
  const TBXOBJID elsewhere = ID({0x10, 0x58, 0x01});
  store.setNode(elsewhere, 0x7F000010, true);
  auto knownInCell = [&] {
    return size_t(std::count_if(cellIds.begin(), cellIds.end(),
                                [&](const TBXOBJID& id) { return router.isHopPresent(id); }));
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Rounds 0 and 1 add ids that the previous round forgot; round 2 first clears everything,
    // which also forgets elsewhere.
    if (round == 2) router.clear();
    for (const TBXOBJID& id : cellIds) {
      ASSERT_TRUE(router.addHop(id));
    }
    // Known from the first round until the table is cleared.
    EXPECT_EQ(router.addHop(elsewhere), round != 1);
    while (knownInCell() > 0) {
      const Cell cell = router.getRouteLevel(1, 0x57);
      ASSERT_FALSE(cell.empty());
      for (uint8_t b = 1; b <= 7; ++b) {
        const bool placed = std::find(cell.begin(), cell.end(), cellIds[b - 1]) != cell.end();
        // Ids already in the cell are stored invalid and left-out ids valid, so only a left-out
        // node can take the freed place.
        store.setNode(cellIds[b - 1], 0x7F000000u + b, !placed);
      }
      const bool hole = router.markHopAsFailed(cell.front(), true);
      const size_t left = knownInCell();
      // For example, with 7 known and one forgotten, 6 remain, the cell stays full at 4 and no
      // hole is reported. Once 3 remain, the cell holds 3 and the result is true.
      EXPECT_EQ(router.getRouteLevel(1, 0x57).size(), std::min<size_t>(left, 4)) << left;
      EXPECT_EQ(hole, left < 4) << left;
    }
    // The neighbouring cell was never touched.
    EXPECT_EQ(router.getRouteLevel(1, 0x58), Cell{elsewhere});
  }
}

// Each true row has a cell of its own that is still empty: (1, 0x58), (2, 0x31) and (0, 0x42). The
// id 10 57 02 would only join cells that already hold A.
TEST_F(RouterFixture, WillFillHole) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01});
  add({A});
  struct Row {
    TBXOBJID id;
    bool expected;
  };
  const Row rows[] = {
      {L, false},
      {TBXOBJID::Null, false},
      {A, false},                       // known
      {ID({0x10, 0x57, 0x02}), false},  // its cell (1, 0x57) holds A
      {ID({0x10, 0x58}), true},
      {ID({0x10, 0x20, 0x31}), true},
      {ID({0x42}), true},
  };
  for (const Row& r : rows) EXPECT_EQ(router.willFillHole(r.id), r.expected) << r.id;
}

TEST_F(RouterFixture, ClearForgetsEverythingButItself) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), C = ID({0x90, 0x00});
  add({A, C});
  // The dropped queue now holds C, and clear must empty it.
  router.markHopAsFailed(C, true);
  router.setInitComplete(true);
  router.clear();
  EXPECT_FALSE(router.initComplete());
  EXPECT_EQ(router.getNbrHops(), 1u);
  EXPECT_FALSE(router.isHopPresent(A));
  EXPECT_TRUE(router.getNewlyAdded().isNull());
  EXPECT_TRUE(router.getNewlyDropped().isNull());
  EXPECT_EQ(router.getNextHop(ID({0x10, 0x57, 0x99})), L);
  for (unsigned l = 0; l < kLevels; ++l) EXPECT_EQ(router.getRouteLevel(l, L[l]), Cell{L});
  // A is new again after clear.
  EXPECT_TRUE(router.addHop(A));
}

// Adding a hop scans the store once. Only local objects whose replica0 now routes to the new hop
// are marked: 90 42 went to L before and goes to C now.
TEST_F(RouterFixture, NewHopTriggersRepublishOfLocalObjectsRoutedToIt) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), C = ID({0x90, 0x00});
  add({A});
  store.addObject(true, ID({0x90, 0x42}));   // will route to C
  store.addObject(true, ID({0x10, 0x57, 0x09}));  // routes to A
  store.addObject(false, ID({0x90, 0x43}));  // not ours
  const int scans = store.scans();
  add({C});
  EXPECT_EQ(store.scans(), scans + 1);
  EXPECT_TRUE(store.objects()[0].republish);
  EXPECT_FALSE(store.objects()[1].republish);
  EXPECT_FALSE(store.objects()[2].republish);
  // Putting a hop back into its cells scans too; a refused hop does not.
  router.markHopAsFailed(A, false);
  // A is back in its cells, so the object 10 57 09 now routes to it and gets marked.
  EXPECT_TRUE(router.markHopAsOk(A));
  EXPECT_EQ(store.scans(), scans + 2);
  EXPECT_TRUE(store.objects()[1].republish);
  EXPECT_FALSE(router.addHop(A));
  // A known hop is refused by addHopNoCheck as well, without a scan.
  EXPECT_FALSE(router.addHopNoCheck(A, true));
  EXPECT_EQ(store.scans(), scans + 2);
}

// Each level line gives every non-empty cell as its decimal column, its front id and its size in
// parentheses: 16 is 0x10 and (3) counts {L, B, A}. Every known hop except L then gets a backup
// line with address|valid, where 2130706433 is 0x7F000001 and an unstored C shows (0|0). The last
// line counts 4 hops, L included.
TEST_F(RouterFixture, Dump) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01}), B = ID({0x10, 0x20, 0x40}), C = ID({0x90, 0x00});
  add({A, B, C});
  store.setNode(A, 0x7F000001, true);
  store.setNode(B, 0x7F000002, false);
  std::ostringstream out;
  out << std::hex;  // the dump writes decimal numbers whatever the stream's flags
  router.dump(out);
  const std::string l = L.toString();
  const std::string expectedHead =
      "Routing Table for " + l + "\n" +
      "Level 0 16:" + l + " (3)144:" + C.toString() + " (1)\n" +
      "Level 1 32:" + l + " (2)87:" + A.toString() + " (1)\n" +
      "Level 2 48:" + l + " (1)64:" + B.toString() + " (1)\n" +
      "Level 3 119:" + l + " (1)\n" +
      "Backups :\n";
  const std::string text = out.str();
  ASSERT_EQ(text.substr(0, expectedHead.size()), expectedHead);
  const std::string tail = "\nRouter: 4 hops.\n";
  ASSERT_GE(text.size(), expectedHead.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string backups =
      text.substr(expectedHead.size(), text.size() - expectedHead.size() - tail.size());
  size_t total = 0;
  for (const std::string& line : {A.toString() + "(2130706433|1)\n",
                                  B.toString() + "(2130706434|0)\n", C.toString() + "(0|0)\n"}) {
    EXPECT_NE(backups.find(line), std::string::npos) << line;
    total += line.size();
  }
  // The order of the backup lines is not checked, only that exactly these three lines are there.
  EXPECT_EQ(backups.size(), total) << backups;
}

// The router's walk over its occupancy bits gives the rule's answer on tables
// of every fill, for targets near and far from the local id.
TEST(RouteTable, NextHopMatchesTheRuleOnRandomTables) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    // Capacities range from 1 to 4, and about one placed id in five is removed again, so cells are
    // left partly filled.
    TBXRouteTable t(L, 1 + rng() % 4);
    const int nodes = int(rng() % 400);
    for (int i = 0; i < nodes; ++i) {
      TBXOBJID x = randomId(rng);
      unsigned keep = rng() % kLevels;  // share a prefix of random length with L
      for (unsigned b = 0; b < keep; ++b) x[b] = L[b];
      t.place(x);
      if (rng() % 5 == 0) t.remove(x);
    }
    expectInvariants(t);
    for (int k = 0; k < 200; ++k) {
      TBXOBJID target = randomId(rng);
      // keep can reach kLevels, so some targets share every level's byte with L.
      unsigned keep = rng() % (kLevels + 1);
      for (unsigned b = 0; b < keep; ++b) target[b] = L[b];
      ASSERT_EQ(t.nextHop(target), referenceNextHop(t, target)) << target;
    }
  }
}

// Two nodes of one first-level column, each knowing the other, and an id
// whose first byte comes just before that column: both must name the same
// node as its target instead of handing it to each other.
TEST(RouteTable, NodesOfOneColumnAgreeOnTheTargetOfAnIdBeforeIt) {
  TBXOBJID a, b, target;
  ASSERT_TRUE(a.fromString("B23D5E3BB3D8D5672229BBCED8A3352F93B6F405"));
  ASSERT_TRUE(b.fromString("B2F25F0000000000000000000000000000000000"));
  ASSERT_TRUE(target.fromString("AC411195BD2E369E3D2BD7E2A0B7C6E0DBD898BC"));
  // a and b share their first byte, so each table holds the other in the same level-0 column as
  // its own local id.
  TBXRouteTable atA(a, 4), atB(b, 4);
  atA.place(b);
  atB.place(a);
  EXPECT_EQ(atB.nextHop(target), a);
  EXPECT_EQ(atA.nextHop(target), a) << "a keeps it";
  // An id deeper in the column still goes to the node it shares more with.
  TBXOBJID deeper = b;
  // deeper copies b except for byte 5, so it shares more leading bytes with b than with a.
  deeper[5] = 0x01;
  EXPECT_EQ(atA.nextHop(deeper), b);
  EXPECT_EQ(atB.nextHop(deeper), b);
}

TEST(RouteTable, CapacityFromTheRouterArgument) {
  FakeStore store;
  for (uint32_t extra : {0u, 3u, 0xFFFFFFFFu}) {
    TBXStandardRouter r(L, store, extra);
    // The capacity is the argument plus one, so 3 gives 4. 0xFFFFFFFF is kept as it is instead of
    // wrapping to 0.
    EXPECT_EQ(r.snapshot().capacity(), extra == 0xFFFFFFFFu ? extra : extra + 1);
    expectInvariants(r.snapshot());
  }
  EXPECT_EQ(TBXRouteTable(L, 0).capacity(), 1u) << "the local id must always fit";
  // A level or column past the table's range reads as an empty cell.
  EXPECT_TRUE(TBXRouteTable(L, 4).cell(kLevels, 0).empty());
  EXPECT_TRUE(TBXRouteTable(L, 4).cell(0, kColumns).empty());
}

TEST(Router, ConcurrentUseKeepsTheTableWhole) {
  FakeStore store;
  TBXStandardRouter router(L, store, 3);
  std::vector<TBXOBJID> pool;
  std::mt19937 seed(3);
  // Pool ids share 0 to 5 leading bytes with L, and every third one is stored as a valid node, so
  // failures can find replacements.
  for (int i = 0; i < 300; ++i) {
    TBXOBJID x = randomId(seed);
    unsigned keep = seed() % 6;
    for (unsigned b = 0; b < keep; ++b) x[b] = L[b];
    pool.push_back(x);
    if (i % 3 == 0) store.setNode(x, 0x7F000000 + i, true);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int k = 0; k < 3000; ++k) {
        const TBXOBJID& x = pool[rng() % pool.size()];
        switch (rng() % 8) {
          case 0: router.addHop(x); break;
          case 1: router.markHopAsFailed(x, rng() % 2); break;
          case 2: router.markHopAsOk(x); break;
          case 3: router.getNewlyAdded(); break;
          case 4: router.getNewlyDropped(); break;
          case 5: router.getNextHop(pool[rng() % pool.size()], x); break;
          case 6: router.willFillHole(x); break;
          default: {
            TBXOBJID hop = router.getNextHop(x);
            // L is always known, so a non-local target never gets the null id.
            EXPECT_FALSE(hop.isNull());
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const TBXRouteTable t = router.snapshot();
  expectInvariants(t);
  uint32_t known = 0;
  for (const auto& x : pool) {
    if (router.isHopPresent(x)) ++known;
    for (unsigned l = 0; l < kLevels; ++l) {
      const Cell& c = t.cell(l, x[l]);
      // Any id still sitting in a cell after the threads finish must be known.
      if (std::find(c.begin(), c.end(), x) != c.end()) {
        EXPECT_TRUE(router.isHopPresent(x)) << x;
      }
    }
  }
  // The hop count is exactly the known pool ids plus L.
  EXPECT_EQ(router.getNbrHops(), known + 1);
}

// ---------------------------------------------------------------- route list

std::vector<uint8_t> encode(TBXRouteList& list) {
  TBXOutputCDR out;
  TBXStream s(out);
  list.serial(s);
  return out.toVector();
}

TEST(RouteList, WireForm) {
  TBXRouteList list;
  const TBXOBJID A = ID({0x10, 0x57, 0x01});
  list.entries().emplace(A, TBXIPv4(0x7F000001, 0x1234));
  // The encoding is a u32 count, the id's bytes, then the address and the port in little-endian
  // order: 0x1234 is written as 34 12.
  const std::vector<uint8_t> expected =
      tbxtest::unhex("01000000" + A.toString() + "0100007f" + "3412");
  const std::vector<uint8_t> bytes = encode(list);
  EXPECT_EQ(bytes, expected) << tbxtest::hex(bytes);
}

TEST(RouteList, RoundTripAndCounts) {
  for (uint32_t count : {0u, 1u, 2u, 5000u}) {
    SCOPED_TRACE(count);
    TBXRouteList list;
    std::mt19937 rng(count);
    while (list.entries().size() < count)
      list.entries().emplace(randomId(rng), TBXIPv4(rng(), uint16_t(rng())));
    std::vector<uint8_t> bytes = encode(list);
    TBXInputCDR in(bytes.data(), bytes.size());
    TBXStream s(in);
    TBXRouteList back;
    back.serial(s);
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(back.entries(), list.entries());
  }
}

// Decoding a list past 5000 entries throws instead of returning a short list, and leaves the
// target list empty.
TEST(RouteList, MoreThan5000EntriesAreRefused) {
  TBXRouteList list;
  std::mt19937 rng(5001);
  while (list.entries().size() < 5001) list.entries().emplace(randomId(rng), TBXIPv4(1, 2));
  std::vector<uint8_t> bytes = encode(list);
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  TBXRouteList back;
  try {
    back.serial(s);
    FAIL() << "5001 entries accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXStream::serialSTLmap() Map too big !");
  }
  EXPECT_TRUE(back.entries().empty());
}

TEST(RouteList, FirstOfTwoEntriesWithTheSameIdWinsAndShortInputIsHarmless) {
  const TBXOBJID A = ID({0x10, 0x57, 0x01});
  const std::string entryA1 = A.toString() + "0100007f" + "3412";
  // The first entry ends at 30, and the second id runs from 30 to 50, so two padding bytes put its
  // address on a 4-byte boundary at 52.
  const std::string entryA2 = A.toString() + "0000" + "0200007f" + "3412";  // aligned
  std::vector<uint8_t> bytes = tbxtest::unhex("02000000" + entryA1 + entryA2);
  {
    TBXInputCDR in(bytes.data(), bytes.size());
    TBXStream s(in);
    TBXRouteList back;
    back.serial(s);
    EXPECT_TRUE(s.good());
    ASSERT_EQ(back.entries().size(), 1u);
    EXPECT_EQ(back.entries().at(A), TBXIPv4(0x7F000001, 0x1234));
  }
  // Every length short of the full input fails and yields an empty list, including a cut in the
  // middle of the second entry.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TBXInputCDR in(bytes.data(), cut);
    TBXStream s(in);
    TBXRouteList back;
    back.serial(s);
    EXPECT_FALSE(s.good()) << cut;
    EXPECT_TRUE(back.entries().empty()) << "a cut list is refused whole";
  }
}

TEST_F(RouterFixture, RouteListFromStoreAndRouter) {
  const TBXOBJID a = ID({0x10, 0x80}), b = ID({0x10, 0x81}), c = ID({0x10, 0x82}),
                 d = ID({0x10, 0x83}), unstored = ID({0x90});
  // unstored = 90 is placed in (0, 0x90) but never given a store entry.
  add({a, b, c, d, unstored});
  store.setNode(L, 0x7F000009, true);
  store.setNode(a, 0x7F000001, true);
  store.setNode(b, 0x7F000002, false);  // validity is not asked
  store.setNode(c, 0x7F000003, true);
  store.setNode(d, 0x7F000004, true);

  TBXRouteList single;
  // Neither the null id nor an id the store lacks adds an entry.
  single.getFromStore(TBXOBJID::Null, store);
  single.getFromStore(unstored, store);
  EXPECT_TRUE(single.entries().empty());
  single.getFromStore(b, store);
  store.setNode(b, 0x7F0000FF, true);
  single.getFromStore(b, store);
  // A later lookup of the same id does not replace the entry already in the list.
  EXPECT_EQ(single.entries().at(b).address, 0x7F000002u) << "first one kept";

  auto ids = [](const TBXRouteList& list) {
    std::vector<TBXOBJID> out;
    for (const auto& e : list.entries()) out.push_back(e.first);
    std::sort(out.begin(), out.end());
    return out;
  };
  TBXRouteList level0;
  // Only ids stored in the store are taken from the cells of levels up to the given one, so
  // unstored is missing even though it is a hop at level 0.
  level0.getFromRouterAndStore(0, router, store);
  EXPECT_EQ(ids(level0), (std::vector<TBXOBJID>{L, a, b, c})) << "d is only at level 1";
  TBXRouteList level1, beyond;
  level1.getFromRouterAndStore(1, router, store);
  beyond.getFromRouterAndStore(99, router, store);
  EXPECT_EQ(ids(level1), (std::vector<TBXOBJID>{L, a, b, c, d}));
  // A level past the table reads the same as level 1, since no deeper level adds other ids.
  EXPECT_EQ(ids(beyond), ids(level1));
  EXPECT_EQ(level1.entries().at(L).address, 0x7F000009u);
}

// The whole-level and up-to-level readings give what reading every cell
// one by one gives.
TEST_F(RouterFixture, LevelReadingsMatchTheCells) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    TBXOBJID x = randomId(rng);
    const unsigned keep = rng() % 4;
    for (unsigned b = 0; b < keep; ++b) x[b] = L[b];
    router.addHop(x);
    if (rng() % 6 == 0) router.markHopAsFailed(x, true);
  }
  std::vector<TBXOBJID> upTo;
  // l reaches kLevels, where every cell reads empty, so both readings must handle an out-of-range
  // level.
  for (unsigned l = 0; l <= kLevels; ++l) {
    std::vector<TBXOBJID> cells;
    for (unsigned c = 0; c < kColumns; ++c) {
      const Cell cell = router.getRouteLevel(l, c);
      cells.insert(cells.end(), cell.begin(), cell.end());
    }
    // A whole-level reading is every cell's members concatenated in column order, without sorting
    // or removing duplicates.
    EXPECT_EQ(router.getRouteLevel(l), cells) << "level " << l;
    upTo.insert(upTo.end(), cells.begin(), cells.end());
    std::sort(upTo.begin(), upTo.end());
    upTo.erase(std::unique(upTo.begin(), upTo.end()), upTo.end());
    // The up-to reading is the sorted set of distinct ids over levels 0 to l.
    EXPECT_EQ(router.getRouteLevelsUpTo(l), upTo) << "levels up to " << l;
  }
  EXPECT_GT(router.getRouteLevel(0).size(), 50u) << "a table with many cells";
}

TEST_F(RouterFixture, RouteListUpdatesRouterAndStoreWithNewNodesOnly) {
  const TBXOBJID known = ID({0x10, 0x57, 0x01}), fresh = ID({0x33, 0x01});
  add({known});
  TBXRouteList list;
  list.entries().emplace(L, TBXIPv4(0x7F000009, 1));
  list.entries().emplace(known, TBXIPv4(0x7F000001, 1));
  list.entries().emplace(fresh, TBXIPv4(0x7F000002, 2));
  // Entries for L and for an already known hop are skipped. The fresh id becomes a hop, and the
  // store is told about it once, as not yet valid.
  list.updateRouterAndStore(router, store);
  EXPECT_TRUE(router.isHopPresent(fresh));
  EXPECT_EQ(router.getNbrHops(), 3u);
  ASSERT_EQ(store.added().size(), 1u);
  EXPECT_EQ(store.added()[0].first, fresh);
  EXPECT_EQ(store.added()[0].second, TBXIPv4(0x7F000002, 2));
  EXPECT_FALSE(store.lookupNode(fresh)->valid);
}

}  // namespace
