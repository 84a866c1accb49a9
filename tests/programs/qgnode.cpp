// A node with its file-sharing service and its client interface, in a
// process of its own: a second node whose client a test can drive while the
// test's own process serves the first one (one client interface runs in a
// process).
//
//   qgnode --dir DIR [--bits N] [--hop TEXT]... [--share FILE]...
//
// DIR is a prepared private data directory (its "secret.key" of N bits,
// 1024 by default, and "rootca.cer"). The node starts joined on 127.0.0.1,
// each --hop node text (of a node on 127.0.0.1) becomes a live, valid
// routing hop, and the client interface listens on 127.0.0.1 on a port of
// the system's choice. The first line of
// standard output is "<id>:127.0.0.1:<port> <client port>"; each --share file
// is then hashed and shared, and "shared <ID>" (or "unshared <FILE>")
// printed. Logs go to standard error (debug records too when QGNODE_DEBUG
// is set); SIGTERM or SIGINT stops the node.
// Exit status: 0 after a clean stop, 1 when the node cannot start, 2 for bad
// arguments.
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fshelper.h"
#include "acecorbatask.h"
#include "acehelper.h"
#include "objectstore.h"
#include "router.h"
#include "logger.h"
#include "options.h"
#include "sourcebuilder.h"
#include "support/loopbacknode.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

struct Arguments {
  std::string dir;
  uint32_t bits = 1024;
  std::vector<std::string> hops;
  std::vector<std::string> shares;
};

bool parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--dir") a.dir = value;
    else if (flag == "--bits") a.bits = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
    else if (flag == "--hop") a.hops.push_back(value);
    else if (flag == "--share") a.shares.push_back(value);
    else return false;
  }
  return argc % 2 == 1 && !a.dir.empty() && a.bits >= 1024;
}

// A node known alive and valid, as if it had proved itself already, and a
// routing hop: "<id>:127.0.0.1:<port>".
bool addLiveHop(TamberixNode& node, const std::string& text) {
  const std::string prefix = ":127.0.0.1:";
  TBXOBJID id;
  if (text.size() <= 40 + prefix.size() || text.compare(40, prefix.size(), prefix) != 0 ||
      !id.fromString(text.substr(0, 40)))
    return false;
  const unsigned long port = std::strtoul(text.c_str() + 40 + prefix.size(), nullptr, 10);
  if (port == 0 || port > 65535) return false;
  return node.getObjectStore()->addNode(id, TBXIPv4(0x7F000001, uint16_t(port)), true, true) &&
         node.getRouter()->addHop(id);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) {
    std::cerr << "usage: qgnode --dir DIR [--bits N] [--hop TEXT]... [--share FILE]...\n";
    return 2;
  }
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ACE::init();
  u_long mask = 0;
  for (u_long p = std::getenv("QGNODE_DEBUG") ? LM_DEBUG : LM_NOTICE; p <= LM_MAX; p <<= 1) mask |= p;
  ACE_Log_Msg::instance()->priority_mask(mask, ACE_Log_Msg::PROCESS);
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  TBXLogger::routeThread();

  int status = 0;
  try {
    TBXConfigOptions options;
    options.privateDataDir = cast_xstring(args.dir);
    options.privateKeyLength = args.bits;
    options.rootCAFile = cast_xstring(args.dir + "/rootca.cer");
    tbxtest::useLoopback(options);
    options.nbrPingSendThreads = 1;
    options.startJoined = true;
    options.runMessageHandlers = true;
    options.runMaintenance = false;

    auto node = std::make_unique<TamberixNode>(options);
    if (!node->run()) {
      std::cerr << "qgnode: the node did not start\n";
      return 1;
    }
    for (const std::string& text : args.hops) {
      if (!addLiveHop(*node, text)) std::cerr << "qgnode: no usable hop in " << text << "\n";
    }

    TBXStandardSourceBuilder builder;
    TBXFSTaskTimings timings;
    timings.reconstructDelaySeconds = 0;
    timings.crunchStartDelaySeconds = 0;
    auto service = std::make_unique<TBXFileShareService>(*node, builder, options.privateDataDir, 209715200, timings);

    char arg0[] = "qgnode";
    char* orbArgv[] = {arg0, nullptr};
    auto task = std::make_unique<ACECorbaTask>(1, orbArgv, *node, QuillgateSettings{});
    if (task->open(ACECorbaTask::standardRoots(*node)) != 0) {
      std::cerr << "qgnode: the client interface did not start\n";
      return 1;
    }
    std::cout << node->getNodeId().toString() << ":127.0.0.1:" << node->getAceHelper()->listenPort() << " "
              << task->port() << std::endl;

    for (const std::string& file : args.shares) {
      TBXFileShareService::TBXFSShareFileResult shared(ACEFileCruncher::kDefaultFactory, false, false);
      const bool done = service->getHelper().getCruncher()->queueRequest(cast_xstring(file), &shared) &&
                        shared.waitDone(std::chrono::seconds(120)) && !shared.fileId.isNull();
      if (done) std::cout << "shared " << shared.fileId.toString() << std::endl;
      else std::cout << "unshared " << file << std::endl;
    }

    int signalNumber = 0;
    sigwait(&stopping, &signalNumber);
    task.reset();
    node->shutdown();
    service.reset();
    node.reset();
  } catch (const std::exception& e) {
    std::cerr << "qgnode: " << e.what() << "\n";
    status = 1;
  }
  ACE::fini();
  return status;
}
