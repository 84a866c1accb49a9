// A local overlay: N nodes in one process on 127.0.0.1, each with its own
// data directory under one folder, nothing sent beyond the loopback network
// (registration and statistics servers blank, LAN discovery on
// 127.255.255.255). It shows the nodes joining, a few signed objects
// published and fetched across the overlay with their timings, then reports
// each node's state every few seconds until Ctrl-C (or the duration), when
// every node stops cleanly. A second start on the same folder reuses the
// nodes' identities and stores.
//
//   tbxoverlay [--nodes N] [--base-port P] [--dir FOLDER] [--duration SECONDS]
//
// Node i listens on P + i; LAN discovery uses P + N. Exit status: 0 after a
// clean stop, 1 when the overlay cannot start, 2 for bad arguments.
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "cert.h"
#include "dirobjects.h"
#include "engine.h"
#include "logger.h"
#include "objectstore.h"
#include "options.h"
#include "random.h"
#include "rsapair.h"
#include "stopsignals.h"
#include "tamberixnode.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
  long nodes = 8;
  long basePort = 47300;
  std::string dir = "tbx-overlay";
  long duration = 0;  // 0: until Ctrl-C
};

void usage(const char* why) {
  std::cerr << "tbxoverlay: " << why << "\n"
            << "usage: tbxoverlay [--nodes N] [--base-port P] [--dir FOLDER] [--duration SECONDS]\n";
}

bool number(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(text);
  return out >= low && out <= high;
}

bool parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      usage("a local overlay on 127.0.0.1");
      return false;
    }
    if (i + 1 >= argc) {
      usage(("missing value after " + flag).c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--nodes") {
      if (!number(value, 1, 256, a.nodes)) return usage("--nodes: 1 to 256"), false;
    } else if (flag == "--base-port") {
      if (!number(value, 1024, 65000, a.basePort)) return usage("--base-port: 1024 to 65000"), false;
    } else if (flag == "--dir") {
      if (value.empty()) return usage("--dir: a folder name"), false;
      a.dir = value;
    } else if (flag == "--duration") {
      if (!number(value, 0, 100000000, a.duration)) return usage("--duration: seconds, 0 for no end"), false;
    } else {
      usage(("unknown option " + flag).c_str());
      return false;
    }
  }
  if (a.basePort + a.nodes > 65535) return usage("the ports run past 65535"), false;
  return true;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Whether a TCP listener could take 127.0.0.1:port now.
