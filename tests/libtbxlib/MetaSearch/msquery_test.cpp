/*
 * Exercises TBXMSQuery. addPart stores an upper-cased tag, an operand and an upper-cased value,
 * and match() needs every part to hold against an info text of <tag>value</tag> elements, or
 * against the object's instance number for the pomid tag. Each part reads the text between the
 * first opening and the first closing tag. Equality compares that text, while the ordering
 * operands compare leading floats read as tbxReadLeadingFloat reads them. The tests also fix the
 * printed forms, the random query id, one notice per query for an unknown operand, and matching
 * from several threads on one query.
 */
#include "MetaSearch/msquery.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MetaSearch/msinfoextracter.h"
#include "dirobjects.h"
#include "utilobjects.h"
#include "support/logcapture.h"

namespace {

using Op = TBXMSQuery::OperandType;

// One table case: the info text, the part's tag, operand and value, and whether match() must
// accept.
struct Row {
  const wchar_t* info;
  const wchar_t* tag;
  uint32_t op;
  const wchar_t* value;
  bool holds;
};

// Builds a query from the row's single part and matches it with no object.
bool matchOne(const Row& r) {
  TBXMSQuery q;
  q.addPart(r.tag, r.op, r.value);
  return q.match(r.info, nullptr);
}

}  // namespace

