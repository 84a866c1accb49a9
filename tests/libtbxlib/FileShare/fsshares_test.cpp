// Shared directories and the shared-file index on one running node: the
// name filter, what scans hand to the hashing task (once per unchanged file,
// again after a change), link loops, the do-not-share marker, the private
// data directory, the lock around queueing, unsharing, and the maintenance
// pass that keeps index and summaries consistent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "FileShare/cruncher.h"
#include "FileShare/filesummary.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fshelper.h"
#include "objectstore.h"
#include "sha1id.h"
#include "support/fsservice.h"
#include "support/storeobjects.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
using Result = TBXFileShareService::TBXFSShareFileResult;

std::wstring W(const std::string& s) { return cast_xstring(s); }

class Shares : public FileShareFixture {
 protected:
  // The hashing task holds back (for ever, or not at all), so that what a
  // scan queued stays in its queue to be counted, or is hashed at once.
  void start(bool hashing) {
    timings.crunchStartDelaySeconds = hashing ? 0 : 3600;
    startService();
  }

  std::string makeFile(const std::string& relative, const std::string& text) {
    const std::string path = files.path() + "/" + relative;
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) makeDirs(relative.substr(0, slash));
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  void makeDirs(const std::string& relative) {
    std::string walk = files.path();
    size_t start = 0;
    while (start <= relative.size()) {
      const size_t slash = relative.find('/', start);
      walk += "/" + relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      ::mkdir(walk.c_str(), 0755);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::wstring dir(const std::string& relative = "") const {
    return W(relative.empty() ? files.path() : files.path() + "/" + relative);
  }

  // What waits in the hashing task's queue, by path.
  std::vector<std::wstring> queued() {
    std::vector<std::wstring> out;
    ACE_Message_Queue<ACE_MT_SYNCH>* queue = service->getHelper().getCruncher()->msg_queue();
    ACE_Message_Queue_Iterator<ACE_MT_SYNCH> it(*queue);
    for (ACE_Message_Block* block = nullptr; it.next(block); it.advance()) {
      TBXFSCrunchRequest request;
      if (TBXFSCrunchRequest::readFrom(reinterpret_cast<const uint8_t*>(block->rd_ptr()), block->length(), request))
        out.push_back(request.path);
    }
    return out;
  }

  // Hashes every queued file and runs the maintenance pass, which enters
  // their ids into the index.
  void settle() {
    ASSERT_TRUE(waitFor([&] { return !service->getHelper().crunchWorking(); }));
    service->removeDeadShares();
  }

  TempDir files;
};

TEST_F(Shares, TheNameFilter) {
  start(false);
  const std::wstring block40 = L"0123456789ABCDEF0123456789ABCDEF01234567";
  const struct {
    std::wstring name;
    bool allowed;
  } cases[] = {
      {L"movie.avi", true},           {L".hidden", true},           {L"README", false},
      {L"archive.tmp.zip", false},    {L"Catalog.log2", false},     {L"Thumbs.db.x", false},
      {L"notes.LOG", true},           {L"desktop.ini", false},      {L"korvantel.ini", false},
      {L"a.TamberixTmpDl", false},    {L"x.bak", false},            {L"x.url", false},
      {L"x.lnk", false},              {L"x.met", false},            {block40 + L".tbb", false},
      {block40 + L"8.tbb", true},     {block40.substr(1) + L".tbb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allowed, service->isAllowedFileName(c.name)) << tbxNarrow(c.name);
}

TEST_F(Shares, ScansQueueEachFileOnceAndAgainAfterAChange) {
  start(false);
  const std::string a = makeFile("a.txt", "alpha");
  makeFile("b.ogg", "beta");
  makeFile("sub/c.txt", "gamma");
  makeFile("empty.txt", "");
  makeFile("README", "no dot");
  makeFile("x.tmp", "temporary");

  ASSERT_TRUE(service->shareDir(dir(), true, true));
  std::vector<std::wstring> first = queued();
  std::sort(first.begin(), first.end());
  EXPECT_EQ((std::vector<std::wstring>{dir("a.txt"), dir("b.ogg"), dir("sub/c.txt")}), first);
  TBXOBJID id;
  EXPECT_TRUE(service->isFileShared(dir("a.txt"), id));
  EXPECT_TRUE(id.isNull()) << "pending until hashed";

  // Unchanged: the second scan finds the pending entries.
  ASSERT_TRUE(service->shareDir(dir(), true, true));
  EXPECT_EQ(3u, queued().size());

  // A pending file handed over again only fills the record.
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  EXPECT_TRUE(service->shareFile(dir("a.txt"), &record, false, false));
  EXPECT_TRUE(record.done);
  EXPECT_TRUE(record.fileId.isNull());
  EXPECT_EQ(3u, queued().size());

  // A changed modification time queues the file again; so does force.
  ASSERT_TRUE(setModificationTime(a, 1000000));
  EXPECT_FALSE(service->isFileShared(dir("a.txt"), id));
  ASSERT_TRUE(service->shareDir(dir(), true, true));
  EXPECT_EQ(4u, queued().size());
  EXPECT_TRUE(service->shareFile(dir("b.ogg"), nullptr, true, false));
  EXPECT_EQ(5u, queued().size());

  // A file of size 0 handed over directly is queued (the hashing task fails
  // it); a missing one, an empty path and waiting without a record are not.
  EXPECT_TRUE(service->shareFile(dir("empty.txt"), nullptr, false, false));
  EXPECT_FALSE(service->shareFile(dir("missing.txt"), nullptr, false, false));
  EXPECT_FALSE(service->shareFile(L"", nullptr, false, false));
  EXPECT_FALSE(service->shareFile(dir("b.ogg"), nullptr, true, true));
  EXPECT_FALSE(service->shareFile(dir("a") + wchar_t(0x12F) + L"txt", nullptr, true, false));
  EXPECT_EQ(6u, queued().size());
}

TEST_F(Shares, RecursionMarkersLinkLoopsAndMissingDirectories) {
  start(false);
  makeFile("top.txt", "1");
  makeFile("sub/inner.txt", "2");
  makeFile("sub/deeper/deep.txt", "3");
  makeFile("kept/secret.txt", "4");
  makeFile("kept/.kvdonotshare", "");
  makeFile("kept/below/more.txt", "5");
  // Links back up the tree: the walk must end.
  ASSERT_EQ(0, ::symlink(files.path().c_str(), (files.path() + "/sub/up").c_str()));
  ASSERT_EQ(0, ::symlink("..", (files.path() + "/sub/deeper/parent").c_str()));

  LogCapture log;
  ASSERT_TRUE(service->shareDir(dir(), false, true));
  EXPECT_EQ((std::vector<std::wstring>{dir("top.txt")}), queued()) << "no subdirectory without recursion";

  ASSERT_TRUE(service->shareDir(dir(), true, true));
  std::vector<std::wstring> all = queued();
  std::sort(all.begin(), all.end());
  EXPECT_EQ((std::vector<std::wstring>{dir("sub/deeper/deep.txt"), dir("sub/inner.txt"), dir("top.txt")}), all);
  EXPECT_TRUE(log.contains("TBXFileShareService: " + files.path() + "/kept is protected, will not be shared."));
  EXPECT_TRUE(log.contains("leads back to a directory being scanned"));
  EXPECT_EQ((std::vector<std::wstring>{dir()}), service->getSharedDirs()) << "subdirectories never enter the table";

  // A marked directory recorded as shared: true, nothing recorded.
  EXPECT_TRUE(service->shareDir(dir("kept"), true, true));
  EXPECT_EQ(1u, service->getSharedDirs().size());
  // A directory that does not exist: true, logged, not recorded.
  EXPECT_TRUE(service->shareDir(dir("nowhere"), true, true));
  EXPECT_TRUE(log.contains("TBXFileShareService: Error opening " + files.path() + "/nowhere, check your permissions."));
  EXPECT_EQ(1u, service->getSharedDirs().size());
  EXPECT_FALSE(service->shareDir(L"", true, true));
}

TEST_F(Shares, TheTableKeepsFlagsOrderAndDropsDirectoriesThatWent) {
  start(false);
  makeDirs("b");
  makeDirs("a");
  makeDirs("a/x");
  EXPECT_TRUE(service->asyncShareDir(dir("b"), true));
  EXPECT_TRUE(service->asyncShareDir(dir("a"), false));
  EXPECT_TRUE(service->asyncShareDir(dir("a/x"), true));
  EXPECT_FALSE(service->asyncShareDir(L"", true));
  EXPECT_EQ((std::vector<std::wstring>{dir("a"), dir("a/x"), dir("b")}), service->getSharedDirs());
  EXPECT_TRUE(queued().empty()) << "recorded, not scanned";

  // A recorded path keeps its flag; removed and recorded again, it changes.
  makeFile("a/x/f.txt", "f");
  makeFile("a/g/h.txt", "h");
  EXPECT_TRUE(service->asyncShareDir(dir("a"), true));
  service->rescanSharedDirs();
  EXPECT_EQ((std::vector<std::wstring>{dir("a/x/f.txt")}), queued()) << "a stays non-recursive";
  service->removeSharedDir(dir("a"));
  EXPECT_TRUE(service->asyncShareDir(dir("a"), true));
  service->rescanSharedDirs();
  EXPECT_EQ(2u, queued().size());

  // A recorded directory deleted from disk leaves the table at the rescan.
  ASSERT_EQ(0, ::rmdir((files.path() + "/b").c_str()));
  service->rescanSharedDirs();
  EXPECT_EQ((std::vector<std::wstring>{dir("a"), dir("a/x")}), service->getSharedDirs());
  service->clearSharedDirs();
  EXPECT_TRUE(service->getSharedDirs().empty());
}

TEST_F(Shares, ThePrivateDataDirectoryIsNeverSharedNorThroughALink) {
  start(false);
  makeFile("public.txt", "public");
  ASSERT_EQ(0, ::symlink(setup.dir().c_str(), (files.path() + "/private").c_str()));
  ASSERT_EQ(0, ::symlink(setup.file("secret.key").c_str(), (files.path() + "/key.txt").c_str()));
  ASSERT_EQ(0, ::symlink(setup.file("secret.key").c_str(), (files.path() + "/key.pem").c_str()));

  ASSERT_TRUE(service->shareDir(dir(), true, true));
  EXPECT_EQ((std::vector<std::wstring>{dir("public.txt")}), queued());
  EXPECT_FALSE(service->shareFile(dir("key.txt"), nullptr, true, false));
  EXPECT_FALSE(service->shareFile(W(setup.file("secret.key")), nullptr, true, false));
  EXPECT_TRUE(service->shareDir(W(setup.dir()), true, true)) << "protected by its marker";
  EXPECT_EQ(1u, queued().size());
  EXPECT_EQ(1u, service->shares().getSharedFiles().size());
  EXPECT_EQ(1u, service->getSharedDirs().size());
}

TEST_F(Shares, TheIndexIsUpdatedUnderTheLockAndTheQueueFedAfterReleasingIt) {
  start(false);
  const std::wstring path = W(makeFile("late.txt", "late"));
  // One request the size of the queue's high-water mark fills it.
  ASSERT_TRUE(service->getHelper().getCruncher()->queueRequest(
      std::wstring(ACEFileCruncher::kHighWaterMark / 4, L'x'), nullptr));
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  auto sharing = std::async(std::launch::async, [&] { return service->shareFile(path, &record, false, false); });

  // While the call waits for room, the entry is indexed and the lock is free.
  TBXOBJID id;
  ASSERT_TRUE(waitFor([&] { return service->shares().getSharedFiles().count(path) == 1; }));
  EXPECT_EQ(std::future_status::timeout, sharing.wait_for(std::chrono::milliseconds(0)));
  auto reading = std::async(std::launch::async, [&] { return service->isFileShared(path, id); });
  ASSERT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(reading.get());
  auto writing = std::async(std::launch::async, [&] { return service->asyncShareDir(dir(), true); });
  ASSERT_EQ(std::future_status::ready, writing.wait_for(std::chrono::seconds(30)));

  // Stopping the service releases the waiting caller, its record completed.
  node->shutdown();
  service->finish();
  ASSERT_EQ(std::future_status::ready, sharing.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(sharing.get());
  EXPECT_TRUE(record.done);
  EXPECT_TRUE(record.fileId.isNull());
}

TEST_F(Shares, HashedFilesGetTheirIdsAndAWaitingCallerItsRecord) {
  start(true);
  const std::string a = makeFile("a.txt", "alpha content");
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  ASSERT_TRUE(service->shareFile(W(a), &record, false, true));
  EXPECT_TRUE(record.done);
  const TBXOBJID id = tbxSha1Id(reinterpret_cast<const uint8_t*>("alpha content"), 13);
  EXPECT_EQ(id, record.fileId);
  EXPECT_EQ(id, TBXFileShareService::getFileUID(W(a)));

  TBXOBJID known;
  ASSERT_TRUE(service->isFileShared(W(a), known));
  EXPECT_TRUE(known.isNull()) << "until the maintenance pass";
  service->removeDeadShares();
  ASSERT_TRUE(service->isFileShared(W(a), known));
  EXPECT_EQ(id, known);
  EXPECT_EQ(W(a), service->getNameForSharedId(id));
  EXPECT_EQ(L"", service->getNameForSharedId(TBXOBJID::Null));

  LogCapture log;
  EXPECT_TRUE(TBXFileShareService::getFileUID(dir("missing.txt")).isNull());
  EXPECT_TRUE(log.contains("TBXFileShareService::getFileUID: "));
  EXPECT_TRUE(log.contains("(arg: " + files.path() + "/missing.txt, file not found?)."));
  EXPECT_TRUE(TBXFileShareService::getFileUID(dir()).isNull());
}

TEST_F(Shares, UnsharingADirectoryStopsServingItsFiles) {
  start(true);
  const std::string music = makeFile("music/song.ogg", "the song");
  makeFile("music/live/gig.ogg", "the gig");
  makeFile("other/copy.ogg", "the gig");
  makeFile("music/kept/keep.ogg", "kept");
  ASSERT_TRUE(service->shareDir(dir("music"), true, true));
  ASSERT_TRUE(service->shareDir(dir("other"), false, true));
  ASSERT_TRUE(service->shareDir(dir("music/kept"), true, true));
  settle();
  const TBXOBJID song = TBXFileShareService::getFileUID(W(music));
  const TBXOBJID gig = TBXFileShareService::getFileUID(dir("music/live/gig.ogg"));
  const TBXOBJID keep = TBXFileShareService::getFileUID(dir("music/kept/keep.ogg"));
  ASSERT_TRUE(store().isPresent(song));
  ASSERT_EQ(4u, service->shares().getSharedFiles().size());

  // Before: a block of the song is served.
  fileId = song;
  auto m = blockRequest(0, self(), idOfByte(0x44));
  bool isTarget = true;
  ASSERT_TRUE(service->handleMessage(*m, isTarget));
  EXPECT_NE(nullptr, m->getChunk("TBXFileShareDataBlockChunk"));

  service->removeSharedDir(dir("music"));
  EXPECT_EQ((std::vector<std::wstring>{dir("music/kept"), dir("other")}), service->getSharedDirs());
  const auto index = service->shares().getSharedFiles();
  EXPECT_EQ(2u, index.size());
  EXPECT_EQ(1u, index.count(dir("other/copy.ogg")));
  EXPECT_EQ(1u, index.count(dir("music/kept/keep.ogg"))) << "still covered by its own entry";
  EXPECT_FALSE(store().isPresent(song));
  EXPECT_TRUE(store().isPresent(keep));
  // The same content shared from elsewhere is served from there now.
  TBXDirectoryObjectPtr held = store().get(gig);
  auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
  ASSERT_NE(nullptr, summary);
  held.lock();
  EXPECT_EQ(dir("other/copy.ogg"), summary->getFullPath());
  held.unlock();

  m = blockRequest(0, self(), idOfByte(0x44));
  isTarget = true;
  service->handleMessage(*m, isTarget);
  EXPECT_EQ(nullptr, m->getChunk("TBXFileShareDataBlockChunk")) << "the song is no longer served";

  // The next scans leave it unshared.
  service->rescanSharedDirs();
  settle();
  EXPECT_FALSE(store().isPresent(song));
  EXPECT_EQ(0u, service->shares().getSharedFiles().count(W(music)));
}

TEST_F(Shares, AFileBeingHashedWhenItsDirectoryIsUnsharedStaysUnshared) {
  start(false);
  const std::string song = makeFile("music/song.ogg", "pending song");
  ASSERT_TRUE(service->shareDir(dir("music"), true, true));
  ASSERT_EQ(1u, queued().size());
  service->removeSharedDir(dir("music"));
  EXPECT_TRUE(service->shares().getSharedFiles().empty());
  // The hashing the scan asked for happens all the same.
  service->getHelper().getCruncher()->crunch(W(song), nullptr);
  const TBXOBJID id = TBXFileShareService::getFileUID(W(song));
  ASSERT_TRUE(store().isPresent(id));
  service->removeDeadShares();
  EXPECT_FALSE(store().isPresent(id));
  EXPECT_TRUE(service->shares().getSharedFiles().empty());

  // Shared again, the directory's files are indexed again.
  ASSERT_TRUE(service->asyncShareDir(dir("music"), true));
  service->getHelper().getCruncher()->crunch(W(song), nullptr);
  service->removeDeadShares();
  EXPECT_TRUE(store().isPresent(id));
  EXPECT_EQ(1u, service->shares().getSharedFiles().count(W(song)));
}

TEST_F(Shares, TheMaintenancePassRepairsAndDropsWhatIsDead) {
  start(true);
  const std::string a = makeFile("a.txt", "alpha");
  const std::string b = makeFile("b.txt", "beta");
  ASSERT_TRUE(service->shareDir(dir(), false, true));
  settle();
  const TBXOBJID idA = TBXFileShareService::getFileUID(W(a));
  const TBXOBJID idB = TBXFileShareService::getFileUID(W(b));
  ASSERT_EQ(2u, service->shares().getSharedFiles().size());

  auto fullPathOf = [&](const TBXOBJID& id) {
    TBXDirectoryObjectPtr held = store().get(id);
    held.lock();
    return dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get())->getFullPath();
  };
  auto setFullPath = [&](const TBXOBJID& id, const std::wstring& path) {
    TBXDirectoryObjectPtr held = store().get(id);
    held.lock();
    dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get())->setFullPath(path);
  };

  // Summaries that lost their paths, as after a restart: one the index knows
  // gets its path back, one it does not know is removed.
  shareFile(5000, 4096, 50);
  setFullPath(idA, L"");
  setFullPath(fileId, L"");
  LogCapture log;
  service->removeDeadShares();
  EXPECT_EQ(W(a), fullPathOf(idA));
  EXPECT_FALSE(store().isPresent(fileId));
  EXPECT_TRUE(log.contains("TBXFileShareService: No fullpath knwon and unknown ID in index => removing shared.bin"));

  // A file gone from disk loses its entry, and its summary turns invalid.
  ASSERT_EQ(0, ::unlink(b.c_str()));
  service->removeDeadShares();
  EXPECT_EQ(1u, service->shares().getSharedFiles().size());
  {
    TBXDirectoryObjectPtr held = store().get(idB);
    ASSERT_TRUE(held);
    held.lock();
    EXPECT_FALSE(held->isValid());
  }

  // Summaries of another node: kept with the current codec, removed with an
  // outdated one.
  shareFile(5000, 4096, 50);
  serveFrom(near(3));
  service->removeDeadShares();
  EXPECT_TRUE(store().isPresent(fileId));
  store().remove(fileId);
  shareFile(5000, 4096, 50, "FSCODEC1");
  serveFrom(near(3));
  service->removeDeadShares();
  EXPECT_FALSE(store().isPresent(fileId));
  EXPECT_TRUE(log.contains("TBXFileShareService: Recrunching shared.bin => had an old codec"));
}

}  // namespace
