#include "simcycle.h"

#include <chrono>
#include <memory>

#include "processcycle.h"

namespace tbxsim {

namespace {

std::shared_ptr<TBXProcessCycle> makeCycle(SimNode& node) {
  TBXProcessCycle::Setup setup;
  setup.engine = &node.engine();
  setup.system = &node.systemService();
  auto cycle = std::make_shared<TBXProcessCycle>(std::move(setup));
  cycle->start();
  return cycle;
}

// The timer holds the cycle: a killed node's timers go, and the cycle with
// them, before its engine could be used again.
void arm(SimNetwork& net, uint32_t index, std::shared_ptr<TBXProcessCycle> cycle) {
  SimNode& node = net.node(index);
  if (!node.alive()) return;
  const uint32_t pause = cycle->runCycle();
  // A node's cycle also takes the time its work takes, so real cycles drift
  // against the second; exact periods would keep each node on one second
  // modulo the pause for ever (and the store's "due in a second divisible
  // by five" rule would then never, or always, hold for it).
  const auto drift = std::chrono::milliseconds(net.random().below(1000));
  node.callAfter(std::chrono::seconds(pause) + drift, [&net, index, cycle] { arm(net, index, cycle); });
}

}  // namespace

void maintenanceCycle(SimNode& node) { makeCycle(node)->runCycle(); }

void startMaintenance(SimNetwork& net, uint32_t index) {
  arm(net, index, makeCycle(net.node(index)));
}

}  // namespace tbxsim
