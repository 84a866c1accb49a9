/*
 * Runs the join protocol of a node. A joining node sends a HELLO carrying a fresh nonce, which is
 * recorded as pending, toward its gateway. The HELLO is routed to the emitter's root, which starts
 * an acknowledged multicast (TBXAckMCast) registered per emitter in joinMCasts_. Each receiver
 * either passes it deeper at a higher rank or acknowledges at once. When a multicast completes,
 * the node adds the emitter as a hop, and the root also sends a HELLOACK carrying route levels and
 * the echoed nonce; the newcomer merges the routes and becomes joined. Retries, rejoins and
 * post-join announcements are paced by clock readings kept in atomics.
 */
#include "join.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <memory>

#include "ackmcast.h"
#include "clock.h"
#include "engine.h"
#include "liveness.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "syschunk.h"
#include "syscommands.h"
#include "timings.h"

namespace {

std::string text(const TBXOBJID& id) { return id.toString(); }

// These helpers find a chunk by name and downcast it; a null result makes each handler drop the
// message.
TBXHelloChunk* helloOf(const TBXMessage& m) {
  return dynamic_cast<TBXHelloChunk*>(m.getChunk("TBXHelloChunk"));
}
TBXAuthChunk* authOf(const TBXMessage& m) {
  return dynamic_cast<TBXAuthChunk*>(m.getChunk("TBXAuthChunk"));
}
TBXRouteXFRChunk* routesOf(const TBXMessage& m) {
  return dynamic_cast<TBXRouteXFRChunk*>(m.getChunk("TBXRouteXFRChunk"));
}

// The same chunk type carries a fresh HELLO nonce or echoes an existing one back in acks.
std::unique_ptr<TBXAuthChunk> authChunk(const TBXOBJID& value) {
  auto chunk = std::make_unique<TBXAuthChunk>();
  chunk->authId = value;
  return chunk;
}

}  // namespace

TBXJoin::TBXJoin(TBXEngine& engine, TBXMCastRegistry& joinMCasts, TBXLiveness& liveness)
    : engine_(engine), joinMCasts_(joinMCasts), liveness_(liveness) {}

bool TBXJoin::inJoin(const TBXOBJID& id) const { return joinMCasts_.find(id) != nullptr; }

// Without force, HELLOs are spaced by helloIntervalSeconds; e.g. interval 60, last at 1000, now
// 1030 gives false. lastHelloTime_ moves only when a HELLO is actually sent, so a failed attempt
// does not delay the next one.
bool TBXJoin::sendHello2(bool force, const TBXOBJID& target, TBXOBJID proxy) {
  const int64_t now = engine_.scheduler().clock().now();
  if (!force && now - lastHelloTime_.load() < int64_t(engine_.timings().helloIntervalSeconds)) {
    return false;
  }
  // In bidirectional mode a relay is picked from a snapshot of the relays when the caller named no
  // proxy. It may still come out null.
  if (proxy.isNull() && engine_.bidirMode()) {
    proxy = engine_.getRelay(TBXOBJID::Null, engine_.relays().snapshot());
  }
  TBXIPv4 emitterAddress;
  // With no proxy the emitter address keeps port 0. handleHello on the receiving side treats that
  // as empty and fills in the sender's stored address.
  if (!proxy.isNull()) {
    bool valid = false;
    if (!engine_.store().getNodeInfo(proxy, emitterAddress, valid)) return false;
  }
  const TBXOBJID to = target.isNull() ? engine_.store().getStartupGatewayNode() : target;
  // Nobody to send it to: no nonce waits for an answer that cannot come.
  if (to.isNull()) return false;

  const TBXOBJID nonce = engine_.randomId();
  auto message = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_HELLO, to,
                                  MSGFLAG_NONROUTABLE);
  message->setValidityDuration(int32_t(engine_.timings().helloValiditySeconds));
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setRank(0);
  hello->setEmitter(engine_.id());
  hello->setEmitterIPv4(emitterAddress);
  message->addChunk(std::move(hello));
  message->addChunk(authChunk(nonce));
  // The nonce is entered as pending before the send, so any answer checked against it finds it
  // present.
  TBXEngine::PendingNonce pending;
  pending.kind = TBXEngine::NonceKind::hello;
  pending.sent = now;
  engine_.pendingNonces().add(nonce, pending);
  engine_.send(std::move(message), false, 0);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Sending HELLO with target=%C.\n"), text(to).c_str()));
  if (!proxy.isNull()) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: This HELLO is proxied through %C.\n"),
               text(proxy).c_str()));
  }
  lastHelloTime_ = now;
  return true;
}

