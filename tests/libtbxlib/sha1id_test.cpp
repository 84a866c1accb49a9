/*
 * Checks tbxSha1Id, in both its string form and its pointer-plus-length form, against the digest
 * that sha1sum prints for the same input: empty, short, a path-like string, bytes with NUL and
 * 0xFF, and 100000 bytes.
 */
#include "sha1id.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

// Checked against the sha1sum command, an implementation of its own.
TEST(Sha1Id, MatchesSha1sum) {
  for (const std::string& input :
       {std::string(), std::string("abc"), std::string("/tamberix/1/certified/objectstore/Quenbry/x"),
        std::string("\0\xff\x01", 3), std::string(100000, 'q')}) {
    SCOPED_TRACE(input.size());
    tbxtest::CommandResult r = tbxtest::runCommand("sha1sum", input);
    ASSERT_EQ(r.status, 0);
    TBXOBJID expected;
    // The first 40 characters of sha1sum's output are the hex digest, which fromString parses into
    // the expected id.
    ASSERT_TRUE(expected.fromString(r.out.substr(0, 40)));
    EXPECT_EQ(tbxSha1Id(input), expected);
    EXPECT_EQ(tbxSha1Id(input.data(), input.size()), expected);
  }
}
