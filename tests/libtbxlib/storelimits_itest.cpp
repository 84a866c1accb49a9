// A running node on 127.0.0.1 flooded over TLS with signed objects from one
// key: it takes that signer's share and no more, and still takes what other
// signers publish.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirobjects.h"
#include "dirobjectschunk.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/wire.h"
#include "syscommands.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

constexpr uint32_t kPayload = 200 * 1024;

// A PUBLISH from the hop `hop` to `node` carrying one container of kPayload
// bytes signed by `signer`; the first message of a connection proves the hop.
std::vector<uint8_t> publishFrame(const TBXRSAPair& hop, const TBXOBJID& node,
                                  const TBXRSAPair& signer, const TBXOBJID& id, bool proved) {
  auto object = pomTransactionPtrManager<TBXBinaryContainerDirectoryObject>::adopt(
      new TBXBinaryContainerDirectoryObject);
  object->setObjId(id);
  object->setVersion(1);
  const std::string data(kPayload, 'x');  // compresses: the frames stay small
  EXPECT_TRUE(object->add(L"data", reinterpret_cast<const uint8_t*>(data.data()), kPayload, L"bin"));
  EXPECT_TRUE(object->sign(signer));
  auto chunk = std::make_unique<TBXDirectoryObjectsChunk>();
  chunk->addObj(object.get());
  auto message = hopMessage(hop.getObjId(), node, TBXSERVICE_SYSTEM1_CMD_PUBLISH);
  message->addChunk(std::move(chunk));
  if (proved) addProof(*message, hop, node);
  return frameMessage(*message);
}

size_t present(TBXObjectStore& store, const std::vector<TBXOBJID>& ids) {
  size_t n = 0;
  for (const TBXOBJID& id : ids) n += store.isPresent(id) ? 1 : 0;
  return n;
}

TEST(StoreLimitsOverTLS, AFloodFromOneKeyStopsAtItsShareWhileOtherSignersAreTaken) {
  NodeSetup setup;
  // Five of the flood's objects fit in the signer's share, the sixth does not.
  setup.options.storeLimits.signerBytes = 1024 * 1024;
  setup.options.runMessageHandlers = true;  // the node handles what it receives
  auto node = runJoinedNode(setup);
  TBXObjectStore& store = *node->getObjectStore();
  LogCapture log;

  const TBXRSAPair& hop = provingPairA();
  const std::unique_ptr<TBXRSAPair> flooder = fixtureKeyPair(2048);
  TLSPeer peer;
  ASSERT_TRUE(peer.connect(listeningPort(*node)));
  std::vector<TBXOBJID> flooded;
  for (int i = 0; i < 12; ++i) {
    flooded.push_back(TamberixNode::getRandomId());
    ASSERT_TRUE(peer.write(publishFrame(hop, node->getNodeId(), *flooder, flooded.back(), i == 0)));
  }
  // The hop's own objects, after the flood on the same connection.
  std::vector<TBXOBJID> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(TamberixNode::getRandomId());
    ASSERT_TRUE(peer.write(publishFrame(hop, node->getNodeId(), hop, others.back(), false)));
  }

  EXPECT_TRUE(waitFor([&] { return present(store, others) == others.size(); }))
      << "another signer's objects are still taken";
  EXPECT_TRUE(log.waitFor(flooder->getObjId().toString() + " over the bound of bytes per signer"));
  EXPECT_TRUE(waitFor([&] { return present(store, flooded) == 5; }));
  const TBXObjectStore::Usage share = store.getSignerUsage(flooder->getObjId());
  EXPECT_EQ(share.objects, 5u);
  EXPECT_LE(share.bytes, setup.options.storeLimits.signerBytes);
  EXPECT_EQ(store.getSignerUsage(hop.getObjId()).objects, 3u);
  EXPECT_EQ(log.count(LM_WARNING, "from a peer refused"), 1u) << "one line for the whole flood";
}

}  // namespace
