// The torrent-store and object root objects of a running node, driven by a
// client in a process of its own over IIOP on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "acecorbatask.h"
#include "objectstore.h"
#include "support/keypairs.h"
#include "support/nodes.h"
#include "support/servednode.h"
#include "support/qgclient.h"
#include "tamberixnode.h"
#include "utilobjects.h"

using namespace tbxtest;

namespace {

// Forty lower-case f digits. This is the client's answer for a failed publish, and an id for which
// neither torrent get nor retrieve returns content.
const std::string kNullId(40, 'f');

// Hex digits without separators, as the client reads and prints them.
std::string hexOf(const uint8_t* data, size_t n) {
  // The spaces in hex()'s output are removed so the text matches the client's; empty input gives
  // "".
  std::string out = hex(data, n);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}
std::string hexOf(const std::vector<uint8_t>& bytes) { return hexOf(bytes.data(), bytes.size()); }
std::string hexOf(const std::string& bytes) {
  return hexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

class ObjectServants : public ServedNodeFixture {
 protected:

  std::vector<std::string> client(const std::vector<std::string>& commands) {
    return runQgClient(task->port(), commands);
  }
  // If the client prints nothing, the result is "<no answer>", so a comparison fails with a
  // message instead of calling front() on an empty vector.
  std::string call(const std::vector<std::string>& command) {
    const auto lines = client(command);
    return lines.empty() ? "<no answer>" : lines.front();
  }

  // A torrent of one small file made by mktorrent, and its info-hash as
  // an independent reader computes it over the bencoded "info".
  struct MadeTorrent {
    std::vector<uint8_t> bytes;
    std::string infoHash;
  };
  MadeTorrent makeTorrent(const std::string& content, const std::string& comment) {
    // Both paths sit in the node's setup directory and are reused on every call, so a second call
    // overwrites the first torrent.
    const std::string data = setup.file("payload.bin"), out = setup.file("t.torrent");
    writeFile(data, std::vector<uint8_t>(content.begin(), content.end()));
    ::unlink(out.c_str());
    const auto made = runCommand("mktorrent -a http://127.0.0.1:1/announce -c " + shellQuote(comment) + " -o " +
                                 shellQuote(out) + " " + shellQuote(data) + " >/dev/null");
    EXPECT_EQ(made.status, 0) << "mktorrent (scripts/setup.sh installs it)";
    MadeTorrent t{readFile(out), ""};
    const auto py = runCommand(tbxtest::python() + " " + shellQuote(std::string(TBX_TESTS_DIR) + "/tools/infohash.py") + " " +
                               shellQuote(out));
    EXPECT_EQ(py.status, 0);
    // The first 40 characters of the script's output are kept as the info-hash.
    t.infoHash = py.out.substr(0, 40);
    return t;
  }

};

TEST_F(ObjectServants, StoredTorrentComesBackByItsInfoHashAndIsStoredOnce) {
  const MadeTorrent t = makeTorrent("some torrent payload\n", "first");
  // Same "info", other comment: the same id, so refused as already stored.
  const MadeTorrent twin = makeTorrent("some torrent payload\n", "second");
  ASSERT_EQ(t.infoHash.size(), 40u);
  ASSERT_EQ(twin.infoHash, t.infoHash);
  ASSERT_NE(twin.bytes, t.bytes);

  const auto lines = client({"torrent", "store", "ignored", hexOf(t.bytes),  //
                             "torrent", "store", "ignored", hexOf(t.bytes),  //
                             "torrent", "store", "ignored", hexOf(twin.bytes),
                             "torrent", "get", t.infoHash});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "true");
  // Both the exact repeat and the twin with the same info-hash are refused, and get returns the
  // first bytes, not the twin's.
  EXPECT_EQ(lines[1], "false");
  EXPECT_EQ(lines[2], "false");
  EXPECT_EQ(lines[3], hexOf(t.bytes));

  // The object is looked up by the 20 bytes the info-hash's hex decodes to.
  auto stored = store().get(TBXOBJID(unhex(t.infoHash).data()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->getRepublish());
  EXPECT_TRUE(stored->isLocal(node->getNodeId()));
}

TEST_F(ObjectServants, BadOrEmptyMetainfoIsRefusedAndTheNodeKeepsServing) {
  const uint32_t before = store().getNbrObjects();
  const std::vector<std::string> refused = {
      "",                                 // no bytes at all
      hexOf("not bencoded at all"),       //
      hexOf("d4:name3:abce"),             // a dictionary without "info"
      hexOf("d4:infod6:lengthi1eee"),     // "info" without a name
      hexOf("d4:infod4:name"),            // cut short
      hexOf("d4:infoi5ee"),               // "info" of the wrong type
  };
  std::vector<std::string> commands;
  for (const auto& bytes : refused) commands.insert(commands.end(), {"torrent", "store", "x", bytes});
  // "agent version" after the refusals shows the node still answers.
  commands.insert(commands.end(), {"agent", "version"});
  const auto lines = client(commands);
  ASSERT_EQ(lines.size(), refused.size() + 1);
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(lines[i], "false") << refused[i];
  EXPECT_EQ(lines.back(), TamberixNode::getVersionString());
  // The object count is unchanged: none of the refused inputs was stored.
  EXPECT_EQ(store().getNbrObjects(), before);
}

TEST_F(ObjectServants, GenericObjectRoundTripAndFailureAnswers) {
  const std::string data("bin\0ary", 7);
  const std::string id = call({"objects", "publish", "TBXUserGenericDirectoryObject", "-1", "2",
                               "binary", hexOf(data), "name", hexOf("n\xC3\xA9")});
  const auto sha = runCommand("sha1sum", data);
  ASSERT_EQ(sha.status, 0);
  // The id is the SHA-1 of the data bytes, as sha1sum computes it.
  EXPECT_EQ(id, sha.out.substr(0, 40));

  const auto lines = client({
      "objects", "retrieve", id, "0", "0",
      // publishing again at the same version gives the same id
      "objects", "publish", "TBXUserGenericDirectoryObject", "-1", "1", "binary", hexOf(data),
      // the first of two "binary" entries is used
      "objects", "publish", "TBXUserGenericDirectoryObject", "3", "2", "binary", hexOf("one"), "binary",
      hexOf("two"),
      "torrent", "get", id,  // not a torrent
      "torrent", "get", kNullId,
      "objects", "retrieve", kNullId, "0", "5",
      "objects", "retrieve", std::string(40, '1'), "0", "0",  // unknown id, no wait
      "objects", "publish", "NoSuchClass", "1", "1", "binary", hexOf("x"),
      "objects", "publish", "TBXNodeDirectoryObject", "1", "1", "binary", hexOf("x"),
      "objects", "publish", "TBXUserGenericDirectoryObject", "1", "1", "name", hexOf("no data"),
      "objects", "publish", "TBXUserGenericDirectoryObject", "1", "1", "binary", "",
  });
  ASSERT_EQ(lines.size(), 11u);
  // Version -1 is printed as the unsigned 64-bit value 18446744073709551615, as the hex of its
  // decimal text.
  EXPECT_EQ(lines[0], "true TBXUserGenericDirectoryObject -1 binary=" + hexOf(data) + ",name=" +
                          hexOf("n\xC3\xA9") + ",version=" + hexOf("18446744073709551615"));
  EXPECT_EQ(lines[1], id);
  // The id is that of the first "binary" value, "one".
  EXPECT_EQ(lines[2], runCommand("sha1sum", "one").out.substr(0, 40));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  // Retrieving the null id or an unknown id both answer "false - 0 ".
  EXPECT_EQ(lines[5], "false - 0 ");
  EXPECT_EQ(lines[6], "false - 0 ");
  // An unknown class, a node directory object, missing binary data and empty binary data all give
  // kNullId.
  for (size_t i = 7; i < 11; ++i) EXPECT_EQ(lines[i], kNullId) << i;
}

TEST_F(ObjectServants, PublishNeverReplacesACopySignedByAnotherKey) {
  // A copy of the same content, signed by another node, is in the store.
  auto other = fixtureKeyPair(2048);
  auto* foreign = new TBXUserGenericDirectoryObject();
  auto held = TBXDirectoryObjectPtr::adopt(foreign);
  const std::string data = "shared content";
  foreign->setData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  foreign->setName(L"theirs");
  foreign->setVersion(1);
  ASSERT_TRUE(foreign->sign(*other));
  ASSERT_TRUE(store().add(foreign));
  const std::string id = hexOf(foreign->getObjIdPtr(), 20);

  const auto lines = client({
      "objects", "publish", "TBXUserGenericDirectoryObject", "9", "2", "binary", hexOf(data), "name",
      hexOf("mine"),
      "objects", "retrieve", id, "0", "0",
  });
  ASSERT_EQ(lines.size(), 2u);
  // Publishing the same data, which means the same id, at version 9 is refused with kNullId
  // despite the higher version.
  EXPECT_EQ(lines[0], kNullId);
  EXPECT_EQ(lines[1], "true TBXUserGenericDirectoryObject 1 binary=" + hexOf(data) + ",name=" + hexOf("theirs") +
                          ",version=" + hexOf("1"));
  // The store still holds the foreign object itself, the very same pointer.
  EXPECT_EQ(store().get(foreign->getObjId(0)).get(), foreign);
}

TEST_F(ObjectServants, PublishReplacesOwnCopyWhateverItsVersion) {
  const std::vector<std::string> publishAt5 = {"objects", "publish", "TBXUserGenericDirectoryObject", "5", "2",
                                               "binary", hexOf("mine"), "name", hexOf("v5")};
  const std::string id = call(publishAt5);
  ASSERT_NE(id, kNullId);
  const auto lines = client({"objects", "publish", "TBXUserGenericDirectoryObject", "2", "2", "binary",
                             hexOf("mine"), "name", hexOf("v2"),  //
                             "objects", "retrieve", id, "0", "0"});
  ASSERT_EQ(lines.size(), 2u);
  // Version 2 replaces version 5 under the same id, and the retrieve shows name v2 and version 2.
  EXPECT_EQ(lines[0], id);
  EXPECT_EQ(lines[1], "true TBXUserGenericDirectoryObject 2 binary=" + hexOf("mine") + ",name=" + hexOf("v2") +
                          ",version=" + hexOf("2"));
}

}  // namespace
