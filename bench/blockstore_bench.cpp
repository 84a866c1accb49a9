// Block stores: adding and reading 256 KiB blocks (plain, with checksum, with
// checksum and encipherment) beside a plain write and read of the same bytes
// to one file per block, and the time of an eviction (a tenth of the index
// and a directory scan) and of purgeAll at 800 and 8,000 blocks. Every block
// write is made durable (the block goes to a temporary file that is flushed
// and renamed), so the plain write flushes each file as well. The summary at
// the end prints MB/s and the ratios to the plain write and read.
#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "wtext.h"

namespace fs = std::filesystem;

namespace {

// 262,144 bytes is 256 KiB; with kBlocks = 64, each run moves 16,777,216 bytes (16.78 MB), the
// figure behind every MB/s in the summary.
constexpr uint32_t kBlockSize = 262144;
constexpr uint32_t kBlocks = 64;

// One store setting per benchmark argument: checksum and encrypt go straight into the store's
// constructor.
struct Mode {
  const char* name;
  bool checksum, encrypt;
};
// DenseRange(0, 2) below runs each of BM_Add and BM_Get three times, and state.range(0) picks the
// entry here by index.
const Mode kModes[] = {{"plain", false, false}, {"checksum", true, false}, {"checksum+cipher", true, true}};

// One directory per process, made on the first call: mkdtemp fills the XXXXXX in place. Failure
// aborts because every benchmark writes under it. main removes it at the end.
std::string scratch() {
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / "tbx_blockstore_bench.XXXXXX").string();
    if (!::mkdtemp(d.data())) std::abort();
    return d;
  }();
  return dir;
}

// The same file id goes into every block and every getDataBlock lookup, so a block is found by its
// blocknum alone.
TBXOBJID fileId() {
  TBXOBJID id;
  id.fromString("9F2C1E0B7A6D5C4B3A29180716F5E4D3C2B1A090");
  return id;
}

// Built once on first use and shared by every benchmark. The fixed seed 4 gives the same bytes on
// each run: each byte is the low eight bits of one draw. Block i carries blocknum i.
const std::vector<std::unique_ptr<TBXFileShareDataBlockChunk>>& blocks() {
  static const auto made = [] {
    std::vector<std::unique_ptr<TBXFileShareDataBlockChunk>> v;
    std::mt19937 rng(4);
    std::vector<uint8_t> data(kBlockSize);
    for (uint32_t i = 0; i < kBlocks; ++i) {
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      auto c = std::make_unique<TBXFileShareDataBlockChunk>();
      c->copyData(data.data(), kBlockSize);
      c->setFileId(fileId());
      c->setBlocknum(i);
      v.push_back(std::move(c));
    }
    return v;
  }();
  return made;
}

// The key names a measurement, such as "add plain" or "evict 800". A benchmark filtered out leaves
// no key, and its summary line is skipped.
std::map<std::string, double> seconds;  // mean seconds per run of kBlocks blocks

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Bytes per iteration are always kBlocks × kBlockSize, so the framework's MB/s and mbps below
// count the same bytes.
void record(benchmark::State& state, const std::string& key, double total) {
  seconds[key] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlockSize);
}

void BM_Add(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  state.SetLabel(m.name);
  // The second argument is 0 here, against n × 64 in BM_Purge; the remaining arguments follow the
  // Mode.
  TBXFSLFUBlockStore store(cast_xstring(scratch() + "/add"), 0, true, m.checksum, m.encrypt);
  double total = 0;
  for (auto _ : state) {
    // The store is set up before the clock starts and purged after it stops, so each iteration
    // adds all 64 blocks to an empty store and only the adds are timed.
    store.initBlockStore();
    auto t = std::chrono::steady_clock::now();
    for (const auto& b : blocks())
      if (!store.addDataBlock(b.get())) state.SkipWithError("add failed");
    const double s = since(t);
    state.SetIterationTime(s);
    total += s;
    store.purgeAll();
  }
  record(state, std::string("add ") + m.name, total);
}
BENCHMARK(BM_Add)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  state.SetLabel(m.name);
  TBXFSLFUBlockStore store(cast_xstring(scratch() + "/get"), 0, true, m.checksum, m.encrypt);
  // The store is filled once, outside the timed loop, so each iteration only reads the same 64
  // blocks back.
  store.initBlockStore();
  for (const auto& b : blocks()) store.addDataBlock(b.get());
  double total = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kBlocks; ++i) {
      auto c = store.getDataBlock(fileId(), i);
      if (!c) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(c);
    }
    const double s = since(t);
    state.SetIterationTime(s);
    total += s;
  }
  store.purgeAll();
  record(state, std::string("get ") + m.name, total);
}
BENCHMARK(BM_Get)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string plainPath(uint32_t i) { return scratch() + "/plain/" + std::to_string(i); }

