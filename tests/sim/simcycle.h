// The periodic work of simulated nodes, as the maintenance cycle will drive
// it: the join retry, the pings and rejoin requests of the store scan, the
// multicast and nonce time-outs, and the relay upkeep of a BIDIR-mode node.
// Each node runs its own cycle on its own timers, every 20 virtual seconds
// before it has joined and every 40 after, the scan every fourth cycle once
// joined.
#pragma once

#include <cstdint>

#include "simnet.h"

namespace tbxsim {

// One cycle of the node, now.
void maintenanceCycle(SimNode& node);
// Runs the node's cycle now and then on its period, until the node stops.
void startMaintenance(SimNetwork& net, uint32_t index);

}  // namespace tbxsim
