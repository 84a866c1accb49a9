// Certified objects on one running node: their ids, publishing and fetching
// under a root CA made with the openssl command, the publishing tools, and
// writing certified entries below a directory.
#include "tbxutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "cert.h"
#include "cryptokeys.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "support/nodes.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tamberixnode.h"

namespace {

using tbxtest::readFile;
using tbxtest::runCommand;
using tbxtest::shellQuote;
using tbxtest::TempDir;
using tbxtest::TestCA;
using tbxtest::writeFile;

// Widens byte by byte, one wchar_t per char, with no UTF-8 decoding; used for the paths and keys
// handed to the wide-string API.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The shared test CA set; certificates and keys are looked up by name, such as "pub", "twin",
// "stranger" and "nocn".
TestCA& certs() { return tbxtest::certifiedTestCAs(); }

using CertifiedObjects = tbxtest::CertifiedNodeFixture;

// Computes the reference digest outside the library with the sha1sum command. printf '%s' passes
// the text without a trailing newline. The first 40 characters of the output are the hex digest,
// which is uppercased so that it can be compared with TBXOBJID::toString.
std::string sha1sumOf(const std::string& text) {
  auto r = runCommand("printf '%s' " + shellQuote(text) + " | sha1sum");
  std::string digest = r.out.substr(0, 40);
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  return digest;
}

// The certified path is built from the certificate's common name and the object name. The id must
// equal sha1sum of that path for both certificates and for all three names, including a name that
// contains a slash.
TEST(CertifiedId, IsTheSha1OfTheCertifiedPath) {
  const TBXX509Cert pub(certs().widePem("pub"));
  const TBXX509Cert nocn(certs().widePem("nocn"));
  EXPECT_EQ(tbxCertifiedObjectPath(pub, "NodeBlackList"),
            "/tamberix/1/certified/objectstore/Publisher/NodeBlackList");
  // Without a common name the path holds two slashes in a row.
  EXPECT_EQ(tbxCertifiedObjectPath(nocn, "teleconf"), "/tamberix/1/certified/objectstore//teleconf");
  for (const auto* c : {&pub, &nocn}) {
    for (const std::string name : {"NodeBlackList", "teleconf", "core-update/1.2"}) {
      EXPECT_EQ(tbxCertifiedObjectId(*c, name).toString(),
                sha1sumOf(tbxCertifiedObjectPath(*c, name)))
          << name;
    }
  }
  // Another key under the same name names the same object.
  EXPECT_EQ(tbxCertifiedObjectId(pub, "x"), tbxCertifiedObjectId(TBXX509Cert(certs().widePem("twin")), "x"));
}

// Publishing keeps the caller's object: the stored pointer and the fetched pointer are both the
// same instance. The republish flag is set, and the signature checks out against the publisher's
// public key.
TEST_F(CertifiedObjects, PublishedObjectIsStoredSignedAndFetchedBack) {
  auto list = idList({1, 2});
  ASSERT_TRUE(publish("NodeBlackList", list, "pub", "pub"));
  auto held = stored("NodeBlackList", "pub");
  ASSERT_TRUE(held);
  EXPECT_EQ(held.get(), list.get());
  EXPECT_TRUE(held->getRepublish());
  const TBXX509Cert publisher = cert("pub");
  EXPECT_TRUE(held->verify(publisher.getPublicKey().getKey(), publisher.getPublicKey().getKeySize()));

  TBXDirectoryObjectPtr fetched;
  ASSERT_TRUE(node->getCertifiedObject("NodeBlackList", publisher, fetched, 0));
  EXPECT_EQ(fetched.get(), list.get());

  // A new copy replaces the stored one, even with a lower version.
  auto newer = idList({3});
  // The old copy is given a higher version than its replacement, so the replacement cannot come
  // from version ordering.
  newer->setVersion(0);
  list->setVersion(50);
  ASSERT_TRUE(publish("NodeBlackList", newer, "pub", "pub"));
  EXPECT_EQ(stored("NodeBlackList", "pub").get(), newer.get());
}

// Neither a certificate under an untrusted root nor a key that does not match the certificate may
// publish. After each case the object is also absent from the store.
TEST_F(CertifiedObjects, PublishingRefusesUntrustedCertificatesAndForeignKeys) {
  struct Case {
    const char* what;
    const char* certName;
    const char* keyName;
  } cases[] = {
      {"certificate under another root", "stranger", "stranger"},
      {"key that is not the certificate's", "pub", "twin"},
  };
  for (const auto& c : cases) {
    auto list = idList({1});
    EXPECT_FALSE(publish("NodeBlackList", list, c.certName, c.keyName)) << c.what;
    EXPECT_FALSE(stored("NodeBlackList", c.certName)) << c.what;
  }
}

TEST_F(CertifiedObjects, FetchingRefusesAnObjectSignedWithAnotherKey) {
  // "twin" shares the publisher's name, so its object takes the same id.
  auto list = idList({7});
  ASSERT_TRUE(publish("ObjIDBlackList", list, "twin", "twin"));
  // out starts with a different object, so the test can check that a refused fetch leaves the
  // caller's pointer unchanged.
  TBXDirectoryObjectPtr out = idList({9});
  TBXBaseDirectoryObject* before = out.get();
  EXPECT_FALSE(node->getCertifiedObject("ObjIDBlackList", cert("pub"), out, 0));
  EXPECT_EQ(out.get(), before);
  // The same stored object is accepted once the certificate matches the key that signed it.
  EXPECT_TRUE(node->getCertifiedObject("ObjIDBlackList", cert("twin"), out, 0));
  // A certificate the node does not trust fetches nothing, whatever is stored.
  EXPECT_FALSE(node->getCertifiedObject("ObjIDBlackList", cert("stranger"), out, 0));
  // Nothing stored and nobody to ask: nothing arrives.
  EXPECT_FALSE(node->getCertifiedObject("missing", cert("pub"), out, 0));
}

// -- publishing tools -----------------------------------------------------------

class PublishingTools : public CertifiedObjects {
 protected:
  // Writes the text to list.txt and runs either the node or the object blacklist tool. Both tools
  // take the certificate PEM, the key file and the list file.
  bool publishList(bool nodes, const std::string& text) {
    writeFile(files.file("list.txt"), bytes(text));
    auto publishFn = nodes ? tbxUtilPublishNodesBlackList : tbxUtilPublishObjsBlackList;
    return publishFn(*node, certs().widePem("pub"), certs().wideKeyFile("pub"),
                     wide(files.file("list.txt")));
  }
  // Returns the ids of the stored list. It returns an empty set when nothing is stored or the
  // stored object is not an id list.
  std::set<TBXOBJID> listed(const char* name) {
    auto held = stored(name, "pub");
    auto* list = dynamic_cast<TBXOBJIDListDirectoryObject*>(held.get());
    return list ? list->getContent() : std::set<TBXOBJID>{};
  }

