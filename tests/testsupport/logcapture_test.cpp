/*
 * Tests a capture of ACE log output that keeps each record's formatted text and priority, counts
 * records by priority and text, and waits for records logged on other threads; nested captures
 * each see only records logged during their own lifetime.
 */
#include "support/logcapture.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tbxtest::LogCapture;

TEST(LogCapture, KeepsTextAndPriority) {
  LogCapture log;
  // The %d and %C arguments format as "value 42 of x", and the kept text includes the trailing
  // newline.
  ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXTest: value %d of %C\n"), 42, "x"));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, LM_WARNING);
  EXPECT_EQ(records[0].text, "TBXTest: value 42 of x\n");
  EXPECT_EQ(log.count(LM_WARNING, "value 42"), 1u);
  EXPECT_EQ(log.count(LM_ERROR, "value 42"), 0u);
  log.clear();
  EXPECT_TRUE(log.records().empty());
}

TEST(LogCapture, SeesRecordsOfEveryThread) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXTest: thread %d line %d\n"), t, i));
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 100 records = 400, all logged before join returns.
  EXPECT_EQ(log.count("TBXTest: thread"), 400u);
  EXPECT_EQ(log.count("thread 3 line 99\n"), 1u);
}

TEST(LogCapture, WaitsForARecordFromAnotherThread) {
  LogCapture log;
  std::thread th([] { ACE_DEBUG((LM_INFO, ACE_TEXT("TBXTest: late record\n"))); });
  EXPECT_TRUE(log.waitFor("late record"));
  th.join();
  // With a 1 ms limit, text that is never logged gives false instead of blocking.
  EXPECT_FALSE(log.waitFor("never logged", std::chrono::milliseconds(1)));
}

TEST(LogCapture, OverlappingCapturesEachSeeTheirOwnLifetime) {
  auto outer = std::make_unique<LogCapture>();
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: one\n")));
  {
    LogCapture inner;
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: two\n")));
    EXPECT_FALSE(inner.contains("one"));
    EXPECT_TRUE(inner.contains("two"));
  }
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: three\n")));
  // The outer capture lived through all three records, while the inner saw only "two".
  EXPECT_EQ(outer->count("TBXTest:"), 3u);
  outer.reset();
  // Nothing is captured any more, and logging still works.
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXTest: after every capture\n")));
  LogCapture later;
  EXPECT_FALSE(later.contains("after every capture"));
}

}  // namespace
