// Downloads on 127.0.0.1, each beside its yardsticks in the same run:
//  - a file of random bytes and one of text (1 GiB each unless --size_mib=N
//    says otherwise), fetched by one of our nodes from another over TLS, MB/s
//    from the ask to the last block decoded; the same file between two
//    libtorrent sessions (DHT, LSD, UPnP and NAT-PMP off), MB/s from adding
//    the torrent to its finished alert, over TCP as our nodes are; the same
//    bytes through the nodes' TLS cipher between two plain sockets;
//  - a 2.5 MB file from the ask to the file under its final name.
// Every file lives in temporary directories removed at the end.
#include <benchmark/benchmark.h>
#include <ace/Log_Msg.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;

// Size of each of the two large files; --size_mib sets it.
uint64_t gFileBytes = 1024ull * 1048576;
constexpr uint64_t kSmallFileBytes = 2500000;
constexpr int kSmallRuns = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double megabytesPerSecond(uint64_t bytes, double secs) { return double(bytes) / secs / 1e6; }

// CPU seconds the whole process (both ends of a download) has used so far:
// on a busy machine a download's wall time says more about the neighbours
// than about its cost.
double processCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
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

// A sharer and a downloader that know each other as live hops.
struct NodePair {
  SharingNode sharer{2}, downloader{3};
  bool link() {
    return tbxtest::addLiveHop(*sharer.node, downloader.node->getNodeId(),
                               tbxtest::listeningPort(*downloader.node)) &&
           tbxtest::addLiveHop(*downloader.node, sharer.node->getNodeId(), tbxtest::listeningPort(*sharer.node));
  }
  // Hashes `path` on the sharer and hands its summary to the downloader; Null
  // when hashing fails.
  TBXOBJID share(const std::string& path) {
    TBXFileShareService::TBXFSShareFileResult shared(ACEFileCruncher::kDefaultFactory, false, false);
    sharer.service->getHelper().getCruncher()->queueRequest(cast_xstring(path), &shared);
    if (!shared.waitDone(std::chrono::minutes(10)) || shared.fileId.isNull()) return TBXOBJID();
    TBXDirectoryObjectPtr summary = sharer.node->getObjectStore()->get(shared.fileId);
    downloader.node->getObjectStore()->add(summary.get());
    return shared.fileId;
  }
};

struct DownloadTimes {
  double decoded;     // from the ask to the last block decoded
  double finalName;   // from the ask to the file under its final name
};

bool failedStatus(TBXFSSink::StatusType s) {
  switch (s) {
    case TBXFSSink::SINK_FAILED:
    case TBXFSSink::SINK_NOT_FOUND:
    case TBXFSSink::SINK_CANCELLED:
    case TBXFSSink::SINK_START_ERROR:
    case TBXFSSink::SINK_DECODE_ERROR:
    case TBXFSSink::SINK_ERROR:
      return true;
    default:
      return false;
  }
}

// One download of `id` by the pair's downloader; nothing when it is refused,
// fails or outlasts half an hour. The downloaded file is removed afterwards.
// Links the pair and shares `source` on it: the file's id, or a null id
// once the benchmark is marked skipped.
TBXOBJID shareOnLinkedPair(benchmark::State& st, NodePair& nodes, const std::string& source) {
  if (!nodes.link()) {
    st.SkipWithError("nodes not linked");
    return TBXOBJID();
  }
  const TBXOBJID id = nodes.share(source);
  if (id.isNull()) st.SkipWithError("hashing failed");
  return id;
}

