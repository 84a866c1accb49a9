// One store and one get of a 4 KiB generic object with the object tool, each
// run as a process of its own against a node served here: what a script that
// drives the tool pays per object, process start and ORB set-up included.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "acecorbatask.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

namespace {

std::string runTool(const std::string& args, const std::string& input = "") {
  const tbxtest::CommandResult r = tbxtest::runCommand(tbxtest::shellQuote(TBX_TBXOBJ_PATH) + " " + args, input);
  if (r.status != 0) throw std::runtime_error("tbxobj " + args + " ended with " + std::to_string(r.status));
  return r.out;
}

void BM_TbxObjStoreGetRoundTrip(benchmark::State& state) {
  tbxtest::NodeSetup setup;
  TamberixNode node(setup.options);
  if (!node.run()) {
    state.SkipWithError("node did not start");
    return;
  }
  std::string arg0 = "bench";
  char* argv[] = {arg0.data(), nullptr};
  {
    ACECorbaTask task(1, argv, node, QuillgateSettings{});
    if (task.open(ACECorbaTask::standardRoots(node)) != 0) {
      state.SkipWithError("client interface did not start");
      return;
    }
    const std::string server = "-s 127.0.0.1:" + std::to_string(task.port());
    const std::string data(4096, 'x');
    int version = 0;
    for (auto _ : state) {
      // A new version each time, so every store really publishes.
      const std::string published =
          runTool(server + " store TBXUserGenericDirectoryObject " + std::to_string(++version) + " bench", data);
      const std::string id = published.substr(std::string("Published OK - ").size(), 40);
      benchmark::DoNotOptimize(runTool(server + " -o /dev/null get TBXUserGenericDirectoryObject/" + id));
    }
  }
  node.shutdown();
}
BENCHMARK(BM_TbxObjStoreGetRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
