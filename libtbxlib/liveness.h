// Liveness of hops and the reverse of the routing relation. PING and PONG
// prove a node alive and let each side report a relation the other keeps but
// it does not; back pointers (the nodes that use this node as a hop) are
// notified and released; a node that stops tells its back pointers, with the
// part of its routing table they share, so that they can replace it; and a
// node in BIDIR mode registers its relays along the route to its own id
// (shortcuts), so that others reach it through them.
//
// The handlers run on the engine's dispatch thread; the senders also run on
// the maintenance thread, and sendGoingOfflineNotify on the thread that stops
// the node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "objid.h"

class TBXEngine;
class TBXMCastRegistry;
class TBXMessage;

class TBXLiveness {
 public:
  // PING relation bits, and the PONG's reports.
  static constexpr uint32_t kUsesAsHop = 0x1;
  static constexpr uint32_t kKeepsAsBackPointer = 0x2;
  static constexpr uint32_t kReportNotInitialised = 1;
  static constexpr uint32_t kReportNotAHop = 2;

  // joinMCasts: the running join multicasts, by the joining node (a node
  // with an entry is in join); helloToRelay sends this node's HELLO through
  // a relay it has just registered with (BIDIR mode).
  TBXLiveness(TBXEngine& engine, const TBXMCastRegistry& joinMCasts,
              std::function<void(const TBXOBJID& relay)> helloToRelay);
  TBXLiveness(const TBXLiveness&) = delete;
  TBXLiveness& operator=(const TBXLiveness&) = delete;

  // Pings a node; false for Null or when the message could not be queued.
  bool sendPing(const TBXOBJID& id);
  // The pings of a maintenance scan: every node object of the store that is
  // due (okToPing) is pinged. The number pinged.
  size_t pingStep();

  void sendBackPointerNotify(const TBXOBJID& id);
  // One notice to every hop the router has newly taken.
  void sendBackPointerNotify();
  // Not to a node in join.
  void sendBackPointerRelease(const TBXOBJID& id);
  void removeFromBackpointers(const TBXOBJID& id);
  // A back pointer (a node that uses this one as a hop) that would fill an
  // empty cell of this node's table is taken as a hop in turn, and told so.
  // True when it was taken.
  bool takeBackPointerIfHole(const TBXOBJID& id);

  // One GOING_OFFLINE to every back pointer, each with the routes of the
  // levels it shares with this node, handed to `sink` (the network object
  // queues them past the node's stopped send); the number handed over.
  using Sink = std::function<bool(std::unique_ptr<TBXMessage>)>;
  size_t sendGoingOfflineNotify(const Sink& sink);
  size_t sendGoingOfflineNotify();

  // Registers this BIDIR node with a relay (Null: the first of its relays),
  // the registration routed towards target (this node's id). At most once per
  // relay per shortcut spacing; true when one left.
  bool sendRegisterShortcut(const TBXOBJID& target, const TBXOBJID& relay) const;
  // The relay upkeep of a maintenance cycle in BIDIR mode: up to three relays
  // taken from the store's valid nodes, each registered and sent a forced
  // HELLO through itself. The relays kept.
  size_t relayStep();

  void handlePing(TBXMessage& message, bool& isTarget);
  void handlePong(TBXMessage& message, bool& isTarget);
  void handleBackPointerNotify(TBXMessage& message, bool& isTarget);
  void handleBackPointerRelease(TBXMessage& message, bool& isTarget);
  void handleGoingOffline(TBXMessage& message, bool& isTarget);
  void handleRegisterShortcut(TBXMessage& message, bool& isTarget);

 private:
  bool joinedLongEnough() const;

  TBXEngine& engine_;
  const TBXMCastRegistry& joinMCasts_;
  std::function<void(const TBXOBJID&)> helloToRelay_;
};
