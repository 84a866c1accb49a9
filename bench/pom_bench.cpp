// Creating and destroying pooled objects beside the free store, at 1 and 8
// threads, in the forms a per-class pool can take:
//   NewDelete      plain new/delete of a class of the same size (the reference);
//   PoolLocked     one slot taken and returned under the pool lock per object;
//   PoolCached     the pool as the object model builds it (per-thread slot cache
//                  in front of the locked free list);
//   BoostSingleton Boost's singleton_pool (one process-wide mutex per size).
// Two patterns: a pair (create, destroy) and a burst (n created, then all
// destroyed): 16 is about a message's chunks, 256 is beyond a thread's cache
// and makes the cached form refill and spill through the lock.
#include <benchmark/benchmark.h>
#include <boost/pool/singleton_pool.hpp>

#include <cstdint>
#include <vector>

#include "pom.h"

namespace {

// A chunk-sized object.
struct Payload {
  uint64_t words[6] = {};
};

class PlainObject : public pomCoreObject {
 public:
  Payload payload;
};

}  // namespace

class BenchPooled : public pomCoreObject {
  POM_DECLARE(BenchPooled)
  Payload payload;
};
POM_IMPLEMENT(BenchPooled, "/bench/pom", pooled)

namespace {

// The same pool without the thread cache: every slot under the lock.
pomClassPool& lockedPool() {
  static pomClassPool* const pool = new pomClassPool("LockedPooled", sizeof(PlainObject), alignof(PlainObject));
  return *pool;
}

class LockedPooled : public pomCoreObject {
 public:
  static void* operator new(std::size_t) {
    void* p;
    lockedPool().takeBatch(&p, 1);
    return p;
  }
  static void operator delete(void* p) { lockedPool().giveBatch(&p, 1); }
  Payload payload;
};

struct BoostTag {};
using BoostPool = boost::singleton_pool<BoostTag, sizeof(PlainObject)>;

class BoostPooled : public pomCoreObject {
 public:
  static void* operator new(std::size_t) {
    void* p = BoostPool::malloc();
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) { BoostPool::free(p); }
  Payload payload;
};

template <class T>
void Pair(benchmark::State& state) {
  for (auto _ : state) {
    T* o = new T;
    benchmark::DoNotOptimize(o);
    delete o;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void Burst(benchmark::State& state) {
  std::vector<T*> objects(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (auto& o : objects) {
      o = new T;
      benchmark::DoNotOptimize(o);
    }
    for (auto* o : objects) delete o;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define POM_PAIR(T, name) \
  BENCHMARK_TEMPLATE(Pair, T)->Name("Pair/" name)->Threads(1)->Threads(8)->UseRealTime()
#define POM_BURST(T, name)                                                                 \
  BENCHMARK_TEMPLATE(Burst, T)->Name("Burst/" name)->Arg(16)->Arg(256)->Threads(1)->Threads(8) \
      ->UseRealTime()

POM_PAIR(PlainObject, "NewDelete");
POM_PAIR(LockedPooled, "PoolLocked");
POM_PAIR(BenchPooled, "PoolCached");
POM_PAIR(BoostPooled, "BoostSingleton");
POM_BURST(PlainObject, "NewDelete");
POM_BURST(LockedPooled, "PoolLocked");
POM_BURST(BenchPooled, "PoolCached");
POM_BURST(BoostPooled, "BoostSingleton");

}  // namespace
