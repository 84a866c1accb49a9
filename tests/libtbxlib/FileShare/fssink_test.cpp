// Download sinks: temporary file, final rename, reset and progress; and the
// joining of outside names to a target directory.
#include "FileShare/fssink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "safepath.h"
#include "support/testutil.h"
#include "wtext.h"

namespace {

using tbxtest::TempDir;

std::wstring W(const std::string& s) { return cast_xstring(s); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string text(const std::string& path) {
  const auto bytes = tbxtest::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void put(const std::string& path, const std::string& s) {
  tbxtest::writeFile(path, std::vector<uint8_t>(s.begin(), s.end()));
}

class FileSinkTest : public ::testing::Test {
 protected:
  FileSinkTest()
      : finalPath(dir.file("film.avi")),
        tmpPath(finalPath + ".TamberixTmpDl"),
        blocksDir(dir.file("blocks")),
        sink(W(finalPath), W(blocksDir)) {
    id[0] = 0x42;
  }
  TempDir dir;
  std::string finalPath, tmpPath, blocksDir;
  TBXFSFileSink sink;
  TBXOBJID id;
};

TEST_F(FileSinkTest, ANewSinkIsCancelledAndTouchesNothing) {
  EXPECT_EQ(TBXFSSink::SINK_CANCELLED, sink.getStatus());
  EXPECT_FALSE(sink.ended());
  EXPECT_EQ(0u, sink.getSize());
  EXPECT_TRUE(sink.getID().isNull());
  EXPECT_EQ(W(tmpPath), sink.getName());
  EXPECT_EQ(W(finalPath), sink.getFinalName());
  EXPECT_EQ(0.0f, sink.getPercentComplete()) << "no size yet: nothing to divide by";
  EXPECT_FALSE(exists(tmpPath));
  EXPECT_FALSE(exists(blocksDir));
}

TEST_F(FileSinkTest, AFinalFileOfTheExpectedSizeFinishesAtOnce) {
  put(finalPath, "0123456789");
  EXPECT_TRUE(sink.start(10, L"film.avi", L"<m/>", id));
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink.getStatus());
  EXPECT_TRUE(sink.ended());
  EXPECT_TRUE(sink.getID().isNull());
  EXPECT_EQ(0u, sink.getSize());
  EXPECT_FALSE(exists(tmpPath));
  EXPECT_FALSE(exists(blocksDir));
  EXPECT_EQ(100.0f, sink.getPercentComplete());
  EXPECT_EQ("0123456789", text(finalPath));
}

TEST_F(FileSinkTest, AnEmptyFile) {
  ASSERT_TRUE(sink.start(0, L"film.avi", L"", id));
  EXPECT_EQ(0.0f, sink.getPercentComplete());
  sink.setSizeOffset(10);
  EXPECT_EQ(0.0f, sink.getPercentComplete()) << "nothing to divide by";
  sink.setStatus(TBXFSSink::SINK_FINISHED);
  EXPECT_EQ(0, tbxtest::readFile(finalPath).size());

  // An empty final file already there is the whole download.
  TBXFSFileSink again(W(finalPath), W(blocksDir));
  EXPECT_TRUE(again.start(0, L"film.avi", L"", id));
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, again.getStatus());
  EXPECT_FALSE(exists(tmpPath));
}

TEST_F(FileSinkTest, StartFinishAndRenameOnce) {
  put(finalPath, "an older, shorter file");
  ASSERT_TRUE(sink.start(1000, L"film.avi", L"<m/>", id));
  EXPECT_TRUE(sink.good());
  EXPECT_FALSE(sink.ended());
  EXPECT_EQ(id, sink.getID());
  EXPECT_EQ(1000u, sink.getSize());
  EXPECT_EQ(L"film.avi", sink.getTbxName());
  EXPECT_EQ(L"<m/>", sink.getTbxMetaData());
  EXPECT_TRUE(exists(tmpPath));
  EXPECT_TRUE(exists(blocksDir));

  sink.setSizeOffset(500);
  EXPECT_NEAR(100.0 / (2 * 1.3), sink.getPercentComplete(), 0.01);

  put(tmpPath, "the download");
  sink.setStatus(TBXFSSink::SINK_RECONSTRUCTING);
  EXPECT_TRUE(exists(tmpPath));
  sink.setStatus(TBXFSSink::SINK_FINISHED);
  EXPECT_EQ(TBXFSSink::SINK_FINISHED, sink.getStatus());
  EXPECT_TRUE(sink.ended());
  EXPECT_EQ("the download", text(finalPath));
  EXPECT_FALSE(exists(tmpPath));
  EXPECT_EQ(100.0f, sink.getPercentComplete());

  put(tmpPath, "stray");
  sink.setStatus(TBXFSSink::SINK_FINISHED);
  EXPECT_EQ("the download", text(finalPath)) << "finishing twice renames once";
  EXPECT_EQ("stray", text(tmpPath));

  // The download made this final file: a reset takes it away again.
  sink.reset();
  EXPECT_FALSE(exists(finalPath));
  EXPECT_FALSE(exists(tmpPath));
  EXPECT_FALSE(sink.ended());
}

// Whoever polls for the end (a client, the certified-files downloader) reads
// the file as soon as it sees it: by then the file must be whole under its
// final name, and the status say so.
TEST_F(FileSinkTest, AFinishedSinkEndsOnlyOnceItsFileIsInPlace) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sink.start(12, L"film.avi", L"", id));
    put(tmpPath, "the download");
    sink.setStatus(TBXFSSink::SINK_RECONSTRUCTING);
    std::atomic<bool> watching{false};
    TBXFSSink::StatusType seenStatus = TBXFSSink::SINK_CANCELLED;
    std::string seenFile;
    std::thread watcher([&] {
      watching = true;
      while (!sink.ended()) {
      }
      seenStatus = sink.getStatus();
      seenFile = text(finalPath);
    });
    while (!watching) {
    }
    sink.setStatus(TBXFSSink::SINK_FINISHED);
    watcher.join();
    ASSERT_EQ(TBXFSSink::SINK_FINISHED, seenStatus);
    ASSERT_EQ("the download", seenFile);
    sink.reset();
  }
}

