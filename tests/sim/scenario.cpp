#include "scenario.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cmath>

#include "dirobjects.h"
#include "engine.h"
#include "keypool.h"
#include "objectstore.h"
#include "random.h"
#include "router.h"
#include "simcycle.h"
#include "simhelpers.h"
#include "nodeobject.h"
#include "processcycle.h"
#include "liveness.h"
#include "systemservice.h"
#include "timings.h"

#include <unordered_map>

namespace tbxsim {

SimNetwork::Options overlayOptions(uint64_t seed) {
  quietNodeLogs();
  SimNetwork::Options o;
  o.seed = seed;
  o.joined = false;
  o.compressFrames = false;
  return o;
}

uint32_t addSeedNode(SimNetwork& net) {
  const uint32_t i = net.addNode();
  net.node(i).engine().setJoined();
  startMaintenance(net, i);
  return i;
}

uint32_t addJoiningNode(SimNetwork& net, const std::vector<uint32_t>& gateways) {
  const std::string text = net.nodeText(gateways);
  const uint32_t i = net.addNode();
  net.node(i).engine().addNodeText(text);
  startMaintenance(net, i);
  return i;
}

bool runUntilChecked(SimNetwork& net, const std::function<bool()>& done, std::chrono::seconds every,
                     std::chrono::seconds limit) {
  for (std::chrono::seconds ran{0}; !done(); ran += every) {
    if (ran >= limit) return false;
    net.runFor(every);
  }
  return true;
}

bool allJoined(SimNetwork& net) {
  for (uint32_t i = 0; i < net.size(); ++i) {
    if (net.node(i).alive() && !net.node(i).router().initComplete()) return false;
  }
  return true;
}

std::vector<uint32_t> liveNodes(SimNetwork& net) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < net.size(); ++i) {
    if (net.node(i).alive()) out.push_back(i);
  }
  return out;
}

bool growOverlay(SimNetwork& net, uint32_t total, uint32_t burst, std::chrono::seconds pause,
                 std::chrono::seconds limit) {
  while (net.size() < total) {
    const std::vector<uint32_t> live = liveNodes(net);
    for (uint32_t k = 0; k < burst && net.size() < total; ++k) {
      addJoiningNode(net, {live[net.random().below(live.size())]});
    }
    net.runFor(pause);
  }
  return net.runUntil([&net] { return allJoined(net); }, limit);
}

bool fetch(SimNetwork& net, uint32_t at, const TBXOBJID& id, std::chrono::seconds wait) {
  SimNode& node = net.node(at);
  if (node.store().isPresent(id)) return true;
  bool done = false;
  bool found = false;
  node.engine().requestObject(id, 1, static_cast<uint32_t>(wait.count()), [&](bool in) {
    done = true;
    found = in;
  });
  net.runUntil([&done] { return done; }, wait + std::chrono::seconds(1));
  // The wait may outlive this call only when the node died meanwhile; its
  // engine ended the wait then.
  return found && node.alive() && node.store().isPresent(id);
}

TBXDirectoryObjectPtr publishFrom(SimNetwork& net, uint32_t at, std::chrono::seconds settle) {
  // An object that every holder republishes, not only its origin, so that
  // its copies find the nodes that take over its replica ids.
  auto object = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject);
  object->setObjId(net.random().id());
  object->setVersion(1);
  object->setPublishable(true);
  object->setFlags(DOFLAG_PERSISTENT);
  object->sign(signingKey());
  // As a service publishes: the origin keeps its object, marked for its
  // next store scan, which republishes it from then on while it lives.
  object->setClock(net.clock());
  object->setLocal(true);
  object->setRepublish(true);
  net.node(at).store().add(object.get());
  net.node(at).engine().publishObject(object.get(), false, TBXOBJID::Null);
  net.runFor(settle);
  return object;
}

std::vector<uint32_t> holders(SimNetwork& net, const TBXOBJID& id) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < net.size(); ++i) {
    if (!net.node(i).alive()) continue;
    TBXDirectoryObjectPtr copy = net.node(i).store().get(id);
    if (!copy) continue;
    copy.lock();
    const bool valid = copy->isValid();
    copy.unlock();
    if (valid) out.push_back(i);
  }
  return out;
}

std::vector<TBXOBJID> routeHopIds(SimNetwork& net, uint32_t at) {
  // Every cell of every level, each id once and in order.
  std::vector<TBXOBJID> out = net.node(at).router().getRouteLevelsUpTo(TBXRouteTable::kLevels - 1);
  out.erase(std::remove(out.begin(), out.end(), net.node(at).id()), out.end());
  return out;
}

std::vector<TBXOBJID> deadHops(SimNetwork& net, uint32_t at) {
  std::vector<TBXOBJID> out;
  for (const TBXOBJID& id : routeHopIds(net, at)) {
    const std::optional<uint32_t> who = net.find(id);
    if (who && !net.node(*who).alive()) out.push_back(id);
  }
  return out;
}