// One file per block, flushed; false when a write failed.
bool writePlain() {
  // Each call rewrites the same 64 files. O_TRUNC and the fsync per file keep the cost comparable
  // to the store's durable writes.
  fs::create_directories(scratch() + "/plain");
  bool ok = true;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    int fd = ::open(plainPath(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, blocks()[i]->getData(), kBlockSize) != kBlockSize || ::fsync(fd) != 0)
      ok = false;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

// Manual time keeps directory creation and the framework's own work out of the figure; only
// writePlain between the two clock reads counts.
void BM_PlainWrite(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (!writePlain()) state.SkipWithError("write failed");
    const double s = since(t);
    state.SetIterationTime(s);
    total += s;
  }
  record(state, "plain write", total);
}
BENCHMARK(BM_PlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  // The files are written once before timing; the reads then come from whatever the page cache
  // holds.
  if (!writePlain()) state.SkipWithError("write failed");
  double total = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kBlocks; ++i) {
      // A fresh buffer per block, as the store hands out a fresh chunk.
      std::unique_ptr<uint8_t[]> data(new uint8_t[kBlockSize]);
      int fd = ::open(plainPath(i).c_str(), O_RDONLY);
      if (fd < 0 || ::read(fd, data.get(), kBlockSize) != kBlockSize) state.SkipWithError("read failed");
      ::close(fd);
      benchmark::DoNotOptimize(data);
    }
    const double s = since(t);
    state.SetIterationTime(s);
    total += s;
  }
  record(state, "plain read", total);
}
BENCHMARK(BM_PlainRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// A store full at n small blocks: one more block evicts a tenth and scans
// the directory; then purgeAll deletes the rest.
void BM_Purge(benchmark::State& state) {
  // Run with 800 and 8,000. The second constructor argument, n × 64, matches n blocks of 64 bytes:
  // 51,200 for n = 800.
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> small(64, 1);
  TBXFileShareDataBlockChunk c;
  c.copyData(small.data(), static_cast<uint32_t>(small.size()));
  c.setFileId(fileId());
  double evictTotal = 0, purgeTotal = 0;
  for (auto _ : state) {
    // Building and filling the store is paused for the framework's timer and outside the
    // steady_clock readings, so neither figure counts it.
    state.PauseTiming();
    TBXFSLFUBlockStore store(cast_xstring(scratch() + "/purge"), uint64_t{n} * 64, true, false, false);
    store.initBlockStore();
    for (uint32_t i = 0; i < n; ++i) {
      c.setBlocknum(i);
      store.addDataBlock(&c);
    }
    // Block number n is the (n+1)th distinct block. Adding it is what the timed addDataBlock below
    // measures as the eviction.
    c.setBlocknum(n);
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    store.addDataBlock(&c);
    // Eviction and purge are timed separately with steady_clock. Both go into the summary, while
    // the framework's own time covers both together.
    evictTotal += since(t);
    t = std::chrono::steady_clock::now();
    store.purgeAll();
    purgeTotal += since(t);
  }
  const std::string tag = std::to_string(n);
  seconds["evict " + tag] = evictTotal / static_cast<double>(state.iterations());
  seconds["purgeAll " + tag] = purgeTotal / static_cast<double>(state.iterations());
}
// Three iterations only, because each one refills up to 8,000 blocks while paused.
BENCHMARK(BM_Purge)->Arg(800)->Arg(8000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Returns 0 when the key is missing or its time is 0, which main reads as "not run". For example,
// 0.1 s per run gives 16.78 / 0.1 = 167.8 MB/s.
double mbps(const std::string& key) {
  return seconds.count(key) && seconds[key] > 0 ? kBlocks * double(kBlockSize) / 1e6 / seconds[key] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only error and higher priorities remain, for the whole process, before any store logs.
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%u blocks of %u bytes in %s\n", kBlocks, kBlockSize, scratch().c_str());
  // A ratio written as write / add equals the store's time over the plain write's time. For
  // example, 80 MB/s against 160 MB/s prints 2.00x.
  const double write = mbps("plain write"), read = mbps("plain read");
  for (const Mode& m : kModes) {
    const double add = mbps(std::string("add ") + m.name), get = mbps(std::string("get ") + m.name);
    if (add > 0 && write > 0)
      std::printf("add %-16s %8.1f MB/s, plain write %8.1f MB/s: %.2fx the time\n", m.name,
                  add, write, write / add);
    if (get > 0 && read > 0)
      std::printf("get %-16s %8.1f MB/s, plain read  %8.1f MB/s: %.2fx the time\n", m.name,
                  get, read, read / get);
  }
  // These names must match the Arg values of BM_Purge. Both keys are set together, so checking the
  // evict key covers the purgeAll one.
  for (const char* n : {"800", "8000"}) {
    const std::string e = std::string("evict ") + n, p = std::string("purgeAll ") + n;
    if (seconds.count(e))
      std::printf("%s blocks: eviction (a tenth and a scan) %.2f ms, purgeAll %.2f ms\n", n,
                  seconds[e] * 1e3, seconds[p] * 1e3);
  }
  // scratch() was already called above, so this removes the directory the benchmarks used rather
  // than making a new one.
  fs::remove_all(scratch());
  benchmark::Shutdown();
  return 0;
}