  TempDir files;
};

// Traced through the text: a is taken. "b" followed by "XYZ" is 43 characters, and its first 40
// give b. The second a repeats a, which the set collapses. The 39-digit word is dropped. The last
// 40-character word has G as its final digit, so it is not hex, and "not-hex" is skipped. The
// result is {a, b}.
TEST_F(PublishingTools, BlacklistToolsTakeTheFirst40HexDigitsOfEachWord) {
  const std::string a = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string b = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string text = a + "\n" + b + "XYZ\t" + a +  // a word longer than 40 is cut
                           "\n" + a.substr(0, 39) +       // 39 digits: nothing
                           " " + std::string(40, 'F') +   // Null: skipped
                           " 0123456789ABCDEF0123456789ABCDEF0123456G not-hex\n";
  // The tool takes the list's version from this clock value, as checked below.
  clock.set(1'800'000'123);
  ASSERT_TRUE(publishList(true, text));
  TBXOBJID ida, idb;
  ASSERT_TRUE(ida.fromString(a));
  ASSERT_TRUE(idb.fromString(b));
  EXPECT_EQ(listed("NodeBlackList"), (std::set<TBXOBJID>{ida, idb}));
  auto held = stored("NodeBlackList", "pub");
  EXPECT_EQ(held->getVersion(), 1'800'000'123u);
  EXPECT_EQ(held->getFlags(), DOFLAG_ORIGIN_REPUBLISH);

  // A single word with no trailing newline still yields one id.
  ASSERT_TRUE(publishList(false, b));
  EXPECT_EQ(listed("ObjIDBlackList"), (std::set<TBXOBJID>{idb}));
}

// A missing list file makes the tool fail rather than publish an empty list.
TEST_F(PublishingTools, BlacklistToolsRefuseWhatNoNodeCouldUse) {
  EXPECT_FALSE(tbxUtilPublishObjsBlackList(*node, certs().widePem("pub"), certs().wideKeyFile("pub"),
                                           wide(files.file("absent.txt"))));
  // One id more than a reader takes.
  std::string many;
  for (unsigned i = 0; i <= TBXOBJIDListDirectoryObject::kMaxIds; ++i) {
    char word[41];
    // %040X zero-pads i to exactly 40 uppercase hex digits, so each line is one whole id word.
    snprintf(word, sizeof word, "%040X", i);
    many += std::string(word) + "\n";
  }
  EXPECT_FALSE(publishList(false, many));
  // A refused list stores nothing, so no partial list reaches the node.
  EXPECT_FALSE(stored("ObjIDBlackList", "pub"));
  // A certificate that cannot be loaded is the loader's error.
  EXPECT_THROW(tbxUtilPublishNodesBlackList(*node, wide(files.file("none.pem")),
                                            certs().wideKeyFile("pub"), wide(files.file("x"))),
               std::invalid_argument);
}

// Each file of the directory becomes an entry named by its base name with kind "binary", and the
// empty file is included. The version comes from the argument, and entries iterate in key order.
TEST_F(PublishingTools, TeleconfToolPublishesEveryFileOfTheDirectory) {
  const std::string dir = files.file("tc");
  mkdir(dir.c_str(), 0755);
  writeFile(dir + "/a.cer", bytes("first"));
  writeFile(dir + "/b.cfg", bytes(std::string(1000, 'b')));
  writeFile(dir + "/empty", {});
  ASSERT_TRUE(tbxUtilPublishTeleconfDir(*node, certs().widePem("pub"), certs().wideKeyFile("pub"),
                                        wide(dir), 42));
  auto held = stored("teleconf", "pub");
  auto* group = dynamic_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->getVersion(), 42u);
  EXPECT_EQ(group->getFlags(), DOFLAG_ORIGIN_REPUBLISH);
  std::vector<std::wstring> names;
  for (const auto& [name, entry] : *group) {
    names.push_back(name);
    EXPECT_EQ(entry.kind, L"binary");
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a.cer", L"b.cfg", L"empty"}));
  // getKeyLen reports the entry's data length, which here is the full 1000 bytes.
  EXPECT_EQ(group->getKeyLen(L"b.cfg"), 1000u);

  // A directory that cannot be opened publishes an empty group.
  ASSERT_TRUE(tbxUtilPublishTeleconfDir(*node, certs().widePem("pub"), certs().wideKeyFile("pub"),
                                        wide(files.file("absent")), 43));
  EXPECT_EQ(dynamic_cast<TBXBinaryContainerDirectoryObject*>(stored("teleconf", "pub").get())->size(), 0u);
}

// Each case gets its own directory, big1 and big2, from the round counter. A refused group leaves
// isPublished false and stores nothing.
TEST_F(PublishingTools, GroupsAreRefusedWhenNoNodeCouldReadThem) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one file above a reader's entry limit", {TBXBinaryContainerDirectoryObject::kMaxDataLength + 1}},
      {"files that fit one by one but not in one frame", {300000, 300000}},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string dir = files.file("big" + std::to_string(++round));
    mkdir(dir.c_str(), 0755);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      writeFile(dir + "/f" + std::to_string(i), std::vector<uint8_t>(c.sizes[i], 'x'));
    }
    TBXUtilPublishCertifiedFilesGroup group(*node);
    for (size_t i = 0; i < c.sizes.size(); ++i) group.addDirectFile(wide(dir + "/f" + std::to_string(i)));
    EXPECT_FALSE(group.publish("big", cert("pub"), key("pub"), 1)) << c.what;
    EXPECT_FALSE(group.isPublished());
    EXPECT_FALSE(stored("big", "pub")) << c.what;
  }
}

