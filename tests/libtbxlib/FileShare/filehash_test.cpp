// Hashing a file to be shared: piece checksums and file id against
// independent tools, reads that fail or are cancelled part-way, and the
// files that are never read (bad paths, non-files, the private directory
// however it is reached).
#include "FileShare/filehash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "support/testutil.h"
#include "wtext.h"

namespace {

using namespace tbxtest;

constexpr uint64_t kPiece = TBXFileHash::kPieceSize;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// The checksum words as their bytes lie in memory, in hex, space-separated.
std::string wordsInMemory(const std::vector<uint32_t>& words) {
  std::string out;
  for (uint32_t w : words) {
    if (!out.empty()) out += ' ';
    const auto* b = reinterpret_cast<const uint8_t*>(&w);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    out += text;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(FileHash, PieceCountsIdAndChecksumsMatchIndependentTools) {
  TempDir dir;
  const std::vector<uint64_t> sizes = {1, 1000, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece, 3 * kPiece + 17};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    const std::string path = dir.file("f" + std::to_string(i));
    writeFile(path, randomBytes(sizes[i], unsigned(i + 1)));
    const TBXFileHash h = tbxHashFile(cast_xstring(path), L"");
    ASSERT_TRUE(h.ok()) << TBXFileHash::statusText(h.status);
    EXPECT_EQ(h.size, sizes[i]);
    EXPECT_EQ(h.crcs.size(), (sizes[i] + kPiece - 1) / kPiece);

    const CommandResult sha = runCommand("sha1sum " + shellQuote(path));
    ASSERT_EQ(sha.status, 0);
    EXPECT_EQ(lower(h.id.toString()), sha.out.substr(0, 40));

    // The published byte form: each piece's Adler-32, most significant byte first.
    const CommandResult adler = runCommand(
        tbxtest::python() + " -c 'import sys, zlib\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "print(\" \".join(\"%08x\" % zlib.adler32(d[i:i + 262144]) for i in range(0, len(d), 262144)))' " +
        shellQuote(path));
    ASSERT_EQ(adler.status, 0);
    EXPECT_EQ(wordsInMemory(h.crcs) + "\n", adler.out);
    EXPECT_EQ(h.canonicalPath, path);
  }
}

TEST(FileHash, EmptyMissingAndNonFilesGiveNoId) {
  TempDir dir;
  writeFile(dir.file("empty"), {});
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  const struct {
    std::wstring path;
    TBXFileHash::Status status;
  } cases[] = {
      {cast_xstring(dir.file("empty")), TBXFileHash::Status::empty},
      {cast_xstring(dir.file("missing")), TBXFileHash::Status::cannotOpen},
      {cast_xstring(dir.file("sub")), TBXFileHash::Status::notRegular},
      // A pipe is not waited on: nobody will ever write to it.
      {cast_xstring(dir.file("fifo")), TBXFileHash::Status::notRegular},
      {L"", TBXFileHash::Status::badPath},
      // Narrowed, U+012F would be "/" and U+0100 would cut the path short.
      {cast_xstring(dir.file("a")) + L"\u012F" + L"b", TBXFileHash::Status::badPath},
      {cast_xstring(dir.file("empty")) + std::wstring(1, L'\0') + L"x", TBXFileHash::Status::badPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tbxNarrow(c.path));
    const TBXFileHash h = tbxHashFile(c.path, L"");
    EXPECT_EQ(h.status, c.status) << TBXFileHash::statusText(h.status);
    EXPECT_EQ(h.id, TBXOBJID::Null);
  }
}

TEST(FileHash, AReadErrorOrCancellationPartWayGivesNoId) {
  const auto content = randomBytes(3 * kPiece, 9);
  int calls = 0;
  auto reader = [&](uint8_t* buffer, size_t n) -> long {
    if (calls == 2) return -1;
    std::copy_n(content.begin() + long(calls) * long(kPiece), n, buffer);
    ++calls;
    return long(n);
  };
  TBXFileHash h = tbxHashPieces(reader);
  EXPECT_EQ(h.status, TBXFileHash::Status::readError);
  EXPECT_EQ(h.id, TBXOBJID::Null);
  EXPECT_EQ(h.crcs.size(), 2u);

  calls = 0;
  int asked = 0;
  h = tbxHashPieces(reader, [&] { return ++asked > 1; });
  EXPECT_EQ(h.status, TBXFileHash::Status::cancelled);
  EXPECT_EQ(h.id, TBXOBJID::Null);
  EXPECT_EQ(calls, 1);

  // A reader that claims more than it was given room for is broken, not done.
  h = tbxHashPieces([](uint8_t*, size_t n) { return long(n + 1); });
  EXPECT_EQ(h.status, TBXFileHash::Status::readError);
}

TEST(FileHash, FilesInThePrivateDirectoryAreRefusedHoweverReached) {
  TempDir root;
  const std::string secretDir = root.file("tbx_data");
  const std::string shared = root.file("shared");
  ASSERT_EQ(::mkdir(secretDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  writeFile(secretDir + "/secret.key", randomBytes(100, 1));
  ASSERT_EQ(::symlink((secretDir + "/secret.key").c_str(), (shared + "/key-link").c_str()), 0);
  ASSERT_EQ(::symlink(secretDir.c_str(), (shared + "/dir-link").c_str()), 0);
  // A name that merely starts like the private directory is not in it.
  ASSERT_EQ(::mkdir(root.file("tbx_data2").c_str(), 0700), 0);
  writeFile(root.file("tbx_data2") + "/song.ogg", randomBytes(100, 2));
  writeFile(shared + "/tbx_data.txt", randomBytes(100, 3));

  // The private directory named through a link and with a trailing "/.." detour.
  const std::wstring privateNames[] = {cast_xstring(secretDir), cast_xstring(shared + "/dir-link"),
                                       cast_xstring(secretDir + "/../tbx_data/")};
  for (const auto& privateDir : privateNames) {
    SCOPED_TRACE(tbxNarrow(privateDir));
    for (const std::string& path : {secretDir + "/secret.key", shared + "/key-link", shared + "/dir-link/secret.key",
                                    shared + "/../tbx_data/./secret.key"}) {
      SCOPED_TRACE(path);
      const TBXFileHash h = tbxHashFile(cast_xstring(path), privateDir);
      EXPECT_EQ(h.status, TBXFileHash::Status::privateFile);
      EXPECT_EQ(h.id, TBXOBJID::Null);
      EXPECT_TRUE(h.crcs.empty());
    }
    for (const std::string& path : {root.file("tbx_data2") + "/song.ogg", shared + "/tbx_data.txt"}) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(tbxHashFile(cast_xstring(path), privateDir).ok());
    }
  }
  // Without a private directory (or one that does not exist) nothing is refused.
  EXPECT_TRUE(tbxHashFile(cast_xstring(shared + "/key-link"), L"").ok());
  EXPECT_TRUE(tbxHashFile(cast_xstring(shared + "/key-link"), cast_xstring(root.file("none"))).ok());
  // What later readers open is the file that was hashed.
  EXPECT_EQ(tbxHashFile(cast_xstring(shared + "/key-link"), L"").canonicalPath, secretDir + "/secret.key");
}

TEST(FileHash, InsideComparesWholeComponents) {
  const struct {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/c", "/", true},    {"/x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tbxPathIsInside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

}  // namespace
