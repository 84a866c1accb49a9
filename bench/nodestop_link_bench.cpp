// How long a node in a process of its own (tbxnode, four send threads, the
// node's own time-outs) takes to stop while six peers that never read hold
// every one of its send threads: from SIGTERM to its end, in seconds. A
// sound stop gives such peers 200 ms and its going-offline notices 500 ms,
// and so ends within a second; `offline_heard` is the share of stops whose
// going-offline notice a peer that reads received.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchutil.h"
#include "support/childprocess.h"
#include "support/deafpeers.h"
#include "support/nodes.h"
#include "support/tlspeer.h"
#include "syscommands.h"
#include "tamberixnode.h"

namespace {

using namespace tbxtest;

void BM_StopHeldByPeersThatNeverRead(benchmark::State& state) {
  std::vector<double> stops;
  int heard = 0;
  for (auto _ : state) {
    NodeSetup setup(4096);
    ChildProcess node(TBX_TBXNODE_PATH, {"--dir", setup.dir(), "--joined", "--send-threads", "4"});
    NodeText text;
    const auto line = node.readLine();
    if (!line || !parseNodeText(*line, text)) {
      state.SkipWithError(("no node text: " + node.errorOutput()).c_str());
      return;
    }
    TLSPeer reader;
    Prober prober;
    DeafPeers deaf;
    if (!listenForGoingOffline(reader, text, "127.0.0.20") || !prober.connect(text, "127.0.0.21") ||
        !deaf.start(text, 6) || !prober.untilUnanswered()) {
      state.SkipWithError("the node's send threads were not held");
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    node.signal(SIGTERM);
    const auto status = node.wait(std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!status) node.signal(SIGKILL);
    deaf.join();
    if (status != 0) {
      state.SkipWithError("the node did not stop cleanly");
      return;
    }
    state.SetIterationTime(seconds);
    stops.push_back(seconds);
    if (reader.readCommand(TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE, std::chrono::seconds(5))) ++heard;
  }
  const auto [median, p99] = tbxbench::medianAndP99(stops);
  state.counters["stop_s_median"] = median;
  state.counters["stop_s_max"] = p99;
  state.counters["offline_heard"] = stops.empty() ? 0.0 : double(heard) / double(stops.size());
}
BENCHMARK(BM_StopHeldByPeersThatNeverRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
