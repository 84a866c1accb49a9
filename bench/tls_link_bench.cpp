// Throughput of one TLS link between two nodes: messages per second and MB/s
// of message bodies of 1 KiB, 64 KiB and 512 KiB (the largest that fits a
// frame), text-like (bzip2 shrinks them) or random (sent as they are), next
// to the raw throughput of the same TLS cipher between two plain sockets in
// the same run. The sender is a node with one send thread; the receiver is a
// node that reads, proves, decodes and queues every message. An iteration is
// a batch of messages sent and received; bytes_per_second counts body bytes.
//
// Then the latency of one hop (a message sent on one node until the
// receiving node's queue hands it to its taker) for 100-byte and 4 KiB
// bodies, median and 99th percentile, beside half the round trip of the same
// bytes over raw TLS; and the start and stop of 256 nodes in one process,
// per node.
#include <benchmark/benchmark.h>

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "benchutil.h"
#include "cdr.h"
#include "frameheader.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "stream.h"
#include "syschunk.h"
#include "tamberixnode.h"
#include "tests/support/nodes.h"
#include "tests/support/rawtls.h"
#include "tests/support/samplebodies.h"
#include "tlscontext.h"

namespace {

// Messages in flight at most: enough to keep the link busy, few enough that
// the send queue never refuses one.
constexpr uint64_t kWindow = 32;
// Messages per measured iteration.
constexpr uint64_t kBatch = 64;

size_t bodySize(int64_t kib) {
  // A 512 KiB body plus its message header (and, on a connection's first
  // frame, the hop authentication) would pass the frame limit.
  return kib == 512 ? TBXP_MAX_BODY - 4096 : static_cast<size_t>(kib) * 1024;
}

std::vector<uint8_t> bodyFor(const benchmark::State& st) {
  const size_t size = bodySize(st.range(0));
  auto body = st.range(1) ? tbxtest::compressibleBody(size) : tbxtest::randomBody(size);
  // Receivers cut a chunk of unknown class at the next chunk marker.
  for (auto& b : body) {
    if (b == '@') b = '#';
  }
  return body;
}

std::string key(const benchmark::State& st) {
  return std::to_string(st.range(0)) + " KiB " + (st.range(1) ? "compressible" : "random");
}

struct Figures {
  double linkMessages = 0;  // per second
  double linkMBs = 0;
  double rawMBs = 0;
};
std::map<std::string, Figures>& figures() {
  static std::map<std::string, Figures> f;
  return f;
}

// ------------------------------------------------------------- raw TLS

using tbxtest::RawLink;

void BM_RawTLS(benchmark::State& st) {
  const auto body = bodyFor(st);
  RawLink link;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : st) {
    if (!link.send(body)) st.SkipWithError("write failed");
  }
  link.drain();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  st.SetLabel(link.cipher());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
  figures()[key(st)].rawMBs = double(st.iterations()) * body.size() / seconds / 1e6;
}

// ------------------------------------------------------- link of two nodes

// Two nodes in this process: the sender with one send thread, the receiver
// with its receive path (TLS, frame reader, hop proof, decoding), whose system
// queue a thread of the benchmark empties as the message tasks would.
class NodeLink {
 public:
  NodeLink() : senderSetup_(4096), receiverSetup_(4096, 2) {
    for (auto* s : {&senderSetup_, &receiverSetup_}) {
      s->options.startJoined = true;
      s->options.nbrSendThreads = 1;
      s->options.nbrPingSendThreads = 1;
    }
    sender_ = std::make_unique<TamberixNode>(senderSetup_.options);
    receiver_ = std::make_unique<TamberixNode>(receiverSetup_.options);
    sender_->run();
    receiver_->run();
    hop_ = receiver_->getNodeId();
    sender_->getObjectStore()->addNode(
        hop_, TBXIPv4(0x7F000001, tbxtest::listeningPort(*receiver_)), true, true);
    taker_ = std::thread([this] {
      TBXMessageQueue& queue = *receiver_->getAceHelper()->sysMsgTask->msg_queue();
      while (!stop_) {
        ACE_Message_Block* block = nullptr;
        ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(0, 20000);
        if (queue.dequeue_head(block, &deadline) == -1) continue;
        block->release();
        {
          std::lock_guard<std::mutex> guard(lock_);
          ++taken_;
          lastTaken_ = std::chrono::steady_clock::now();
        }
        arrived_.notify_all();
      }
    });
  }
  ~NodeLink() {
    stop_ = true;
    taker_.join();
    sender_->shutdown();
    receiver_->shutdown();
  }

