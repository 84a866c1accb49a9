// The command line of the host program:
//
//   tbxhost [--dir FOLDER] [--idle SECONDS] CONFIG [-d] [-A NODETEXT]... [-ORBoption VALUE]...
//
// The host's own options come before CONFIG; what follows it goes to the
// agent. Every argument is checked before anything is made or read, so a
// mistyped line names the argument and leaves no folder behind.
#pragma once

#include <string>
#include <vector>

struct TBXHostArguments {
  std::string dir;
  long idleSeconds = 5;
  std::string config;
  // "-d": the agent logs to its log file only.
  bool quiet = false;
  // The node texts given with -A, one each.
  std::vector<std::string> joinThrough;
  // argv[0], then the arguments after CONFIG, then a null: as the agent's
  // start takes them.
  std::vector<char*> agentArgs;
};

enum class TBXHostParsed { run, done, bad };

// Reads argv into `a`. Help and version print to standard output (done); a
// bad line prints the reason and the usage to standard error (bad).
TBXHostParsed tbxParseHostArguments(int argc, char** argv, TBXHostArguments& a);

// Whether `text` is a node text: one or more lines of
// "<40 hexadecimal digits>:<IPv4 address>:<port>".
bool tbxIsNodeText(const std::string& text);
