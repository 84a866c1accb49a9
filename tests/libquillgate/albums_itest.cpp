// The photo album objects of a running node with its file-sharing service,
// driven over IIOP by qgalbum in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "KorvantelEasy.h"
#include "acecorbatask.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "support/servednode.h"
#include "support/sharingnode.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "random.h"
#include "rsapair.h"
#include "tamberixnode.h"
#include "tbxsharedphotoalbum.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

const std::string kNullId(40, 'F');

// A photo file holding `bytes` in `dir`, outside the node's private
// directory (whose files are never shared).
std::string writePhoto(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Thumbnail bytes as qgalbum prints them.
std::string thumbHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (char c : hex(bytes))
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class Albums : public FileShareFixture, public ServedInterface {
 protected:
  Albums() : ServedInterface("qgalbum") {}
  void SetUp() override {
    FileShareFixture::SetUp();
    startService();
  }
  void TearDown() override {
    stop();
    FileShareFixture::TearDown();
  }

  void start() { ServedInterface::start(*node); }
  std::string create(bool remote = false) {
    const std::string ref = one({"create", remote ? "1" : "0"});
    EXPECT_EQ(ref.rfind("IOR:", 0), 0u) << ref;
    return ref;
  }
  std::string photo(const std::string& name, const std::string& bytes) { return writePhoto(pictures, name, bytes); }
  std::string persistDir() { return tbxNarrow(TBXSharedPhotoAlbum::getPersistDir(*node)); }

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
  ASSERT_TRUE(pathExists(persistDir() + "/" + goneId));

  expectOnlyOwnItemsAreDeleted(*this, "album", gone, keepId);
  // The album's own file is gone; its photo and the other album stay.
  EXPECT_FALSE(pathExists(persistDir() + "/" + goneId));
  EXPECT_TRUE(pathExists(pic));
  EXPECT_TRUE(pathExists(persistDir() + "/" + keepId));
}

// Nothing is published under the id: after the wait for it, the album is
// left as it was, file included.
TEST_F(Albums, RetrievingAnAlbumNoNodeHoldsLeavesTheAlbumAsItWas) {
  start();
  const std::string ref = create();
  const std::string pic = photo("p.jpg", "abc");
  const auto before = client({"album", ref, "id", "album", ref, "setname", "mine", "album", ref, "add", "t", pic,
                              "album", ref, "thumbs"});
  ASSERT_EQ(before.size(), 4u);
  const auto after = client({"album", ref, "retrieve", std::string(40, 'A'), "album", ref, "retrieve", kNullId,
                             "album", ref, "id", "album", ref, "name", "album", ref, "remote", "album", ref, "thumbs"});
  EXPECT_EQ(after, (std::vector<std::string>{"false", "false", before[0], "mine", "false", before[3]}));
  EXPECT_TRUE(pathExists(persistDir() + "/" + before[0]));
}

TEST_F(Albums, AlbumsComeBackAtTheNextStartAndBadFilesAreSkipped) {
  start();
  const std::string ref = create(true);
  const std::string pic = photo("p.jpg", "\xff\xd8");
  const auto before = client({"album", ref, "id", "album", ref, "setname", "kept", "album", ref, "add", "t", pic});
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[1] + before[2], "oktrue");
  stop();

  const std::string dir = persistDir();
  std::ofstream(dir + "/junk") << "not an album\n";
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  LogCapture log;
  start();
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyPhotoAlbumControl::resurect(): Resurected " + dir + "/" + before[0]));
  EXPECT_EQ(log.count(LM_DEBUG, "EasyPhotoAlbumControl::createAlbum(): Exception"), 1u);
  EXPECT_TRUE(log.has(LM_WARNING, "EasyPhotoAlbumControl::resurect(): skipped " + dir + "/sub (not a file)"));
  EXPECT_TRUE(pathExists(dir + "/junk"));  // the library's files are left alone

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

// The thumbnail is the photo file's first bytes, handed to any client: a path
// into the node's private data directory, by any route, is refused and the
// album stays as it was.
TEST_F(Albums, PhotosFromThePrivateDataDirectoryAreRefused) {
  start();
  const std::string ref = create();
  const std::string priv = tbxNarrow(node->getOptions().privateDataDir);
  std::ofstream(priv + "/secret.key", std::ios::binary | std::ios::app);  // there even if the key lives elsewhere
  ASSERT_EQ(symlink(priv.c_str(), pictures.file("door").c_str()), 0);
  ASSERT_EQ(symlink((priv + "/secret.key").c_str(), pictures.file("key.jpg").c_str()), 0);
  const auto lines = client({"album", ref, "add", "k", priv + "/secret.key",
                             "album", ref, "add", "k", pictures.file("door") + "/secret.key",
                             "album", ref, "add", "k", pictures.file("key.jpg"),
                             "album", ref, "add", "k", priv + "/./fs_tmp/../secret.key",
                             "album", ref, "thumbs",
                             "album", ref, "add", "fine", photo("fine.jpg", "ok"),
                             "album", ref, "thumbs"});
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "false") << i;
  EXPECT_EQ(lines[4], "0");
  EXPECT_EQ(lines[5], "true");
  EXPECT_EQ(words(lines[6]).at(0), "1");
}

