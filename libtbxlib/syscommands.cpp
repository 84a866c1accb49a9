/*
 * Decides whether a system-service command may reach its handler. needsOf maps each command to a
 * set of requirement bits, and tbxSystemCommandApplies checks the target and joined conditions
 * first. It then looks up each required chunk by class name and checks its type. The file also
 * builds new system messages and checks that neighbour-only commands arrived unrouted.
 */
#include "syscommands.h"

#include <ace/Log_Msg.h>

#include <string>

#include "dirobjectschunk.h"
#include "message.h"
#include "routechunks.h"
#include "syschunk.h"

namespace {

// Each bit is one requirement, and a command's needs are the OR of the bits it must meet.
enum Needs : uint32_t {
  kObjects = 1u << 0,
  kHello = 1u << 1,
  kRoutes = 1u << 2,
  kAuth = 1u << 3,
  kAtTarget = 1u << 4,
  kJoined = 1u << 5,
};

uint32_t needsOf(uint32_t command) {
  switch (command) {
    case TBXSERVICE_SYSTEM1_CMD_PUBLISH: return kObjects;
    // GET, the back-pressure commands and the default need nothing, so only the known-command
    // check guards them.
    case TBXSERVICE_SYSTEM1_CMD_GET: return 0;
    case TBXSERVICE_SYSTEM1_CMD_HELLO: return kHello | kAuth;
    case TBXSERVICE_SYSTEM1_CMD_HELLOACK: return kHello | kRoutes | kAuth | kAtTarget;
    case TBXSERVICE_SYSTEM1_CMD_PREHELLOACK: return kRoutes | kAtTarget;
    // A node that has not joined answers it too (join.cpp).
    case TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST: return kHello | kAuth | kAtTarget;
    case TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK: return kHello | kAuth | kJoined | kAtTarget;
    case TBXSERVICE_SYSTEM1_CMD_PING: return kAuth;
    case TBXSERVICE_SYSTEM1_CMD_PONG: return kAuth;
    case TBXSERVICE_SYSTEM1_CMD_DEADNODE: return kHello | kJoined | kAtTarget;
    case TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK: return kHello | kAuth | kAtTarget;
    case TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY: return 0;
    case TBXSERVICE_SYSTEM1_CMD_BP_RELEASE: return 0;
    case TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE: return kRoutes;
    case TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT: return kHello;
    default: return 0;
  }
}

template <class Chunk>
bool carries(const TBXMessage& message, const char* className) {
  // A chunk found under the name but of another class counts as absent.
  return dynamic_cast<Chunk*>(message.getChunk(className)) != nullptr;
}

}  // namespace

bool tbxKnownSystemCommand(uint32_t command) {
  // Relies on the commands being numbered contiguously from PUBLISH to REGISTER_SHORTCUT.
  return command >= TBXSERVICE_SYSTEM1_CMD_PUBLISH &&
         command <= TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT;
}

bool tbxSystemCommandApplies(const TBXMessage& message, bool isTarget, bool joined) {
  const uint32_t command = message.getCommand();
  if (!tbxKnownSystemCommand(command)) return false;
  const uint32_t needs = needsOf(command);
  // The cheap flag checks run before any chunk lookup; for example, HELLOACK at a node that is not
  // its target is refused here without a lookup.
  if ((needs & kAtTarget) != 0 && !isTarget) return false;
  if ((needs & kJoined) != 0 && !joined) return false;
  if ((needs & kObjects) != 0 &&
      !carries<TBXDirectoryObjectsChunk>(message, "TBXDirectoryObjectsChunk")) {
    return false;
  }
  if ((needs & kHello) != 0 && !carries<TBXHelloChunk>(message, "TBXHelloChunk")) return false;
  if ((needs & kRoutes) != 0 && !carries<TBXRouteXFRChunk>(message, "TBXRouteXFRChunk")) {
    return false;
  }
  if ((needs & kAuth) != 0 && !carries<TBXAuthChunk>(message, "TBXAuthChunk")) return false;
  return true;
}

std::unique_ptr<TBXMessage> tbxSystemMessage(const TBXClock& clock, uint32_t command,
                                             const TBXOBJID& target, uint32_t flags) {
  auto message = std::make_unique<TBXMessage>(clock);
  // Defaults are set first so that the given flags are ORed onto the default flags instead of
  // replacing them.
  message->setDefaults();
  message->setCommand(command);
  message->setTarget(target);
  message->setFlags(message->getFlags() | flags);
  return message;
}

bool tbxPointToPoint(const TBXMessage& message, const char* what) {
  // A message flagged non-routable passes without logging; every other message is logged with its
  // source and rejected.
  if ((message.getFlags() & MSGFLAG_NONROUTABLE) != 0) return true;
  ACE_DEBUG((LM_CRITICAL,
             ACE_TEXT("ACEMsgHandlingTask: Routed %C received, very strange ... dropped (from %C).\n"),
             what, message.getSrc().toString().c_str()));
  return false;
}
