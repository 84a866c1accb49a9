/*
 * Checks the conversion between std::wstring and CORBA wide strings: code points above U+FFFF go
 * out as UTF-16 surrogate pairs and join again on return; empty stays empty and null reads as
 * empty.
 */
#include "corbatext.h"

#include <gtest/gtest.h>

namespace {

TEST(CorbaText, CharactersAboveTheBasicPlaneBecomePairsAndJoinAgain) {
  const std::wstring text = L"a\u00E9\U0001F600\U0010FFFFz";
  CORBA::WString_var wire = toCorbaWString(text);
  // U+1F600 becomes D83D DE00, and U+10FFFF, the highest code point, becomes DBFF DFFF.
  const std::vector<CORBA::WChar> expected = {L'a', 0xE9, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, L'z'};
  ASSERT_EQ(std::wcslen(wire.in()), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wire.in()[i], expected[i]) << i;
  EXPECT_EQ(fromCorbaWString(wire.in()), text);
}

TEST(CorbaText, EmptyAndNullReadAsEmpty) {
  CORBA::WString_var wire = toCorbaWString(L"");
  EXPECT_EQ(wire.in()[0], 0);
  EXPECT_EQ(fromCorbaWString(nullptr), L"");
}

}  // namespace
