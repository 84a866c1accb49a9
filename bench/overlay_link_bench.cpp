// Whole overlays of real nodes over TLS on 127.0.0.1 in this one process,
// each node doing its own upkeep on the short periods of test overlays
// (cycle every second before the join, a HELLO at most every 5 s):
//
// - BM_OverlayGet/N (N = 8, 32, 128): the time for the whole overlay to
//   join, then the latency of a GET for an object held elsewhere (a node
//   that holds no copy asks for it until it is in its store), median and
//   99th percentile, beside half the round trip of raw TLS with the same
//   cipher between two plain sockets in the same run.
// - BM_OverlayScale/N (N = 1,024 by default, or TBX_BENCH_NODES): as many
//   nodes as the machine allows, with one thread per task (a send task
//   whose queues back up calls a few more in), the node's cache of outgoing
//   connections within the process's descriptor budget, the production
//   pause between the cycles of a joined node, and the TLS contexts shared
//   by every node: the threads, descriptors and resident memory per node,
//   the join time, and the GET latency and the share of nodes that
//   answered a GET.
//   With TBX_BENCH_HOG=1 the same run shares the machine with other work:
//   busy threads on half the cores this process may use, from the first
//   node's start to the last GET. It prints the dead-node requests the
//   nodes sent, and about which nodes: none was stopped, so every one of
//   them names a node that was only slow. With TBX_BENCH_CERTIFIED=1 the
//   first node publishes the certified configuration that every node asks
//   for at each cycle until it has it (by default nobody does).
//
// Node keys: proving a hop takes a 4096-bit key, and node ids are the
// keys' digests, so every node needs a key of its own. The fixtures give 65;
// the rest are made once (four at a time) and kept in TBX_BENCH_KEYS
// (default $TMPDIR/tbx-bench-keys) for the next runs.
#include <benchmark/benchmark.h>

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "acehelper.h"
#include "acenetsend.h"
#include "ackmcast.h"
#include "benchutil.h"
#include "engine.h"
#include "join.h"
#include "objectstore.h"
#include "router.h"
#include "cert.h"
#include "syscommands.h"
#include "systemservice.h"
#include "rsapair.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "simhelpers.h"
#include "tests/support/nodes.h"
#include "tests/support/rawtls.h"
#include "tests/support/samplebodies.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

using tbxbench::commandName;
using tbxbench::fromEnvironment;
using tbxbench::micros;
using tbxbench::medianAndP99;

size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Busy threads on half the cores this process may run on, from construction
// to destruction: the other work of a shared machine, bounded.
class CpuHog {
 public:
  CpuHog() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    for (int k = 0; k < std::max(1, cores / 2); ++k) {
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
          sink_.fetch_xor(x, std::memory_order_relaxed);
        }
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// The most descriptors the process held, looked at twice a second from
// construction to destruction (a look that finds the process out of
// descriptors counts as its limit).
class DescriptorPeak {
 public:
  DescriptorPeak()
      : thread_([this] {
          rlimit files{};
          const size_t limit =
              getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<size_t>(files.rlim_cur) : 0;
          while (!stop_.load()) {
            size_t now = tbxtest::openDescriptors();
            if (now == 0) now = limit;
            peak_ = std::max(peak_.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        }) {}
  ~DescriptorPeak() {
    stop_ = true;
    thread_.join();
  }
  size_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// ------------------------------------------------------------------ keys

std::string keyDir() {
  if (const char* given = std::getenv("TBX_BENCH_KEYS")) return given;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/tbx-bench-keys";
}

// The bytes of n distinct 4096-bit node keys.
std::vector<std::vector<uint8_t>> nodeKeys(size_t n) {
  std::vector<std::vector<uint8_t>> keys;
  const std::string fixtures = std::string(TBX_FIXTURES_DIR) + "/rsa/";
  keys.push_back(tbxtest::readFile(fixtures + "secret4096.key"));
  for (unsigned v = 2; v <= 64 && keys.size() < n; ++v) {
    keys.push_back(tbxtest::readFile(fixtures + "secret4096-" + std::to_string(v) + ".key"));
  }
  if (keys.size() >= n) {
    keys.resize(n);
    return keys;
  }
  const std::string dir = keyDir();
  ::mkdir(dir.c_str(), 0700);
  const size_t made = n - keys.size();
  std::atomic<size_t> next{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&] {
      for (size_t i = next++; i < made; i = next++) {
        const std::string sub = dir + "/k" + std::to_string(i);
        ::mkdir(sub.c_str(), 0700);
        // Loads the key kept there, or makes and keeps one.
        TBXRSAPair pair(std::wstring(sub.begin(), sub.end()), 4096, L"secret.key");
      }
    });
  }
  for (auto& t : makers) t.join();
  for (size_t i = 0; i < made; ++i) {
    keys.push_back(tbxtest::readFile(dir + "/k" + std::to_string(i) + "/secret.key"));
  }
  return keys;
}

// ------------------------------------------------------------- overlays

// What the nodes of an overlay sent and connected so far, summed.
struct Traffic {
  uint64_t opened = 0;    // outgoing connections opened
  uint64_t failed = 0;    // outgoing connections that failed to open
  uint64_t slowPeer = 0;  // of those, taken at TCP, the handshake then failing
  uint64_t unanswered = 0;  // of those, the TCP connection request unanswered in time
  uint64_t noDescriptor = 0;  // connections put off for want of a descriptor
  uint64_t resumed = 0;   // outgoing connections that resumed a TLS session
  uint64_t accepted = 0;  // incoming connections accepted
  uint64_t refused = 0;   // incoming connections closed at once by a cap
  uint64_t frames[ACENetSendTask::kCountedCommands] = {};