void TBXJoin::sendRejoin(const TBXOBJID& id) {
  // Not sent before the router has completed initialisation, nor within rejoinAfterSeconds of the
  // join time.
  if (id.isNull() || !engine_.router().initComplete()) return;
  if (engine_.scheduler().clock().now() - engine_.getJoinTime() <
      int64_t(engine_.timings().rejoinAfterSeconds))
    return;
  if (inJoin(id)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Rejoin aborted, node currently in-join.\n")));
    return;
  }
  const int64_t now = engine_.scheduler().clock().now();
  const int64_t wait = rejoinWait_.load();
  // rejoinWait_ is the backoff currently in force. A HELLO refused by sendHello2's own interval
  // check leaves lastRejoin_ and the backoff unchanged.
  if (now - lastRejoin_.load() < wait) return;
  if (!sendHello2(false, id, TBXOBJID::Null)) return;
  lastRejoin_ = now;
  const int64_t interval = engine_.timings().helloIntervalSeconds;
  // The first kRejoinsBeforeBackoff rejoins wait one hello interval. After that each wait doubles
  // the last, is never below the interval, and is capped at longestRejoinWaitSeconds; e.g.
  // interval 60 gives 60, then 120, 240 and so on up to the cap.
  rejoinWait_ = ++fruitlessRejoins_ <= kRejoinsBeforeBackoff
                    ? interval
                    : std::min(std::max(2 * wait, interval),
                               int64_t(engine_.timings().longestRejoinWaitSeconds));
}

// Called when a HELLOACK added hops: the next sendRejoin is limited only by its other checks.
void TBXJoin::rejoinNow() {
  rejoinWait_ = 0;
  fruitlessRejoins_ = 0;
}

// Runs only before the node has joined. An owed refusal retry whose pause is over is forced past
// the hello interval. The owed flag is cleared and the pause restarted only when that HELLO really
// went out, and the router is cleared after every HELLO sent here.
bool TBXJoin::joinStep() {
  if (engine_.router().initComplete()) return false;
  const int64_t now = engine_.scheduler().clock().now();
  const bool owed = refusalHelloOwed_.load() && refusalPauseOver(now);
  if (!sendHello2(owed, TBXOBJID::Null, TBXOBJID::Null)) return false;
  if (owed) {
    refusalHelloOwed_ = false;
    lastRefusalHello_ = now;
  }
  engine_.router().clear();
  return true;
}

bool TBXJoin::announceStep() {
  if (!engine_.router().initComplete()) return false;
  // After joining, at most kAnnouncements HELLOs go out. Each comes at least rejoinAfterSeconds
  // after the later of the join time and the last announcement, and sendHello2's interval check
  // still applies.
  if (announcements_.load() >= kAnnouncements) return false;
  const int64_t now = engine_.scheduler().clock().now();
  if (now - std::max(engine_.getJoinTime(), lastAnnounce_.load()) < int64_t(engine_.timings().rejoinAfterSeconds))
    return false;
  if (!sendHello2(false, TBXOBJID::Null, TBXOBJID::Null)) return false;
  lastAnnounce_ = now;
  ++announcements_;
  return true;
}

