// Next-hop cost on a full routing table (every cell holding its four ids) and
// on tables as a real overlay fills them (random nodes: deep levels nearly
// empty, which makes the cyclic walk the common case).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "router.h"

namespace {

class NoStore : public TBXRouterStore {
 public:
  std::optional<NodeInfo> lookupNode(const TBXOBJID&) override { return std::nullopt; }
  void addUnverifiedNode(const TBXOBJID&, const TBXIPv4&) override {}
  void republishLocalObjects(const TBXOBJID&,
                             const std::function<bool(const TBXOBJID&)>&) override {}
};

TBXOBJID randomId(std::mt19937& rng) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = uint8_t(rng());
  return id;
}

// An id sharing its first `prefix` bytes with local and differing at the next.
TBXOBJID idNear(const TBXOBJID& local, unsigned prefix, std::mt19937& rng) {
  TBXOBJID id = randomId(rng);
  for (unsigned b = 0; b < prefix && b < TBXOBJID::kSize; ++b) id[b] = local[b];
  if (prefix < TBXOBJID::kSize && id[prefix] == local[prefix]) id[prefix] ^= 0x01;
  return id;
}

struct Setup {
  NoStore store;
  TBXOBJID local;
  std::unique_ptr<TBXStandardRouter> router;
  std::vector<TBXOBJID> targets;  // mixed: random, and near the local id at every depth
  size_t known = 0;
};

// nodes == 0: full table (four ids in every cell of every level).
Setup* makeSetup(int nodes) {
  auto* s = new Setup;
  std::mt19937 rng(42);
  s->local = randomId(rng);
  s->router = std::make_unique<TBXStandardRouter>(s->local, s->store, 3);
  if (nodes == 0) {
    for (unsigned level = 0; level < TBXRouteTable::kLevels; ++level)
      for (unsigned col = 0; col < TBXRouteTable::kColumns; ++col) {
        if (col == s->local[level]) continue;  // filled by the deeper ids
        for (int k = 0; k < 4; ++k) {
          TBXOBJID id = idNear(s->local, level, rng);
          id[level] = uint8_t(col);
          s->router->addHop(id);
        }
      }
  } else {
    for (int i = 0; i < nodes; ++i) s->router->addHop(randomId(rng));
  }
  for (int i = 0; i < 4096; ++i)
    s->targets.push_back(i % 2 ? randomId(rng) : idNear(s->local, rng() % 20, rng));
  s->known = s->router->getNbrHops();
  return s;
}

Setup& setup(int nodes) {
  static Setup* full = makeSetup(0);
  static Setup* n1k = makeSetup(1000);
  static Setup* n100k = makeSetup(100000);
  return nodes == 0 ? *full : nodes == 1000 ? *n1k : *n100k;
}

void BM_GetNextHop(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.router->getNextHop(s.targets[i++ & 4095]));
  }
  state.counters["hops"] = benchmark::Counter(double(s.known), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetNextHop)->Arg(0)->Arg(1000)->Arg(100000)->ThreadRange(1, 8);

// The rule alone on a copy of the table: no lock, no router.
void BM_RouteTableNextHop(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  const TBXRouteTable table = s.router->snapshot();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.nextHop(s.targets[i++ & 4095]));
  }
}
BENCHMARK(BM_RouteTableNextHop)->Arg(0)->Arg(1000)->Arg(100000);

// The excluding form used by the join root test: write lock, take a hop out
// of its cells and put it back.
void BM_GetNextHopExcluding(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)));
  std::vector<TBXOBJID> excluded;
  for (size_t k = 0; k < 4096; ++k) excluded.push_back(s.router->getNextHop(s.targets[k]));
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ & 4095;
    benchmark::DoNotOptimize(s.router->getNextHop(s.targets[k], excluded[k]));
  }
}
BENCHMARK(BM_GetNextHopExcluding)->Arg(0)->Arg(1000);

}  // namespace
