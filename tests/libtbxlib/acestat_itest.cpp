// Statistics reporting: the reports made from served objects, the requests
// that reach statistics servers played by local HTTP servers, and a caller
// that never waits, whether the queue is full or the server stalls, also
// through a running node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetaSearch/msinfoextracter.h"
#include "acehelper.h"
#include "acestat.h"
#include "dirobjects.h"
#include "options.h"
#include "support/dorecords.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

// A directory-object class whose extracter names it, and one whose extracter
// throws.
class TBXStatTestObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXStatTestObject)
  std::wstring name;
};
class TBXStatThrowingObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXStatThrowingObject)
};

class TBXMSInfoExtracterForTBXStatTestObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXStatTestObject)
  void setObject(TBXBaseDirectoryObject* o) override { object_ = static_cast<TBXStatTestObject*>(o); }
  std::string getClassName() const override { return "TBXStatTestObject"; }
  std::wstring getShortName() const override { return object_ ? object_->name : L""; }
  std::wstring getInfo() const override { return {}; }

 private:
  TBXStatTestObject* object_ = nullptr;
};

class TBXMSInfoExtracterForTBXStatThrowingObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXStatThrowingObject)
  void setObject(TBXBaseDirectoryObject*) override {}
  std::string getClassName() const override { return "TBXStatThrowingObject"; }
  std::wstring getShortName() const override { throw std::runtime_error("no name today"); }
  std::wstring getInfo() const override { return {}; }
};

POM_IMPLEMENT(TBXStatTestObject, "/tests/do", new)
POM_IMPLEMENT(TBXStatThrowingObject, "/tests/do", new)
POM_IMPLEMENT(TBXMSInfoExtracterForTBXStatTestObject, "/tests/extracters", new)
POM_IMPLEMENT(TBXMSInfoExtracterForTBXStatThrowingObject, "/tests/extracters", new)

namespace {

using tbxtest::HttpReply;
using tbxtest::LocalHttpServer;
using namespace std::chrono_literals;

const char* const kObjHex = "0123456789ABCDEF0123456789ABCDEF01234567";
const char* const kOwnedHex = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

using tbxtest::idOf;

TBXConfigOptions statOptions(bool enabled) {
  TBXConfigOptions o;
  for (auto& url : o.oobURL) url.clear();
  o.proxyHost.clear();
  o.enableStats = enabled;
  return o;
}

// How many reports the queue holds at ACE's default high water mark.
size_t defaultCapacity() { return ACE_Message_Queue_Base::DEFAULT_HWM / sizeof(void*); }

// A listener whose one-place accept queue is taken and never served: a
// further connection attempt hangs until the client's time-out.
class StalledServer {
 public:
  StalledServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 0);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    fillerFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~StalledServer() { close(); }
  void close() {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (fillerFd_ >= 0) ::close(fillerFd_);
    listenFd_ = fillerFd_ = -1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  uint16_t port_ = 0;
};

// Sorted: the client does not wait for answers, so the server may record the
// requests of two connections in either order.
std::vector<std::string> targets(const LocalHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(LocalHttpServer::target(r.raw));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StatRequest, ValuesPercentEncodedInOrder) {
  ACEStatTask::statType record{idOf(kObjHex), "TBXStatTestObject", L"R\u00e9 & sum\u00e9=1 #x/?"};
  EXPECT_EQ(ACEStatTask::statRequest("http://127.0.0.1:1/stat.php", record),
            std::string("http://127.0.0.1:1/stat.php?v=1&oid=") + kObjHex +
                "&class=TBXStatTestObject&sname=R%C3%A9%20%26%20sum%C3%A9%3D1%20%23x%2F%3F");
  record.shortName.clear();
  EXPECT_EQ(ACEStatTask::statRequest("http://h/s?site=a", record),
            std::string("http://h/s?site=a?v=1&oid=") + kObjHex + "&class=TBXStatTestObject&sname=");
}

TEST(StatReport, ShortNameFromTheClassExtracter) {
  tbxtest::LogCapture log;
  TBXStatTestObject named;
  named.setObjId(idOf(kObjHex));
  named.name = L"Holiday";
  auto report = ACEStatTask::reportFor(&named);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, idOf(kObjHex));
  EXPECT_EQ(report->className, "TBXStatTestObject");
  EXPECT_EQ(report->shortName, L"Holiday");

