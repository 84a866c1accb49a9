// Sharing directories on a running node: scanning and hashing 10,000 small
// files, and 1 GiB in four large files (wall time until every file's id is in
// the index), with the longest and the mean wait of a reader of the service
// lock meanwhile (what block serving would wait); then saving and loading
// the state files with 100,000 index entries.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
#include "FileShare/fshelper.h"
#include "FileShare/fsstatefile.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A joined node with a file-share service rooted in its setup directory; the crunch start delay is
// zeroed so hashing is not held back after files are queued.
struct SharingNode {
  SharingNode() {
    node = runJoinedNode(setup);
    TBXFSTaskTimings timings;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), 209715200, timings);
  }
  // The node is shut down before the service is released; the node object itself is destroyed
  // later with the other members.
  ~SharingNode() {
    node->shutdown();
    service.reset();
  }
  NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
};

// Takes the service lock for reading again and again while it lives, and
// keeps the longest and the mean time each take waited.
class LockProbe {
 public:
  // thread_ is declared last, so stop_, longest_, total_ and takes_ are already initialised when
  // the lambda starts running.
  explicit LockProbe(TBXFSHelper& helper)
      : thread_([this, &helper] {
          while (!stop_) {
            const auto asked = Clock::now();
            {
              // The guard lives only for this block, so each take measures the wait to acquire the
              // read lock, not a hold.
              TBXFSReadGuard guard(helper.lock);
            }
            const auto waited = Clock::now() - asked;
            longest_ = std::max(longest_, waited);
            total_ += waited;
            ++takes_;
            // Leaving 200 µs between takes samples the lock instead of keeping it constantly busy.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~LockProbe() { finish(); }
  // Safe to call twice: the destructor calls it again after an explicit call, and joinable() turns
  // the second join into a no-op. longest_, total_ and takes_ are plain fields, so read them only
  // after this returns.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longestMs() const { return seconds(longest_) * 1000; }
  // 0 when the probe never completed a take.
  double meanUs() const { return takes_ ? seconds(total_) * 1e6 / double(takes_) : 0; }

 private:
  std::atomic<bool> stop_{false};
  Clock::duration longest_{};
  Clock::duration total_{};
  uint64_t takes_ = 0;
  std::thread thread_;
};

// Fills in 8-byte steps, so any tail shorter than 8 bytes stays zero; 4096 bytes take 512 draws.
void writeRandom(const std::string& path, size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, bytes.data() + i);
  }
  writeFile(path, bytes);
}

// Shares the directory and waits until every file is hashed, then runs the
// maintenance pass that enters their ids into the index. A reader of the
// service lock is timed during both.
void shareAndWait(benchmark::State& state, SharingNode& at, const std::string& dir, size_t files) {
  // The probe starts before shareDir, so the scan and the hashing both fall within its timing.
  auto probe = std::make_unique<LockProbe>(at.service->getHelper());
  const auto start = Clock::now();
  at.service->shareDir(cast_xstring(dir), true, true);
  const double scan = seconds(Clock::now() - start);
  while (at.service->getHelper().crunchWorking()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double hashed = seconds(Clock::now() - start);
  probe->finish();
  state.counters["lock_wait_max_ms"] = probe->longestMs();
  state.counters["lock_wait_mean_us"] = probe->meanUs();

  // Assigning the new probe destroys the finished one; this one times only the maintenance pass.
  probe = std::make_unique<LockProbe>(at.service->getHelper());
  const auto pass = Clock::now();
  at.service->removeDeadShares();
  state.counters["pass_ms"] = seconds(Clock::now() - pass) * 1000;
  probe->finish();
  state.counters["pass_lock_wait_max_ms"] = probe->longestMs();
  // Every file must be listed, and the Null id must map to no name.
  if (at.service->shares().getSharedFiles().size() != files || !at.service->getNameForSharedId(TBXOBJID::Null).empty())
    state.SkipWithError("not every file was indexed");
  const double total = seconds(Clock::now() - start);
  // The manual iteration time spans scan, hashing and the pass.
  state.SetIterationTime(total);
  state.counters["scan_s"] = scan;
  state.counters["scan_hash_s"] = hashed;
}

void BM_ScanAndHashSmallFiles(benchmark::State& state) {
  constexpr size_t kCount = 10000;
  TempDir files;
  std::mt19937_64 rng(27);
  // 100 directories × 100 files × 4096 bytes gives the 10,000 files, about 40 MiB.
  for (size_t d = 0; d < 100; ++d) {
    const std::string dir = files.file("d" + std::to_string(d));
    ::mkdir(dir.c_str(), 0755);
    for (size_t i = 0; i < kCount / 100; ++i) writeRandom(dir + "/f" + std::to_string(i) + ".bin", 4096, rng);
  }
  for (auto _ : state) {
    // A fresh node each iteration, so no file is already shared.
    SharingNode at;
    shareAndWait(state, at, files.path(), kCount);
  }
  state.counters["files"] = kCount;
}
BENCHMARK(BM_ScanAndHashSmallFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScanAndHashOneGiB(benchmark::State& state) {
  TempDir files;
  std::mt19937_64 rng(28);
  // Four files of 256 MiB make the 1 GiB.
  for (int i = 0; i < 4; ++i) writeRandom(files.file("big" + std::to_string(i) + ".bin"), size_t(256) << 20, rng);
  for (auto _ : state) {
    SharingNode at;
    shareAndWait(state, at, files.path(), 4);
  }
  // 1024 MiB divided by scan_hash_s from the single iteration.
  state.counters["MiB_per_s"] = 1024.0 / double(state.counters["scan_hash_s"]);
}
BENCHMARK(BM_ScanAndHashOneGiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_StateFilesAt100000Entries(benchmark::State& state) {
  constexpr size_t kEntries = 100000;
  SharingNode at;
  std::vector<TBXSharedFileRecord> records;
  records.reserve(kEntries);
  std::mt19937_64 rng(29);
  // Twelve tracks per album directory; each id is 20 random bytes.
  for (size_t i = 0; i < kEntries; ++i) {
    uint8_t raw[20];
    for (auto& b : raw) b = uint8_t(rng());
    records.push_back({L"/home/user/shared/music/album" + std::to_wstring(i / 12) + L"/track" + std::to_wstring(i) +
                           L".ogg",
                       TBXOBJID(raw), uint32_t(1700000000 + i)});
  }
  // Encoded and written once before the loop, so the first loadState reads these records.
  const std::string bytes = tbxfsstate::encodeSharedFiles(records);
  writeFile(at.setup.file(tbxfsstate::kSharedFilesFile), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  double load = 0, save = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    at.service->loadState();
    load = seconds(Clock::now() - start);
    start = Clock::now();
    // Saving overwrites the state file, so later iterations load what the previous one saved.
    if (!at.service->saveState()) state.SkipWithError("save failed");
    save = seconds(Clock::now() - start);
    state.SetIterationTime(load + save);
  }
  // Checked after the last round trip: a load or save that dropped entries shows here.
  if (at.service->shares().getSharedFiles().size() != kEntries) state.SkipWithError("entries lost");
  state.counters["load_ms"] = load * 1000;
  state.counters["save_ms"] = save * 1000;
  state.counters["file_MiB"] = double(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_StateFilesAt100000Entries)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
