/*
 * Parses the host program's command line in two passes. The first pass only looks for help or
 * version and stops as soon as it finds either. The second pass reads the host options before
 * CONFIG and takes CONFIG. It then copies every later argument into agentArgs and checks the -d,
 * -A and -ORB ones. Every error returns through bad, which prints the reason and the usage to
 * standard error. tbxIsNodeText checks each -A value line by line with parseNodeText.
 */
#include "hostargs.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "nodetext.h"
#include "tamberixnode.h"

namespace {

constexpr const char* kUsageLine =
    "usage: tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [-d] [-A NODETEXT]... [-ORBoption VALUE]...\n";

// Returns bad, so each error path can print and return in one statement.
TBXHostParsed bad(const std::string& why) {
  std::cerr << "tbxhost: " << why << "\n" << kUsageLine;
  return TBXHostParsed::bad;
}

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
               "  -d                log to the log file only, not the terminal\n"
               "  -A NODETEXT       a node to join through, as ID:IP:PORT (its identifier, as its\n"
               "                    \"agent running\" line shows it, its address and its TCPPORT); repeatable\n"
               "  -ORBoption VALUE  an option of the client interface's ORB\n"
               "  --help, -h        this text;  --version  the version\n"
               "\n"
               "Exit status: 0 after a clean stop, 1 when the configuration file cannot be read or the agent\n"
               "is refused or does not start, 2 for bad arguments.\n";
}

// The only options that come before CONFIG. This is also used after CONFIG to call such an option
// misplaced rather than unknown.
bool isHostOption(const std::string& flag) { return flag == "--dir" || flag == "--idle"; }

}  // namespace

bool tbxIsNodeText(const std::string& text) {
  std::istringstream lines(text);
  size_t given = 0;
  // CRLF endings are accepted and blank lines skipped. Each other line must parse to exactly one
  // node, and text with no such line is rejected.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ++given;
    if (parseNodeText(line).size() != 1) return false;
  }
  return given > 0;
}

TBXHostParsed tbxParseHostArguments(int argc, char** argv, TBXHostArguments& a) {
  // Help and version come first, whatever else the line holds.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return help(), TBXHostParsed::done;
    if (arg == "--version") {
      std::cout << "tbxhost " << TamberixNode::getVersionString() << "\n";
      return TBXHostParsed::done;
    }
  }
  int i = 1;
  // Each dash argument longer than one character is a host option whose value is the next
  // argument, hence the step of 2. A lone "-" or the first argument without a dash ends the loop
  // and becomes CONFIG.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i += 2) {
    const std::string flag = argv[i];
    if (!isHostOption(flag)) {
      return bad("unknown option " + flag +
                 (flag.rfind("--", 0) == 0 ? "" : " before CONFIG (-d, -A and -ORB options come after it)"));
    }
    if (i + 1 >= argc) return bad("missing value after " + flag);
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      if (value.empty()) return bad("--dir: a folder name");
      a.dir = value;
    } else {
      char* end = nullptr;
      // Cleared so that only an ERANGE from this strtol call is seen.
      errno = 0;
      a.idleSeconds = std::strtol(value.c_str(), &end, 10);
      // *end rejects trailing text such as "5s". value.empty() rejects "", which strtol leaves
      // with end at its start. "0" and "3601" fail the range check.
      if (errno || *end || value.empty() || a.idleSeconds < 1 || a.idleSeconds > 3600) {
        return bad("--idle: seconds from 1 to 3600");
      }
    }
  }
  if (i >= argc) return bad("no configuration file given");
  a.config = argv[i++];
  // agentArgs holds the argv pointers themselves, so argv must outlive it; argv[0] goes first as
  // the agent's program name.
  a.agentArgs.push_back(argv[0]);
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    a.agentArgs.push_back(argv[i]);
    if (arg == "-d") {
      a.quiet = true;
      continue;
    }
    // Prefix matches, so both "-AID:IP:PORT" and any "-ORBxxx" are caught here.
    const bool join = arg.rfind("-A", 0) == 0;
    if (join || arg.rfind("-ORB", 0) == 0) {
      // "-AID:IP:PORT" holds its value; "-A" and every ORB option take the next.
      const bool attached = join && arg.size() > 2;
      if (!attached) {
        if (i + 1 >= argc) return bad("missing value after " + arg);
        // The value is passed to the agent unchanged, as well as being checked below for -A.
        a.agentArgs.push_back(argv[++i]);
      }
      if (!join) continue;
      // For a detached -A, i now points at the value pushed just above.
      const std::string value = attached ? arg.substr(2) : argv[i];
      if (!tbxIsNodeText(value)) {
        return bad("-A " + value +
                   ": not a node text; give ID:IP:PORT, the node's 40-digit identifier (as its \"agent running\" "
                   "line shows it), its address and its TCPPORT");
      }
      a.joinThrough.push_back(value);
      continue;
    }
    if (isHostOption(arg)) return bad(arg + " goes before CONFIG");
    return bad("unknown argument " + arg + " after CONFIG (only -d, -A NODETEXT and -ORB options go there)");
  }
  // The closing null makes agentArgs an argv-style array for the agent's start.
  a.agentArgs.push_back(nullptr);
  return TBXHostParsed::run;
}
