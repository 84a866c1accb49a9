/*
 * Checks the block-file helpers. adler32 is compared with Python's zlib.adler32, run as a
 * subprocess on the same inputs. The file-name mapping is checked both ways: an object id becomes
 * a 40-hex-digit ".tbb" name, and only names of exactly that form parse back. The script prints
 * two checksums per length: one for all-0xFF bytes and one for bytes (i*7+3) mod 256, which
 * pattern() reproduces.
 */
#include "FileShare/blockfile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// The uint8_t cast reduces i*7+3 modulo 256, matching the & 0xFF in the script; for i = 40 that is
// 283, which becomes 27.
std::vector<uint8_t> pattern(size_t n, bool ones) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = ones ? 0xFF : static_cast<uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace

// Lengths around the step and run sizes, and all-0xFF runs, the worst case
// for the sums between reductions.
TEST(BlockFileFormat, Adler32AsPythonsZlibComputesIt) {
  const size_t lengths[] = {0, 1, 31, 32, 33, 5535, 5536, 5537, 5552, 5553, 11072, 262144, 0x80000};
  std::ostringstream script;
  script << "import zlib\nfor n in [";
  for (size_t n : lengths) script << n << ",";
  script << "]:\n  print(zlib.adler32(bytes([0xFF]*n)), zlib.adler32(bytes([(i*7+3)&0xFF for i in range(n)])))\n";
  // A status other than 0, such as a missing interpreter, fails the test outright.
  auto r = tbxtest::runCommand(tbxtest::python(), script.str());
  ASSERT_EQ(r.status, 0);
  std::istringstream expected(r.out);
  for (size_t n : lengths) {
    uint32_t ones = 0, mixed = 0;
    // The numbers are read back in the order the script printed them: two per length, all-0xFF
    // first.
    expected >> ones >> mixed;
    const auto a = pattern(n, true), b = pattern(n, false);
    EXPECT_EQ(tbxblockfile::adler32(a.data(), a.size()), ones) << n << " bytes FF";
    EXPECT_EQ(tbxblockfile::adler32(b.data(), b.size()), mixed) << n << " bytes";
  }
}

TEST(BlockFileFormat, NamesAreFortyHexDigitsAndTbb) {
  TBXOBJID key;
  key.fromString("00112233445566778899AABBCCDDEEFF01234567");
  // Names are built with upper-case digits.
  EXPECT_EQ(tbxblockfile::fileName(key), "00112233445566778899AABBCCDDEEFF01234567.tbb");
  TBXOBJID back;
  // Lower-case digits parse to the same id.
  EXPECT_TRUE(tbxblockfile::parseFileName("00112233445566778899aabbccddeeff01234567.tbb", back));
  EXPECT_EQ(back, key);
  // Each of these is refused: the dot entries, 39 and 41 digits, a trailing .tmp, an upper-case
  // extension, a space, and a '+' in place of the first digit.
  for (const char* name : {".", "..", "00112233445566778899AABBCCDDEEFF0123456.tbb",
                           "00112233445566778899AABBCCDDEEFF012345678.tbb",
                           "00112233445566778899AABBCCDDEEFF01234567.tbb.tmp",
                           "00112233445566778899AABBCCDDEEFF01234567.TBB",
                           "0011223344556677889 AABBCCDDEEFF01234567.tbb",
                           "+0112233445566778899AABBCCDDEEFF01234567.tbb"}) {
    EXPECT_FALSE(tbxblockfile::parseFileName(name, back)) << name;
  }
}
