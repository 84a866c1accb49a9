// Fetching directory objects through the simulated overlay: objects are
// published from one node, then nodes picked at random ask for them (three
// GETs each, answered by the first fresh enough copy on the way and leaving
// copies on the way back). Reports fetches per CPU second of the one
// simulator thread, the share of fetches that succeed, and the virtual time
// a fetch takes over links of 20 ms.
#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "dirobject.h"
#include "engine.h"
#include "objectstore.h"
#include "simhelpers.h"
#include "simnet.h"

namespace {

using namespace tbxsim;

// The simulator is the process's one busy thread: its processor time is
// the cost on one core.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_SimulatedFetch(benchmark::State& state) {
  ACE_LOG_MSG->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  const auto nodes = static_cast<uint32_t>(state.range(0));
  const auto fetches = static_cast<uint32_t>(state.range(1));
  constexpr uint32_t kObjects = 100;
  for (auto _ : state) {
    SimNetwork::Options options;
    options.seed = 2027;
    SimNetwork net(options);
    for (uint32_t i = 0; i < nodes; ++i) net.addNode();
    net.seedRoutingLevels(1);
    std::vector<TBXDirectoryObjectPtr> objects;
    for (uint32_t k = 0; k < kObjects; ++k) {
      objects.push_back(signedObject(net.random().id(), 1));
      net.node(0).engine().publishObject(objects.back().get(), false, TBXOBJID::Null);
    }
    net.runUntilIdle();

    uint64_t found = 0;
    int64_t virtualMicros = 0;
    const double cpuStart = cpuSeconds();
    for (uint32_t k = 0; k < fetches; ++k) {
      const auto from = 1 + static_cast<uint32_t>(net.random().below(nodes - 1));
      const TBXDirectoryObjectPtr& object = objects[net.random().below(kObjects)];
      SimNode& asker = net.node(from);
      if (asker.store().isPresent(object->getObjId())) {
        ++found;
        continue;
      }
      bool done = false;
      const int64_t start = net.clock().micros();
      asker.engine().requestObject(object->getObjId(), 1, 30, [&](bool in) {
        done = true;
        if (in) ++found;
        virtualMicros += net.clock().micros() - start;
      });
      net.runUntil([&] { return done; }, std::chrono::seconds(60));
    }
    const double spent = cpuSeconds() - cpuStart;
    state.SetIterationTime(spent);
    state.counters["fetches_per_cpu_s"] = fetches / spent;
    state.counters["found"] = static_cast<double>(found) / fetches;
    state.counters["virtual_ms_per_fetch"] = static_cast<double>(virtualMicros) / 1000.0 / fetches;
  }
}

BENCHMARK(BM_SimulatedFetch)
    ->ArgNames({"nodes", "fetches"})
    ->Args({1000, 20000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
