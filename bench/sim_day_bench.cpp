// A simulated day of churn at full size: 500 nodes join through one seed,
// 40 objects are published, then each hour 10 % of the nodes leave and as
// many join, for 24 virtual hours; at the end every object is asked for from
// three random live nodes. Prints the share fetched, the longest a dead node
// stayed in a live node's routes, and the processor time the one simulator
// thread took. TBX_SIM_DAY_NODES and TBX_SIM_DAY_HOURS change the size
// (for profiling a shorter day), TBX_SIM_DAY_SEED the overlay drawn. It
// checks the rules of the suite's smaller day (tests/sim/simday_stest.cpp)
// and exits with status 1 when one breaks; TBX_SIM_DAY_SEED=2029 draws the
// overlay that the suite ran at 500 nodes before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchutil.h"
#include "scenario.h"
#include "simnet.h"

namespace {

using namespace tbxsim;
using tbxbench::commandName;
using tbxbench::fromEnvironment;
using tbxbench::threadCpuSeconds;

bool dayBroken = false;

void BM_SimulatedDay(benchmark::State& state) {
  DayPlan plan;
  plan.nodes = static_cast<uint32_t>(state.range(0));
  plan.hours = static_cast<uint32_t>(state.range(1));
  // A day at full size takes long: each hour shows how it goes.
  const double started = threadCpuSeconds();
  double hourStarted = started;
  plan.afterHour = [started, &hourStarted](uint32_t hour, const DayReport& report) {
    const double now = threadCpuSeconds();
    std::fprintf(stderr,
                 "hour %2u: %u left, %u joined, dead nodes in routes at most %lld s, "
                 "%.1f cpu s this hour, %.0f cpu s in all\n",
                 hour, report.left, report.joined, (long long)report.longestDeadInRoutes,
                 now - hourStarted, now - started);
    hourStarted = now;
  };
  for (auto _ : state) {
    SimNetwork net(overlayOptions(static_cast<uint64_t>(fromEnvironment("TBX_SIM_DAY_SEED", 2028))));
    const double cpuStart = threadCpuSeconds();
    const DayReport report = runDay(net, plan);
    const double cpu = threadCpuSeconds() - cpuStart;
    state.SetIterationTime(cpu);
    state.counters["cpu_s"] = cpu;
    state.counters["joined_after_s"] = report.joinedAfterSeconds;
    state.counters["left"] = report.left;
    state.counters["newcomers"] = report.joined;
    state.counters["newcomers_joined"] = report.newcomersAllJoined ? 1 : 0;
    state.counters["fetched_share"] = report.fetches ? double(report.fetched) / report.fetches : 0;
    state.counters["objects_lost"] = static_cast<double>(report.lost.size());
    state.counters["ids_claimed_twice"] = report.idsClaimedTwice;
    state.counters["longest_dead_in_routes_s"] = static_cast<double>(report.longestDeadInRoutes);
    state.counters["dead_hop_grace_s"] = static_cast<double>(deadHopGraceSeconds(net));
    state.counters["stale_checks"] = report.staleChecks;
    state.counters["frames"] = static_cast<double>(report.events);
    // The digest of every frame delivered: equal digests mean the same run,
    // byte for byte, whatever the code's speed.
    std::fprintf(stderr,
                 "day: %u nodes, %u hours, %.0f cpu s (%.1f per simulated hour, %.2f us per frame), "
                 "%u of %u fetches, digest %016llx\n",
                 plan.nodes, plan.hours, cpu, cpu / plan.hours,
                 report.events ? 1e6 * cpu / double(report.events) : 0.0, report.fetched,
                 report.fetches, (unsigned long long)net.digest());
    // Per node and simulated hour: the day's frames over its size (the
    // growth and the publishing count with the first hour).
    const double nodeHours = double(plan.nodes) * plan.hours;
    for (const auto& [command, frames] : net.stats().framesByCommand) {
      std::printf("command %2u %-17s: %10llu frames, %12llu bytes, %8.1f frames per node-hour\n", command,
                  commandName(command), (unsigned long long)frames,
                  (unsigned long long)net.stats().bytesByCommand.at(command), frames / nodeHours);
    }
    std::printf("all frames: %.1f per node-hour\n", report.events / nodeHours);
    // The rules the suite's smaller day checks: a broken one fails the run.
    const std::vector<std::string> faults = dayFaults(plan, report);
    for (const std::string& fault : faults) std::printf("FAILED: %s\n", fault.c_str());
    if (!faults.empty()) {
      dayBroken = true;
      state.SkipWithError("the day broke a rule (FAILED lines above)");
    } else {
      std::printf("day held: every rule of the suite's day holds\n");
    }
  }
}

BENCHMARK(BM_SimulatedDay)
    ->ArgNames({"nodes", "hours"})
    ->Args({fromEnvironment("TBX_SIM_DAY_NODES", 500), fromEnvironment("TBX_SIM_DAY_HOURS", 24)})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return dayBroken ? 1 : 0;
}
