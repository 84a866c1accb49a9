/*
 * Checks how TBXMSResultsListener gates results. deliver passes each result to addResults and
 * returns its answer. finish calls end once and returns true only the first time; after that,
 * deliver returns false without reaching addResults. A threaded test checks that no result is
 * handed over once end has been entered.
 */
#include "MetaSearch/msresultslistener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/logcapture.h"

namespace {

// Counts what reaches it, and notes a result that arrives after end().
class CountingListener : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID&, const std::string&, const std::wstring&,
                  const std::wstring&) override {
    // endCalls is read first, so a result that arrives after end has begun counts as late.
    if (endCalls.load()) lateResults++;
    return ++results < stopAfter;
  }
  void end() override { endCalls++; }

  int stopAfter = 1 << 30;
  std::atomic<int> results{0};
  std::atomic<int> endCalls{0};
  std::atomic<int> lateResults{0};
};

}  // namespace

TEST(ResultsListener, BaseAcceptsEveryResultAndLogs) {
  tbxtest::LogCapture log;
  TBXMSResultsListener listener;
  const TBXOBJID id;
  // The base class accepts every result and logs its id, class, name and info.
  EXPECT_TRUE(listener.deliver(id, "TBXFileSummaryDirectoryObject", L"a.mp3", L"<size>1</size>"));
  EXPECT_TRUE(log.has(LM_DEBUG, "TBXMSResultsListener: " + id.toString() +
                                    " => TBXFileSummaryDirectoryObject,a.mp3,<size>1</size>."));
  EXPECT_TRUE(listener.finish());
  EXPECT_TRUE(log.has(LM_DEBUG, "TBXMSResultsListener: query terminated"));
}

TEST(ResultsListener, EndsOnceAndTakesNothingAfterwards) {
  CountingListener listener;
  listener.stopAfter = 2;
  const TBXOBJID id;
  EXPECT_TRUE(listener.deliver(id, "C", L"n", L"i"));
  EXPECT_FALSE(listener.deliver(id, "C", L"n", L"i")) << "the listener asks to stop";
  EXPECT_FALSE(listener.hasEnded());
  EXPECT_TRUE(listener.finish());
  EXPECT_TRUE(listener.hasEnded());
  // The second finish returns false and does not call end again.
  EXPECT_FALSE(listener.finish());
  EXPECT_FALSE(listener.deliver(id, "C", L"n", L"i"));
  // The third deliver never reached addResults, so the count stays 2.
  EXPECT_EQ(listener.results.load(), 2);
  EXPECT_EQ(listener.endCalls.load(), 1);
}

TEST(ResultsListener, NoResultOvertakesTheEndAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    auto listener = std::make_unique<CountingListener>();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) listener->deliver(TBXOBJID(), "C", L"n", L"i");
      });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      listener->finish();
      // Finishing twice from one thread while four others deliver must still call end only once.
      listener->finish();
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(listener->endCalls.load(), 1);
    EXPECT_EQ(listener->lateResults.load(), 0);
    // Destroyed with its lock free: nothing is left held after the end.
  }
}