  // One line: connections and frames per node since `before`, with the
  // commands that sent any.
  std::string since(const Traffic& before, size_t nodes) const {
    const double n = static_cast<double>(nodes);
    char line[400];
    std::snprintf(line, sizeof line,
                  "per node: %.1f connections opened (%.1f resumed), %.1f failed (%.1f of them "
                  "in the handshake, %.1f unanswered at TCP), %.1f put off for want of a "
                  "descriptor, %.1f accepted, %.1f refused by a cap; frames:",
                  (opened - before.opened) / n, (resumed - before.resumed) / n,
                  (failed - before.failed) / n, (slowPeer - before.slowPeer) / n,
                  (unanswered - before.unanswered) / n,
                  (noDescriptor - before.noDescriptor) / n,
                  (accepted - before.accepted) / n, (refused - before.refused) / n);
    std::string text = line;
    for (uint32_t c = 0; c < ACENetSendTask::kCountedCommands; ++c) {
      const uint64_t sent = frames[c] - before.frames[c];
      if (sent == 0) continue;
      std::snprintf(line, sizeof line, " %s %.1f", c == 0 ? "other" : commandName(c), sent / n);
      text += line;
    }
    return text;
  }
};

struct Profile {
  uint32_t reactorThreads = 2;
  uint32_t maxConnections = 100;  // cached outgoing connections per node
  // Pause between the cycles of a node that has joined: a thousand nodes
  // on the short period of test overlays spend the machine on their store
  // scans; the production period leaves it to the joins and the GETs.
  uint32_t cycleSeconds = 2;
  // Surge send threads a node may call in at once (each lends its
  // connection cache room for two more connections); 0: the node's default.
  uint32_t surgeThreads = 0;
  // The nodes trust the test root CA, under which the first node publishes
  // the certified configuration (see publishCertified); otherwise each node
  // trusts a root of its own under which nothing is ever published.
  bool certified = false;
};

struct BenchNode {
  tbxtest::NodeSetup setup{0};
  std::unique_ptr<TamberixNode> node;
  std::string text() const {
    return node->getNodeId().toString() + ":127.0.0.1:" +
           std::to_string(tbxtest::listeningPort(*node));
  }
};

class Overlay {
 public:
  Overlay(size_t n, const Profile& profile) {
    const auto keys = nodeKeys(n);
    for (size_t i = 0; i < n; ++i) {
      auto b = std::make_unique<BenchNode>();
      tbxtest::writeFile(b->setup.file("secret.key"), keys[i]);
      ::chmod(b->setup.file("secret.key").c_str(), 0600);
      TBXConfigOptions& o = b->setup.options;
      o.privateKeyLength = 4096;
      o.runMessageHandlers = true;
      o.runMaintenance = true;
      o.startJoined = i == 0;
      o.nbrReactorThreads = profile.reactorThreads;
      o.nbrServiceThreads = 1;
      o.nbrSendThreads = 1;
      o.nbrPingSendThreads = 1;
      o.maxNbrConnect = profile.maxConnections;
      if (profile.surgeThreads != 0) o.nbrSurgeSendThreads = profile.surgeThreads;
      // Every peer of a local overlay comes from 127.0.0.1.
      o.maxIncomingPerAddress = o.maxIncomingConnections;
      o.timings.processCycleBeforeJoinSeconds = 1;
      o.timings.processCycleSeconds = profile.cycleSeconds;
      o.timings.helloIntervalSeconds = 5;
      if (profile.certified) o.rootCAFile = tbxtest::certifiedTestCAs().widePem("root");
      nodes.push_back(std::move(b));
    }
  }
  ~Overlay() {
    // Every node stops before any is destroyed, so that none waits on a
    // peer that is already gone; sixteen at a time, since each may wait a
    // while for its going-offline notices to leave.
    std::atomic<size_t> next{0};
    std::vector<std::thread> stoppers;
    for (int t = 0; t < 16; ++t) {
      stoppers.emplace_back([&] {
        for (size_t i = next++; i < nodes.size(); i = next++) {
          if (nodes[i]->node) nodes[i]->node->shutdown();
        }
      });
    }
    for (auto& t : stoppers) t.join();
  }

