// A simulated day of churn: an overlay of simulated nodes, each running its
// own maintenance cycle, loses a tenth of its nodes every hour (half leaving
// cleanly, half vanishing) and gains as many newcomers. The objects published
// at the start must still be found at the end, every newcomer must join, and
// no live node's routes may name a dead node for longer than the ping and
// scan periods allow. The suite's day runs at 200 nodes, about a minute and
// a quarter of one core; the full-size day of 500 nodes (every node then
// knows nearly every other, and their pings are four frames in five) is
// bench/sim_day_bench, which checks the same rules. TBX_SIM_DAY_NODES sets
// another size here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "scenario.h"
#include "simnet.h"

using namespace tbxsim;

namespace {

TEST(SimulatedDay, ObjectsOutliveTenPercentChurnAnHourAndRoutesForgetTheDead) {
  SimNetwork net(overlayOptions(2029));
  DayPlan plan;
  const char* nodes = std::getenv("TBX_SIM_DAY_NODES");
  plan.nodes = nodes ? static_cast<uint32_t>(std::max(10, std::atoi(nodes))) : 200;
  plan.hours = 24;
  plan.objects = 40;
  const DayReport report = runDay(net, plan);

  std::printf("[ day      ] %u nodes, %u hours: %u left, %u joined; %u of %u fetches of the %u first objects "
              "succeeded; dead nodes stayed in routes at most %lld s (allowed %lld s); %u of %u random ids "
              "claimed by two nodes; frame digest %016llx\n",
              plan.nodes, plan.hours, report.left, report.joined, report.fetched, report.fetches,
              plan.objects, (long long)report.longestDeadInRoutes, (long long)deadHopGraceSeconds(net),
              report.idsClaimedTwice, plan.probeIds, (unsigned long long)net.digest());
  for (const std::string& fault : dayFaults(plan, report)) ADD_FAILURE() << fault;
}

}  // namespace
