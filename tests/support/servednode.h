// A node's client interface on an ephemeral port of 127.0.0.1, every root
// object bound; clients run in processes of their own.
// Header-only: only tests that link the plug-in include it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "acecorbatask.h"
#include "support/nodes.h"
#include "support/qgclient.h"
#include "tamberixnode.h"

namespace tbxtest {

// One node's client interface, started and stopped by the test, and the
// client program (tests/programs) that drives it.
class ServedInterface {
 public:
  explicit ServedInterface(std::string program) : program_(std::move(program)) {}

  void start(TamberixNode& node) {
    corba = std::make_unique<ACECorbaTask>(1, argv_, node, QuillgateSettings{});
    ASSERT_EQ(corba->open(ACECorbaTask::standardRoots(node)), 0);
  }
  void stop() { corba.reset(); }

  std::vector<std::string> client(const std::vector<std::string>& commands) const {
    return runQgProgram(program_, corba->port(), commands, std::chrono::seconds(120));
  }
  // The answer of a single command.
  std::string one(const std::vector<std::string>& command) const {
    const auto lines = client(command);
    return lines.size() == 1 ? lines[0] : "lines=" + std::to_string(lines.size());
  }

  std::unique_ptr<ACECorbaTask> corba;

 private:
  std::string program_;
  char arg0_[8] = "tbxhost";
  char* argv_[2] = {arg0_, nullptr};
};

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ServedNodeFixture : public NodeFixture {
 protected:
  void SetUp() override {
    startNode(false);
    static char name[] = "tbxhost";
    static char* argv[] = {name, nullptr};
    task = std::make_unique<ACECorbaTask>(1, argv, *node, QuillgateSettings{});
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*node)), 0);
  }
  void TearDown() override {
    task.reset();
    node.reset();
  }

  std::unique_ptr<ACECorbaTask> task;
};

}  // namespace tbxtest
