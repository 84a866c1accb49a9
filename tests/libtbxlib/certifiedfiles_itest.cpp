// A certified file group moves between two real nodes over TLS on
// 127.0.0.1: one node shares a file and publishes a group naming it under a
// publisher certificate of a root made by the openssl command; the other,
// trusting that root, fetches the group, writes its small file, downloads
// the shared one and checks it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "FileShare/cruncher.h"
#include "FileShare/fshelper.h"
#include "cert.h"
#include "cryptokeys.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "sha1id.h"
#include "support/sharingnode.h"
#include "support/testca.h"
#include "support/testutil.h"
#include "tbxutil.h"
#include "tbxutilfs.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::wstring fileShareKind(const TBXOBJID& id) { return TBX_ENTRY_KIND_FILESHARE + cast_xstring(id.toString()); }

TEST(CertifiedFilesOverTLS, AGroupPublishedByOneNodeIsFetchedAndWrittenByAnother) {
  TestCA& certs = certifiedTestCAs();
  SharingNode publisher(2, certs.widePem("root"));
  SharingNode fetcher(3, certs.widePem("root"));
  linkNodes(publisher, fetcher);
  const TBXX509Cert pubCert(certs.widePem("pub"));
  const TBXRSASecretKey pubKey(certs.wideKeyFile("pub"));

  // Content and group name whose ids the publisher is the root of, so that
  // the fetcher's requests for the summary and the group reach it.
  TempDir files;
  std::vector<uint8_t> content(5 * 262144 + 777);
  TBXOBJID fileId;
  for (uint32_t seed = 1;; ++seed) {
    std::mt19937 rng(seed);
    for (auto& b : content) b = uint8_t(rng());
    fileId = tbxSha1Id(content.data(), content.size());
    if (!fetcher.node->areWeTarget(fileId)) break;
  }
  std::string name;
  for (uint32_t v = 1;; ++v) {
    name = "core-update/" + std::to_string(v);
    if (!fetcher.node->areWeTarget(tbxCertifiedObjectId(pubCert, name))) break;
  }

  writeFile(files.file("update.bin"), content);
  TBXFileShareService::TBXFSShareFileResult shared(ACEFileCruncher::kDefaultFactory, false, false);
  ASSERT_TRUE(publisher.service->getHelper().getCruncher()->queueRequest(cast_xstring(files.file("update.bin")), &shared));
  ASSERT_TRUE(shared.waitDone(std::chrono::seconds(60)));
  ASSERT_EQ(shared.fileId, fileId);

  auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* group = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  group->setClock(publisher.node->getClock());
  const std::string notes = "release notes\n";
  ASSERT_TRUE(group->add(L"/bin/update.bin", nullptr, 0, fileShareKind(fileId)));
  ASSERT_TRUE(group->add(L"notes.txt", reinterpret_cast<const uint8_t*>(notes.data()), uint32_t(notes.size()),
                         TBX_ENTRY_KIND_BINARY));
  group->setVersion(1);
  ASSERT_TRUE(publisher.node->publishCertifiedObject(name, group, pubCert, pubKey));
  ASSERT_FALSE(fetcher.node->getObjectStore()->isPresent(fileId)) << "the summary is fetched, not handed over";

  TempDir target;
  const std::wstring dir = cast_xstring(target.file("update"));
  TBXUtilGetCertifiedFilesGroup fetch(*fetcher.node, *fetcher.service);
  std::vector<std::wstring> written;
  ASSERT_TRUE(fetch.get(name, pubCert, dir, 30, &written));
  EXPECT_EQ(written, (std::vector<std::wstring>{dir + L"/bin/update.bin", dir + L"/notes.txt"}));
  EXPECT_EQ(readFile(target.file("update/notes.txt")), std::vector<uint8_t>(notes.begin(), notes.end()));
  ASSERT_TRUE(waitFor([&] { return fetch.allDone(); }, std::chrono::seconds(240)));
  EXPECT_EQ(readFile(target.file("update/bin/update.bin")), content);
  // Success also needs the file to hash to the id the certificate signed:
  // the summary that served the blocks is signed only by its sharer.
  std::vector<uint8_t> altered = content;
  altered[1000] ^= 1;
  writeFile(target.file("update/bin/update.bin"), altered);
  EXPECT_FALSE(fetch.success());
  writeFile(target.file("update/bin/update.bin"), content);
  EXPECT_TRUE(fetch.success());
  EXPECT_TRUE(fetch.reset());

  // A group whose key would leave the directory is refused whole, over the
  // network too: nothing is written, inside or outside.
  std::string evilName;
  for (uint32_t v = 100;; ++v) {
    evilName = "core-update/" + std::to_string(v);
    if (!fetcher.node->areWeTarget(tbxCertifiedObjectId(pubCert, evilName))) break;
  }
  auto evilHeld = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* evil = static_cast<TBXBinaryContainerDirectoryObject*>(evilHeld.get());
  evil->setClock(publisher.node->getClock());
  ASSERT_TRUE(evil->add(L"a.txt", reinterpret_cast<const uint8_t*>("a"), 1, TBX_ENTRY_KIND_BINARY));
  ASSERT_TRUE(evil->add(L"../outside.bin", nullptr, 0, fileShareKind(fileId)));
  ASSERT_TRUE(evil->add(L"../outside.txt", reinterpret_cast<const uint8_t*>("x"), 1, TBX_ENTRY_KIND_BINARY));
  evil->setVersion(1);
  ASSERT_TRUE(publisher.node->publishCertifiedObject(evilName, evil, pubCert, pubKey));
  TBXUtilGetCertifiedFilesGroup refused(*fetcher.node, *fetcher.service);
  const std::wstring evilDir = cast_xstring(target.file("evil"));
  EXPECT_FALSE(refused.get(evilName, pubCert, evilDir, 30, nullptr));
  EXPECT_TRUE(fetcher.node->getObjectStore()->isPresent(tbxCertifiedObjectId(pubCert, evilName)))
      << "the group itself arrived";
  EXPECT_FALSE(exists(target.file("outside.bin")));
  EXPECT_FALSE(exists(target.file("outside.txt")));
  EXPECT_FALSE(exists(target.file("evil/a.txt")));
  EXPECT_FALSE(fetcher.service->isInQueue(fileId));
}

}  // namespace
