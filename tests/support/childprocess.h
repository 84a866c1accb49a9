// Programs run by tests as processes of their own: the helper programs built
// from tests/programs/ (a node in a process of its own, for instance), with
// their standard output read line by line and their standard error kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace tbxtest {

// The path of a helper program built from tests/programs/<name>.cpp (beside
// the test executables).
std::string programPath(const std::string& name);

class ChildProcess {
 public:
  // Starts the program with the arguments; throws std::runtime_error when it
  // cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  // A process still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line end; nothing when the
  // output ended or the deadline passed first.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool signal(int signalNumber);
  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // nothing when the deadline passed first.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool running();
  // What the process has written to standard error so far.
  std::string errorOutput() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
  TempDir dir_;
};

}  // namespace tbxtest
