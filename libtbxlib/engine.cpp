/*
 * Moves messages through one node. receiveFrame decodes and checks each incoming frame, then
 * queues it for local handling or passes it on. dispatch runs the registered system or service
 * handler and forwards what is not for this node. route and chooseNextHop pick each outgoing
 * message's next hop, through a relay in BIDIR mode. Alongside this, the engine tracks suspected
 * dead hops from the fate of the pings sent to them, and holds object requests open until an
 * answer, a not-found, a timeout or shutdown. Handlers, the generator, suspects, failed hops and
 * waits each sit behind their own mutex.
 */
#include "engine.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <optional>

#include "clock.h"
#include "dirobjectschunk.h"
#include "framereader.h"
#include "ipv4.h"
#include "logdebug.h"
#include "message.h"
#include "nodeobject.h"
#include "nodetext.h"
#include "objectstore.h"
#include "router.h"
#include "rsapair.h"
#include "syschunk.h"
#include "syscommands.h"
#include "timings.h"

namespace {

// Time-to-live values above this are taken for a damaged or hostile one.
constexpr uint8_t kMaxTTL = 63;
// Set by receiveFrame in place of any time-to-live above kMaxTTL, so a frame arriving with 200
// goes on with 15 instead of being dropped.
constexpr uint8_t kResetTTL = 15;
// Name of the per-hop proof chunk. receiveFrame removes it on arrival, and route strips it again
// before each send.
constexpr const char* kHopProofChunk = "TBXAuthIDRSAChunk";

// System-service messages go to per-command handlers, while every other service shares the single
// service handler.
bool isSystem(const TBXMessage& m) {
  return m.getServiceName() == TBXServiceDefChunk::kSystemService;
}

bool isSystemCommand(const TBXMessage& m, uint32_t command) {
  return isSystem(m) && m.getCommand() == command;
}

std::string text(const TBXOBJID& id) { return id.toString(); }

// A new PUBLISH message for `target` with an objects chunk; the chunk is
// handed back for adding objects.
std::unique_ptr<TBXMessage> makePublish(const TBXClock& clock, const TBXOBJID& target,
                                        TBXDirectoryObjectsChunk*& chunk) {
  // The returned chunk has already been added to the message, and callers fill it through the
  // pointer after this returns.
  auto message = std::make_unique<TBXMessage>(clock);
  message->setDefaults();
  chunk = new TBXDirectoryObjectsChunk;
  message->addChunk(chunk);
  message->setCommand(TBXSERVICE_SYSTEM1_CMD_PUBLISH);
  message->setTarget(target);
  return message;
}

}  // namespace

// Every Setup pointer except the key pair is dereferenced, so the store, router, transport,
// scheduler and timings must be non-null and outlive the engine. The local id comes from the
// router.
TBXEngine::TBXEngine(const Setup& s)
    : store_(*s.store),
      router_(*s.router),
      transport_(*s.transport),
      scheduler_(*s.scheduler),
      timings_(*s.timings),
      keyPair_(s.keyPair),
      self_(s.router->getLocal()),
      sessionKey_(s.sessionKey),
      bidirMode_(s.bidirMode),
      random_(s.seed),
      servedGet_(s.servedGet) {
  // The store's gateway and relay choices draw from this node's generator.
  store_.setRandomIndex([this](uint32_t n) { return static_cast<uint32_t>(random(n)); });
}

// The timer id is taken and zeroed under the lock, and the timer is cancelled outside it.
// endAllWaits then runs every pending wait's callback. Finally the store is unhooked from this
// engine's generator, so its lambda no longer reaches a destroyed engine.
TBXEngine::~TBXEngine() {
  TBXScheduler::TimerId suspectTimer = 0;
  {
    std::lock_guard<std::mutex> guard(suspectsLock_);
    suspectTimer = suspectTimer_;
    suspectTimer_ = 0;
  }
  if (suspectTimer != 0) scheduler_.cancel(suspectTimer);
  endAllWaits();
  store_.setRandomIndex(nullptr);
}

// All draws, the store's included, pass through randomLock_, so the one generator is never used
// from two threads at once.
uint64_t TBXEngine::random(uint64_t bound) {
  std::lock_guard<std::mutex> guard(randomLock_);
  return random_.below(bound);
}

TBXOBJID TBXEngine::randomId() {
  std::lock_guard<std::mutex> guard(randomLock_);
  return random_.id();
}

// ---------------------------------------------------------------- receiving

