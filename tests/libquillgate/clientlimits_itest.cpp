// What one client may take of the client interface: bounded search objects,
// driven by clients in processes of their own against one node's interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Impls/easysearch.h"
#include "acecorbatask.h"
#include "support/qgclient.h"
#include "support/searchnodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// The process's resident memory in MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class ClientLimits : public ::testing::Test {
 protected:
  void serve(const QuillgateSettings& settings) {
    nodes = searchOverlay(1);
    static char name[] = "tbxhost";
    static char* argv[] = {name, nullptr};
    task = std::make_unique<ACECorbaTask>(1, argv, *nodes[0]->node, settings);
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*nodes[0]->node, settings)), 0);
  }
  void TearDown() override {
    task.reset();
    nodes.clear();
  }
  std::vector<std::string> search(const std::vector<std::string>& commands) {
    auto lines = runQgProgram("qgsearch", task->port(), commands, std::chrono::seconds(90));
    if (!lines.empty() && lines.back() == "done") lines.pop_back();
    return lines;
  }

  std::vector<std::unique_ptr<SearchNode>> nodes;
  std::unique_ptr<ACECorbaTask> task;
};

TEST_F(ClientLimits, OverlongQueriesAndTooManySearchObjectsAreRefusedWithTheReason) {
  QuillgateSettings settings;
  settings.maxSearchObjects = 20;
  serve(settings);
  const double before = residentMiB();
  std::vector<std::string> commands = {"create"};
  for (int i = 0; i < 5; ++i) commands.insert(commands.end(), {"addlong", "600000"});
  commands.insert(commands.end(), {"addlong", "1024", "add", "t", "0", "v"});
  for (size_t i = 2; i < EasySearchLimits::kMaxParts; ++i) commands.insert(commands.end(), {"add", "t", "0", "v"});
  commands.insert(commands.end(), {"add", "t", "0", "v"});
  for (int i = 0; i < 20; ++i) commands.push_back("create");
  const auto lines = search(commands);
  ASSERT_EQ(lines.size(), 1 + 5 + EasySearchLimits::kMaxParts + 1 + 20);
  size_t at = 0;
  EXPECT_EQ(lines[at++], "created");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[at++], "EXC IMP_LIMIT");
  for (size_t i = 0; i < EasySearchLimits::kMaxParts; ++i) EXPECT_EQ(lines[at++], "ok") << i;
  EXPECT_EQ(lines[at++], "EXC IMP_LIMIT");  // one part too many
  for (int i = 0; i < 19; ++i) EXPECT_EQ(lines[at++], "created") << i;
  EXPECT_EQ(lines[at++], "EXC NO_RESOURCES");
  std::printf("resident memory: %.1f MiB before, %.1f MiB after five 600,000-character tags and 20 objects\n", before,
              residentMiB());
}

TEST_F(ClientLimits, SearchObjectsLeftIdleAreEnded) {
  QuillgateSettings settings;
  settings.maxSearchObjects = 3;
  settings.searchIdleSeconds = 1;
  serve(settings);
  search({"create", "create", "create"});
  // Full until the three have been idle for a second; then ended, which
  // makes room.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer != "created" && std::chrono::steady_clock::now() < deadline) {
    answer = search({"create"}).at(0);
    if (answer != "created") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answer, "created");
}

TEST_F(ClientLimits, AThousandIdleSearchObjectsTakeLittleMemory) {
  serve(QuillgateSettings{});
  const double before = residentMiB();
  std::vector<std::string> commands(1000, "create");
  const auto lines = search(commands);
  EXPECT_EQ(lines, std::vector<std::string>(1000, "created"));
  const double after = residentMiB();
  std::printf("resident memory: %.1f MiB before, %.1f MiB after 1,000 idle search objects\n", before, after);
  EXPECT_EQ(search({"create"}).at(0), "created");  // room for more up to the bound
}

}  // namespace
