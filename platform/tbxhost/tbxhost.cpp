// The host of one agent: builds it from a configuration file, starts it,
// lets it do its periodic work every few seconds, and stops it on SIGINT or
// SIGTERM.
//
//   tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [AGENT ARGUMENTS...]
//
// The agent shares its working directory and keeps its crash dumps and
// plug-ins there, so the host runs in a folder of its own: FOLDER (made when
// missing), else the current one. The arguments after CONFIG go to the agent
// ("-d", "-A NODETEXT", client-interface options). Exit status: 0 after a
// clean stop, 1 when the configuration file cannot be read or the agent is
// refused or does not start, 2 for bad arguments. --help and --version print
// to standard output and end with 0.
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
#include "stopsignals.h"

namespace {

struct Arguments {
  std::string dir;
  long idleSeconds = 5;
  std::string config;
  std::vector<char*> agentArgs;  // argv[0] first, as a program gets it
};

constexpr const char* kUsageLine = "usage: tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [AGENT ARGUMENTS...]\n";

void usage(const char* why) { std::cerr << "tbxhost: " << why << "\n" << kUsageLine; }

void help() {
  std::cout << kUsageLine
            << "Runs one agent (a node with its file-sharing, search and shared-document services and its\n"
               "client interface) until SIGINT or SIGTERM, which stop it cleanly.\n"
               "\n"
               "  --dir FOLDER      the agent's working directory, made when missing (default: the current\n"
               "                    one). The agent shares it, so give it a folder of its own.\n"
               "  --idle SECONDS    how often the agent does its periodic work (1 to 3600, default 5)\n"
               "  CONFIG            the configuration file (platform/tbxhost/tbxhost.sample.ini in the\n"
               "                    sources shows every key with its default)\n"
               "  AGENT ARGUMENTS   -d: log to the log file only, not the terminal;\n"
               "                    -A NODETEXT (ID:IP:PORT): a node to join through, repeatable;\n"
               "                    -ORB...: options of the client interface's ORB\n"
               "  --help, -h        this text;  --version  the version\n"
               "\n"
               "Exit status: 0 after a clean stop, 1 when the configuration file cannot be read or the agent\n"
               "is refused or does not start, 2 for bad arguments.\n";
}

enum class Parsed { kRun, kDone, kBad };

Parsed parse(int argc, char** argv, Arguments& a) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return help(), Parsed::kDone;
    if (flag == "--version") {
      std::cout << "tbxhost " << TamberixNode::getVersionString() << "\n";
      return Parsed::kDone;
    }
    if (flag.rfind("--", 0) != 0) return usage(("unknown option " + flag + " before CONFIG").c_str()), Parsed::kBad;
    if (i + 1 >= argc) return usage(("missing value after " + flag).c_str()), Parsed::kBad;
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      a.dir = value;
    } else if (flag == "--idle") {
      char* end = nullptr;
      errno = 0;
      a.idleSeconds = std::strtol(value.c_str(), &end, 10);
      if (errno || *end || value.empty() || a.idleSeconds < 1 || a.idleSeconds > 3600) {
        return usage("--idle: seconds from 1 to 3600"), Parsed::kBad;
      }
    } else {
      return usage(("unknown option " + flag).c_str()), Parsed::kBad;
    }
  }
  if (i >= argc) return usage("no configuration file given"), Parsed::kBad;
  a.config = argv[i++];
  a.agentArgs.push_back(argv[0]);
  for (; i < argc; ++i) a.agentArgs.push_back(argv[i]);
  a.agentArgs.push_back(nullptr);
  return Parsed::kRun;
}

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

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread.
  const TBXStopSignals stopping;

  Arguments args;
  switch (parse(argc, argv, args)) {
    case Parsed::kDone: return 0;
    case Parsed::kBad: return 2;
    case Parsed::kRun: break;
  }
  const std::string problem = unreadable(args.config);
  if (!problem.empty()) {
    std::cerr << "tbxhost: cannot read the configuration file " << args.config << ": " << problem << "\n";
    return 1;
  }
  const std::wstring config = configPath(args.config);
  if (!args.dir.empty()) {
    if (::mkdir(args.dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::cerr << "tbxhost: cannot make " << args.dir << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    if (::chdir(args.dir.c_str()) != 0) {
      std::cerr << "tbxhost: cannot work in " << args.dir << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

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
    return 1;
  }
  if (!agent->start(static_cast<int>(args.agentArgs.size()) - 1, args.agentArgs.data())) {
    std::cerr << "tbxhost: the agent did not start (the reason is on the line above)\n";
    agent->stop();
    shutTBXAgentInstance(agent);
    return 1;
  }
  std::cout << "tbxhost: agent running, node " << agent->getNode().getNodeId().toString() << std::endl;

  int signal = 0;
  while ((signal = stopping.wait(std::chrono::seconds(args.idleSeconds))) == 0) agent->idle();

  std::cout << "tbxhost: " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
  agent->stop();
  shutTBXAgentInstance(agent);
  std::cout << "tbxhost: stopped" << std::endl;
  return 0;
}