  // Starts every node, each knowing the first and a few started before it;
  // false when one does not start.
  bool start() {
    started = Clock::now();
    std::mt19937 pick(7);
    for (size_t i = 0; i < nodes.size(); ++i) {
      BenchNode& b = *nodes[i];
      b.node = std::make_unique<TamberixNode>(b.setup.options);
      if (!b.node->run()) return false;
      if (i == 0 && onFirstStarted && !onFirstStarted()) return false;
      if (i == 0) continue;
      std::string known = nodes[0]->text();
      for (int k = 0; k < 3 && i > 1; ++k) known += "\n" + nodes[1 + pick() % (i - 1)]->text();
      b.node->manualAddNode(known);
    }
    return true;
  }
  Traffic traffic() const {
    Traffic t;
    for (auto& b : nodes) {
      const TBXAceHelper& helper = *b->node->getAceHelper();
      const ACENetSendTask& send = *helper.netSendTask;
      t.opened += send.connectionsOpened();
      t.failed += send.connectsFailed();
      t.slowPeer += send.connectsMetSlowPeer();
      t.unanswered += send.connectsUnanswered();
      t.noDescriptor += send.connectsShortOfDescriptors();
      t.resumed += send.connectionsResumed();
      t.accepted += static_cast<uint64_t>(helper.nbrIncomingConnections.load());
      if (helper.acceptor) t.refused += helper.acceptor->refused();
      for (uint32_t c = 0; c < ACENetSendTask::kCountedCommands; ++c) t.frames[c] += send.framesSentFor(c);
    }
    return t;
  }
  // Messages waiting in the nodes' send queues and message tasks now (in
  // all, and at the node with most), and those dropped for full queues.
  std::string backlog() const {
    size_t queued = 0, most = 0, mostAt = 0;
    // The node with most: its send queues (normal, system) and message tasks.
    size_t parts[4] = {};
    long dropped = 0;
    // Send threads called in by backlogs: running now, and at how many nodes.
    size_t surging = 0, surgingNodes = 0;
    // Pings waiting in the ping queues: in all, and at the node with most.
    size_t pings = 0, mostPings = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      TBXAceHelper& helper = *nodes[i]->node->getAceHelper();
      const unsigned surge = helper.netSendTask->surgeThreads();
      surging += surge;
      surgingNodes += surge > 0 ? 1 : 0;
      const size_t here[4] = {helper.netSendTask->normalQueue().message_count(),
                              helper.netSendTask->systemQueue().message_count(),
                              helper.sysMsgTask->msg_queue()->message_count(),
                              helper.appMsgTask->msg_queue()->message_count()};
      const size_t sum = here[0] + here[1] + here[2] + here[3];
      queued += sum;
      if (sum > most) {
        most = sum;
        mostAt = i;
        std::copy(std::begin(here), std::end(here), std::begin(parts));
      }
      dropped += helper.statistics().nbrMessagesDroppedInPipe.load();
      const size_t pingsHere = helper.netSendTask->pingQueue().message_count();
      pings += pingsHere;
      mostPings = std::max(mostPings, pingsHere);
    }
    char line[300];
    std::snprintf(line, sizeof line,
                  "%zu messages queued (%zu at node %zu: send %zu + %zu, tasks %zu + %zu), %ld "
                  "dropped; %zu pings queued (%zu at most at one node); %zu surge send threads "
                  "at %zu nodes",
                  queued, most, mostAt, parts[0], parts[1], parts[2], parts[3], dropped, pings,
                  mostPings, surging, surgingNodes);
    return line;
  }
  // The dead-node requests the nodes sent: per node, and about how many
  // nodes, of which how many still run (were only slow).
  void deadNodeFigures(double& perNode, double& aboutRunningPerNode) const {
    uint64_t requests = 0, aboutRunning = 0;
    std::unordered_map<TBXOBJID, uint64_t, TBXOBJIDHash> about;
    deadNodeCounts(requests, aboutRunning, about);
    perNode = double(requests) / double(nodes.size());
    aboutRunningPerNode = double(aboutRunning) / double(nodes.size());
  }
  void deadNodeCounts(uint64_t& requests, uint64_t& aboutRunning,
                      std::unordered_map<TBXOBJID, uint64_t, TBXOBJIDHash>& about) const {
    std::unordered_map<TBXOBJID, bool, TBXOBJIDHash> running;
    for (auto& b : nodes) running[b->node->getNodeId()] = b->node->isRunning();
    for (auto& b : nodes) {
      const auto sent = b->node->getAceHelper()->systemService().deadNodeRequestsSent();
      for (const auto& [id, count] : sent) {
        requests += count;
        about[id] += count;
        auto it = running.find(id);
        if (it != running.end() && it->second) aboutRunning += count;
      }
    }
  }
  std::string deadNodeNews() const {
    uint64_t requests = 0, aboutRunning = 0;
    std::unordered_map<TBXOBJID, uint64_t, TBXOBJIDHash> about;
    deadNodeCounts(requests, aboutRunning, about);
    std::unordered_map<TBXOBJID, bool, TBXOBJIDHash> running;
    for (auto& b : nodes) running[b->node->getNodeId()] = b->node->isRunning();
    size_t runningNamed = 0;
    for (const auto& [id, count] : about) {
      auto it = running.find(id);
      runningNamed += it != running.end() && it->second ? 1 : 0;
    }
    // Hops suspected after a failed send: cleared by a message from them,
    // or declared dead; and the longest a ping to a suspect waited in its
    // node's send queue.
    uint64_t cleared = 0, declaredDead = 0;
    double longestPingWait = 0;
    // Pings to suspects: written whole, lost to an unreachable hop, met by
    // a slow peer; declared dead after a ping was written to them, and
    // after their pings met only a slow peer too long.
    uint64_t written = 0, unreachable = 0, slow = 0, deadWritten = 0, deadSlow = 0;
    for (auto& b : nodes) {
      const TBXEngine::SuspectFigures s = b->node->getAceHelper()->engine().suspectFigures();
      cleared += s.cleared;
      declaredDead += s.declaredDead;
      longestPingWait = std::max(longestPingWait, s.longestPingWait.count() / 1e6);
      written += s.pingsWritten;
      unreachable += s.pingsUnreachable;
      slow += s.pingsMetSlowPeer;
      deadWritten += s.deadAfterPingWritten;
      deadSlow += s.deadAfterSlowPeer;
    }
    char pings[240];
    std::snprintf(pings, sizeof pings,
                  "; pings to suspects: %llu written, %llu unreachable, %llu met a slow peer; "
                  "declared dead: %llu after a ping was written, %llu after meeting only a slow "
                  "peer",
                  static_cast<unsigned long long>(written),
                  static_cast<unsigned long long>(unreachable),
                  static_cast<unsigned long long>(slow),
                  static_cast<unsigned long long>(deadWritten),
                  static_cast<unsigned long long>(deadSlow));
    // The node most named, and its own send queues now (normal, system,
    // ping): a live node declared dead by many is most often one far behind.
    TBXOBJID mostNamed;
    uint64_t mostNamedCount = 0;
    for (const auto& [id, count] : about) {
      if (count > mostNamedCount) mostNamed = id, mostNamedCount = count;
    }
    std::string named;
    for (size_t i = 0; i < nodes.size() && mostNamedCount > 0; ++i) {
      if (nodes[i]->node->getNodeId() != mostNamed) continue;
      ACENetSendTask& send = *nodes[i]->node->getAceHelper()->netSendTask;
      char text[260];
      std::snprintf(text, sizeof text,
                    "; most named: node %zu (%llu requests), its send queues now %zu + %zu, "
                    "pings %zu; its PONGs waited %.1f s at most, its connections %llu opened, "
                    "%llu failed (%llu in the handshake)",
                    i, static_cast<unsigned long long>(mostNamedCount),
                    send.normalQueue().message_count(),
                    send.systemQueue().message_count(),
                    send.pingQueue().message_count(),
                    send.longestWaitFor(TBXSERVICE_SYSTEM1_CMD_PONG).count() / 1e6,
                    static_cast<unsigned long long>(send.connectionsOpened()),
                    static_cast<unsigned long long>(send.connectsFailed()),
                    static_cast<unsigned long long>(send.connectsMetSlowPeer()));
      named = text;
    }
    char line[320];
    std::snprintf(line, sizeof line,
                  "%.1f DEADNODE requests per node, about %zu nodes: %zu of them running "
                  "(%llu requests), %zu stopped or unknown; suspects %llu cleared, %llu declared "
                  "dead, a suspect's ping waited %.1f s at most",
                  double(requests) / double(nodes.size()), about.size(), runningNamed,
                  static_cast<unsigned long long>(aboutRunning), about.size() - runningNamed,
                  static_cast<unsigned long long>(cleared),
                  static_cast<unsigned long long>(declaredDead), longestPingWait);
    return line + named + pings;
  }
  // The longest any message waited in a node's send queues, by command.
  std::string longestWaits() const {
    std::string text = "longest wait in a send queue:";
    for (uint32_t c = 0; c < ACENetSendTask::kCountedCommands; ++c) {
      double longest = 0;
      for (auto& b : nodes) {
        longest = std::max(longest,
                           b->node->getAceHelper()->netSendTask->longestWaitFor(c).count() / 1e6);
      }
      if (longest == 0) continue;
      char item[64];
      std::snprintf(item, sizeof item, " %s %.1f s", c == 0 ? "other" : commandName(c), longest);
      text += item;
    }
    return text;
  }
  size_t joined() const {
    size_t n = 0;
    for (auto& b : nodes) n += b->node->initComplete() ? 1 : 0;
    return n;
  }
  // Waits until every node has joined or nothing changed for `patience`;
  // tells every 10 s how far the join is, the descriptors and threads held,
  // and the connections and frames of those 10 s.
  size_t waitJoined(std::chrono::seconds patience) {
    size_t last = 0;
    Traffic before = traffic();
    const auto begin = Clock::now();
    auto changed = begin;
    auto told = begin;
    for (;;) {
      const size_t now = joined();
      if (now == nodes.size()) return now;
      if (Clock::now() - told > std::chrono::seconds(10)) {
        told = Clock::now();
        const Traffic current = traffic();
        std::fprintf(stderr, "%zu of %zu nodes joined after %.0f s; %zu descriptors, %zu threads; %s; %s\n",
                     now, nodes.size(), micros(told - begin) / 1e6, tbxtest::openDescriptors(),
                     threadCount(), backlog().c_str(), current.since(before, nodes.size()).c_str());
        before = current;
        if (now * 20 >= nodes.size() * 19) tellWaiting();
      }
      if (now != last) {
        const double at = micros(Clock::now() - started) / 1e6;
        if (now * 2 >= nodes.size() && last * 2 < nodes.size()) halfJoinedSeconds = at;
        if (now * 10 >= nodes.size() * 9 && last * 10 < nodes.size() * 9) mostJoinedSeconds = at;
        last = now;
        changed = Clock::now();
      } else if (Clock::now() - changed > patience) {
        return now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // What the last nodes that have not joined know: the nodes in their
  // store, how many of them they hold alive, and their last HELLO.
  void tellWaiting() {
    for (size_t i = 0; i < nodes.size(); ++i) {
      TamberixNode& node = *nodes[i]->node;
      if (node.initComplete()) continue;
      TBXObjectStore& store = *node.getObjectStore();
      const int64_t hello = node.getAceHelper()->systemService().join().lastHelloTime();
      std::fprintf(stderr, "  node %zu waits: %u nodes known, %u alive; last HELLO %lld s ago\n", i,
                   store.getNbrNodes(), store.getNbrValidNodes(),
                   hello == 0 ? -1LL : static_cast<long long>(store.getClock().now() - hello));
      tellJoinMulticasts(node.getNodeId());
    }
  }
  // The join multicasts about `id` that nodes run now, and whom each still
  // waits for: a node whose join never completes shows here who keeps it.
  void tellJoinMulticasts(const TBXOBJID& id) {
    for (size_t j = 0; j < nodes.size(); ++j) {
      TamberixNode& at = *nodes[j]->node;
      const TBXAckMCastPtr m =
          at.getAceHelper()->systemService().joinMCasts.find(id);
      if (!m) continue;
      std::string silent;
      for (const TBXOBJID& x : m->getSent()) {
        if (m->acked(x)) continue;
        silent += " " + indexText(x);
      }
      std::fprintf(stderr, "    node %zu runs its join multicast (%s, parent %s%s), waits for:%s\n", j,
                   m->timeout() ? "timed out" : "running", indexText(m->getParent()).c_str(),
                   m->getParent() == at.getNodeId() ? ", the root" : "", silent.c_str());
    }
  }
  // "node 12 (joined)" for a node of the overlay, else the id.
  std::string indexText(const TBXOBJID& id) {
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k]->node->getNodeId() != id) continue;
      return std::to_string(k) + (nodes[k]->node->initComplete() ? "" : "(not joined)");
    }
    return id.toString().substr(0, 8);
  }
  TamberixNode& operator[](size_t i) { return *nodes[i]->node; }
  size_t size() const { return nodes.size(); }

