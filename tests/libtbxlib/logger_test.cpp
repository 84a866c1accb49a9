/*
 * Checks TBXLogger as the ACE message callback. SetUp installs a per-test logger for this thread's
 * ACE records, with a fixed clock, UTC time, a string echo sink and a file in a temporary
 * directory; each test then logs through ACE_DEBUG, TBX_LOG or logger.log and compares the file
 * and echo text. A file line is the thread number padded to eight columns, " -- ", the local date
 * and time, a priority digit and the message; the echo carries only the time of day and the level
 * in words. The tests also cover ACE priority masks, lazy argument building, line cutting,
 * escaping of outside text, stream replacement, concurrent threads and the process-wide instance.
 */
#include "logger.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/Thread.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logdebug.h"
#include "support/testutil.h"

namespace {

// 2024-02-29 13:45:07 UTC.
constexpr std::time_t kNow = 1709214307;

// The thread number as decimal text, in the form the logger prints at the start of each line.
std::string threadNumber() { return std::to_string(static_cast<unsigned long>(ACE_Thread::self())); }

// Right-aligns to eight columns and keeps longer numbers whole: "12345" gets three leading spaces.
std::string padded(const std::string& number) {
  return std::string(number.size() < 8 ? 8 - number.size() : 0, ' ') + number;
}

// getline drops the final newline without adding an empty line, so the count equals the number of
// records.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readText(const std::string& path) {
  const auto bytes = tbxtest::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A logger of its own per test, receiving this thread's ACE records, writing
// to a file in a temporary directory, echoing into a string, at a fixed time.
class LoggerTest : public ::testing::Test {
 protected:
  // TZ is set to UTC so kNow formats the same on any host. ACE's own STDERR output is cleared so
  // only the logger's echo can reach standard error, which the stderr tests rely on. Routing comes
  // last, after the logger is fully set up.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    logger.setClock([] { return kNow; });
    logger.setEchoSink(&echo);
    auto file = std::make_unique<std::ofstream>(logPath(), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(file->good());
    logger.setlogstream(std::move(file));
    savedFlags_ = ACE_LOG_MSG->flags();
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    TBXLogger::routeThread(&logger);
  }

  // The callback is removed before the member logger is destroyed, so later records on this thread
  // do not reach it; the saved ACE flags are restored.
  void TearDown() override {
    ACE_LOG_MSG->msg_callback(nullptr);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->set_flags(savedFlags_);
  }

  std::string logPath() const { return dir.file("tamberix.log"); }
  std::string fileText() const { return readText(logPath()); }

  tbxtest::TempDir dir;
  std::ostringstream echo;
  TBXLogger logger;

 private:
  unsigned long savedFlags_ = 0;
};

}  // namespace

// NOTICE maps to digit 1 and CRITICAL to 4.
TEST_F(LoggerTest, PlainLineFormat) {
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXTest: plain %C %d\n"), "record", 42));
  ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXTest: second\n")));
  const std::string prefix = padded(threadNumber()) + " -- 20240229-13:45:07 ";
  EXPECT_EQ(fileText(), prefix + "1 TBXTest: plain record 42\n" + prefix + "4 TBXTest: second\n");
}

TEST_F(LoggerTest, VerboseLineFormat) {
  // Long format adds the host padded to eight columns and "(file[line])" after the message.
  logger.longFormat = true;
  char host[4096] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(logger.hostName(), host);

  // ACE_DEBUG records the line of its own call, which is the next line.
  const int line = __LINE__ + 1;
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: verbose %C\n"), "record"));
  char hostField[4200];
  std::snprintf(hostField, sizeof hostField, "%-8s", host);
  EXPECT_EQ(fileText(), padded(threadNumber()) + " -- 20240229-13:45:07 3 " + hostField +
                            " TBXTest: verbose record (" + __FILE__ + "[" + std::to_string(line) +
                            "])\n");
}

