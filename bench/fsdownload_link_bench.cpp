// One sharer and one downloader in one process over TLS on 127.0.0.1: a file
// of random bytes and one of text (1 GiB each unless TBX_BENCH_FILE_MIB says
// otherwise), MB/s from the first ask to the last block decoded, with the
// pause before the final rename reported apart, beside the raw throughput of
// the same TLS cipher in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "objectstore.h"
#include "sourcebuilder.h"
#include "tamberixnode.h"
#include "tests/support/nodes.h"
#include "tests/support/rawtls.h"
#include "tests/support/samplebodies.h"
#include "tests/support/testutil.h"
#include "wtext.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t fileBytes() {
  const char* mib = std::getenv("TBX_BENCH_FILE_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) * 1048576ull;
}

struct SharingNode {
  explicit SharingNode(unsigned variant) : setup(4096, variant) {
    setup.options.runMessageHandlers = true;
    // Unlike the test nodes' single send thread, the send threads a node has
    // by default: they compress the blocks a sharer serves side by side.
    setup.options.nbrSendThreads = TBXConfigOptions().nbrSendThreads;
    setup.options.startJoined = true;
    node = std::make_unique<TamberixNode>(setup.options);
    if (!node->run()) throw std::runtime_error("node did not start");
    TBXFSTaskTimings timings;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), 4ull << 30, timings);
  }
  ~SharingNode() {
    node->shutdown();
    service.reset();
  }
  tbxtest::NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
};

// Writes `size` bytes of random or text-like content, 1 MiB at a time.
void writeContent(const std::string& path, uint64_t size, bool text) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(26);
  for (uint64_t done = 0; done < size;) {
    const size_t n = size_t(std::min<uint64_t>(1048576, size - done));
    auto piece = text ? tbxtest::compressibleBody(n, rng()) : tbxtest::randomBody(n, rng());
    out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n));
    done += n;
  }
}

void BM_Download(benchmark::State& st) {
  const bool text = st.range(0) != 0;
  const uint64_t size = fileBytes();
  SharingNode sharer(2), downloader(3);
  if (!tbxtest::addLiveHop(*sharer.node, downloader.node->getNodeId(), tbxtest::listeningPort(*downloader.node)) ||
      !tbxtest::addLiveHop(*downloader.node, sharer.node->getNodeId(), tbxtest::listeningPort(*sharer.node))) {
    st.SkipWithError("nodes not linked");
    return;
  }
  tbxtest::TempDir files;
  const std::string source = files.file(text ? "text.bin" : "random.bin");
  writeContent(source, size, text);
  TBXFileShareService::TBXFSShareFileResult shared(ACEFileCruncher::kDefaultFactory, false, false);
  sharer.service->getHelper().getCruncher()->queueRequest(cast_xstring(source), &shared);
  if (!shared.waitDone(std::chrono::minutes(10)) || shared.fileId.isNull()) {
    st.SkipWithError("hashing failed");
    std::remove(source.c_str());
    return;
  }
  TBXDirectoryObjectPtr summary = sharer.node->getObjectStore()->get(shared.fileId);
  downloader.node->getObjectStore()->add(summary.get());

  double transfer = 0, pause = 0;
  for (auto _ : st) {
    TBXFSFileSink sink(cast_xstring(downloader.setup.file("got.bin")),
                       cast_xstring(downloader.setup.file("got_blocks")));
    const auto begin = Clock::now();
    if (!downloader.service->getFile(shared.fileId, sink, 60, true, 1)) {
      st.SkipWithError("download refused");
      break;
    }
    auto decoded = begin;
    bool seen = false;
    while (sink.getStatus() != TBXFSSink::SINK_FINISHED) {
      if (!seen && sink.getStatus() == TBXFSSink::SINK_RECONSTRUCTING) {
        decoded = Clock::now();
        seen = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = Clock::now();
    if (!seen) decoded = end;
    transfer = std::chrono::duration<double>(decoded - begin).count();
    pause = std::chrono::duration<double>(end - decoded).count();
    st.SetIterationTime(transfer);
    downloader.service->cancel(shared.fileId);
    std::remove(downloader.setup.file("got.bin").c_str());
  }
  std::remove(source.c_str());

  // The same cipher between two plain sockets, the same number of bytes.
  tbxtest::RawLink raw;
  const std::vector<uint8_t> chunk = tbxtest::randomBody(262144);
  const auto rawBegin = Clock::now();
  for (uint64_t done = 0; done < size; done += chunk.size()) raw.send(chunk);
  raw.drain();
  const double rawSeconds = std::chrono::duration<double>(Clock::now() - rawBegin).count();

  const double mbs = double(size) / transfer / 1e6, rawMbs = double(size) / rawSeconds / 1e6;
  st.SetBytesProcessed(int64_t(size) * int64_t(st.iterations()));
  st.counters["MB/s"] = mbs;
  st.counters["raw_TLS_MB/s"] = rawMbs;
  st.counters["ratio"] = mbs / rawMbs;
  st.counters["rename_pause_s"] = pause;
  st.SetLabel(raw.cipher());
  std::printf("%s: %.1f MB/s download, %.1f MB/s raw TLS (%s), ratio %.2f, pause before rename %.3f s\n",
              text ? "text" : "random", mbs, rawMbs, raw.cipher().c_str(), mbs / rawMbs, pause);
}

BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