int TBXEngine::receiveFrame(TBXTBXPState& link, uint32_t peerAddress, const uint8_t* body,
                            uint32_t size) {
  const uint32_t frameFlags = link.header().flags;
  const bool bidirFrame = (frameFlags & TBXP_FLAG_BIDIR) != 0;

  auto message = std::make_unique<TBXMessage>(scheduler_.clock());
  // Any decoding failure closes the link rather than skipping just this frame.
  if (message->decodeChunks(body, size) < 0) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Bad demarshalling\n")));
    return TBXP_CLOSE;
  }
  message->setSize(size);
  message->markFromPeer();

  TBXServiceDefChunk* service = message->serviceChunk();
  if (service == nullptr) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: No ServiceDefChunk, aborting\n")));
    return TBXP_CLOSE;
  }
  const TBXOBJID src = service->getSrc();
  const TBXOBJID target = service->getTarget();
  if (target.isNull()) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: NULL Target, dropped !\n")));
    return TBXP_CLOSE;
  }
  // Capped before any check, handler or forwarding reads the time-to-live.
  if (service->getTTL() > kMaxTTL) service->setTTL(kResetTTL);

  const uint32_t command = service->getCommand();
  const bool system = isSystem(*message);
  // REGISTER_SHORTCUT counts as a registration here only when its nominal target is this node.
  const bool shortcutRegistration = system &&
                                    command == TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT &&
                                    service->getNominalTarget() == self_;
  const bool proxiedHello = system && command == TBXSERVICE_SYSTEM1_CMD_HELLO;
  // Only a BIDIR frame carrying one of these two commands may have src equal to target. Every
  // other message with src equal to target closes the link, and a REGISTER_SHORTCUT among them
  // closes it without the debug lines.
  if (bidirFrame && (shortcutRegistration || proxiedHello)) {
    // A node in BIDIR mode may address its relay as itself.
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("TBXP2: Received REGISTER_SHORTCUT or HELLO(proxy) from %C\n"),
               text(src).c_str()));
  } else if (src == target) {
    if (command == TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT) return TBXP_CLOSE;
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("TBXP2: src: %C tgt: %C command: %u nominal: %C\n"),
               text(src).c_str(), text(target).c_str(), command,
               text(service->getNominalTarget()).c_str()));
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: xxx Target=SRC, dropped !\n")));
    return TBXP_CLOSE;
  }

  // The peer address pairs the link's IP with the TCP port the sender declares in its service
  // chunk, not with the link's source port.
  const TBXIPv4 peer(peerAddress, service->getSrcTCPPort());

  // An answer must already carry the back-trace chunk to find its way back. A request instead gets
  // this hop added to its back trace, keyed by the session key.
  if (message->isAnswer()) {
    if (message->getChunk("TBXBackTraceChunk2") == nullptr) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: No backtrace infos for answer, aborting.\n")));
      return TBXP_CLOSE;
    }
  } else {
    message->addBackTrace(src, sessionKey_);
  }

  // Only messages flagged MSGFLAG_SIGNED are checked, so unsigned ones pass this step.
  if ((message->getFlags() & MSGFLAG_SIGNED) != 0 && !message->verifyServiceSign()) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Bad signature for service chunk ! (from: %C)\n"),
               text(src).c_str()));
    return TBXP_CLOSE;
  }

  // The proof is for this hop only: it never travels on.
  std::unique_ptr<TBXGenericChunk> proofChunk = message->removeChunk(kHopProofChunk);
  // A chunk with this name but of another type counts as no proof, and facts.valid then stays
  // unset.
  auto* proof = dynamic_cast<TBXAuthIDRSAChunk*>(proofChunk.get());
  TBXHopAuthFacts facts;
  facts.src = src;
  facts.target = target;
  facts.sender = message->getSender();
  facts.ownId = self_;
  if (proof) {
    facts.valid = [proof](const TBXOBJID& claimed, const TBXOBJID& signedFor) {
      return proof->valid(claimed, signedFor);
    };
  }
  // Answers true for any id the transport holds a channel to.
  facts.relays = [this](const TBXOBJID& id) { return transport_.hasChannel(id); };
  const TBXHopAuthResult auth = link.authenticateHop(facts);
  if (!auth.accepted()) return TBXP_CLOSE;
  if (auth.proof()) {
    // The one authenticated source of node addresses: the proved hop at the
    // address its link comes from.
    if (auth.firstProof) store_.addNode(src, peer, false, true);
    TBXDirectoryObjectPtr known = store_.get(src);
    if (auto* hop = tbxAsNodeObject(known)) {
      known.lock();
      hop->setAuthReceived(true);
      // Follows this frame's BIDIR flag, so the relayed flag can change from one frame to the
      // next.
      hop->setRelayed(bidirFrame);
    }
  }
  // The channel is in place before the message can be answered: an answer
  // written before it would be sent to the peer's source port instead, which
  // a node in BIDIR mode does not listen on.
  bool keepLink = true;
  // registerChannel runs only when markBidir returns true and a callback is set. If it returns
  // false, the frame's result becomes TBXP_CLOSE, yet the message is still queued below.
  if (link.markBidir(frameFlags) && link.registerChannel) keepLink = link.registerChannel(link.peerId);
  const int handedOver = keepLink ? TBXP_FRAME : TBXP_CLOSE;

  const bool helloProxy = command == TBXSERVICE_SYSTEM1_CMD_HELLO && bidirFrame;
  // Non-routable messages for another node are passed on with the pass-on timeout. A HELLO on a
  // BIDIR frame is excluded and goes to local handling even when not addressed here.
  if ((message->getFlags() & MSGFLAG_NONROUTABLE) != 0 && target != self_ && !helloProxy) {
    // For instance for a BIDIR-mode node this node relays.
    TBX_DEBUG((LM_DEBUG,
               ACE_TEXT("TBXP2: Passing through a non routable message for %C by %C, originally "
                        "by %C\n"),
               text(target).c_str(), text(src).c_str(), text(facts.sender).c_str()));
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("TBXP2: xxx command proxy %u\n"), command));
    // Statistics count a message only once the transport has queued it.
    if (transport_.queue(std::move(message), false, timings_.passOnSeconds)) {
      ++statistics_.nbrMessagesReceived;
      statistics_.bytesReceived += size;
      ++statistics_.nbrMessagesReceivedForProxied;
    } else {
      refused("TBXP2: Unable to enqueue received message (2)");
    }
    return handedOver;
  }
  // Everything else goes to local handling with the hand-over timeout. A refusal is only logged,
  // and the link keeps the result already chosen.
  if (transport_.queue(std::move(message), true, timings_.localHandOverSeconds)) {
    ++statistics_.nbrMessagesReceived;
    statistics_.bytesReceived += size;
  } else {
    refused("TBXP2: Unable to enqueue received message");
  }
  return handedOver;
}

// -------------------------------------------------------------- dispatching

void TBXEngine::onSystemCommand(uint32_t command, Handler handler) {
  // Replaces any handler already registered for the command.
  std::lock_guard<std::mutex> guard(handlersLock_);
  systemHandlers_[command] = std::move(handler);
}

