// The host of one agent: builds it from a configuration file, starts it,
// lets it do its periodic work every few seconds, and stops it on SIGINT or
// SIGTERM; it says when the node joins an overlay, and what it waits for
// until then.
//
//   tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [-d] [-A NODETEXT]... [-ORBoption VALUE]...
//
// The agent shares its working directory and keeps its crash dumps and
// plug-ins there, so the host runs in a folder of its own: FOLDER (made when
// missing), else the current one. The arguments after CONFIG go to the agent
// (hostargs.h). Exit status: 0 after a clean stop, 1 when the configuration
// file cannot be read or the agent is refused or does not start, 2 for bad
// arguments. --help and --version print to standard output and end with 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "agent.h"
#include "hostargs.h"
#include "joinreport.h"
#include "stopsignals.h"
#include "wtext.h"

namespace {

// The agent takes a configuration file it cannot read for an empty one and
// starts on defaults, in a data folder of its own making: a mistyped name
// would only show much later, as some other failure. The reason, or empty.
std::string unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? "" : "not a regular file";
}

// The configuration's path as the agent takes it (each byte one character),
// made absolute before the host moves to its folder.
std::wstring configPath(const std::string& path) {
  std::string absolute = path;
  if (!path.empty() && path[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here)) absolute = std::string(here) + "/" + path;
  }
  std::wstring wide;
  for (char c : absolute) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// Tests only: the node's "alone" period, in seconds, when this variable
// gives one (1 to 600), so that a test of an overlay set up by hand need not
// wait the ten minutes a first node waits.
constexpr const char* kTestAloneSeconds = "TBXHOST_TEST_ALONE_SECONDS";

void applyTestPeriods(TBXAgent& agent) {
  const char* given = std::getenv(kTestAloneSeconds);
  if (given == nullptr) return;
  char* end = nullptr;
  const long seconds = std::strtol(given, &end, 10);
  if (*given == '\0' || *end != '\0' || seconds < 1 || seconds > 600) return;
  agent.timings().aloneAfterSeconds = static_cast<uint32_t>(seconds);
}

// How other nodes name this one on their command line. A node listening on
// every address is named by the loopback one, which works from this machine
// (-A takes only a real address); from another, one of this host's.
std::string nodeText(TBXAgent& agent) {
  const ZQSConfig& config = agent.getConfig();
  const std::string& bind = config.options.bindIP;
  const bool everyAddress = bind.empty() || bind == "*";
  const std::string text = agent.getNode().getNodeId().toString() + ":" + (everyAddress ? "127.0.0.1" : bind) +
                           ":" + std::to_string(config.options.tcpPort);
  return everyAddress ? text + " (from this machine; from another, put an address of this host in place of 127.0.0.1)" : text;
}

void reportClientInterface(TBXAgent& agent) {
  const ZQSConfig& config = agent.getConfig();
  const std::string endpoint = config.corbaBind + ":" + std::to_string(config.corbaPort);
  if (config.corbaPort == 0) {
    std::cout << "tbxhost: client interface off (CORBA_PORT=0)" << std::endl;
  } else if (agent.clientInterfaceRunning()) {
    std::cout << "tbxhost: client interface on " << endpoint << std::endl;
  } else if (!agent.clientInterfaceRefusal().empty()) {
    std::cout << "tbxhost: the client interface did not start: " << agent.clientInterfaceRefusal() << std::endl;
  } else {
    std::cout << "tbxhost: the client interface did not start on " << endpoint << " (see the log)" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread.
  const TBXStopSignals stopping;

  TBXHostArguments args;
  switch (tbxParseHostArguments(argc, argv, args)) {
    case TBXHostParsed::done: return 0;
    case TBXHostParsed::bad: return 2;
    case TBXHostParsed::run: break;
  }
  const std::string problem = unreadable(args.config);
  if (!problem.empty()) {
    std::cerr << "tbxhost: cannot read the configuration file " << args.config << ": " << problem << "\n";
    return 1;
  }
  const std::wstring config = configPath(args.config);
  // A folder made here for an agent that is then refused is taken away again.
  std::string madeDir;
  if (!args.dir.empty()) {
    if (::mkdir(args.dir.c_str(), 0700) == 0) {
      madeDir = tbxNarrow(configPath(args.dir));
    } else if (errno != EEXIST) {
      std::cerr << "tbxhost: cannot make " << args.dir << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    if (::chdir(args.dir.c_str()) != 0) {
      std::cerr << "tbxhost: cannot work in " << args.dir << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // With -d the agent's records go to its log file only.
  const char* seeLog = args.quiet ? "its log file says why" : "the reason is on the line above";

  TBXAgent* agent = nullptr;
  try {
    agent = getTBXAgentInstance(config.c_str());
  } catch (const std::exception& e) {
    std::cerr << "tbxhost: " << e.what() << "\n";
  }
  if (!agent) {
    std::cerr << "tbxhost: the agent was not built from " << args.config
              << " (the reason is on the line above)\n";
    shutTBXAgentInstance(nullptr);
    if (!madeDir.empty()) ::rmdir(madeDir.c_str());  // only when it stayed empty
    return 1;
  }
  applyTestPeriods(*agent);
  if (!agent->start(static_cast<int>(args.agentArgs.size()) - 1, args.agentArgs.data())) {
    std::cerr << "tbxhost: the agent did not start (" << seeLog << ")\n";
    agent->stop();
    shutTBXAgentInstance(agent);
    return 1;
  }
  std::cout << "tbxhost: agent running, node " << agent->getNode().getNodeId().toString()
            << "; other agents join through it with -A " << nodeText(*agent) << std::endl;
  reportClientInterface(*agent);
  size_t given = args.joinThrough.size();
  for (const std::string& text : agent->getConfig().oobID) given += text.empty() ? 0 : 1;
  TBXJoinReport join(agent->getNode(), given);
  join.started();

  int signal = 0;
  while ((signal = stopping.wait(std::chrono::seconds(args.idleSeconds))) == 0) {
    agent->idle();
    join.check();
  }

  std::cout << "tbxhost: " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
  agent->stop();
  shutTBXAgentInstance(agent);
  std::cout << "tbxhost: stopped" << std::endl;
  return 0;
}
