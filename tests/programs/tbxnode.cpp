// One node in a process of its own, for tests that need a peer they can kill
// or restart. It listens on the given address (127.0.0.1 by default, on a
// port of the system's choice unless one is given), prints its node text
// ("<id>:<address>:<port>") as the first line of standard output once it
// listens, logs to standard error, and stops cleanly on SIGTERM or SIGINT.
//
//   tbxnode --dir DIR [--address A] [--port P] [--known TEXT]... [--joined]
//           [--join] [--hop TEXT]... [--fetch ID]... [--short-periods]
//           [--log-level debug|info|notice|warning|error|critical]
//           [--root-ca FILE] [--send-threads N] [--max-descriptors N]
//           [--persist-seconds N] [--peer-wait-seconds N]
//           [--offline-grace-seconds N] [--hold-descriptors N]
//
// DIR is the node's private data directory: its key ("secret.key", made when
// there is none) and state live there. The root CA defaults to DIR/rootca.cer,
// which is made (self-signed with the node's key) when missing. --known hands
// node texts to the node once it runs; --joined starts it joined, as the first
// node of a fresh overlay; --join joins through the known nodes instead, running
// the join steps of the maintenance cycle (pings, then a HELLO) every second
// until the node has joined (at most two minutes), and prints "joined" or
// "not joined". --hop hands node texts whose nodes also become
// routing hops. --fetch asks the overlay for a directory object once the node
// runs, again every few seconds until it arrives (at most two minutes), and
// prints "fetched <ID> <version>" or "missing <ID>". --short-periods runs the
// maintenance cycle every 2 s (every second before the join) and lets a
// HELLO leave every 5 s, as the overlays of tests do. --max-descriptors lowers
// the process's descriptor limit before the node starts. --persist-seconds
// sets the shortest time between two writes of the datastore (a maintenance
// cycle writes it when it changed). --peer-wait-seconds sets how long the node
// waits for a peer that gives it nothing while it runs (an accepted
// connection's handshake, an outgoing connection, a stalled write), and
// --offline-grace-seconds how long a stopping node gives its going-offline
// notices: a test that times a stop lengthens the waits a faulty stop would
// sit out, so that its bound tells the two apart however slow the machine.
// --hold-descriptors opens that many descriptors (of /dev/null) before the
// node starts and keeps them, as inherited ones or a host's own files would.
// Exit status: 0 after a clean stop, 1 when
// the node cannot start, 2 for bad arguments.
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "cert.h"
#include "dirobject.h"
#include "engine.h"
#include "join.h"
#include "liveness.h"
#include "logger.h"
#include "options.h"
#include "support/loopbacknode.h"
#include "router.h"
#include "rsapair.h"
#include "stopsignals.h"
#include "systemservice.h"
#include "tamberixnode.h"