// The one handler for every non-system message; it replaces the previous one.
void TBXEngine::onServiceMessage(Handler handler) {
  std::lock_guard<std::mutex> guard(handlersLock_);
  serviceHandler_ = std::move(handler);
}

void TBXEngine::dispatch(std::unique_ptr<TBXMessage> message) {
  if (!message) return;
  const TBXOBJID target = message->getTarget();
  const TBXOBJID src = message->getSrc();
  // isTarget can change below. A bounced message becomes false so it is sent back, and an expired
  // one becomes true so it goes no further.
  bool isTarget = router_.areWeTarget(target, TBXOBJID::Null);
  const bool system = isSystem(*message);
  const uint32_t command = message->getCommand();
  recordBackPointer(*message, src);
  TBX_DEBUG((LM_DEBUG,
             ACE_TEXT("ACEMsgHandlingTask: Incoming (nid: %C) (target: %C) (from: %C) (nominal: "
                      "%C) (ttl: %u).\n"),
             text(self_).c_str(), text(target).c_str(), text(src).c_str(),
             text(message->getNominalTarget()).c_str(), unsigned(message->getTTL())));
  if (isTarget) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: We are target for this message.\n")));
  }
  // The handler is copied under the lock and called outside it, so a handler may itself register
  // handlers without blocking on handlersLock_.
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(handlersLock_);
    if (system) {
      auto it = systemHandlers_.find(command);
      if (it != systemHandlers_.end()) handler = it->second;
    } else {
      handler = serviceHandler_;
    }
  }
  if (system) {
    // Every system message counts as a sign of life from its source, whether or not a handler
    // runs.
    noteAlive(*message, src);
    if (!tbxKnownSystemCommand(command)) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEMsgHandlingTask: Unknown command SYSTEM1-%u.\n"),
                 unsigned(command)));
      ++statistics_.nbrMessagesUnhandled;
    } else if (!handler) {
      ++statistics_.nbrMessagesUnhandled;
    } else if (tbxSystemCommandApplies(*message, isTarget, router_.initComplete())) {
      handler(*message, isTarget);
    }
  } else if (handler) {
    handler(*message, isTarget);
  } else if (isTarget && (message->getFlags() & MSGFLAG_FAILED) == 0) {
    // Bounced whatever the sender asked for: nobody here serves it (a
    // failure answer is not bounced again).
    ++statistics_.nbrMessagesUnhandled;
    // bounceAsFailed turns the message back toward its sender. With isTarget now false, it is
    // forwarded below like any other message.
    bounceAsFailed(*message, MSGFLAG_NO_SERVICE);
    isTarget = false;
  }

  // A time-to-live of 0 stays 0 rather than wrapping round to 255.
  const uint8_t ttl = message->getTTL();
  const uint8_t lowered = ttl == 0 ? 0 : uint8_t(ttl - 1);
  message->setTTL(lowered);
  // Both ttl 1 and ttl 0 end at 0 here, so a message not addressed to this node is dropped.
  // Setting isTarget ends the call before queuing.
  if (lowered == 0 && !isTarget) {
    const std::string service = message->getServiceName();
    ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEMsgHandlingTask: TTL expired, dropping message, normal? (%C:%u).\n"),
               service.c_str(), unsigned(message->getCommand())));
    ++statistics_.nbrMessagesDroppedInPipe;
    isTarget = true;
  }
  if (isTarget) return;
  // Forwarded with local set to false and no timeout.
  if (!transport_.queue(std::move(message), false, 0)) {
    refused("ACEMsgHandlingTask: Unable to send message.");
  }
}

// Refusals are logged as critical only while the transport runs, and at debug level otherwise.
void TBXEngine::refused(const char* line) const {
  ACE_DEBUG((transport_.running() ? LM_CRITICAL : LM_DEBUG, ACE_TEXT("%C\n"), line));
}

// WANT_FAILURE_ANSWER is cleared after FAILED is added, so a failure answer never asks for one in
// turn. For example, flags WANT_FAILURE_ANSWER|X become X|FAILED|extraFlags.
void TBXEngine::bounceAsFailed(TBXMessage& message, uint32_t extraFlags) {
  message.backToSender(self_);
  message.setFlags((message.getFlags() | MSGFLAG_FAILED | extraFlags) &
                   ~uint32_t(MSGFLAG_WANT_FAILURE_ANSWER));
}

// Records each source as a back pointer only once. Answers, non-routable messages, a null or own
// id, and nodes the inJoin hook reports as joining are all skipped.
void TBXEngine::recordBackPointer(const TBXMessage& message, const TBXOBJID& src) {
  if (message.isAnswer() || (message.getFlags() & MSGFLAG_NONROUTABLE) != 0) return;
  if (src.isNull() || src == self_) return;
  if (backPointers_.contains(src)) return;
  // A node in join is not recorded yet.
  if (systemHooks_.inJoin && systemHooks_.inJoin(src)) return;
  backPointers_.add(src);
}

void TBXEngine::noteAlive(const TBXMessage& message, const TBXOBJID& src) {
  if (src.isNull() || src == self_) return;
  // The atomic count lets the common case, with nobody suspected, skip the lock. A message from a
  // suspect removes it and adds one to cleared.
  if (nbrSuspects_.load() != 0) {
    std::lock_guard<std::mutex> guard(suspectsLock_);
    suspectFigures_.cleared += suspects_.erase(src);
    nbrSuspects_ = suspects_.size();
  }
  const uint32_t command = message.getCommand();
  // markHopAsOk asks the router whether the hop is known itself.
  if (command != TBXSERVICE_SYSTEM1_CMD_PING && command != TBXSERVICE_SYSTEM1_CMD_HELLO &&
      router_.markHopAsOk(src)) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: reintegrated2 %C to router.\n"),
               text(src).c_str()));
  }
  // Any message from a node that once answered a ping over a bidirectional
  // channel proves it alive.
  TBXDirectoryObjectPtr known = store_.get(src);
  if (auto* node = tbxAsNodeObject(known)) {
    std::lock_guard<std::recursive_mutex> guard(node->pomGetTransactionLock());
    // Runs under the node's transaction lock; the returned value only decides whether to log.
    if (node->implicitPong()) {
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: implicitPong for %C\n"),
                 text(src).c_str()));
    }
  }
}

