/*
 * Tracks which nodes are alive and how they relate to this one. A ping carries a nonce, recorded
 * in the engine's pending nonces, and bits saying whether this node uses the target as a hop or
 * keeps it as a back pointer. The PONG reports which of these the target rejects, and handlePong
 * brings the router and back pointers into line. Back-pointer notices and releases keep the set of
 * a hop's users current, GOING_OFFLINE hands routes to those users, and REGISTER_SHORTCUT lets a
 * node be reached through a relay. Node objects change only under their transaction lock, through
 * withNode.
 */
#include "liveness.h"

#include <ace/Log_Msg.h>

#include <utility>
#include <vector>

#include "ackmcast.h"
#include "clock.h"
#include "engine.h"
#include "logdebug.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "syschunk.h"
#include "syscommands.h"
#include "timings.h"

namespace {

std::string text(const TBXOBJID& id) { return id.toString(); }


// Runs `change` on the store's node object for id under its lock; false
// when the store holds none.
template <class Change>
bool withNode(TBXObjectStore& store, const TBXOBJID& id, Change change) {
  TBXDirectoryObjectPtr object = store.get(id);
  auto* node = tbxAsNodeObject(object);
  if (node == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(node->pomGetTransactionLock());
  change(*node);
  return true;
}

}  // namespace

TBXLiveness::TBXLiveness(TBXEngine& engine, const TBXMCastRegistry& joinMCasts,
                         std::function<void(const TBXOBJID&)> helloToRelay)
    : engine_(engine), joinMCasts_(joinMCasts), helloToRelay_(std::move(helloToRelay)) {}

// True only once the router is initialised and strictly more than relationAfterJoinSeconds have
// passed since the join. With 60 and a join at 1000, the answer is false at 1060 and true at 1061.
// Until then a node neither reports hop relations in its pings nor accepts them in handlePing.
bool TBXLiveness::joinedLongEnough() const {
  return engine_.router().initComplete() &&
         engine_.scheduler().clock().now() - engine_.getJoinTime() >
             int64_t(engine_.timings().relationAfterJoinSeconds);
}

// ---------------------------------------------------------------- pings

bool TBXLiveness::sendPing(const TBXOBJID& id) {
  // A null id has no node to answer, so nothing is sent or recorded.
  if (id.isNull()) return false;
  auto message = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_PING, id,
                                  MSGFLAG_NONROUTABLE);
  // The nonce is the only proof that a PONG answers this ping; handlePong looks it up together
  // with the pinged id.
  const TBXOBJID nonce = engine_.randomId();
  auto auth = std::make_unique<TBXAuthChunk>();
  auth->authId = nonce;
  message->addChunk(std::move(auth));
  message->setNominalTarget(id);
  message->setValidityDuration(int32_t(engine_.timings().pingValiditySeconds));
  uint32_t relation = 0;
  // A node that has not been joined long enough sends no relation bits, and the target then
  // answers with no report.
  const bool report = joinedLongEnough();
  if (report && engine_.router().isHopPresent(id)) relation |= kUsesAsHop;
  TBXEngine::PendingNonce pending;
  pending.kind = TBXEngine::NonceKind::ping;
  pending.node = id;
  pending.sent = engine_.scheduler().clock().now();
  // The nonce is recorded before the send, so a PONG that arrives quickly still finds it.
  engine_.pendingNonces().add(nonce, pending);
  if (report && engine_.backPointers().contains(id)) relation |= kKeepsAsBackPointer;
  message->setCommandArg(relation);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending ping %C.\n"), text(id).c_str()));
  return engine_.send(std::move(message), false, 0);
}

size_t TBXLiveness::pingStep() {
  size_t pinged = 0;
  const TBXOBJID self = engine_.id();
  for (TBXNodeObjectPtr& node : engine_.store().getNodeObjects()) {
    // The node is locked only to read its id and ping state, and the lock is dropped before
    // sendPing runs.
    node.lock();
    const TBXOBJID id = node->getObjId(0);
    // Skips this node itself, expired entries and nodes whose okToPing says no.
    const bool due = id != self && !node->isExpired() && node->okToPing();
    node.unlock();
    if (due && sendPing(id)) ++pinged;
  }
  return pinged;
}