  bool send(const std::vector<uint8_t>& body) {
    auto m = std::make_unique<TBXMessage>();
    m->setDefaults();
    m->setCommand(1);
    m->setTarget(hop_);
    m->setFlags(MSGFLAG_NONROUTABLE);
    TBXInputCDR in(body.data(), body.size());
    TBXStream s(in);
    m->addChunk(std::make_unique<TBXRawChunk>("TBXBenchPayload", static_cast<uint32_t>(body.size()), s));
    ++sent_;
    waitUntilTaken(sent_ > kWindow ? sent_ - kWindow : 0);
    return sender_->send(m.release(), false, 0);
  }
  void drain() { waitUntilTaken(sent_); }
  // When the taker last took a message.
  std::chrono::steady_clock::time_point lastTaken() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastTaken_;
  }
  // Opens the connection (TLS handshake, hop authentication) outside the
  // measured time.
  void warmUp() {
    send(std::vector<uint8_t>(16, 'w'));
    drain();
  }

 private:
  tbxtest::NodeSetup senderSetup_;
  tbxtest::NodeSetup receiverSetup_;
  std::unique_ptr<TamberixNode> sender_;
  std::unique_ptr<TamberixNode> receiver_;
  TBXOBJID hop_;
  std::thread taker_;
  void waitUntilTaken(uint64_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait(guard, [&] { return taken_ >= n; });
  }

  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable arrived_;
  uint64_t taken_ = 0;  // under lock_
  std::chrono::steady_clock::time_point lastTaken_;  // under lock_
  uint64_t sent_ = 0;
};

// One iteration: a batch of messages sent and all of them received.
void BM_NodeLink(benchmark::State& st) {
  const auto body = bodyFor(st);
  NodeLink link;
  link.warmUp();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (uint64_t i = 0; i < kBatch; ++i) {
      if (!link.send(body)) st.SkipWithError("send refused");
    }
    link.drain();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double messages = double(st.iterations()) * kBatch;
  st.SetBytesProcessed(static_cast<int64_t>(messages * body.size()));
  st.SetItemsProcessed(static_cast<int64_t>(messages));
  Figures& f = figures()[key(st)];
  f.linkMessages = messages / seconds;
  f.linkMBs = f.linkMessages * body.size() / 1e6;
}

// ---------------------------------------------------------------- latency

struct Latency {
  double rawHalfRoundTripMedian = 0;
  double rawHalfRoundTripP99 = 0;
  double hopMedian = 0;
  double hopP99 = 0;
};
std::map<int64_t, Latency>& latencies() {
  static std::map<int64_t, Latency> l;
  return l;
}

using tbxbench::micros;

// Raw TLS ping-pong: the far end writes back every byte it reads.
void BM_RawTLSRoundTrip(benchmark::State& st) {
  const std::vector<uint8_t> bytes = tbxtest::randomBody(static_cast<size_t>(st.range(0)));
  RawLink link(true);
  std::vector<uint8_t> back(bytes.size());
  std::vector<double> samples;
  for (auto _ : st) {
    const auto begin = std::chrono::steady_clock::now();
    if (!link.send(bytes) || !link.receive(back)) st.SkipWithError("round trip failed");
    samples.push_back(micros(std::chrono::steady_clock::now() - begin) / 2);
  }
  auto [median, p99] = tbxbench::medianAndP99(samples);
  latencies()[st.range(0)].rawHalfRoundTripMedian = median;
  latencies()[st.range(0)].rawHalfRoundTripP99 = p99;
}

