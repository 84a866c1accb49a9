// The photo album objects of a running node with its file-sharing service,
// driven over IIOP by qgalbum in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "KorvantelEasy.h"
#include "acecorbatask.h"
#include "support/childprocess.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "tamberixnode.h"
#include "tbxsharedphotoalbum.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::string kNullId(40, 'F');

class Albums : public FileShareFixture {
 protected:
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
  }
  void TearDown() override {
    task.reset();
    FileShareFixture::TearDown();
  }

  void start() {
    task = std::make_unique<ACECorbaTask>(1, argv, *node, QuillgateSettings{});
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*node)), 0);
  }

  std::vector<std::string> client(const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(task->port())};
    args.insert(args.end(), commands.begin(), commands.end());
    ChildProcess child(programPath("qgalbum"), args);
    std::vector<std::string> lines;
    while (auto line = child.readLine(std::chrono::seconds(120))) lines.push_back(*line);
    EXPECT_EQ(child.wait(), 0) << child.errorOutput();
    return lines;
  }
  std::string one(const std::vector<std::string>& command) {
    const auto lines = client(command);
    return lines.size() == 1 ? lines[0] : "lines=" + std::to_string(lines.size());
  }
  std::string create(bool remote = false) {
    const std::string ref = one({"create", remote ? "1" : "0"});
    EXPECT_EQ(ref.rfind("IOR:", 0), 0u) << ref;
    return ref;
  }

  // A photo file holding `bytes`, outside the node's private directory
  // (whose files are never shared).
  std::string photo(const std::string& name, const std::string& bytes) {
    const std::string path = pictures.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string persistDir() { return tbxNarrow(TBXSharedPhotoAlbum::getPersistDir(*node)); }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  char arg0[8] = "tbxhost";
  char* argv[2] = {arg0, nullptr};
  std::unique_ptr<ACECorbaTask> task;
  TempDir pictures;
};

TEST_F(Albums, AnAlbumHoldsItsPhotosInKeyOrderAndPublishesThem) {
  start();
  EXPECT_EQ(one({"list"}), "0");
  const std::string ref = create(true);
  // A first thumbnail whose length is no multiple of 4 puts the next record
  // right after its bytes; an empty photo travels with an empty thumbnail.
  const std::string b = photo("b.jpg", "\x01\x02\x03");
  const std::string a = photo("a.jpg", "");
  const std::string c = photo("c.jpg", std::string(5000, 'x'));
  const auto lines = client({"album", ref, "remote", "album", ref, "thumbs",
                             "album", ref, "setname", "Vacances \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
                             "album", ref, "name",
                             // The first text is the caption, the second the photo: the
                             // album takes them the other way round.
                             "album", ref, "add", "beach", b, "album", ref, "add", "", a,
                             "album", ref, "add", "gone", pictures.file("missing.jpg"),
                             "album", ref, "add", "big", c, "album", ref, "thumbs"});
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "true");
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "ok");
  EXPECT_EQ(lines[3], "Vacances \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(lines[4], "true");
  EXPECT_EQ(lines[5], "true");
  EXPECT_EQ(lines[6], "false");
  EXPECT_EQ(lines[7], "true");
  const auto listed = words(lines[8]);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], "3");
  EXPECT_EQ(listed[1], a + "||" + "|" + kNullId);
  EXPECT_EQ(listed[2], b + "|beach|010203|" + kNullId);
  std::string bigThumb = c + "|big|";
  for (uint32_t i = 0; i < TBXSharedPhotoAlbum::kThumbBytes; ++i) bigThumb += "78";  // the first bytes only
  EXPECT_EQ(listed[3].substr(0, bigThumb.size()), bigThumb);
  EXPECT_EQ(listed[3].size(), bigThumb.size() + 41);

  // Publishing shares every photo through the file-sharing service; an
  // empty file cannot be shared, which the answer says, and keeps no id.
  const auto published = client({"album", ref, "commit", "album", ref, "thumbs"});
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], "false");
  const auto records = words(published[1]);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], a + "|||" + kNullId);
  for (size_t i = 2; i < records.size(); ++i) {
    const std::string id = records[i].substr(records[i].size() - 40);
    EXPECT_NE(id, kNullId) << records[i];
  }
  ASSERT_EQ(one({"album", ref, "add", "", photo("a.jpg", "now full")}), "true");
  EXPECT_EQ(one({"album", ref, "commit"}), "true");

  const auto cleared = client({"album", ref, "clear", "album", ref, "thumbs"});
  EXPECT_EQ(cleared, (std::vector<std::string>{"true", "0"}));
}

