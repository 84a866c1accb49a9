/*
 * Tests the default bodies of the base service handler, the name and node reference it keeps,
 * virtual dispatch of the status fragment through a base reference, and the static threadPriority
 * helper. The priority tests read the nice value of the kernel thread id, so the change is seen on
 * the thread that called the helper and not on the process as a whole. The node and the message
 * are never built, only raw storage cast to their types, so these tests rely on the base bodies
 * not reading them.
 */
#include "servicehandler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// The node facade is only declared here; the base keeps a reference and
// never touches the node, so any address serves to check it is kept.
alignas(64) unsigned char nodeStorage[64];
TamberixNode& someNode() { return *reinterpret_cast<TamberixNode*>(nodeStorage); }

// Overrides only what it must and takes the base bodies for the rest.
class MinimalService : public TBXServiceHandler {
 public:
  explicit MinimalService(const std::string& name) : TBXServiceHandler(name, someNode()) {}
  bool init() override { return TBXServiceHandler::init(); }
  bool handleMessage(TBXMessage& m, bool& isTarget) override {
    return TBXServiceHandler::handleMessage(m, isTarget);
  }
  // Makes the protected getNode reachable so the kept reference can be compared by address.
  TamberixNode* nodePtr() const { return &getNode(); }
};

class StatusService : public MinimalService {
 public:
  StatusService() : MinimalService("TamberixTest1.0") {}
  std::string getXMLInfoString() override { return "<Test/>"; }
};

int niceOfThisThread() {
  // On Linux, getpriority with PRIO_PROCESS and a thread id from gettid returns that one thread's
  // nice value.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

}  // namespace

TEST(ServiceHandler, BaseBodiesAndName) {
  MinimalService s("TamberixFileShare1.0");
  EXPECT_EQ(s.getName(), "TamberixFileShare1.0");
  EXPECT_EQ(s.nodePtr(), &someNode());
  EXPECT_TRUE(s.init());
  EXPECT_TRUE(s.finish());
  int data = 0;
  EXPECT_TRUE(s.handleTimer(&data));
  bool isTarget = false;
  // The message is raw storage, so this only shows that the base body returns true and leaves
  // isTarget false.
  EXPECT_TRUE(s.handleMessage(*reinterpret_cast<TBXMessage*>(nodeStorage), isTarget));
  EXPECT_FALSE(isTarget);
  // A service that does not override the status fragment gets this marker text from the base.
  EXPECT_EQ(s.getXMLInfoString(), "#xml-error#");
}

TEST(ServiceHandler, StatusFragmentThroughTheBase) {
  StatusService s;
  TBXServiceHandler& base = s;
  EXPECT_EQ(base.getXMLInfoString(), "<Test/>");
}

// Each PRIO_LOW adds 10 to the nice value, capped at 19: from 0, the first call gives 10 and the
// second gives 19. PRIO_NORMAL must bring it back to the start, but the kernel allows that only
// for root, for an unlimited RLIMIT_NICE, or when the ceiling 20 - rlim_cur is at or below the
// start; otherwise it stays at the value after the second call.
TEST(ServiceHandler, ThreadPriorityLowersAndRestoresTheCallingThreadOnly) {
  const int mainBefore = niceOfThisThread();
  int start = 0, once = 0, twice = 0, restored = 0;
  std::thread t([&] {
    start = niceOfThisThread();
    TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_LOW);
    once = niceOfThisThread();
    TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_LOW);
    twice = niceOfThisThread();
    TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_NORMAL);
    restored = niceOfThisThread();
  });
  t.join();
  EXPECT_EQ(once, std::min(start + 10, 19));
  EXPECT_EQ(twice, std::min(start + 20, 19));
  EXPECT_EQ(niceOfThisThread(), mainBefore) << "only the calling thread moves";

  // Raising a thread again needs privilege or a nice limit that allows it.
  rlimit rl{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NICE, &rl));
  // E.g. rlim_cur 20 allows nice values down to 0, so a thread that started at 0 can be restored.
  const bool mayRaise = ::geteuid() == 0 || rl.rlim_cur == RLIM_INFINITY ||
                        20 - static_cast<int>(rl.rlim_cur) <= start;
  EXPECT_EQ(restored, mayRaise ? start : twice);
}

// PRIO_NORMAL on a thread that was never lowered must not change its nice value.
TEST(ServiceHandler, ThreadPriorityNormalLeavesAnUnloweredThreadAlone) {
  int before = 0, after = 0;
  std::thread t([&] {
    before = niceOfThisThread();
    TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_NORMAL);
    after = niceOfThisThread();
  });
  t.join();
  EXPECT_EQ(before, after);
}