void TBXLiveness::handlePing(TBXMessage& message, bool& isTarget) {
  const TBXOBJID sender = message.getSender();
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing Ping Command (from %C).\n"),
             text(sender).c_str()));
  // A ping that did not come point to point is consumed here and not answered.
  if (!tbxPointToPoint(message, "ping")) {
    isTarget = true;
    return;
  }
  const uint32_t bits = message.getCommandArg();
  // The argument is cleared so the reply carries only this node's own report, never the sender's
  // bits.
  message.setCommandArg(0);
  if ((bits & (kUsesAsHop | kKeepsAsBackPointer)) != 0) {
    if (!engine_.router().initComplete()) {
      // An uninitialised router can hold no relation; this report makes the pinger drop this node
      // as both hop and back pointer.
      message.setCommandArg(kReportNotInitialised);
    } else if (joinedLongEnough()) {
      if ((bits & kUsesAsHop) != 0) {
        if (sender.isNull()) {
          ACE_DEBUG((LM_CRITICAL,
                     ACE_TEXT("ACEMsgHandlingTask: NULL Routed ping received, very strange ... dropped (from %C).\n"),
                     text(message.getSrc()).c_str()));
        } else {
          // The sender routes through this node, so it becomes a back pointer here.
          engine_.backPointers().add(sender);
        }
      }
      if ((bits & kKeepsAsBackPointer) != 0 && !engine_.router().isHopPresent(sender)) {
        // The sender keeps this node as a back pointer, but this node does not route through the
        // sender; the report makes the pinger drop it.
        message.setCommandArg(kReportNotAHop);
      }
    }
  }
  message.backToSender(engine_.id());
  message.setCommand(TBXSERVICE_SYSTEM1_CMD_PONG);
  // Setting isTarget to false lets the turned-around message go on as the PONG.
  isTarget = false;
}

void TBXLiveness::handlePong(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "pong")) {
    return;
  }
  auto* auth = dynamic_cast<TBXAuthChunk*>(message.getChunk("TBXAuthChunk"));
  if (auth == nullptr) return;
  // The nonce names the node pinged; the PONG's own fields are not trusted
  // (a BIDIR node's PONG comes through its relay, so its sender says little).
  TBXOBJID pinged;
  // Succeeds only for a nonce that was recorded as a ping to the PONG's nominal target.
  if (engine_.pendingNonces().take(auth->authId, TBXEngine::NonceKind::ping,
                                   message.getNominalTarget())) {
    pinged = message.getNominalTarget();
  }
  if (pinged.isNull()) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: Pong with wrong auth (from %C).\n"),
               text(message.getSender()).c_str()));
    return;
  }
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing Pong3 Command (from %C).\n"),
             text(pinged).c_str()));
  // The answer proves a two-way link, so the node is marked valid. If the store no longer holds
  // the node, the method ends with no router change.
  const bool known = withNode(engine_.store(), pinged, [](TBXNodeDirectoryObject& node) {
    node.setValid(true);
    node.setValidatedOnceWithBidirPINGPONG(true);
  });
  if (!known) return;
  const uint32_t report = message.getCommandArg();
  // The target's router is uninitialised, so the target is dropped as back pointer, sent a release
  // and marked failed in the router.
  if ((report & kReportNotInitialised) != 0) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: bad relation reported ROUTER, removing (from %C).\n"),
               text(pinged).c_str()));
    removeFromBackpointers(pinged);
    sendBackPointerRelease(pinged);
    engine_.router().markHopAsFailed(pinged, true);
  }
  if ((report & kReportNotAHop) != 0) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: bad relation reported BP, removing from bp (from %C).\n"),
               text(pinged).c_str()));
    removeFromBackpointers(pinged);
  }
  // A hop that had been marked failed can be taken back into the router here.
  if (engine_.router().markHopAsOk(pinged)) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: reintegrated %C to router.\n"),
               text(pinged).c_str()));
  }
}

// -------------------------------------------------------- back pointers

void TBXLiveness::sendBackPointerNotify(const TBXOBJID& id) {
  if (id.isNull()) return;
  engine_.send(tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, id,
                                MSGFLAG_NONROUTABLE),
               false, 0);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending BP_NOTIFY to %C.\n"), text(id).c_str()));
}

void TBXLiveness::sendBackPointerNotify() {
  // Drains the router's newly added hops until it yields a null id, notifying each one.
  for (TBXOBJID id = engine_.router().getNewlyAdded(); !id.isNull();
       id = engine_.router().getNewlyAdded()) {
    sendBackPointerNotify(id);
  }
}

void TBXLiveness::sendBackPointerRelease(const TBXOBJID& id) {
  if (id.isNull()) return;
  // Held back while a join multicast for this node is running, so a node in join keeps its
  // back-pointer relation.
  if (joinMCasts_.find(id) != nullptr) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: BP_RELEASE aborted, node currently in-join.\n")));
    return;
  }
  engine_.send(tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_BP_RELEASE, id,
                                MSGFLAG_NONROUTABLE),
               false, 0);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending BP_RELEASE to %C.\n"), text(id).c_str()));
}