bool portFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Creates the folder (and its parents' last level) and checks that a file
// can be written in it; the reason when not.
std::string prepareFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  const std::string probe = dir + "/.write-test";
  FILE* f = std::fopen(probe.c_str(), "w");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  std::remove(probe.c_str());
  return "";
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Member {
  // The node keeps a reference to its options: they outlive it.
  std::unique_ptr<TBXConfigOptions> options;
  std::unique_ptr<TamberixNode> node;
  uint16_t port = 0;
  bool joinedReported = false;
};

std::string nodeText(Member& m) {
  return m.node->getNodeId().toString() + ":127.0.0.1:" + std::to_string(m.port);
}

void startNode(const Arguments& args, long index, bool seed, Member& member) {
  const std::string dir = args.dir + "/node-" + std::to_string(index);
  const std::string problem = prepareFolder(dir);
  if (!problem.empty()) throw std::runtime_error("cannot write to " + dir + ": " + problem);
  member.options = std::make_unique<TBXConfigOptions>();
  TBXConfigOptions& options = *member.options;
  options.privateDataDir = wide(dir);
  options.bindIP = "127.0.0.1";
  options.publicIP = "127.0.0.1";
  options.tcpPort = static_cast<uint16_t>(args.basePort + index);
  options.udpPort = static_cast<uint16_t>(args.basePort + args.nodes);
  options.lanBroadcastAddress = "127.255.255.255";
  for (auto& url : options.oobURL) url.clear();
  for (auto& url : options.statURL) url.clear();
  options.nbrReactorThreads = 1;
  options.nbrServiceThreads = 1;
  options.nbrSendThreads = 1;
  options.nbrPingSendThreads = 1;
  // With no registration server, the first node is the one the others join.
  options.startJoined = seed;
  const std::string rootCA = dir + "/rootca.cer";
  options.rootCAFile = wide(rootCA);
  member.node = std::make_unique<TamberixNode>(options);
  TamberixNode* node = member.node.get();
  struct stat st;
  if (::stat(rootCA.c_str(), &st) != 0 &&
      !TBXX509Cert::generateSelfSignedCert(options.rootCAFile, node->getCryptoInfo()->secretKey(),
                                           "tbxoverlay")) {
    throw std::runtime_error("cannot write " + rootCA);
  }
  if (!node->run()) throw std::runtime_error("node " + std::to_string(index) + " did not start");
}

void report(std::vector<Member>& members, Clock::time_point start) {
  std::printf("[%7.1fs] state of the overlay\n", secondsSince(start));
  for (size_t i = 0; i < members.size(); ++i) {
    TamberixNode& n = *members[i].node;
    TBXObjectStore& store = *n.getObjectStore();
    std::printf("  node %-3zu %s  %-10s objects %-5u nodes %-4u valid %-4u %s\n", i,
                n.getNodeId().toString().substr(0, 12).c_str(),
                n.initComplete() ? "joined" : "joining", store.getNbrObjects(), store.getNbrNodes(),
                store.getNbrValidNodes(), n.getBidirMode() ? "relayed" : "direct");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) return 2;

  const TBXStopSignals stopping;

  const std::string problem = prepareFolder(args.dir);
  if (!problem.empty()) {
    std::cerr << "tbxoverlay: cannot write to the data folder " << args.dir << ": " << problem << "\n";
    return 1;
  }
  for (long i = 0; i < args.nodes; ++i) {
    const auto port = static_cast<uint16_t>(args.basePort + i);
    if (!portFree(port)) {
      std::cerr << "tbxoverlay: port " << port << " on 127.0.0.1 is busy; choose other ports with --base-port\n";
      return 1;
    }
  }

  ACE::init();
  ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  TBXLogger::routeThread();

  int status = 0;
  std::vector<Member> members;
  const Clock::time_point start = Clock::now();
  try {
    std::printf("Starting %ld nodes on 127.0.0.1 ports %ld-%ld, data under %s\n", args.nodes,
                args.basePort, args.basePort + args.nodes - 1, args.dir.c_str());
    for (long i = 0; i < args.nodes; ++i) {
      Member m;
      startNode(args, i, i == 0, m);
      m.port = static_cast<uint16_t>(args.basePort + i);
      std::printf("[%7.1fs] node %ld %s listening on 127.0.0.1:%u (%u objects in its store)\n",
                  secondsSince(start), i, m.node->getNodeId().toString().c_str(), m.port,
                  m.node->getObjectStore()->getNbrObjects());
      if (i > 0) m.node->manualAddNode(nodeText(members[0]));
      members.push_back(std::move(m));
    }
    std::fflush(stdout);

    // Joining: each node finds the first through its node text, pings it and
    // sends its HELLO on its next maintenance cycle.
    const auto joinDeadline = Clock::now() + std::chrono::minutes(3);
    size_t joined = 0;
    bool stop = false;
    while (joined < members.size() && Clock::now() < joinDeadline && !stop) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (!members[i].joinedReported && members[i].node->initComplete()) {
          members[i].joinedReported = true;
          ++joined;
          std::printf("[%7.1fs] node %zu joined\n", secondsSince(start), i);
          std::fflush(stdout);
        }
      }
      stop = stopping.wait(std::chrono::milliseconds(200)) != 0;
    }
    if (joined < members.size() && !stop) {
      std::printf("[%7.1fs] %zu of %zu nodes joined; going on\n", secondsSince(start), joined,
                  members.size());
    }

    // A few signed objects, each published by one node and fetched by another.
    if (!stop && members.size() > 1) {
      TBXRandom random(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
      const size_t count = std::min<size_t>(4, members.size());
      for (size_t k = 0; k < count && !stop; ++k) {
        const size_t from = k % members.size();
        const size_t to = (k + members.size() / 2 + 1) % members.size();
        TamberixNode& publisher = *members[from].node;
        auto object = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject);
        TBXOBJID id;
        for (size_t b = 0; b < TBXOBJID::kSize; ++b) id[b] = static_cast<uint8_t>(random.below(256));
        object->setObjId(id);
        object->setVersion(1);
        object->setPublishable(true);
        object->setLocal(true);
        object->sign(*publisher.getCryptoInfo());
        const Clock::time_point published = Clock::now();
        const bool sent = publisher.publishObject(object.get(), false, TBXOBJID::Null);
        std::printf("[%7.1fs] object %s published by node %zu%s\n", secondsSince(start),
                    id.toString().substr(0, 12).c_str(), from, sent ? "" : " (not sent)");
        TBXDirectoryObjectPtr found;
        bool got = false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!got && Clock::now() < deadline) {
          got = members[to].node->synchGetObject(id, found, 5, 0);
          if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - published).count();
        if (got) {
          std::printf("[%7.1fs] object %s fetched by node %zu, %.1f ms after its publication\n",
                      secondsSince(start), id.toString().substr(0, 12).c_str(), to, ms);
        } else {
          std::printf("[%7.1fs] object %s NOT found by node %zu\n", secondsSince(start),
                      id.toString().substr(0, 12).c_str(), to);
        }
        std::fflush(stdout);
      }
    }

    while (!stop) {
      report(members, start);
      if (args.duration > 0 && secondsSince(start) >= double(args.duration)) break;
      stop = stopping.wait(std::chrono::seconds(5)) != 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "tbxoverlay: " << e.what() << "\n";
    status = 1;
  }
  std::printf("Stopping %zu nodes (each tells its peers and saves its store)\n", members.size());
  std::fflush(stdout);
  for (Member& m : members) {
    m.node->shutdown();
    m.node.reset();
  }
  std::printf("Stopped.\n");
  ACE::fini();
  return status;
}
