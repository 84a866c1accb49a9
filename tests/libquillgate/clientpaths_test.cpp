#include "clientpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testutil.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

TEST(ClientPaths, ThePrivateDirectoryAndWhateverLeadsIntoItAreRefused) {
  TempDir root;
  const std::string priv = root.file("private");
  ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root.file("public").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(priv.c_str(), root.file("public/link").c_str()), 0);
  // A link into the private directory whose target does not exist yet:
  // opening it for writing would create the target.
  ASSERT_EQ(::symlink("../private/secret.key", root.file("public/key").c_str()), 0);
  ASSERT_EQ(::symlink("loop", root.file("public/loop").c_str()), 0);

  const struct {
    std::wstring path;
    bool allowed;
  } cases[] = {
      {cast_xstring(priv), false},
      {cast_xstring(priv + "/"), false},
      {cast_xstring(priv + "/secret.key"), false},
      {cast_xstring(priv + "/not/yet/made"), false},
      {cast_xstring(root.file("public/link/secret.key")), false},
      {cast_xstring(root.file("public/key")), false},
      {cast_xstring(root.file("public/../private/x")), false},
      {cast_xstring(root.file("public/nothing/../../private/x")), false},
      {cast_xstring(root.file("public/file.bin")), true},
      {cast_xstring(root.file("private2/file.bin")), true},
      {cast_xstring(root.file("public/link/../file.bin")), true},  // the link's parent is root
      {cast_xstring(root.path()), true},
      {cast_xstring(root.file("public/loop/x")), false},  // where it leads cannot be told
      // characters the file system is not given as they are
      {cast_xstring(root.file("public/a")) + wchar_t(0x12F) + L"b", false},
      {cast_xstring(root.file("public/a")) + wchar_t(0) + L"b", false},
      {cast_xstring(root.file("public/caf")) + wchar_t(0xE9), true},
  };
  for (const auto& c : cases) EXPECT_EQ(clientPathAllowed(cast_xstring(priv), c.path), c.allowed) << tbxNarrow(c.path);
  // Without a private directory only the characters matter.
  EXPECT_TRUE(clientPathAllowed(L"", cast_xstring(priv)));
  EXPECT_FALSE(clientPathAllowed(L"", std::wstring(L"x") + wchar_t(0x2F2F)));
}

TEST(ClientPaths, ARelativePathIsResolvedFromTheWorkingDirectory) {
  TempDir root;
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  EXPECT_FALSE(clientPathAllowed(cast_xstring(root.path()), L"x.bin"));
  EXPECT_FALSE(clientPathAllowed(cast_xstring(root.path()), L""));
  EXPECT_TRUE(clientPathAllowed(cast_xstring(root.file("private")), L"x.bin"));
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
