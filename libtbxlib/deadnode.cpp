// Dead-node replacement: a node that lost a next hop asks the nodes of its
// route table for routes that fill the hole.
#include <ace/Log_Msg.h>

#include <memory>

#include "clock.h"
#include "engine.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "syschunk.h"
#include "syscommands.h"
#include "systemservice.h"
#include "timings.h"

namespace {
constexpr uint32_t kMaxRank = 20;
}  // namespace

void TBXSystemService::runFindReplacer(const TBXOBJID& deadId) {
  if (deadId.isNull() || deadId == engine_.id()) return;
  const TBXOBJID auth = engine_.randomId();
  TBXEngine::PendingNonce nonce;
  nonce.kind = TBXEngine::NonceKind::deadNodeMulticast;
  nonce.node = deadId;
  nonce.sent = engine_.scheduler().clock().now();
  engine_.pendingNonces().add(auth, nonce);
  const uint32_t level = TBXRouteTable::sharedPrefixLength(engine_.id(), deadId);
  auto m = std::make_shared<TBXAckMCast>(engine_, deadId, engine_.id(), auth, level,
                                         engine_.timings().deadNodeTimeoutSeconds);
  // A running replacement for the same hop keeps going; this one is dropped.
  if (!deadNodeMCasts.add(deadId, m)) return;
  // The dead hop is no longer valid in the store, or was never stored: the
  // news goes out all the same.
  m->performMCast(TBXSERVICE_SYSTEM1_CMD_DEADNODE, engine_.timings().deadNodeTimeoutSeconds, false,
                  kDeadNodeAsked);
  const size_t asked = m->getSent().size();
  if (asked == 0) return;
  std::lock_guard<std::mutex> guard(deadNodeRequestsLock_);
  auto it = deadNodeRequests_.find(deadId);
  if (it != deadNodeRequests_.end()) {
    it->second += asked;
  } else if (deadNodeRequests_.size() < kDeadNodeRequestsKept) {
    deadNodeRequests_.emplace(deadId, asked);
  }
}

std::map<TBXOBJID, uint64_t> TBXSystemService::deadNodeRequestsSent() const {
  std::lock_guard<std::mutex> guard(deadNodeRequestsLock_);
  return deadNodeRequests_;
}

// At a node of the origin's route table: answers with its routes when it
// knows another node where the dead one sat.
void TBXSystemService::handleDeadNode(TBXMessage& message, bool& isTarget) {
  if ((message.getFlags() & MSGFLAG_NONROUTABLE) == 0) {
    ACE_DEBUG((LM_CRITICAL,
               ACE_TEXT("ACEMsgHandlingTask: Routed DEADNODE_REQ received, very strange ... "
                        "dropped (from %C).\n"),
               message.getSrc().toString().c_str()));
    isTarget = true;
    return;
  }
  auto* hello = dynamic_cast<TBXHelloChunk*>(message.getChunk("TBXHelloChunk"));
  if (hello == nullptr) return;
  const TBXOBJID dead = hello->getEmitter();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing DEADNODE_REQ Command.\n")));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: DeadNode is %C\n"), dead.toString().c_str()));
  isTarget = true;  // ends here unless answered
  const uint32_t rank = hello->getRank();
  if (rank == 0 || rank > kMaxRank || dead.isNull()) return;
  const unsigned level = rank - 1;
  bool replaceable = false;
  for (const TBXOBJID& x : engine_.router().getRouteLevel(level, dead[level])) {
    if (!x.isNull() && x != dead) replaceable = true;
  }
  if (!replaceable) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed DEADNODE_REQ Command.\n")));
    return;
  }
  auto routes = std::make_unique<TBXRouteXFRChunk>();
  TBXObjectStoreRouterAdapter store(engine_.store());
  routes->getFromRouterAndStore(level, engine_.router(), store);
  const TBXOBJID origin = message.getSender();
  message.resetAnswerStatus();
  message.addChunk(std::move(routes));
  message.setCommand(TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK);
  message.setTarget(origin);
  isTarget = false;
}

// At the origin: merges the routes of an acknowledgement it asked for.
void TBXSystemService::handleDeadNodeAck(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  const TBXOBJID sender = message.getSender();
  if ((message.getFlags() & MSGFLAG_NONROUTABLE) == 0) {
    ACE_DEBUG((LM_CRITICAL,
               ACE_TEXT("ACEMsgHandlingTask: Routed handleCMD_DEADNODE_ACK received, very strange "
                        "... dropped (from %C).\n"),
               message.getSrc().toString().c_str()));
    return;
  }
  auto* hello = dynamic_cast<TBXHelloChunk*>(message.getChunk("TBXHelloChunk"));
  auto* auth = dynamic_cast<TBXAuthChunk*>(message.getChunk("TBXAuthChunk"));
  if (hello == nullptr || auth == nullptr) return;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing DEADNODE_ACK Command.\n")));
  const TBXOBJID dead = hello->getEmitter();
  const bool known =
      engine_.pendingNonces().holds(auth->authId, TBXEngine::NonceKind::deadNodeMulticast, dead);
  // Only the running multicast's own value, from a node it was sent to, and
  // checked before any route is taken.
  TBXAckMCastPtr m = deadNodeMCasts.find(dead);
  const bool running = m && m->getAuth() == auth->authId;
  if (known && !running) {
    // This node's own request, answered after its multicast ended (timed
    // out, or done and replaced): common on a large, busy overlay, and no
    // sign of anything wrong.
    ACE_DEBUG((LM_DEBUG,
               ACE_TEXT("ACEMsgHandlingTask: DeadNodeAck for an ended multicast (from %C).\n"),
               sender.toString().c_str()));
    return;
  }
  if (!known || !running || !m->sent(sender)) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: DeadNodeAck with wrong auth (from %C).\n"),
               sender.toString().c_str()));
    return;
  }
  if (auto* routes = dynamic_cast<TBXRouteXFRChunk*>(message.getChunk("TBXRouteXFRChunk"))) {
    TBXObjectStoreRouterAdapter store(engine_.store());
    routes->updateRouterAndStore(engine_.router(), store);
  }
  if (m->ack(sender, TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK)) deadNodeMCasts.remove(dead);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed DEADNODE_ACK Command.\n")));
}