std::optional<DownloadTimes> downloadOnce(NodePair& nodes, const TBXOBJID& id) {
  const std::string target = nodes.downloader.setup.file("got.bin");
  TBXFSFileSink sink(cast_xstring(target), cast_xstring(nodes.downloader.setup.file("got_blocks")));
  const auto begin = Clock::now();
  if (!nodes.downloader.service->getFile(id, sink, 60, true, 1)) return std::nullopt;
  std::optional<Clock::time_point> decoded;
  const auto deadline = begin + std::chrono::minutes(30);
  TBXFSSink::StatusType status;
  while ((status = sink.getStatus()) != TBXFSSink::SINK_FINISHED && !failedStatus(status) &&
         Clock::now() < deadline) {
    if (!decoded && status == TBXFSSink::SINK_RECONSTRUCTING) decoded = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto end = Clock::now();
  const bool done = status == TBXFSSink::SINK_FINISHED && std::filesystem::exists(target);
  nodes.downloader.service->cancel(id);
  std::remove(target.c_str());
  if (!done) return std::nullopt;
  return DownloadTimes{seconds(decoded.value_or(end) - begin), seconds(end - begin)};
}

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

lt::session_params loopbackSession() {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  // TCP only: uTP would be tried first, and our nodes speak TCP.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error | lt::alert_category::connect);
  return lt::session_params(std::move(pack));
}

// Started at once: neither queued behind the session's manager nor paused.
lt::add_torrent_params startedTorrent(std::shared_ptr<lt::torrent_info> info, const std::string& saveDir) {
  lt::add_torrent_params params;
  params.ti = std::move(info);
  params.save_path = saveDir;
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return params;
}

struct TorrentTimes {
  double finished;   // from adding the torrent to its finished alert
  double connected;  // from adding the torrent to its connection to the seeder
};

// One libtorrent session fetching `path` from another that seeds it; nothing
// (with the reason printed) when it does not finish in half an hour. The
// torrent is v1 only, so each side hashes with SHA-1 alone.
std::optional<TorrentTimes> libtorrentDownload(const std::string& path, const std::string& downloadDir) {
  const std::filesystem::path source(path);
  lt::file_storage files;
  lt::add_files(files, path);
  lt::create_torrent creator(files, 0, lt::create_torrent::v1_only);
  lt::error_code ec;
  lt::set_piece_hashes(creator, source.parent_path().string(), ec);
  if (ec) {
    std::fprintf(stderr, "libtorrent: hashing %s failed: %s\n", path.c_str(), ec.message().c_str());
    return std::nullopt;
  }
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), creator.generate());
  auto info = std::make_shared<lt::torrent_info>(encoded, lt::from_span);

  lt::session seeder(loopbackSession()), leecher(loopbackSession());
  lt::add_torrent_params seeded = startedTorrent(info, source.parent_path().string());
  seeded.flags |= lt::torrent_flags::seed_mode;
  seeder.add_torrent(std::move(seeded));
  const lt::tcp::endpoint seederAt(lt::make_address_v4("127.0.0.1"), seeder.listen_port());
  if (seederAt.port() == 0) {
    std::fprintf(stderr, "libtorrent: the seeding session does not listen\n");
    return std::nullopt;
  }

  const auto begin = Clock::now();
  lt::torrent_handle fetching = leecher.add_torrent(startedTorrent(info, downloadDir));
  fetching.connect_peer(seederAt);
  const auto deadline = begin + std::chrono::minutes(30);
  auto lastConnect = begin;
  std::optional<double> connected;
  std::vector<lt::alert*> alerts;
  while (Clock::now() < deadline) {
    leecher.wait_for_alert(std::chrono::milliseconds(100));
    leecher.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (!connected && lt::alert_cast<lt::peer_connect_alert>(a)) connected = seconds(Clock::now() - begin);
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
        const double finished = seconds(Clock::now() - begin);
        return TorrentTimes{finished, connected.value_or(finished)};
      }
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a)) {
        std::fprintf(stderr, "libtorrent: %s\n", a->message().c_str());
        return std::nullopt;
      }
    }
    // A refused first connection is retried rather than waited out.
    if (Clock::now() - lastConnect > std::chrono::seconds(1) && fetching.status().num_peers == 0) {
      fetching.connect_peer(seederAt);
      lastConnect = Clock::now();
    }
  }
  std::fprintf(stderr, "libtorrent: %s not finished in 30 minutes\n", path.c_str());
  return std::nullopt;
}

// MB/s of the file's bytes, held in memory, through the nodes' TLS cipher
// between two sockets on 127.0.0.1.
double rawTlsMegabytesPerSecond(const std::string& path, std::string& cipher) {
  std::vector<uint8_t> content(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(content.data()), std::streamsize(content.size()));
  tbxtest::RawLink raw;
  cipher = raw.cipher();
  constexpr size_t kChunk = 1048576;
  const auto begin = Clock::now();
  for (size_t done = 0; done < content.size(); done += kChunk) {
    raw.send(content.data() + done, std::min(kChunk, content.size() - done));
  }
  raw.drain();
  return megabytesPerSecond(content.size(), seconds(Clock::now() - begin));
}

