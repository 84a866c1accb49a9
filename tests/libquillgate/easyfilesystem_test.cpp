/*
 * Tests EasyFileSystem's listing calls: getRoots gives a single slash, and getDirs returns the
 * names of entries under a wide-string path that are directories or links to directories. The
 * result is empty when there are none or the path is refused. The helpers turn the returned CORBA
 * sequences into sorted vectors, so the order the system reads entries in does not matter. Given a
 * private directory, the servant lists the folder holding it but refuses to list it or anything
 * reached through it.
 */
#include "Impls/easyfilesystem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "corbatext.h"
#include "support/testutil.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

// Takes ownership of the returned sequence so it is freed after reading; sorting makes comparisons
// independent of directory order.
std::vector<std::wstring> names(KorvantelEasy::EasyFileSystem::data* raw) {
  std::unique_ptr<KorvantelEasy::EasyFileSystem::data> list(raw);
  std::vector<std::wstring> out;
  for (CORBA::ULong i = 0; i < list->length(); ++i) out.push_back(fromCorbaWString((*list)[i]));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::wstring> dirsOf(EasyFileSystem& fs, const std::wstring& path) {
  CORBA::WString_var p = toCorbaWString(path);
  return names(fs.getDirs(p));
}

// Each byte becomes the code point of the same value, with no UTF-8 decoding, so the byte 0xE9
// becomes U+00E9.
std::wstring widen(const std::string& s) {
  std::wstring out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

TEST(EasyFileSystem, RootsAreTheOneSlash) {
  EasyFileSystem fs;
  EXPECT_EQ(names(fs.getRoots()), std::vector<std::wstring>{L"/"});
}

TEST(EasyFileSystem, ListsDirectoriesAndLinksToThemOnly) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  writeFile(dir.file("file"), {1, 2, 3});
  // The name holds the single byte 0xE9; the listing gives it back as U+00E9, and passing that
  // name back reaches inner, as checked below.
  ASSERT_EQ(mkdir(dir.file("caf\xE9").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("caf\xE9/inner").c_str(), 0700), 0);
  // A socket: its type bits share the directory bit.
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.file("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EasyFileSystem fs;
  const std::wstring base = widen(dir.path());
  // The dangling link, the regular file and the socket are left out.
  EXPECT_EQ(dirsOf(fs, base), (std::vector<std::wstring>{L"caf\u00E9", L"link", L"sub"}));
  // A trailing "/" gives a doubled one, which the system takes.
  EXPECT_EQ(dirsOf(fs, base + L"/"), (std::vector<std::wstring>{L"caf\u00E9", L"link", L"sub"}));
  // The name handed back leads into the same directory.
  EXPECT_EQ(dirsOf(fs, base + L"/caf\u00E9"), std::vector<std::wstring>{L"inner"});
  // Nothing to list: a missing path, a regular file, an empty directory.
  EXPECT_TRUE(dirsOf(fs, base + L"/missing").empty());
  EXPECT_TRUE(dirsOf(fs, base + L"/file").empty());
  EXPECT_TRUE(dirsOf(fs, base + L"/sub").empty());
  close(s);
}

TEST(EasyFileSystem, TopLevelNamesComeBare) {
  EasyFileSystem fs;
  const auto top = dirsOf(fs, L"/");
  EXPECT_NE(std::find(top.begin(), top.end(), L"tmp"), top.end());
  for (const auto& n : top) EXPECT_EQ(n.find(L'/'), std::wstring::npos);
}

}  // namespace

TEST(EasyFileSystem, ThePrivateDirectoryIsNeverListedNorAnythingInIt) {
  TempDir dir;
  const std::string priv = dir.file("private");
  ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((priv + "/fs_cache").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((priv + "/fs_cache/inner").c_str(), 0700), 0);
  ASSERT_EQ(symlink(priv.c_str(), dir.file("door").c_str()), 0);

  EasyFileSystem fs(widen(priv));
  const std::wstring base = widen(dir.path());
  // The folder holding it is listed as ever, the private one among its names.
  EXPECT_EQ(dirsOf(fs, base), (std::vector<std::wstring>{L"door", L"private"}));
  // Refused whether it is reached directly, through the door link, through a .. step back into it,
  // or by a path holding a character the path check refuses.
  for (const std::wstring& refused : {widen(priv), widen(priv) + L"/fs_cache", base + L"/door/fs_cache",
                                      base + L"/private/../private", base + L"/x" + wchar_t(0x12F) + L"y"})
    EXPECT_TRUE(dirsOf(fs, refused).empty()) << tbxNarrow(refused);
}
