/*
 * Tests that the standard source builder opens the file named by a wide path as a stream of raw
 * bytes. It keeps only the low eight bits of each path character and returns null for a missing or
 * empty path.
 */
#include "sourcebuilder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "support/testutil.h"
#include "wtext.h"

namespace {

// istreambuf_iterator takes each char as stored and does not skip whitespace, so the vector holds
// the stream's exact bytes.
std::vector<uint8_t> readAll(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(StandardSourceBuilder, ReadsTheFileAsBytes) {
  tbxtest::TempDir dir;
  // Line ends, NUL and bytes above 0x7F come through untouched.
  const std::vector<uint8_t> content = {'a', '\r', '\n', 0, 0xFF, 0x80, '\n', 0x1A, 'z'};
  tbxtest::writeFile(dir.file("data.bin"), content);

  TBXStandardSourceBuilder builder;
  // A text-mode stream on some platforms would alter CR LF or stop at 0x1A; equality with the
  // written bytes requires binary reading.
  auto in = builder.getInputStream(cast_xstring(dir.file("data.bin")));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readAll(*in), content);
}

TEST(StandardSourceBuilder, PathKeepsTheLowEightBitsOfEachCharacter) {
  tbxtest::TempDir dir;
  tbxtest::writeFile(dir.file("caf\xe9.txt"), {'o', 'k'});
  // U+01E9 narrows to 0xE9 and U+0174 to 't'.
  std::wstring path = cast_xstring(dir.file("")) + L"caf\u01e9.\u0174xt";
  TBXStandardSourceBuilder builder;
  // Opening succeeds only if each wide char is cut to its low byte: 0x01E9 & 0xFF = 0xE9 and
  // 0x0174 & 0xFF = 0x74, which matches the name on disk.
  auto in = builder.getInputStream(path);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readAll(*in), (std::vector<uint8_t>{'o', 'k'}));
}

TEST(StandardSourceBuilder, MissingFileGivesNull) {
  tbxtest::TempDir dir;
  TBXStandardSourceBuilder builder;
  EXPECT_EQ(builder.getInputStream(cast_xstring(dir.file("absent"))), nullptr);
  // An empty path must also give null rather than a stream.
  EXPECT_EQ(builder.getInputStream(L""), nullptr);
}