// ------------------------------------------------------------------ sending

bool TBXEngine::send(std::unique_ptr<TBXMessage> message, bool local, uint32_t timeoutSeconds) {
  // Null messages are refused; otherwise the transport's queue decides.
  if (!message) return false;
  return transport_.queue(std::move(message), local, timeoutSeconds);
}

// Drops, in this order: every non-system message before init completes; a BP_RELEASE with no
// sender whose target is a hop the router holds; and an expired message unless pingSender is set.
bool TBXEngine::earlyDrop(TBXMessage& m, bool pingSender) {
  const bool system = isSystem(m);
  if (!router_.initComplete() && !system) return true;
  if (m.getSender().isNull() && system && m.getCommand() == TBXSERVICE_SYSTEM1_CMD_BP_RELEASE &&
      router_.isHopPresent(m.getTarget())) {
    return true;
  }
  if (!pingSender && m.isExpired()) {
    const std::string service = m.getServiceName();
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: A too old message has been dropped (%C,%u).\n"),
               service.c_str(), unsigned(m.getCommand())));
    ++statistics_.nbrMessagesDroppedInPipe;
    return true;
  }
  return false;
}

TBXEngine::HopChoice TBXEngine::route(TBXMessage& m, bool pingSender) {
  // A ping to a suspect is marked as leaving before the drop checks, so it is marked even when
  // earlyDrop then discards it.
  if (nbrSuspects_.load() != 0) pingLeaving(m);
  if (earlyDrop(m, pingSender)) return {HopKind::ignore, TBXOBJID::Null};
  // The previous hop's proof is worth nothing to the next one.
  m.removeChunk(kHopProofChunk);
  // Each hop rewrites the source to this node and its listening port, and the next node's
  // receiveFrame reads the peer's id and TCP port from these fields.
  m.setSrc(self_);
  m.setSrcPort(transport_.listenPort());
  HopChoice choice = chooseNextHop(m);
  if (choice.kind == HopKind::drop) ++statistics_.nbrMessagesTrashed;
  return choice;
}

// Queued for local delivery with the delivery timeout; a refusal is ignored.
void TBXEngine::handOver(std::unique_ptr<TBXMessage> message) {
  transport_.queue(std::move(message), true, timings_.localDeliverySeconds);
}

TBXEngine::HopChoice TBXEngine::chooseNextHop(TBXMessage& m) {
  const TBXOBJID target = m.getTarget();
  const bool registerShortcut = isSystemCommand(m, TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT);
  const bool nonRoutable = (m.getFlags() & MSGFLAG_NONROUTABLE) != 0;
  // A non-routable message starts with its target as the hop. Any other message starts with none,
  // and gets its hop from a relay or from the lookups below.
  TBXOBJID hop = nonRoutable ? target : TBXOBJID::Null;

  // A node relayed by another one is reached through its relay, unless it
  // talks to this node over a channel of its own.
  if (!registerShortcut && !transport_.hasChannel(target)) {
    if (const std::optional<TBXOBJID> relay = shortcuts_.relayOf(target)) {
      hop = router_.getNextHop(*relay);
      TBX_DEBUG((LM_DEBUG,
                 ACE_TEXT("ACENetSendTask: shortcuting to %C to reach proxy %C which relays %C\n"),
                 text(hop).c_str(), text(*relay).c_str(), text(target).c_str()));
    }
  }

  if (!store_.isPresent(hop)) {
    if (m.isAnswer()) {
      // The back-trace entry is removed even when it turns out unusable. The answer status is then
      // reset, and the message routes toward its target like a request.
      hop = m.getNextBackTraceHopAndRemove(self_, sessionKey_);
      if (!hop.isNull() && hop != self_ && store_.isPresent(hop)) {
        TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: answer status ok nexthop %C\n"),
                   text(hop).c_str()));
      } else {
        m.resetAnswerStatus();
        hop = router_.areWeTarget(target, TBXOBJID::Null) ? self_ : router_.getNextHop(target);
        if (hop != self_) {
          TBX_DEBUG((LM_DEBUG,
                     ACE_TEXT("ACENetSendTask: answer status resetted nexthop %C not found\n"),
                     text(hop).c_str()));
        }
      }
    } else if (registerShortcut) {
      hop = router_.getNextHop(target, target);
      // A REGISTER_SHORTCUT whose next hop is this node is ignored rather than delivered locally.
      if (hop == self_) return {HopKind::ignore, hop};
    } else {
      // The router names no hop for this node's own id: a message addressed
      // here is this node's to handle.
      hop = target == self_ ? self_ : router_.getNextHop(target);
    }
  }

  // In BIDIR mode a REGISTER_SHORTCUT always leaves, even when the hop is this node. Any other
  // routable message whose hop is this node is delivered locally, and non-routable ones never are
  // here.
  const bool bidir = bidirMode();
  if (bidir && registerShortcut) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: Sending REGISTER_SHORTCUT for %C\n"),
               text(target).c_str()));
  } else if (!nonRoutable && hop == self_) {
    return {HopKind::local, hop};
  }
  // In BIDIR mode any remote hop, including a null one, may be replaced by a relay. A null hop
  // drops the message only when no relay was found.
  if (bidir) relayChoice(m, hop);
  if (hop.isNull()) return {HopKind::drop, hop};
  return {HopKind::remote, hop};
}