bool agreeOnTargets(SimNetwork& net, const std::vector<TBXOBJID>& ids) {
  const std::vector<uint32_t> live = liveNodes(net);
  for (const TBXOBJID& id : ids) {
    const std::vector<uint32_t> claim = claimants(net, id);
    if (claim.size() != 1) return false;
    for (uint32_t from : live) {
      const auto end = routeEnd(net, from, id);
      if (!end || *end != claim[0]) return false;
    }
  }
  return true;
}

std::optional<uint32_t> routeHops(SimNetwork& net, uint32_t from, const TBXOBJID& target) {
  uint32_t at = from;
  for (uint32_t hops = 0; hops <= net.size(); ++hops) {
    TBXStandardRouter& router = net.node(at).router();
    if (router.areWeTarget(target, TBXOBJID::Null)) return hops;
    const std::optional<uint32_t> next = net.find(router.getNextHop(target));
    if (!next) return std::nullopt;
    at = *next;
  }
  return std::nullopt;
}

namespace {

unsigned sharedBytes(const TBXOBJID& a, const TBXOBJID& b) {
  unsigned n = 0;
  while (n < 20 && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

double idealMeanHops(uint64_t n) {
  // Drawn, not summed in closed form: the responsible node depends on where
  // the ids fall. Ids in order; the target's node is the first at or after
  // the target (wrapping) among those sharing the longest prefix with it.
  TBXRandom random(0x1D1EA1);
  constexpr int kTrials = 20000;
  std::vector<TBXOBJID> ids(n);
  for (auto& id : ids) id = random.id();
  std::sort(ids.begin(), ids.end());
  uint64_t hops = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const TBXOBJID target = random.id();
    auto at = std::lower_bound(ids.begin(), ids.end(), target);
    // The nodes sharing the most bytes with the target sit next to it.
    unsigned deepest = 0;
    if (at != ids.end()) deepest = sharedBytes(*at, target);
    if (at != ids.begin()) deepest = std::max(deepest, sharedBytes(*std::prev(at), target));
    // The group of that prefix, and its first node at or after the target.
    auto sameGroup = [&](const TBXOBJID& id) { return sharedBytes(id, target) >= deepest; };
    auto first = at;
    while (first != ids.begin() && sameGroup(*std::prev(first))) --first;
    auto last = at;
    while (last != ids.end() && sameGroup(*last)) ++last;
    const TBXOBJID owner = at != last ? *at : *first;
    // From a random node: each hop reaches a node sharing one more byte
    // while one exists, then the owner.
    TBXOBJID x = ids[random.below(n)];
    while (x != owner) {
      ++hops;
      const unsigned p = sharedBytes(x, target);
      if (p >= deepest) break;  // the owner is in x's own cell walk
      // The nodes sharing p + 1 bytes with the target form one run in order.
      TBXOBJID lo = target, hi = target;
      for (unsigned k = p + 1; k < 20; ++k) {
        lo[k] = 0;
        hi[k] = 0xFF;
      }
      auto from = std::lower_bound(ids.begin(), ids.end(), lo);
      auto to = std::upper_bound(ids.begin(), ids.end(), hi);
      x = from == to ? owner : *(from + random.below(to - from));
    }
  }
  return double(hops) / kTrials;
}

Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / values.size();
  s.p99 = values[std::min(values.size() - 1, size_t(std::ceil(values.size() * 0.99)) - 1)];
  return s;
}

}  // namespace tbxsim

