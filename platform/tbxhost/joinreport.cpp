/*
 * Tells the user on standard output how the node's joining goes. The constructor records the start
 * time and whether registration servers are configured. started() prints one line naming what the
 * node waits for, and check(), called repeatedly, prints one line when initialisation completes
 * and otherwise at most one progress line per kReportEvery. Once joined_ is set, check() returns
 * at once and prints nothing more.
 */
#include "joinreport.h"

#include <iostream>

#include "acehelper.h"
#include "objectstore.h"
#include "oob.h"
#include "options.h"
#include "router.h"
#include "tamberixnode.h"

namespace {

// Least time between two "still joining" lines; check() may be called far more often than this.
constexpr std::chrono::seconds kReportEvery{60};

// Whole seconds on the steady clock, truncated by duration_cast: 59.9 s since `since` gives 59.
long secondsSince(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// lastSaid_ starts equal to start_, so the first progress line comes no sooner than a minute after
// construction.
TBXJoinReport::TBXJoinReport(TamberixNode& node, size_t given)
    : node_(node),
      given_(given),
      registrationServers_(tbxHasRegistrationServers(node.getOptions())),
      start_(std::chrono::steady_clock::now()),
      lastSaid_(start_) {}

std::string TBXJoinReport::progress() const {
  // A missing store or network counts as 0, so progress can be asked for before either exists.
  const TBXObjectStore* store = node_.getObjectStore();
  const TBXAceHelper* network = node_.getAceHelper();
  return std::to_string(store ? store->getNbrNodes() : 0) + " nodes known, " +
         std::to_string(network ? network->nbrIncomingConnections.load() : 0) + " connections from other nodes";
}

void TBXJoinReport::started() {
  // Already joined at start: print nothing, and setting joined_ keeps check() silent as well.
  if (node_.initComplete()) {
    joined_ = true;
    return;
  }
  const unsigned alone = node_.getOptions().timings.aloneAfterSeconds;
  std::cout << "tbxhost: ";
  if (given_ > 0) {
    std::cout << "joining the overlay through the " << (given_ == 1 ? "node" : "nodes") << " given";
  } else if (registrationServers_) {
    std::cout << "joining: asking the registration servers for nodes to join through";
  } else {
    std::cout << "no node to join through and no registration server: waiting for nodes to join through this "
                 "one; it starts an overlay of its own "
              << alone << " s after its start, once another node has reached it";
  }
  std::cout << std::endl;
}

void TBXJoinReport::check() {
  if (joined_) return;
  const long waited = secondsSince(start_);
  if (node_.initComplete()) {
    joined_ = true;
    const TBXStandardRouter* router = node_.getRouter();
    // Routes are hops minus one, e.g. 4 hops gives 3 nodes; no router gives 0 and the "overlay of
    // its own" line.
    const uint32_t routes = router ? router->getNbrHops() - 1 : 0;
    if (routes > 0) {
      std::cout << "tbxhost: joined the overlay after " << waited << " s (" << routes << " nodes in its routes)"
                << std::endl;
    } else {
      std::cout << "tbxhost: started an overlay of its own after " << waited
                << " s: no join completed, and other nodes reach it" << std::endl;
    }
    return;
  }
  // Throttle: with check() called every 5 s, a line is printed only once 60 s have passed since
  // the last one.
  if (std::chrono::steady_clock::now() - lastSaid_ < kReportEvery) return;
  lastSaid_ = std::chrono::steady_clock::now();
  std::cout << "tbxhost: still joining after " << waited << " s: " << progress();
  // The "alone" hint applies only without registration servers, and the "once reached" remark is
  // added only while no other node has connected in.
  if (!registrationServers_) {
    const TBXAceHelper* network = node_.getAceHelper();
    const bool reached = network && network->nbrIncomingConnections.load() > 0;
    std::cout << "; with no registration server, it starts an overlay of its own at "
              << node_.getOptions().timings.aloneAfterSeconds << " s unless it joins first"
              << (reached ? "" : ", once another node has reached it");
  }
  std::cout << std::endl;
}