TEST(Query, OperandTable) {
  // Traces: "12 MB" is not EQUAL to "12" because equality compares text, yet it is LESS_EQUAL 12
  // because the ordering operands read the leading 12. "0x10" reads as 0 because the reader stops
  // at the x. 16777217 reads as the float 16777216, so 16777216 is not LESS than it but is
  // GREATER_EQUAL; 16777218 is exact and greater. 1E39 overflows a float and fails, whereas 1E-50
  // underflows to 0 and is accepted.
  const Row rows[] = {
      // Contains: whole text with the empty tag, an empty value always occurs.
      {L"<format>mp3</format>", L"", Op::OP_CONTAINS, L"mp3", true},
      {L"<format>mp3</format>", L"", Op::OP_CONTAINS, L"ogg", false},
      {L"<name>x</name>", L"name", Op::OP_CONTAINS, L"", true},
      {L"<name>ABC </name>", L"name", Op::OP_CONTAINS, L"abc", true},
      // Equality is character by character, after ASCII upper-casing.
      {L"<name>ABC </name>", L"name", Op::OP_EQUAL, L"ABC", false},
      {L"<NAME>abc</NAME>", L"name", Op::OP_EQUAL, L"ABC", true},
      {L"<name>ABC</name>", L"NAME", Op::OP_EQUAL, L"abc", true},
      {L"<name>abc</name>", L"name", Op::OP_NOT_EQUAL, L"abd", true},
      {L"<name>abc</name>", L"name", Op::OP_NOT_EQUAL, L"ABC", false},
      {L"<name>abc</name>", L"name", Op::OP_NOT_EQUAL, L"ab", true},
      // Only ASCII letters fold: e acute and its capital stay apart.
      {L"<title>\u00E9t\u00E9</title>", L"title", Op::OP_EQUAL, L"\u00C9T\u00C9", false},
      {L"<title>\u00E9t\u00E9</title>", L"title", Op::OP_EQUAL, L"\u00E9T\u00E9", true},
      {L"<title>\u0101</title>", L"title", Op::OP_CONTAINS, L"\u0100", false},
      // The first opening and the first closing tag make the tag text.
      {L"<size>10</size><size>20</size>", L"size", Op::OP_EQUAL, L"10", true},
      {L"<size>10</size><size>20</size>", L"size", Op::OP_EQUAL, L"20", false},
      // A missing or misplaced element satisfies nothing, NOT_EQUAL included.
      {L"</size>5<size>", L"size", Op::OP_NOT_EQUAL, L"x", false},
      {L"<size>5", L"size", Op::OP_CONTAINS, L"", false},
      {L"<title>t</title>", L"name", Op::OP_NOT_EQUAL, L"anything", false},
      {L"", L"name", Op::OP_NOT_EQUAL, L"", false},
      // Numbers, read as a stream reads a float.
      {L"<size>1E3</size>", L"size", Op::OP_GREATER, L"999", true},
      {L"<size> 1000 bytes</size>", L"size", Op::OP_GREATER, L"999", true},
      {L"<size>12 MB</size>", L"size", Op::OP_EQUAL, L"12", false},
      {L"<size>12 MB</size>", L"size", Op::OP_LESS_EQUAL, L"12", true},
      {L"<size>12 MB</size>", L"size", Op::OP_GREATER_EQUAL, L"12.0", true},
      {L"<size>12E</size>", L"size", Op::OP_GREATER_EQUAL, L"12", true},
      {L"<size>12E+</size>", L"size", Op::OP_LESS_EQUAL, L"12", true},
      {L"<size>-5</size>", L"size", Op::OP_LESS, L"+3", true},
      {L"<size>.5</size>", L"size", Op::OP_GREATER, L"0.4", true},
      {L"<size>5.</size>", L"size", Op::OP_LESS, L"5.5", true},
      {L"<size>0x10</size>", L"size", Op::OP_LESS, L"1", true},  // reads 0
      // Single precision: 2^24 + 1 reads as 2^24.
      {L"<size>16777216</size>", L"size", Op::OP_LESS, L"16777217", false},
      {L"<size>16777216</size>", L"size", Op::OP_GREATER_EQUAL, L"16777217", true},
      {L"<size>16777218</size>", L"size", Op::OP_GREATER, L"16777217", true},
      // A text that is not a number satisfies no comparison, either way round.
      {L"<size>bytes</size>", L"size", Op::OP_GREATER, L"999", false},
      {L"<size>bytes</size>", L"size", Op::OP_LESS, L"999", false},
      {L"<size></size>", L"size", Op::OP_LESS_EQUAL, L"0", false},
      {L"<size>5</size>", L"size", Op::OP_GREATER, L"many", false},
      {L"<size>-</size>", L"size", Op::OP_LESS, L"1", false},
      {L"<size>inf</size>", L"size", Op::OP_GREATER, L"1", false},
      {L"<size>1E39</size>", L"size", Op::OP_GREATER, L"1", false},  // beyond a float
      {L"<size>1E-50</size>", L"size", Op::OP_LESS, L"1", true},     // reads as 0
      {L"<size>1E-50</size>", L"size", Op::OP_GREATER_EQUAL, L"0", true},
      // Values in info texts are escaped; the tag text is compared unescaped.
      {L"<name>AT&amp;T &lt;3&gt;</name>", L"name", Op::OP_EQUAL, L"at&t <3>", true},
      {L"<name>AT&amp;T</name>", L"", Op::OP_CONTAINS, L"at&t", true},
      {L"<name>&amp;lt;</name>", L"name", Op::OP_EQUAL, L"&lt;", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(matchOne(r), r.holds) << "info " << testing::PrintToString(std::wstring(r.info))
                                    << " tag " << testing::PrintToString(std::wstring(r.tag))
                                    << " op " << r.op << " value "
                                    << testing::PrintToString(std::wstring(r.value));
  }
}

// With no parts there is nothing to fail, so even an empty text matches.
TEST(Query, NoPartsMatchesEverything) {
  TBXMSQuery q;
  EXPECT_TRUE(q.match(L"", nullptr));
  EXPECT_TRUE(q.match(L"<a>b</a>", nullptr));
}

TEST(Query, EveryPartMustHoldAndARunOfOneTagReadsItOnce) {
  TBXMSQuery q;
  q.addPart(L"size", Op::OP_GREATER, L"5");
  q.addPart(L"size", Op::OP_LESS, L"50");
  q.addPart(L"artist", Op::OP_CONTAINS, L"bo");
  EXPECT_TRUE(q.match(L"<artist>Bob</artist><size>10</size>", nullptr));
  // 60 fails the LESS 50 part. The next line fails on the artist part, and the last has no artist
  // element, which satisfies nothing.
  EXPECT_FALSE(q.match(L"<artist>Bob</artist><size>60</size>", nullptr));
  EXPECT_FALSE(q.match(L"<artist>Al</artist><size>10</size>", nullptr));
  EXPECT_FALSE(q.match(L"<size>10</size>", nullptr));

  // A tag met again after others reads the same text.
  TBXMSQuery interleaved;
  interleaved.addPart(L"size", Op::OP_GREATER, L"5");
  interleaved.addPart(L"artist", Op::OP_CONTAINS, L"bo");
  interleaved.addPart(L"size", Op::OP_LESS, L"50");
  interleaved.addPart(L"artist", Op::OP_NOT_EQUAL, L"bobby");
  EXPECT_TRUE(interleaved.match(L"<artist>Bob</artist><size>10</size>", nullptr));
  EXPECT_FALSE(interleaved.match(L"<artist>Bobby</artist><size>10</size>", nullptr));
  // 50 is not LESS than 50, so the second size part fails although the first one held.
  EXPECT_FALSE(interleaved.match(L"<artist>Bob</artist><size>50</size>", nullptr));
}

TEST(Query, AnUnknownOperandNeverHoldsAndIsLoggedOncePerQuery) {
  tbxtest::LogCapture log;
  TBXMSQuery q;
  // 7 is none of the operands used in the table above.
  q.addPart(L"name", 7, L"abc");
  EXPECT_FALSE(q.match(L"<name>abc</name>", nullptr));
  EXPECT_FALSE(q.match(L"<name>abd</name>", nullptr));
  // Two failed matches on the same query give a single notice.
  EXPECT_EQ(log.count(LM_NOTICE, "TBXMetaSearchService: Unknown operand (7)."), 1u);
  TBXMSQuery copy = q;  // the service keeps its own copy: it logs afresh
  EXPECT_FALSE(copy.match(L"<name>abc</name>", nullptr));
  EXPECT_EQ(log.count("Unknown operand (7)."), 2u);
}

TEST(Query, PomIdIsTheLocalInstanceNumberAndLaterPartsSearchTheInfo) {
  TBXOwnedDirectoryObject a, b;
  TBXMSQuery q;
  q.addPart(L"pomid", Op::OP_EQUAL, std::to_wstring(a.pomGetId()));
  // The pomid part compares with the object's pomGetId() printed in decimal, so only object a
  // satisfies it, and a null object satisfies nothing.
  EXPECT_TRUE(q.match(L"", &a));
  EXPECT_FALSE(q.match(L"", &b));
  EXPECT_FALSE(q.match(L"", nullptr));

  // A part added after pomid is still read from the info text, and both parts must hold.
  q.addPart(L"name", Op::OP_EQUAL, L"song");
  EXPECT_TRUE(q.match(L"<name>song</name>", &a));
  EXPECT_FALSE(q.match(L"<name>other</name>", &a));
}

TEST(Query, PartsAreUpperCasedAndPrintedWithoutOperands) {
  TBXMSQuery q;
  q.addPart(L"title", Op::OP_EQUAL, L"foo");
  q.addPart(L"", Op::OP_CONTAINS, L"bar\u00e9");
  ASSERT_EQ(q.getParts().size(), 2u);
  EXPECT_EQ(q.getParts()[0].tag, L"TITLE");
  EXPECT_EQ(q.getParts()[0].value, L"FOO");
  EXPECT_EQ(q.getParts()[0].operand, uint32_t{Op::OP_EQUAL});
  // Upper-casing touches only ASCII letters, so the e acute stays as it is.
  EXPECT_EQ(q.getParts()[1].value, L"BAR\u00e9");
  // A tagged part prints as (TAG * VALUE) and an empty-tag part as its bare value, each followed
  // by a space. The operand never appears.
  EXPECT_EQ(q.toString(), L"(TITLE * FOO) BAR\u00e9 ");
  EXPECT_EQ(TBXMSQuery().toString(), L"");
}

TEST(Query, PeerTextIsLoggedEscaped) {
  TBXMSQuery q;
  q.addPart(L"na\nme", Op::OP_CONTAINS, L"x\r\x1b[2Jy\u00e9");
  // Control characters become a backslash, x and two upper-case hex digits, so the terminal
  // sequence's [2J stays as inert text. The e acute comes out as its UTF-8 bytes.
  EXPECT_EQ(q.toLogString(), "(NA\\x0AME * X\\x0D\\x1B[2JY\xC3\xA9) ");
}

TEST(Query, IdsAreDrawnAtRandom) {
  TBXMSQuery a, b;
  // Two fresh queries draw different, non-null ids, and a new query has no class set.
  EXPECT_NE(a.getId(), b.getId());
  EXPECT_FALSE(a.getId().isNull());
  EXPECT_TRUE(a.getClassSet().empty());
  a.setClassSet("TBXFileSummaryDirectoryObject");
  EXPECT_EQ(a.getClassSet(), "TBXFileSummaryDirectoryObject");
}

TEST(Query, MatchesFromManyThreadsAtOnce) {
  TBXMSQuery q;
  q.addPart(L"size", Op::OP_GREATER, L"100");
  q.addPart(L"", Op::OP_CONTAINS, L"mp3");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::wstring info = L"<size>" + std::to_wstring(i) + L"</size><format>mp3</format>";
        if (q.match(info, nullptr)) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread tries 0 to 1999. Only 101 to 1999 exceed 100, so every thread must count 1899.
  for (int h : hits) EXPECT_EQ(h, 1899);
}

TEST(Query, LeadingFloatReader) {
  const struct {
    const wchar_t* text;
    bool ok;
    float value;
  } rows[] = {
      {L"42", true, 42}, {L"  \t-1.5e2x", true, -150}, {L"+7", true, 7}, {L"1e", true, 1},
      {L"", false, 0},   {L"e5", false, 0},           {L"+", false, 0}, {L"- 1", false, 0},
      {L"3.4028235e38", true, 3.4028235e38f},          {L"3.5e38", false, 0},
  };
  // "1e" reads 1 and leaves the lone e unread. "e5", "+" and "- 1" have no digit where the number
  // must start, so they fail. 3.5e38 lies beyond the largest float and fails, while 3.4028235e38
  // is still read.
  for (const auto& r : rows) {
    float v = -1;
    EXPECT_EQ(tbxReadLeadingFloat(r.text, v), r.ok) << testing::PrintToString(std::wstring(r.text));
    if (r.ok) {
      EXPECT_EQ(v, r.value);
    }
  }
}

TEST(Query, MatchesTheInfoTextAnExtracterWrites) {
  TBXUserGenericDirectoryObject object;
  const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
  // Five bytes of data, so the extracter's info must carry a size of 5.
  object.setData(data, sizeof data);
  auto extracter = tbxCreateInfoExtracter("TBXUserGenericDirectoryObject");
  ASSERT_TRUE(extracter);
  extracter->setObject(&object);
  const std::wstring info = extracter->getInfo();

  TBXMSQuery q;
  q.setClassSet("TBXUserGenericDirectoryObject");
  q.addPart(L"size", Op::OP_EQUAL, L"5");
  // "1e1" reads as 10, so 5 is LESS than it. The EQUAL part holds only because the size text is
  // exactly 5.
  q.addPart(L"size", Op::OP_LESS, L"1e1");
  EXPECT_TRUE(q.match(info, &object)) << testing::PrintToString(info);
  TBXMSQuery larger;
  larger.addPart(L"size", Op::OP_GREATER, L"5");
  EXPECT_FALSE(larger.match(info, &object));
}