void TBXLiveness::removeFromBackpointers(const TBXOBJID& id) {
  engine_.backPointers().remove(id);
}

void TBXLiveness::handleBackPointerNotify(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "bpnotify")) {
    return;
  }
  const TBXOBJID sender = message.getSender();
  if (sender.isNull()) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: NULL CMD_BP_NOTIFY Command (%C).\n"),
               text(sender).c_str()));
    return;
  }
  // A notice that names this node itself adds nothing.
  if (sender == engine_.id()) return;
  engine_.backPointers().add(sender);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed CMD_BP_NOTIFY Command (%C).\n"),
             text(sender).c_str()));
  // A newcomer notifies every node its root handed it, and is often the one
  // node of its column these ever hear of. Only a notice over the notifier's
  // own link counts: one passed on by another node names a node nobody has
  // proved here.
  if (sender == message.getSrc()) takeBackPointerIfHole(sender);
}

bool TBXLiveness::takeBackPointerIfHole(const TBXOBJID& id) {
  TBXStandardRouter& router = engine_.router();
  // The id is taken as a hop only if the router is initialised, the id fills a hole, it is a
  // recorded back pointer and addHop accepts it. If any test fails, the router is left unchanged.
  if (!router.initComplete() || !router.willFillHole(id)) return false;
  if (!engine_.backPointers().contains(id)) return false;
  if (!router.addHop(id)) return false;
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: %C uses this node as a hop and fills a hole, taken as a hop.\n"),
             text(id).c_str()));
  // It records this node as its back pointer, so that its going offline
  // reaches this node.
  sendBackPointerNotify();
  return true;
}

void TBXLiveness::handleBackPointerRelease(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "bprelease")) {
    return;
  }
  removeFromBackpointers(message.getSender());
}

// -------------------------------------------------------- going offline

size_t TBXLiveness::sendGoingOfflineNotify() {
  return sendGoingOfflineNotify(
      [this](std::unique_ptr<TBXMessage> m) { return engine_.send(std::move(m), false, 0); });
}

size_t TBXLiveness::sendGoingOfflineNotify(const Sink& sink) {
  // A copy of the back-pointer set is walked, and each entry gets its own message.
  const std::vector<TBXOBJID> told = engine_.backPointers().list();
  size_t sent = 0;
  TBXObjectStoreRouterAdapter store(engine_.store());
  for (const TBXOBJID& b : told) {
    if (b.isNull()) continue;
    auto message = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE,
                                    b, MSGFLAG_NONROUTABLE);
    auto routes = std::make_unique<TBXRouteXFRChunk>();
    // Routes start at the level below the shared prefix, so ids sharing a prefix of length 3 get
    // routes from level 2. With no shared prefix the chunk stays empty.
    const unsigned shared = TBXRouteTable::sharedPrefixLength(engine_.id(), b);
    if (shared > 0) routes->getFromRouterAndStore(shared - 1, engine_.router(), store);
    message->addChunk(std::move(routes));
    // The sink lets a caller collect the messages instead of sending them; only messages the sink
    // accepts are counted.
    if (sink(std::move(message))) {
      ++sent;
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending GOING_OFFLINE to %C.\n"), text(b).c_str()));
    }
  }
  return sent;
}

void TBXLiveness::handleGoingOffline(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "offline")) {
    return;
  }
  auto* routes = dynamic_cast<TBXRouteXFRChunk*>(message.getChunk("TBXRouteXFRChunk"));
  if (routes == nullptr) return;
  const TBXOBJID sender = message.getSender();
  // The notice goes to the nodes that route through its sender: one of this
  // node's hops is the usual case, whether or not the sender also routes
  // through this node. Only a sender that is neither is out of place.
  const bool hop = engine_.router().isHopPresent(sender);
  // Only a sender that is neither a hop nor a back pointer is logged, and it is still processed.
  if (!hop && !engine_.backPointers().contains(sender)) {
    ACE_DEBUG((LM_CRITICAL,
               ACE_TEXT("@@@ACEMsgHandlingTask: Received GOING OFFLINE without being a known BP (from %C).\n"),
               text(sender).c_str()));
  }
  TBXObjectStoreRouterAdapter store(engine_.store());
  // The sender's routes are taken in first; after that the sender is marked failed and dropped as
  // a back pointer.
  routes->updateRouterAndStore(engine_.router(), store);
  engine_.router().markHopAsFailed(sender, true);
  removeFromBackpointers(sender);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed CMD_GOING_OFFLINE Command.\n")));
}

// ------------------------------------------------------------ shortcuts

