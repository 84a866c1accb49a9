// Byte layout and failure behaviour of the serialisation stream.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "frameheader.h"
#include "ipv4.h"
#include "objid.h"
#include "stream.h"
#include "support/testutil.h"

using tbxtest::hex;
using tbxtest::unhex;

namespace {

// Runs the writer on a fresh output buffer and returns its bytes, so each case starts at offset 0,
// where alignment is counted from.
std::vector<uint8_t> encode(const std::function<void(TBXStream&)>& write) {
  TBXOutputCDR out;
  TBXStream s(out);
  write(s);
  return out.toVector();
}

// One expected encoding: a name for failure messages, the writer, and the bytes as space-separated
// hex for unhex.
struct Golden {
  const char* name;
  std::function<void(TBXStream&)> write;
  const char* bytes;
};

// These cases fix the layout: numbers are little-endian, each padded to a multiple of its own size
// from the stream start; a narrow string is a u32 count that includes a NUL terminator, with the
// text cut at the first NUL. E.g. "abc" gives 04 00 00 00 61 62 63 00, and "ab\0cd" keeps only
// "ab", so its count is 3.
TEST(StreamEncoding, GoldenBytes) {
  const std::vector<Golden> cases = {
      {"empty string", [](TBXStream& s) { s.serial(std::string()); }, "01 00 00 00 00"},
      {"abc", [](TBXStream& s) { s.serial(std::string("abc")); }, "04 00 00 00 61 62 63 00"},
      {"string stops at NUL", [](TBXStream& s) { s.serial(std::string("ab\0cd", 5)); },
       "03 00 00 00 61 62 00"},
      {"u16 after a byte is padded",
       [](TBXStream& s) {
         uint8_t b = 7;
         uint16_t w = 0x1234;
         // The u16 would start at offset 1, so one zero byte pads it to offset 2.
         s.serial(b).serial(w);
       },
       "07 00 34 12"},
      {"u64 after u32 lands at 8",
       [](TBXStream& s) {
         uint32_t a = 1;
         uint64_t b = 0x0102030405060708ULL;
         // The u64 would start at offset 4, so four zero bytes pad it to 8.
         s.serial(a).serial(b);
       },
       "01 00 00 00 00 00 00 00 08 07 06 05 04 03 02 01"},
      {"long is 32 bits",
       [](TBXStream& s) {
         int32_t v = -2;
         s.serial(v);
       },
       "fe ff ff ff"},
      {"float",
       [](TBXStream& s) {
         float f = 1.0f;
         s.serial(f);
       },
       "00 00 80 3f"},
      {"bool",
       [](TBXStream& s) {
         bool t = true, f = false;
         // Each bool takes one byte and needs no padding.
         s.serial(t).serial(f);
       },
       "01 00"},
      {"empty wide string", [](TBXStream& s) { s.serial(std::wstring()); }, "02 00 00 00 00 00"},
      {"A and U+1F600",
       [](TBXStream& s) {
         std::wstring w = {L'A', wchar_t(0x1F600)};
         // U+1F600 becomes the surrogate pair D83D DE00, so the count is 8 bytes: 'A', two
         // surrogates and the terminator, two bytes each.
         s.serial(w);
       },
       "08 00 00 00 41 00 3d d8 00 de 00 00"},
      {"lone surrogate travels as FFFD",
       [](TBXStream& s) {
         std::wstring w = {wchar_t(0xD800)};
         s.serial(w);
       },
       "04 00 00 00 fd ff 00 00"},
      {"negative wide value keeps its low 16 bits",
       [](TBXStream& s) {
         std::wstring w = {wchar_t(-23)};
         // wchar_t(-23) keeps its low 16 bits, 0xFFE9, which is an ordinary unit and not replaced.
         s.serial(w);
       },
       "04 00 00 00 e9 ff 00 00"},
      {"beyond U+10FFFF travels as FFFD",
       [](TBXStream& s) {
         std::wstring w = {wchar_t(0x110000)};
         s.serial(w);
       },
       "04 00 00 00 fd ff 00 00"},
      {"leading U+FEFF is protected by a mark",
       [](TBXStream& s) {
         std::wstring w = {wchar_t(0xFEFF), L'x'};
         // A leading FEFF would be taken as a byte-order mark on reading, so the writer adds a
         // FEFF mark in front, making the count 8.
         s.serial(w);
       },
       "08 00 00 00 ff fe ff fe 78 00 00 00"},
      {"id is 20 raw bytes",
       [](TBXStream& s) {
         TBXOBJID id;
         id.fromString("000102030405060708090A0B0C0D0E0F10111213");
         uint8_t b = 9;
         s.serial(b);
         // The id follows the byte at offset 1 with no padding: 1 + 20 raw bytes = 21 bytes in
         // all.
         id.serial(s);
       },
       "09 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13"},
      {"endpoint",
       [](TBXStream& s) {
         TBXIPv4 ip(0xC0A80102, 4242);
         uint8_t b = 1;
         s.serial(b);
         // After the byte, three bytes pad the u32 address to offset 4; the u16 port follows, 4242
         // = 0x1092, written as 92 10.
         ip.serial(s);
       },
       "01 00 00 00 02 01 a8 c0 92 10"},
      {"frame header",
       [](TBXStream& s) {
         TBXNetFrameHeader h;
         h.version = 3;
         h.wireSize = 0x100;
         h.plainSize = 0x200;
         h.flags = TBXP_FLAG_BIDIR;
         // Writing puts four fixed leading bytes before version, wireSize, plainSize and flags as
         // u32s; reading skips them, as FrameHeader.ReadingTakesOnlyTheNumbers shows.
         h.serial(s);
       },
       "54 42 58 50 03 00 00 00 00 01 00 00 00 02 00 00 01 00 00 00"},
      {"set of ids: count then ids",
       [](TBXStream& s) {
         // The null id is written as twenty 0xFF bytes, after the u32 element count.
         std::set<TBXOBJID> ids = {TBXOBJID::Null};
         s.serialSTLiterator(ids);
       },
       "01 00 00 00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
      {"map: key then value",
       [](TBXStream& s) {
         std::map<uint32_t, std::string> m = {{5, "x"}};
         // Each map entry is its key and then its value; the value "x" is a narrow string with
         // count 2.
         s.serialSTLmap(m);
       },
       "01 00 00 00 05 00 00 00 02 00 00 00 78 00"},
  };
  for (const auto& c : cases) {
    // Compared as hex text, so a failure shows both byte sequences in readable form.
    EXPECT_EQ(hex(encode(c.write)), hex(unhex(c.bytes))) << c.name;
  }
}

// Writes every scalar type and both string kinds, then reads them back in the same order; good()
// and zero bytes left show that nothing was misaligned or left unread, even for non-BMP text and
// the units FFFF and FFFE.
TEST(StreamEncoding, RoundTripsEveryType) {
  uint8_t b = 0xAB;
  uint16_t w = 0xBEEF;
  uint32_t u = 0xDEADBEEF;
  int32_t l = -123456;
  uint64_t q = 0x1122334455667788ULL;
  float f = 3.5f;
  bool t = true;
  std::string n = "narrow";
  std::wstring wide = {L'h', wchar_t(0xE9), wchar_t(0x1F600), wchar_t(0xFFFF), wchar_t(0xFFFE)};
  std::vector<uint8_t> bytes = encode([&](TBXStream& s) {
    s.serial(b).serial(w).serial(u).serial(l).serial(q).serial(f).serial(t).serial(n).serial(wide);
  });

  uint8_t b2 = 0;
  uint16_t w2 = 0;
  uint32_t u2 = 0;
  int32_t l2 = 0;
  uint64_t q2 = 0;
  float f2 = 0;
  bool t2 = false;
  std::string n2;
  std::wstring wide2;
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  s.serial(b2).serial(w2).serial(u2).serial(l2).serial(q2).serial(f2).serial(t2).serial(n2).serial(wide2);
  EXPECT_TRUE(s.good());
  EXPECT_EQ(s.length(), 0u);
  EXPECT_EQ(b2, b);
  EXPECT_EQ(w2, w);
  EXPECT_EQ(u2, u);
  EXPECT_EQ(l2, l);
  EXPECT_EQ(q2, q);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(t2, t);
  EXPECT_EQ(n2, n);
  EXPECT_EQ(wide2, wide);
}

TEST(StreamEncoding, WideStringsWithLeadingMarksSurvive) {
  // A leading FEFF or FFFE could be mistaken for a byte-order mark and dropped, so both must come
  // back unchanged.
  for (wchar_t lead : {wchar_t(0xFEFF), wchar_t(0xFFFE)}) {
    std::wstring w = {lead, L'a', L'b'};
    auto bytes = encode([&](TBXStream& s) { s.serial(w); });
    TBXInputCDR in(bytes.data(), bytes.size());
    TBXStream s(in);
    std::wstring back;
    s.serial(back);
    EXPECT_EQ(back, w) << std::hex << lead;
  }
}

// Decodes one wide string into a string preset to "old", so a read that failed without writing
// shows up as "old"; the optional outputs report good() and the bytes left.
std::wstring readWide(const std::string& hexBytes, bool* good = nullptr, size_t* left = nullptr) {
  auto bytes = unhex(hexBytes);
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  std::wstring w = L"old";
  s.serial(w);
  if (good) *good = s.good();
  if (left) *left = s.length();
  return w;
}

// Reading rules: a leading FFFE means the rest is byte-swapped and a leading FEFF means native
// order, and the mark is dropped either way. A high surrogate followed by a non-low unit gives a
// single FFFD and that unit is lost, while a lone low surrogate gives FFFD and reading goes on.
// Text ends at a terminator or the end of the data, and an odd trailing byte is left unread; each
// of these forms keeps the stream good.
TEST(StreamDecoding, WideStringForms) {
  struct Case {
    const char* name;
    const char* bytes;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"zero count is empty", "00 00 00 00", L""},
      {"byte-swapped after FFFE", "08 00 00 00 fe ff 00 41 00 42 00 00", L"AB"},
      {"native after FEFF", "06 00 00 00 ff fe 41 00 00 00", L"A"},
      {"wire -23 reads as U+FFE9", "04 00 00 00 e9 ff 00 00", std::wstring(1, wchar_t(0xFFE9))},
      {"high surrogate then other unit", "06 00 00 00 00 d8 41 00 00 00", std::wstring(1, wchar_t(0xFFFD))},
      {"lone low surrogate", "06 00 00 00 00 dc 41 00 00 00", std::wstring({wchar_t(0xFFFD), L'A'})},
      {"no terminator: text stops at the end", "04 00 00 00 41 00 42 00", L"AB"},
      {"odd count below one unit", "01 00 00 00 41", L""},
      {"odd last byte is not consumed", "03 00 00 00 41 00 42", L"A"},
  };
  for (const auto& c : cases) {
    bool good = false;
    EXPECT_EQ(readWide(c.bytes, &good), c.expected) << c.name;
    EXPECT_TRUE(good) << c.name;
  }
}

// The count says 16 bytes but only 4 follow: the result is empty and the stream bad, yet only the
// 4-byte count is consumed, so 4 bytes are left.
TEST(StreamDecoding, WideStringLongerThanInputIsEmptyAndBadButConsumesOnlyItsCount) {
  bool good = true;
  size_t left = 0;
  EXPECT_EQ(readWide("10 00 00 00 41 00 42 00", &good, &left), L"");
  EXPECT_FALSE(good);
  EXPECT_EQ(left, 4u);
}

// After the byte at offset 1, a u32 needs 3 padding bytes and 4 data bytes, but only 3 remain. The
// read fails, leaving u at 77 and the offset at 1; a u16 then pads to offset 2 and reads bb cc as
// 0xCCBB while the stream stays bad.
TEST(StreamDecoding, ShortNumberKeepsValueConsumesNothingAndLaterSmallerReadsWork) {
  auto bytes = unhex("05 aa bb cc");  // a byte, then 3 bytes: too few for an aligned u32
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  uint8_t b = 0;
  s.serial(b);
  uint32_t u = 77;
  s.serial(u);
  EXPECT_EQ(u, 77u);
  EXPECT_FALSE(s.good());
  EXPECT_EQ(s.rd_offset(), 1u) << "no padding consumed either";
  uint16_t w = 0;
  s.serial(w);
  EXPECT_EQ(w, 0xCCBB) << "the u16 after the padding byte still reads";
  EXPECT_FALSE(s.good()) << "the flag is sticky";
}

// The count is 9 but only 2 bytes follow: the string becomes empty, only the 4-byte count is
// consumed, and the stream turns bad.
TEST(StreamDecoding, NarrowStringRunningPastTheEndIsEmptyWithLengthConsumed) {
  auto bytes = unhex("09 00 00 00 61 62");
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  std::string str = "old";
  s.serial(str);
  EXPECT_EQ(str, "");
  EXPECT_EQ(s.rd_offset(), 4u);
  EXPECT_FALSE(s.good());
}

// A zero count reads as empty with no terminator byte; a count of 5 over "ab\0cd" gives "ab" but
// consumes all 5 bytes, so nothing is left.
TEST(StreamDecoding, NarrowStringZeroLengthAndEmbeddedNul) {
  auto bytes = unhex("00 00 00 00 05 00 00 00 61 62 00 63 64");
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  std::string a = "old", b;
  s.serial(a).serial(b);
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "ab");
  EXPECT_TRUE(s.good());
  EXPECT_EQ(s.length(), 0u);
}