void TBXEngine::relayChoice(TBXMessage& m, TBXOBJID& hop) {
  // Works on a snapshot so relays_ is not held during store lookups. Candidates that fail leave
  // the snapshot at once, and leave relays_ together at the end.
  IdSet candidates = relays_.snapshot();
  const bool registerShortcut = isSystemCommand(m, TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT);
  const TBXOBJID nominal = m.getNominalTarget();
  std::vector<TBXOBJID> unusable;
  TBXOBJID chosen;
  // Ends at the first candidate whose node record exists and is marked valid, or when none is
  // left. Each failure removes one candidate, so there are at most as many rounds as candidates.
  while (chosen.isNull() && !candidates.empty()) {
    TBXOBJID candidate;
    // A REGISTER_SHORTCUT goes to its nominal target when that node is a candidate. If the target
    // fails, it is erased and the next round picks from the rest.
    if (registerShortcut && candidates.count(nominal) != 0) {
      candidate = nominal;
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: sending a directed register_shortcut to %C\n"),
                 text(candidate).c_str()));
    } else {
      candidate = getRelay(hop, candidates);
    }
    TBXIPv4 address;
    bool valid = false;
    if (store_.getNodeInfo(candidate, address, valid) && valid) {
      chosen = candidate;
    } else {
      candidates.erase(candidate);
      unusable.push_back(candidate);
    }
  }
  if (!unusable.empty()) {
    // Relays that are unknown or not alive are forgotten; relays added
    // meanwhile stay.
    relays_.removeAll(unusable);
  }
  // With no usable relay, the hop stays as chooseNextHop chose it.
  if (!chosen.isNull()) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: Using relay %C\n"), text(chosen).c_str()));
    hop = chosen;
  }
}

// Prefers the id itself when it is a candidate. Otherwise it picks a random position in the set's
// iteration order: with 3 candidates, random(3) gives 0, 1 or 2.
TBXOBJID TBXEngine::getRelay(const TBXOBJID& id, const IdSet& candidates) {
  if (candidates.empty()) return TBXOBJID::Null;
  if (candidates.count(id) != 0) {
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEHelper: using affinity to %C\n"), text(id).c_str()));
    return id;
  }
  auto it = candidates.begin();
  std::advance(it, static_cast<long>(random(candidates.size())));
  return *it;
}

// Returns false without adding anything when there is no key pair. Otherwise the proof chunk is
// always added, and the result tells whether it holds a public key.
bool TBXEngine::addHopProof(TBXMessage& m, TBXNodeDirectoryObject& hop) {
  if (keyPair_ == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(hop.pomGetTransactionLock());
  auto chunk = std::make_unique<TBXAuthIDRSAChunk>(hop, *keyPair_);
  const bool held = !chunk->getPublicKey().empty();
  m.addChunk(std::move(chunk));
  return held;
}

TBXEngine::AfterFailure TBXEngine::sendFailed(const TBXOBJID& hop, TBXMessage& m,
                                              bool invalidate, SendFailure why) {
  if (nbrSuspects_.load() != 0) {
    // A suspect ping that failed to go out is settled as slowPeer or unreachable according to why.
    pingSettled(m, why == SendFailure::slowPeer ? PingFate::slowPeer : PingFate::unreachable);
  }
  if (invalidate) {
    TBXDirectoryObjectPtr object = store_.get(hop);
    if (auto* node = tbxAsNodeObject(object)) {
      std::lock_guard<std::recursive_mutex> guard(node->pomGetTransactionLock());
      node->setValid(false);
    }
  }
  // A hop is recorded for replacement only when markHopAsFailed returns true, and getToReplace
  // hands these out.
  if (router_.markHopAsFailed(hop, false)) {
    std::lock_guard<std::mutex> guard(failedHopsLock_);
    failedHops_.push_back(hop);
  }
  if ((m.getFlags() & MSGFLAG_NONROUTABLE) != 0) {
    // Lost; a ping that found its node gone is no loss worth counting.
    return isSystemCommand(m, TBXSERVICE_SYSTEM1_CMD_PING) ? AfterFailure::lostQuietly
                                                          : AfterFailure::lost;
  }
  // The failed hop has left the routing cells, so the next try picks another.
  if (m.isAnswer()) m.resetAnswerStatus();
  return AfterFailure::retry;
}

// A send that went out settles any suspect ping to that target as written.
void TBXEngine::sentTo(const TBXOBJID&, const TBXMessage& m) {
  if (nbrSuspects_.load() != 0) pingSettled(m, PingFate::written);
}

// Hands out failed hops newest first; returns Null when there are none.
TBXOBJID TBXEngine::getToReplace() {
  std::lock_guard<std::mutex> guard(failedHopsLock_);
  if (failedHops_.empty()) return TBXOBJID::Null;
  TBXOBJID newest = failedHops_.back();
  failedHops_.pop_back();
  return newest;
}

// A hop already suspected keeps its record, because emplace does not overwrite and no extra ping
// is sent. Only a new suspect arms the timer, and suspectTimerArmed_ prevents a second timer while
// one is pending.
void TBXEngine::suspectHop(const TBXOBJID& hop) {
  if (hop.isNull() || hop == self_) return;
  bool added = false, arm = false;
  {
    std::lock_guard<std::mutex> guard(suspectsLock_);
    Suspect suspect;
    suspect.since = scheduler_.clock().monotonic();
    suspect.queued = suspect.since;
    added = suspects_.emplace(hop, suspect).second;
    nbrSuspects_ = suspects_.size();
    arm = added && !suspectTimerArmed_;
    if (arm) suspectTimerArmed_ = true;
  }
  // The ping hook and the timer arming both run outside suspectsLock_.
  if (added && systemHooks_.ping) systemHooks_.ping(hop);
  if (arm) armSuspectPings();
}

// Notes the first ping to a suspect that leaves the queue; later pings keep that time. The time
// stays provisional until pingSettled learns the ping's fate.
void TBXEngine::pingLeaving(const TBXMessage& m) {
  if (!isSystem(m) || m.getCommand() != TBXSERVICE_SYSTEM1_CMD_PING) return;
  const auto now = scheduler_.clock().monotonic();
  std::lock_guard<std::mutex> guard(suspectsLock_);
  auto it = suspects_.find(m.getTarget());
  if (it == suspects_.end()) return;
  Suspect& suspect = it->second;
  suspect.waiting = false;
  if (suspect.pinged) return;
  suspect.pinged = now;
  suspect.provisional = true;
  if (suspect.slowSince) return;  // not its first ping
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - suspect.since);
  // longestPingWait counts only the wait before a first ping that met no slow peer.
  suspectFigures_.longestPingWait = std::max(suspectFigures_.longestPingWait, waited);
}

