// The handlers of the overlay's own service, "TamberixSystem1.0", and what
// they keep between messages: the running acknowledged multicasts. One per
// engine, made by whoever makes the engine, after it, and gone before it; it
// registers its command handlers and the engine's system hooks when it is
// made, and the handlers run one message at a time on the engine's dispatch
// thread.
//
// Here: PUBLISH (every node a PUBLISH passes stores its objects) and GET (a
// node holding a fresh enough copy answers with a PUBLISH back along the
// request's back trace), the dead-node replacement (a multicast asking the
// nodes of the route table for routes that fill the hole a dead hop left),
// and the periodic time-out pass. The join (join.h) and the liveness
// commands (liveness.h) are units of their own that it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ackmcast.h"
#include "objid.h"

class TBXEngine;
class TBXJoin;
class TBXLiveness;
class TBXMessage;

class TBXSystemService {
 public:
  // Nodes of the route table a dead-node multicast asks, drawn at random.
  // Only a node that knows another node of the dead hop's cell can answer:
  // where one exists, most tables hold it and a few asked find it; where
  // none does, nobody can answer, however many are asked. Every node that
  // routed through the dead hop asks, so asking the whole table made each
  // death cost about the square of the overlay's size in requests.
  static constexpr size_t kDeadNodeAsked = 8;

  explicit TBXSystemService(TBXEngine& engine);
  ~TBXSystemService();
  TBXSystemService(const TBXSystemService&) = delete;
  TBXSystemService& operator=(const TBXSystemService&) = delete;

  // Running join multicasts, by the joining node (a node with an entry is in
  // join), and dead-node multicasts, by the dead hop.
  TBXMCastRegistry joinMCasts;
  TBXMCastRegistry deadNodeMCasts;
  bool inJoin(const TBXOBJID& id) const { return joinMCasts.find(id) != nullptr; }

  // Asks the nodes of the route table for hops that replace deadId (a hop
  // whose failure left a hole). Nothing when a dead-node multicast for that
  // id runs already.
  void runFindReplacer(const TBXOBJID& deadId);
  // The dead-node requests this node has sent, by the node they said was
  // dead (how a busy overlay tells real deaths from hops that were slow), for
  // the first kDeadNodeRequestsKept nodes named.
  static constexpr size_t kDeadNodeRequestsKept = 4096;
  std::map<TBXOBJID, uint64_t> deadNodeRequestsSent() const;

  // Once per maintenance cycle: at most one timed-out join multicast and one
  // timed-out dead-node multicast end (a join multicast as if every silent
  // node had acknowledged: upward from a relay, a HELLOACK from the root);
  // nonces and shortcut registrations past their lifetime are forgotten.
  void handleTimeouts();
  // Pings a node (the liveness commands set it); a join multicast that timed
  // out pings the nodes that never acknowledged.
  std::function<void(const TBXOBJID&)> pinger;

  TBXJoin& join() { return *join_; }
  TBXLiveness& liveness() { return *liveness_; }

  // The command handlers (public for tests that feed them directly).
  void handlePublish(TBXMessage& message, bool& isTarget);
  void handleGet(TBXMessage& message, bool& isTarget);
  void handleDeadNode(TBXMessage& message, bool& isTarget);
  void handleDeadNodeAck(TBXMessage& message, bool& isTarget);

 private:
  TBXEngine& engine_;
  // The join sends through the liveness commands: made after them, gone
  // before them.
  std::unique_ptr<TBXLiveness> liveness_;
  std::unique_ptr<TBXJoin> join_;
  mutable std::mutex deadNodeRequestsLock_;
  std::map<TBXOBJID, uint64_t> deadNodeRequests_;
};
