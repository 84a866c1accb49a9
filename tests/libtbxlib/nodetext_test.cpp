/*
 * Checks parseNodeText, which reads a node list as text lines of the form 40-hex-digit id, colon,
 * address, colon, decimal port, and returns one entry per well-formed line in the order read. A
 * malformed line is dropped on its own and the lines around it still parse, so HTML wrapping,
 * blank lines and binary junk cost nothing. A port must lie between 1 and 65535 with no leading
 * blank, and it ends at the first non-digit.
 */
#include "nodetext.h"
#include "support/dorecords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Forty hex digits in upper case; kIdB is forty digits in lower case.
const std::string kIdA = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kIdB = "fedcba9876543210fedcba9876543210fedcba98";

using tbxtest::idOf;

TEST(NodeText, ReadsEveryWellFormedLine) {
  std::string text = kIdA + ":10.0.0.1:4000\n" + kIdB + ":node.example:65535\r\n";
  auto got = parseNodeText(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (TBXNodeTextEntry{idOf(kIdA), "10.0.0.1", 4000}));
  // Lower-case digits read like upper-case ones; the carriage return ends the port.
  EXPECT_EQ(got[1], (TBXNodeTextEntry{idOf(kIdB), "node.example", 65535}));
}

TEST(NodeText, HtmlAroundTheListDoesNoHarm) {
  // The tag lines and blank lines around the entry are dropped; only the entry line gives a
  // result.
  std::string text = "<html><body>\n<pre>\n" + kIdA + ":127.0.0.1:4242\n\n\n</pre>\n</body>";
  auto got = parseNodeText(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (TBXNodeTextEntry{idOf(kIdA), "127.0.0.1", 4242}));
}

struct BadLine {
  const char* why;
  std::string line;
};

class NodeTextRefuses : public ::testing::TestWithParam<BadLine> {};

// Each bad line alone gives nothing. Followed by a good line, it gives exactly that good line,
// with port 7.
TEST_P(NodeTextRefuses, Line) {
  const BadLine& c = GetParam();
  EXPECT_TRUE(parseNodeText(c.line).empty()) << c.why;
  // A bad line never takes a good one with it.
  auto got = parseNodeText(c.line + "\n" + kIdB + ":1.2.3.4:7\n");
  ASSERT_EQ(got.size(), 1u) << c.why;
  EXPECT_EQ(got[0].port, 7) << c.why;
}

// The wrapping cases are refused outright: a port above 65535 is not reduced modulo 65536, with or
// without a trailing carriage return. Test names use the case index because the reasons contain
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Lines, NodeTextRefuses,
    ::testing::Values(
        BadLine{"39 digits", kIdA.substr(1) + ":1.2.3.4:80"},
        BadLine{"41 digits", kIdA + "0:1.2.3.4:80"},
        BadLine{"not hex", "G" + kIdA.substr(1) + ":1.2.3.4:80"},
        BadLine{"all F is no id", std::string(40, 'F') + ":1.2.3.4:80"},
        BadLine{"slash (a URL)", kIdA + ":1.2.3.4:80/x"},
        BadLine{"inside a tag", "<a>" + kIdA + ":1.2.3.4:80"},
        BadLine{"html close", kIdA + ":1.2.3.4:80</a>"},
        BadLine{"no second colon", kIdA + ":1.2.3.4"},
        BadLine{"empty address", kIdA + "::80"},
        BadLine{"no port digits", kIdA + ":1.2.3.4:"},
        BadLine{"port not a number", kIdA + ":1.2.3.4:x80"},
        BadLine{"port 0", kIdA + ":1.2.3.4:0"},
        BadLine{"port 65536", kIdA + ":1.2.3.4:65536"},
        BadLine{"port 65536 wraps to 0 if taken modulo", kIdA + ":1.2.3.4:65536\r"},
        BadLine{"port 69632 wraps to 4096 if taken modulo", kIdA + ":1.2.3.4:69632"},
        BadLine{"huge port", kIdA + ":1.2.3.4:99999999999999999999999"},
        BadLine{"leading blank in port", kIdA + ":1.2.3.4: 80"},
        BadLine{"no colon", kIdA},
        BadLine{"empty", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Text after the port's digits is ignored, even a further colon. The address is still only what
// lies between the first and second colon.
TEST(NodeText, PortEndsAtTheFirstNonDigit) {
  auto got = parseNodeText(kIdA + ":1.2.3.4:4242 extra:words");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 4242);
  EXPECT_EQ(got[0].address, "1.2.3.4");
}

TEST(NodeText, OwnIdIsNotFilteredHere) {
  // Dropping our own id is the node's decision, made where the id is known.
  auto got = parseNodeText(kIdA + ":1.2.3.4:1\n" + kIdA + ":1.2.3.5:2");
  EXPECT_EQ(got.size(), 2u);
}

TEST(NodeText, EmbeddedNulAndBinaryBytesAreJustBadLines) {
  // A NUL, a 0xFF byte and a 0x01 byte before a colon make one bad line. The explicit length keeps
  // the NUL inside the string.
  std::string text = std::string("\0\xff\x01:", 4) + "\n" + kIdA + ":1.2.3.4:9";
  auto got = parseNodeText(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 9);
}

}  // namespace
