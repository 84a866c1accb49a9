// Small helpers for tests that drive simulated overlays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dirobject.h"
#include "simnet.h"

class TBXMessage;

namespace tbxsim {

// Lets only critical records of the process's log through: the debug lines
// of hundreds of simulated nodes would run to megabytes per test and drown
// its output. A test that asserts on a log line captures it (LogCapture sees
// what passes this mask, so such lines are critical ones).
void quietNodeLogs();

// A routed system message of `command` for `target`, made on the network's
// clock.
std::unique_ptr<TBXMessage> systemMessage(SimNetwork& net, uint32_t command,
                                          const TBXOBJID& target);

// What a node's handler saw of one message.
struct Delivery {
  uint32_t node = 0;
  TBXOBJID target;
  TBXOBJID sender;
  uint8_t ttl = 0;
  std::vector<TBXOBJID> objects;  // ids of a directory-objects chunk
  int64_t atMicros = 0;
};

// Records every message of `command` that reaches its target at a node,
// restarted nodes included (copies passing through are not recorded).
void recordDeliveries(SimNetwork& net, uint32_t command, std::vector<Delivery>& into);

// The live nodes that take themselves for the target of id.
std::vector<uint32_t> claimants(SimNetwork& net, const TBXOBJID& id);

// Where the routers send a message for target from node `from`, followed
// hop by hop through every router's next-hop rule: the node that takes
// itself for the target, or nothing when the chain comes back to a node it
// passed (two routers that name each other: only the time-to-live ends such
// a message).
std::optional<uint32_t> routeEnd(SimNetwork& net, uint32_t from, const TBXOBJID& target);

// Whether node `at` holds node `whom` as a valid (alive) node.
bool holdsValid(SimNetwork& net, uint32_t at, uint32_t whom);

// A publishable directory object of that id, signed.
TBXDirectoryObjectPtr signedObject(const TBXOBJID& id, uint64_t version = 1);

}  // namespace tbxsim
