// Folder objects of the shared directories on one node: the 2-to-200 bounds,
// nested folders, folders waiting for files still being hashed, markers,
// a second generation adding nothing, and the maintenance pass removing
// this node's folders that name a file gone (and only this node's).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "FileShare/fileshare.h"
#include "FileShare/fsfolder.h"
#include "FileShare/fsstatefile.h"
#include "objectstore.h"
#include "rsapair.h"
#include "sha1id.h"
#include "support/fsobjects.h"
#include "support/fsservice.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Folder = TBXFileFolderDirectoryObject;

class Folders : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    timings.crunchStartDelaySeconds = 3600;  // what is queued stays pending
    startService();
  }

  // A file of its own content, indexed as hashed (through the state file, as
  // after a restart); its id is the SHA-1 of the content.
  TBXOBJID indexedFile(const std::string& relative) {
    const TBXOBJID id = plainFile(relative);
    struct stat st;
    EXPECT_EQ(0, ::stat(files.file(relative).c_str(), &st));
    const std::string bytes =
        tbxfsstate::encodeSharedFiles({{cast_xstring(files.file(relative)), id, uint32_t(st.st_mtime)}});
    writeFile(setup.file(tbxfsstate::kSharedFilesFile), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(service->loadState());
    return id;
  }
  // A file on disk only.
  TBXOBJID plainFile(const std::string& relative) {
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
      ::mkdir(files.file(relative.substr(0, slash)).c_str(), 0755);
    const std::string text = "content of " + relative;
    writeFile(files.file(relative), std::vector<uint8_t>(text.begin(), text.end()));
    return tbxSha1Id(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::wstring dir(const std::string& relative = "") const {
    return cast_xstring(relative.empty() ? files.path() : files.file(relative));
  }

  // The folder objects in the store, by name.
  std::map<std::wstring, TBXDirectoryObjectPtr> folders() {
    std::map<std::wstring, TBXDirectoryObjectPtr> out;
    for (TBXDirectoryObjectPtr& held : store().snapshot())
      if (auto* folder = dynamic_cast<Folder*>(held.get())) out.emplace(folder->getName(), held);
    return out;
  }
  static const Folder& folder(const TBXDirectoryObjectPtr& held) { return *dynamic_cast<Folder*>(held.get()); }

  TempDir files;
};

TEST_F(Folders, TwoToTwoHundredFilesMakeAFolderOwnedAndRepublishedByThisNode) {
  const TBXOBJID a = indexedFile("two/a.txt");
  const TBXOBJID b = indexedFile("two/b.txt");
  indexedFile("one/only.txt");
  for (int i = 0; i < 200; ++i) indexedFile("many/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 201; ++i) indexedFile("toomany/f" + std::to_string(i) + ".txt");
  for (const char* d : {"two", "one", "many", "toomany"}) ASSERT_TRUE(service->asyncShareDir(dir(d), false));

  LogCapture log;
  service->generateFolderObjects();
  auto made = folders();
  ASSERT_EQ(2u, made.size());
  ASSERT_EQ(1u, made.count(L"two"));
  ASSERT_EQ(1u, made.count(L"many"));
  const Folder& two = folder(made.at(L"two"));
  EXPECT_EQ(Folder::idOf({{a, L""}, {b, L""}}), two.getObjId());
  EXPECT_EQ((Folder::FileSet{{a, L"a.txt"}, {b, L"b.txt"}}), two.getFileSet());
  EXPECT_EQ(uint64_t(2 * std::string("content of two/a.txt").size()), two.getSize());
  EXPECT_TRUE(two.isLocal(self()));
  EXPECT_TRUE(two.getRepublish());
  EXPECT_EQ(200u, folder(made.at(L"many")).getFileSet().size());
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXFileFolderDirectoryObject: Folder two created with 2 files for 40 bytes"));
  EXPECT_TRUE(log.has(LM_INFO, "TBXFileFolderDirectoryObject: Folder " + files.file("one") +
                                   " not created, invalid file count: 1"));
  EXPECT_TRUE(log.has(LM_INFO, "TBXFileFolderDirectoryObject: Folder " + files.file("toomany") +
                                   " not created, invalid file count: 201"));

  // A second generation finds every folder stored and adds nothing.
  const uint32_t objects = store().getNbrObjects();
  log.clear();
  service->generateFolderObjects();
  EXPECT_EQ(objects, store().getNbrObjects());
  EXPECT_FALSE(log.contains("created with"));
  EXPECT_TRUE(log.contains("invalid file count: 201")) << "logged at every generation";
}

TEST_F(Folders, NestedFoldersMarkersAndFilesStillBeingHashed) {
  indexedFile("top/a/1.txt");
  indexedFile("top/a/2.txt");
  indexedFile("top/a/3.txt");
  indexedFile("top/b/4.txt");
  indexedFile("top/b/5.txt");
  indexedFile("top/b/6.txt");
  // Neither members nor holding up their folder: an empty file, a refused
  // name, a marked subfolder.
  plainFile("top/b/README");
  writeFile(files.file("top/b/empty.txt"), {});
  plainFile("top/kept/hidden.txt");
  writeFile(files.file("top/kept/.kvdonotshare"), {});
  ASSERT_TRUE(service->asyncShareDir(dir("top"), false));

  LogCapture log;
  service->generateFolderObjects();
  auto made = folders();
  ASSERT_EQ(3u, made.size());
  EXPECT_EQ(3u, folder(made.at(L"a")).getFileSet().size());
  EXPECT_EQ(3u, folder(made.at(L"b")).getFileSet().size());
  std::map<std::wstring, int> names;
  for (const auto& member : folder(made.at(L"top")).getFileSet()) ++names[member.second];
  EXPECT_EQ((std::map<std::wstring, int>{
                {L"a/1.txt", 1}, {L"a/2.txt", 1}, {L"a/3.txt", 1}, {L"b/4.txt", 1}, {L"b/5.txt", 1}, {L"b/6.txt", 1}}),
            names);
  EXPECT_TRUE(log.has(LM_WARNING, "generateFolderObjects: " + files.file("top/kept") +
                                      " is protected, will not be shared."));
  EXPECT_TRUE(log.has(LM_INFO, "TBXFileFolderDirectoryObject: Folder kept not created, invalid file count: 0"));

  // A file handed to the hashing task and not hashed yet: its folder and all
  // above wait.
  for (auto& [name, held] : folders()) store().remove(held->getObjId());
  plainFile("top/b/new.txt");
  ASSERT_TRUE(service->shareFile(dir("top/b/new.txt"), nullptr, false, false));
  log.clear();
  service->generateFolderObjects();
  made = folders();
  EXPECT_EQ(0u, made.count(L"b"));
  EXPECT_EQ(0u, made.count(L"top"));
  EXPECT_TRUE(log.contains("generateFolderObjects: Missing " + files.file("top/b/new.txt")));
  EXPECT_TRUE(log.contains("generateFolderObjects: Incomplete folder data, creation postponed for " + files.file("top/b")));
  EXPECT_TRUE(log.contains("generateFolderObjects: Incomplete folder data, creation postponed for " + files.file("top")));
}

TEST_F(Folders, TheMaintenancePassRemovesOnlyThisNodesFoldersNamingAFileGone) {
  // The members' summaries, served by another node.
  const auto other = fixtureKeyPair(2048);
  std::vector<TBXOBJID> ids;
  for (const char* name : {"x/1.txt", "x/2.txt", "y/3.txt", "y/4.txt"}) {
    ids.push_back(indexedFile(name));
    ASSERT_TRUE(addFileSummary(store(), *other, ids.back(), cast_xstring(name), L""));
    TBXDirectoryObjectPtr held = store().get(ids.back());
    held.lock();
    dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get())->setCodecID(TBXLDPCFileShareCodec::getName());
  }
  ASSERT_TRUE(service->asyncShareDir(dir("x"), false));
  ASSERT_TRUE(service->asyncShareDir(dir("y"), false));
  service->generateFolderObjects();
  ASSERT_EQ(2u, folders().size());
  // The same folder y as another node announces it.
  const TBXOBJID y = folders().at(L"y")->getObjId();
  store().remove(y);
  auto foreign = TBXDirectoryObjectPtr::adopt(
      new Folder({{ids[2], L"3.txt"}, {ids[3], L"4.txt"}}, 10, L"y", store()));
  static_cast<Folder*>(foreign.get())->setOwner(near(5));
  ASSERT_TRUE(store().add(foreign.get()));

  service->removeDeadShares();
  ASSERT_EQ(2u, folders().size()) << "every member is stored";
  LogCapture log;
  store().remove(ids[0]);
  store().remove(ids[2]);
  service->removeDeadShares();
  auto left = folders();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(1u, left.count(L"y")) << "another node's folder stays";
  EXPECT_TRUE(log.has(LM_INFO, "TBXFileFolderDirectoryObject: Folder x deleted"));
}

}  // namespace
