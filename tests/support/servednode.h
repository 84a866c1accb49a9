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

// The delete rules both factories keep, through `served`'s program: a nil
// reference and a root object of another interface are none of the
// factory's (false, nothing called on them); an own item `gone` is deleted
// once (true, then false), calls on it find no object, and the list then
// holds the item whose id is `keptId` alone. `item` is the program's item
// command ("album", "relay").
inline void expectOnlyOwnItemsAreDeleted(const ServedInterface& served, const std::string& item,
                                         const std::string& gone, const std::string& keptId) {
  const auto lines = served.client({"deletenil", "deletekey", "EasyAgentControl", "delete", gone, "delete", gone,
                                    item, gone, "id", "list"});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "false");
  EXPECT_EQ(lines[1], "false");
  EXPECT_EQ(lines[2], "true");
  EXPECT_EQ(lines[3], "false");  // deleted twice
  EXPECT_EQ(lines[4], "EXC OBJECT_NOT_EXIST");
  const auto listed = words(lines[5]);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "1");
  EXPECT_EQ(served.one({item, listed[1], "id"}), keptId);
}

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