void BM_Download(benchmark::State& st) {
  const bool text = st.range(0) != 0;
  const char* kind = text ? "text" : "random";
  tbxtest::TempDir files;
  const std::string source = files.file(text ? "text.bin" : "random.bin");
  writeContent(source, gFileBytes, text);

  double ours = 0, renamePause = 0, oursCpu = 0;
  {
    NodePair nodes;
    const TBXOBJID id = shareOnLinkedPair(st, nodes, source);
    if (id.isNull()) return;
    for (auto _ : st) {
      const double cpuBefore = processCpuSeconds();
      const auto times = downloadOnce(nodes, id);
      oursCpu = processCpuSeconds() - cpuBefore;
      if (!times) {
        st.SkipWithError("download failed");
        return;
      }
      st.SetIterationTime(times->decoded);
      ours = megabytesPerSecond(gFileBytes, times->decoded);
      renamePause = times->finalName - times->decoded;
    }
  }

  const std::string leeched = files.file("libtorrent");
  std::filesystem::create_directory(leeched);
  const double torrentCpuBefore = processCpuSeconds();
  const auto torrentTimes = libtorrentDownload(source, leeched);
  const double torrentCpu = processCpuSeconds() - torrentCpuBefore;
  std::filesystem::remove_all(leeched);
  if (!torrentTimes) {
    st.SkipWithError("libtorrent download failed");
    return;
  }
  const double torrent = megabytesPerSecond(gFileBytes, torrentTimes->finished);

  std::string cipher;
  const double raw = rawTlsMegabytesPerSecond(source, cipher);

  st.SetBytesProcessed(int64_t(gFileBytes) * int64_t(st.iterations()));
  st.counters["MB/s"] = ours;
  st.counters["libtorrent_MB/s"] = torrent;
  st.counters["raw_TLS_MB/s"] = raw;
  st.SetLabel(cipher);
  std::printf("%s: ours %.1f MB/s, libtorrent %.1f MB/s, raw TLS %.1f MB/s\n", kind, ours, torrent, raw);
  std::printf("%s: %.2fx libtorrent, %.2fx raw TLS\n", kind, ours / torrent, ours / raw);
  std::printf("%s: CPU s per GiB, both ends: ours %.2f, libtorrent %.2f (libtorrent's includes its hashing)\n", kind,
              oursCpu * 1073741824 / double(gFileBytes), torrentCpu * 1073741824 / double(gFileBytes));
  std::printf("%s: %.1f MiB; ours: pause before rename %.3f s; libtorrent: connected after %.3f s; TLS cipher %s\n",
              kind, double(gFileBytes) / 1048576, renamePause, torrentTimes->connected, cipher.c_str());
  std::fflush(stdout);
}

BENCHMARK(BM_Download)->ArgName("text")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The median of a few downloads of a 2.5 MB file, from the ask to the file
// under its final name.
void BM_SmallDownload(benchmark::State& st) {
  tbxtest::TempDir files;
  const std::string source = files.file("small.bin");
  writeContent(source, kSmallFileBytes, false);
  NodePair nodes;
  const TBXOBJID id = shareOnLinkedPair(st, nodes, source);
  if (id.isNull()) return;
  std::vector<double> ms;
  for (auto _ : st) {
    const auto times = downloadOnce(nodes, id);
    if (!times) {
      st.SkipWithError("download failed");
      return;
    }
    st.SetIterationTime(times->finalName);
    ms.push_back(times->finalName * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  st.counters["ask_to_final_ms"] = median;
  std::printf("2.5 MB download: ask to final name %.0f ms (median of %zu; min %.0f, max %.0f)\n", median, ms.size(),
              ms.front(), ms.back());
  std::fflush(stdout);
}

BENCHMARK(BM_SmallDownload)->Iterations(kSmallRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// --size_mib=N sets the size of each large file; every other argument goes to
// Google Benchmark.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  constexpr const char* kSizeFlag = "--size_mib=";
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], kSizeFlag, std::strlen(kSizeFlag)) != 0) {
      rest.push_back(argv[i]);
      continue;
    }
    char* end = nullptr;
    const char* value = argv[i] + std::strlen(kSizeFlag);
    const unsigned long long mib = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || mib == 0 || mib > (1ull << 20)) {
      std::fprintf(stderr, "%s: --size_mib wants a whole number of MiB from 1 to 1048576, not \"%s\"\n", argv[0],
                   value);
      return 2;
    }
    gFileBytes = mib * 1048576;
  }
  // Records at the agent's default level only, as a node runs for its user:
  // the debug lines of every block would be written twice per block and
  // weigh on the threads that carry the blocks.
  ACE_Log_Msg::instance()->priority_mask(LM_NOTICE | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  int count = int(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
