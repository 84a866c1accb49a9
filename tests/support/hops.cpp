/*
 * Builds the messages a previous hop sends a node under test. hopMessage fills a defaulted message
 * with its source, target, command and source port. addProof attaches an RSA authentication chunk
 * addressed to the receiving node's id. neighbourMessage combines the two into a non-routable
 * message from the key pair's own node id.
 */
#include "support/hops.h"

#include "nodeobject.h"
#include "objectstore.h"
#include "rsapair.h"
#include "support/keypairs.h"
#include "syschunk.h"
#include "syscommands.h"

namespace tbxtest {

TBXOBJID filledId(uint8_t fill, uint8_t first) {
  TBXOBJID id;
  // All bytes take `fill` before byte 0 is overwritten, so filledId(0x11, 0x80) is 0x80 followed
  // by 0x11 bytes.
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = fill;
  id[0] = first;
  return id;
}

const TBXRSAPair& provingPairA() {
  // A function-local static, so the fixture is copied and loaded on the first call only, and every
  // later call returns the same pair.
  static const std::unique_ptr<TBXRSAPair> pair = fixtureKeyPair(4096);
  return *pair;
}

const TBXRSAPair& provingPairB() {
  static const std::unique_ptr<TBXRSAPair> pair = fixtureKeyPair(8192);
  return *pair;
}

std::unique_ptr<TBXMessage> hopMessage(const TBXOBJID& src, const TBXOBJID& target,
                                       uint32_t command, uint16_t srcPort) {
  auto message = std::make_unique<TBXMessage>();
  message->setDefaults();
  message->setSrc(src);
  message->setTarget(target);
  message->setNominalTarget(target);
  message->setCommand(command);
  message->setSrcPort(srcPort);
  return message;
}

void addProof(TBXMessage& message, const TBXRSAPair& pair, const TBXOBJID& receiver) {
  // The chunk is built against a directory object that carries nothing but the receiver's id.
  auto next = TBXNodeObjectPtr::adopt(new TBXNodeDirectoryObject);
  next->setObjId(receiver);
  message.addChunk(new TBXAuthIDRSAChunk(*next, pair));
}

std::unique_ptr<TBXMessage> neighbourMessage(const TBXRSAPair& pair, const TBXOBJID& receiver,
                                             uint32_t command, bool proved) {
  auto message = hopMessage(pair.getObjId(), receiver, command);
  message->setFlags(message->getFlags() | MSGFLAG_NONROUTABLE);
  // Only a PING gets the extra auth chunk, and it comes before any proof chunk.
  if (command == TBXSERVICE_SYSTEM1_CMD_PING) message->addChunk(new TBXAuthChunk);
  if (proved) addProof(*message, pair, receiver);
  return message;
}

}  // namespace tbxtest
