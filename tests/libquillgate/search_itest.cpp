// Search objects driven by a client in a process of its own (qgsearch),
// whose callback objects the node calls back over the wire: two joined nodes
// over TLS on 127.0.0.1, the first one serving the client interface.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MetaSearch/metasearch.h"
#include "acecorbatask.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/searchnodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A generic object of `size` bytes in the node's store, not signed by the
// node; its id as the client prints it.
std::string storeObject(TamberixNode& node, const std::string& name, size_t size) {
  return storeGenericObject(node, name, size).toString();
}

// The commands that build a query for generic objects of `size` bytes.
std::vector<std::string> queryFor(size_t size) {
  return {"create", "class", "TBXUserGenericDirectoryObject", "add", "size", "6", std::to_string(size)};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SearchServants : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes = searchOverlay(2);
    static char name[] = "tbxhost";
    static char* argv[] = {name, nullptr};
    task = std::make_unique<ACECorbaTask>(1, argv, served(), QuillgateSettings{});
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(served())), 0);
  }
  void TearDown() override {
    client.reset();
    task.reset();
    nodes.clear();
  }

  TamberixNode& served() { return *nodes[0]->node; }
  TBXMetaSearchService& service() { return *nodes[0]->search; }
  bool nothingPending() {
    return service().getXMLInfoString().find("<nbrpending>0</nbrpending>") != std::string::npos;
  }

  void startClient(const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(task->port())};
    args.insert(args.end(), commands.begin(), commands.end());
    client = std::make_unique<ChildProcess>(programPath("qgsearch"), args);
  }
  // The client's lines up to `last` (included), or all of them until it ends.
  std::vector<std::string> linesUntil(const std::string& last = "done") {
    std::vector<std::string> lines;
    while (auto line = client->readLine(std::chrono::seconds(90))) {
      lines.push_back(*line);
      if (*line == last) break;
    }
    return lines;
  }
  std::vector<std::string> runClient(const std::vector<std::string>& commands) {
    startClient(commands);
    auto lines = linesUntil();
    EXPECT_EQ(client->wait(), 0) << client->errorOutput();
    return lines;
  }

  std::vector<std::unique_ptr<SearchNode>> nodes;
  std::unique_ptr<ACECorbaTask> task;
  std::unique_ptr<ChildProcess> client;
};

// The ids in "CB item ID ..." lines of callback cb.
std::multiset<std::string> itemsOf(const std::vector<std::string>& lines, const std::string& cb) {
  std::multiset<std::string> ids;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string who, what, id;
    in >> who >> what >> id;
    if (who == cb && what == "item") ids.insert(id);
  }
  return ids;
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(SearchServants, ALocalQueryDeliversEveryResultAndItsEndBeforeTheCallReturns) {
  LogCapture log;
  const std::multiset<std::string> stored = {storeObject(served(), "one", 777), storeObject(served(), "two", 777),
                                             storeObject(served(), "three", 777)};
  storeObject(served(), "other size", 778);
  const auto lines =
      runClient(queryFor(777) + std::vector<std::string>{"perform", "a", "60", "0", "0", "gone", "60", "stop"});
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_EQ(itemsOf(lines, "a"), stored);
  // Every result and the end reach the client before performQuery2 returns.
  EXPECT_EQ(indexOf(lines, "a terminated"), 6u);
  EXPECT_EQ(lines[7], "returned");
  EXPECT_EQ(lines[8], "gone") << "the search object is gone once its query has ended";
  EXPECT_EQ(lines[9], "EXC OBJECT_NOT_EXIST");
  EXPECT_TRUE(log.waitFor("EasySearch: End of query (SIZE * 777) "));
  EXPECT_TRUE(nothingPending());
}

TEST_F(SearchServants, AFalseAnswerEndsTheQuery) {
  for (int i = 0; i < 3; ++i) storeObject(served(), "n" + std::to_string(i), 555);
  const auto lines =
      runClient(queryFor(555) + std::vector<std::string>{"answer", "a", "false", "perform", "a", "60", "0", "0"});
  EXPECT_EQ(itemsOf(lines, "a").size(), 1u) << "no result follows a refusal";
  ASSERT_LT(indexOf(lines, "a terminated"), lines.size());
  EXPECT_LT(indexOf(lines, "a terminated"), indexOf(lines, "returned"));
  EXPECT_TRUE(nothingPending());
}

TEST_F(SearchServants, StopBeforeTheStartDoesNothing) {
  const std::string id = storeObject(served(), "kept", 333);
  const auto lines = runClient(std::vector<std::string>{"create", "stop"} +
                               std::vector<std::string>{"class", "TBXUserGenericDirectoryObject", "add", "size", "6",
                                                        "333", "perform", "a", "60", "0", "0"});
  EXPECT_EQ(lines[1], "stopped");
  EXPECT_EQ(itemsOf(lines, "a"), std::multiset<std::string>{id}) << "the search object still works";
  EXPECT_LT(indexOf(lines, "a terminated"), indexOf(lines, "returned"));
}

TEST_F(SearchServants, ANilStartEndsSilentlyAndTheObjectRunsNoSecondQuery) {
  storeObject(served(), "unseen", 444);
  // The nil callback refuses the first result, which ends the query; the
  // object stays, and a start with a real callback is refused afterwards.
  const auto lines = runClient(queryFor(444) + std::vector<std::string>{"perform", "nil", "60", "0", "0", "perform",
                                                                        "a", "60", "0", "0", "stop"});
  EXPECT_EQ(lines, (std::vector<std::string>{"created", "ok", "ok", "returned", "returned", "stopped", "done"}));
  EXPECT_TRUE(nothingPending());
}