TEST_F(LoggerTest, EveryPriorityCarriesItsDigit) {
  // DEBUG and INFO share 0, and every level above ERROR shares 4.
  const std::pair<ACE_Log_Priority, char> table[] = {
      {LM_DEBUG, '0'},    {LM_INFO, '0'},     {LM_NOTICE, '1'},   {LM_WARNING, '2'},
      {LM_ERROR, '3'},    {LM_SHUTDOWN, '4'}, {LM_TRACE, '4'},    {LM_STARTUP, '4'},
      {LM_CRITICAL, '4'}, {LM_ALERT, '4'},    {LM_EMERGENCY, '4'}};
  for (const auto& entry : table) ACE_DEBUG((entry.first, ACE_TEXT("TBXTest: level\n")));
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), std::size(table));
  const std::regex shape(R"( *\d+ -- \d{8}-\d\d:\d\d:\d\d (\d) TBXTest: level)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[1].str()[0], table[i].second) << table[i].first;
  }
}

TEST_F(LoggerTest, LocalTimeOfTheClock) {
  // The clock value is shown in local time, so one hour east moves the hour forward and rolls the
  // date over.
  setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
  tzset();
  logger.setClock([] { return std::time_t(1735689599); });  // 2024-12-31 23:59:59 UTC
  ACE_DEBUG((LM_INFO, ACE_TEXT("TBXTest: new year\n")));
  EXPECT_NE(fileText().find(" -- 20250101-00:59:59 0 TBXTest: new year\n"), std::string::npos)
      << fileText();
}

TEST_F(LoggerTest, EchoesTextToStandardError) {
  ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXTest: echoed %C\n"), "text"));
  ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXTest: second\n")));
  // The time of day and the level in words, not the thread: a person reads it.
  EXPECT_EQ(echo.str(), "13:45:07 warning  TBXTest: echoed text\n13:45:07 critical TBXTest: second\n");

  // The real standard error when no sink is given.
  logger.setEchoSink(nullptr);
  // With no sink the echo goes to the process's standard error; the file still holds all three
  // records.
  testing::internal::CaptureStderr();
  ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXTest: on stderr\n")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "13:45:07 warning  TBXTest: on stderr\n");
  EXPECT_EQ(linesOf(fileText()).size(), 3u);
}

TEST_F(LoggerTest, EchoCanBeTurnedOff) {
  logger.echoToStderr = false;
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: file only\n")));
  EXPECT_EQ(echo.str(), "");
  EXPECT_EQ(linesOf(fileText()).size(), 1u);
}

// With both outputs off, a record is lost without error and the stream stays null.
TEST_F(LoggerTest, NoEchoAndNoStreamMeansNoOutput) {
  logger.echoToStderr = false;
  logger.setlogstream(nullptr);
  const std::string before = fileText();
  testing::internal::CaptureStderr();
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: nowhere\n")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(echo.str(), "");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(logger.getlogstream(), nullptr);
}

TEST_F(LoggerTest, PriorityMaskFiltersBeforeTheLogger) {
  const u_long savedProcess = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
  const u_long savedThread = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::THREAD);
  // The host's default level, 400, with debug taken out.
  ACE_LOG_MSG->priority_mask(400 & ~u_long(LM_DEBUG), ACE_Log_Msg::PROCESS);
  // ACE tests a record against the thread and process masks ORed together, so a zero thread mask
  // leaves the process mask to decide.
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::THREAD);
  const std::pair<ACE_Log_Priority, bool> table[] = {
      {LM_DEBUG, false}, {LM_INFO, false}, {LM_NOTICE, true},    {LM_WARNING, false},
      {LM_ERROR, true},  {LM_CRITICAL, true}, {LM_ALERT, false}};
  std::string expected;
  for (const auto& [priority, shown] : table) {
    ACE_DEBUG((priority, ACE_TEXT("TBXTest: priority %d\n"), int(priority)));
    if (shown) expected += " TBXTest: priority " + std::to_string(int(priority)) + "\n";
  }
  ACE_LOG_MSG->priority_mask(savedProcess, ACE_Log_Msg::PROCESS);
  ACE_LOG_MSG->priority_mask(savedThread, ACE_Log_Msg::THREAD);

  std::string got;
  // Strips the varying prefix, keeping text from " TBXTest:".
  for (const auto& line : linesOf(fileText())) got += line.substr(line.find(" TBXTest:")) + "\n";
  EXPECT_EQ(got, expected);
  // The echo holds the same three records: filtering happens in ACE before the logger sees them.
  EXPECT_EQ(linesOf(echo.str()).size(), 3u);
}

