// Private keys in the clear inside files to be shared: whole PEM key blocks
// wherever they stand and however the content is cut into pieces, and the
// node's own key file format; what only looks like them (a begin line quoted
// in prose or a program, an encrypted key) is not a key.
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
  large.push_back('\n');
  const std::string block = pemBlock("PRIVATE KEY", key);
  large.insert(large.end(), block.begin(), block.end());
  // An archive holding a key file: the member's header padded with NULs.
  std::vector<uint8_t> archive = noise(300, 9);
  archive.resize(512, 0);
  archive.insert(archive.end(), block.begin(), block.end());
  archive.resize(2048, 0);
  const std::vector<uint8_t> tail = noise(TBXFileHash::kPieceSize, 3);
  large.insert(large.end(), tail.begin(), tail.end());
  std::vector<uint8_t> keyAndMore = key;
  keyAndMore.push_back(0);
  std::vector<uint8_t> sequence = noise(5000, 4);
  sequence[0] = 0x30;
  const std::string body = block.substr(block.find('\n') + 1, block.rfind("-----END") - block.find('\n') - 1);
  std::string crlf;
  for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string indented;
  for (size_t at = 0; at < block.size(); at = block.find('\n', at) + 1)
    indented += "    " + block.substr(at, block.find('\n', at) + 1 - at);
  const std::string encryptedTraditional = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                           "DEK-Info: AES-128-CBC,0123456789ABCDEF0123456789ABCDEF\n\n" +
                                           body + "-----END RSA PRIVATE KEY-----\n";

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
      {"inside an archive", archive, true},
      {"the node's key file", key, true},
      {"CR LF line ends", bytesOfText(crlf), true},
      {"indented in a configuration file", bytesOfText("tls:\n  key: |\n" + indented + "  port: 443\n"), true},
      {"no line end after the end line", bytesOfText(block.substr(0, block.size() - 1)), true},
      {"traditional headers in the clear", bytesOfText("-----BEGIN RSA PRIVATE KEY-----\nComment: mine\n\n" + body +
                                                       "-----END RSA PRIVATE KEY-----\n"), true},
      {"a quoted begin line, then a key", bytesOfText("-----BEGIN PRIVATE KEY-----\nlooks like this\n" + block), true},
      {"encrypted PKCS#8 PEM", bytesOfText(pemBlock("ENCRYPTED PRIVATE KEY", noise(700, 7))), false},
      {"encrypted traditional PEM", bytesOfText(encryptedTraditional), false},
      {"certificate", bytesOfText(certificate), false},
      {"public key", bytesOfText(pemBlock("PUBLIC KEY", noise(160, 8))), false},
      {"a text naming the marker", bytesOfText("keys end with PRIVATE KEY----- after -----BEGIN and a label\n"), false},
      {"a note quoting the begin line",
       bytesOfText("# Keys\nA key file starts with \"-----BEGIN PRIVATE KEY-----\"; never put one here.\n"), false},
      {"the begin line alone in a note",
       bytesOfText("A key starts with:\n\n-----BEGIN PRIVATE KEY-----\n\nand ends with\n-----END PRIVATE KEY-----\n"),
       false},
      {"a program holding the lines",
       bytesOfText("static const char kBegin[] = \"-----BEGIN PRIVATE KEY-----\";\n"
                   "static const char kEnd[] = \"-----END PRIVATE KEY-----\";\n"),
       false},
      {"begin and end lines without a body",
       bytesOfText("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"), false},
      {"an end line of another label",
       bytesOfText("-----BEGIN PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\n"), false},
      {"a body cut short", bytesOfText("-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 63) + "\n-----END PRIVATE KEY-----\n"),
       false},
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

// Hashing for a share refuses such a file; hashing to check a file does not;
// the scan alone tells it without hashing.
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
  EXPECT_EQ(tbxScanForKey(wide, L""), TBXFileHash::Status::privateKey);

  // A note that quotes a begin line is shared.
  const std::string note = dir.file("doc.md");
  writeFile(note, bytesOfText("Never share a file that starts with \"-----BEGIN PRIVATE KEY-----\".\n"));
  const std::wstring wideNote(note.begin(), note.end());
  EXPECT_TRUE(tbxHashFile(wideNote, L"", {}, TBXKeyFiles::refused).ok());
  EXPECT_EQ(tbxScanForKey(wideNote, L""), TBXFileHash::Status::ok);
  EXPECT_EQ(tbxScanForKey(wide, L"", [] { return true; }), TBXFileHash::Status::cancelled);
  EXPECT_EQ(tbxScanForKey(wide + L".missing", L""), TBXFileHash::Status::cannotOpen);
}

}  // namespace