// Both files map to the key "same", so only one entry survives. The unreadable path adds nothing
// and does not make publish fail.
TEST_F(PublishingTools, GroupKeepsTheFirstFileOfEachBaseNameAndSkipsUnreadableOnes) {
  mkdir(files.file("x").c_str(), 0755);
  mkdir(files.file("y").c_str(), 0755);
  writeFile(files.file("x/same"), bytes("from x"));
  writeFile(files.file("y/same"), bytes("from y"));
  TBXUtilPublishCertifiedFilesGroup group(*node);
  group.addDirectFile(wide(files.file("y/same")));
  group.addDirectFile(wide(files.file("x/same")));
  group.addDirectFile(wide(files.file("missing")));
  ASSERT_TRUE(group.publish("group", cert("pub"), key("pub"), 3));
  auto held = stored("group", "pub");
  auto* container = dynamic_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  ASSERT_NE(container, nullptr);
  ASSERT_EQ(container->size(), 1u);
  // The buffer is sized from getKeyLen before getKeyData fills it.
  std::string data(container->getKeyLen(L"same"), '\0');
  ASSERT_TRUE(container->getKeyData(L"same", reinterpret_cast<uint8_t*>(data.data()),
                                    static_cast<uint32_t>(data.size())));
  EXPECT_EQ(data, "from x");  // x/same comes first in key order
}

