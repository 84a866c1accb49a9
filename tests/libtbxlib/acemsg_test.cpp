// The message tasks of one running node: the system task runs system
// commands, the service task runs each service on at most one thread at a
// time, parks the messages of a busy service, holds service messages until
// the node has joined, and returns failure answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "acehelper.h"
#include "acenetsend.h"
#include "dirobjectschunk.h"
#include "message.h"
#include "objectstore.h"
#include "servicehandler.h"
#include "simhelpers.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/testutil.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A service that counts its messages and how many of its handlers ran at
// once; while `hold` is set its handler waits for release().
class ProbeService : public TBXServiceHandler {
 public:
  ProbeService(const std::string& name, TamberixNode& node, bool accept = true)
      : TBXServiceHandler(name, node), accept_(accept) {}
  bool init() override { return true; }
  bool handleMessage(TBXMessage&, bool&) override {
    const int now = ++running;
    int seen = mostAtOnce.load();
    while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
    }
    ++entered;
    {
      std::unique_lock<std::mutex> guard(lock_);
      released_.wait(guard, [&] { return !hold; });
    }
    --running;
    ++handled;
    return accept_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      hold = false;
    }
    released_.notify_all();
  }

  bool hold = false;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> entered{0};
  std::atomic<int> handled{0};

 private:
  const bool accept_;
  std::mutex lock_;
  std::condition_variable released_;
};

class MessageTasks : public NodeFixture {
 protected:
  MessageTasks() {
    withoutSendThreads();  // what leaves the node stays in the send queues
    setup.options.runMessageHandlers = true;
    setup.options.nbrServiceThreads = 3;
  }
  ~MessageTasks() override {
    for (auto& s : services) s->release();
    node.reset();
  }
  void SetUp() override {
    startNode(false);
    // The service task hands messages on only while a valid node is known.
    ASSERT_TRUE(addLiveHop(*node, near(1), 4000));
  }
  ProbeService& service(const std::string& name, bool accept = true) {
    services.push_back(std::make_unique<ProbeService>(name, *node, accept));
    EXPECT_TRUE(node->registerHandler(services.back().get()));
    return *services.back();
  }
  // A message of `service` for this node, handed to its own handling.
  void sendLocal(const std::string& serviceName, uint32_t flags = 0) {
    auto* m = new TBXMessage(node->getClock());
    m->setDefaults();
    m->setServiceName(serviceName);
    m->setTarget(self());
    m->setFlags(m->getFlags() | flags);
    ASSERT_TRUE(node->send(m, true, 5));
  }
  std::vector<Taken> leaving() { return drain(task().normalQueue()); }

  std::vector<std::unique_ptr<ProbeService>> services;
};

TEST_F(MessageTasks, AServiceRunsOnOneThreadAtATimeWhileOthersGoOn) {
  net().sysMsgTask->setJoined();
  ProbeService& slow = service("Slow");
  ProbeService& quick = service("Quick");
  slow.hold = true;
  sendLocal("Slow");
  ASSERT_TRUE(waitFor([&] { return slow.entered == 1; }));
  sendLocal("Slow");
  sendLocal("Quick");
  // The second message of the busy service waits in its queue; the other
  // service is handled meanwhile by another thread.
  ASSERT_TRUE(waitFor([&] { return quick.handled == 1; }));
  EXPECT_EQ(slow.entered, 1);
  slow.release();
  ASSERT_TRUE(waitFor([&] { return slow.handled == 2; }));
  EXPECT_EQ(slow.mostAtOnce, 1);
}

TEST_F(MessageTasks, ServiceMessagesWaitForTheJoinWhileSystemCommandsGoOn) {
  ProbeService& probe = service("Probe");
  sendLocal("Probe");
  // A thread took it and holds it.
  ASSERT_TRUE(waitFor([&] { return net().appMsgTask->queuedMessages() == 0; }));

  // Meanwhile the system task answers a GET for a stored object.
  const TBXOBJID id = near(2, 0x44);
  auto object = tbxsim::signedObject(id, 3);
  ASSERT_TRUE(store().add(object.get()));
  auto* get = new TBXMessage(node->getClock());
  get->setDefaults();
  get->setCommand(TBXSERVICE_SYSTEM1_CMD_GET);
  get->setTarget(self());
  get->setNominalTarget(id);
  ASSERT_TRUE(node->send(get, true, 5));
  std::vector<Taken> answers;
  ASSERT_TRUE(waitFor([&] {
    for (Taken& t : drain(task().systemQueue())) answers.push_back(std::move(t));
    return !answers.empty();
  }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message->getCommand(), TBXSERVICE_SYSTEM1_CMD_PUBLISH);
  auto* chunk = dynamic_cast<TBXDirectoryObjectsChunk*>(
      answers[0].message->getChunk("TBXDirectoryObjectsChunk"));
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->getID(0), id);
  EXPECT_EQ(probe.entered, 0) << "service messages wait for the join";

  net().sysMsgTask->setJoined();
  EXPECT_TRUE(waitFor([&] { return probe.handled == 1; }));
}

TEST_F(MessageTasks, FailureAnswersForMissingServicesAndRefusedRequests) {
  net().sysMsgTask->setJoined();
  service("Refuses", false);
  struct Case {
    const char* service;
    uint32_t flags;
    bool answered;
    uint32_t answerFlags;
  };
  const Case cases[] = {
      // Nobody serves it: returned whatever the sender asked.
      {"Nobody", 0, true, MSGFLAG_FAILED | MSGFLAG_NO_SERVICE},
      {"Nobody", MSGFLAG_WANT_FAILURE_ANSWER, true, MSGFLAG_FAILED | MSGFLAG_NO_SERVICE},
      // Refused: returned only when asked for.
      {"Refuses", MSGFLAG_WANT_FAILURE_ANSWER, true, MSGFLAG_FAILED},
      {"Refuses", 0, false, 0},
  };
  for (const Case& c : cases) {
    sendLocal(c.service, c.flags);
    std::vector<Taken> out;
    if (c.answered) {
      ASSERT_TRUE(waitFor([&] {
        for (Taken& t : leaving()) out.push_back(std::move(t));
        return !out.empty();
      })) << c.service;
      ASSERT_EQ(out.size(), 1u);
      const uint32_t flags = out[0].message->getFlags();
      EXPECT_EQ(flags & (MSGFLAG_FAILED | MSGFLAG_NO_SERVICE), c.answerFlags) << c.service;
      EXPECT_EQ(flags & MSGFLAG_WANT_FAILURE_ANSWER, 0u);
      EXPECT_NE(flags & MSGFLAG_ANSWER, 0u);
    } else {
      ASSERT_TRUE(waitFor([&] { return services[0]->handled == 2; }));
      EXPECT_TRUE(leaving().empty());
    }
  }
}

}  // namespace