// Asking for 4 of 3 bytes leaves both the buffer and the input untouched and marks the stream bad.
TEST(StreamDecoding, ShortRawBytesKeepTheBuffer) {
  auto bytes = unhex("01 02 03");
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  uint8_t buf[4] = {9, 9, 9, 9};
  s.serial(buf, 4);
  EXPECT_EQ(hex(buf, 4), "09 09 09 09");
  EXPECT_EQ(s.length(), 3u);
  EXPECT_FALSE(s.good());
}

// Writes a u32 count and then `present` ids whose first two bytes are the low 16 bits of i; a
// count above `present` makes the header claim more than follows.
std::vector<uint8_t> countThenIds(uint32_t count, uint32_t present) {
  TBXOutputCDR out;
  TBXStream s(out);
  s.serial(count);
  for (uint32_t i = 0; i < present; ++i) {
    TBXOBJID id;
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    id.serial(s);
  }
  return out.toVector();
}

// A count of 5000 is accepted. For 5001 and 0xFFFFFFFF, each container reader must throw
// runtime_error with its own text while still at offset 4, having read no element, even though no
// element bytes follow.
TEST(StreamContainers, CapOf5000IsCheckedBeforeAnyElement) {
  auto atCap = countThenIds(5000, 5000);
  {
    TBXInputCDR in(atCap.data(), atCap.size());
    TBXStream s(in);
    // Reading appends, so the one element already present plus 5000 read gives 5001.
    std::vector<TBXOBJID> v(1);  // reading appends to what is there
    s.serialSTLiterator(v);
    EXPECT_EQ(v.size(), 5001u);
    EXPECT_TRUE(s.good());
  }
  struct Reader {
    const char* text;
    std::function<void(TBXStream&)> read;
  };
  const std::vector<Reader> readers = {
      {"TBXStream::serialSTLiterator() Map too big !",
       [](TBXStream& s) {
         std::set<TBXOBJID> c;
         s.serialSTLiterator(c);
       }},
      {"TBXStream::serialSTLiterator2() Map too big !",
       [](TBXStream& s) {
         std::set<TBXOBJID> c;
         s.serialSTLiterator2(c);
       }},
      {"TBXStream::serialSTLmap() Map too big !",
       [](TBXStream& s) {
         std::unordered_map<TBXOBJID, std::wstring> c;
         s.serialSTLmap(c);
       }},
      {"TBXStream::serialSTLmap2() Map too big !",
       [](TBXStream& s) {
         std::map<std::wstring, uint32_t> c;
         s.serialSTLmap2(c);
       }},
      {"TBXStream::serialSTLmap3() Map too big !",
       [](TBXStream& s) {
         std::multimap<TBXOBJID, std::string> c;
         s.serialSTLmap3(c);
       }},
  };
  for (uint32_t count : {5001u, 0xFFFFFFFFu}) {
    auto bytes = countThenIds(count, 0);
    for (const auto& r : readers) {
      TBXInputCDR in(bytes.data(), bytes.size());
      TBXStream s(in);
      try {
        r.read(s);
        ADD_FAILURE() << "no throw for " << count << " " << r.text;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), r.text);
        EXPECT_EQ(s.rd_offset(), 4u) << "nothing read beyond the count";
      }
    }
  }
}