// Two nodes over TLS (one client interface per process: the origin's album
// is driven through the library): an album committed on one node is
// retrieved through the other's client interface, by way of the directory
// and the file-sharing downloads, and holds the same photos and texts.
TEST(AlbumsAcrossNodes, AnAlbumCommittedOnOneNodeIsRetrievedWholeOnAnother) {
  SharingNode origin(6), reader(7);
  linkNodes(origin, reader);
  ASSERT_FALSE(HasFatalFailure());
  TempDir pictures;
  // One photo of two blocks, one of a few bytes.
  std::string sea(300000, '\0');
  for (size_t i = 0; i < sea.size(); ++i) sea[i] = static_cast<char>((i * 7919) >> 3);
  const std::map<std::string, std::string> sources = {{"sea.jpg", sea}, {"cat.png", "\x89PNG"}};
  const std::wstring caption = L"Mer\u00e9t\u00e9\U0001F30A";  // no space: answers are split at spaces
  TBXSharedPhotoAlbum mine(*origin.service, false);
  mine.setName(L"Holidays");
  ASSERT_TRUE(mine.addPhoto(cast_xstring(writePhoto(pictures, "sea.jpg", sea)), caption));
  ASSERT_TRUE(mine.addPhoto(cast_xstring(writePhoto(pictures, "cat.png", sources.at("cat.png"))), L""));
  ASSERT_TRUE(mine.publish());
  const std::string albumId = mine.getId().toString();
  // What the reader must end up with, by file id: "|text|thumb|id".
  std::map<std::string, std::string> expected;
  mine.readPhotos([&](const TBXSharedPhotoAlbum::PhotoMap& photos) {
    for (const auto& [path, p] : photos)
      expected[p.id.toString()] = "|" + std::string(TBXUCSToUTF(p.text).getUTF8()) + "|" +
                                  thumbHex(p.thumb) + "|" + p.id.toString();
  });
  ASSERT_EQ(expected.size(), 2u);

  ServedInterface atReader("qgalbum");
  atReader.start(*reader.node);
  const std::string copy = atReader.one({"create", "0"});
  const std::string persistDir = tbxNarrow(TBXSharedPhotoAlbum::getPersistDir(*reader.node));
  const std::string copyFile = persistDir + "/" + atReader.one({"album", copy, "id"});
  const auto fetched = atReader.client({"album", copy, "retrieve", albumId, "album", copy, "id",
                                        "album", copy, "name", "album", copy, "remote", "album", copy, "thumbs"});
  ASSERT_EQ(fetched.size(), 5u);
  ASSERT_EQ(fetched[0], "true");
  EXPECT_EQ(fetched[1], albumId);
  EXPECT_EQ(fetched[2], "Holidays");
  EXPECT_EQ(fetched[3], "true");
  // The album now lives under its own id on this node too.
  EXPECT_FALSE(pathExists(copyFile));
  EXPECT_TRUE(pathExists(persistDir + "/" + albumId));

  // Same texts, thumbnails and file ids; the keys are the downloaded copies,
  // which hold the photos' bytes.
  EXPECT_NE(fetched[4].find("|Mer\xc3\xa9t\xc3\xa9\xf0\x9f\x8c\x8a|"), std::string::npos) << fetched[4];
  const auto copied = words(fetched[4]);
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(copied[0], "2");
  const std::string photoDir = tbxNarrow(TBXSharedPhotoAlbum::getPhotoDir(*reader.node, mine.getId()));
  for (size_t i = 1; i < copied.size(); ++i) {
    const std::string& r = copied[i];
    const std::string key = r.substr(0, r.find('|'));
    const std::string id = r.substr(r.size() - 40);
    ASSERT_EQ(expected.count(id), 1u) << r;
    EXPECT_EQ(r.substr(key.size()), expected[id]);
    EXPECT_EQ(key.rfind(photoDir + "/" + id + "-", 0), 0u) << key;
    const std::string name = key.substr(key.rfind('-') + 1);
    ASSERT_EQ(sources.count(name), 1u) << key;
    const auto bytes = readFile(key);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sources.at(name));
  }

  // A second album of this node cannot take the same id; the first keeps it.
  const std::string other = atReader.one({"create", "1"});
  EXPECT_EQ(atReader.one({"album", other, "retrieve", albumId}), "false");
  EXPECT_EQ(atReader.one({"album", other, "remote"}), "true");
  // The origin does not fetch its own album back onto itself.
  TBXSharedPhotoAlbum again(*origin.service, true);
  EXPECT_FALSE(again.retrieveAlbum(mine.getId()));
  atReader.stop();
}

