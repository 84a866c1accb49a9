// Throughput of one TLS link between two nodes: messages per second and MB/s
// of message bodies of 1 KiB, 64 KiB and 512 KiB (the largest that fits a
// frame), text-like (bzip2 shrinks them) or random (sent as they are), next
// to the raw throughput of the same TLS cipher between two plain sockets in
// the same run. The sender is a node with one send thread; the receiver is a
// node that reads, proves, decodes and queues every message. An iteration is
// a batch of messages sent and received; bytes_per_second counts body bytes.
#include <benchmark/benchmark.h>

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/ssl.h>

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
#include "cdr.h"
#include "frameheader.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "stream.h"
#include "syschunk.h"
#include "tamberixnode.h"
#include "tests/support/nodes.h"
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

// Two sockets on 127.0.0.1 joined by TLS with the nodes' contexts (the same
// cipher suite), a reader thread counting what arrives.
class RawLink {
 public:
  RawLink() {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    acceptor_.open(any, 1);
    ACE_INET_Addr bound;
    acceptor_.get_local_addr(bound);
    std::thread accepting([&] { acceptor_.accept(server_); });
    ACE_SSL_SOCK_Connector connector;
    connector.connect(client_, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
    accepting.join();
    cipher_ = SSL_get_cipher_name(client_.ssl());
    reader_ = std::thread([this] {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const ssize_t n = server_.recv(buffer.data(), buffer.size());
        if (n <= 0) break;
        received_ += static_cast<uint64_t>(n);
      }
    });
  }
  ~RawLink() {
    client_.close();
    reader_.join();
    server_.close();
    acceptor_.close();
  }
  bool send(const std::vector<uint8_t>& bytes) {
    sent_ += bytes.size();
    return client_.send_n(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void drain() {
    while (received_.load() < sent_) std::this_thread::yield();
  }
  const std::string& cipher() const { return cipher_; }

 private:
  TBXTLSContexts contexts_;
  // Before any stream: a stream asks its context for its mode at once.
  bool ready_ = contexts_.setup();
  ACE_SSL_SOCK_Acceptor acceptor_;
  ACE_SSL_SOCK_Stream server_{contexts_.server()};
  ACE_SSL_SOCK_Stream client_{contexts_.client()};
  std::thread reader_;
  std::atomic<uint64_t> received_{0};
  uint64_t sent_ = 0;
  std::string cipher_;
};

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

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kib : {1, 64, 512}) {
    for (int64_t compressible : {1, 0}) b->Args({kib, compressible});
  }
}

BENCHMARK(BM_RawTLS)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeLink)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
  benchmark::Shutdown();
  return 0;
}
