// PUBLISH and GET: the commands that carry the distributed directory.
#include <ace/Log_Msg.h>

#include <memory>
#include <mutex>

#include "dirobject.h"
#include "dirobjectschunk.h"
#include "engine.h"
#include "message.h"
#include "objectstore.h"
#include "syscommands.h"
#include "systemservice.h"

// At every node the message passes, the target and the nodes on an answer's
// way back included: so a GET answer leaves copies along its way.
void TBXSystemService::handlePublish(TBXMessage& message, bool& isTarget) {
  auto* chunk =
      dynamic_cast<TBXDirectoryObjectsChunk*>(message.getChunk("TBXDirectoryObjectsChunk"));
  if (chunk == nullptr) return;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing Publish Command.\n")));
  // Objects from other nodes are bounded by the store's limits; PUBLISH has
  // no refusal, so what the store refuses is dropped (and logged there).
  if (chunk->updateStore(engine_.store(), message.isFromPeer()) == -1) {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("ACEMsgHandlingTask: Tried to publish unpublishable object, dropped.\n")));
    isTarget = true;
  }
  // Whether or not the store took them: a waiter looks in the store itself.
  for (uint32_t i = 0; i < chunk->getNbrObjs(); ++i) engine_.objectArrived(chunk->getID(i));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed Publish Command.\n")));
}

// At every node the request passes: a node on the way that holds a fresh
// enough copy answers from it, and the request goes no further.
void TBXSystemService::handleGet(TBXMessage& message, bool& isTarget) {
  if ((message.getFlags() & MSGFLAG_FAILED) != 0) {
    // A failure answer on its way back. It counts against this node's waits
    // only at its asker: the answers to every node asking for the same id
    // pass near its replica roots, and another node's three refusals would
    // otherwise fail this node's wait while its own requests are still
    // being answered.
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: GET : object not found\n")));
    if (isTarget) engine_.objectNotFound(message.getNominalTarget());
    return;
  }
  TBXOBJID id = message.getNominalTarget();
  if (id.isNull()) id = message.getTarget();

  TBXDirectoryObjectPtr stored = engine_.store().get(id);
  if (!stored) {
    if (isTarget && (message.getFlags() & MSGFLAG_WANT_FAILURE_ANSWER) != 0) {
      engine_.bounceAsFailed(message);
      isTarget = false;
    }
    return;
  }
  TBXBaseDirectoryObject* object = stored.get();
  std::lock_guard<std::recursive_mutex> guard(object->pomGetTransactionLock());
  // The command argument holds the low 32 bits of the version asked for; the
  // target hands out whatever version it has.
  if (object->getVersion() < uint64_t(message.getCommandArg()) && !isTarget) return;
  if (message.getSender() != engine_.id()) {
    if ((object->getFlags() & DOFLAG_REFRESH_ON_GET) != 0) object->setValid(true);
    engine_.servedGet(object);
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Get succesful.\n")));
  isTarget = false;
  message.backToSender(engine_.id());
  message.setCommand(TBXSERVICE_SYSTEM1_CMD_PUBLISH);
  auto answer = std::make_unique<TBXDirectoryObjectsChunk>();
  answer->addObj(object);
  message.addChunk(std::move(answer));
  message.setSize(message.getSize() + object->getSizeOnWire());
}