bool TBXJoin::refusalPauseOver(int64_t now) const {
  return now - lastRefusalHello_.load() >= int64_t(engine_.timings().helloRefusalBackoffSeconds);
}

// Only hello-kind nonces count. consume removes the nonce, so one refusal is acted on once;
// otherwise the nonce stays for later answers.
bool TBXJoin::helloNonce(const TBXOBJID& value, bool consume) {
  TBXNonceTable& nonces = engine_.pendingNonces();
  return consume ? nonces.take(value, TBXEngine::NonceKind::hello)
                 : nonces.holds(value, TBXEngine::NonceKind::hello);
}

// A HELLO of this node came back refused: its gateway has not joined. The
// nonce must be one of this node's HELLOs, so that nodes that have not
// joined cannot keep each other busy, and the forced retry is paced. A
// retry held back by the pace is not lost: the next join step sends it,
// where waiting for the hello interval would idle the node for minutes
// after two refusals in a row (gateways that had not joined yet).
void TBXJoin::refusalArrived(TBXMessage& message, bool isTarget) {
  // Checked in order: the refusal must be addressed to this node, carry an auth chunk, and hold a
  // pending HELLO nonce of this node, which is consumed here.
  TBXAuthChunk* auth = authOf(message);
  if (!isTarget || auth == nullptr || !helloNonce(auth->authId, true)) return;
  if (engine_.router().initComplete()) return;
  const int64_t now = engine_.scheduler().clock().now();
  // Inside the pause the retry is only marked owed; joinStep sends it once the pause is over.
  if (!refusalPauseOver(now)) {
    refusalHelloOwed_ = true;
    return;
  }
  lastRefusalHello_ = now;
  refusalHelloOwed_ = false;
  if (sendHello2(true, TBXOBJID::Null, TBXOBJID::Null)) engine_.router().clear();
}

void TBXJoin::handleHello(TBXMessage& message, bool& isTarget) {
  TBXHelloChunk* hello = helloOf(message);
  TBXAuthChunk* auth = authOf(message);
  if (hello == nullptr || auth == nullptr) return;
  // A HELLO flagged FAILED is a refusal coming back. It is handled here and marked as targeted so
  // it goes no further.
  if ((message.getFlags() & MSGFLAG_FAILED) != 0) {
    refusalArrived(message, isTarget);
    isTarget = true;
    return;
  }
  const TBXOBJID emitter = hello->getEmitter();
  const TBXOBJID sender = message.getSender();
  // This node has not joined, so it turns the HELLO itself into a refusal addressed back to its
  // sender. isTarget stays false, letting it travel on, unless the sender is null.
  if (!engine_.router().initComplete()) {
    message.resetAnswerStatus();
    message.setTarget(sender);
    message.setFlags((message.getFlags() | MSGFLAG_FAILED) & ~uint32_t(MSGFLAG_WANT_FAILURE_ANSWER));
    isTarget = sender.isNull();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: We are not joined nack HELLO (emid:%C).\n"),
               text(emitter).c_str()));
    return;
  }
  // Only a HELLO whose emitter is also its sender is processed; anything else is consumed and
  // dropped.
  if (emitter != sender) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("xxxACEMsgHandlingTask: Received Hello with invalid groupID %C/%C.\n"),
               text(emitter).c_str(), text(sender).c_str()));
    isTarget = true;
    return;
  }
  // Port 0 means the emitter sent no address (no proxy in sendHello2). It is taken from the
  // store's record of the sender, and without one the HELLO is dropped.
  if (hello->getEmitterIPv4().port == 0) {
    TBXIPv4 address;
    bool valid = false;
    if (!engine_.store().getNodeInfo(sender, address, valid)) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Can't complete hello IPv4\n")));
      isTarget = true;
      return;
    }
    hello->setEmitterIPv4(address);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Completed hello IPv4\n")));
  } else {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Hello has already an IPv4\n")));
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing TBXHello (emid:%C).\n"),
             text(emitter).c_str()));

  // This node is not the emitter's root, so the HELLO is forwarded toward it. A null next hop
  // leaves the message here.
  if (!engine_.router().areWeTarget(emitter, emitter)) {
    const TBXOBJID next = engine_.router().getNextHop(emitter, emitter);
    message.setTarget(next);
    isTarget = next.isNull();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: HELLO forwarded to %C.\n"), text(next).c_str()));
    return;
  }
  isTarget = true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: HELLO we are root or so, begin mcast.\n")));
  // A duplicate HELLO from an emitter whose multicast is still running does not start a second
  // one.
  if (inJoin(emitter)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Received HELLO for an ongoing join MCast, ignored.\n")));
    return;
  }
  // The shared prefix length is the multicast's start level. answerNewcomer later sends route
  // levels from this same value.
  const uint32_t level = TBXRouteTable::sharedPrefixLength(engine_.id(), emitter);
  auto m = std::make_shared<TBXAckMCast>(engine_, emitter, engine_.id(), auth->authId, level,
                                         engine_.timings().rootMCastSeconds);
  // If the registry does not accept the multicast, nothing further happens: the node is not stored
  // and no multicast is sent.
  if (!joinMCasts_.add(emitter, m)) return;
  engine_.store().addNode(emitter, hello->getEmitterIPv4(), false, false);
  // A true answer means no deeper hop needs to ack, so the multicast is acknowledged at once with
  // the HELLO's sender and nonce.
  if (m->performMCast(TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, engine_.timings().rootMCastSeconds, true)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: HELLO: Local MCAST_REQ, direct ACK.\n")));
    acknowledged(emitter, sender, auth->authId);
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed TBXHello.\n")));
}

