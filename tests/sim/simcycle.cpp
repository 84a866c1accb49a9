#include "simcycle.h"

#include <chrono>
#include <memory>

#include "processcycle.h"

namespace tbxsim {

namespace {

std::shared_ptr<TBXProcessCycle> makeCycle(SimNode& node) {
  TBXProcessCycle::Setup setup;
  setup.engine = &node.engine();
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
  node.callAfter(std::chrono::seconds(pause), [&net, index, cycle] { arm(net, index, cycle); });
}

}  // namespace

void maintenanceCycle(SimNode& node) { makeCycle(node)->runCycle(); }

void startMaintenance(SimNetwork& net, uint32_t index) {
  arm(net, index, makeCycle(net.node(index)));
}

}  // namespace tbxsim