// Puts a container signed by `at` under a fresh id, its one entry of `kind`
// holding `data`, and sends it towards its replicas; the id.
TBXOBJID publishContainer(SharingNode& at, const std::string& data, const std::wstring& kind) {
  auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* object = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  EXPECT_TRUE(object->add(L"album", reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), kind));
  const TBXOBJID id = TBXRandom::fromEntropy().id();
  object->setClock(at.node->getObjectStore()->getClock());
  object->setObjId(id);
  object->setVersion(1);
  EXPECT_TRUE(object->sign(*at.node->getCryptoInfo()));
  EXPECT_TRUE(at.node->getObjectStore()->add(object));
  held.lock();
  EXPECT_TRUE(object->republishIfNeeded(*at.node, true, false));
  held.unlock();
  return id;
}

// What another node publishes is outside input: an object of another kind or
// a description that does not read gives false, and photo names that would
// reach outside the album's folder (after narrowing too) are dropped, the
// photo kept under its content id alone.
TEST(AlbumsAcrossNodes, AHostileOrBrokenAlbumNeverWritesOutsideItsFolder) {
  SharingNode origin(8), reader(9);
  linkNodes(origin, reader);
  ASSERT_FALSE(HasFatalFailure());
  TempDir pictures;
  TBXSharedPhotoAlbum shared(*origin.service, false);
  ASSERT_TRUE(shared.addPhoto(cast_xstring(writePhoto(pictures, "a.jpg", "first")), L""));
  ASSERT_TRUE(shared.addPhoto(cast_xstring(writePhoto(pictures, "b.jpg", "second")), L""));
  ASSERT_TRUE(shared.publish());
  std::vector<std::string> ids;
  shared.readPhotos([&](const TBXSharedPhotoAlbum::PhotoMap& photos) {
    for (const auto& entry : photos) ids.push_back(entry.second.id.toString());
  });
  ASSERT_EQ(ids.size(), 2u);
  // Texts as the album files write them: the length, then each code point.
  auto text = [](const std::wstring& t) {
    std::string out = std::to_string(t.size());
    for (wchar_t c : t) out += " " + std::to_string(uint32_t(c));
    return out + "\n";
  };
  const std::string hostile = "TBXSharedPhotoAlbum 1\n" + text(L"h") + "2\n" + ids[0] + "\n" + text(L"../../escape") +
                              text(L"") + ids[1] + "\n" + text(L"up\u012F..\u012Fout") + text(L"");
  const TBXOBJID evil = publishContainer(origin, hostile, L"TBXSharedPhotoAlbum");
  const TBXOBJID otherKind = publishContainer(origin, hostile, L"binary");
  const TBXOBJID cut = publishContainer(origin, hostile.substr(0, hostile.size() - 10), L"TBXSharedPhotoAlbum");

  ServedInterface atReader("qgalbum");
  atReader.start(*reader.node);
  const std::string ref = atReader.one({"create", "0"});
  LogCapture log;
  const auto answers = atReader.client({"album", ref, "retrieve", otherKind.toString(), "album", ref, "retrieve",
                                        cut.toString(), "album", ref, "thumbs", "album", ref, "retrieve",
                                        evil.toString(), "album", ref, "thumbs"});
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "false");
  EXPECT_EQ(answers[1], "false");
  EXPECT_EQ(answers[2], "0");
  EXPECT_TRUE(log.has(LM_WARNING, "TBXSharedPhotoAlbum: album " + cut.toString() + " cannot be fetched or read"));
  EXPECT_EQ(answers[3], "true");
  const std::string dir = tbxNarrow(TBXSharedPhotoAlbum::getPhotoDir(*reader.node, evil));
  const auto records = words(answers[4]);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].substr(0, records[1].find('|')), dir + "/" + std::min(ids[0], ids[1]));
  EXPECT_EQ(records[2].substr(0, records[2].find('|')), dir + "/" + std::max(ids[0], ids[1]));
  EXPECT_FALSE(pathExists(reader.setup.file("escape")));
  EXPECT_FALSE(pathExists(reader.setup.file("album_photos/out")));
  atReader.stop();
}

}  // namespace
