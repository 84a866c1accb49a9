// From sharing a file to finding it by a network search, in overlays of 8
// and 32 real nodes over TLS on 127.0.0.1, each node a live hop of every
// other and running its own upkeep on the production periods, with the
// file-sharing and search services on each.
//
// The store scan that publishes a newly shared file runs in every fourth
// maintenance cycle. A cycle is its work and then a pause of 40 s; in these
// overlays its work includes asking for the certified blacklists and
// teleconf certificates, which nobody publishes here: each ask ends when
// the three replica holders answer that they hold nothing (at most 15 s,
// 15 s and 5 s), so a scan comes every 160 s and a few seconds.
//
// BM_ShareToFound/N: TBX_BENCH_FILES files (30 by default) are shared, each
// on a node picked at random, at moments spread at random over one scan period
// (160 s), starting once the hashing task's start delay is over. From the
// moment of each share, another node picked at random searches for the
// file's name: a search of 60 s, started again while nothing is found, until
// a result arrives or 400 s have passed since the share. Prints, in seconds
// from the share, the median and 99th percentile of
// - hashed: the summary object is in the sharing node's store;
// - published: a copy of it is in the store of another node;
// - found: the first result reaches the searcher;
// and how many files were found, not found within 400 s, and found before
// any copy left the sharing node (a query that met the sharer itself).
//
// One size takes about 6 minutes, nearly all of it waiting on the nodes'
// periods; the two sizes may run at once in two processes
// (--benchmark_filter=/8 and /32).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileShare/fileshare.h"
#include "MetaSearch/metasearch.h"
#include "MetaSearch/msquery.h"
#include "MetaSearch/msresultslistener.h"
#include "benchutil.h"
#include "objectstore.h"
#include "processcycle.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "timings.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Clock = std::chrono::steady_clock;
using tbxbench::fromEnvironment;
using tbxbench::medianAndP99;

// The time between two store scans of a node on the production periods,
// less the cycles' own work.
std::chrono::seconds scanPeriod() {
  return std::chrono::seconds((TBXProcessCycle::kCyclesBetweenScans + 2) * TBXTimings().processCycleSeconds);
}
// The hashing task's start delay, and some.
constexpr auto kFirstShareAfter = std::chrono::seconds(17);
constexpr uint32_t kSearchSeconds = 60;
constexpr auto kFoundBound = std::chrono::seconds(400);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A joined node on the production periods with both services.
struct ServiceNode {
  explicit ServiceNode(unsigned variant) : setup(4096, variant) {
    setup.options.runMessageHandlers = true;
    setup.options.runMaintenance = true;
    node = runJoinedNode(setup);
    share = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), 16 << 20);
    search = std::make_unique<TBXMetaSearchService>(*node, 300);
  }
  ~ServiceNode() {
    node->shutdown();
    share.reset();
    search.reset();
  }
  NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> share;
  std::unique_ptr<TBXMetaSearchService> search;
};

// Notes the moment of the first result.
class FirstResult : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID&, const std::string&, const std::wstring&, const std::wstring&) override {
    std::lock_guard<std::mutex> g(m_);
    if (!at_) at_ = Clock::now();
    return true;
  }
  void end() override {}
  std::optional<Clock::time_point> at() {
    std::lock_guard<std::mutex> g(m_);
    return at_;
  }

 private:
  std::mutex m_;
  std::optional<Clock::time_point> at_;
};

// One search; the query and listener must outlive it, so each file keeps its
// searches until it is settled and its last search cancelled.
struct Search {
  TBXMSQuery query;
  FirstResult listener;
  Clock::time_point started;
};

struct SharedFile {
  std::string path;
  std::wstring token;  // unique in the file's name
  size_t sharer = 0, searcher = 0;
  Clock::time_point shareAt;
  std::unique_ptr<TBXFileShareService::TBXFSShareFileResult> record;
  TBXOBJID id = TBXOBJID::Null;
  std::optional<Clock::time_point> hashed, published, found;
  bool givenUp = false;
  std::vector<std::unique_ptr<Search>> searches;

  bool shared() const { return record != nullptr; }
  bool settled() const { return found || givenUp; }
};

bool isHashed(TBXFileShareService::TBXFSShareFileResult& record, TBXOBJID& id) {
  std::lock_guard<std::mutex> g(record.mutex);
  if (record.done) id = record.fileId;
  return record.done;
}

void startSearch(ServiceNode& at, SharedFile& file) {
  auto s = std::make_unique<Search>();
  s->query.setClassSet("TBXFileSummaryDirectoryObject");
  s->query.addPart(L"name", TBXMSQuery::OP_CONTAINS, file.token);
  s->started = Clock::now();
  at.search->search(s->query, &s->listener, kSearchSeconds, false, true);
  file.searches.push_back(std::move(s));
}

