// The hashing task on a running node with its file-sharing service: the
// summary it publishes, versions, refusals (each releasing its caller),
// the factory class and bare names, metadata plug-ins (order, a throwing
// one, a non-extracter), torrent files, and requests through the thread,
// including those dropped at shutdown.
#include "FileShare/cruncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "FileShare/filesummary.h"
#include "FileShare/metaextracter.h"
#include "objectstore.h"
#include "sha1id.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "tamberixnode.h"
#include "utilobjects.h"
#include "wtext.h"

// Test plug-ins, registered in the process-wide object directory while a
// test wants them.
class TBXTestTextExtracter : public TBXMetadataExtracter {
  // Records each call's path, extension and whether a content stream came, and returns the preset
  // text. Tests can then see what the cruncher passed to plug-ins and what it joined into the
  // metadata.
  POM_DECLARE(TBXTestTextExtracter)
  std::wstring extractMetadata(const std::wstring& path, std::istream* content,
                               const std::wstring& extension) override {
    paths.push_back(path);
    extensions.push_back(extension);
    hadContent = content != nullptr;
    return text;
  }
  std::wstring text;
  std::vector<std::wstring> paths;
  std::vector<std::wstring> extensions;
  bool hadContent = false;
};
// POM_IMPLEMENT places the class under the plug-in path. The objects the tests create take part
// only while a Registered gives them a short name.
POM_IMPLEMENT(TBXTestTextExtracter, "/tamberix/plugins/metaextracters", new)

class TBXTestThrowingExtracter : public TBXMetadataExtracter {
  POM_DECLARE(TBXTestThrowingExtracter)
  std::wstring extractMetadata(const std::wstring&, std::istream*, const std::wstring&) override {
    // Lets a test check that a failing plug-in is logged with its message and that later plug-ins
    // still run.
    throw std::runtime_error("tag reader broke");
  }
};
POM_IMPLEMENT(TBXTestThrowingExtracter, "/tamberix/plugins/metaextracters", new)

// Reads the first four bytes of what it is given.
class TBXTestHeadExtracter : public TBXMetadataExtracter {
  POM_DECLARE(TBXTestHeadExtracter)
  std::wstring extractMetadata(const std::wstring&, std::istream* content, const std::wstring&) override {
    // Without a stream it still answers, with an empty tag.
    if (!content) return L"<head/>";
    char head[4] = {};
    content->read(head, 4);
    // gcount gives the bytes actually read, so a file shorter than four bytes yields only what it
    // has; "ID3 and the rest" gives "ID3 ".
    return L"<head>" + cast_xstring(std::string(head, size_t(content->gcount()))) + L"</head>";
  }
};
POM_IMPLEMENT(TBXTestHeadExtracter, "/tamberix/plugins/metaextracters", new)

// Registered where plug-ins go without being one.
class TBXTestNotAnExtracter : public pomCoreObject {
  // Derives from pomCoreObject, not TBXMetadataExtracter, so the cruncher must tell it apart from
  // real plug-ins; the test expects only a warning.
  POM_DECLARE(TBXTestNotAnExtracter)
};
POM_IMPLEMENT(TBXTestNotAnExtracter, "/tamberix/plugins/metaextracters", new)

namespace {

using namespace tbxtest;
using Result = TBXFileShareService::TBXFSShareFileResult;

constexpr uint64_t kPiece = TBXFileHash::kPieceSize;

// Sets the object's short name for the scope and clears it in the destructor, so a plug-in's
// registration ends with the test even when an assertion returns early.
class Registered {
 public:
  Registered(pomCoreObject& object, const std::string& name) : object_(object) { object_.pomSetShortName(name); }
  ~Registered() { object_.pomSetShortName(""); }

