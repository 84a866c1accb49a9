// A certified file group moves between two real nodes over TLS on
// 127.0.0.1: one node publishes a release directory with the publishing
// tool, as a group naming the directory's shared file, under a publisher
// certificate of a root made by the openssl command; the other, trusting
// that root, fetches the group, downloads the file and checks it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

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
  std::string release;
  for (uint32_t v = 1;; ++v) {
    release = "1." + std::to_string(v);
    if (!fetcher.node->areWeTarget(tbxCertifiedObjectId(pubCert, "core-update/" + release))) break;
  }
  const std::string name = "core-update/" + release;

  // The release directory, published with the publishing tool: its file is
  // shared by the publisher's service and named by the group.
  const std::string releases = files.file("releases");
  ASSERT_EQ(::mkdir(releases.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((releases + "/" + release).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((releases + "/" + release + "/bin").c_str(), 0755), 0);
  writeFile(releases + "/" + release + "/bin/update.bin", content);
  ASSERT_TRUE(tbxUtilPublishCertifiedCoreUpdates(cast_xstring(releases), *publisher.node, *publisher.service,
                                                 certs.widePem("pub"), certs.wideKeyFile("pub"), 1));
  ASSERT_TRUE(waitFor([&] { return publisher.node->getObjectStore()->isPresent(fileId); },
                      std::chrono::seconds(60)))
      << "the publisher hashes and announces the file";
  ASSERT_FALSE(fetcher.node->getObjectStore()->isPresent(fileId)) << "the summary is fetched, not handed over";

  TempDir target;
  const std::wstring dir = cast_xstring(target.file("update"));
  TBXUtilGetCertifiedFilesGroup fetch(*fetcher.node, *fetcher.service);
  std::vector<std::wstring> written;
  ASSERT_TRUE(fetch.get(name, pubCert, dir, 30, &written));
  EXPECT_EQ(written, std::vector<std::wstring>{dir + L"/bin/update.bin"});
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
  // network too: nothing is written, inside or outside. (No publisher would
  // make it; the keys are not signed, so anyone passing it on could.)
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