void TBXJoin::handleHelloMCast(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "mcast")) {
    return;
  }
  TBXHelloChunk* hello = helloOf(message);
  TBXAuthChunk* auth = authOf(message);
  if (hello == nullptr || auth == nullptr) return;
  const TBXOBJID emitter = hello->getEmitter();
  const TBXOBJID sender = message.getSender();
  const uint32_t rank = hello->getRank();
  // Any rank below the shared prefix would send the news back up the tree;
  // deeper ranks come from senders that started deeper and are sound.
  if (rank <= TBXRouteTable::sharedPrefixLength(engine_.id(), emitter) || rank > kMaxRank) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: Invalid mcast received, dropped (%C/%C/%u).\n"),
               text(emitter).c_str(), text(sender).c_str(), unsigned(rank)));
    return;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing MCAST_REQ Command.\n")));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: GroupID: %C\n"), text(emitter).c_str()));
  // A node that has not joined (again) yet, but that others already route
  // to, has no table to pass the news on to: it answers at once. Silence
  // would hold the multicast until its time-out, and the sender keeps a live
  // hop's silence from completing it, so the newcomer would never be
  // answered and never join.
  const bool joined = engine_.router().initComplete();
  if (!joined) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Not joined, no table to pass the MCAST_REQ on.\n")));
  } else if (!inJoin(emitter) && emitter != engine_.id()) {
    // The time-out shrinks with depth and has a floor of 20: rank 4 gives 60, rank 12 gives 20,
    // and rank 15 gives max(20, 5) = 20.
    const uint32_t timeout = std::max<int64_t>(20, 80 - 5 * int64_t(rank));
    auto m = std::make_shared<TBXAckMCast>(engine_, emitter, sender, auth->authId, rank, timeout);
    if (joinMCasts_.add(emitter, m)) {
      engine_.store().addNode(emitter, hello->getEmitterIPv4(), false, false);
      if (m->performMCast(TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, timeout, true)) {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: HELLO_MCAST: Local MCAST_REQ, direct ACK.\n")));
        acknowledged(emitter, sender, auth->authId);
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed MCAST_REQ Command.\n")));
      return;
    }
  }
  // Also reached when joined and the emitter is in join, is this node itself, or was not taken by
  // the registry. In every such case the sender gets a direct ack.
  if (joined) ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST Loop detected.\n")));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: DirectACK to %C.\n"), text(sender).c_str()));
  // The ack echoes the request's flags, emitter, rank, address and nonce. acknowledged at the
  // sender matches it by emitter and nonce.
  auto ack = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK,
                              sender, 0);
  ack->setFlags(message.getFlags());
  auto echo = std::make_unique<TBXHelloChunk>();
  echo->setEmitter(emitter);
  echo->setRank(rank);
  echo->setEmitterIPv4(hello->getEmitterIPv4());
  ack->addChunk(std::move(echo));
  ack->addChunk(authChunk(auth->authId));
  engine_.send(std::move(ack), false, 0);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed MCAST_REQ Command.\n")));
}