  TBXOwnedDirectoryObject owned;  // no extracter
  owned.setObjId(idOf(kOwnedHex));
  report = ACEStatTask::reportFor(&owned);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->className, "TBXOwnedDirectoryObject");
  EXPECT_EQ(report->shortName, L"");

  TBXStatThrowingObject throwing;
  report = ACEStatTask::reportFor(&throwing);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->shortName, L"");
  EXPECT_EQ(log.count(LM_ERROR, "no name today"), 1u);

  TBXOBJIDListDirectoryObject list;
  TBXBinaryContainerDirectoryObject group;
  EXPECT_FALSE(ACEStatTask::reportFor(&list));
  EXPECT_FALSE(ACEStatTask::reportFor(&group));
}

TEST(StatQueue, NothingQueuedWhenOffOrForCertifiedObjects) {
  TBXOwnedDirectoryObject owned;
  TBXOBJIDListDirectoryObject list;
  TBXBinaryContainerDirectoryObject group;
  const TBXConfigOptions off = statOptions(false);
  ACEStatTask offTask(off);
  EXPECT_TRUE(offTask.addStatOnGet(&owned));
  EXPECT_EQ(offTask.msg_queue()->message_count(), 0u);

  const TBXConfigOptions on = statOptions(true);
  ACEStatTask onTask(on);
  EXPECT_TRUE(onTask.addStatOnGet(&list));
  EXPECT_TRUE(onTask.addStatOnGet(&group));
  EXPECT_EQ(onTask.msg_queue()->message_count(), 0u);
  EXPECT_TRUE(onTask.addStatOnGet(&owned));
  EXPECT_EQ(onTask.msg_queue()->message_count(), 1u);
}

TEST(StatQueue, FullQueueDropsAndCountsWithoutWaiting) {
  tbxtest::LogCapture log;
  const TBXConfigOptions options = statOptions(true);
  ACEStatTask task(options);  // no thread: nothing empties the queue
  TBXOwnedDirectoryObject owned;
  const size_t capacity = defaultCapacity();
  for (size_t i = 0; i < capacity + 25; ++i) EXPECT_TRUE(task.addStatOnGet(&owned));
  EXPECT_EQ(task.msg_queue()->message_count(), capacity);
  EXPECT_EQ(task.droppedReports(), 25u);
  // One line for the run of drops, not one per report.
  EXPECT_EQ(log.count(LM_WARNING, "ACEStatTask: queue full"), 1u);
  task.stop();  // queued reports are dropped with their records
  EXPECT_EQ(task.msg_queue()->message_count(), 0u);
}

TEST(StatTask, EveryConfiguredUrlGetsEveryReport) {
  tbxtest::LogCapture log;
  LocalHttpServer first([](const auto&) { return HttpReply{LocalHttpServer::answer("ok")}; });
  LocalHttpServer second([](const auto&) { return HttpReply{"", true}; });
  TBXConfigOptions options = statOptions(true);
  options.statURL[2] = "http://statuser:Secr3tPw@127.0.0.1:" + std::to_string(first.port()) + "/stat.php";
  options.statURL[7] = second.url("/s?site=x");
  ACEStatTask task(options);
  ASSERT_EQ(task.open(), 0);

  TBXStatTestObject named;
  named.setObjId(idOf(kObjHex));
  named.name = L"Caf\u00e9 & co";
  TBXOwnedDirectoryObject owned;
  owned.setObjId(idOf(kOwnedHex));
  EXPECT_TRUE(task.addStatOnGet(&named));
  EXPECT_TRUE(task.addStatOnGet(&owned));

  ASSERT_TRUE(tbxtest::waitFor([&] { return first.requests().size() == 2 && second.requests().size() == 2; }));
  const std::string namedQuery =
      std::string("v=1&oid=") + kObjHex + "&class=TBXStatTestObject&sname=Caf%C3%A9%20%26%20co";
  const std::string ownedQuery =
      std::string("v=1&oid=") + kOwnedHex + "&class=TBXOwnedDirectoryObject&sname=";
  // kObjHex sorts before kOwnedHex.
  EXPECT_EQ(targets(first),
            (std::vector<std::string>{"/stat.php?" + namedQuery, "/stat.php?" + ownedQuery}));
  EXPECT_EQ(targets(second),
            (std::vector<std::string>{"/s?site=x?" + namedQuery, "/s?site=x?" + ownedQuery}));
  ASSERT_TRUE(log.waitFor("Stated OK (" + second.url("/s?site=x?" + ownedQuery)));
  EXPECT_TRUE(log.has(LM_DEBUG, std::string("ACEStatTask: Sending stat for ") + kObjHex +
                                    " (TBXStatTestObject)."));
  EXPECT_EQ(log.count(LM_DEBUG, "ACEStatTask: Stated OK ("), 4u);
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEStatTask: Stated OK (" + first.url("/stat.php?" + namedQuery) + ")."));
  task.stop();
  for (const auto& r : log.records()) EXPECT_EQ(r.text.find("Secr3tPw"), std::string::npos) << r.text;
  for (const auto& r : first.requests()) EXPECT_EQ(r.raw.find("Secr3tPw"), std::string::npos);
  EXPECT_TRUE(log.has(LM_INFO, "ACEStatTask: start."));
  EXPECT_TRUE(log.has(LM_INFO, "ACEStatTask: end."));
  EXPECT_EQ(task.droppedReports(), 0u);
}

