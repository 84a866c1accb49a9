#include "SharedDoc/shareddoc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TBXSharedDocumentEntry stored(const std::wstring& data) {
  TBXSharedDocumentEntry e;
  e.userId = L"alice";
  e.data = data;
  return e;
}

}  // namespace

TEST(FileRating, DataTextAndBack) {
  TBXFileShareFileRatingEntry r;
  r.userId = L"alice";
  r.grade = 4;
  r.comment = L"nice";
  const auto [userId, data] = r.getData();
  EXPECT_EQ(userId, L"alice");
  EXPECT_EQ(data, L"<grade>4</grade><comment>nice</comment>");

  TBXFileShareFileRatingEntry back(stored(data));
  EXPECT_EQ(back.userId, L"alice");
  EXPECT_EQ(back.grade, 4u);
  EXPECT_EQ(back.comment, L"nice");
}

TEST(FileRating, GradeZeroIsNoRating) {
  TBXFileShareFileRatingEntry r;
  r.userId = L"alice";
  r.comment = L"text";
  const auto [userId, data] = r.getData();
  EXPECT_TRUE(userId.empty());
  EXPECT_TRUE(data.empty());
  // A document refuses what such an entry produces.
  TBXSharedDocumentUpdateChunk c;
  c.setUserId(userId);
  c.setData(data);
  TBXSharedDocumentDirectoryObject doc;
  EXPECT_FALSE(doc.update(TBXOBJID(), &c));
  EXPECT_EQ(doc.size(), 0u);
}

TEST(FileRating, ReadingBackStoredTexts) {
  const struct {
    const wchar_t* data;
    uint32_t grade;
    const wchar_t* comment;
  } rows[] = {
      {L"<grade>4</grade>", 4, L""},                       // no comment
      {L"<comment>c</comment>", 0, L"c"},                  // no grade
      {L"<grade>3</grade></comment>x<comment>tail", 3, L"tail"},  // closing tag first: to the end
      {L"<grade> 7 stars</grade>", 7, L""},
      {L"<grade>-2</grade>", 0, L""},                      // not a number
      {L"<grade>99999999999</grade>", 0, L""},             // beyond 32 bits
      {L"<grade>5</grade><comment>a<b</comment><comment>2nd</comment>", 5, L"a<b"},
      {L"", 0, L""},
  };
  for (const auto& r : rows) {
    TBXFileShareFileRatingEntry e(stored(r.data));
    EXPECT_EQ(e.grade, r.grade) << testing::PrintToString(std::wstring(r.data));
    EXPECT_EQ(e.comment, r.comment) << testing::PrintToString(std::wstring(r.data));
  }
}
