// Joining the overlay. A node that has not joined sends a HELLO, routed hop
// by hop towards its own id; the node that is the target of that id (the join
// root) announces the newcomer to its route table with an acknowledged
// multicast and, once every acknowledgement is in or the multicast timed out,
// answers with a HELLOACK carrying its routing levels, which makes the
// newcomer joined. The HELLO's nonce authenticates every later message of
// that join.
//
// The handlers run on the engine's dispatch thread; sendHello2, sendRejoin
// and joinStep also run on the maintenance thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "objid.h"

class TBXAuthChunk;
class TBXAckMCast;
class TBXEngine;
class TBXHelloChunk;
class TBXLiveness;
class TBXMCastRegistry;
class TBXMessage;

class TBXJoin {
 public:
  // Deepest rank a join multicast may carry.
  static constexpr uint32_t kMaxRank = 20;
  // How many times a joined node announces itself again.
  static constexpr uint32_t kAnnouncements = 12;
  // Rejoin requests that leave at the hello interval's pace although their
  // answers teach nothing; after them each wait doubles, up to the longest
  // (the timings' longestRejoinWaitSeconds).
  static constexpr uint32_t kRejoinsBeforeBackoff = 4;

  // joinMCasts: the running join multicasts, by the joining node (a node
  // with an entry is in join); liveness: who tells new hops of this node.
  TBXJoin(TBXEngine& engine, TBXMCastRegistry& joinMCasts, TBXLiveness& liveness);
  TBXJoin(const TBXJoin&) = delete;
  TBXJoin& operator=(const TBXJoin&) = delete;

  // Sends this node's HELLO to target (Null: a start-up gateway of the
  // store), its emitter address the proxy's when one is given (in BIDIR mode
  // a relay is taken when none is). Without force at most one HELLO leaves
  // per hello interval. True when one left.
  bool sendHello2(bool force, const TBXOBJID& target, TBXOBJID proxy);
  // When the last HELLO left (wall seconds; 0: none yet).
  int64_t lastHelloTime() const { return lastHelloTime_.load(); }
  // A live node that the router lacks: this node's HELLO goes to it, so that
  // it reaches this node's join root again. Only for a node joined long
  // enough, and not for a node in join. While the answers teach this node
  // no new hop, the requests slow down: kRejoinsBeforeBackoff at the hello
  // interval, then each wait twice the last, up to the longest.
  // A root that knows nothing new was otherwise asked again every hello
  // interval for as long as the hole lasted, each time at the cost of a
  // multicast over its prefix group.
  void sendRejoin(const TBXOBJID& id);
  // Rejoin requests leave at the hello interval's pace again: an answer
  // taught a new hop, or a node lost in a cut answers again (its side of
  // the overlay is to be learned).
  void rejoinNow();
  // The join retry of a maintenance cycle: while the router has not
  // initialised, a HELLO (throttled, unless a refusal's retry is still
  // owed); every attempt starts from an empty routing table. True when a
  // HELLO left.
  bool joinStep();
  // The announcements of a joined node: its HELLO goes once more through a
  // start-up gateway to its join root, a rejoin period after the join and
  // then every rejoin period, kAnnouncements times in all. A first join
  // announces the newcomer to nobody (its root has not yet seen it alive)
  // and hands it the routes of a root that knows none of the nodes joining
  // at the same time; each announcement brings the root's routes as they
  // are now, and has the root, which holds this node alive by then, announce
  // it to its prefix group. True when a HELLO left.
  bool announceStep();

  void handleHello(TBXMessage& message, bool& isTarget);
  void handleHelloMCast(TBXMessage& message, bool& isTarget);
  void handleHelloMCastAck(TBXMessage& message, bool& isTarget);
  void handleHelloAck(TBXMessage& message, bool& isTarget);
  void handlePreHelloAck(TBXMessage& message, bool& isTarget);

  // A join multicast rooted here ended, all acknowledged or timed out: the
  // newcomer gets its HELLOACK with this node's routes from the multicast's
  // start level.
  void answerNewcomer(const TBXAckMCast& m);

  // A PREHELLOACK to target naming the nodes of every join multicast running
  // here, so that a joining node learns of the others joining meanwhile.
  void sendUnackedCastEmitters(const TBXOBJID& target, const TBXOBJID& auth);

 private:
  // An acknowledgement of the join multicast for emitter, from `from`,
  // carrying auth.
  void acknowledged(const TBXOBJID& emitter, const TBXOBJID& from, const TBXOBJID& auth);
  // Whether the value is an outstanding HELLO nonce (consume: and forget it).
  bool helloNonce(const TBXOBJID& value, bool consume);
  void refusalArrived(TBXMessage& message, bool isTarget);
  // Whether the pause between two forced HELLOs after refusals has passed.
  bool refusalPauseOver(int64_t now) const;

  bool inJoin(const TBXOBJID& id) const;

  TBXEngine& engine_;
  TBXMCastRegistry& joinMCasts_;
  TBXLiveness& liveness_;
  std::atomic<int64_t> lastHelloTime_{0};
  // When the last forced HELLO after a refusal left (monotonic seconds).
  std::atomic<int64_t> lastRefusalHello_{-1'000'000};
  // The last announcement (wall seconds) and how many have left.
  std::atomic<int64_t> lastAnnounce_{0};
  std::atomic<uint32_t> announcements_{0};
  // A refusal came within that pause: its retry leaves with the next join
  // step instead of waiting out the whole hello interval.
  std::atomic<bool> refusalHelloOwed_{false};
  // The last rejoin request (node clock seconds), the wait before the next, and
  // the requests since an answer last taught a new hop.
  std::atomic<int64_t> lastRejoin_{0};
  std::atomic<int64_t> rejoinWait_{0};
  std::atomic<uint32_t> fruitlessRejoins_{0};
};