TEST(StatTask, WithoutUrlsReportsAreTakenAndDropped) {
  tbxtest::LogCapture log;
  const TBXConfigOptions options = statOptions(true);
  ACEStatTask task(options);
  ASSERT_EQ(task.open(), 0);
  TBXOwnedDirectoryObject owned;
  for (int i = 0; i < 3; ++i) task.addStatOnGet(&owned);
  ASSERT_TRUE(tbxtest::waitFor([&] { return log.count("ACEStatTask: Sending stat") == 3; }));
  EXPECT_TRUE(tbxtest::waitFor([&] { return task.msg_queue()->message_count() == 0; }));
  task.stop();
  EXPECT_EQ(log.count("Stated OK"), 0u);
  EXPECT_EQ(log.count("Connected"), 0u);
}

TEST(StatTask, ABlockWithoutAReportEndsTheThread) {
  tbxtest::LogCapture log;
  const TBXConfigOptions options = statOptions(true);
  ACEStatTask task(options);
  ASSERT_EQ(task.open(), 0);
  ASSERT_NE(task.putq(new ACE_Message_Block(0, ACE_Message_Block::MB_STOP)), -1);
  EXPECT_TRUE(log.waitFor("ACEStatTask: end."));
  EXPECT_EQ(task.wait(), 0);
  EXPECT_EQ(task.thr_count(), 0u);
}

TEST(StatTask, StalledServerNeverBlocksTheCaller) {
  tbxtest::LogCapture log;
  StalledServer stalled;
  TBXConfigOptions options = statOptions(true);
  options.statURL[0] = stalled.url("/stat.php");
  ACEStatTask task(options);
  const size_t room = 4;
  task.msg_queue()->high_water_mark(room * sizeof(void*));
  ASSERT_EQ(task.open(), 0);

  TBXOwnedDirectoryObject owned;
  task.addStatOnGet(&owned);
  // The thread takes it and hangs in the connection attempt.
  ASSERT_TRUE(log.waitFor("ACEStatTask: Sending stat"));

  // Stands in for the system message thread serving objects meanwhile.
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) task.addStatOnGet(&owned);
  });
  bool returned = caller.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(returned);
  if (!returned) task.stop();  // closing the queue frees a blocked caller
  EXPECT_EQ(task.msg_queue()->message_count(), room);
  EXPECT_EQ(task.droppedReports(), 40u - room);

  // The queued reports are dropped at once; the one in hand ends with the
  // client's connection time-out.
  task.stop();
  EXPECT_EQ(log.count("Stated OK"), 0u);
  EXPECT_EQ(log.count("ACEStatTask: Sending stat"), 1u);  // the queued ones were dropped
}

TEST(StatTaskOfANode, RunsWithTheNodeAndNeverBlocksTheServingThread) {
  tbxtest::LogCapture log;
  StalledServer stalled;
  tbxtest::NodeSetup setup;
  setup.options.enableStats = true;
  setup.options.statURL[4] = stalled.url("/stat.php");
  {
    TamberixNode node(setup.options);
    ASSERT_TRUE(node.run());
    EXPECT_TRUE(log.waitFor("ACEStatTask: start."));
    TBXAceHelper& net = *node.getAceHelper();
    const size_t room = 3;
    net.statTask->msg_queue()->high_water_mark(room * sizeof(void*));

    TBXOwnedDirectoryObject owned;
    owned.setObjId(idOf(kOwnedHex));
    EXPECT_TRUE(net.addStatOnGet(&owned));
    ASSERT_TRUE(log.waitFor("ACEStatTask: Sending stat for " + std::string(kOwnedHex)));
    // The thread hangs in the connection attempt; the serving thread goes on.
    auto serving = std::async(std::launch::async, [&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(net.addStatOnGet(&owned));
    });
    EXPECT_EQ(serving.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(net.statTask->msg_queue()->message_count(), room);
    EXPECT_EQ(net.statTask->droppedReports(), 20u - room);
    stalled.close();  // the connection attempt in hand fails at its next try
    node.shutdown();  // drops the queued reports, waits for the one in hand
  }
  EXPECT_TRUE(log.has(LM_INFO, "ACEStatTask: end."));
  EXPECT_EQ(log.count("ACEStatTask: Sending stat"), 1u);
}

}  // namespace