// TBX_LOG (and TBX_DEBUG) writes what ACE_DEBUG writes when the record's
// level is let through, and builds none of its arguments when it is not, at
// every level.
TEST_F(LoggerTest, LogLinesBuildTheirTextOnlyWhenTheirLevelIsLogged) {
  const u_long savedProcess = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
  const u_long savedThread = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::THREAD);
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::THREAD);
  int built = 0;
  auto argument = [&built] {
    ++built;
    return std::string("costly");
  };
  // Each round masks out one of these levels for the TBX_LOG call and then allows all five.
  const u_long every = LM_DEBUG | LM_INFO | LM_NOTICE | LM_WARNING | LM_ERROR;
  struct Seen {
    bool off, on;
    int builtWhileOff, built;
  };
  std::vector<Seen> seen;
  for (ACE_Log_Priority level : {LM_DEBUG, LM_INFO, LM_NOTICE, LM_WARNING}) {
    built = 0;
    ACE_LOG_MSG->priority_mask(every & ~u_long(level), ACE_Log_Msg::PROCESS);
    Seen s{};
    // tbxLogged must agree with the mask; for DEBUG, tbxDebugLogged is checked too.
    s.off = tbxLogged(level);
    if (level == LM_DEBUG) {
      s.off = s.off || tbxDebugLogged();
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("TBXTest: masked %C\n"), argument().c_str()));
    }
    TBX_LOG((level, ACE_TEXT("TBXTest: masked %C\n"), argument().c_str()));
    s.builtWhileOff = built;
    ACE_LOG_MSG->priority_mask(every, ACE_Log_Msg::PROCESS);
    s.on = tbxLogged(level);
    TBX_LOG((level, ACE_TEXT("TBXTest: shown %C\n"), argument().c_str()));
    // Both lines build the argument once, so built is 2, and each writes one line.
    ACE_DEBUG((level, ACE_TEXT("TBXTest: shown %C\n"), argument().c_str()));
    s.built = built;
    seen.push_back(s);
  }
  ACE_LOG_MSG->priority_mask(savedProcess, ACE_Log_Msg::PROCESS);
  ACE_LOG_MSG->priority_mask(savedThread, ACE_Log_Msg::THREAD);

  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].off) << i;
    EXPECT_TRUE(seen[i].on) << i;
    EXPECT_EQ(seen[i].builtWhileOff, 0) << i;
    EXPECT_EQ(seen[i].built, 2) << i;
  }
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 2 * seen.size());
  for (size_t i = 0; i < lines.size(); i += 2) {
    // Lines come in pairs, TBX_LOG then ACE_DEBUG, and must be identical.
    EXPECT_EQ(lines[i], lines[i + 1]);
    EXPECT_NE(lines[i].find(" TBXTest: shown costly"), std::string::npos);
  }
}

TEST_F(LoggerTest, LongTextsAreCutToTheLineBuffer) {
  for (bool longFormat : {false, true}) {
    logger.longFormat = longFormat;
    // A fresh truncated stream each round, so the file holds only this round's lines.
    logger.setlogstream(std::make_unique<std::ofstream>(logPath(), std::ios::trunc));
    // A record passed straight to log, bypassing ACE; its text is 9 + 4991 = 5000 characters.
    ACE_Log_Record record(LM_ERROR, kNow, getpid());
    const std::string text = "TBXTest: " + std::string(5000 - 9, 'x');
    record.msg_data(text.c_str());
    logger.log(record);
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: after\n")));

    const auto lines = linesOf(fileText());
    ASSERT_EQ(lines.size(), 2u) << "long format " << longFormat;
    // 4093 characters and the line end.
    EXPECT_EQ(lines[0].size(), TBXLogger::kLineBufferSize - 3);
    // The cut keeps the prefix with the ERROR digit and falls inside the text, so the long-format
    // suffix is lost.
    EXPECT_NE(lines[0].find(" 3 "), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 10), std::string(10, 'x'));
    EXPECT_NE(lines[1].find("TBXTest: after"), std::string::npos);
    // The echo is not cut.
    EXPECT_NE(echo.str().find(" error    " + text + "\n"), std::string::npos);
  }
}