  std::vector<std::unique_ptr<BenchNode>> nodes;
  // Runs once the first node runs, before the others start; false stops
  // the start.
  std::function<bool()> onFirstStarted;
  Clock::time_point started;
  // Seconds from the start until half and until 90 % of the nodes had joined.
  double halfJoinedSeconds = 0;
  double mostJoinedSeconds = 0;
};

// ------------------------------------------------------------- diagnosis

// The route a request for a target takes from a node, hop by hop through
// the routers of the overlay's nodes as they are now.
struct Route {
  std::vector<size_t> hops;  // node indexes, the asker first
  const char* end = "target";
};

class RouteTracer {
 public:
  explicit RouteTracer(Overlay& overlay) : overlay_(overlay) {
    for (size_t i = 0; i < overlay.size(); ++i) byId_[overlay[i].getNodeId()] = i;
  }
  Route route(size_t from, const TBXOBJID& target) {
    Route r;
    for (size_t at = from;;) {
      r.hops.push_back(at);
      TBXStandardRouter& router = *overlay_[at].getRouter();
      if (router.areWeTarget(target, TBXOBJID::Null)) return r;
      if (r.hops.size() > 15) {
        r.end = "too long";
        return r;
      }
      auto next = byId_.find(router.getNextHop(target));
      if (next == byId_.end()) {
        r.end = "unknown hop";
        return r;
      }
      if (std::find(r.hops.begin(), r.hops.end(), next->second) != r.hops.end()) {
        r.hops.push_back(next->second);
        r.end = "loop";
        return r;
      }
      at = next->second;
    }
  }
  bool holds(size_t node, const TBXOBJID& id) {
    return overlay_[node].getObjectStore()->isPresent(id);
  }
  // Whether node `at` keeps node `hop` as alive.
  bool alive(size_t at, size_t hop) {
    TBXIPv4 address;
    bool valid = false;
    return overlay_[at].getObjectStore()->getNodeInfo(overlay_[hop].getNodeId(), address, valid) &&
           valid;
  }