void TBXEngine::pingSettled(const TBXMessage& m, PingFate fate) {
  if (!isSystem(m) || m.getCommand() != TBXSERVICE_SYSTEM1_CMD_PING) return;
  std::lock_guard<std::mutex> guard(suspectsLock_);
  auto it = suspects_.find(m.getTarget());
  if (it == suspects_.end()) return;
  Suspect& suspect = it->second;
  switch (fate) {
    // A written ping makes the ping time final, and silence is measured from it.
    case PingFate::written:
      ++suspectFigures_.pingsWritten;
      ++suspect.pingsWritten;
      suspect.provisional = false;
      return;
    case PingFate::unreachable:
      ++suspectFigures_.pingsUnreachable;
      // An unreachable ping also makes the time final, so a suspect that cannot be reached is
      // declared dead once the confirm period passes.
      suspect.provisional = false;
      return;
    case PingFate::slowPeer:
      ++suspectFigures_.pingsMetSlowPeer;
      // The suspect never saw it: its silence has not begun.
      if (suspect.provisional) {
        suspect.pinged.reset();
        suspect.provisional = false;
      }
      suspect.lastSlow = scheduler_.clock().monotonic();
      ++suspect.slowPings;
      // slowSince is set only while no ping stands as sent, and it keeps the earliest such slow
      // ping until the suspect is removed.
      if (!suspect.pinged && !suspect.slowSince) suspect.slowSince = suspect.lastSlow;
      return;
  }
}

// Schedules pingSuspects after deadHopPingSeconds. The timer id is stored so the destructor can
// cancel it.
void TBXEngine::armSuspectPings() {
  const TBXScheduler::TimerId timer = scheduler_.callAfter(
      std::chrono::seconds(timings_.deadHopPingSeconds), [this] { pingSuspects(); });
  std::lock_guard<std::mutex> guard(suspectsLock_);
  suspectTimer_ = timer;
}

void TBXEngine::pingSuspects() {
  const auto now = scheduler_.clock().monotonic();
  const auto before = now - std::chrono::seconds(timings_.deadHopConfirmSeconds);
  std::vector<TBXOBJID> due;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> guard(suspectsLock_);
    suspectTimer_ = 0;
    for (auto& [id, suspect] : suspects_) {
      if (!suspect.pinged && !suspect.waiting) {
        // Its last ping met a slow peer: it has not been asked yet. Every
        // ping that meets it costs its machine part of a handshake, so the
        // pings space out while that goes on: one round, two, then four.
        const auto spacing = std::chrono::seconds(timings_.deadHopPingSeconds) *
                             (1u << std::min<uint32_t>(std::max(suspect.slowPings, 1u) - 1, 2));
        if (now - *suspect.lastSlow + std::chrono::seconds(1) < spacing) {
          waiting = true;  // a round to come
          continue;
        }
        // Marked as queued until pingLeaving sees the ping leave.
        suspect.waiting = true;
        suspect.queued = now;
        due.push_back(id);
      } else if (!suspect.pinged) {
        // Its ping still waits in the send queue: another would only queue
        // behind it, unless the last was lost.
        waiting = true;
        // A ping still queued after deadHopConfirmSeconds is sent again. Its queue time moves
        // forward by that period rather than to now.
        if (suspect.queued <= before) {
          suspect.queued += std::chrono::seconds(timings_.deadHopConfirmSeconds);
          due.push_back(id);
        }
      } else if (*suspect.pinged > before) {
        due.push_back(id);
      }
    }
    // Those past their time wait for the next cycle's review unpinged.
    suspectTimerArmed_ = waiting || !due.empty();
  }
  if (systemHooks_.ping) {
    for (const TBXOBJID& id : due) systemHooks_.ping(id);
  }
  // The timer is re-armed only while a suspect waits or a ping is due. Otherwise
  // suspectTimerArmed_ is already false, so the next suspectHop arms it.
  if (waiting || !due.empty()) armSuspectPings();
}

