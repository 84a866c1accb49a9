// The maintenance cycle of simulated nodes: the node's real cycle
// (processcycle.h), on its own timers, every 20 virtual seconds before it
// has joined and every 40 after, each pause drawn up to a second longer as
// the cycle's own work makes it. Simulated nodes have no registration
// servers, LAN, data directory or BIDIR switch (nobody counts their accepted
// links); a test sets BIDIR mode itself.
#pragma once

#include <cstdint>

#include "simnet.h"

namespace tbxsim {

// One cycle of the node, now.
void maintenanceCycle(SimNode& node);
// Runs the node's cycle now and then on its period, until the node stops.
void startMaintenance(SimNetwork& net, uint32_t index);

}  // namespace tbxsim
