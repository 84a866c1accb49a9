// Building blocks of whole-overlay scenarios: nodes that join through their
// own maintenance cycles, publishing and fetching objects, and what the
// routes look like afterwards. Shared by the scenario tests (small overlays)
// and the simulator benchmarks (large ones).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dirobject.h"
#include "simnet.h"

namespace tbxsim {

// Options for an overlay whose nodes join through their own cycles, frames
// uncompressed; quiets the nodes' logs below critical (thousands of nodes'
// debug lines would drown the figures).
SimNetwork::Options overlayOptions(uint64_t seed);

// The first node of an overlay: joined from the start, its cycle running.
uint32_t addSeedNode(SimNetwork& net);
// A newcomer that knows only the given nodes and joins through them on its
// own maintenance cycle.
uint32_t addJoiningNode(SimNetwork& net, const std::vector<uint32_t>& gateways);

// Runs `every` of virtual time at a time until `done` holds (checked
// between the slices, for conditions too costly to test after each event)
// or `limit` has passed; whether it holds.
bool runUntilChecked(SimNetwork& net, const std::function<bool()>& done, std::chrono::seconds every,
                     std::chrono::seconds limit);

// Whether every live node has joined.
bool allJoined(SimNetwork& net);
// The live nodes.
std::vector<uint32_t> liveNodes(SimNetwork& net);

// Grows the overlay to `total` nodes, `burst` newcomers every `pause`, each
// knowing one live node picked at random, then runs until every live node
// has joined or `limit` of virtual time has passed; whether all joined.
bool growOverlay(SimNetwork& net, uint32_t total, uint32_t burst, std::chrono::seconds pause,
                 std::chrono::seconds limit);

// Node `at` asks for the object of that id (three GETs, answered by the
// first copy on the way) and the network runs until the answer; whether the
// object is in its store then. An object already held counts as fetched.
bool fetch(SimNetwork& net, uint32_t at, const TBXOBJID& id,
           std::chrono::seconds wait = std::chrono::seconds(30));

// Publishes a new signed object from node `at`, which keeps it as its own
// (an object any holder republishes, aging in an hour),
// and runs the network until the copies have settled (`settle` of virtual
// time).
TBXDirectoryObjectPtr publishFrom(SimNetwork& net, uint32_t at,
                                  std::chrono::seconds settle = std::chrono::seconds(5));

// The live nodes that hold a valid copy of the object.
std::vector<uint32_t> holders(SimNetwork& net, const TBXOBJID& id);

// The nodes that node `at` has in the cells of its route table, each once.
std::vector<TBXOBJID> routeHopIds(SimNetwork& net, uint32_t at);
// The dead nodes that node `at` still has in a cell of its route table.
std::vector<TBXOBJID> deadHops(SimNetwork& net, uint32_t at);

// Whether every live node leads each id to the one node that claims it.
bool agreeOnTargets(SimNetwork& net, const std::vector<TBXOBJID>& ids);

// Hops of the route from node `from` to the node that takes itself for the
// target, followed through every router's next-hop choice; nothing when the
// chain loops.
std::optional<uint32_t> routeHops(SimNetwork& net, uint32_t from, const TBXOBJID& target);

// The mean number of hops that ideal prefix routing over this table takes
// to a random target among n nodes with random ids: a message leaves a node
// whenever the target's node differs from it, and each hop fixes one more
// byte of the prefix while another node shares it.
double idealMeanHops(uint64_t n);

// Mean and 99th percentile of a sample.
struct Spread {
  double mean = 0;
  double p99 = 0;
};
Spread spread(std::vector<double> values);

}  // namespace tbxsim

namespace tbxsim {

// A simulated day of churn: an overlay grows through one seed, objects are
// published from random nodes, then every hour a share of the live nodes
// leaves (half of them saying so with GOING_OFFLINE, half vanishing) and as
// many newcomers join through random live nodes. At the end every object is
// asked for from random live nodes.
struct DayPlan {
  uint32_t nodes = 500;
  uint32_t hours = 24;
  double churnPerHour = 0.10;
  uint32_t objects = 40;
  uint32_t askersPerObject = 3;
  uint32_t probeIds = 1000;
  // How often the routes are searched for dead nodes.
  std::chrono::seconds checkEvery{std::chrono::minutes(10)};
  // Called after each hour (its number from 1) with the report so far.
  std::function<void(uint32_t hour, const struct DayReport&)> afterHour;
};

struct DayReport {
  double joinedAfterSeconds = 0;  // virtual, the first growth
  uint32_t left = 0;
  uint32_t joined = 0;
  bool newcomersAllJoined = true;
  uint32_t fetches = 0;
  uint32_t fetched = 0;
  std::vector<TBXOBJID> lost;  // objects no asker got
  // Of `probeIds` random ids, those that two or more joined live nodes take
  // for their own at the end (each routes such an id to itself, so what is
  // published under it at one is not found from the other's side).
  uint32_t idsClaimedTwice = 0;
  // The longest a live node's routes were seen naming a dead node (seconds
  // since it died, at the granularity of checkEvery), and how many checks
  // found any dead node older than `staleAfter`.
  int64_t longestDeadInRoutes = 0;
  uint32_t staleChecks = 0;
  uint64_t events = 0;
};

// How long after a death a joined node's routes may still name the dead
// node: a hop that carried nothing meanwhile goes at the latest when its
// next ping fails, and pings of a valid node are spaced by a fifth of its
// aging, sent from the store scan of every fourth cycle.
int64_t deadHopGraceSeconds(const SimNetwork& net);

DayReport runDay(SimNetwork& net, const DayPlan& plan);

// What a day must show, each broken rule as a line of its own (none when the
// day held): as many left as joined, about the planned churn, every newcomer
// joined, every object fetched by every asker, no id claimed twice, and no
// dead node left in routes past the grace. The suite's day and the
// full-size benchmark check the same rules.
std::vector<std::string> dayFaults(const DayPlan& plan, const DayReport& report);

// Two halves of a grown overlay cut apart (nodes of even index on one side,
// odd on the other), objects published on each side during the cut, then
// the cut healed: whether and when the halves merge, and whether each
// side's objects are fetched from both.
struct PartitionPlan {
  std::chrono::seconds cut{std::chrono::hours(1)};
  uint32_t objectsPerSide = 10;
  // Random ids whose claimants and routes tell whether the halves merged.
  uint32_t ids = 100;
  // How often the merge is checked after the heal, and for how long.
  std::chrono::seconds checkEvery{std::chrono::minutes(2)};
  std::chrono::seconds mergeLimit{std::chrono::hours(2)};
};

struct PartitionReport {
  uint32_t objects = 0;  // on both sides together
  uint32_t fetchedOnOwnSide = 0;  // during the cut
  // Virtual seconds from the heal until the halves merged: every id with one
  // claimant that every live node routes to, and every node with a hop on
  // the other side; -1 when they had not within the limit.
  double mergedAfterSeconds = -1;
  uint32_t idsWithOneClaimant = 0;  // at the end
  uint32_t nodesWithHopAcross = 0;  // at the end
  uint32_t nodes = 0;
  // Each object asked for from a node of each side that held no copy, as
  // soon as the halves merged (or the limit passed); when some were missing
  // then, asked for again once every holder has republished it.
  uint32_t fetchedAtMerge[2] = {0, 0};
  uint32_t fetched[2] = {0, 0};
};

PartitionReport runPartition(SimNetwork& net, const PartitionPlan& plan);

}  // namespace tbxsim