// Removes and returns the suspects found dead, most recently suspected first.
std::vector<TBXOBJID> TBXEngine::takeSilentSuspects() {
  using Time = std::chrono::steady_clock::time_point;
  const Time now = scheduler_.clock().monotonic();
  const Time before = now - std::chrono::seconds(timings_.deadHopConfirmSeconds);
  std::vector<std::pair<Time, TBXOBJID>> silent;
  {
    std::lock_guard<std::mutex> guard(suspectsLock_);
    const Time slowBefore = now - std::chrono::seconds(timings_.deadHopSlowPeerSeconds);
    for (auto it = suspects_.begin(); it != suspects_.end();) {
      const Suspect& suspect = it->second;
      // Dead by silence: a ping left at least deadHopConfirmSeconds ago and the suspect is still
      // listed. Any system message from it would have removed it in noteAlive.
      const bool silentSincePing = suspect.pinged && *suspect.pinged <= before;
      // Pings that met a slow peer from the first long ago to the last of
      // late (not a ping held back in this node's own queue meanwhile), and
      // none that reached it.
      const bool slowTooLong = suspect.slowSince && *suspect.slowSince <= slowBefore &&
                               *suspect.lastSlow > before &&
                               (!suspect.pinged || suspect.provisional);
      if (!silentSincePing && !slowTooLong) {
        ++it;
        continue;
      }
      if (silentSincePing) {
        ACE_DEBUG((LM_NOTICE,
                   ACE_TEXT("ACEMsgHandlingTask: %C silent for %d s since a ping to it left, %d s "
                            "after it was suspected (%u pings written): dead.\n"),
                   text(it->first).c_str(),
                   int(std::chrono::duration_cast<std::chrono::seconds>(now - *suspect.pinged)
                           .count()),
                   int(std::chrono::duration_cast<std::chrono::seconds>(*suspect.pinged -
                                                                        suspect.since)
                           .count()),
                   unsigned(suspect.pingsWritten)));
        // Counted only when at least one ping to it was known to be written.
        if (suspect.pingsWritten > 0) ++suspectFigures_.deadAfterPingWritten;
      } else {
        ACE_DEBUG((LM_NOTICE,
                   ACE_TEXT("ACEMsgHandlingTask: %C has taken no ping for %d s, its machine too "
                            "slow or the node hung: dead.\n"),
                   text(it->first).c_str(),
                   int(std::chrono::duration_cast<std::chrono::seconds>(now - *suspect.slowSince)
                           .count())));
        ++suspectFigures_.deadAfterSlowPeer;
      }
      silent.emplace_back(suspect.since, it->first);
      it = suspects_.erase(it);
      ++suspectFigures_.declaredDead;
    }
    nbrSuspects_ = suspects_.size();
  }
  std::sort(silent.begin(), silent.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<TBXOBJID> dead;
  dead.reserve(silent.size());
  for (const auto& s : silent) dead.push_back(s.second);
  return dead;
}

// Returns a copy taken under the lock.
TBXEngine::SuspectFigures TBXEngine::suspectFigures() {
  std::lock_guard<std::mutex> guard(suspectsLock_);
  return suspectFigures_;
}

// -------------------------------------------------------- facade operations

bool TBXEngine::publishObject(TBXBaseDirectoryObject* object, bool local, const TBXOBJID& target) {
  // Null and unpublishable objects are refused. With no target, one PUBLISH goes to each of
  // kReplicas ids from getObjId(i); with a target, a single message goes to it. Ids this node
  // serves are skipped without sending.
  if (!object || !object->isPublishable()) return false;
  const uint32_t rounds = target.isNull() ? kReplicas : 1;
  for (uint32_t i = 0; i < rounds; ++i) {
    TBXDirectoryObjectsChunk* chunk = nullptr;
    auto message =
        makePublish(scheduler_.clock(), target.isNull() ? object->getObjId(i) : target, chunk);
    chunk->addObj(object);
    const TBXOBJID to = message->getTarget();
    // A null id stops the whole publication, even though earlier replicas were already sent.
    if (to.isNull()) return false;
    if (router_.areWeTarget(to, TBXOBJID::Null)) continue;  // this node serves the id
    // A queue refusal stops the remaining replicas.
    if (!transport_.queue(std::move(message), local, 0)) return false;
  }
  return true;
}

// For each replica index, sorts the objects by that replica's id, so objects sharing a next hop
// tend to sit side by side. It then packs runs with one next hop into PUBLISH messages, capped by
// kBatchMaxObjects and kBatchMaxSize.
bool TBXEngine::batchPublishObjects(const std::vector<TBXBaseDirectoryObject*>& objects,
                                    bool local) {
  if (objects.empty()) return false;
  for (uint32_t i = 0; i < kReplicas; ++i) {
    std::vector<TBXBaseDirectoryObject*> sorted(objects);
    std::sort(sorted.begin(), sorted.end(),
              [i](TBXBaseDirectoryObject* a, TBXBaseDirectoryObject* b) {
                return a->getObjId(i) < b->getObjId(i);
              });
    std::unique_ptr<TBXMessage> open;
    TBXDirectoryObjectsChunk* chunk = nullptr;
    TBXOBJID lastHop = TBXOBJID::Null;
    uint32_t inMessage = 0;
    uint32_t sent = 0;
    // flush sends the open message and resets the run. The moved-from open is null, so the next
    // object opens a fresh message.
    auto flush = [&]() {
      ++sent;
      lastHop = TBXOBJID::Null;
      inMessage = 0;
      return transport_.queue(std::move(open), local, 0);
    };
    for (size_t k = 0; k < sorted.size();) {
      TBXBaseDirectoryObject* object = sorted[k];
      // One unpublishable object fails the whole batch, possibly after earlier messages went out.
      if (!object->isPublishable()) return false;
      const TBXOBJID rid = object->getObjId(i);
      if (router_.areWeTarget(rid, TBXOBJID::Null)) {
        ++k;
        continue;
      }
      if (!open) {
        open = makePublish(scheduler_.clock(), rid, chunk);
        // The message targets its first object's replica id; later objects in it share only the
        // next hop.
        if (rid.isNull()) return false;
      }
      const TBXOBJID nextHop = router_.getNextHop(rid);
      // With kBatchMaxObjects 2 and objects A, B, C on one hop, A and B fill a message. C triggers
      // a flush and, since k does not advance, opens the next message.
      if (!lastHop.isNull() && (nextHop != lastHop || inMessage >= kBatchMaxObjects ||
                                static_cast<float>(open->getSize()) >= kBatchMaxSize)) {
        if (!flush()) return false;
        continue;  // the same object opens the next message
      }
      chunk->addObj(object);
      // The size grows by each object's getSizeOnWire. The first test compares the message's size
      // before any object is added.
      open->setSize(open->getSize() + object->getSizeOnWire());
      ++inMessage;
      lastHop = nextHop;
      ++k;
    }
    if (open && !flush()) return false;
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("batchPublishObjects(): Batched %u packets for %u objects.\n"),
               sent == 0 ? 1u : sent, unsigned(objects.size())));
  }
  return true;
}