 private:
  pomCoreObject& object_;
};

// The same seed always gives the same bytes; tests use distinct seeds where contents must differ.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A scratch directory whose path holds no ".", so that a file name alone
// decides whether a path has an extension.
class PlainDir {
 public:
  // mkdtemp replaces the XXXXXX and creates the directory. The destructor removes the whole tree
  // and ignores any error.
  PlainDir() {
    std::string tmpl = "/tmp/tbxcrunchXXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~PlainDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so the tree is removed only once.
  PlainDir(const PlainDir&) = delete;
  PlainDir& operator=(const PlainDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Cruncher : public FileShareFixture {
 protected:
  // The delay must be set before startService starts the thread. With 3600 seconds, queued
  // requests wait, and the tests call crunch directly on their own thread.
  void SetUp() override {
    FileShareFixture::SetUp();
    // The thread stays in its start delay unless a test wants it.
    timings.crunchStartDelaySeconds = startDelay;
    startService();
  }

  ACEFileCruncher& cruncher() { return *service->getHelper().getCruncher(); }

  // A file in the shared directory (outside the node's private one).
  std::wstring put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = shared.file(name);
    writeFile(path, bytes);
    return cast_xstring(path);
  }

  // The stored summary with that id, held; empty when none.
  TBXDirectoryObjectPtr stored(const TBXOBJID& id) { return store().get(id); }
  // The reference dynamic_cast throws std::bad_cast if the stored object is another class, which
  // fails the test.
  static TBXFileSummaryDirectoryObject& summary(const TBXDirectoryObjectPtr& p) {
    return dynamic_cast<TBXFileSummaryDirectoryObject&>(*p.get());
  }

  // RunningCruncher sets 0 in its constructor, before SetUp reads the value.
  uint32_t startDelay = 3600;
  PlainDir shared;
};

TEST_F(Cruncher, PublishesASignedSummaryWithChecksumsAndCodecState) {
  const auto content = randomBytes(2 * kPiece + 5, 1);
  const std::wstring path = put("Song.Mp3", content);
  Result record(ACEFileCruncher::kDefaultFactory, false, false);
  cruncher().crunch(path, &record);

  ASSERT_TRUE(record.done);
  // The file id is the SHA-1 id of the whole content.
  const TBXOBJID id = tbxSha1Id(content.data(), content.size());
  EXPECT_EQ(record.fileId, id);
  EXPECT_EQ(record.path, path);
  EXPECT_EQ(record.metadata, L"");
  EXPECT_FALSE(cruncher().working());
  EXPECT_EQ(cruncher().getLastCrunchedName(), L"Song.Mp3");

  auto held = stored(id);
  ASSERT_TRUE(held);
  auto& s = summary(held);
  EXPECT_EQ(s.getName(), L"Song.Mp3");
  EXPECT_EQ(s.getFullPath(), path);
  EXPECT_EQ(s.getSize(), content.size());
  EXPECT_EQ(s.getServerId(), self());
  EXPECT_FALSE(s.getRepublish());
  EXPECT_EQ(s.getCodecID(), "FSCODEC2");
  // One CRC word per piece, with the last piece shorter: 2*kPiece+5 bytes give three words, the
  // third computed over 5 bytes.
  std::vector<uint32_t> crcs;
  for (uint64_t at = 0; at < content.size(); at += kPiece)
    crcs.push_back(TBXLDPCFileShareCodec::crcWord(content.data() + at, std::min(kPiece, content.size() - at)));
  EXPECT_EQ(s.getCRCs(), crcs);
  // The stored state must equal what a fresh codec saves after being set up with the file's size
  // and these two values.
  TBXLDPCFileShareCodec codec;
  codec.setValues(content.size(), 262144, 50);
  std::ostringstream state;
  ASSERT_TRUE(codec.saveState(state));
  EXPECT_EQ(s.getCodecState(), state.str());
  // Signed by this node: a peer would take it.
  EXPECT_NO_THROW(s.validate());
}

TEST_F(Cruncher, HashingTheSameFileAgainRaisesTheVersionAndNewContentIsANewFile) {
  const std::wstring path = put("a.bin", randomBytes(1000, 2));
  Result first(ACEFileCruncher::kDefaultFactory, true, false), second(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &first);
  // Crunching unchanged content again keeps the id and raises the stored version by one.
  const uint64_t version = summary(stored(first.fileId)).getVersion();
  cruncher().crunch(path, &second);
  ASSERT_EQ(second.fileId, first.fileId);
  EXPECT_EQ(summary(stored(first.fileId)).getVersion(), version + 1);

  // Changed content has another id: a summary of its own, at the first version.
  put("a.bin", randomBytes(1000, 3));
  Result changed(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &changed);
  ASSERT_NE(changed.fileId, TBXOBJID::Null);
  ASSERT_NE(changed.fileId, first.fileId);
  // The summary for the new id starts at the version the first file started at.
  EXPECT_EQ(summary(stored(changed.fileId)).getVersion(), version);
}

TEST_F(Cruncher, BuildHashTreeAppendsAndSetsTheIdOnlyForAWholeFile) {
  const auto content = randomBytes(kPiece + 3, 11);
  const TBXOBJID before = tbxSha1Id(std::string("before"));
  TBXOBJID id = before;
  uint64_t size = 99;
  std::vector<uint32_t> crcs{7};
  // For a missing file it returns false, leaves the id alone, sets the size to 0 and leaves the
  // CRC list untouched.
  EXPECT_FALSE(cruncher().buildHashTree(cast_xstring(shared.file("missing")), id, size, crcs));
  EXPECT_EQ(id, before);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(crcs, std::vector<uint32_t>{7});

  // Success appends to the list passed in: the 7 stays first, and kPiece+3 bytes add two words,
  // the last computed over 3 bytes.
  ASSERT_TRUE(cruncher().buildHashTree(put("whole.bin", content), id, size, crcs));
  EXPECT_EQ(id, tbxSha1Id(content.data(), content.size()));
  EXPECT_EQ(size, content.size());
  ASSERT_EQ(crcs.size(), 3u);
  EXPECT_EQ(crcs[0], 7u);
  EXPECT_EQ(crcs[2], TBXLDPCFileShareCodec::crcWord(content.data() + kPiece, 3));
}

TEST_F(Cruncher, RefusedFilesCompleteTheRecordWithANullIdAndPublishNothing) {
  const std::string secret = setup.file("secret.key");
  // A link to the node's key file and a link to its setup directory, so a path through data/
  // reaches the key by way of a linked directory.
  ASSERT_EQ(::symlink(secret.c_str(), shared.file("innocent.txt").c_str()), 0);
  ASSERT_EQ(::symlink(setup.dir().c_str(), shared.file("data").c_str()), 0);
  // The expected log text groups the cases: read or content errors, paths that lead outside the
  // shared directory, and files holding a key, whether wrapped in a PEM block or as the raw file.
  const struct {
    std::wstring path;
    const char* log;
  } cases[] = {
      {put("empty.txt", {}), "ACEFileCruncher: Error during crunching of"},
      {cast_xstring(shared.file("missing.txt")), "ACEFileCruncher: Error during crunching of"},
      {put("eicar.com", bytesOf("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")),
       "ACEFileCruncher: Error during crunching of"},
      {put("eicar2.com", bytesOf("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n")),
       "ACEFileCruncher: Error during crunching of"},
      {cast_xstring(shared.file("bad")) + L"\u012Fname", "ACEFileCruncher: Error during crunching of"},
      {cast_xstring(secret), "ACEFileCruncher: Crunch ignored."},
      {cast_xstring(shared.file("innocent.txt")), "ACEFileCruncher: Crunch ignored."},
      {cast_xstring(shared.file("data/secret.key")), "ACEFileCruncher: Crunch ignored."},
      // Keys left in a shared folder: a CA's key beside its certificate, a
      // copy of a node's key file.
      {put("rootca.key", bytesOf(pemBlock("PRIVATE KEY", readFile(secret)))),
       "holds a private key in the clear, not shared;"},
      {put("backup.key", readFile(secret)), "holds a private key in the clear, not shared;"},
  };
  // No refusal may add an object to the store.
  const uint32_t objects = store().getNbrObjects();
  for (const auto& c : cases) {
    SCOPED_TRACE(tbxNarrow(c.path));
    LogCapture log;
    Result record(ACEFileCruncher::kDefaultFactory, true, false);
    cruncher().crunch(c.path, &record);
    // Each refusal still completes the record and keeps its path, so a caller waiting on it is
    // released.
    EXPECT_TRUE(record.done);
    EXPECT_EQ(record.fileId, TBXOBJID::Null);
    EXPECT_EQ(record.path, c.path);
    EXPECT_EQ(record.metadata, L"");
    EXPECT_TRUE(log.contains(c.log));
    EXPECT_EQ(store().getNbrObjects(), objects);
  }
  // No crunch in the loop succeeded, so the last-crunched name stays empty.
  EXPECT_EQ(cruncher().getLastCrunchedName(), L"");
}

// A shared file overwritten with a key is refused, and its earlier summary,
// whose blocks would now be read from the key, leaves the store.
TEST_F(Cruncher, AFileThatNowHoldsAKeyLosesItsEarlierSummary) {
  const std::wstring path = put("notes.txt", bytesOf("meeting notes"));
  Result note(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &note);
  ASSERT_FALSE(note.fileId.isNull());
  ASSERT_TRUE(store().isPresent(note.fileId));
  // Same path, new content: the refusal must also remove the summary stored for the old content.
  put("notes.txt", bytesOf(pemBlock("PRIVATE KEY", readFile(setup.file("secret.key")))));
  LogCapture log;
  Result key(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &key);
  EXPECT_EQ(key.fileId, TBXOBJID::Null);
  EXPECT_TRUE(log.contains("holds a private key in the clear, not shared;"));
  EXPECT_FALSE(store().isPresent(note.fileId));
}

TEST_F(Cruncher, TheFactoryMustMakeAFileSummaryAndBareNamesSkipMetadata) {
  const std::wstring path = put("clip.ogg", randomBytes(500, 4));
  const TBXOBJID id = tbxSha1Id(readFile(tbxNarrow(path)).data(), 500);
  // An unknown class, a class that is not a file summary, and a plug-in class all fail with the
  // same error, and nothing is stored.
  for (const char* factory : {"NoSuchClass", "TBXTorrentDirectoryObject", "TBXTestTextExtracter"}) {
    SCOPED_TRACE(factory);
    LogCapture log;
    Result record(factory, true, false);
    cruncher().crunch(path, &record);
    EXPECT_TRUE(record.done);
    EXPECT_EQ(record.fileId, TBXOBJID::Null);
    EXPECT_TRUE(log.has(LM_ERROR, "ACEFileCruncher: codec/setup exception Wrong class name for shareFile() factory."));
    EXPECT_FALSE(store().isPresent(id));
  }

  TBXTestTextExtracter plugin;
  plugin.text = L"<x>1</x>";
  Registered on(plugin, "text");
  // With the last flag set, the registered plug-in is not called and no metadata is stored.
  Result bare(ACEFileCruncher::kDefaultFactory, true, true);
  cruncher().crunch(path, &bare);
  ASSERT_EQ(bare.fileId, id);
  EXPECT_EQ(bare.metadata, L"");
  EXPECT_TRUE(plugin.paths.empty());
  EXPECT_EQ(summary(stored(id)).getName(), L"clip.ogg");
  EXPECT_EQ(summary(stored(id)).getMetaData(), L"");
  // A bare-name crunch leaves the last-crunched name empty.
  EXPECT_EQ(cruncher().getLastCrunchedName(), L"");
}

TEST_F(Cruncher, PlugInsRunInOrderAThrowingOneIsLoggedAndSkipped) {
  TBXTestTextExtracter first, last;
  first.text = L"<a>1</a>";
  last.text = L"<b>2</b>";
  TBXTestThrowingExtracter thrower;
  TBXTestHeadExtracter head;
  TBXTestNotAnExtracter stranger;
  // Registration order is the order of the joined metadata; the thrower and the stranger add
  // nothing to it.
  Registered r1(first, "first"), r2(thrower, "thrower"), r3(stranger, "stranger"), r4(head, "head"),
      r5(last, "last");

  const std::wstring path = put("Clip.MP3", bytesOf("ID3 and the rest"));
  LogCapture log;
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &record);
  ASSERT_NE(record.fileId, TBXOBJID::Null);
  // The head plug-in read "ID3 " from the content stream it was given.
  EXPECT_EQ(record.metadata, L"<a>1</a><head>ID3 </head><b>2</b>");
  EXPECT_EQ(summary(stored(record.fileId)).getMetaData(), record.metadata);
  // The extension reaches the plug-in lower-cased and without its dot: "Clip.MP3" gives "mp3".
  EXPECT_EQ(first.extensions, std::vector<std::wstring>{L"mp3"});
  EXPECT_EQ(first.paths, std::vector<std::wstring>{path});
  EXPECT_TRUE(first.hadContent);
  EXPECT_EQ(log.count(LM_ERROR, "plug-in TBXTestThrowingExtracter failed on"), 1u);
  EXPECT_TRUE(log.contains("tag reader broke"));
  EXPECT_EQ(log.count(LM_WARNING, "TBXTestNotAnExtracter registered as a plug-in is no extracter"), 1u);

  // No "." at all: no plug-in is asked. A "." only in a directory name: the
  // plug-ins get everything after it.
  ASSERT_EQ(::mkdir(shared.file("v1.D").c_str(), 0700), 0);
  Result plain(ACEFileCruncher::kDefaultFactory, true, false), inDir(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(put("README", bytesOf("plain")), &plain);
  EXPECT_EQ(plain.metadata, L"");
  // Still one call, so no plug-in saw README.
  EXPECT_EQ(first.paths.size(), 1u);
  cruncher().crunch(put("v1.D/Notes", bytesOf("notes")), &inDir);
  // Everything after the '.' is lower-cased and passed on, '/' included: "v1.D/Notes" gives
  // "d/notes".
  EXPECT_EQ(first.extensions.back(), L"d/notes");
}

TEST_F(Cruncher, TorrentFilesAlsoBecomeTorrentObjectsAndBrokenOnesAreStillShared) {
  // The torrent object is expected under the SHA-1 id of exactly these info bytes.
  const std::string info = "d6:lengthi5e4:name7:a.movie12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
  const std::wstring path = put("Film.TORRENT", bytesOf("d4:info" + info + "e"));
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  cruncher().crunch(path, &record);
  ASSERT_NE(record.fileId, TBXOBJID::Null);
  EXPECT_TRUE(store().isPresent(record.fileId));
  auto torrent = store().get(tbxSha1Id(info));
  ASSERT_TRUE(torrent);
  auto& t = dynamic_cast<TBXTorrentDirectoryObject&>(*torrent.get());
  EXPECT_EQ(t.torrentName(), L"a.movie");
  EXPECT_TRUE(t.getRepublish());

  LogCapture log;
  const uint32_t objects = store().getNbrObjects();
  Result broken(ACEFileCruncher::kDefaultFactory, true, false);
  // Here info is an integer, not a dictionary. No torrent object is made, but the file is still
  // shared, so the store gains exactly one object.
  const std::wstring bad = put("bad.torrent", bytesOf("d4:infoi5ee"));
  cruncher().crunch(bad, &broken);
  EXPECT_NE(broken.fileId, TBXOBJID::Null);
  EXPECT_TRUE(log.contains("ACEFileCruncher: unable to create torrent from " + tbxNarrow(bad) + " ("));
  EXPECT_EQ(store().getNbrObjects(), objects + 1);
}

TEST_F(Cruncher, RequestsQueuedBeforeShutdownReleaseTheirCallers) {
  Result a(ACEFileCruncher::kDefaultFactory, true, false), b(ACEFileCruncher::kDefaultFactory, true, false);
  ASSERT_TRUE(cruncher().queueRequest(put("one.bin", randomBytes(10, 5)), &a));
  ASSERT_TRUE(cruncher().queueRequest(put("two.bin", randomBytes(10, 6)), &b));
  EXPECT_TRUE(cruncher().working());
  // With the thread held in its start delay, the queued requests are answered only as endTasks
  // drops them: each is completed with a null id and keeps its path.
  service->getHelper().endTasks();
  EXPECT_TRUE(a.done && b.done);
  EXPECT_EQ(a.fileId, TBXOBJID::Null);
  EXPECT_EQ(b.path, cast_xstring(shared.file("two.bin")));
}

class RunningCruncher : public Cruncher {
 protected:
  // Runs before SetUp, so the thread starts without delay.
  RunningCruncher() { startDelay = 0; }
};

TEST_F(RunningCruncher, TheThreadHashesQueuedFilesAndReleasesRefusedOnes) {
  const auto content = randomBytes(kPiece + 1, 7);
  Result ok(ACEFileCruncher::kDefaultFactory, true, false), refused(ACEFileCruncher::kDefaultFactory, true, false);
  ASSERT_TRUE(cruncher().queueRequest(put("song.flac", content), &ok));
  // The node's own key file, outside the shared directory, is refused, yet its record still
  // completes.
  ASSERT_TRUE(cruncher().queueRequest(cast_xstring(setup.file("secret.key")), &refused));
  ASSERT_TRUE(ok.waitDone(std::chrono::seconds(60)));
  ASSERT_TRUE(refused.waitDone(std::chrono::seconds(60)));
  EXPECT_EQ(ok.fileId, tbxSha1Id(content.data(), content.size()));
  EXPECT_EQ(refused.fileId, TBXOBJID::Null);

  // Without a record the task's own one is used and the file still shared.
  const auto other = randomBytes(300, 8);
  // With a null record the only sign of success is the summary in the store, so the test polls for
  // it.
  ASSERT_TRUE(cruncher().queueRequest(put("other.bin", other), nullptr));
  const TBXOBJID otherId = tbxSha1Id(other.data(), other.size());
  EXPECT_TRUE(waitFor([&] { return store().isPresent(otherId) && !cruncher().working(); }));
  EXPECT_EQ(cruncher().getLastCrunchedName(), L"other.bin");
}

// Key checks wake the thread themselves and run before any request; one
// that finds a key takes the file's summary out of the store.
TEST_F(RunningCruncher, KeyChecksWakeTheThreadAndUnpublishAKey) {
  const std::wstring path = put("notes.txt", bytesOf("meeting notes"));
  Result note(ACEFileCruncher::kDefaultFactory, true, false);
  ASSERT_TRUE(cruncher().queueRequest(path, &note));
  ASSERT_TRUE(note.waitDone(std::chrono::seconds(60)));
  ASSERT_TRUE(store().isPresent(note.fileId));
  put("notes.txt", bytesOf(pemBlock("PRIVATE KEY", readFile(setup.file("secret.key")))));
  LogCapture log;
  // Takes pairs of path and file id. No record is involved, so the test polls the store and the
  // log.
  cruncher().queueKeyChecks({{path, note.fileId}});
  EXPECT_TRUE(waitFor([&] { return !store().isPresent(note.fileId); }));
  EXPECT_TRUE(log.waitFor("holds a private key in the clear, not shared;"));
  // No crunching line: the key check did not hash the file.
  EXPECT_FALSE(log.contains("crunching")) << "checked, not hashed";
}

TEST(CrunchRequest, RoundTripsAndRefusesMalformedBytes) {
  Result record(ACEFileCruncher::kDefaultFactory, true, false);
  // Non-ASCII characters, one of them beyond 16 bits, in a 12-character path.
  const TBXFSCrunchRequest request{L"/m\u00FCsic/\U0001F600.ogg", &record};
  std::vector<uint8_t> bytes(request.size());
  request.writeTo(bytes.data());
  // Four bytes per wide character, one separator byte, then the pointer: with 8-byte pointers, 12
  // characters give 48 + 1 + 8 = 57 bytes.
  ASSERT_EQ(bytes.size(), request.path.size() * 4 + 1 + sizeof(uintptr_t));
  TBXFSCrunchRequest back;
  ASSERT_TRUE(TBXFSCrunchRequest::readFrom(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.path, request.path);
  EXPECT_EQ(back.result, &record);

  // Too short to hold even the separator and the pointer.
  EXPECT_FALSE(TBXFSCrunchRequest::readFrom(bytes.data(), 1 + sizeof(uintptr_t) - 1, back));
  // One byte short breaks the layout, so the buffer is refused.
  EXPECT_FALSE(TBXFSCrunchRequest::readFrom(bytes.data(), bytes.size() - 1, back));
  bytes[request.path.size() * 4] = 1;  // no separator where it belongs
  EXPECT_FALSE(TBXFSCrunchRequest::readFrom(bytes.data(), bytes.size(), back));
}

}  // namespace