// One message at a time from one node to the other's queue.
// Random bodies: a 4 KiB text body would add bzip2's time on both nodes.
void BM_NodeHop(benchmark::State& st) {
  std::vector<uint8_t> body = tbxtest::randomBody(static_cast<size_t>(st.range(0)));
  for (auto& b : body) {
    if (b == '@') b = '#';
  }
  NodeLink link;
  link.warmUp();
  std::vector<double> samples;
  for (auto _ : st) {
    const auto begin = std::chrono::steady_clock::now();
    if (!link.send(body)) st.SkipWithError("send refused");
    link.drain();
    samples.push_back(micros(link.lastTaken() - begin));
  }
  auto [median, p99] = tbxbench::medianAndP99(samples);
  latencies()[st.range(0)].hopMedian = median;
  latencies()[st.range(0)].hopP99 = p99;
}

// ---------------------------------------------------------------- start-up

struct StartStop {
  size_t nodes = 0;
  double startMs = 0;  // construction and run, per node
  double stopMs = 0;   // shutdown and destruction, per node
};
StartStop& startStop() {
  static StartStop s;
  return s;
}

void BM_StartStopNodes(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    // Directories, keys and root certificates are not part of a start.
    std::vector<std::unique_ptr<tbxtest::NodeSetup>> setups;
    for (size_t i = 0; i < n; ++i) {
      setups.push_back(std::make_unique<tbxtest::NodeSetup>(1024));
      setups.back()->options.nbrPingSendThreads = 1;
    }
    std::vector<std::unique_ptr<TamberixNode>> nodes;
    nodes.reserve(n);
    st.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    for (auto& setup : setups) {
      nodes.push_back(std::make_unique<TamberixNode>(setup->options));
      if (!nodes.back()->run()) st.SkipWithError("a node did not start");
    }
    const auto started = std::chrono::steady_clock::now();
    nodes.clear();
    const auto stopped = std::chrono::steady_clock::now();
    st.PauseTiming();
    StartStop& s = startStop();
    s.nodes = n;
    s.startMs = micros(started - begin) / 1000 / n;
    s.stopMs = micros(stopped - started) / 1000 / n;
    setups.clear();
    st.ResumeTiming();
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kib : {1, 64, 512}) {
    for (int64_t compressible : {1, 0}) b->Args({kib, compressible});
  }
}

BENCHMARK(BM_RawTLS)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeLink)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTLSRoundTrip)->Arg(100)->Arg(4096)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_NodeHop)->Arg(100)->Arg(4096)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_StartStopNodes)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The nodes' log lines would drown the figures.
  ACE_Log_Msg::instance()->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-20s %12s %12s %12s %8s\n", "body", "link msg/s", "link MB/s", "raw MB/s",
              "ratio");
  for (const auto& [name, f] : figures()) {
    if (f.linkMBs <= 0 || f.rawMBs <= 0) continue;
    std::printf("%-20s %12.0f %12.1f %12.1f %8.3f\n", name.c_str(), f.linkMessages, f.linkMBs,
                f.rawMBs, f.linkMBs / f.rawMBs);
  }
  std::printf("\n%-8s %14s %14s %14s %14s %8s\n", "bytes", "hop med us", "hop p99 us",
              "raw rtt/2 med", "raw rtt/2 p99", "ratio");
  for (const auto& [bytes, l] : latencies()) {
    if (l.hopMedian <= 0 || l.rawHalfRoundTripMedian <= 0) continue;
    std::printf("%-8lld %14.1f %14.1f %14.1f %14.1f %8.2f\n", static_cast<long long>(bytes),
                l.hopMedian, l.hopP99, l.rawHalfRoundTripMedian, l.rawHalfRoundTripP99,
                l.hopMedian / l.rawHalfRoundTripMedian);
  }
  if (startStop().nodes > 0) {
    std::printf("\n%zu nodes in one process: start %.2f ms per node, stop %.2f ms per node\n",
                startStop().nodes, startStop().startMs, startStop().stopMs);
  }
  benchmark::Shutdown();
  return 0;
}