bool TBXEngine::requestObject(const TBXOBJID& id, uint64_t minVersion, uint32_t waitSeconds,
                              ObjectDone done) {
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> guard(waitsLock_);
    // After endAllWaits no wait is registered. key stays 0 and the callback runs at once with
    // whether the store holds the id.
    if (!waitsEnded_) {
      key = nextWait_++;
      // pendingAnswers starts at kReplicas, and each not-found answer lowers it. Not-found answers
      // alone end the wait only once every replica has reported.
      waits_.emplace(key, ObjectWait{id, static_cast<int>(kReplicas), 0, std::move(done)});
    }
  }
  if (key == 0) {
    if (done) done(store_.isPresent(id));
    return true;
  }
  // Registered before the requests leave, so that no answer comes too early.
  for (uint32_t i = 0; i < kReplicas; ++i) {
    auto request = std::make_unique<TBXMessage>(scheduler_.clock());
    request->setDefaults();
    // Replica i is addressed at id.shiftLeft(i), with the id itself as nominal target. The minimum
    // version is cut to 32 bits in the command argument.
    request->setTarget(id.shiftLeft(i));
    request->setNominalTarget(id);
    request->setFlags(request->getFlags() | MSGFLAG_WANT_FAILURE_ANSWER);
    request->setCommand(TBXSERVICE_SYSTEM1_CMD_GET);
    request->setCommandArg(static_cast<uint32_t>(minVersion));
    // A queue refusal ends the wait at once and runs its callback; requests already queued stay
    // sent.
    if (!transport_.queue(std::move(request), false, 0)) {
      finishWait(key, false);
      return false;
    }
  }
  // A stored copy, even one too old, answers at once once the requests are
  // out; the newer version replaces it when a holder answers.
  if (store_.isPresent(id)) {
    finishWait(key, false);
    return true;
  }
  // The timeout is armed last. If an answer ended the wait in the meantime, the lookup below finds
  // nothing, and so will the timer when it fires.
  const TBXScheduler::TimerId timer = scheduler_.callAfter(
      std::chrono::seconds(waitSeconds), [this, key] { finishWait(key, true); });
  std::lock_guard<std::mutex> guard(waitsLock_);
  auto it = waits_.find(key);
  if (it != waits_.end()) it->second.timer = timer;
  return true;
}

// Whichever of answer, not-found, timeout or shutdown comes first removes the wait under the lock,
// so each callback runs once. The callback reports whether the store holds the id, not whether an
// answer came.
void TBXEngine::finishWait(uint64_t key, bool timedOut) {
  ObjectWait wait;
  {
    std::lock_guard<std::mutex> guard(waitsLock_);
    auto it = waits_.find(key);
    if (it == waits_.end()) return;
    wait = std::move(it->second);
    waits_.erase(it);
  }
  // The timer is cancelled unless it is the one now firing.
  if (!timedOut && wait.timer != 0) scheduler_.cancel(wait.timer);
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: we've been signaled for %C\n"),
             text(wait.id).c_str()));
  if (wait.done) wait.done(store_.isPresent(wait.id));
}

// Affects every wait for the id. With kReplicas 3, two not-found answers leave 1 and the third
// ends the wait, while an arrival ends it at once.
void TBXEngine::endWaits(const TBXOBJID& id, bool arrived) {
  std::vector<uint64_t> over;
  {
    std::lock_guard<std::mutex> guard(waitsLock_);
    for (auto& [key, wait] : waits_) {
      if (wait.id != id) continue;
      wait.pendingAnswers = arrived ? 0 : wait.pendingAnswers - 1;
      if (wait.pendingAnswers <= 0) over.push_back(key);
    }
  }
  for (uint64_t key : over) finishWait(key, false);
}

void TBXEngine::objectArrived(const TBXOBJID& id) { endWaits(id, true); }

void TBXEngine::objectNotFound(const TBXOBJID& id) { endWaits(id, false); }

void TBXEngine::endAllWaits() {
  std::vector<uint64_t> over;
  {
    std::lock_guard<std::mutex> guard(waitsLock_);
    // From now on requestObject registers no wait and answers at once.
    waitsEnded_ = true;
    for (auto& entry : waits_) over.push_back(entry.first);
  }
  for (uint64_t key : over) finishWait(key, false);
}

size_t TBXEngine::objectWaitCount() {
  std::lock_guard<std::mutex> guard(waitsLock_);
  return waits_.size();
}

// Adds each entry, except this node's own id and unresolved addresses, to the store as a node.
// Returns one id per entry taken, in text order.
std::vector<TBXOBJID> TBXEngine::addNodeText(std::string_view nodeText) {
  std::vector<TBXOBJID> taken;
  for (const TBXNodeTextEntry& entry : ::parseNodeText(nodeText)) {
    if (entry.id == self_) continue;
    const TBXIPv4 address(entry.address, entry.port);
    if (!address.hasAddress()) continue;  // a host name that does not resolve
    store_.addNode(entry.id, address, false, false);
    taken.push_back(entry.id);
  }
  return taken;
}

// Also makes each taken node a router hop; returns how many were taken.
size_t TBXEngine::seedRoutes(std::string_view nodeText) {
  const std::vector<TBXOBJID> taken = addNodeText(nodeText);
  for (const TBXOBJID& id : taken) router_.addHop(id);
  return taken.size();
}

// Records the join time before init completes. From then on, earlyDrop lets service messages
// through.
void TBXEngine::setJoined() {
  joinTime_ = scheduler_.clock().now();
  router_.setInitComplete(true);
}