namespace {

struct Arguments {
  std::string dir;
  std::string address = "127.0.0.1";
  long port = 0;
  std::vector<std::string> known;
  std::vector<std::string> hops;
  std::vector<TBXOBJID> fetches;
  bool joined = false;
  bool join = false;
  bool shortPeriods = false;
  u_long logMask = 0;
  std::string rootCA;
  long sendThreads = 1;
  long maxDescriptors = 0;  // 0: the limit the process was given
  long persistSeconds = 0;  // 0: the node's own
  long peerWaitSeconds = 0;  // 0: the node's own
  long offlineGraceSeconds = 0;  // 0: the node's own
  long holdDescriptors = 0;
};

void usage(const char* why) {
  std::cerr << "tbxnode: " << why << "\n"
            << "usage: tbxnode --dir DIR [--address A] [--port P] [--known TEXT]... [--joined]\n"
            << "               [--join] [--hop TEXT]... [--fetch ID]... [--short-periods]\n"
            << "               [--log-level debug|info|notice|warning|error|critical]\n"
            << "               [--root-ca FILE] [--send-threads N] [--max-descriptors N]\n"
            << "               [--persist-seconds N] [--peer-wait-seconds N]\n"
            << "               [--offline-grace-seconds N] [--hold-descriptors N]\n";
}

// Every priority at or above the named one.
bool logMaskFor(const std::string& level, u_long& mask) {
  static const std::map<std::string, u_long> kLevels = {
      {"debug", LM_DEBUG},     {"info", LM_INFO},   {"notice", LM_NOTICE},
      {"warning", LM_WARNING}, {"error", LM_ERROR}, {"critical", LM_CRITICAL}};
  auto it = kLevels.find(level);
  if (it == kLevels.end()) return false;
  mask = 0;
  for (u_long p = it->second; p <= LM_MAX; p <<= 1) mask |= p;
  return true;
}

bool number(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(text);
  return out >= low && out <= high;
}

// The options that take a number within bounds: where each goes, and the
// name its error message gives.
struct Bounded {
  const char* flag;
  const char* what;
  long low, high;
  long* out;
};

std::optional<Bounded> boundedOption(const std::string& flag, Arguments& a) {
  const Bounded options[] = {
      {"--send-threads", "send threads", 1, 64, &a.sendThreads},
      {"--max-descriptors", "max descriptors", 16, 1000000, &a.maxDescriptors},
      {"--hold-descriptors", "hold descriptors", 1, 1000000, &a.holdDescriptors},
      {"--persist-seconds", "persist seconds", 1, 86400, &a.persistSeconds},
      {"--peer-wait-seconds", "peer wait seconds", 1, 3600, &a.peerWaitSeconds},
      {"--offline-grace-seconds", "offline grace seconds", 1, 3600, &a.offlineGraceSeconds},
  };
  for (const Bounded& option : options) {
    if (flag == option.flag) return option;
  }
  return std::nullopt;
}

bool parse(int argc, char** argv, Arguments& a) {
  logMaskFor("notice", a.logMask);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--joined") {
      a.joined = true;
      continue;
    }
    if (flag == "--join") {
      a.join = true;
      continue;
    }
    if (flag == "--short-periods") {
      a.shortPeriods = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(("missing value after " + flag).c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--dir") {
      a.dir = value;
    } else if (flag == "--address") {
      a.address = value;
    } else if (flag == "--port") {
      if (!number(value, 0, 65535, a.port)) {
        usage("the port is a number from 0 to 65535");
        return false;
      }
    } else if (flag == "--known") {
      a.known.push_back(value);
    } else if (flag == "--hop") {
      a.hops.push_back(value);
    } else if (flag == "--fetch") {
      TBXOBJID id;
      if (!id.fromString(value)) {
        usage("--fetch takes an id of 40 hexadecimal digits");
        return false;
      }
      a.fetches.push_back(id);
    } else if (flag == "--log-level") {
      if (!logMaskFor(value, a.logMask)) {
        usage("unknown log level");
        return false;
      }
    } else if (flag == "--root-ca") {
      a.rootCA = value;
    } else if (const std::optional<Bounded> bounded = boundedOption(flag, a)) {
      if (!number(value, bounded->low, bounded->high, *bounded->out)) {
        usage((std::string(bounded->what) + ": " + std::to_string(bounded->low) + " to " +
               std::to_string(bounded->high))
                  .c_str());
        return false;
      }
    } else {
      usage(("unknown option " + flag).c_str());
      return false;
    }
  }
  if (a.dir.empty()) {
    usage("--dir is required");
    return false;
  }
  return true;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Each object, asked for until it arrives or two minutes have passed.
void fetch(TamberixNode& node, const std::vector<TBXOBJID>& ids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (const TBXOBJID& id : ids) {
    TBXDirectoryObjectPtr found;
    while (!node.synchGetObject(id, found, 5, 0) && std::chrono::steady_clock::now() < deadline) {
      // Refused at once while nobody holds it yet: ask again a little later.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (found) {
      std::cout << "fetched " << id.toString() << " " << found->getVersion() << std::endl;
    } else {
      std::cout << "missing " << id.toString() << std::endl;
    }
  }
}

// The join steps of the maintenance cycle, every second: the known nodes
// are pinged until one is alive, then a HELLO leaves through it.
void join(TamberixNode& node) {
  TBXSystemService& system = node.getAceHelper()->systemService();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!node.getRouter()->initComplete() && std::chrono::steady_clock::now() < deadline) {
    if (!system.join().joinStep()) system.liveness().pingStep();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::cout << (node.getRouter()->initComplete() ? "joined" : "not joined") << std::endl;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) return 2;

