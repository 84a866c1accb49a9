// What each command of the system service needs before its handler may see
// it: the chunks it must carry (looked up by class name, of that class) and
// whether it is handled only at the message's target or only once the node
// has joined. A command that fails these passes on unhandled.
#pragma once

#include <cstdint>
#include <memory>

// The commands of the system service "TamberixSystem1.0" (the command field
// of the service chunk).
enum TBXSystemCommand : uint32_t {
  TBXSERVICE_SYSTEM1_CMD_PUBLISH = 1,
  TBXSERVICE_SYSTEM1_CMD_GET = 2,
  TBXSERVICE_SYSTEM1_CMD_HELLO = 3,
  TBXSERVICE_SYSTEM1_CMD_HELLOACK = 4,
  TBXSERVICE_SYSTEM1_CMD_PREHELLOACK = 5,
  TBXSERVICE_SYSTEM1_CMD_HELLO_MCAST = 6,
  TBXSERVICE_SYSTEM1_CMD_HELLO_MCASTACK = 7,
  TBXSERVICE_SYSTEM1_CMD_PING = 8,
  TBXSERVICE_SYSTEM1_CMD_PONG = 9,
  TBXSERVICE_SYSTEM1_CMD_DEADNODE = 10,
  TBXSERVICE_SYSTEM1_CMD_DEADNODE_ACK = 11,
  TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY = 12,
  TBXSERVICE_SYSTEM1_CMD_BP_RELEASE = 13,
  TBXSERVICE_SYSTEM1_CMD_GOING_OFFLINE = 14,
  TBXSERVICE_SYSTEM1_CMD_REGISTER_SHORTCUT = 15,
};

class TBXClock;
class TBXMessage;
class TBXOBJID;

// Whether the handler of the message's system command may run: isTarget as
// the dispatch computed it, joined the router's init-complete flag.
bool tbxSystemCommandApplies(const TBXMessage& message, bool isTarget, bool joined);

// Commands 1 to 15 name something; 0 and the rest are unknown.
bool tbxKnownSystemCommand(uint32_t command);

// A new message of the system service (defaults set) for `target`, with
// `command` and the given flags added to the defaults.
std::unique_ptr<TBXMessage> tbxSystemMessage(const TBXClock& clock, uint32_t command,
                                             const TBXOBJID& target, uint32_t flags);

// Whether the message travels point to point, as the commands between
// neighbours must; a routed one is logged ("Routed <what> received, very
// strange ... dropped (from <src>).") and false.
bool tbxPointToPoint(const TBXMessage& message, const char* what);
