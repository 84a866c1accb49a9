// Certified file groups whose entries are fetched through file sharing: the
// files of a directory tree become entries keyed by their path below the
// root, each naming its file id, and are handed to the file-sharing service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
#include "FileShare/fshelper.h"
#include "dirobjects.h"
#include "sha1id.h"
#include "sourcebuilder.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "wtext.h"

namespace {

using namespace tbxtest;

class SharedGroups : public CertifiedNodeFixture {
 protected:
  void SetUp() override {
    CertifiedNodeFixture::SetUp();
    TBXFSTaskTimings timings;
    timings.crunchStartDelaySeconds = 3600;  // queued, never hashed: not what is tested
    service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), 1 << 24, timings);
  }
  void TearDown() override {
    node->shutdown();
    service.reset();
  }

  std::wstring write(const std::string& relative, const std::string& text) {
    const std::string path = files.file(relative);
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    return cast_xstring(path);
  }
  static std::wstring kindOf(const std::string& text) {
    const TBXOBJID id = tbxSha1Id(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return TBX_ENTRY_KIND_FILESHARE + cast_xstring(id.toString());
  }

  TempDir files;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TBXFileShareService> service;
};

TEST_F(SharedGroups, ATreeBecomesEntriesKeyedBelowItsRootAndIsShared) {
  ASSERT_EQ(0, ::mkdir(files.file("a").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(files.file("a/b").c_str(), 0755));
  write("top.bin", "top");
  write("a/b/f.txt", "deep");
  write("a/empty.txt", "");
  // A link back to the root would lead the walk round for ever.
  ASSERT_EQ(0, ::symlink(files.path().c_str(), files.file("a/b/loop").c_str()));

  TBXUtilPublishCertifiedFilesGroup group(*node);
  EXPECT_TRUE(group.addShareDir(cast_xstring(files.path()), *service, L""));
  EXPECT_TRUE(group.addShareDir(cast_xstring(files.file("missing")), *service, L""));
  ASSERT_TRUE(group.publish("core-update/1", cert("pub"), key("pub"), 1));

  auto held = stored("core-update/1", "pub");
  auto* container = dynamic_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  ASSERT_NE(nullptr, container);
  std::map<std::wstring, std::wstring> kinds;
  for (const auto& [key, entry] : *container) {
    kinds[key] = entry.kind;
    EXPECT_TRUE(entry.data.empty()) << tbxNarrow(key);
  }
  EXPECT_EQ((std::map<std::wstring, std::wstring>{{L"/top.bin", kindOf("top")}, {L"/a/b/f.txt", kindOf("deep")}}),
            kinds);
  // Both files are handed to the service, so that their blocks are served.
  const auto index = service->shares().getSharedFiles();
  EXPECT_EQ(1u, index.count(cast_xstring(files.file("top.bin"))));
  EXPECT_EQ(1u, index.count(cast_xstring(files.file("a/b/f.txt"))));
}

TEST_F(SharedGroups, FilesThatCannotBeReadOrServedAreNotEntries) {
  TBXUtilPublishCertifiedFilesGroup group(*node);
  EXPECT_FALSE(group.addShare(cast_xstring(files.file("missing.bin")), *service, L"/x"));
  EXPECT_FALSE(group.addShare(cast_xstring(setup.file("secret.key")), *service, L"/x"));
  EXPECT_TRUE(group.addShare(write("ok.bin", "ok"), *service, L"/x"));
  ASSERT_TRUE(group.publish("core-update/2", cert("pub"), key("pub"), 1));
  auto held = stored("core-update/2", "pub");
  auto* container = dynamic_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  ASSERT_NE(nullptr, container);
  ASSERT_EQ(1u, container->size());
  EXPECT_EQ(L"/x/ok.bin", container->begin()->first);
  EXPECT_EQ(kindOf("ok"), container->begin()->second.kind);
}

}  // namespace
