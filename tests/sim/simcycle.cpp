#include "simcycle.h"

#include <chrono>
#include <memory>

#include "join.h"
#include "liveness.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "systemservice.h"
#include "timings.h"

namespace tbxsim {

namespace {

// Scan state per node: cycles since the last scan.
struct CycleState {
  uint32_t scanCounter = 0;
};

// The scan's look at node objects: pings the due ones, and a live node the
// router lacks where its own cell is empty is asked to route this node's
// HELLO again.
void scan(SimNode& node) {
  TBXEngine& engine = node.engine();
  TBXSystemService& system = engine.systemService();
  system.liveness().pingStep();
  if (!node.router().initComplete()) return;
  for (TBXNodeObjectPtr& object : node.store().getNodeObjects()) {
    object.lock();
    const TBXOBJID id = object->getObjId(0);
    const bool valid = object->isValid();
    object.unlock();
    if (id != node.id() && valid && node.router().willFillHole(id)) system.join().sendRejoin(id);
  }
}

void cycle(SimNode& node, CycleState& state) {
  TBXEngine& engine = node.engine();
  TBXSystemService& system = engine.systemService();
  system.join().joinStep();
  bool scanNow = true;
  if (node.router().initComplete()) {
    scanNow = state.scanCounter++ > 2;
  }
  if (scanNow) {
    state.scanCounter = 0;
    scan(node);
  }
  if (engine.bidirMode()) system.liveness().relayStep();
  system.handleTimeouts();
}

void arm(SimNetwork& net, uint32_t index, std::shared_ptr<CycleState> state) {
  SimNode& node = net.node(index);
  if (!node.alive()) return;
  cycle(node, *state);
  const TBXTimings& t = net.timings();
  const uint32_t seconds = node.router().initComplete() ? t.processCycleSeconds
                                                        : t.processCycleBeforeJoinSeconds;
  node.callAfter(std::chrono::seconds(seconds), [&net, index, state] { arm(net, index, state); });
}

}  // namespace

void maintenanceCycle(SimNode& node) {
  CycleState state;
  cycle(node, state);
}

void startMaintenance(SimNetwork& net, uint32_t index) {
  arm(net, index, std::make_shared<CycleState>());
}

}  // namespace tbxsim