bool TBXLiveness::sendRegisterShortcut(const TBXOBJID& target, const TBXOBJID& relay) const {
  TBXOBJID via = relay;
  // With no relay named, any relay known to the engine is used; with none at all, nothing is sent.
  if (via.isNull()) {
    via = engine_.relays().any();
    if (via.isNull()) {
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask:No relayers to send REGISTER_SHORTCUT to\n")));
      return false;
    }
  }
  auto message = tbxSystemMessage(engine_.scheduler().clock(),
                                  TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, target, MSGFLAG_SIGNED);
  message->setNominalTarget(via);
  bool due = false;
  TBXIPv4 relayAddress;
  // The relay must be in the store and okToShortcut must allow the send. The relay's stored
  // address goes into the hello as the emitter's address.
  const bool known = withNode(engine_.store(), via, [&](TBXNodeDirectoryObject& node) {
    relayAddress = node.getIpInfos();
    due = node.okToShortcut();
  });
  if (!known || !due) return false;
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setEmitter(engine_.id());
  hello->setEmitterIPv4(relayAddress);
  message->addChunk(std::move(hello));
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sent REGISTER_SHORTCUT for relay %C to %C\n"),
             text(via).c_str(), text(target).c_str()));
  return engine_.send(std::move(message), false, 0);
}

size_t TBXLiveness::relayStep() {
  // Each listed relay gets a shortcut registration and, when a helloToRelay callback was given, a
  // HELLO. Returns how many relays were listed, whether or not their sends left.
  engine_.relays().topUp(2, [this] { return engine_.store().getRelayNodes(); });
  const std::vector<TBXOBJID> relays = engine_.relays().list();
  for (const TBXOBJID& relay : relays) {
    sendRegisterShortcut(engine_.id(), relay);
    if (helloToRelay_) helloToRelay_(relay);
  }
  return relays.size();
}

void TBXLiveness::handleRegisterShortcut(TBXMessage& message, bool& /*isTarget*/) {
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing CMD_REGISTER_SHORTCUT Command.\n")));
  auto* hello = dynamic_cast<TBXHelloChunk*>(message.getChunk("TBXHelloChunk"));
  if (hello == nullptr) return;
  const TBXOBJID sender = message.getSender();
  // Three tests must all pass before anything is recorded: the message is signed, it is signed by
  // the sender, and the hello's emitter is the sender.
  if ((message.getFlags() & MSGFLAG_SIGNED) == 0) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: CMD_REGISTER_SHORTCUT must be signed\n")));
    return;
  }
  if (message.getServiceSignerId() != sender) {
    TBX_DEBUG((LM_DEBUG,
               ACE_TEXT("ACEMsgHandlingTask: CMD_REGISTER_SHORTCUT must be signed by the wannabe relayed node\n")));
    return;
  }
  const TBXOBJID emitter = hello->getEmitter();
  if (emitter != sender) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: CMD_REGISTER_SHORTCUT sender!=emitter (%C!=%C)\n"),
               text(sender).c_str(), text(emitter).c_str()));
    return;
  }
  const TBXOBJID relay = message.getNominalTarget();
  TBXStandardRouter& router = engine_.router();
  TBXObjectStore& store = engine_.store();
  // This node is the relay. It takes the relayed node as a hop and answers with a PREHELLOACK
  // carrying its routes from the shared-prefix level.
  if (relay == engine_.id()) {
    router.addHop(emitter);
    store.addNode(emitter, hello->getEmitterIPv4(), false, false);
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending back active nodes to relayed node %C.\n"),
               text(sender).c_str()));
    auto answer = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_PREHELLOACK,
                                   sender, MSGFLAG_NONROUTABLE);
    auto routes = std::make_unique<TBXRouteXFRChunk>();
    TBXObjectStoreRouterAdapter adapter(store);
    routes->getFromRouterAndStore(TBXRouteTable::sharedPrefixLength(engine_.id(), sender), router,
                                  adapter);
    answer->addChunk(std::move(routes));
    engine_.send(std::move(answer), false, 0);
    return;
  }
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: %C is relay for %C\n"), text(relay).c_str(),
             text(sender).c_str()));
  // Otherwise this node only learns of the shortcut. The relay and the relayed node both become
  // hops and store entries at the hello's address, which sendRegisterShortcut fills with the
  // relay's address.
  engine_.shortcuts().record(sender, relay, engine_.scheduler().clock().now());
  router.addHop(emitter);
  store.addNode(emitter, hello->getEmitterIPv4(), false, false);
  router.addHop(relay);
  store.addNode(relay, hello->getEmitterIPv4(), false, false);
  // The relayed node is marked valid; the relay is not.
  withNode(store, emitter, [](TBXNodeDirectoryObject& node) { node.setValid(true); });
}