TEST_F(SearchServants, ANetworkQueryFindsObjectsHeldOnlyOnAnotherNode) {
  const std::multiset<std::string> elsewhere = {storeObject(*nodes[1]->node, "far one", 4242),
                                                storeObject(*nodes[1]->node, "far two", 4242)};
  const auto lines = runClient(queryFor(4242) + std::vector<std::string>{"perform", "a", "600", "0", "1", "wait", "a",
                                                                         "items", "2", "90", "stop"});
  EXPECT_EQ(itemsOf(lines, "a"), elsewhere) << ::testing::PrintToString(lines);
  // stopQuery tells the client before it returns.
  ASSERT_LT(indexOf(lines, "a terminated"), lines.size());
  EXPECT_LT(indexOf(lines, "a terminated"), indexOf(lines, "stopped"));
  EXPECT_TRUE(nothingPending());
}

TEST_F(SearchServants, ASecondStartOnlyReplacesTheCallback) {
  const std::set<std::string> far = {storeObject(*nodes[1]->node, "far one", 4343),
                                     storeObject(*nodes[1]->node, "far two", 4343)};
  // The first result from the network is held by callback a while b takes
  // its place; the second result and the end go to b.
  const auto lines = runClient(queryFor(4343) + std::vector<std::string>{
                                                    "answer", "a", "hang", "perform", "a", "600", "0", "1",
                                                    "wait", "a", "items", "1", "90", "perform", "b", "600", "0",
                                                    "1", "answer", "a", "true", "wait", "b", "items", "1", "90",
                                                    "stop"});
  const auto a = itemsOf(lines, "a"), b = itemsOf(lines, "b");
  ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(lines);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ((std::set<std::string>{*a.begin(), *b.begin()}), far);
  ASSERT_LT(indexOf(lines, "b terminated"), lines.size());
  EXPECT_LT(indexOf(lines, "b terminated"), indexOf(lines, "stopped"));
  EXPECT_EQ(indexOf(lines, "a terminated"), lines.size());
}

TEST_F(SearchServants, ANetworkQueryOfNoDurationEndsAtTheNextCheck) {
  // The service checks its queries every 10 s: the end comes within about
  // that, with nobody stopping the query.
  const auto lines = runClient(queryFor(99) + std::vector<std::string>{"perform", "a", "0", "0", "1", "wait", "a",
                                                                       "terminated", "60"});
  EXPECT_EQ(lines.at(lines.size() - 2), "waited") << ::testing::PrintToString(lines);
  EXPECT_TRUE(waitFor([&] { return nothingPending(); }));
}

TEST_F(SearchServants, StoppingTheOrbWithdrawsARunningQueryWithoutTellingTheClient) {
  LogCapture log;
  startClient(queryFor(4444) + std::vector<std::string>{"perform", "a", "600", "0", "1", "pause", "stop"});
  const auto before = linesUntil("returned");
  ASSERT_EQ(before.back(), "returned") << ::testing::PrintToString(before);
  EXPECT_FALSE(nothingPending());
  task->stop();
  EXPECT_TRUE(log.contains("EasySearch: End of query (SIZE * 4444) "));
  EXPECT_TRUE(nothingPending());
  ASSERT_TRUE(client->signal(SIGUSR1));
  const auto after = linesUntil();
  EXPECT_EQ(client->wait(), 0);
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], "resumed");
  EXPECT_EQ(after[1].rfind("EXC ", 0), 0u) << "the server is gone";
  EXPECT_EQ(indexOf(after, "a terminated"), after.size());
}

TEST_F(SearchServants, AClientThatNeverAnswersCannotHoldARequestThread) {
  LogCapture log;
  storeObject(served(), "hanging", 321);
  // The client holds its newItem; the node gives up after its call
  // time-out, ends the query and returns from performQuery2.
  const auto lines = runClient(queryFor(321) + std::vector<std::string>{"answer", "a", "hang", "perform", "a", "60",
                                                                        "0", "0", "answer", "a", "true"});
  EXPECT_EQ(itemsOf(lines, "a").size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_LT(indexOf(lines, "a terminated"), indexOf(lines, "returned"));
  EXPECT_TRUE(log.contains("Exception during EasySearchListener::addResults()"));
  EXPECT_TRUE(nothingPending());
}

// Linux capabilities are per thread and inherited by threads made later:
// without the right to lower its niceness again, a thread that a scan
// lowered would stay lowered.
class NoPriorityRaising {
 public:
  NoPriorityRaising() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~NoPriorityRaising() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// The niceness of every thread of this process.
std::vector<int> threadNiceness() {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), &::closedir);
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;  // the thread has just ended
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

class SearchServantsWithoutPriorityRaising : public SearchServants {
 protected:
  void SetUp() override {
    noRaising = std::make_unique<NoPriorityRaising>();
    SearchServants::SetUp();
  }
  void TearDown() override {
    SearchServants::TearDown();
    noRaising.reset();
  }
  std::unique_ptr<NoPriorityRaising> noRaising;
};

TEST_F(SearchServantsWithoutPriorityRaising, RequestThreadsKeepTheirPriorityAfterSearches) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (int i = 0; i < 4; ++i) storeObject(served(), "p" + std::to_string(i), 246);
  // More searches than the ORB has request threads, one after another.
  std::vector<std::string> commands;
  for (int i = 0; i < 6; ++i) commands = commands + queryFor(246) + std::vector<std::string>{"perform", "a", "60", "0", "0"};
  const auto lines = runClient(commands);
  EXPECT_EQ(itemsOf(lines, "a").size(), 24u) << ::testing::PrintToString(lines);
  for (int nice : threadNiceness()) EXPECT_EQ(nice, base);
}

}  // namespace
