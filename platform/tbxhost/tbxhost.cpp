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
// clean stop, 1 when the agent is refused or does not start, 2 for bad
// arguments.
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

void usage(const char* why) {
  std::cerr << "tbxhost: " << why << "\n"
            << "usage: tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [AGENT ARGUMENTS...]\n";
}

bool parse(int argc, char** argv, Arguments& a) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + flag).c_str()), false;
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      a.dir = value;
    } else if (flag == "--idle") {
      char* end = nullptr;
      errno = 0;
      a.idleSeconds = std::strtol(value.c_str(), &end, 10);
      if (errno || *end || value.empty() || a.idleSeconds < 1 || a.idleSeconds > 3600) {
        return usage("--idle: seconds from 1 to 3600"), false;
      }
    } else {
      return usage(("unknown option " + flag).c_str()), false;
    }
  }
  if (i >= argc) return usage("no configuration file given"), false;
  a.config = argv[i++];
  a.agentArgs.push_back(argv[0]);
  for (; i < argc; ++i) a.agentArgs.push_back(argv[i]);
  a.agentArgs.push_back(nullptr);
  return true;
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
  if (!parse(argc, argv, args)) return 2;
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
