// The HTTP client's pieces that need no network: request headers, Base64,
// the answer reader, the proxy probe's reading, and the URL helpers.
#include "client_connect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Request headers

TEST(BuildHeader, DirectGetOfAPathWithAQuery) {
  // The arguments, as the output shows: host, port, a body length (0 writes no Content-Length),
  // the auth scheme and its token, the method, a path without its leading slash, and whether a
  // proxy is used.
  EXPECT_EQ(ACE_TCPClient::BuildHeader("h", 80, 0, "", "", "GET", "p/q?x=1", false),
            "GET /p/q?x=1 HTTP/1.1\r\n"
            "Host: h\r\n"
            "Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
}

TEST(BuildHeader, DirectGetOfTheRoot) {
  // An empty path becomes "/".
  EXPECT_EQ(ACE_TCPClient::BuildHeader("h", 80, 0, "", "", "GET", "", false),
            "GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\nPragma: no-cache\r\n\r\n");
}

TEST(BuildHeader, ThroughAProxyWithCredentialsAndALength) {
  // Through a proxy the target takes absolute form with host and port, and Proxy-Connection is
  // added. Content-Length comes before Proxy-Authorization, which is the scheme, a blank and the
  // token.
  EXPECT_EQ(ACE_TCPClient::BuildHeader("h", 8080, 12, "Basic", "dTpw", "POST", "a", true),
            "POST http://h:8080/a HTTP/1.1\r\n"
            "Host: h\r\n"
            "Connection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "Content-Length: 12\r\n"
            "Proxy-Authorization: Basic dTpw\r\n"
            "\r\n");
}

TEST(BuildHeader, ThroughAProxyWithoutCredentials) {
  // A scheme with an empty token writes no Proxy-Authorization. The port stays in the target even
  // when it is 80.
  EXPECT_EQ(ACE_TCPClient::BuildHeader("h", 80, 0, "Basic", "", "GET", "p/q?x=1", true),
            "GET http://h:80/p/q?x=1 HTTP/1.1\r\n"
            "Host: h\r\n"
            "Connection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesTheStandardVectors) {
  // One leftover input byte gives two '=' signs and two leftover bytes give one, as "f" and "fo"
  // show.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(ACE_TCPClient::base64_encode(plain), coded) << plain;
  }
  // These bytes encode to the alphabet's last two characters, '+' and '/', not the URL-safe '-'
  // and '_'.
  const uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(ACE_TCPClient::base64_encode(high, 3), "+/+/");
}

TEST(Base64, DecodesTwoBytesFromThreeCharactersAndPadding) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  // It returns 2 decoded bytes and writes a 0 after them, so the output needs one byte more than
  // the decoded length.
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm8=", out, sizeof out), 2);
  EXPECT_EQ(std::string(out, 3), std::string("fo\0", 3));
}