 private:
  Overlay& overlay_;
  std::unordered_map<TBXOBJID, size_t, TBXOBJIDHash> byId_;
};

// Publishes `count` objects from random nodes. Waits until each is held by
// the node where each of its replica ids' routes from the publisher ends, as
// the routers stand then (`patience` at most): a GET asked earlier, while a
// PUBLISH still waits in a busy node's queue, finds no copy at any replica
// root and is answered "not found", which says nothing of the overlay's
// health. In a small overlay the routes may lead back to the publisher.
// `publishers`, when given, learns which node published each.
std::vector<TBXOBJID> publishSpread(Overlay& overlay, size_t count, std::mt19937& pick,
                                    std::chrono::seconds patience,
                                    std::map<TBXOBJID, size_t>* publishers = nullptr) {
  std::vector<TBXOBJID> ids;
  std::vector<size_t> from;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = pick() % overlay.size();
    TamberixNode& node = overlay[at];
    auto object = tbxsim::signedObject(TamberixNode::getRandomId(), 1);
    // As a service publishes: its node keeps the object, marked for its
    // store scans to republish, and sends it out at once.
    object->setClock(node.getObjectStore()->getClock());
    object->setLocal(true);
    object->setRepublish(true);
    if (node.getObjectStore()->add(object.get()) &&
        node.publishObject(object.get(), false, TBXOBJID::Null)) {
      ids.push_back(object->getObjId());
      from.push_back(at);
      if (publishers) (*publishers)[object->getObjId()] = at;
    }
  }
  RouteTracer tracer(overlay);
  tbxtest::waitFor(
      [&] {
        for (size_t k = 0; k < ids.size(); ++k) {
          for (unsigned replica = 0; replica < TBXEngine::kReplicas; ++replica) {
            const Route r = tracer.route(from[k], ids[k].shiftLeft(replica));
            if (std::string(r.end) != "target" || !tracer.holds(r.hops.back(), ids[k])) return false;
          }
        }
        return true;
      },
      patience);
  return ids;
}

struct FailedGet {
  size_t asker = 0;
  TBXOBJID id;
  double seconds = 0;
};

// Where each failed GET went: its three routes as they are now (a hop its
// predecessor holds as not alive is starred, a node holding the object
// bracketed), where every node's route for that replica id ends, and which
// nodes hold the object. Returns how many failed GETs a route now leads to a
// holder (the answer was lost or late, or the routes changed since).
size_t explainFailures(Overlay& overlay, const std::vector<FailedGet>& failed,
                       const std::map<TBXOBJID, size_t>& publishers) {
  RouteTracer tracer(overlay);
  size_t reachable = 0;
  for (const FailedGet& f : failed) {
    std::string holders;
    size_t held = 0;
    for (size_t i = 0; i < overlay.size(); ++i) {
      if (!tracer.holds(i, f.id)) continue;
      ++held;
      holders += " " + std::to_string(i);
    }
    auto publisher = publishers.find(f.id);
    std::fprintf(stderr,
                 "failed GET: node %zu (%s) asked for %.8s for %.2f s; published by %lld, held "
                 "by %zu:%s\n",
                 f.asker, overlay[f.asker].initComplete() ? "joined" : "NOT JOINED",
                 f.id.toString().c_str(), f.seconds,
                 publisher == publishers.end() ? -1LL : static_cast<long long>(publisher->second),
                 held, holders.c_str());
    bool reaches = false;
    for (unsigned replica = 0; replica < TBXEngine::kReplicas; ++replica) {
      const TBXOBJID rid = f.id.shiftLeft(replica);
      const Route r = tracer.route(f.asker, rid);
      std::string path;
      for (size_t k = 0; k < r.hops.size(); ++k) {
        const bool holds = tracer.holds(r.hops[k], f.id);
        reaches = reaches || holds;
        path += (k == 0 ? "" : " > ");
        if (k > 0 && !tracer.alive(r.hops[k - 1], r.hops[k])) path += "*";
        path += holds ? "[" + std::to_string(r.hops[k]) + "]" : std::to_string(r.hops[k]);
      }
      std::map<size_t, size_t> ends;
      for (size_t i = 0; i < overlay.size(); ++i) ++ends[tracer.route(i, rid).hops.back()];
      std::string endText;
      for (const auto& [node, count] : ends) {
        endText += " " + std::to_string(node) + (tracer.holds(node, f.id) ? "(holds)" : "") +
                   "x" + std::to_string(count);
      }
      std::fprintf(stderr, "  replica %u %.8s: %s (%s); routes of all nodes end at:%s\n", replica,
                   rid.toString().c_str(), path.c_str(), r.end, endText.c_str());
    }
    reachable += reaches ? 1 : 0;
  }
  return reachable;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// As an overlay's operator does, the first node publishes the certified
// configuration that every node fetches once it has joined (empty
// blacklists, no teleconf certificate), and sends it to the replica roots
// at once instead of at its next store scan. Until a node has them, it asks
// for them at every maintenance cycle.
bool publishCertified(Overlay& overlay) {
  tbxtest::TestCA& certs = tbxtest::certifiedTestCAs();
  const std::wstring pem = certs.widePem("root");
  const std::wstring key = certs.wideKeyFile("root");
  TamberixNode& first = overlay[0];
  const TBXX509Cert root(pem);
  const char* const names[] = {TBX_CERTIFIED_NODE_BLACKLIST, TBX_CERTIFIED_OBJECT_BLACKLIST,
                               TBX_CERTIFIED_TELECONF};
  if (!first.getObjectStore()->isPresent(tbxCertifiedObjectId(root, TBX_CERTIFIED_TELECONF))) {
    tbxtest::TempDir files;
    tbxtest::writeFile(files.file("empty.txt"), {});
    const std::string teleconf = files.file("teleconf");
    ::mkdir(teleconf.c_str(), 0755);
    const std::wstring list = widen(files.file("empty.txt"));
    if (!tbxUtilPublishNodesBlackList(first, pem, key, list) ||
        !tbxUtilPublishObjsBlackList(first, pem, key, list) ||
        !tbxUtilPublishTeleconfDir(first, pem, key, widen(teleconf), 1)) {
      return false;
    }
  }
  for (const char* name : names) {
    TBXDirectoryObjectPtr object = first.getObjectStore()->get(tbxCertifiedObjectId(root, name));
    if (!object || !first.publishObject(object.get(), false, TBXOBJID::Null)) return false;
  }
  return true;
}

// Every node asks for the certified configuration at each maintenance cycle
// until it has it, and all those requests go to the same nine replica
// roots. Prints those roots, the nodes most routes to them pass through,
// and the nodes whose send queues hold most now, each with how many of
// those routes cross it.
void explainHotNodes(Overlay& overlay) {
  RouteTracer tracer(overlay);
  const TBXX509Cert root(overlay.nodes[0]->setup.options.rootCAFile);
  std::vector<size_t> crossing(overlay.size(), 0);
  std::string roots;
  for (const char* name :
       {TBX_CERTIFIED_NODE_BLACKLIST, TBX_CERTIFIED_OBJECT_BLACKLIST, TBX_CERTIFIED_TELECONF}) {
    const TBXOBJID id = tbxCertifiedObjectId(root, name);
    for (unsigned replica = 0; replica < TBXEngine::kReplicas; ++replica) {
      const TBXOBJID rid = id.shiftLeft(replica);
      std::map<size_t, size_t> ends;
      for (size_t i = 0; i < overlay.size(); ++i) {
        const Route r = tracer.route(i, rid);
        for (size_t k = 1; k < r.hops.size(); ++k) ++crossing[r.hops[k]];
        ++ends[r.hops.back()];
      }
      roots += std::string(" ") + name + "/" + std::to_string(replica) + ":";
      for (const auto& [node, count] : ends) {
        roots += " " + std::to_string(node) + "x" + std::to_string(count);
      }
    }
  }
  std::fprintf(stderr, "certified objects' replica roots:%s\n", roots.c_str());
  auto describe = [&](size_t i) {
    ACENetSendTask& send = *overlay[i].getAceHelper()->netSendTask;
    char item[200];
    std::snprintf(item, sizeof item,
                  " node %zu (%zu routes cross it; queues %zu + %zu, pings %zu; GETs waited "
                  "%.1f s at most)",
                  i, crossing[i], send.normalQueue().message_count(),
                  send.systemQueue().message_count(), send.pingQueue().message_count(),
                  send.longestWaitFor(TBXSERVICE_SYSTEM1_CMD_GET).count() / 1e6);
    return std::string(item);
  };
  std::vector<size_t> order(overlay.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return crossing[a] > crossing[b]; });
  std::string most;
  for (size_t k = 0; k < 6 && k < order.size(); ++k) most += describe(order[k]);
  std::fprintf(stderr, "most crossed by routes to them:%s\n", most.c_str());
  auto backlog = [&](size_t i) {
    ACENetSendTask& send = *overlay[i].getAceHelper()->netSendTask;
    return send.normalQueue().message_count() + send.systemQueue().message_count();
  };
  std::vector<size_t> queued(order);
  std::vector<size_t> held(overlay.size());
  for (size_t i = 0; i < held.size(); ++i) held[i] = backlog(i);
  std::sort(queued.begin(), queued.end(), [&](size_t a, size_t b) { return held[a] > held[b]; });
  std::string busiest;
  for (size_t k = 0; k < 6 && k < queued.size(); ++k) busiest += describe(queued[k]);
  std::fprintf(stderr, "most queued now:%s\n", busiest.c_str());
}

