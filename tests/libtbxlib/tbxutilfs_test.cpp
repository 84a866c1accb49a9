/*
 * Tests for fetching certified file groups on a joined node that trusts the test root. The fixture
 * publishes containers under "pub" with increasing versions. TBXUtilGetCertifiedFilesGroup::get
 * then writes "binary" entries below a target directory and starts downloads through the
 * file-sharing service for file-share entries; entries of any other kind are ignored. Once a get
 * succeeds the group is active, and later gets do nothing until reset. The tests also cover
 * refusal of whole groups and clearDir's removal of a tree without following links.
 */
#include "tbxutilfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "FileShare/fileshare.h"
#include "cert.h"
#include "cryptokeys.h"
#include "dirobjects.h"
#include "support/fsservice.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

// Uses lstat, so a symbolic link counts as existing and is not followed.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A file-share kind is the file-share prefix followed by the hex file id.
std::wstring fileShareKind(const std::string& hex) { return TBX_ENTRY_KIND_FILESHARE + cast_xstring(hex); }

// A node trusting the test root, with its file-sharing service.
class CertifiedFiles : public FileShareFixture {
 protected:
  using Entries = std::vector<std::tuple<std::wstring, std::wstring, std::string>>;  // key, kind, data

  // The root CA file and startJoined are set before the base SetUp runs, so the node is created
  // with them. The service is started only after that.
  void SetUp() override {
    setup.options.rootCAFile = certifiedTestCAs().widePem("root");
    setup.options.startJoined = true;
    FileShareFixture::SetUp();
    startService();
  }

  static TBXX509Cert cert(const std::string& name) { return TBXX509Cert(certifiedTestCAs().widePem(name)); }

  // Publishes a container of these entries as `name` under "pub".
  void publishGroup(const std::string& name, const Entries& entries) {
    // adopt takes ownership of the new container. The static_cast is only a typed view of the same
    // object.
    auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
    auto* container = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
    container->setClock(clock);
    for (const auto& [key, kind, data] : entries)
      ASSERT_TRUE(container->add(key, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), kind));
    // Gives each published container a higher version than the last one the fixture published.
    container->setVersion(++version);
    ASSERT_TRUE(node->publishCertifiedObject(name, container, cert("pub"),
                                             TBXRSASecretKey(certifiedTestCAs().wideKeyFile("pub"))));
  }

  std::wstring target() const { return cast_xstring(work.file("update")); }

  TempDir work;
  uint64_t version = 0;
};

}  // namespace

// "binary" entries are written under the target, and the leading slash of "/sub/deep/b.bin" stays
// below it. The entry with an unknown kind is skipped. With no downloads, allDone and success hold
// at once.
TEST_F(CertifiedFiles, BinaryEntriesAreWrittenUnderTheDirectoryOnce) {
  publishGroup("core-update/1", {{L"readme.txt", L"binary", "hello"},
                                 {L"/sub/deep/b.bin", L"binary", std::string("\0\1\2", 3)},
                                 {L"ignored", L"some other kind", "x"}});
  TBXUtilGetCertifiedFilesGroup group(*node, *service);
  std::vector<std::wstring> files;
  ASSERT_TRUE(group.get("core-update/1", cert("pub"), target(), 0, &files));
  EXPECT_EQ(files, (std::vector<std::wstring>{target() + L"/sub/deep/b.bin", target() + L"/readme.txt"}));
  EXPECT_EQ(readFile(work.file("update/readme.txt")), bytesOf("hello"));
  EXPECT_EQ(readFile(work.file("update/sub/deep/b.bin")), bytesOf(std::string("\0\1\2", 3)));
  EXPECT_FALSE(exists(work.file("update/ignored")));
  EXPECT_TRUE(group.isActive());
  EXPECT_TRUE(group.allDone());
  EXPECT_TRUE(group.success()) << "nothing to download";

  // Active: nothing is fetched or written again.
  writeFile(work.file("update/readme.txt"), bytesOf("changed"));
  std::vector<std::wstring> again;
  // While the group is active, get still returns true but lists no files and leaves the changed
  // file alone.
  EXPECT_TRUE(group.get("core-update/1", cert("pub"), target(), 0, &again));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(readFile(work.file("update/readme.txt")), bytesOf("changed"));
  // After a reset it is.
  EXPECT_TRUE(group.reset());
  EXPECT_FALSE(group.isActive());
  EXPECT_FALSE(group.success());
  // After reset, a get with a null file list is accepted and rewrites the original content.
  ASSERT_TRUE(group.get("core-update/1", cert("pub"), target(), 0, nullptr));
  EXPECT_EQ(readFile(work.file("update/readme.txt")), bytesOf("hello"));
}

