// The file-sharing state files: their bytes against an independent Python
// "struct" encoding, what readers keep of damaged files, crash-safe saving,
// and shared directories, index entries and retrying downloads surviving a
// restart of the node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fssink.h"
#include "FileShare/fsstatefile.h"
#include "datastore.h"
#include "fileutil.h"
#include "support/fsservice.h"
#include "support/storeobjects.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;
namespace st = tbxfsstate;

std::string hexOf(const std::string& bytes) {
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TBXOBJID counting() {
  uint8_t raw[20];
  for (int i = 0; i < 20; ++i) raw[i] = uint8_t(i);
  return TBXOBJID(raw);
}

// The three samples, packed by Python's struct module: one line of
// lower-case hex per file.
std::vector<std::string> pythonSamples() {
  const std::string script = R"(
import struct
def text(s):
    return struct.pack('<I', 4 * len(s)) + b''.join(struct.pack('<I', ord(c)) for c in s)
dirs = text('/data/music') + struct.pack('<B', 1) + text('/x\u00e9') + struct.pack('<B', 0)
files = struct.pack('<I', 2) + text('/a') + bytes(range(20)) + struct.pack('<I', 1234567890)
dl = struct.pack('<I', 0) + bytes(range(20)) + struct.pack('<II', 60, 600) + text('/dl/a.iso')
for b in (dirs, files, dl):
    print(b.hex(' '))
)";
  const CommandResult run = runCommand(tbxtest::python() + " -", script);
  EXPECT_EQ(0, run.status);
  std::vector<std::string> lines;
  std::string line;
  for (char c : run.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

TEST(StateFileRecords, BytesMatchAnIndependentEncoding) {
  const std::vector<std::string> expected = pythonSamples();
  ASSERT_EQ(3u, expected.size());
  const std::string dirs = st::encodeSharedDirs({{L"/data/music", true}, {L"/x\u00e9", false}});
  const std::string files = st::encodeSharedFiles({{L"/a", counting(), 1234567890}});
  const std::string downloads = st::encodeDownloads({{counting(), 60, 600, L"/dl/a.iso"}});
  EXPECT_EQ(expected[0], hexOf(dirs));
  EXPECT_EQ(expected[1], hexOf(files));
  EXPECT_EQ(expected[2], hexOf(downloads));
  EXPECT_EQ(49u + 17u, dirs.size()) << "49 bytes for /data/music";
  EXPECT_EQ(4u + 36u, files.size()) << "36 bytes for /a";
  EXPECT_EQ(4u + 32u + 36u, downloads.size());
}

TEST(StateFileRecords, ReadersKeepWholeRecordsAndRefuseWhatCannotBe) {
  const std::string files = st::encodeSharedFiles({{L"/one", counting(), 1}, {L"/two", counting(), 2}});
  std::vector<TBXSharedFileRecord> out;
  auto decodeFiles = [&](const std::string& bytes) {
    return st::decodeSharedFiles(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  };
  ASSERT_TRUE(decodeFiles(files));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(L"/two", out[1].path);
  EXPECT_EQ(2u, out[1].fileTime);

  // Cut anywhere inside the last record: the first stays, alone.
  for (size_t cut = 1; cut < 44; ++cut) {
    ASSERT_TRUE(decodeFiles(files.substr(0, files.size() - cut))) << cut;
    ASSERT_EQ(1u, out.size()) << cut;
    EXPECT_EQ(L"/one", out[0].path);
  }
  // A length beyond the rest of the file is refused, whatever it claims.
  std::string huge = files;
  huge[4 + 44] = '\xF0';
  huge[4 + 44 + 3] = '\x7F';
  ASSERT_TRUE(decodeFiles(huge));
  EXPECT_EQ(1u, out.size());
  // A length that is not a multiple of 4 keeps its whole characters.
  std::string odd = st::encodeSharedFiles({});
  odd += std::string("\x09\0\0\0", 4) + std::string("/\0\0\0b\0\0\0", 8) + "Z";
  odd += std::string(reinterpret_cast<const char*>(counting().data()), 20) + std::string("\x07\0\0\0", 4);
  ASSERT_TRUE(decodeFiles(odd));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(L"/b", out[0].path);
  EXPECT_EQ(7u, out[0].fileTime);
  // Another version, or nothing at all: no record.
  std::string version1 = files;
  version1[0] = 1;
  EXPECT_FALSE(decodeFiles(version1));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(decodeFiles(""));

  // Shared directories: an empty path is dropped and reading goes on.
  const std::string dirs = st::encodeSharedDirs({{L"/a", true}, {L"", true}, {L"/b", false}});
  auto dirsOut = st::decodeSharedDirs(reinterpret_cast<const uint8_t*>(dirs.data()), dirs.size());
  ASSERT_EQ(2u, dirsOut.size());
  EXPECT_TRUE(dirsOut[0].recursive);
  EXPECT_FALSE(dirsOut[1].recursive);
  std::string flag7 = st::encodeSharedDirs({{L"/a", false}});
  flag7.back() = 7;
  EXPECT_TRUE(st::decodeSharedDirs(reinterpret_cast<const uint8_t*>(flag7.data()), flag7.size())[0].recursive);

  // Downloads: a name cut short drops its record only; a name ends at NUL.
  const std::string dl = st::encodeDownloads({{counting(), 1, 2, L"/dl/a.iso"}, {counting(), 3, 4, L"/dl/b.iso"}});
  std::vector<TBXPersistedDownloadRecord> downloads;
  ASSERT_TRUE(st::decodeDownloads(reinterpret_cast<const uint8_t*>(dl.data()), dl.size() - 6, downloads));
  ASSERT_EQ(1u, downloads.size());
  EXPECT_EQ(L"/dl/a.iso", downloads[0].finalName);
  const std::string nul = st::encodeDownloads({{counting(), 1, 2, std::wstring(L"/dl/c\0junk", 10)}});
  ASSERT_TRUE(st::decodeDownloads(reinterpret_cast<const uint8_t*>(nul.data()), nul.size(), downloads));
  EXPECT_EQ(L"/dl/c", downloads.at(0).finalName);
  std::string other = dl;
  other[0] = 1;
  EXPECT_FALSE(st::decodeDownloads(reinterpret_cast<const uint8_t*>(other.data()), other.size(), downloads));
}

class StateFiles : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
  }
  std::string path(const char* name) const { return setup.file(name); }
  std::string contentOf(const char* name) const {
    const auto bytes = readFile(path(name));
    return std::string(bytes.begin(), bytes.end());
  }
  bool exists(const std::string& file) const { return ::access(file.c_str(), F_OK) == 0; }
  void restart() {
    restartNode();
    startService();
  }

  TempDir files;
};

TEST_F(StateFiles, AnEmptyStateIsOneEmptyFileAndTwoVersionWords) {
  ASSERT_TRUE(service->saveState());
  EXPECT_EQ("", contentOf(st::kSharedDirsFile));
  EXPECT_EQ(std::string("\x02\0\0\0", 4), contentOf(st::kSharedFilesFile));
  EXPECT_EQ(std::string("\0\0\0\0", 4), contentOf(st::kDownloadsFile));
  for (const char* name : {st::kSharedDirsFile, st::kSharedFilesFile, st::kDownloadsFile})
    EXPECT_FALSE(exists(path(name) + ".tmp")) << name;
}

TEST_F(StateFiles, SharedDirectoriesAndCompleteEntriesSurviveARestart) {
  timings.crunchStartDelaySeconds = 0;
  restart();
  const std::string a = files.file("a.txt");
  writeFile(a, bytesOf("alpha"));
  ASSERT_TRUE(service->shareDir(cast_xstring(files.path()), false, true));
  ASSERT_TRUE(waitFor([&] { return !service->getHelper().crunchWorking(); }));
  service->removeDeadShares();
  ASSERT_TRUE(service->asyncShareDir(L"/data/music", true));
  ASSERT_TRUE(service->saveState());
  // A pending entry: its hashing has not finished, so it is not written.
  timings.crunchStartDelaySeconds = 3600;
  restart();
  ASSERT_TRUE(service->loadState());
  const std::string b = files.file("b.txt");
  writeFile(b, bytesOf("beta"));
  ASSERT_TRUE(service->shareFile(cast_xstring(b), nullptr, false, false));
  ASSERT_EQ(2u, service->shares().getSharedFiles().size());
  ASSERT_TRUE(service->saveState());

  restart();
  ASSERT_TRUE(service->loadState());
  EXPECT_EQ((std::vector<std::wstring>{L"/data/music", cast_xstring(files.path())}), service->getSharedDirs());
  const auto index = service->shares().getSharedFiles();
  ASSERT_EQ(1u, index.size()) << "only the complete entry";
  TBXOBJID id;
  EXPECT_TRUE(service->isFileShared(cast_xstring(a), id));
  EXPECT_EQ(TBXFileShareService::getFileUID(cast_xstring(a)), id);
  // Loading again over what is there keeps the first record of a path.
  ASSERT_TRUE(service->loadState());
  EXPECT_EQ(1u, service->shares().getSharedFiles().size());
}

// A node killed after a save: the index it saved names only files whose
// summaries are on disk too, so a restart does not hash them again.
TEST_F(StateFiles, AnIndexSavedBeforeACrashKeepsItsHashedFiles) {
  timings.crunchStartDelaySeconds = 0;
  restart();
  const std::string a = files.file("a.txt");
  writeFile(a, bytesOf("alpha"));
  ASSERT_TRUE(service->shareDir(cast_xstring(files.path()), false, true));
  ASSERT_TRUE(waitFor([&] { return !service->getHelper().crunchWorking(); }));
  service->removeDeadShares();
  TBXOBJID id;
  ASSERT_TRUE(service->isFileShared(cast_xstring(a), id));
  ASSERT_TRUE(service->saveState());

  // What the disk holds now is what a kill -9 would leave; the shutdown
  // below writes the datastore once more, so that is put back afterwards.
  const std::string datastore = path(TBX_DATASTORE_FILE);
  const bool onDisk = exists(datastore);
  const std::vector<uint8_t> atCrash = onDisk ? readFile(datastore) : std::vector<uint8_t>();
  timings.crunchStartDelaySeconds = 3600;
  stopAll();
  ::unlink((datastore + ".tmp").c_str());
  if (onDisk) {
    writeFile(datastore, atCrash);
  } else {
    ::unlink(datastore.c_str());
  }
  startNode(true);
  startService();
  ASSERT_TRUE(service->loadState());
  service->removeDeadShares();
  TBXOBJID after;
  EXPECT_TRUE(service->isFileShared(cast_xstring(a), after)) << "dropped, to be hashed again";
  EXPECT_EQ(id, after);
}

// A key put into an indexed file with its old modification time, or a key
// file indexed before keys were refused: no hashing sees the file again, so
// each entry restored from the state file is read once for a key, without
// being hashed, and one holding a key leaves the store and then the index.
TEST_F(StateFiles, RestoredEntriesHoldingAKeyAreForgottenOnceChecked) {
  timings.crunchStartDelaySeconds = 0;
  restart();
  const time_t indexedAt = 1600000000;
  const std::string notes = files.file("notes.txt"), plain = files.file("plain.txt");
  writeFile(notes, bytesOf("meeting notes"));
  writeFile(plain, bytesOf("-----BEGIN PRIVATE KEY----- is how a key file starts\n"));
  for (const std::string& file : {notes, plain}) ASSERT_TRUE(setModificationTime(file, indexedAt));
  ASSERT_TRUE(service->shareDir(cast_xstring(files.path()), false, true));
  ASSERT_TRUE(waitFor([&] { return !service->getHelper().crunchWorking(); }));
  service->removeDeadShares();
  TBXOBJID notesId, plainId;
  ASSERT_TRUE(service->isFileShared(cast_xstring(notes), notesId));
  ASSERT_TRUE(service->isFileShared(cast_xstring(plain), plainId));
  ASSERT_TRUE(service->saveState());
  restartNode();
  writeFile(notes, bytesOf(pemBlock("PRIVATE KEY", readFile(setup.file("secret.key")))));
  ASSERT_TRUE(setModificationTime(notes, indexedAt));

  // The task's thread stays in its start delay: the checks are run here, as
  // the thread would run them.
  timings.crunchStartDelaySeconds = 3600;
  startService();
  LogCapture log;
  ASSERT_TRUE(service->loadState());
  service->removeDeadShares();
  EXPECT_FALSE(service->getHelper().crunchWorking()) << "nothing to hash";
  ASSERT_TRUE(store().isPresent(notesId));
  service->getHelper().getCruncher()->runKeyChecks();
  EXPECT_FALSE(store().isPresent(notesId));
  EXPECT_TRUE(log.has(LM_ERROR, "ACEFileCruncher: " + notes +
                                    " holds a private key in the clear, not shared; keep keys out of shared folders."));
  EXPECT_FALSE(log.contains("crunching")) << "checked, not hashed again";
  EXPECT_TRUE(store().isPresent(plainId));
  // The maintenance pass, which runs before every save, drops the entry
  // whose summary went.
  service->removeDeadShares();
  TBXOBJID id;
  EXPECT_FALSE(service->isFileShared(cast_xstring(notes), id));
  ASSERT_TRUE(service->isFileShared(cast_xstring(plain), id));
  EXPECT_EQ(plainId, id);

  ASSERT_TRUE(service->saveState());
  const std::string saved = contentOf(st::kSharedFilesFile);
  std::vector<TBXSharedFileRecord> records;
  ASSERT_TRUE(st::decodeSharedFiles(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(cast_xstring(plain), records[0].path);
}

TEST_F(StateFiles, AnOldVersionIsIgnoredAndReplaced) {
  std::string version1 = st::encodeSharedFiles({{L"/a", counting(), 5}});
  version1[0] = 1;
  writeFile(path(st::kSharedFilesFile), bytesOf(version1));
  LogCapture log;
  ASSERT_TRUE(service->loadState());
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXFileShareService: Shared file repository is an old version, resetted."));
  EXPECT_TRUE(service->shares().getSharedFiles().empty());
  ASSERT_TRUE(service->saveState());
  EXPECT_EQ(std::string("\x02\0\0\0", 4), contentOf(st::kSharedFilesFile));
}

TEST_F(StateFiles, APartialTemporaryFileNeverWinsOverACompleteOne) {
  const std::string complete = st::encodeSharedDirs({{L"/kept", true}});
  writeFile(path(st::kSharedDirsFile), bytesOf(complete));
  // What a save cut short leaves: a temporary file with part of a record.
  const std::string partial = st::encodeSharedDirs({{L"/other", true}, {L"/half", true}});
  writeFile(path(st::kSharedDirsFile) + ".tmp", bytesOf(partial.substr(0, partial.size() - 5)));
  ASSERT_TRUE(service->loadState());
  EXPECT_EQ((std::vector<std::wstring>{L"/kept"}), service->getSharedDirs());

  // Without the file itself, the temporary one is what there is.
  restart();
  ASSERT_EQ(0, ::unlink(path(st::kSharedDirsFile).c_str()));
  ASSERT_TRUE(service->loadState());
  EXPECT_EQ((std::vector<std::wstring>{L"/other"}), service->getSharedDirs());
}

// A first save killed half-way leaves a temporary file that ends where a
// record ends: it would load as a shorter list that looks valid.
TEST_F(StateFiles, ATemporaryFileLeftHalfWrittenIsNotRead) {
  const std::string whole = st::encodeSharedFiles({{L"/a", counting(), 5}, {L"/b", counting(), 6}});
  const size_t lastRecord = 4 + 4 * 2 + 20 + 4;
  {
    // As the disk is when the saving process is killed at this point.
    TBXAtomicFileWriter cut;
    ASSERT_TRUE(cut.open(path(st::kSharedFilesFile), 0600));
    ASSERT_TRUE(cut.write(whole.data(), whole.size() - lastRecord));
    ASSERT_TRUE(exists(path(st::kSharedFilesFile) + ".tmp"));
    LogCapture log;
    ASSERT_TRUE(service->loadState());
    EXPECT_TRUE(service->shares().getSharedFiles().empty());
    EXPECT_TRUE(log.has(LM_NOTICE, "TBXFileShareService: " + path(st::kSharedFilesFile) +
                                       ".tmp was left half-written, ignored."));
  }
  // One that was written whole and missed only its rename is read.
  {
    TBXAtomicFileWriter cut;
    ASSERT_TRUE(cut.open(path(st::kSharedFilesFile), 0600));
    ASSERT_TRUE(cut.write(whole.data(), whole.size()));
    ASSERT_TRUE(cut.commit());
  }
  ASSERT_EQ(0, ::rename(path(st::kSharedFilesFile).c_str(), (path(st::kSharedFilesFile) + ".tmp").c_str()));
  restart();
  ASSERT_TRUE(service->loadState());
  EXPECT_EQ(2u, service->shares().getSharedFiles().size());
}

TEST_F(StateFiles, AFailedSaveLeavesThePreviousFilesWhole) {
  ASSERT_TRUE(service->asyncShareDir(L"/first", true));
  ASSERT_TRUE(service->saveState());
  const std::string before = contentOf(st::kSharedDirsFile);
  ASSERT_TRUE(service->asyncShareDir(L"/second", true));
  // The downloads file cannot be written: its temporary name is taken by a
  // directory with something in it.
  ASSERT_EQ(0, ::mkdir((path(st::kDownloadsFile) + ".tmp").c_str(), 0700));
  writeFile(path(st::kDownloadsFile) + ".tmp/x", bytesOf("x"));
  EXPECT_FALSE(service->saveState());
  EXPECT_EQ(before, contentOf(st::kSharedDirsFile)) << "all three or none";
  EXPECT_FALSE(exists(path(st::kSharedDirsFile) + ".tmp"));
  EXPECT_FALSE(exists(path(st::kSharedFilesFile) + ".tmp"));
}

TEST_F(StateFiles, DownloadsThatRetryBySurviveARestart) {
  shareFile(3 * 4096 + 10, 4096, 50);
  const std::wstring finalName = cast_xstring(files.file("a.iso"));
  TBXFSFileSink retrying(finalName, finalName + L".TamberixTmp");
  ASSERT_TRUE(service->getFile(fileId, retrying, 60, true, 600));
  ASSERT_EQ(TBXFSSink::SINK_DOWNLOADING, retrying.getStatus());
  // Not persisted: a download without retry, and one into another sink.
  TBXFSFileSink once(finalName + L"2", finalName + L"2.TamberixTmp");
  auto plain = std::make_shared<TBXFileShareService::TBXFSGetHelper>(once);
  plain->fileId = idOfByte(0x61);
  once.setStatus(TBXFSSink::SINK_DOWNLOADING);
  ASSERT_TRUE(service->downloads().enqueueDownload(plain));
  CountingSink counted(idOfByte(0x62));
  counted.setStatus(TBXFSSink::SINK_DOWNLOADING);
  auto other = std::make_shared<TBXFileShareService::TBXFSGetHelper>(counted);
  other->fileId = idOfByte(0x62);
  other->autoRetry = true;
  ASSERT_TRUE(service->downloads().enqueueDownload(other));
  ASSERT_TRUE(service->saveState());
  const std::string saved = contentOf(st::kDownloadsFile);
  std::vector<TBXPersistedDownloadRecord> records;
  ASSERT_TRUE(st::decodeDownloads(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(fileId, records[0].fileId);
  EXPECT_EQ(60u, records[0].blockTimeout);
  EXPECT_EQ(600u, records[0].retryDelay);
  EXPECT_EQ(finalName, records[0].finalName);

  restart();
  // The summary is at hand again, as the directory would give it.
  shareFile(3 * 4096 + 10, 4096, 50);
  LogCapture log;
  ASSERT_TRUE(service->loadState());
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXFileShareService: Restored persisted download " + tbxNarrow(finalName) + "."));
  ASSERT_TRUE(service->isInQueue(fileId));
  auto* sink = dynamic_cast<TBXFSFileSink*>(service->getQueue().at(fileId));
  ASSERT_NE(nullptr, sink);
  EXPECT_EQ(finalName, sink->getFinalName());
  EXPECT_EQ(TBXFSSink::SINK_DOWNLOADING, sink->getStatus());
  EXPECT_EQ(1u, service->downloads().downloadCount());
}

}  // namespace