// The same encoded data read into different containers follows their insertion rules: a set drops
// the repeated 3, a map leaves an existing key's value in place, and a multimap keeps both entries
// with key 1.
TEST(StreamContainers, InsertionRules) {
  std::vector<uint8_t> bytes = encode([](TBXStream& s) {
    std::list<uint32_t> seq = {3, 1, 3};
    s.serialSTLiterator(seq);
    std::multimap<uint32_t, std::string> mm = {{1, "a"}, {1, "b"}};
    s.serialSTLmap(mm);
    s.serialSTLmap(mm);
  });
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  std::set<uint32_t> set;
  s.serialSTLiterator(set);
  EXPECT_EQ(set, (std::set<uint32_t>{1, 3})) << "duplicates dropped in a set";
  std::map<uint32_t, std::string> map = {{1, "kept"}};
  s.serialSTLmap(map);
  EXPECT_EQ(map.at(1), "kept") << "an existing key keeps its value";
  std::multimap<uint32_t, std::string> mm;
  s.serialSTLmap(mm);
  EXPECT_EQ(mm.size(), 2u) << "a multimap keeps every entry";
  EXPECT_TRUE(s.good());
}

// Padding follows the offset in the stream, so the u64 is still found at offset 8 when the buffer
// itself starts at an odd address.
TEST(StreamContainers, AlignmentCountsFromStreamStartNotMemory) {
  // The same bytes at an odd memory address decode the same.
  std::vector<uint8_t> bytes = encode([](TBXStream& s) {
    uint8_t b = 1;
    uint64_t q = 42;
    s.serial(b).serial(q);
  });
  std::unique_ptr<uint8_t[]> shifted(new uint8_t[bytes.size() + 1]);
  std::memcpy(shifted.get() + 1, bytes.data(), bytes.size());
  TBXInputCDR in(shifted.get() + 1, bytes.size());
  TBXStream s(in);
  uint8_t b = 0;
  uint64_t q = 0;
  s.serial(b).serial(q);
  EXPECT_EQ(q, 42u);
  EXPECT_TRUE(s.good());
}

TEST(FrameHeader, ReadingTakesOnlyTheNumbers) {
  // The input starts directly with the version; unlike the written header, it has no four leading
  // bytes, and the header still reads cleanly.
  auto bytes = unhex("03 00 00 00 00 01 00 00 00 02 00 00 01 00 00 00");
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  TBXNetFrameHeader h;
  h.serial(s);
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.wireSize, 0x100u);
  EXPECT_EQ(h.plainSize, 0x200u);
  EXPECT_EQ(h.flags, TBXP_FLAG_BIDIR);
  EXPECT_TRUE(s.good());
}

}  // namespace
