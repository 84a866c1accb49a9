// The engine's scheduler over a node's reactor: call-backs run once after
// their delay on a reactor thread, cancelled ones never, and none after the
// scheduler is detached from its reactor; the loop survives the process
// being stopped and resumed.
#include "acescheduler.h"

#include <ace/Reactor.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Whether the process whose stat file is `statPath` is stopped (state "T").
// System calls only: it runs in a child forked while the loop's thread was
// starting, and any lock that thread held at the fork (the allocator's, say)
// stays held in the child for good, with the parent stopped and waiting on it.
bool processStopped(const char* statPath) {
  char line[512];
  const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, line, sizeof line);
  ::close(fd);
  // The state follows the command name, which may itself hold ')'.
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (line[i] == ')') return i + 2 < n && line[i + 2] == 'T';
  }
  return false;
}

// A stopped and resumed process sees its waits for events end early (epoll
// does so even without a signal handler): a debugger attaching, or a job
// suspended in a shell. The loop must go on waiting, or the node never hears
// from its connections and timers again.
TEST_F(SchedulerTest, TheLoopGoesOnAfterTheProcessIsStoppedAndResumed) {
  const pid_t self = ::getpid();
  const std::string statPath = "/proc/" + std::to_string(self) + "/stat";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::kill(self, SIGSTOP);
    // Resumed only once stopped: a resume that came first would cancel the stop.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t giveUp = now.tv_sec + 30;
    const timespec pause{0, 1000000};
    while (!processStopped(statPath.c_str()) && now.tv_sec < giveUp) {
      ::nanosleep(&pause, nullptr);
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    }
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  // The child is done within its own 30 s; past that it hung, and the test
  // says so rather than holding the whole run.
  int status = 0;
  const bool ended = tbxtest::waitFor(
      [&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(120));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process that stops and resumes this one never ended";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::atomic<bool> ran{false};
  scheduler.callAfter(10ms, [&] { ran = true; });
  EXPECT_TRUE(tbxtest::waitFor([&] { return ran.load(); }, std::chrono::seconds(20)));
}

}  // namespace
