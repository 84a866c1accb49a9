/*
 * Checks a URL splitter row by row: each entry of kUrls is parsed by a fresh ACE_HTTP_Parse_URL,
 * and every part it reports is compared with the row, where a null field means the part must be
 * absent. The table covers credentials, default and malformed ports, empty authorities, bare paths
 * and line breaks. Separate tests cover re-initialising a parser, a default-constructed one, the
 * path-only is_cgi check, and that the parser keeps its own copy of the text.
 */
#include "parse_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a parsed URL must give; nullptr means "absent".
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* user;
  const char* passwd;
  const char* host;
  // -1 when the scheme has no default and no port is given; 0 when a port is written but is empty,
  // not a number or above 65535.
  int port;
  // Never null: it is compared with EXPECT_STREQ, so a URL without a path expects "", and leading
  // slashes are never part of it.
  const char* path;  // url_path()
  bool cgi;
};

// A null want demands a null pointer. Otherwise ASSERT_NE returns from this helper before
// EXPECT_STREQ could compare against null, and the test goes on with the next part.
void expectPart(const char* got, const char* want, const char* what, const char* url) {
  if (!want) {
    EXPECT_EQ(got, nullptr) << what << " of " << url;
  } else {
    ASSERT_NE(got, nullptr) << what << " of " << url;
    EXPECT_STREQ(got, want) << what << " of " << url;
  }
}

// gtest finds this printer by argument-dependent lookup in the same namespace, so a failing row is
// named by its URL rather than by a byte dump of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ParseUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTable, SplitsEveryPart) {
  const UrlCase& c = GetParam();
  ACE_HTTP_Parse_URL u(c.url);
  expectPart(u.scheme(), c.scheme, "scheme", c.url);
  expectPart(u.user(), c.user, "user", c.url);
  expectPart(u.passwd(), c.passwd, "passwd", c.url);
  expectPart(u.host(), c.host, "host", c.url);
  EXPECT_EQ(u.port(), c.port) << c.url;
  EXPECT_STREQ(u.url_path(), c.path) << c.url;
  EXPECT_EQ(u.is_cgi(), c.cgi) << c.url;
}

const UrlCase kUrls[] = {
    {"http://h/p/q?x=1", "http", nullptr, nullptr, "h", 80, "p/q?x=1", true},
    {"http://h", "http", nullptr, nullptr, "h", 80, "", false},
    {"http://h/", "http", nullptr, nullptr, "h", 80, "", false},
    {"http://h///a//b", "http", nullptr, nullptr, "h", 80, "a//b", false},
    {"http://user:secret@h:8080/x", "http", "user", "secret", "h", 8080, "x", false},
    {"http://user@h/x", "http", "user", nullptr, "h", 80, "x", false},
    {"http://u:p@ss@h/x", "http", "u", "p", "ss@h", 80, "x", false},
    {"http://u:@h:81", "http", "u", "", "h", 81, "", false},
    {"http://@h:82/", "http", nullptr, nullptr, "h", 82, "", false},
    {"http://u:p@:83/", "http", "u", "p", nullptr, 83, "", false},
    {"ftp://h/", "ftp", "anonymous", "anonymous@tamberix.invalid", "h", 21, "", false},
    {"ftp://bob:pw@h:2121/f", "ftp", "bob", "pw", "h", 2121, "f", false},
    {"HTTP://H/", "HTTP", nullptr, nullptr, "H", 80, "", false},
    {"gopher://h/x", "gopher", nullptr, nullptr, "h", -1, "x", false},
    {"gopher://h:70/x", "gopher", nullptr, nullptr, "h", 70, "x", false},
    // A query right after the host stays with the path, never with the host.
    {"http://h?nid=1", "http", nullptr, nullptr, "h", 80, "?nid=1", true},
    {"http://h:81?a", "http", nullptr, nullptr, "h", 81, "?a", true},
    // Ports that are no port.
    {"http://h:/x", "http", nullptr, nullptr, "h", 0, "x", false},
    {"http://h:abc/x", "http", nullptr, nullptr, "h", 0, "x", false},
    {"http://h:65536/x", "http", nullptr, nullptr, "h", 0, "x", false},
    {"http://h:99999999999999999999/", "http", nullptr, nullptr, "h", 0, "", false},
    {"http://h:65535x/", "http", nullptr, nullptr, "h", 65535, "", false},
    // Empty authority: only the scheme's defaults.
    {"http:///x", "http", nullptr, nullptr, nullptr, 80, "x", false},
    {"http://", "http", nullptr, nullptr, nullptr, 80, "", false},
    // No "//" after the scheme: no host, no path.
    {"mailto:a://b", "mailto", nullptr, nullptr, nullptr, -1, "", false},
    {"://x", "://x", nullptr, nullptr, nullptr, -1, "", false},
    // Bare paths (no "://", or too short to hold one).
    {"/cgi-bin/x", nullptr, nullptr, nullptr, nullptr, -1, "cgi-bin/x", true},
    {"//a/b", nullptr, nullptr, nullptr, nullptr, -1, "a/b", false},
    {"x.asp", nullptr, nullptr, nullptr, nullptr, -1, "x.asp", true},
    {"a?", nullptr, nullptr, nullptr, nullptr, -1, "a?", true},
    {"cgi", nullptr, nullptr, nullptr, nullptr, -1, "cgi", true},
    {"cg", nullptr, nullptr, nullptr, nullptr, -1, "cg", false},
    {"", nullptr, nullptr, nullptr, nullptr, -1, "", false},
    {"a://", "a", nullptr, nullptr, nullptr, -1, "", false},
    {"abc", nullptr, nullptr, nullptr, nullptr, -1, "abc", false},
    // Line breaks end the URL, whichever comes first.
    {"http://h/a\r\nHost: evil", "http", nullptr, nullptr, "h", 80, "a", false},
    {"http://h/a\nX: y\rZ", "http", nullptr, nullptr, "h", 80, "a", false},
    {"http://h\r/a", "http", nullptr, nullptr, "h", 80, "", false},
};

