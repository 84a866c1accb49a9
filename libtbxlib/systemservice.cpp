/*
 * Wires the system service's handlers into the engine and runs its periodic time-out pass. The
 * constructor builds the liveness unit, then the join unit that refers to it, registers each
 * command table's member functions with the engine, and installs the hooks the engine uses to ask
 * whether a node is in join and to ping a node. The destructor clears those hooks. Each time-out
 * pass ends at most one timed-out join multicast and one timed-out dead-node multicast, then
 * forgets expired nonces and shortcuts.
 */
#include "systemservice.h"

#include <ace/Log_Msg.h>

#include "clock.h"
#include "engine.h"
#include "join.h"
#include "liveness.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "syscommands.h"
#include "timings.h"

namespace {

// Registers each (command, member) pair of `table` on `unit`.
template <class Unit, size_t N>
void registerHandlers(TBXEngine& engine, Unit& unit,
                      const std::pair<uint32_t, void (Unit::*)(TBXMessage&, bool&)> (&table)[N]) {
  for (const auto& [command, member] : table) {
    // The member pointer is copied into the handler by an init-capture, while the unit is captured
    // by reference, so the unit must outlive the handler registered with the engine.
    engine.onSystemCommand(command, [&unit, member = member](TBXMessage& m, bool& isTarget) {
      (unit.*member)(m, isTarget);
    });
  }
}
}  // namespace

TBXSystemService::TBXSystemService(TBXEngine& engine)
    : engine_(engine),
      liveness_(std::make_unique<TBXLiveness>(
          engine, joinMCasts,
          [this](const TBXOBJID& relay) { join_->sendHello2(true, relay, relay); })),
      join_(std::make_unique<TBXJoin>(engine, joinMCasts, *liveness_)) {
  using Own = void (TBXSystemService::*)(TBXMessage&, bool&);
  const std::pair<uint32_t, Own> own[] = {
      {TBXSERVICE_SYSTEM1_CMD_PUBLISH, &TBXSystemService::handlePublish},
      {TBXSERVICE_SYSTEM1_CMD_GET, &TBXSystemService::handleGet},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE, &TBXSystemService::handleDeadNode},
      {TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK, &TBXSystemService::handleDeadNodeAck},
  };
  using Join = void (TBXJoin::*)(TBXMessage&, bool&);
  const std::pair<uint32_t, Join> join[] = {
      {TBXSERVICE_SYSTEM1_CMD_HELLO, &TBXJoin::handleHello},
      {TBXSERVICE_SYSTEM1_CMD_HELLOACK, &TBXJoin::handleHelloAck},
      {TBXSERVICE_SYSTEM1_CMD_PREHELLOACK, &TBXJoin::handlePreHelloAck},
      {TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST, &TBXJoin::handleHelloMCast},
      {TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK, &TBXJoin::handleHelloMCastAck},
  };
  using Live = void (TBXLiveness::*)(TBXMessage&, bool&);
  const std::pair<uint32_t, Live> live[] = {
      {TBXSERVICE_SYSTEM1_CMD_PING, &TBXLiveness::handlePing},
      {TBXSERVICE_SYSTEM1_CMD_PONG, &TBXLiveness::handlePong},
      {TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY, &TBXLiveness::handleBackPointerNotify},
      {TBXSERVICE_SYSTEM1_CMD_BP_RELEASE, &TBXLiveness::handleBackPointerRelease},
      {TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE, &TBXLiveness::handleGoingOffline},
      {TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT, &TBXLiveness::handleRegisterShortcut},
  };
  registerHandlers(engine_, *this, own);
  registerHandlers(engine_, *join_, join);
  registerHandlers(engine_, *liveness_, live);
  // The hook below reads pinger at every call, so a replaced pinger takes effect at once, and an
  // empty one makes the ping do nothing.
  pinger = [this](const TBXOBJID& id) { liveness_->sendPing(id); };
  TBXEngine::SystemHooks hooks;
  hooks.inJoin = [this](const TBXOBJID& id) { return inJoin(id); };
  hooks.ping = [this](const TBXOBJID& id) {
    if (pinger) pinger(id);
  };
  engine_.setSystemHooks(std::move(hooks));
}

// Empty hooks keep the engine from calling lambdas that capture this once the service is gone.
TBXSystemService::~TBXSystemService() { engine_.setSystemHooks({}); }

void TBXSystemService::handleTimeouts() {
  if (TBXAckMCastPtr join = joinMCasts.takeFirstTimedOut()) {
    const TBXOBJID& id = join->getId();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST %C timeouted.\n"), id.toString().c_str()));
    std::vector<TBXOBJID> silent;
    bool completed = false;
    // Every addressed node that has not acknowledged is acknowledged on its behalf, whether it
    // looks alive or dead; only the log line differs.
    for (const TBXOBJID& x : join->getSent()) {
      if (join->acked(x)) continue;
      silent.push_back(x);
      TBXIPv4 address;
      bool valid = false;
      if (engine_.store().getNodeInfo(x, address, valid) && valid &&
          engine_.router().isHopPresent(x)) {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST wasn't acked by %C, but he's seen alive.\n"),
                   x.toString().c_str()));
      } else {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST acked on behalf of dead node: %C.\n"),
                   x.toString().c_str()));
      }
      // A live node that stays silent lost the news (a full queue, a message
      // past its validity) and would lose it again on every retry: the join
      // goes on without it, and its ping below tells whether it lives. The
      // last of these acknowledgements sends a relay's upward.
      completed = join->ack(x, TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK) || completed;
    }
    // Only the node that is the multicast's parent answers the newcomer, and only when one of
    // these forced acknowledgements completed the multicast.
    if (completed && join->getParent() == engine_.id()) join_->answerNewcomer(*join);
    if (pinger) {
      pinger(id);
      // The joining node and every silent node are pinged: a multicast sent to three nodes with
      // one acknowledgement sends three pings.
      for (const TBXOBJID& x : silent) pinger(x);
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST deleted %C.\n"), id.toString().c_str()));
  }
  if (TBXAckMCastPtr dead = deadNodeMCasts.takeFirstTimedOut()) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST DEADNODE deleted %C.\n"),
               dead->getId().toString().c_str()));
  }

  const int64_t now = engine_.scheduler().clock().now();
  const TBXTimings& timings = engine_.timings();
  engine_.pendingNonces().forgetOlder(now, timings.nonceLifetimeSeconds);
  engine_.shortcuts().forgetOlder(now, timings.shortcutLifetimeSeconds);
}