  const TBXStopSignals stopping;

  if (args.maxDescriptors > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(args.maxDescriptors);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::cerr << "tbxnode: cannot lower the descriptor limit\n";
      return 1;
    }
  }

  std::vector<int> held;
  for (long i = 0; i < args.holdDescriptors; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "tbxnode: cannot hold " << args.holdDescriptors << " descriptors\n";
      return 1;
    }
    held.push_back(fd);
  }

  ACE::init();
  // One line per record, through the node's logger, on standard error.
  ACE_Log_Msg::instance()->priority_mask(args.logMask, ACE_Log_Msg::PROCESS);
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  TBXLogger::routeThread();

  int status = 0;
  try {
    ::mkdir(args.dir.c_str(), 0700);
    TBXConfigOptions options;
    options.privateDataDir = wide(args.dir);
    tbxtest::useLoopback(options);
    options.bindIP = args.address;
    options.tcpPort = static_cast<uint16_t>(args.port);
    options.nbrSendThreads = static_cast<uint32_t>(args.sendThreads);
    options.startJoined = args.joined;
    if (args.shortPeriods) tbxtest::useShortPeriods(options.timings);
    if (args.persistSeconds > 0) {
      options.timings.persistIntervalSeconds = static_cast<uint32_t>(args.persistSeconds);
    }
    if (args.peerWaitSeconds > 0) {
      const auto wait = static_cast<uint32_t>(args.peerWaitSeconds);
      options.timings.handshakeSeconds = wait;
      options.timings.connectSeconds = wait;
      options.timings.writeStallSeconds = wait;
    }
    if (args.offlineGraceSeconds > 0) {
      options.timings.goingOfflineGraceMillis = static_cast<uint32_t>(args.offlineGraceSeconds) * 1000;
    }
    const std::string rootCA = args.rootCA.empty() ? args.dir + "/rootca.cer" : args.rootCA;
    options.rootCAFile = wide(rootCA);

    auto node = std::make_unique<TamberixNode>(options);
    if (!fileExists(rootCA) &&
        !TBXX509Cert::generateSelfSignedCert(options.rootCAFile,
                                             node->getCryptoInfo()->secretKey(), "tbxnode")) {
      std::cerr << "tbxnode: cannot write the root CA " << rootCA << "\n";
      return 1;
    }
    if (!node->run()) {
      std::cerr << "tbxnode: the node did not start\n";
      return 1;
    }
    for (const std::string& text : args.known) {
      if (!node->manualAddNode(text)) std::cerr << "tbxnode: no usable node in: " << text << "\n";
    }
    for (const std::string& text : args.hops) {
      if (node->getAceHelper()->engine().seedRoutes(text) == 0) {
        std::cerr << "tbxnode: no usable hop in: " << text << "\n";
      }
    }
    std::cout << node->getNodeId().toString() << ":" << args.address << ":"
              << node->getAceHelper()->listenPort() << std::endl;
    if (args.join) join(*node);
    fetch(*node, args.fetches);

    stopping.wait();
    node->shutdown();
    node.reset();
  } catch (const std::exception& e) {
    std::cerr << "tbxnode: " << e.what() << "\n";
    status = 1;
  }
  ACE::fini();
  return status;
}
