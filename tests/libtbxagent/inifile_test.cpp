/*
 * Tests the INI reader. merge parses text into named sections of name/value pairs, and value
 * returns a pointer that is null when the section or name is absent. The first test sets the
 * parsing rules for real configuration text. The second shows that a faulty text is refused whole,
 * with a runtime_error naming its line, and that what earlier merges stored is left untouched.
 */
#include "inifile.h"

#include <gtest/gtest.h>

namespace {

// Maps a missing value to the marker "(absent)", so an empty value and a missing one compare
// differently.
std::string get(const TBXIniFile& ini, const std::string& s, const std::string& k) {
  const std::string* v = ini.value(s, k);
  return v ? *v : "(absent)";
}

TEST(TBXIniFile, ReadsValuesAsTheConfigurationFilesAreWritten) {
  TBXIniFile ini;
  // The checks below require these rules: the leading byte-order mark and lines starting with ; or
  // # are skipped, and spaces around headers, names and values are trimmed. A pair of quotes is
  // stripped, and a lone opening quote is dropped. Only the first = splits a line, a later
  // duplicate replaces an earlier one, and words after ']' are ignored.
  ini.merge(
      "\xEF\xBB\xBF; a comment\r\n"
      "# another\n"
      "  [KERNEL]  \n"
      "TCPPORT = 4343 \r\n"
      "BINDIP=\"127.0.0.1\"\n"
      "ROOTCAFILE=\"quoted only at the start\n"
      "EMPTY=\n"
      "EQUALS=a=b\n"
      "TCPPORT=4444\n"
      "\n"
      "[kernel]\n"
      "TCPPORT=1\n"
      "[UTIL] trailing words\n"
      "PATH=C:\\dir\\file \xE9\n"
      "[EMPTYSECTION]\n");
  EXPECT_EQ(get(ini, "KERNEL", "TCPPORT"), "4444");  // the last one wins
  EXPECT_EQ(get(ini, "KERNEL", "BINDIP"), "127.0.0.1");
  EXPECT_EQ(get(ini, "KERNEL", "ROOTCAFILE"), "quoted only at the start");
  EXPECT_EQ(get(ini, "KERNEL", "EMPTY"), "");
  EXPECT_EQ(get(ini, "KERNEL", "EQUALS"), "a=b");
  EXPECT_EQ(get(ini, "kernel", "TCPPORT"), "1");  // sections are case-sensitive
  EXPECT_EQ(get(ini, "KERNEL", "tcpport"), "(absent)");
  // Backslashes and a high byte pass through unchanged.
  EXPECT_EQ(get(ini, "UTIL", "PATH"), "C:\\dir\\file \xE9");
  // A section with no entries still counts as present.
  EXPECT_TRUE(ini.hasSection("EMPTYSECTION"));
  EXPECT_FALSE(ini.hasSection("CLIENT_API"));
  EXPECT_EQ(get(ini, "CLIENT_API", "X"), "(absent)");
}

TEST(TBXIniFile, RefusesATextWholeAndNamesTheLine) {
  // Each text is paired with the exact message expected, with lines counted from 1 within that
  // text. The last text is one byte over kMaxFileBytes and is made of newlines only, so only the
  // total size can reject it.
  const std::pair<std::string, std::string> cases[] = {
      {"[KERNEL]\nTCPPORT 4343\n", "line 2: no '=' in the line"},
      {"TCPPORT=4343\n", "line 1: value outside any section"},
      {"[KERNEL\n", "line 1: section name without ']'"},
      {"[ ]\n", "line 1: empty section name"},
      {"[KERNEL]\n=4343\n", "line 2: empty name"},
      {"[KERNEL]\nA=\x01\n", "line 2: holds a control byte"},
      {"[KERNEL]\nA=" + std::string(5000, 'x') + "\n", "line 2: longer than 4094 bytes"},
      {std::string(TBXIniFile::kMaxFileBytes + 1, '\n'), "larger than 1048576 bytes"},
  };
  for (const auto& [text, why] : cases) {
    TBXIniFile ini;
    // A valid merge comes first, so the checks after the refused one show that the earlier content
    // survives.
    ini.merge("[KERNEL]\nTCPPORT=4242\n");
    try {
      ini.merge(text);
      // Reached only if merge accepted the text.
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), why);
    }
    // Nothing of the refused text is kept.
    EXPECT_EQ(ini.sections().size(), 1u);
    EXPECT_EQ(get(ini, "KERNEL", "TCPPORT"), "4242");
  }
}

}  // namespace