TEST(Base64, DecodingStopsAtTheFirstNonAlphabetCharacter) {
  char out[16];
  // Decoding stops at the blank and returns the 3 bytes decoded so far; the rest of the input is
  // ignored.
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm9v Ymfy", out, sizeof out), 3);
  EXPECT_STREQ(out, "foo");
  // Empty input yields 0 bytes and still writes the terminating 0.
  EXPECT_EQ(ACE_TCPClient::base64_decode("", out, sizeof out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(ACE_TCPClient::base64_decode("Z", out, sizeof out), 0);  // 6 bits: no whole byte
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  // All 256 byte values, 0 and the high bytes included. out has one extra byte for the terminator.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string coded = ACE_TCPClient::base64_encode(all);
  std::vector<char> out(all.size() + 1);
  ASSERT_EQ(ACE_TCPClient::base64_decode(coded, out.data(), out.size()), 256);
  EXPECT_EQ(std::string(out.data(), 256), all);
}

TEST(Base64, DecodingNeverWritesPastTheOutput) {
  char out[4] = {'x', 'x', 'x', 'x'};
  // "foo" needs 3 bytes and the 0 byte: fits exactly in 4, not in 3.
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm9v", out, 4), 3);
  out[3] = 'x';
  // Too small for the data and the 0: the result is -1, out[0] becomes 0 (an empty string) and
  // out[3] is left alone.
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm9v", out, 3), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 'x');
  // A size of 0 and a null output are both refused with -1.
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm9v", out, 0), -1);
  EXPECT_EQ(ACE_TCPClient::base64_decode("Zm9v", nullptr, 4), -1);
}

// ---------------------------------------------------------------------------
// Answer reader

struct AnswerCase {
  // The label gtest prints for the case.
  const char* name;
  // The answer's bytes as they arrive from the socket.
  std::string raw;
  bool complete;
  std::string body;  // when complete
  // Body bytes the reader may write. The default of 1000 is large enough that no case except the
  // cut ones is cut.
  size_t capacity = 1000;
  // Expected only for complete answers whose body was longer than the capacity.
  bool truncated = false;
};

// Feeds the answer in pieces of `step` bytes, then ends the input if the
// reader still waits.
TBXHttpAnswerReader readInSteps(const AnswerCase& c, size_t step, std::vector<char>& body) {
  // The buffer is one byte longer than the capacity and filled with '#'. A byte written past the
  // body shows up, since the reader writes no terminator of its own.
  body.assign(c.capacity + 1, '#');
  TBXHttpAnswerReader r(body.data(), c.capacity);
  // Feeding stops as soon as the reader is finished, and the last piece may be shorter than step.
  for (size_t i = 0; i < c.raw.size() && !r.finished(); i += step) {
    r.feed(c.raw.data() + i, std::min(step, c.raw.size() - i));
  }
  // endOfInput stands for the connection closing. A close-delimited answer can only finish this
  // way, and any answer still missing bytes finishes as incomplete.
  if (!r.finished()) r.endOfInput();
  return r;
}

// Lets gtest print the case name instead of its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerReaderTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerReaderTable, ReadsAlikeWhateverThePieces) {
  const AnswerCase& c = GetParam();
  // Byte by byte, in pieces of 2 and 7, and all at once. The result must not depend on where the
  // pieces split.
  for (size_t step : {size_t(1), size_t(2), size_t(7), c.raw.size() + 1}) {
    std::vector<char> body;
    TBXHttpAnswerReader r = readInSteps(c, step, body);
    ASSERT_TRUE(r.finished());
    EXPECT_EQ(r.complete(), c.complete) << c.name << " step " << step;
    if (c.complete) {
      EXPECT_EQ(std::string(body.data(), r.bodyLength()), c.body) << c.name << " step " << step;
      EXPECT_EQ(r.truncated(), c.truncated) << c.name;
      // The byte after the body still holds '#'.
      EXPECT_EQ(body[r.bodyLength()], '#') << c.name << ": wrote past the body";
    }
  }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Among the rules fixed here: bytes after a framed body are ignored; repeated equal lengths are
// accepted but conflicting, signed, non-numeric or huge ones are not; chunked wins over a length
// only when it is the last coding; one interim answer is skipped but nine are refused; 101 is
// refused; 204 and 304 have empty bodies; other statuses are not examined; a cut body is still
// complete.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReaderTable,
    ::testing::Values(
        AnswerCase{"length", kOk + "Content-Length: 5\r\n\r\nhelloEXTRA", true, "hello"},
        AnswerCase{"length in lower case, no blank", kOk + "content-length:5\r\n\r\nhello", true,
                   "hello"},
        AnswerCase{"length zero", kOk + "Content-Length: 0\r\n\r\nignored", true, ""},
        AnswerCase{"equal lengths", kOk + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabcd",
                   true, "abc"},
        AnswerCase{"conflicting lengths", kOk + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                   false, ""},
        AnswerCase{"signed length", kOk + "Content-Length: +3\r\n\r\nabc", false, ""},
        AnswerCase{"length not a number", kOk + "Content-Length: 3x\r\n\r\nabc", false, ""},
        AnswerCase{"huge length", kOk + "Content-Length: 1234567890123456789\r\n\r\nabc", false,
                   ""},
        AnswerCase{"short body", kOk + "Content-Length: 10\r\n\r\nabc", false, ""},
        AnswerCase{"chunked",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
                         "0\r\nX-Trailer: 1\r\n\r\nEXTRA",
                   true, "hello world"},
        AnswerCase{"chunk sizes in upper case and with blanks",
                   kOk + "Transfer-Encoding: Chunked\r\n\r\nA \r\n0123456789\r\n00\r\n\r\n", true,
                   "0123456789"},
        AnswerCase{"chunked with bare line feeds",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", true, "abc"},
        AnswerCase{"chunked beats a length",
                   kOk + "Content-Length: 1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                         "2\r\nab\r\n0\r\n\r\n",
                   true, "ab"},
        AnswerCase{"chunked not last: the close ends it",
                   kOk + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nab", true, "2\r\nab"},
        AnswerCase{"chunk size not hex", kOk + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", false,
                   ""},
        AnswerCase{"chunk size too large",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\nab", false, ""},
        AnswerCase{"chunk data not ended by a line break",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, ""},
        AnswerCase{"chunked without the last chunk",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false, ""},
        AnswerCase{"chunk line too long",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') + "\r\na",
                   false, ""},
        AnswerCase{"trailers too long",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
                       [] {
                         // 40 trailer lines of 505 bytes each, about 20200 bytes, which the reader
                         // refuses.
                         std::string t;
                         for (int i = 0; i < 40; ++i) t += "X: " + std::string(500, 'v') + "\r\n";
                         return t;
                       }() + "\r\n",
                   false, ""},
        AnswerCase{"close-delimited", kOk + "Content-Type: text/plain\r\n\r\nto the end", true,
                   "to the end"},
        AnswerCase{"close-delimited, empty", kOk + "\r\n", true, ""},
        AnswerCase{"interim answer first",
                   "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", true,
                   "ok"},
        AnswerCase{"too many interim answers",
                   [] {
                     // Nine interim answers ahead of the real one, more than the reader skips. A
                     // single 100 ahead of it is accepted above.
                     std::string t;
                     for (int i = 0; i < 9; ++i) t += "HTTP/1.1 102 Processing\r\n\r\n";
                     return t;
                   }() + kOk + "Content-Length: 2\r\n\r\nok",
                   false, ""},
        AnswerCase{"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nab", false,
                   ""},
        AnswerCase{"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", true,
                   ""},
        AnswerCase{"not modified", "HTTP/1.1 304 Not Modified\r\n\r\nabc", true, ""},
        AnswerCase{"status not read: an error page is a body",
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, "gone"},
        AnswerCase{"status line not HTTP's", "garbage\r\n\r\nbody", true, "body"},
        AnswerCase{"no blank line", kOk + "Content-Length: 2\r\nok", false, ""},
        AnswerCase{"nothing at all", "", false, ""},
        AnswerCase{"header too long",
                   kOk + "X: " + std::string(TBXHttpAnswerReader::kMaxHeaderBytes, 'h') +
                       "\r\n\r\nbody",
                   false, ""},
        AnswerCase{"body cut at the capacity", kOk + "Content-Length: 10\r\n\r\n0123456789", true,
                   "0123", 4, true},
        AnswerCase{"chunked body cut at the capacity",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n", true,
                   "abcd", 4, true},
        AnswerCase{"close-delimited body cut at the capacity", kOk + "\r\nabcdef", true, "abcd", 4,
                   true},
        AnswerCase{"body that fills the capacity exactly",
                   kOk + "Content-Length: 4\r\n\r\nabcd", true, "abcd", 4, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(AnswerReader, StopsTakingBytesOnceTheAnswerEnds) {
  std::string raw = kOk + "Content-Length: 2\r\n\r\nokNEXT";
  char body[16];
  TBXHttpAnswerReader r(body, sizeof body - 1);
  // feed reports the bytes it took: everything but "NEXT", which stays with the caller as the
  // start of whatever follows.
  EXPECT_EQ(r.feed(raw.data(), raw.size()), raw.size() - 4);
  EXPECT_TRUE(r.complete());
  // The status code from the status line is kept.
  EXPECT_EQ(r.status(), 200);
}

// ---------------------------------------------------------------------------
// Proxy probe answers

TEST(ProxyProbe, ReadsWhichAuthenticationTheProxyWants) {
  // In these cases, an empty string means send Basic credentials, "NTLM" means NTLM is wanted, and
  // nullopt means nothing was learned. Basic wins when it is offered together with NTLM.
  const std::string p407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  struct {
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {p407 + "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n", std::string()},
      {p407 + "proxy-authenticate: basic realm=\"x\"\r\n\r\n", std::string()},
      {p407 + "Proxy-Authenticate: NTLM\r\n\r\n", std::string("NTLM")},
      {"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\n\r\n", std::string("NTLM")},
      {p407 + "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x\r\n\r\n",
       std::string()},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nProxy-Authenticate: NTLM\r\n", std::nullopt},  // in the body
      {p407 + "X-Proxy-Authenticate: NTLM\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only header fields of this exact name count, never text in the body. A 401 counts only when
    // it names NTLM.
    EXPECT_EQ(ACE_TCPClient::proxyAuthFromAnswer(c.answer), c.want) << c.answer;
  }
}

// ---------------------------------------------------------------------------
// URL helpers

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  // Letters, digits and "-._~" stay as they are. Every other byte, '/', '+', '%', the UTF-8 bytes
  // and NUL included, becomes '%' and two upper-case hex digits.
  EXPECT_EQ(tbxPercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(tbxPercentEncode("a b&c=d#e/f?g+h%"), "a%20b%26c%3Dd%23e%2Ff%3Fg%2Bh%25");
  EXPECT_EQ(tbxPercentEncode("\xC3\xA9\r\n"), "%C3%A9%0D%0A");
  EXPECT_EQ(tbxPercentEncode(std::string("\0x", 2)), "%00x");
  EXPECT_EQ(tbxPercentEncode(""), "");
}

TEST(RefreshTarget, TakesTheTargetInItsOwnCase) {
  // Attribute names, the refresh value and "url=" are matched in any case, with or without a blank
  // after ';'. The target itself keeps its case.
  EXPECT_EQ(tbxRefreshTarget("<html><head><meta http-equiv=\"refresh\" "
                             "content=\"0; url=http://127.0.0.1:8080/Next/OOB.php?A=1\">"),
            "http://127.0.0.1:8080/Next/OOB.php?A=1");
  EXPECT_EQ(tbxRefreshTarget("<META HTTP-EQUIV=\"Refresh\" CONTENT=\"5;URL=HTTP://H/X\">"),
            "HTTP://H/X");
}

TEST(RefreshTarget, RefusesAnythingButAnHttpUrlWithAHost) {
  auto page = [](const std::string& target) {
    return "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">";
  };
  // Refused: schemes other than http, an empty host, port 0 or above 65535, relative targets,
  // blanks, line breaks, and an empty target.
  for (const char* target : {"https://h/", "ftp://h/", "file:///etc/passwd", "http:///x",
                             "http://h:0/", "http://h:99999/", "javascript:alert(1)", "/relative",
                             "http://h/a b", "http://h/a\r\nX: y", ""}) {
    EXPECT_EQ(tbxRefreshTarget(page(target)), "") << target;
  }
  // A "url=" that comes before the meta tag, an unclosed quote, an unquoted http-equiv value and a
  // node-list line all yield "".
  EXPECT_EQ(tbxRefreshTarget("url=\"http://h/\" <meta http-equiv=\"refresh\">"), "");
  EXPECT_EQ(tbxRefreshTarget("<meta http-equiv=\"refresh\" content=\"0; url=http://h/"), "");
  EXPECT_EQ(tbxRefreshTarget("<meta http-equiv=refresh content=\"0; url=http://h/\">"), "");
  EXPECT_EQ(tbxRefreshTarget("0123456789ABCDEF0123456789ABCDEF01234567:1.2.3.4:80"), "");
}

TEST(RefreshDirective, NamesAnyTargetButOnlyOfAWholeDirective) {
  // Unlike tbxRefreshTarget, this returns any target, a non-http or empty one included. nullopt
  // means no complete refresh directive was found.
  EXPECT_EQ(tbxRefreshDirective("<meta http-equiv=\"refresh\" content=\"0; URL=ftp://H/x\">"),
            "ftp://H/x");
  EXPECT_EQ(tbxRefreshDirective("<meta HTTP-EQUIV=\"refresh\" content=\"0; url=\">"), "");
  EXPECT_EQ(tbxRefreshDirective("<meta http-equiv=\"refresh\" content=\"0; url=http://h/"),
            std::nullopt);
  EXPECT_EQ(tbxRefreshDirective("url=\"http://h/\" <meta http-equiv=\"refresh\">"), std::nullopt);
  EXPECT_EQ(tbxRefreshDirective("0123456789ABCDEF0123456789ABCDEF01234567:1.2.3.4:80"),
            std::nullopt);
}

TEST(UrlForLog, DropsUserAndPassword) {
  // Everything up to the last '@' of the authority is dropped ("u:p@ss@h" leaves "h"). An '@' in
  // the path or query stays, and CR and LF each become '?', so a URL cannot start a log line of
  // its own.
  EXPECT_EQ(tbxUrlForLog("http://user:pw@h:81/p?q=1"), "http://h:81/p?q=1");
  EXPECT_EQ(tbxUrlForLog("http://u:p@ss@h/x"), "http://h/x");
  EXPECT_EQ(tbxUrlForLog("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(tbxUrlForLog("http://h?who=a@b"), "http://h?who=a@b");
  EXPECT_EQ(tbxUrlForLog("http://h/a\r\nFAKE LINE"), "http://h/a??FAKE LINE");
  EXPECT_EQ(tbxUrlForLog("no url"), "no url");
}

}  // namespace