// -- writing entries ------------------------------------------------------------

TEST(CertifiedEntry, KeysThatWouldLeaveTheDirectoryWriteNothing) {
  TempDir root;
  const std::string dir = root.file("target");
  mkdir(dir.c_str(), 0755);
  const std::wstring refused[] = {
      L"../x", L"", L"/", L".", L"..", L"a/../x", L"a//x", L"a/./x", L"x/",
      std::wstring(L"x\0y", 3),   // NUL
      L"..\u012Fx",               // narrows to "../x"
      L"a\u012F..\u012Fx",        // narrows to "a/../x"
      L"\u012E\u012E/x",          // narrows to "../x" through U+012E -> "."
  };
  for (const auto& key : refused) {
    std::wstring path;
    // makeParents is true, so a refusal cannot come from a missing directory.
    EXPECT_FALSE(tbxWriteCertifiedEntry(wide(dir), key, "data", true, path));
  }
  // find with -mindepth 1 lists everything under root except root itself. Exactly one line, the
  // target directory, proves nothing was written inside it or beside it.
  EXPECT_EQ(runCommand("find " + shellQuote(root.path()) + " -mindepth 1 | wc -l").out, "1\n")
      << runCommand("find " + shellQuote(root.path())).out;
}

// The returned path is the full path of the written file. Intermediate directories are made
// because makeParents is true.
TEST(CertifiedEntry, AcceptedKeysAreWrittenBelowTheDirectory) {
  TempDir root;
  const std::wstring dir = wide(root.path());
  struct Case {
    std::wstring key;
    const char* file;
  } cases[] = {
      {L"plain", "plain"},
      {L"/leading", "leading"},  // relative to the directory
      {L"sub/deeper/f", "sub/deeper/f"},
  };
  for (const auto& c : cases) {
    std::wstring path;
    ASSERT_TRUE(tbxWriteCertifiedEntry(dir, c.key, "bytes", true, path));
    EXPECT_EQ(path, wide(root.file(c.file)));
    EXPECT_EQ(readFile(root.file(c.file)), bytes("bytes"));
  }
  // Without makeParents a missing directory is an error, not made.
  std::wstring path;
  // Without makeParents the write fails, and lstat confirms that "new" was not created.
  EXPECT_FALSE(tbxWriteCertifiedEntry(dir, L"new/f", "x", false, path));
  struct stat st;
  EXPECT_NE(lstat(root.file("new").c_str(), &st), 0);
  // No temporary file stays behind.
  EXPECT_EQ(runCommand("find " + shellQuote(root.path()) + " -name '*.tmp' | wc -l").out, "0\n");
}

// Writing "link" replaces the link itself: the new bytes appear at dir/link while the outside
// victim keeps "keep". A path that runs through linkdir is refused even with makeParents.
TEST(CertifiedEntry, SymbolicLinksAreReplacedOrRefusedNeverFollowed) {
  TempDir root, outside;
  const std::string dir = root.file("d");
  mkdir(dir.c_str(), 0755);
  writeFile(outside.file("victim"), bytes("keep"));
  ASSERT_EQ(symlink(outside.file("victim").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir + "/linkdir").c_str()), 0);
  std::wstring path;
  ASSERT_TRUE(tbxWriteCertifiedEntry(wide(dir), L"link", "new", false, path));
  EXPECT_EQ(readFile(dir + "/link"), bytes("new"));
  EXPECT_FALSE(tbxWriteCertifiedEntry(wide(dir), L"linkdir/victim", "new", true, path));
  EXPECT_EQ(readFile(outside.file("victim")), bytes("keep"));
}

}  // namespace