void TBXJoin::handleHelloMCastAck(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  if (!tbxPointToPoint(message, "hello_mcastack")) {
    return;
  }
  TBXHelloChunk* hello = helloOf(message);
  TBXAuthChunk* auth = authOf(message);
  if (hello == nullptr || auth == nullptr) return;
  acknowledged(hello->getEmitter(), message.getSender(), auth->authId);
}

// An ack for an unknown multicast is only logged, and one with another nonce is dropped. m->ack
// answers true when the multicast is complete. Only then is the entry removed, and the emitter is
// added as a hop at most once, because the later steps run only when remove succeeds.
void TBXJoin::acknowledged(const TBXOBJID& emitter, const TBXOBJID& from, const TBXOBJID& auth) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing MCAST_ACK Command.\n")));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: GroupID: %C\n"), text(emitter).c_str()));
  TBXAckMCastPtr m = joinMCasts_.find(emitter);
  if (!m) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Received MCAST_ACK for an unknown MCAST.\n")));
  } else if (m->getAuth() != auth) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: ack received with wrong auth (from %C).\n"),
               text(from).c_str()));
    return;
  } else if (m->ack(from, TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK)) {
    // The root of the multicast, whose parent is this node, owes the newcomer its HELLOACK.
    if (m->getParent() == engine_.id()) answerNewcomer(*m);
    if (joinMCasts_.remove(emitter)) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Add %C to router.\n"), text(emitter).c_str()));
      engine_.router().addHop(emitter);
      liveness_.sendBackPointerNotify();
      // Told after the entry is removed, so the list of nodes still joining no longer includes the
      // newcomer.
      sendUnackedCastEmitters(emitter, auth);
    }
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed MCAST_ACK Command.\n")));
}

// Sends the newcomer route levels from the multicast's start level. It names this node as emitter
// and echoes the HELLO nonce, the two things handleHelloAck checks.
void TBXJoin::answerNewcomer(const TBXAckMCast& m) {
  auto ack = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_HELLOACK,
                              m.getId(), MSGFLAG_NONROUTABLE);
  auto routes = std::make_unique<TBXRouteXFRChunk>();
  TBXObjectStoreRouterAdapter store(engine_.store());
  routes->getFromRouterAndStore(m.getStartLevel(), engine_.router(), store);
  ack->addChunk(std::move(routes));
  auto hello = std::make_unique<TBXHelloChunk>();
  hello->setEmitter(engine_.id());
  ack->addChunk(std::move(hello));
  ack->addChunk(authChunk(m.getAuth()));
  engine_.send(std::move(ack), false, 0);
}