TEST_F(FileSinkTest, AFailedRenameIsAnErrorAndKeepsTheData) {
  ASSERT_EQ(0, ::mkdir(finalPath.c_str(), 0755));
  put(finalPath + "/inside", "x");
  ASSERT_TRUE(sink.start(12, L"film.avi", L"", id));
  put(tmpPath, "the download");
  sink.setStatus(TBXFSSink::SINK_FINISHED);
  EXPECT_EQ(TBXFSSink::SINK_ERROR, sink.getStatus());
  EXPECT_EQ("the download", text(tmpPath));
  EXPECT_EQ("x", text(finalPath + "/inside"));
}

TEST_F(FileSinkTest, ResetSparesAFinalFileTheDownloadDidNotMake) {
  put(finalPath, "the user's own file");
  ASSERT_TRUE(sink.start(5000, L"film.avi", L"", id));
  put(tmpPath, "half a download");
  sink.reset();  // as after a failed reconstruction
  EXPECT_EQ("the user's own file", text(finalPath));
  EXPECT_FALSE(exists(tmpPath));
}

TEST_F(FileSinkTest, FilesStayUntilPurgedOrReset) {
  ASSERT_TRUE(sink.start(100, L"film.avi", L"", id));
  std::wstring blockPath;
  auto out = sink.getBlockStore()->getOutputStream(id, 7, blockPath);
  ASSERT_TRUE(out);
  out->write("abcd", 4);
  ASSERT_TRUE(out->close());
  {
    TBXFSFileSink other(W(dir.file("other.bin")), W(dir.file("other_blocks")));
    ASSERT_TRUE(other.start(3, L"other.bin", L"", id));
  }
  EXPECT_TRUE(exists(dir.file("other.bin.TamberixTmpDl"))) << "dropping a sink keeps its files";
  EXPECT_TRUE(exists(dir.file("other_blocks")));

  sink.purgeTmp();
  EXPECT_FALSE(exists(tbxNarrow(blockPath)));
  EXPECT_TRUE(exists(tmpPath));
}

TEST_F(FileSinkTest, AnUnopenableTemporaryFileFailsTheStart) {
  TBXFSFileSink nowhere(W(dir.file("missing/dir/file.bin")), W(blocksDir));
  EXPECT_FALSE(nowhere.start(10, L"file.bin", L"", id));
  EXPECT_FALSE(nowhere.good());
}

TEST(TbxJoinUnder, NamesThatWouldLeaveTheDirectoryAreRefused) {
  struct Case {
    std::wstring key;
    const wchar_t* joined;  // null: refused
  };
  const std::wstring nul(1, L'\0');
  for (const Case& c : std::vector<Case>{
           {L"film.avi", L"/d/film.avi"},
           {L"sub/film.avi", L"/d/sub/film.avi"},
           {L"/film.avi", L"/d/film.avi"},
           {L"..film", L"/d/..film"},
           {std::wstring(L"\u0141ight"), L"/d/\u0141ight"},  // narrows to "Aight": harmless
           {L"", nullptr},
           {L"/", nullptr},
           {L"//x", nullptr},
           {L"..", nullptr},
           {L"../x", nullptr},
           {L"a/../../x", nullptr},
           {L"a/./b", nullptr},
           {L"a//b", nullptr},
           {L"a/", nullptr},
           {L"\u012E\u012E/x", nullptr},     // narrows to "../x"
           {L"a\u012Fb", nullptr},           // narrows to "a/b"
           {L"a" + nul + L"b", nullptr},
           {L"a\u0100b", nullptr},           // narrows to a NUL
       }) {
    std::wstring out = L"unchanged";
    const bool ok = tbxJoinUnder(L"/d", c.key, out);
    EXPECT_EQ(c.joined != nullptr, ok) << tbxNarrow(c.key);
    EXPECT_EQ(c.joined ? std::wstring(c.joined) : L"unchanged", out) << tbxNarrow(c.key);
  }
}

}  // namespace