// Moves one file on as far as it has come; true once it is settled.
void step(std::vector<std::unique_ptr<ServiceNode>>& nodes, SharedFile& f, Clock::time_point now) {
  if (f.settled() || now < f.shareAt) return;
  ServiceNode& searcher = *nodes[f.searcher];
  if (!f.shared()) {
    f.record = std::make_unique<TBXFileShareService::TBXFSShareFileResult>("TBXFileSummaryDirectoryObject",
                                                                            true, false);
    f.shareAt = Clock::now();
    nodes[f.sharer]->share->shareFile(cast_xstring(f.path), f.record.get(), false, false);
    startSearch(searcher, f);
    return;
  }
  if (!f.hashed && isHashed(*f.record, f.id)) f.hashed = now;
  if (f.hashed && !f.published && !f.id.isNull()) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i != f.sharer && nodes[i]->node->getObjectStore()->isPresent(f.id)) f.published = now;
    }
  }
  Search& last = *f.searches.back();
  if (auto at = last.listener.at()) {
    f.found = *at;
    searcher.search->cancel(last.query.getId());
  } else if (now - f.shareAt > kFoundBound) {
    f.givenUp = true;
    searcher.search->cancel(last.query.getId());
  } else if (now - last.started > std::chrono::seconds(kSearchSeconds + 1)) {
    searcher.search->cancel(last.query.getId());
    startSearch(searcher, f);
  }
}

void report(benchmark::State& state, const char* name, std::vector<double> samples) {
  const auto [p50, p99] = medianAndP99(std::move(samples));
  state.counters[std::string(name) + "_p50_s"] = p50;
  state.counters[std::string(name) + "_p99_s"] = p99;
}

void BM_ShareToFound(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto count = static_cast<size_t>(fromEnvironment("TBX_BENCH_FILES", 30));
  for (auto _ : state) {
    std::vector<std::unique_ptr<ServiceNode>> nodes;
    std::vector<TamberixNode*> raw;
    for (size_t i = 0; i < size; ++i) {
      nodes.push_back(std::make_unique<ServiceNode>(i == 0 ? 0 : static_cast<unsigned>(i + 1)));
      raw.push_back(nodes.back()->node.get());
    }
    if (!linkEveryPair(raw)) state.SkipWithError("a node refused a hop");

    // Every search is cancelled once its file is settled, so the files and
    // their searches may go before the nodes.
    TempDir dir;
    std::mt19937_64 rng(4600 + size);
    const auto start = Clock::now();
    std::vector<SharedFile> files(count);
    for (size_t k = 0; k < count; ++k) {
      SharedFile& f = files[k];
      const std::string token = "stf" + std::to_string(size) + "x" + std::to_string(k) + "q" +
                                std::to_string(rng() % 1000000);
      f.token = std::wstring(token.begin(), token.end());
      f.path = dir.file(token + ".bin");
      std::vector<uint8_t> bytes(4096);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      writeFile(f.path, bytes);
      f.sharer = rng() % size;
      f.searcher = (f.sharer + 1 + rng() % (size - 1)) % size;
      f.shareAt = start + kFirstShareAfter +
                  std::chrono::milliseconds(rng() % std::chrono::milliseconds(scanPeriod()).count());
    }
    for (bool settled = false; !settled;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = Clock::now();
      settled = true;
      for (SharedFile& f : files) {
        step(nodes, f, now);
        settled = settled && f.settled();
      }
    }

    std::vector<double> hashed, published, found;
    size_t lost = 0, atSharer = 0;
    for (const SharedFile& f : files) {
      if (f.hashed) hashed.push_back(seconds(*f.hashed - f.shareAt));
      if (f.published) published.push_back(seconds(*f.published - f.shareAt));
      if (f.found) found.push_back(seconds(*f.found - f.shareAt));
      if (f.givenUp) ++lost;
      if (f.found && (!f.published || *f.published > *f.found)) ++atSharer;
    }
    state.SetIterationTime(found.empty() ? 0 : medianAndP99(found).first);
    report(state, "hashed", hashed);
    report(state, "published", published);
    report(state, "found", found);
    state.counters["files"] = static_cast<double>(count);
    state.counters["found"] = static_cast<double>(found.size());
    state.counters["not_found_400s"] = static_cast<double>(lost);
    state.counters["found_before_copy"] = static_cast<double>(atSharer);
  }
}
BENCHMARK(BM_ShareToFound)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
