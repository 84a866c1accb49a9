// Text converters, checked against Python's codecs as an independent oracle.
#include <gtest/gtest.h>

#include <random>

#include "support/testutil.h"
#include "wtext.h"

using tbxtest::hex;
using tbxtest::runCommand;
using tbxtest::unhex;

namespace {

// Stores each value as a raw wchar_t with no check, so tests can build surrogates, values past
// U+10FFFF, and 0xFFFFFFE9, which becomes -23 where wchar_t is a signed 32-bit type.
std::wstring fromCodes(std::initializer_list<uint32_t> codes) {
  std::wstring w;
  for (uint32_t c : codes) w.push_back(static_cast<wchar_t>(c));
  return w;
}

// Python's decode('utf-8', 'replace') of the given bytes, as code points.
std::vector<uint32_t> pythonDecode(const std::vector<uint8_t>& bytes) {
  // Feeds the bytes to Python on standard input and reads back the code points as space-separated
  // hex words. Each invalid part becomes U+FFFD, so comparing the vectors checks both how many
  // replacements appear and where.
  auto r = runCommand(
      tbxtest::python() + " -c \"import sys; print(' '.join('%x' % ord(c) for c in "
      "sys.stdin.buffer.read().decode('utf-8', 'replace')))\"",
      std::string(bytes.begin(), bytes.end()));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A failed run yields an empty vector and a mismatch in the caller.
  EXPECT_EQ(r.status, 0);
  std::vector<uint32_t> out;
  std::istringstream is(r.out);
  std::string word;
  while (is >> word) out.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// Reads the converted text up to its first 0, so a null result and empty input both give an empty
// vector. The overlong NUL case therefore mismatches if it decodes to 0.
std::vector<uint32_t> ours(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  TBXUTF8ToUCS conv(text);
  const wchar_t* w = conv.getUCS();
  std::vector<uint32_t> out;
  if (!w) return out;
  for (; *w; ++w) out.push_back(static_cast<uint32_t>(*w));
  return out;
}

TEST(Utf8ToUcs, MatchesPythonOnInvalidAndOverlongInput) {
  const std::vector<std::string> cases = {
      "41 42",           // ASCII
      "c3 a9",           // é
      "f0 9f 98 80",     // U+1F600
      "c0 af",           // overlong '/': must not become '/'
      "c0 80",           // overlong NUL
      "e0 80 af",        // overlong 3-byte
      "f0 80 80 af",     // overlong 4-byte
      "ed a0 80",        // surrogate
      "f4 90 80 80",     // beyond U+10FFFF
      "c3 41",           // lead then ASCII: the A survives
      "e2 82 41",        // two of three, then ASCII
      "80 bf",           // stray continuations
      "f8 88 80 80 80",  // 5-byte form
      "fc 84 80 80 80 80 41",
      "fe ff 41",
      "e2 28 a1",
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c);
    // The hex text is streamed on failure to name the case.
    EXPECT_EQ(ours(bytes), pythonDecode(bytes)) << c;
  }
}

TEST(Utf8ToUcs, RandomBytesMatchPython) {
  // A fixed seed gives the same 4000 bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(12345);
  std::vector<uint8_t> bytes;
  // Skewed towards bytes that start or continue sequences.
  const uint8_t pool[] = {0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                          0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x90, 0x8F, 0x7F, 0x20};
  for (int i = 0; i < 4000; ++i) bytes.push_back(pool[rng() % sizeof(pool)]);
  bytes.push_back(0x41);  // never end inside a sequence: that case gives null
  EXPECT_EQ(ours(bytes), pythonDecode(bytes));
}

TEST(Utf8ToUcs, TextEndingInsideASequenceGivesNull) {
  // Each input stops partway through a multi-byte sequence, and "41 c3" shows that a valid prefix
  // does not rescue it.
  for (const char* c : {"e2 82", "f0 9f 98", "41 c3"}) {
    auto bytes = unhex(c);
    std::string text(bytes.begin(), bytes.end());
    TBXUTF8ToUCS conv(text);
    EXPECT_EQ(conv.getUCS(), nullptr) << c;
    // A second call must give null again rather than a partial result.
    EXPECT_EQ(conv.getUCS(), nullptr) << "cached: " << c;
  }
  // The same four bytes, complete, yield one wchar_t holding U+1F600, not a surrogate pair.
  TBXUTF8ToUCS ok("\xf0\x9f\x98\x80");
  ASSERT_NE(ok.getUCS(), nullptr);
  EXPECT_EQ(std::wstring(ok.getUCS()), fromCodes({0x1F600}));
}

TEST(UcsToUtf, Utf8MatchesPythonAndIsAlwaysValid) {
  // Covers each encoded length and its edges: 0x7FF and 0x800 straddle the two- and three-byte
  // forms, 0xFFFF is the last three-byte value and 0x10FFFF is the largest code point.
  std::wstring text = fromCodes({0x41, 0xE9, 0x20AC, 0x1F600, 0x10FFFF, 0x7FF, 0x800, 0xFFFF});
  TBXUCSToUTF conv(text);
  std::string utf8 = conv.getUTF8();
  auto r = runCommand(
      tbxtest::python() + " -c \"import sys; sys.stdout.buffer.write(''.join(chr(int(x, 16)) for x in "
      "sys.stdin.read().split()).encode('utf-8'))\"",
      "41 e9 20ac 1f600 10ffff 7ff 800 ffff");
  ASSERT_EQ(r.status, 0);
  // Both sides become hex text so that a failure lists the differing bytes.
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()),
            hex(reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size()));

  struct Case {
    const char* name;
    std::wstring in;
    const char* utf8;
  };
  // A high surrogate followed by a low one is joined into one four-byte sequence. Every other
  // value outside the valid range becomes ef bf bd, the UTF-8 of U+FFFD, and a following character
  // such as 0x41 survives.
  const std::vector<Case> cases = {
      {"joined pair", fromCodes({0xD83D, 0xDE00}), "f0 9f 98 80"},
      {"lone high surrogate", fromCodes({0xD800, 0x41}), "ef bf bd 41"},
      {"lone low surrogate", fromCodes({0xDC00}), "ef bf bd"},
      {"beyond U+10FFFF", fromCodes({0x110000}), "ef bf bd"},
      {"negative", fromCodes({0xFFFFFFE9}), "ef bf bd"},
  };
  for (const auto& c : cases) {
    TBXUCSToUTF cc(c.in);
    std::string out = cc.getUTF8();
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()), c.utf8) << c.name;
  }
}