void TBXJoin::handleHelloAck(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  const TBXOBJID sender = message.getSender();
  if (!tbxPointToPoint(message, "helloack")) {
    return;
  }
  TBXHelloChunk* hello = helloOf(message);
  TBXAuthChunk* auth = authOf(message);
  TBXRouteXFRChunk* routes = routesOf(message);
  if (hello == nullptr || auth == nullptr || routes == nullptr) return;
  const TBXOBJID emitter = hello->getEmitter();
  if (sender != emitter) {
    ACE_DEBUG((LM_CRITICAL,
               ACE_TEXT("ACEMsgHandlingTask: helloack received with inconsistent groupid, dropped (%C/%C).\n"),
               text(sender).c_str(), text(emitter).c_str()));
    return;
  }
  // The nonce stays: a second root of the same join may answer too.
  if (!helloNonce(auth->authId, false)) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: helloack with wrong auth (from %C) : %C.\n"),
               text(sender).c_str(), text(auth->authId).c_str()));
    return;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processing TBXRouteLevelXFR (emid:%C).\n"),
             text(emitter).c_str()));
  TBXObjectStoreRouterAdapter store(engine_.store());
  const uint32_t hopsBefore = engine_.router().getNbrHops();
  // Routes are merged and the sender becomes a hop. A growing hop count lifts the rejoin backoff,
  // and the first HELLOACK marks the node joined.
  routes->updateRouterAndStore(engine_.router(), store);
  engine_.router().addHop(sender);
  if (engine_.router().getNbrHops() > hopsBefore) rejoinNow();
  liveness_.sendBackPointerNotify();
  if (!engine_.router().initComplete()) {
    engine_.setJoined();
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEMsgHandlingTask: We just joined the grid.\n")));
  } else {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Incremental HELLO OK.\n")));
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Processed TBXRouteLevelXFR.\n")));
}

void TBXJoin::handlePreHelloAck(TBXMessage& message, bool& isTarget) {
  isTarget = true;
  const TBXOBJID sender = message.getSender();
  if (!tbxPointToPoint(message, "prehelloack")) {
    return;
  }
  TBXRouteXFRChunk* routes = routesOf(message);
  if (routes == nullptr) return;
  TBXAuthChunk* auth = authOf(message);
  // In bidirectional mode a nonce-less PREHELLOACK is accepted only from one of this node's
  // relays. In any other case the nonce must belong to a pending HELLO of this node, and it is not
  // consumed.
  if (engine_.bidirMode() && auth == nullptr) {
    // A relay's answer to a shortcut registration carries no nonce: only
    // this node's own relays may send one.
    if (!engine_.relays().contains(sender)) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: prehelloack from a node that is not a relay (from %C).\n"),
                 text(sender).c_str()));
      return;
    }
  } else if (auth == nullptr) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: prehelloack with no auth (from %C) : %C.\n"),
               text(sender).c_str(), ""));
    return;
  } else if (!helloNonce(auth->authId, false)) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: prehelloack with wrong auth (from %C) : %C.\n"),
               text(sender).c_str(), text(auth->authId).c_str()));
    return;
  }
  ACE_DEBUG((LM_DEBUG,
             ACE_TEXT("ACEMsgHandlingTask: Processing TBXSERVICE_SYSTEM1_CMD_PREHELLOACK (emid:%C).\n"),
             text(sender).c_str()));
  TBXObjectStoreRouterAdapter store(engine_.store());
  routes->updateRouterAndStore(engine_.router(), store);
}

// Sends the newly added hop the store entries of every node whose join multicast is still running,
// tagged with the newcomer's own HELLO nonce so that handlePreHelloAck there accepts it. Nothing
// is sent when no join is running.
void TBXJoin::sendUnackedCastEmitters(const TBXOBJID& target, const TBXOBJID& auth) {
  const std::vector<TBXOBJID> joining = joinMCasts_.ids();
  if (joining.empty()) return;
  auto message = tbxSystemMessage(engine_.scheduler().clock(), TBXSERVICE_SYSTEM1_CMD_PREHELLOACK,
                                  target, MSGFLAG_NONROUTABLE);
  auto routes = std::make_unique<TBXRouteXFRChunk>();
  TBXObjectStoreRouterAdapter store(engine_.store());
  for (const TBXOBJID& id : joining) routes->getFromStore(id, store);
  message->addChunk(std::move(routes));
  message->addChunk(authChunk(auth));
  engine_.send(std::move(message), false, 0);
}