// How long an asker waits for its object, and the time within which an
// answer counts as prompt: on a machine shared with other work a GET that
// crosses a few busy nodes may take seconds; it fails only when no answer
// comes at all.
constexpr uint32_t kGetWaitSeconds = 30;
constexpr double kPromptSeconds = 5;

struct GetFigures {
  size_t samples = 0;
  size_t failed = 0;
  size_t late = 0;  // answered, but after kPromptSeconds
  double median = 0;
  double p99 = 0;
};

// Publishes `objects` objects from random nodes, then times `samples` GETs,
// each by a random node that holds no copy of a random one of them.
GetFigures measureGets(Overlay& overlay, size_t objects, size_t samples) {
  std::mt19937 pick(11);
  const std::vector<TBXOBJID> ids = publishSpread(overlay, objects, pick, std::chrono::seconds(20));
  GetFigures f;
  if (ids.empty()) return f;
  std::vector<double> times;
  for (size_t tries = 0; f.samples < samples && tries < samples * 20; ++tries) {
    TamberixNode& asker = overlay[pick() % overlay.size()];
    const TBXOBJID& id = ids[pick() % ids.size()];
    if (asker.getObjectStore()->isPresent(id)) continue;
    TBXDirectoryObjectPtr found;
    const auto begin = Clock::now();
    const bool ok = asker.synchGetObject(id, found, kGetWaitSeconds, 1) && found;
    const auto took = Clock::now() - begin;
    ++f.samples;
    if (ok) {
      times.push_back(micros(took));
      f.late += micros(took) > kPromptSeconds * 1e6 ? 1 : 0;
    } else {
      ++f.failed;
    }
  }
  std::tie(f.median, f.p99) = medianAndP99(times);
  return f;
}

// ------------------------------------------------------------- figures

struct OverlayFigures {
  double joinSeconds = 0;
  size_t joined = 0;
  GetFigures gets;
  double threadsPerNode = 0;
  double descriptorsPerNode = 0;
  double residentMiBPerNode = 0;
  size_t answering = 0;  // nodes whose GET found its object
  size_t asked = 0;
  // Busy-machine runs: the hog's threads, and the dead-node requests sent
  // per node, in all and about nodes that were still running.
  size_t hogThreads = 0;
  double deadNodeRequestsPerNode = 0;
  double deadNodeRequestsAboutRunningPerNode = 0;
  double connectsFailedPerNode = 0;
};
std::map<int64_t, OverlayFigures>& getFigures() {
  static std::map<int64_t, OverlayFigures> f;
  return f;
}
std::map<int64_t, OverlayFigures>& scaleFigures() {
  static std::map<int64_t, OverlayFigures> f;
  return f;
}
std::map<int64_t, OverlayFigures>& busyScaleFigures() {
  static std::map<int64_t, OverlayFigures> f;
  return f;
}
double& rawHalfRoundTripMedian() {
  static double v = 0;
  return v;
}
double& rawHalfRoundTripP99() {
  static double v = 0;
  return v;
}
std::string& rawCipher() {
  static std::string c;
  return c;
}

