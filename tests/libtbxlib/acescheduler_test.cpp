// The engine's scheduler over a node's reactor: call-backs run once after
// their delay on a reactor thread, cancelled ones never, and none after the
// scheduler is detached from its reactor; the loop survives the process
// being stopped and resumed.
#include "acescheduler.h"

#include <ace/Reactor.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "acereactor.h"
#include "clock.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : reactor(tbxMakeNodeReactor()), scheduler(*reactor, TBXClock::real()) {
    loop = std::make_unique<ACEReactorTask>(std::vector<ACE_Reactor*>{reactor.get()});
    loop->open();
  }
  ~SchedulerTest() override {
    release = true;
    other.detach();
    scheduler.detach();
    reactor->end_reactor_event_loop();
    loop->wait();
  }

  // Holds the loop's only thread in a call-back of another handler until
  // release is set, so that timers set meanwhile cannot fire before the test
  // cancels them, however slowly its own thread runs.
  void holdLoop() {
    other.callAfter(0ms, [this] {
      holding = true;
      tbxtest::waitFor([this] { return release.load(); });
    });
    ASSERT_TRUE(tbxtest::waitFor([this] { return holding.load(); }));
  }

  std::unique_ptr<ACE_Reactor> reactor;
  ACEReactorScheduler scheduler;
  ACEReactorScheduler other{*reactor, TBXClock::real()};
  std::unique_ptr<ACEReactorTask> loop;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
};

TEST_F(SchedulerTest, ACallBackRunsOnceAndACancelledOneNever) {
  holdLoop();
  std::atomic<int> ran{0};
  std::atomic<int> cancelled{0};
  const auto kept = scheduler.callAfter(10ms, [&] { ++ran; });
  const auto dropped = scheduler.callAfter(1ms, [&] { ++cancelled; });
  ASSERT_NE(kept, 0u);
  ASSERT_NE(dropped, 0u);
  EXPECT_NE(kept, dropped);
  scheduler.cancel(dropped);
  release = true;
  ASSERT_TRUE(tbxtest::waitFor([&] { return ran.load() == 1; }));
  // A later timer that fires proves the cancelled one had its chance.
  std::atomic<bool> after{false};
  scheduler.callAfter(100ms, [&] { after = true; });
  ASSERT_TRUE(tbxtest::waitFor([&] { return after.load(); }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  scheduler.cancel(kept);  // fired already: nothing
}

TEST_F(SchedulerTest, ADetachedSchedulerSetsNoTimerAndCancelsItsOwn) {
  holdLoop();
  std::atomic<int> ran{0};
  scheduler.callAfter(1ms, [&] { ++ran; });
  scheduler.detach();
  EXPECT_EQ(scheduler.callAfter(1ms, [&] { ++ran; }), 0u);
  EXPECT_EQ(scheduler.callAfter(1ms, nullptr), 0u);
  release = true;
  // A later timer of another handler on the same reactor still fires: the
  // loop runs, and had the cancelled timer been left, it would have come first.
  std::atomic<bool> alive{false};
  other.callAfter(60ms, [&] { alive = true; });
  ASSERT_TRUE(tbxtest::waitFor([&] { return alive.load(); }));
  EXPECT_EQ(ran.load(), 0);
}

// The state letter of process pid ("T" while stopped).
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A stopped and resumed process sees its waits for events end early (epoll
// does so even without a signal handler): a debugger attaching, or a job
// suspended in a shell. The loop must go on waiting, or the node never hears
// from its connections and timers again.
TEST_F(SchedulerTest, TheLoopGoesOnAfterTheProcessIsStoppedAndResumed) {
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::kill(self, SIGSTOP);
    // Resumed only once stopped: a resume that came first would cancel the stop.
    tbxtest::waitFor([&] { return processState(self) == 'T'; }, std::chrono::seconds(30));
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::atomic<bool> ran{false};
  scheduler.callAfter(10ms, [&] { ran = true; });
  EXPECT_TRUE(tbxtest::waitFor([&] { return ran.load(); }, std::chrono::seconds(20)));
}

}  // namespace