// Each row becomes its own case, named Urls/ParseUrlTable.SplitsEveryPart/N, where N is the row's
// index.
INSTANTIATE_TEST_SUITE_P(Urls, ParseUrlTable, ::testing::ValuesIn(kUrls));

// init(nullptr) leaves the earlier parse in place rather than clearing the parts.
TEST(ParseUrl, NullTextKeepsTheEarlierParts) {
  ACE_HTTP_Parse_URL u("http://h:81/a");
  u.init(nullptr);
  EXPECT_STREQ(u.host(), "h");
  EXPECT_EQ(u.port(), 81);
}

TEST(ParseUrl, SecondInitReplacesEveryPart) {
  ACE_HTTP_Parse_URL u("ftp://bob:pw@h:2121/cgi");
  u.init("http://k");
  EXPECT_STREQ(u.scheme(), "http");
  EXPECT_EQ(u.user(), nullptr);
  EXPECT_EQ(u.passwd(), nullptr);
  EXPECT_STREQ(u.host(), "k");
  EXPECT_EQ(u.port(), 80);
  EXPECT_STREQ(u.url_path(), "");
  EXPECT_FALSE(u.is_cgi());
}

TEST(ParseUrl, DefaultConstructedHasNoParts) {
  ACE_HTTP_Parse_URL u;
  EXPECT_EQ(u.scheme(), nullptr);
  EXPECT_EQ(u.host(), nullptr);
  EXPECT_EQ(u.port(), -1);
  EXPECT_STREQ(u.url_path(), "");
  EXPECT_FALSE(u.is_cgi());
}

// One parser is reused, so each case must also clear a true flag left by the case before; a null
// path counts as not cgi.
TEST(ParseUrl, IsCgiFromAPath) {
  ACE_HTTP_Parse_URL u;
  struct {
    const char* path;
    bool cgi;
  } cases[] = {{"a?b", true}, {"?", true}, {"xcgi", true}, {"cgi", true},
               {"default.asp", true}, {"asp", true}, {"index.html", false}, {nullptr, false}};
  for (const auto& c : cases) {
    u.is_cgi(c.path);
    EXPECT_EQ(u.is_cgi(), c.cgi) << (c.path ? c.path : "(null)");
  }
}

// Overwriting the source after construction would show through if the parser kept only the
// pointer, and the 100000-character path must come back whole.
TEST(ParseUrl, LongTextIsCopied) {
  std::string url = "http://h/" + std::string(100000, 'a');
  ACE_HTTP_Parse_URL u(url.c_str());
  url.assign(url.size(), 'z');  // the parser holds its own copy
  EXPECT_STREQ(u.host(), "h");
  EXPECT_EQ(std::string(u.url_path()), std::string(100000, 'a'));
}

}  // namespace
