// The simulated overlay at scale: how many simulated nodes fit in a
// gigabyte, and how many routed messages the simulator carries per second of
// wall time on one core, for 1,000 and 10,000 nodes. Each message goes from
// a random node to a random id, hop by hop through the nodes' engines,
// encoded, framed and read back as on the wire.
#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "benchutil.h"
#include "message.h"
#include "simhelpers.h"
#include "simnet.h"
#include "syscommands.h"

namespace {

using namespace tbxsim;

using tbxbench::threadCpuSeconds;

// Resident bytes of the process.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_SimulatedOverlay(benchmark::State& state) {
  ACE_LOG_MSG->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  const auto nodes = static_cast<uint32_t>(state.range(0));
  const auto messages = static_cast<uint64_t>(state.range(1));
  constexpr uint64_t kWave = 20000;
  constexpr uint32_t kGet = TBXSERVICE_SYSTEM1_CMD_GET;
  for (auto _ : state) {
    const double before = residentBytes();
    const double setupStart = threadCpuSeconds();
    SimNetwork::Options options;
    options.seed = 2026;
    SimNetwork net(options);
    for (uint32_t i = 0; i < nodes; ++i) net.addNode();
    net.seedRoutingLevels(1);
    const double perNode = (residentBytes() - before) / nodes;
    // Building the nodes and seeding their routes (each new hop runs the
    // store's republish scan, as in a node).
    state.counters["setup_cpu_s"] = threadCpuSeconds() - setupStart;

    uint64_t handled = 0;
    for (uint32_t i = 0; i < nodes; ++i) {
      net.node(i).engine().onSystemCommand(kGet, [&handled](TBXMessage&, bool& isTarget) {
        if (isTarget) ++handled;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    for (uint64_t sent = 0; sent < messages;) {
      for (uint64_t k = 0; k < kWave && sent < messages; ++k, ++sent) {
        const auto from = static_cast<uint32_t>(net.random().below(nodes));
        net.node(from).engine().send(systemMessage(net, kGet, net.random().id()), false);
      }
      net.runUntilIdle();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    state.SetIterationTime(seconds);
    state.counters["nodes_per_GB"] = 1e9 / perNode;
    state.counters["KiB_per_node"] = perNode / 1024;
    // With the links the traffic opened, and the routes it changed.
    state.counters["KiB_per_node_after"] = (residentBytes() - before) / nodes / 1024;
    state.counters["routed_msgs_per_s"] = static_cast<double>(handled) / seconds;
    state.counters["hops_per_msg"] =
        static_cast<double>(net.stats().framesDelivered) / static_cast<double>(handled);
    state.counters["reached_target"] = static_cast<double>(handled) / static_cast<double>(messages);
    state.counters["s_per_million"] = seconds * 1e6 / static_cast<double>(handled);
    state.counters["routed_msgs_per_cpu_s"] = static_cast<double>(handled) / cpuSeconds;
  }
}

BENCHMARK(BM_SimulatedOverlay)
    ->ArgNames({"nodes", "messages"})
    ->Args({1000, 200000})
    ->Args({10000, 1000000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
