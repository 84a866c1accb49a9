// Private keys in the clear inside files to be shared: PEM key blocks
// wherever they stand and however the content is cut into pieces, and the
// node's own key file format; what only looks like them is not a key.
#include "FileShare/keyscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "FileShare/filehash.h"
#include "support/testutil.h"

namespace {

using namespace tbxtest;

std::vector<uint8_t> bytesOfText(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

bool scanned(const std::vector<uint8_t>& content, size_t piece) {
  TBXPrivateKeyScan scan;
  for (size_t at = 0; at < content.size(); at += piece) {
    scan.feed(content.data() + at, std::min(piece, content.size() - at));
  }
  return scan.found();
}

TEST(PrivateKeyScan, FindsKeysInTheClearHoweverTheContentIsCut) {
  const std::vector<uint8_t> key = readFile(fixture("rsa/secret1024.key"));
  ASSERT_FALSE(key.empty());
  const std::string certificate = pemBlock("CERTIFICATE", noise(500, 1));
  // A key block across the boundary of two 256 KiB pieces of a large file.
  std::vector<uint8_t> large = noise(TBXFileHash::kPieceSize - 40, 2);
  const std::string block = pemBlock("PRIVATE KEY", key);
  large.insert(large.end(), block.begin(), block.end());
  const std::vector<uint8_t> tail = noise(TBXFileHash::kPieceSize, 3);
  large.insert(large.end(), tail.begin(), tail.end());
  std::vector<uint8_t> keyAndMore = key;
  keyAndMore.push_back(0);
  std::vector<uint8_t> sequence = noise(5000, 4);
  sequence[0] = 0x30;

  const struct {
    const char* what;
    std::vector<uint8_t> content;
    bool key;
  } cases[] = {
      {"PKCS#8 PEM", bytesOfText(block), true},
      {"traditional RSA PEM", bytesOfText(pemBlock("RSA PRIVATE KEY", key)), true},
      {"EC PEM", bytesOfText(pemBlock("EC PRIVATE KEY", noise(120, 5))), true},
      {"OpenSSH", bytesOfText(pemBlock("OPENSSH PRIVATE KEY", noise(400, 6))), true},
      {"certificate, then its key", bytesOfText(certificate + "\n" + pemBlock("RSA PRIVATE KEY", key)), true},
      {"inside a large file", large, true},
      {"the node's key file", key, true},
      {"encrypted PKCS#8 PEM", bytesOfText(pemBlock("ENCRYPTED PRIVATE KEY", noise(700, 7))), false},
      {"certificate", bytesOfText(certificate), false},
      {"public key", bytesOfText(pemBlock("PUBLIC KEY", noise(160, 8))), false},
      {"a text naming the marker", bytesOfText("keys end with PRIVATE KEY----- after -----BEGIN and a label\n"), false},
      {"the key file with a byte more", keyAndMore, false},
      {"a DER sequence that is no key", sequence, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t piece : {size_t(1), size_t(7), size_t(100), size_t(TBXFileHash::kPieceSize)}) {
      EXPECT_EQ(scanned(c.content, piece), c.key) << "in pieces of " << piece;
    }
  }
}

// Hashing for a share refuses such a file; hashing to check a file does not.
TEST(PrivateKeyScan, HashingRefusesKeyFilesOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.file("rootca.key");
  const std::string block = pemBlock("PRIVATE KEY", readFile(fixture("rsa/secret1024.key")));
  writeFile(path, bytesOfText(block));
  const std::wstring wide(path.begin(), path.end());
  const TBXFileHash refused = tbxHashFile(wide, L"", {}, TBXKeyFiles::refused);
  EXPECT_EQ(refused.status, TBXFileHash::Status::privateKey);
  EXPECT_EQ(refused.id, TBXOBJID::Null);
  EXPECT_TRUE(tbxHashFile(wide, L"").ok());
}

}  // namespace