// Raw TLS ping-pong of a GET-sized message: the far end writes back every
// byte it reads.
void BM_RawTLSRoundTrip(benchmark::State& st) {
  const std::vector<uint8_t> bytes = tbxtest::randomBody(512);
  tbxtest::RawLink link(true);
  rawCipher() = link.cipher();
  std::vector<uint8_t> back(bytes.size());
  std::vector<double> samples;
  for (auto _ : st) {
    const auto begin = Clock::now();
    if (!link.send(bytes) || !link.receive(back)) st.SkipWithError("round trip failed");
    samples.push_back(micros(Clock::now() - begin) / 2);
  }
  std::tie(rawHalfRoundTripMedian(), rawHalfRoundTripP99()) = medianAndP99(samples);
}

// Starts the overlay and waits for its join; the figures' join part.
bool startOverlay(benchmark::State& st, Overlay& overlay, OverlayFigures& f) {
  const size_t threads = threadCount();
  const size_t descriptors = tbxtest::openDescriptors();
  const size_t resident = tbxtest::residentBytes();
  const auto begin = Clock::now();
  if (!overlay.start()) {
    st.SkipWithError("a node did not start");
    return false;
  }
  f.joined = overlay.waitJoined(std::chrono::seconds(120));
  f.joinSeconds = micros(Clock::now() - begin) / 1e6;
  const double n = static_cast<double>(overlay.size());
  f.threadsPerNode = (threadCount() - threads) / n;
  f.descriptorsPerNode = (tbxtest::openDescriptors() - descriptors) / n;
  f.residentMiBPerNode = (double(tbxtest::residentBytes()) - double(resident)) / n / 1048576.0;
  return true;
}

// One row of figures on standard error as soon as it is measured: stopping
// a thousand nodes takes a while, and the table comes only after that.
void tell(const char* what, int64_t n, const OverlayFigures& f) {
  std::fprintf(stderr,
               "%s %lld nodes: %zu joined in %.1f s; GET median %.0f us, p99 %.0f us, %zu of %zu "
               "failed, %zu answered after %.0f s; %.1f threads, %.1f descriptors, %.2f MiB per "
               "node\n",
               what, static_cast<long long>(n), f.joined, f.joinSeconds, f.gets.median, f.gets.p99,
               f.gets.failed, f.gets.samples, f.gets.late, kPromptSeconds, f.threadsPerNode,
               f.descriptorsPerNode,
               f.residentMiBPerNode);
}

void BM_OverlayGet(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    Overlay overlay(n, Profile{});
    OverlayFigures& f = getFigures()[st.range(0)];
    if (!startOverlay(st, overlay, f)) return;
    f.gets = measureGets(overlay, 32, 400);
    tell("overlay", st.range(0), f);
  }
}