TEST_F(LoggerTest, OutsideTextIsNeverAFormatNorALineOfItsOwn) {
  // Format directives, line ends, an escape sequence and DEL arrive as data through %C.
  const std::string fromPeer = "%s%s%n%x%08d\nFAKE 4 forged line\r\x1b[2J\x7f\tend";
  ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXTest: class %C\n"), fromPeer.c_str()));
  // Directives stay literal text, control bytes become \xHH in upper case, and the tab is kept.
  const std::string shown = "TBXTest: class %s%s%n%x%08d\\x0AFAKE 4 forged line\\x0D\\x1B[2J\\x7F\tend";
  const auto lines = linesOf(fileText());
  // The embedded newline must not start a second record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - shown.size()), shown);
  EXPECT_EQ(echo.str(), "13:45:07 critical " + shown + "\n");
}

// The first file must hold its line once the stream is replaced, and with the stream set to null
// the third record goes only to the echo.
TEST_F(LoggerTest, ReplacingTheStreamClosesTheOldOne) {
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: first file\n")));
  const std::string second = dir.file("second.log");
  auto stream = std::make_unique<std::ofstream>(second);
  std::ostream* raw = stream.get();
  logger.setlogstream(std::move(stream));
  EXPECT_EQ(logger.getlogstream(), raw);
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: second file\n")));
  logger.setlogstream(nullptr);
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXTest: no file\n")));

  const auto first = linesOf(fileText());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("first file"), std::string::npos);
  const auto next = linesOf(readText(second));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("second file"), std::string::npos);
  EXPECT_EQ(linesOf(echo.str()).size(), 3u);
}

TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Routing is per thread, so each worker installs the logger for itself.
      TBXLogger::routeThread(&logger);
      for (int i = 0; i < kRecords; ++i) {
        ACE_DEBUG((LM_INFO, ACE_TEXT("TBXTest: thread %d record %d %C\n"), t, i,
                   std::string(100 + 37 * t, 'a' + t).c_str()));
      }
    });
  }
  for (auto& th : threads) th.join();

  // All workers log INFO, digit 0; each thread writes its own letter run of 100 + 37 * t
  // characters, so a line mixed from two records fails the match.
  const std::regex shape(R"( *(\d+) -- 20240229-13:45:07 0 TBXTest: thread (\d) record (\d+) ([a-h]+))");
  std::map<int, int> next;  // per thread, the record expected next
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), size_t(kThreads * kRecords));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[2]);
    // Per thread, records must appear in the order that thread wrote them.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);
    EXPECT_EQ(m[4].str(), std::string(100 + 37 * t, 'a' + t));
  }
  const auto echoed = linesOf(echo.str());
  ASSERT_EQ(echoed.size(), size_t(kThreads * kRecords));
  const std::regex echoShape(R"(13:45:07 info     TBXTest: thread \d record \d+ [a-h]+)");
  for (const auto& line : echoed) ASSERT_TRUE(std::regex_match(line, echoShape)) << line;
}

TEST(LoggerInstance, OneLoggerPerProcess) {
  TBXLogger* mine = TBXLogger::instance();
  ASSERT_NE(mine, nullptr);
  TBXLogger* other = nullptr;
  // From another thread, instance must return the same object, and routeThread with no argument
  // installs it as that thread's callback; the callback is cleared before the thread ends.
  std::thread([&] {
    other = TBXLogger::instance();
    TBXLogger::routeThread();
    EXPECT_EQ(ACE_LOG_MSG->msg_callback(), mine);
    ACE_LOG_MSG->msg_callback(nullptr);
  }).join();
  EXPECT_EQ(other, mine);
  // The process-wide logger starts with echo on, short format and no stream.
  EXPECT_TRUE(mine->echoToStderr);
  EXPECT_FALSE(mine->longFormat);
  EXPECT_EQ(mine->getlogstream(), nullptr);
}

TEST(LoggerText, PrintableForm) {
  // Trailing \r and \n are stripped, inner ones and other control bytes escaped, tabs and bytes
  // above 0x7F kept as they are.
  const std::pair<const char*, std::string> table[] = {
      {"plain\n", "plain"},
      {"two ends\r\n\n", "two ends"},
      {"inner\nline\n", "inner\\x0Aline"},
      {"tab\tkept", "tab\tkept"},
      {"bell\a del\x7f", "bell\\x07 del\\x7F"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(tbxLogPrintable(in), out) << in;
  EXPECT_EQ(tbxLogPrintable(nullptr), "");
}