TEST_F(Albums, DeleteDestroysOnlyTheControlsOwnAlbumsAndTheirFiles) {
  start();
  const std::string keep = create();
  const std::string gone = create();
  const std::string keepId = one({"album", keep, "id"});
  const std::string goneId = one({"album", gone, "id"});
  ASSERT_EQ(goneId.size(), 40u);
  const std::string pic = photo("p.jpg", "pixels");
  ASSERT_EQ(one({"album", gone, "add", "text", pic}), "true");
  ASSERT_TRUE(exists(persistDir() + "/" + goneId));

  // Neither a nil reference nor a root object of another interface is
  // called: both are simply not albums of this control.
  const auto lines = client({"deletenil", "deletekey", "EasyAgentControl", "delete", gone, "delete", gone,
                             "album", gone, "name", "list"});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "false");
  EXPECT_EQ(lines[1], "false");
  EXPECT_EQ(lines[2], "true");
  EXPECT_EQ(lines[3], "false");  // deleted twice
  EXPECT_EQ(lines[4], "EXC OBJECT_NOT_EXIST");
  const auto listed = words(lines[5]);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "1");
  EXPECT_EQ(one({"album", listed[1], "id"}), keepId);
  // The album's own file is gone; its photo and the other album stay.
  EXPECT_FALSE(exists(persistDir() + "/" + goneId));
  EXPECT_TRUE(exists(pic));
  EXPECT_TRUE(exists(persistDir() + "/" + keepId));
}

TEST_F(Albums, RetrievingAnotherNodesAlbumIsRefused) {
  start();
  const std::string ref = create();
  EXPECT_EQ(one({"album", ref, "retrieve", std::string(40, 'A')}), "false");
  EXPECT_EQ(one({"album", ref, "thumbs"}), "0");
}

TEST_F(Albums, AlbumsComeBackAtTheNextStartAndBadFilesAreSkipped) {
  start();
  const std::string ref = create(true);
  const std::string pic = photo("p.jpg", "\xff\xd8");
  const auto before = client({"album", ref, "id", "album", ref, "setname", "kept", "album", ref, "add", "t", pic});
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[1] + before[2], "oktrue");
  task.reset();

  const std::string dir = persistDir();
  std::ofstream(dir + "/junk") << "not an album\n";
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  LogCapture log;
  start();
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyPhotoAlbumControl::resurect(): Resurected " + dir + "/" + before[0]));
  EXPECT_EQ(log.count(LM_DEBUG, "EasyPhotoAlbumControl::createAlbum(): Exception"), 1u);
  EXPECT_TRUE(log.has(LM_WARNING, "EasyPhotoAlbumControl::resurect(): skipped " + dir + "/sub (not a file)"));
  EXPECT_TRUE(exists(dir + "/junk"));  // the library's files are left alone

  const auto listed = words(one({"list"}));
  ASSERT_EQ(listed.size(), 2u);
  const auto after = client({"album", listed[1], "id", "album", listed[1], "name", "album", listed[1], "remote",
                             "album", listed[1], "thumbs"});
  EXPECT_EQ(after, (std::vector<std::string>{before[0], "kept", "true", "1 " + pic + "|t|FFD8|" + kNullId}));
}

// Photos added on other ORB threads while the thumbnails are read never give
// a torn or over-long answer.
TEST_F(Albums, ThumbnailsReadWhilePhotosAreAddedStayWhole) {
  start();
  const std::string ref = create();
  std::vector<std::string> adds;
  for (int i = 0; i < 40; ++i) {
    const std::string p = photo("p" + std::to_string(100 + i), "abc");
    adds.insert(adds.end(), {"album", ref, "add", "t", p});
  }
  std::vector<std::string> reads;
  for (int i = 0; i < 40; ++i) reads.insert(reads.end(), {"album", ref, "thumbs"});
  std::vector<std::string> added, seen;
  std::thread writer([&] { added = client(adds); });
  seen = client(reads);
  writer.join();
  EXPECT_EQ(added, std::vector<std::string>(40, "true"));
  ASSERT_EQ(seen.size(), 40u);
  for (const auto& line : seen) {
    const auto w = words(line);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(std::to_string(w.size() - 1), w[0]) << line;
  }
  EXPECT_EQ(words(one({"album", ref, "thumbs"})).at(0), "40");
}

}  // namespace