namespace tbxsim {

int64_t deadHopGraceSeconds(const SimNetwork& net) {
  const TBXTimings& t = net.timings();
  const int64_t scanEvery = int64_t(TBXProcessCycle::kCyclesBetweenScans + 2) * t.processCycleSeconds;
  // Each of those five cycles may run up to a second late (simcycle.cpp).
  return TBXNodeDirectoryObject::kDefaultAging / 5 + scanEvery + t.processCycleSeconds + 5;
}

namespace {

// Dead nodes (with the time they died) that live nodes' routes still name
// longer than `grace` after their death; the oldest such age.
int64_t oldestDeadInRoutes(SimNetwork& net, const std::unordered_map<uint32_t, int64_t>& diedAt) {
  int64_t oldest = 0;
  const int64_t now = net.clock().micros() / 1'000'000;
  for (uint32_t i : liveNodes(net)) {
    for (const TBXOBJID& id : deadHops(net, i)) {
      auto at = diedAt.find(*net.find(id));
      if (at != diedAt.end()) oldest = std::max(oldest, now - at->second);
    }
  }
  return oldest;
}

}  // namespace

std::vector<std::string> dayFaults(const DayPlan& plan, const DayReport& report) {
  std::vector<std::string> faults;
  auto fault = [&faults](std::string line) { faults.push_back(std::move(line)); };
  if (report.left != report.joined) {
    fault(std::to_string(report.left) + " nodes left but " + std::to_string(report.joined) + " joined");
  }
  const uint32_t planned = plan.hours * plan.nodes / 10;
  if (report.left + plan.hours < planned) {
    fault("only " + std::to_string(report.left) + " nodes left, planned about " + std::to_string(planned));
  }
  if (!report.newcomersAllJoined) fault("a newcomer never joined");
  if (!report.lost.empty()) {
    fault(std::to_string(report.lost.size()) + " objects no asker found, the first " +
          report.lost[0].toString());
  }
  if (report.fetched != report.fetches) {
    fault(std::to_string(report.fetched) + " of " + std::to_string(report.fetches) + " fetches succeeded");
  }
  if (report.idsClaimedTwice != 0) {
    fault(std::to_string(report.idsClaimedTwice) + " random ids claimed by two nodes");
  }
  if (report.staleChecks != 0) {
    fault(std::to_string(report.staleChecks) + " route checks found a dead node, one stayed " +
          std::to_string(report.longestDeadInRoutes) + " s");
  }
  return faults;
}

DayReport runDay(SimNetwork& net, const DayPlan& plan) {
  DayReport report;
  const uint64_t eventsBefore = net.stats().framesSent;
  const int64_t start = net.clock().micros();
  if (net.size() == 0) addSeedNode(net);
  growOverlay(net, plan.nodes, 50, std::chrono::seconds(100), std::chrono::hours(2));
  report.joinedAfterSeconds = double(net.clock().micros() - start) / 1e6;

  std::vector<TBXDirectoryObjectPtr> objects;
  for (uint32_t k = 0; k < plan.objects; ++k) {
    const std::vector<uint32_t> live = liveNodes(net);
    objects.push_back(publishFrom(net, live[net.random().below(live.size())], std::chrono::seconds(1)));
  }
  net.runFor(std::chrono::seconds(30));

  std::unordered_map<uint32_t, int64_t> diedAt;
  const int64_t grace = deadHopGraceSeconds(net);
  std::vector<uint32_t> newcomers;
  auto runTo = [&net](int64_t micros) {
    if (micros > net.clock().micros()) {
      net.runFor(std::chrono::microseconds(micros - net.clock().micros()));
    }
  };
  const int64_t hourMicros = std::chrono::microseconds(std::chrono::hours(1)).count();
  const int64_t checkMicros = std::chrono::microseconds(plan.checkEvery).count();
  for (uint32_t hour = 0; hour < plan.hours; ++hour) {
    const int64_t hourStart = net.clock().micros();
    const auto leaving =
        static_cast<uint32_t>(std::lround(liveNodes(net).size() * plan.churnPerHour));
    int64_t nextCheck = hourStart + checkMicros;
    // Leavers and newcomers are spread over the hour.
    for (uint32_t k = 0; k <= leaving; ++k) {
      const int64_t due = k < leaving ? hourStart + (2 * k + 1) * hourMicros / (2 * leaving)
                                      : hourStart + hourMicros;
      for (; nextCheck <= due; nextCheck += checkMicros) {
        runTo(nextCheck);
        const int64_t oldest = oldestDeadInRoutes(net, diedAt);
        report.longestDeadInRoutes = std::max(report.longestDeadInRoutes, oldest);
        if (oldest > grace) ++report.staleChecks;
      }
      runTo(due);
      if (k == leaving) break;
      std::vector<uint32_t> live = liveNodes(net);
      const uint32_t who = live[net.random().below(live.size())];
      if (k % 2 == 0) {
        // A node that stops cleanly tells its back pointers, then goes.
        net.node(who).systemService().liveness().sendGoingOfflineNotify();
        net.runFor(std::chrono::seconds(1));
      }
      net.kill(who);
      diedAt[who] = net.clock().micros() / 1'000'000;
      ++report.left;
      live = liveNodes(net);
      newcomers.push_back(addJoiningNode(net, {live[net.random().below(live.size())]}));
      ++report.joined;
    }
    if (plan.afterHour) plan.afterHour(hour + 1, report);
  }
  for (uint32_t i : newcomers) {
    if (net.node(i).alive() && !net.node(i).router().initComplete()) report.newcomersAllJoined = false;
  }
  // Drawn apart from the network's numbers, so that the day runs as it
  // would without the count.
  TBXRandom probe(0x1d5);
  for (uint32_t k = 0; k < plan.probeIds; ++k) {
    const std::vector<uint32_t> claim = claimants(net, probe.id());
    const auto joined = std::count_if(claim.begin(), claim.end(),
                                      [&net](uint32_t i) { return net.node(i).router().initComplete(); });
    report.idsClaimedTwice += joined > 1;
  }

  for (const TBXDirectoryObjectPtr& object : objects) {
    const TBXOBJID id = object->getObjId();
    bool any = false;
    for (uint32_t k = 0; k < plan.askersPerObject; ++k) {
      const std::vector<uint32_t> live = liveNodes(net);
      const uint32_t asker = live[net.random().below(live.size())];
      ++report.fetches;
      if (fetch(net, asker, id)) {
        ++report.fetched;
        any = true;
      }
    }
    if (!any) report.lost.push_back(id);
  }
  report.events = net.stats().framesSent - eventsBefore;
  return report;
}

namespace {

// A node of `side` that holds no valid copy of the object (any node of it
// when all do).
uint32_t askerWithoutCopy(SimNetwork& net, const std::vector<uint32_t>& side, const TBXOBJID& id) {
  const std::vector<uint32_t> held = holders(net, id);
  std::vector<uint32_t> without;
  for (uint32_t i : side) {
    if (std::find(held.begin(), held.end(), i) == held.end()) without.push_back(i);
  }
  const std::vector<uint32_t>& from = without.empty() ? side : without;
  return from[net.random().below(from.size())];
}

}  // namespace

PartitionReport runPartition(SimNetwork& net, const PartitionPlan& plan) {
  PartitionReport report;
  std::vector<uint32_t> sides[2];
  for (uint32_t i : liveNodes(net)) sides[i % 2].push_back(i);
  std::vector<uint32_t> sideOf(net.size(), 0);
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t i : sides[s]) sideOf[i] = s;
  }
  net.partition({sides[0], sides[1]});
  net.runFor(plan.cut / 2);
  // Published halfway through the cut, each on one side.
  std::vector<TBXDirectoryObjectPtr> objects;
  std::vector<uint32_t> objectSide;
  for (uint32_t k = 0; k < plan.objectsPerSide; ++k) {
    for (uint32_t s = 0; s < 2; ++s) {
      objects.push_back(publishFrom(net, sides[s][net.random().below(sides[s].size())], std::chrono::seconds(1)));
      objectSide.push_back(s);
    }
  }
  net.runFor(plan.cut - plan.cut / 2);
  report.objects = static_cast<uint32_t>(objects.size());
  for (size_t k = 0; k < objects.size(); ++k) {
    const std::vector<uint32_t>& own = sides[objectSide[k]];
    report.fetchedOnOwnSide += fetch(net, askerWithoutCopy(net, own, objects[k]->getObjId()), objects[k]->getObjId());
  }

  net.heal();
  std::vector<TBXOBJID> ids(plan.ids);
  for (TBXOBJID& id : ids) id = net.random().id();
  auto hopAcross = [&](uint32_t i) {
    for (const TBXOBJID& hop : routeHopIds(net, i)) {
      const std::optional<uint32_t> who = net.find(hop);
      if (who && net.node(*who).alive() && sideOf[*who] != sideOf[i]) return true;
    }
    return false;
  };
  auto merged = [&] {
    for (uint32_t i : liveNodes(net)) {
      if (!hopAcross(i)) return false;
    }
    return agreeOnTargets(net, ids);
  };
  const int64_t healedAt = net.clock().micros();
  if (runUntilChecked(net, merged, plan.checkEvery, plan.mergeLimit)) {
    report.mergedAfterSeconds = double(net.clock().micros() - healedAt) / 1e6;
  }
  for (const TBXOBJID& id : ids) report.idsWithOneClaimant += claimants(net, id).size() == 1;
  const std::vector<uint32_t> live = liveNodes(net);
  report.nodes = static_cast<uint32_t>(live.size());
  for (uint32_t i : live) report.nodesWithHopAcross += hopAcross(i);
  auto askBothSides = [&](uint32_t (&fetched)[2]) {
    for (const TBXDirectoryObjectPtr& object : objects) {
      for (uint32_t s = 0; s < 2; ++s) {
        fetched[s] += fetch(net, askerWithoutCopy(net, sides[s], object->getObjId()), object->getObjId());
      }
    }
  };
  askBothSides(report.fetchedAtMerge);
  std::copy(std::begin(report.fetchedAtMerge), std::end(report.fetchedAtMerge), std::begin(report.fetched));
  if (report.fetchedAtMerge[0] == report.objects && report.fetchedAtMerge[1] == report.objects) return report;
  // The nodes that took over an object's replica ids in the merge get their
  // copies when its holders next republish it: within two thirds of its
  // aging, and a scan period.
  net.runFor(std::chrono::seconds(objects.front()->getAging() * 2 / 3) + std::chrono::minutes(10));
  std::fill(std::begin(report.fetched), std::end(report.fetched), 0);
  askBothSides(report.fetched);
  return report;
}

}  // namespace tbxsim