TEST(UcsToUtf, ThousandCjkCharactersGive3000Bytes) {
  std::wstring text(1000, wchar_t(0x4E2D));
  TBXUCSToUTF conv(text);
  // 0x4E2D lies between 0x800 and 0xFFFF, so each character takes three bytes: 1000 × 3 = 3000.
  EXPECT_EQ(std::string(conv.getUTF8()).size(), 3000u);
  EXPECT_EQ(conv.getUTF8(), conv.getUTF8()) << "cached";
}

TEST(UcsToUtf, Utf16MatchesPythonAndRoundTrips) {
  std::wstring text = fromCodes({0x41, 0x1F600, 0xFFFF, 0x10000, 0x10FFFF});
  TBXUCSToUTF conv(text);
  std::u16string u16 = conv.getUTF16();
  auto r = runCommand(
      tbxtest::python() + " -c \"import sys; print(' '.join('%x' % b for b in ''.join(chr(int(x, 16)) for x in "
      "sys.stdin.read().split()).encode('utf-16-le')))\"",
      "41 1f600 ffff 10000 10ffff");
  ASSERT_EQ(r.status, 0);
  std::string ourBytes;
  for (char16_t u : u16) {
    char buf[16];
    // Writes each 16-bit unit low byte first, as utf-16-le orders them; 0x1F600 gives the units
    // D83D DE00, printed as "3d d8 0 de".
    snprintf(buf, sizeof buf, "%x %x ", u & 0xFF, u >> 8);
    ourBytes += buf;
  }
  // Drops the last character of each side: our trailing space and the newline that print adds.
  EXPECT_EQ(ourBytes.substr(0, ourBytes.size() - 1), r.out.substr(0, r.out.size() - 1));

  TBXUTF16ToUCS back(u16.c_str());
  EXPECT_EQ(std::wstring(back.getUCS()), text);

  // Lone surrogates in UTF-16 input are kept as their own values rather than replaced, unlike the
  // UCS-to-UTF direction above.
  std::u16string lone = {0xDC00, 0x41, 0xD800};
  TBXUTF16ToUCS loneConv(lone.c_str());
  EXPECT_EQ(std::wstring(loneConv.getUCS()), fromCodes({0xDC00, 0x41, 0xD800}));

  std::wstring beyond = fromCodes({0x110000});
  TBXUCSToUTF big(beyond);
  // A value past U+10FFFF becomes the single unit 0xFFFD.
  EXPECT_EQ(std::u16string(big.getUTF16()), std::u16string(1, char16_t(0xFFFD)));
}

TEST(Casts, NumbersAndText) {
  // A float streams with the default precision of six significant digits, so 1234567 rounds to
  // 1.23457e+06.
  EXPECT_EQ(cast_stream<std::string>(1234567.0f), "1.23457e+06");
  EXPECT_EQ(cast_stream<std::string>(int32_t(-42)), "-42");
  EXPECT_EQ(cast_stream<std::string>(uint64_t(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(cast_wstream<std::wstring>(uint32_t(42)), L"42");
  // A failed extraction gives 0, while for "42xyz" reading stops at the first non-digit.
  EXPECT_EQ(cast_wstream<uint32_t>(std::wstring(L"abc")), 0u);
  EXPECT_EQ(cast_wstream<uint32_t>(std::wstring(L"42xyz")), 42u);
  // The test expects each byte to widen as a signed char, so 0xE9 becomes -23, and tbxNarrow turns
  // it back into the same byte.
  std::wstring wide = cast_xstring(std::string("a\xE9"));
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(wide[1], wchar_t(-23));
  EXPECT_EQ(tbxNarrow(wide), std::string("a\xE9"));
}

}  // namespace
