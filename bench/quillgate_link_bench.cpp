// A trivial client-interface call (the agent's TCP port) from 1 and from 20
// clients at once, beside a raw TCP round trip on loopback measured in the
// same run. Prints the median and the 99th percentile of each and the ratio
// of the medians (goal: at most 2).
//
// The node and its client interface run in a child process: a client in the
// server's own process would be served by local calls, not over the wire.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KorvantelEasy.h"
#include "acecorbatask.h"
#include "support/nodes.h"
#include "tamberixnode.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerClient = 2000;

// The server child: a node with its client interface; it stops when the
// benchmark closes the pipe (or ends).
[[noreturn]] void serve(int toParent, int fromParent) {
  {
    tbxtest::NodeSetup setup;
    TamberixNode node(setup.options);
    if (!node.run()) _exit(1);
    std::string arg0 = "bench";
    char* argv[] = {arg0.data(), nullptr};
    void* task = initQuillgate(1, argv, node);
    if (!task) _exit(1);
    const uint16_t port = static_cast<ACECorbaTask*>(task)->port();
    if (write(toParent, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(fromParent, &c, 1) > 0) {
    }
    shutdownQuillgate(task);
    node.shutdown();
  }
  _exit(0);
}

struct Server {
  pid_t pid = -1;
  int toChild = -1;
  uint16_t port = 0;

  Server() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      serve(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    toChild = down[1];
    if (read(up[0], &port, sizeof port) != sizeof port) throw std::runtime_error("the server did not start");
    close(up[0]);
  }
  ~Server() {
    close(toChild);
    int status;
    waitpid(pid, &status, 0);
  }
};

// A one-byte echo on loopback, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          char b;
          while (read(c, &b, 1) == 1 && write(c, &b, 1) == 1) {
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread acceptor_;
};

struct Percentiles {
  double median = 0, p99 = 0;  // microseconds
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Runs `call` kCallsPerClient times on each of `clients` threads at once.
template <class Setup>
Percentiles measure(int clients, Setup setup) {
  std::mutex lock;
  std::vector<double> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      auto call = setup();
      std::vector<double> mine;
      mine.reserve(kCallsPerClient);
      for (int i = 0; i < kCallsPerClient; ++i) {
        const auto t0 = Clock::now();
        call();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> hold(lock);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  return percentiles(std::move(all));
}

CORBA::ORB_ptr clientOrb() {
  static CORBA::ORB_var orb = [] {
    std::vector<std::string> args = {"bench", "-ORBmaxGIOPConnectionPerServer", "64"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());
    return CORBA::ORB_init(argc, argv.data());
  }();
  return orb;
}

void BM_AgentPortCall(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  static Server server;  // before the client ORB: the child must not inherit it
  CORBA::ORB_ptr orb = clientOrb();
  const std::string url = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(server.port) + "/EasyAgentControl";
  EchoServer echo;
  for (auto _ : state) {
    const Percentiles corba = measure(clients, [&] {
      CORBA::Object_var obj = orb->string_to_object(url.c_str());
      auto ac = std::make_shared<KorvantelEasy::EasyAgentControl_var>(KorvantelEasy::EasyAgentControl::_narrow(obj));
      (*ac)->getAgentTCPPort();  // the forward to the real object, outside the figures
      return [ac] { benchmark::DoNotOptimize((*ac)->getAgentTCPPort()); };
    });
    const Percentiles raw = measure(clients, [&] {
      auto fd = std::shared_ptr<int>(new int(socket(AF_INET, SOCK_STREAM, 0)), [](int* p) {
        close(*p);
        delete p;
      });
      int one = 1;
      setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(echo.port());
      if (connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
      return [fd] {
        char b = 'x';
        if (write(*fd, &b, 1) != 1 || read(*fd, &b, 1) != 1) throw std::runtime_error("echo");
      };
    });
    state.counters["call_median_us"] = corba.median;
    state.counters["call_p99_us"] = corba.p99;
    state.counters["tcp_median_us"] = raw.median;
    state.counters["tcp_p99_us"] = raw.p99;
    state.counters["ratio_median"] = corba.median / raw.median;
    state.counters["ratio_p99"] = corba.p99 / raw.p99;
  }
}
BENCHMARK(BM_AgentPortCall)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