// Each bad key is tried as a binary entry and as a file-share entry with a 40-digit id. The good
// entry is not written either, so the whole group is refused rather than only the bad entry.
TEST_F(CertifiedFiles, KeysLeavingTheDirectoryRefuseTheWholeGroup) {
  const std::wstring evil[] = {L"../escape",      L"/../escape", L"a/../../escape", L"..",     L"",
                               L"a//escape",      L"./escape",   L"escape/",        L"/",      std::wstring(L"a\0b", 3),
                               L"\x012E\x012E/escape", L"..\x012F" L"escape"};
  for (const std::wstring& key : evil) {
    for (const wchar_t* kind : {L"binary", L"tbx:FileShare:1.0:0123456789012345678901234567890123456789"}) {
      SCOPED_TRACE(tbxNarrow(key) + " as " + tbxNarrow(kind));
      publishGroup("core-update/2", {{L"a-good.txt", L"binary", "good"}, {key, kind, "bad"}});
      TBXUtilGetCertifiedFilesGroup group(*node, *service);
      EXPECT_FALSE(group.get("core-update/2", cert("pub"), target(), 0, nullptr));
      EXPECT_FALSE(group.isActive());
      EXPECT_FALSE(exists(work.file("update/a-good.txt"))) << "nothing is written";
      EXPECT_FALSE(exists(work.file("escape")));
      EXPECT_FALSE(exists(work.file("update/escape")));
    }
  }
}

TEST_F(CertifiedFiles, ARefusedDownloadCancelsTheOnesTheCallStarted) {
  shareFile(3 * 4096 + 5, 4096, 50);
  const std::string hex = fileId.toString();
  // Key order: a.bin starts, then b.bin names 39 digits, a Null id, which the
  // service refuses.
  publishGroup("core-update/3", {{L"a.bin", fileShareKind(hex), ""}, {L"b.bin", fileShareKind(hex.substr(1)), ""}});
  TBXUtilGetCertifiedFilesGroup group(*node, *service);
  EXPECT_FALSE(group.get("core-update/3", cert("pub"), target(), 0, nullptr));
  EXPECT_FALSE(group.isActive());
  EXPECT_FALSE(service->isInQueue(fileId)) << "the started download was taken back";

  // The same file alone starts, and a reset takes it back.
  publishGroup("core-update/3", {{L"a.bin", fileShareKind(hex), ""}});
  std::vector<std::wstring> files;
  // The file list names the target path where the download will be written.
  ASSERT_TRUE(group.get("core-update/3", cert("pub"), target(), 0, &files));
  EXPECT_EQ(files, std::vector<std::wstring>{target() + L"/a.bin"});
  EXPECT_TRUE(service->isInQueue(fileId));
  EXPECT_EQ(group.retry(), 0u) << "a queued download is not started twice";
  // reset is retried until it reports true, for up to 60 seconds. After that, the download is gone
  // from the queue.
  EXPECT_TRUE(waitFor([&] { return group.reset(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(service->isInQueue(fileId));
  EXPECT_EQ(group.retry(), 0u) << "inactive";
}

// Three refusals: nothing is stored under the name, the stored object is an id list rather than a
// container, or the certificate comes from an untrusted root. None of them activates the group or
// writes a file.
TEST_F(CertifiedFiles, MissingForeignOrUntrustedGroupsAreNotTaken) {
  TBXUtilGetCertifiedFilesGroup group(*node, *service);
  EXPECT_FALSE(group.get("core-update/none", cert("pub"), target(), 0, nullptr));
  // Not a container.
  auto list = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject());
  list->setClock(clock);
  ASSERT_TRUE(node->publishCertifiedObject("core-update/list", list.get(), cert("pub"),
                                           TBXRSASecretKey(certifiedTestCAs().wideKeyFile("pub"))));
  EXPECT_FALSE(group.get("core-update/list", cert("pub"), target(), 0, nullptr));
  // Under a certificate of a root the node does not trust.
  publishGroup("core-update/4", {{L"a.txt", L"binary", "a"}});
  EXPECT_FALSE(group.get("core-update/4", cert("stranger"), target(), 0, nullptr));
  EXPECT_FALSE(group.isActive());
  EXPECT_FALSE(exists(work.file("update/a.txt")));
}

// The directory link and the file link are removed as links. The file outside keeps its content.
TEST(CertifiedFilesClearDir, RemovesTheTreeButNothingALinkLeadsTo) {
  TempDir work, outside;
  writeFile(outside.file("keep.txt"), bytesOf("keep"));
  ASSERT_EQ(::mkdir(work.file("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.file("dir/sub").c_str(), 0755), 0);
  writeFile(work.file("dir/a.txt"), bytesOf("a"));
  writeFile(work.file("dir/sub/b.txt"), bytesOf("b"));
  ASSERT_EQ(::symlink(outside.path().c_str(), work.file("dir/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("keep.txt").c_str(), work.file("dir/filelink").c_str()), 0);
  TBXUtilGetCertifiedFilesGroup::clearDir(cast_xstring(work.file("dir")));
  EXPECT_FALSE(exists(work.file("dir")));
  EXPECT_EQ(readFile(outside.file("keep.txt")), bytesOf("keep"));

  // A link given as the directory: neither it nor what it leads to goes.
  ASSERT_EQ(::symlink(outside.path().c_str(), work.file("dirlink").c_str()), 0);
  // When the given path is itself a link, clearDir leaves both the link and its target in place.
  TBXUtilGetCertifiedFilesGroup::clearDir(cast_xstring(work.file("dirlink")));
  EXPECT_TRUE(exists(work.file("dirlink")));
  EXPECT_EQ(readFile(outside.file("keep.txt")), bytesOf("keep"));
  // A missing directory is nothing to do.
  TBXUtilGetCertifiedFilesGroup::clearDir(cast_xstring(work.file("missing")));
}