void BM_OverlayScale(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const bool busy = st.range(1) != 0;
  for (auto _ : st) {
    // Started first and stopped after the last GET; the overlay's own
    // stopping is not measured.
    std::unique_ptr<CpuHog> hog;
    if (busy) hog = std::make_unique<CpuHog>();
    DescriptorPeak descriptors;
    Profile lean;
    lean.reactorThreads = 1;
    // A node's own cache of outgoing connections. Each connection between
    // two nodes of this process holds two descriptors, so the process's
    // descriptor budget is what binds: about 6,800 connections under a
    // limit of 20,000, held by the nodes that use them. A cache of a few
    // (TBX_BENCH_CONNECTIONS sets one) costs a handshake for nearly every
    // frame at the few nodes that most routes cross, whose send queues then
    // hold the answers passing through them past a GET's time-out.
    lean.maxConnections = static_cast<uint32_t>(
        fromEnvironment("TBX_BENCH_CONNECTIONS", TBXConfigOptions{}.maxNbrConnect));
    lean.cycleSeconds = TBXTimings{}.processCycleSeconds;
    // Every connection a surge thread lends room for costs this one process
    // two more descriptors (TBX_BENCH_SURGE bounds the surge threads).
    lean.surgeThreads = static_cast<uint32_t>(fromEnvironment("TBX_BENCH_SURGE", 0));
    // TBX_BENCH_CERTIFIED=1: the first node publishes the certified
    // configuration. By default nobody does, and every node asks the same
    // nine replica roots for it at each of its cycles, to the end.
    lean.certified = fromEnvironment("TBX_BENCH_CERTIFIED", 0) != 0;
    Overlay overlay(n, lean);
    OverlayFigures& f = (busy ? busyScaleFigures() : scaleFigures())[st.range(0)];
    f.hogThreads = hog ? hog->threads() : 0;
    if (hog) std::fprintf(stderr, "%zu busy threads beside the overlay\n", hog->threads());
    if (lean.certified) overlay.onFirstStarted = [&overlay] { return publishCertified(overlay); };
    if (!startOverlay(st, overlay, f)) return;
    // Again to the replica roots of the whole overlay.
    if (lean.certified && !publishCertified(overlay)) {
      st.SkipWithError("the certified configuration was not published");
      return;
    }
    const Traffic joinTraffic = overlay.traffic();
    std::fprintf(stderr,
                 "%zu joined in %.1f s, half after %.1f s, 90 %% after %.1f s; %.1f threads, %.1f "
                 "descriptors, %.2f MiB per node; the join's %s\n",
                 f.joined, f.joinSeconds, overlay.halfJoinedSeconds, overlay.mostJoinedSeconds,
                 f.threadsPerNode, f.descriptorsPerNode, f.residentMiBPerNode,
                 joinTraffic.since(Traffic{}, n).c_str());
    std::fprintf(stderr, "after the join: %s; %s\n", overlay.deadNodeNews().c_str(),
                 overlay.longestWaits().c_str());
    // Every node asks once for an object it does not hold.
    std::mt19937 pick(13);
    // A joined node scans its store every fourth cycle: 160 s apart here.
    std::map<TBXOBJID, size_t> publishers;
    const auto publishing = Clock::now();
    const std::vector<TBXOBJID> ids =
        publishSpread(overlay, 64, pick, std::chrono::seconds(200), &publishers);
    if (ids.empty()) return;
    std::fprintf(stderr, "%zu objects published, at their replica roots after %.1f s; %s\n", ids.size(),
                 micros(Clock::now() - publishing) / 1e6, overlay.backlog().c_str());
    // Sixteen askers at a time, so that nodes that do not answer cost
    // their time-out once per sixteen.
    std::vector<double> times;
    std::vector<FailedGet> failed;
    std::mutex timesLock;
    std::atomic<size_t> next{0};
    std::atomic<size_t> asked{0};
    std::vector<std::thread> askers;
    // Every 10 s: how far the GETs are, the queues, and the traffic.
    std::atomic<bool> asking{true};
    std::thread telling([&] {
      Traffic before = overlay.traffic();
      const auto begin = Clock::now();
      auto told = begin;
      while (asking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Clock::now() - told < std::chrono::seconds(10)) continue;
        told = Clock::now();
        size_t answered = 0, notAnswered = 0;
        {
          std::lock_guard<std::mutex> guard(timesLock);
          answered = times.size();
          notAnswered = failed.size();
        }
        const Traffic current = overlay.traffic();
        std::fprintf(stderr, "GETs after %.0f s: %zu asked, %zu answered, %zu failed; %s; %s\n",
                     micros(told - begin) / 1e6, asked.load(), answered, notAnswered,
                     overlay.backlog().c_str(), current.since(before, n).c_str());
        before = current;
      }
    });
    for (int t = 0; t < 16; ++t) {
      askers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) {
          const TBXOBJID& id = ids[i % ids.size()];
          if (overlay[i].getObjectStore()->isPresent(id)) continue;
          ++asked;
          TBXDirectoryObjectPtr found;
          const auto begin = Clock::now();
          const bool ok = overlay[i].synchGetObject(id, found, kGetWaitSeconds, 1) && found;
          const double took = micros(Clock::now() - begin);
          std::lock_guard<std::mutex> guard(timesLock);
          if (ok) {
            times.push_back(took);
          } else {
            failed.push_back({i, id, took / 1e6});
          }
        }
      });
    }
    for (auto& t : askers) t.join();
    asking = false;
    telling.join();
    explainHotNodes(overlay);
    f.asked = asked.load();
    f.answering = times.size();
    f.gets.samples = f.asked;
    f.gets.failed = f.asked - f.answering;
    std::tie(f.gets.median, f.gets.p99) = medianAndP99(times);
    f.gets.late = static_cast<size_t>(std::count_if(
        times.begin(), times.end(), [](double t) { return t > kPromptSeconds * 1e6; }));
    hog.reset();
    tell(busy ? "scale beside busy threads" : "scale", st.range(0), f);
    const Traffic end = overlay.traffic();
    std::fprintf(stderr, "publishing and GETs: %s\n", end.since(joinTraffic, n).c_str());
    std::fprintf(stderr, "whole run: %s; at most %zu descriptors open; %s\n",
                 overlay.deadNodeNews().c_str(), descriptors.peak(),
                 overlay.longestWaits().c_str());
    overlay.deadNodeFigures(f.deadNodeRequestsPerNode, f.deadNodeRequestsAboutRunningPerNode);
    f.connectsFailedPerNode = double(end.failed) / double(n);
    const size_t reachable = explainFailures(overlay, failed, publishers);
    std::fprintf(stderr, "%zu failed GETs; a route of %zu of them now reaches a holder\n",
                 failed.size(), reachable);
  }
}

int64_t scaleNodes() { return std::max<int64_t>(2, fromEnvironment("TBX_BENCH_NODES", 1024)); }

BENCHMARK(BM_RawTLSRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_OverlayGet)->Arg(8)->Arg(32)->Arg(128)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);
// The second run shares the machine with busy threads on half its cores.
BENCHMARK(BM_OverlayScale)
    ->Args({scaleNodes(), 0})
    ->Args({scaleNodes(), 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void print(const char* title, const std::map<int64_t, OverlayFigures>& figures) {
  if (figures.empty()) return;
  std::printf("\n%s\n%-6s %8s %9s %10s %10s %9s %6s %8s %8s %8s\n", title, "nodes", "joined",
              "join s", "GET med us", "GET p99 us", "GET fail", "late", "thr/node", "fd/node",
              "MiB/node");
  for (const auto& [n, f] : figures) {
    std::printf("%-6lld %8zu %9.1f %10.0f %10.0f %5zu/%-4zu %6zu %8.1f %8.1f %8.2f\n",
                static_cast<long long>(n), f.joined, f.joinSeconds, f.gets.median, f.gets.p99,
                f.gets.failed, f.gets.samples, f.gets.late, f.threadsPerNode, f.descriptorsPerNode,
                f.residentMiBPerNode);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every node's sockets count against this one process's limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The nodes' log lines would drown the figures.
  ACE_Log_Msg::instance()->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (rawHalfRoundTripMedian() > 0) {
    std::printf("\nraw TLS (%s), 512 bytes: half round trip median %.1f us, p99 %.1f us\n",
                rawCipher().c_str(), rawHalfRoundTripMedian(), rawHalfRoundTripP99());
  }
  print("GET of an object held elsewhere (goal: median <= 1000 us at 32 nodes)", getFigures());
  print("As many nodes as the machine allows (goal: 1,024 joined, every one answering GETs; late: "
        "answered after 5 s)",
        scaleFigures());
  print("The same beside busy threads on half the cores (goal: every GET answered)",
        busyScaleFigures());
  for (const auto& [n, f] : busyScaleFigures()) {
    std::printf("%lld nodes beside %zu busy threads: %.1f connections failed per node; %.2f "
                "DEADNODE requests per node, %.2f of them about running nodes (goal: 0, none "
                "was stopped)\n",
                static_cast<long long>(n), f.hogThreads, f.connectsFailedPerNode,
                f.deadNodeRequestsPerNode, f.deadNodeRequestsAboutRunningPerNode);
  }
  benchmark::Shutdown();
  return 0;
}
