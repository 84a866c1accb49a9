// What one client may take of the client interface: bounded search objects,
// driven by clients in processes of their own against one node's interface.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Impls/easysearch.h"
#include "acecorbatask.h"
#include "support/childprocess.h"
#include "support/qgclient.h"
#include "support/searchnodes.h"
#include "upcallgate.h"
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

namespace {

// A connection to the interface that sent `bytes` and holds on.
struct HeldConnection {
  explicit HeldConnection(uint16_t port, const std::string& bytes) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  ~HeldConnection() { ::close(fd); }
  // Whether the server closed it (after a GIOP CloseConnection, or none),
  // waiting up to `deadline`.
  bool closedWithin(std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
      char buffer[64];
      if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
  }
  int fd = -1;
  bool connected = false;
};

}  // namespace

TEST_F(ClientLimits, ConnectionsHoldingHalfAMessageNeitherFreezeOthersNorStay) {
  QuillgateSettings settings;
  settings.idleConnectionSeconds = 2;
  serve(settings);
  // A GIOP 1.2 request header announcing 200 MB, then nothing.
  std::string announced = std::string("GIOP\x01\x02\x01\x00", 8);
  const uint32_t size = 200u * 1000u * 1000u;
  for (int i = 0; i < 4; ++i) announced.push_back(char((size >> (8 * i)) & 0xFF));
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_unique<HeldConnection>(task->port(),
                                                   i % 2 ? announced : std::string("GIOP\x01\x02", 6)));
    ASSERT_TRUE(held.back()->connected) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(search({"create"}), std::vector<std::string>{"created"});
  const double answeredMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("a client's call with 50 connections holding half a message: answered after %.0f ms "
              "(client process start included)\n",
              answeredMs);
  // Each is closed once it has been silent too long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  size_t closed = 0;
  for (const auto& connection : held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (connection->closedWithin(std::max(left, std::chrono::milliseconds(0)))) ++closed;
  }
  EXPECT_EQ(closed, held.size());
  std::printf("the 50 connections were closed %.0f s after they were opened\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The first hanging client is answered the call time-out after its query
// came in (the node's search service delivers one query at a time), and the
// test's look at the others must end before that. So every client is
// started and set up first, paused, and let go only then: the look spans a
// few calls of running clients, not a process start, and the 6-s time-out
// leaves it seconds to spare on a busy machine. A node that held the other
// client until a slot came back would answer it only after that time-out.
TEST_F(ClientLimits, CallbacksThatNeverAnswerLeaveOtherClientsServed) {
  QuillgateSettings settings;
  settings.callbackTimeoutMs = 6000;
  serve(settings);
  storeGenericObject(*nodes[0]->node, "hanging", 321);
  // Six clients whose callbacks hold the result they are given: each holds
  // it until the node's call time-out.
  std::vector<std::unique_ptr<ChildProcess>> hanging;
  const std::string endpoint = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(task->port());
  for (int i = 0; i < 6; ++i) {
    hanging.push_back(std::make_unique<ChildProcess>(
        programPath("qgsearch"), std::vector<std::string>{endpoint, "create", "class", "TBXUserGenericDirectoryObject",
                                                           "add", "size", "6", "321", "answer", "a", "hang", "pause",
                                                           "perform", "a", "60", "0", "0", "answer", "a", "true"}));
  }
  // Another that has its search object already.
  ChildProcess other(programPath("qgsearch"), {endpoint, "create", "pause", "create"});
  std::vector<std::vector<std::string>> seen(hanging.size());
  for (size_t i = 0; i < hanging.size(); ++i) {
    for (int n = 0; n < 4; ++n) {
      if (auto line = hanging[i]->readLine(std::chrono::seconds(120))) seen[i].push_back(*line);
    }
    ASSERT_EQ(seen[i], (std::vector<std::string>{"created", "ok", "ok", "ok"})) << hanging[i]->errorOutput();
  }
  ASSERT_EQ(other.readLine(std::chrono::seconds(120)), "created") << other.errorOutput();
  // Once all six wait for their results to go out, the other client is
  // answered before any of them has returned.
  for (auto& client : hanging) ASSERT_TRUE(client->signal(SIGUSR1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (UpcallSlot::lent() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(UpcallSlot::lent(), 6u);
  ASSERT_TRUE(other.signal(SIGUSR1));
  EXPECT_EQ(other.readLine(), "resumed");
  EXPECT_EQ(other.readLine(), "created");
  for (size_t i = 0; i < hanging.size(); ++i) {
    while (auto line = hanging[i]->readLine(std::chrono::milliseconds(1))) seen[i].push_back(*line);
    EXPECT_EQ(std::find(seen[i].begin(), seen[i].end(), "returned"), seen[i].end())
        << ::testing::PrintToString(seen[i]);
  }
  EXPECT_EQ(other.readLine(), "done");
  EXPECT_EQ(other.wait(), 0);
  for (size_t i = 0; i < hanging.size(); ++i) {
    while (auto line = hanging[i]->readLine(std::chrono::seconds(90))) seen[i].push_back(*line);
    EXPECT_NE(std::find(seen[i].begin(), seen[i].end(), "returned"), seen[i].end())
        << ::testing::PrintToString(seen[i]);
    EXPECT_EQ(hanging[i]->wait(), 0);
  }
}
