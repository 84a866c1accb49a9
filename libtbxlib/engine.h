// The overlay protocol of one node, apart from any socket, thread or real
// clock. The engine holds what the protocol remembers between messages (back
// pointers, relays, shortcuts, pending nonces and object waits, failed hops,
// counters) beside the node's store and router, and is driven by three kinds
// of call only:
//   - a frame arrived on a link: receiveFrame, with the link's state (the hop
//     proved on it) and the peer's address;
//   - a timer it asked its scheduler for is due (the scheduler calls back);
//   - an operation of the node facade: publishObject, batchPublishObjects,
//     requestObject, addNodeText, ...
// It acts only through the transport and the scheduler it is given
// (engineio.h). The ACE tasks implement both over TLS and reactor timers; the
// simulator under tests/ implements them over an in-memory network and a
// virtual clock, so one test runs thousands of nodes through this same code.
//
// Adding protocol handlers. A system command handler is a unit of its own
// that registers with onSystemCommand(command, handler) when the node starts;
// dispatch hands it each message of that command that arrives for local
// handling, in order, on one thread at a time (the system task in
// production, the simulator's loop in tests). A handler uses the tables
// below through their methods, sends through send(), and sets timers through
// scheduler().callAfter; periodic work re-arms its own timer. Locks: each
// table holds its own lock for the length of one of its calls and calls out
// of nothing meanwhile (enginetables.h), so a table needs no order with any
// other lock; a handler never calls the transport or the scheduler while
// holding a lock of its own.
//
// The engine may be called from several threads at once (reactor, send and
// client threads in production); every table has its own lock and the
// random generator one of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engineio.h"
#include "enginetables.h"
#include "objid.h"
#include "random.h"

class TBXBaseDirectoryObject;
class TBXGenericChunk;
class TBXMessage;
class TBXNodeDirectoryObject;
class TBXObjectStore;
class TBXRSAPair;
class TBXStandardRouter;
class TBXTBXPState;
struct TBXTimings;

class TBXEngine {
 public:
  using IdSet = TBXIdSet;
  using NonceKind = TBXNonceTable::Kind;
  using PendingNonce = TBXNonceTable::Pending;

  struct Setup {
    TBXObjectStore* store = nullptr;
    TBXStandardRouter* router = nullptr;
    TBXTransport* transport = nullptr;
    TBXScheduler* scheduler = nullptr;
    const TBXTimings* timings = nullptr;
    // Signs hop proofs and service chunks; none: this node proves nothing
    // (a transport whose links are proved another way may run such nodes).
    const TBXRSAPair* keyPair = nullptr;
    // Secret of this node's back-trace entries.
    TBXOBJID sessionKey;
    // The node's BIDIR mode (it outlives the engine); none: never.
    const std::atomic<bool>* bidirMode = nullptr;
    uint64_t seed = 0;
    // Told of every stored object this node hands out to another node's GET
    // (statistics); none: nobody is told.
    std::function<void(TBXBaseDirectoryObject*)> servedGet;
  };

  // Replica rounds of a publication and of a request.
  static constexpr uint32_t kReplicas = 3;
  // Objects per PUBLISH message of a batch, and the size estimate at which a
  // batch message is closed (0.7 x 512 KiB, as a float).
  static constexpr uint32_t kBatchMaxObjects = 10;
  static constexpr float kBatchMaxSize = 367001.59375f;

  explicit TBXEngine(const Setup& setup);
  // Ends every object wait (their call-backs run, not found) and cancels the
  // engine's timers. The store, which outlives the engine, draws its random
  // choices from the engine while it exists.
  ~TBXEngine();
  TBXEngine(const TBXEngine&) = delete;
  TBXEngine& operator=(const TBXEngine&) = delete;

  const TBXOBJID& id() const { return self_; }
  const TBXOBJID& sessionKey() const { return sessionKey_; }
  TBXObjectStore& store() { return store_; }
  TBXStandardRouter& router() { return router_; }
  TBXScheduler& scheduler() { return scheduler_; }
  const TBXTimings& timings() const { return timings_; }
  const TBXRSAPair* keyPair() const { return keyPair_; }
  // What the engine asks of the node's system service, which is built on
  // the engine by whoever builds the engine and installs them before any
  // traffic: whether a node is in join (it becomes a back pointer only once
  // joined), and a ping to a suspected hop. Without them nobody is in join
  // and nobody is pinged.
  struct SystemHooks {
    std::function<bool(const TBXOBJID& id)> inJoin;
    std::function<void(const TBXOBJID& id)> ping;
  };
  void setSystemHooks(SystemHooks hooks) { systemHooks_ = std::move(hooks); }
  // An object of this store was handed out to another node's GET.
  void servedGet(TBXBaseDirectoryObject* object) {
    if (servedGet_) servedGet_(object);
  }
  bool bidirMode() const { return bidirMode_ != nullptr && bidirMode_->load(); }
  // Uniform in [0, bound), from the node's own generator.
  uint64_t random(uint64_t bound);
  TBXOBJID randomId();

  // ------------------------------------------------------------ receiving

  // One complete frame whose plain body is `body` (its header is
  // link.header()) from a link whose peer has the IPv4 address peerAddress:
  // decodes the message, checks it (target, time-to-live, back trace,
  // service signature), authenticates the hop against the link, and hands the
  // message to this node's handling or passes it on. A link that has just
  // become a bidirectional channel is registered first (the link's
  // registerChannel). TBXP_CLOSE when the frame is refused or the channel
  // found no room (the link must close), TBXP_FRAME otherwise.
  int receiveFrame(TBXTBXPState& link, uint32_t peerAddress, const uint8_t* body, uint32_t size);

  // ----------------------------------------------------------- dispatching

  // Sees a message for local handling. On entry isTarget tells whether this
  // node is the message's target (the router names this node as its next
  // hop); on return true ends the message here, false sends it on towards
  // its (possibly changed) target. A handler that turns a request into an
  // answer sets it false; one that drops a message sets it true.
  using Handler = std::function<void(TBXMessage& message, bool& isTarget)>;
  // The handler of one system command (replacing any before it). System
  // handlers run at every node a message passes, not only at its target.
  void onSystemCommand(uint32_t command, Handler handler);
  // The handler of the messages of every other service.
  void onServiceMessage(Handler handler);
  // A message for local handling: its handler sees it, then it ends here or,
  // its time-to-live lowered, goes on. A system command without a handler
  // just passes; a service message without one at its target returns to its
  // sender as failed (no service). A time-to-live that runs out away from the
  // target drops the message.
  void dispatch(std::unique_ptr<TBXMessage> message);
  // Turns a request into a failure answer on its way back to its sender:
  // flags |= MSGFLAG_FAILED | extraFlags, the request for a failure answer
  // cleared.
  void bounceAsFailed(TBXMessage& message, uint32_t extraFlags = 0);

  // --------------------------------------------------------------- sending

  // Queues a message for the network (local false) or this node.
  bool send(std::unique_ptr<TBXMessage> message, bool local, uint32_t timeoutSeconds = 0);

  enum class HopKind {
    drop,    // no hop: counted as trashed
    ignore,  // dropped without a count
    local,   // this node is the next hop: handed to its own handling
    remote,  // written to `hop`
  };
  struct HopChoice {
    HopKind kind = HopKind::drop;
    TBXOBJID hop;
  };
  // A message the send side took from its queue: the drops that happen
  // before any work (ignore), then the message is readied for its next hop
  // (the previous hop's proof is taken out, this node becomes its source)
  // and its next hop chosen. A message whose route is local is still the
  // caller's: hand it to handOver.
  HopChoice route(TBXMessage& message, bool pingSender);
  // The next hop alone: shortcut, back trace of an answer, router, this node,
  // or a relay in BIDIR mode. May rewrite the message (an answer whose back
  // trace leads nowhere stops being one).
  HopChoice chooseNextHop(TBXMessage& message);
  // A message whose route is this node goes to its handling.
  void handOver(std::unique_ptr<TBXMessage> message);
  // Adds the proof of this node's id for `hop` (the first frame of a link);
  // false when this node cannot make one.
  bool addHopProof(TBXMessage& message, TBXNodeDirectoryObject& hop);

  enum class AfterFailure { retry, lost, lostQuietly };
  // Why a frame did not reach its hop.
  enum class SendFailure {
    // Nobody took it: no address, the connection refused or never made, or
    // broken by the far side.
    unreachable,
    // The hop's machine took the TCP connection, but the handshake then
    // failed or the write ran out of time: a node listens there, too busy
    // to keep up (or hung).
    slowPeer,
  };
  // The message could not be written to hop. invalidate: the hop's node
  // object is marked not alive (a write or connection failed; not when the
  // store had no object). The hop leaves the routing cells (a hole is queued
  // for replacement); a routed message is to be tried again through another
  // hop (retry), a non-routable one is lost (a ping quietly).
  AfterFailure sendFailed(const TBXOBJID& hop, TBXMessage& message, bool invalidate,
                          SendFailure why = SendFailure::unreachable);
  // The message was written whole to hop.
  void sentTo(const TBXOBJID& hop, const TBXMessage& message);
  // The newest hop whose failure left a hole in the routing table, taken
  // out; Null when there is none.
  TBXOBJID getToReplace();
  // A failed write or connection says only that the hop did not take a frame
  // in time, which a node on a busy machine often fails to do while it is
  // alive. A hop that left a hole is therefore first suspected: suspectHop
  // records it and pings it at once and every timings.deadHopPingSeconds,
  // any message from it clears it, and takeSilentSuspects hands out, newest
  // first, those silent for timings.deadHopConfirmSeconds as dead (for
  // replacement; no longer suspected). Otherwise every node behind would be
  // declared dead by those it is slow to answer, and the dead-node requests
  // and their answers would put yet more load on the nodes already behind.
  // The silence is counted from when the send side took a ping to the
  // suspect from its queue, not from the suspicion: a node whose own queues
  // are backed up would otherwise find every hop it suspects silent before
  // its ping had even left. A suspect whose ping still waits is not pinged
  // again (unless it has waited a whole confirmation time: it may have been
  // lost).
  // Nor does a ping count that met a slow peer (SendFailure::slowPeer): the
  // suspect's machine took the connection, so it is there, only behind, and
  // it never saw the ping. It is pinged again, at the next round and then
  // less often (each such ping costs its machine part of a handshake), and
  // its silence counts from the first ping that reaches it or finds nobody;
  // one whose pings meet only a slow peer for timings.deadHopSlowPeerSeconds
  // is dead all the same (a node that hangs is no use as a hop either).
  void suspectHop(const TBXOBJID& hop);
  std::vector<TBXOBJID> takeSilentSuspects();
  // Of the suspicions since the start: cleared by a message, declared dead,
  // and the longest wait of a suspect's first ping in the send queue. Of
  // the pings to suspects: written whole, lost to an unreachable hop, and
  // met by a slow peer. Of those declared dead: after a ping had been
  // written to them (their answer did not come back in time), and after
  // their pings had met only a slow peer for the longest time allowed.
  struct SuspectFigures {
    uint64_t cleared = 0;
    uint64_t declaredDead = 0;
    std::chrono::microseconds longestPingWait{0};
    uint64_t pingsWritten = 0;
    uint64_t pingsUnreachable = 0;
    uint64_t pingsMetSlowPeer = 0;
    uint64_t deadAfterPingWritten = 0;
    uint64_t deadAfterSlowPeer = 0;
  };
  SuspectFigures suspectFigures();
  // A relay for traffic towards id: id itself when it is a candidate, else a
  // random candidate; Null without candidates.
  TBXOBJID getRelay(const TBXOBJID& id, const IdSet& candidates);

  // ----------------------------------------------------- facade operations

  // Sends the object in PUBLISH messages towards its three replica ids
  // (target Null) or to `target`, skipping ids this node serves itself.
  bool publishObject(TBXBaseDirectoryObject* object, bool local, const TBXOBJID& target);
  // Publishes many objects in few messages: per replica round, at most 10
  // objects per message, grouped by next hop.
  bool batchPublishObjects(const std::vector<TBXBaseDirectoryObject*>& objects, bool local);

  // Asks the three replica ids for the object (GET, at least minVersion) and
  // calls done(true) once it is in the store (at once when a copy, even an
  // older one, is stored already), done(false) when every request
  // was answered negatively, the wait of waitSeconds ended or the engine
  // stops. The wait is registered before the requests leave. done runs on
  // whichever thread ends the wait, never inside this call unless the
  // requests could not be queued (done(false), and false is returned).
  using ObjectDone = std::function<void(bool inStore)>;
  bool requestObject(const TBXOBJID& id, uint64_t minVersion, uint32_t waitSeconds,
                     ObjectDone done);
  // A PUBLISH carried the id: every wait for it ends.
  void objectArrived(const TBXOBJID& id);
  // A request for the id was answered negatively: a wait ends once each of
  // its requests has been.
  void objectNotFound(const TBXOBJID& id);
  // Every wait ends now; later requests do not wait.
  void endAllWaits();
  size_t objectWaitCount();

  // Nodes of a node text go into the store as not yet alive (the text is not
  // authenticated, so a node known alive keeps its address); the ids taken.
  std::vector<TBXOBJID> addNodeText(std::string_view text);
  // addNodeText, and each node taken becomes a routing hop.
  size_t seedRoutes(std::string_view text);

  // A join has completed: the join time is now and the router counts as
  // filled.
  void setJoined();
  int64_t getJoinTime() const { return joinTime_.load(); }

  // --------------------------------------------------------------- tables

  // Nodes that keep this node as a hop.
  TBXIdTable& backPointers() { return backPointers_; }
  // The nonces this node sent that still wait for their answer.
  TBXNonceTable& pendingNonces() { return pendingNonces_; }
  // This node's relays while it is in BIDIR mode.
  TBXIdTable& relays() { return relays_; }
  // Relays of BIDIR-mode nodes, by the relayed node.
  TBXShortcutTable& shortcuts() { return shortcuts_; }

  // What became of the messages this node saw, counted as they go.
  struct Statistics {
    // Messages dropped before reaching a queue or a wire.
    std::atomic<long> nbrMessagesDroppedInPipe{0};
    // Received frames whose message was queued, and their plain body bytes.
    std::atomic<uint64_t> nbrMessagesReceived{0};
    std::atomic<uint64_t> bytesReceived{0};
    // Frames passed through to a node this node relays.
    std::atomic<uint64_t> nbrMessagesReceivedForProxied{0};
    // Messages dropped for want of a hop, and messages with no handler here.
    std::atomic<uint64_t> nbrMessagesTrashed{0};
    std::atomic<uint64_t> nbrMessagesUnhandled{0};
  };
  Statistics& statistics() { return statistics_; }

 private:
  struct ObjectWait {
    TBXOBJID id;
    int pendingAnswers;
    TBXScheduler::TimerId timer = 0;
    ObjectDone done;
  };
  bool earlyDrop(TBXMessage& message, bool pingSender);
  // Logs `line` for a message the transport refused: critical while the
  // node runs, a debugging note once it stops and refuses on purpose.
  void refused(const char* line) const;
  // What every message for local handling tells about its last hop: that
  // node routes through this one (a back pointer), and, for system messages,
  // that it is alive.
  void recordBackPointer(const TBXMessage& message, const TBXOBJID& src);
  void noteAlive(const TBXMessage& message, const TBXOBJID& src);
  void relayChoice(TBXMessage& message, TBXOBJID& hop);
  // Ends the waits for id that `finished` says are over; their call-backs
  // run after the lock is released.
  void endWaits(const TBXOBJID& id, bool arrived);
  // Pings every suspect still within its time to answer; re-arms itself
  // while any is left.
  void pingSuspects();
  void armSuspectPings();
  // A ping the send side takes from its queue: a suspect's silence counts
  // from then, unless it meets a slow peer.
  void pingLeaving(const TBXMessage& message);
  // What became of a ping to a suspect that left: written whole, or failed.
  enum class PingFate { written, unreachable, slowPeer };
  void pingSettled(const TBXMessage& message, PingFate fate);
  void finishWait(uint64_t key, bool timedOut);

  TBXObjectStore& store_;
  TBXStandardRouter& router_;
  TBXTransport& transport_;
  TBXScheduler& scheduler_;
  const TBXTimings& timings_;
  const TBXRSAPair* keyPair_;
  const TBXOBJID self_;
  const TBXOBJID sessionKey_;
  const std::atomic<bool>* bidirMode_;
  std::atomic<int64_t> joinTime_{0};

  std::mutex randomLock_;
  TBXRandom random_;

  std::mutex handlersLock_;
  std::unordered_map<uint32_t, Handler> systemHandlers_;
  Handler serviceHandler_;

  std::mutex failedHopsLock_;
  std::vector<TBXOBJID> failedHops_;
  // Suspected hops: when each was first suspected and when a ping to it
  // first left the send queue (monotonic; none while none has); the
  // count lets the receive and send paths skip the lock while nobody is
  // suspected.
  struct Suspect {
    std::chrono::steady_clock::time_point since;
    // When the last ping still waiting was counted as queued.
    std::chrono::steady_clock::time_point queued;
    // A ping queued for it has not left yet.
    bool waiting = true;
    std::optional<std::chrono::steady_clock::time_point> pinged;
    // `pinged` was set by a ping whose fate is not known yet.
    bool provisional = false;
    // When a ping first met a slow peer, while none had reached it, and
    // when one last did.
    std::optional<std::chrono::steady_clock::time_point> slowSince;
    std::optional<std::chrono::steady_clock::time_point> lastSlow;
    uint32_t slowPings = 0;
    uint32_t pingsWritten = 0;
  };
  std::mutex suspectsLock_;
  std::unordered_map<TBXOBJID, Suspect, TBXOBJIDHash> suspects_;
  SuspectFigures suspectFigures_;  // under suspectsLock_
  std::atomic<size_t> nbrSuspects_{0};
  // The timer of the next round of pings to the suspects (0: none armed).
  TBXScheduler::TimerId suspectTimer_ = 0;
  bool suspectTimerArmed_ = false;

  std::function<void(TBXBaseDirectoryObject*)> servedGet_;

  TBXIdTable backPointers_;
  TBXNonceTable pendingNonces_;
  TBXIdTable relays_;
  TBXShortcutTable shortcuts_;
  Statistics statistics_;

  std::mutex waitsLock_;
  std::map<uint64_t, ObjectWait> waits_;  // by registration number
  uint64_t nextWait_ = 1;
  bool waitsEnded_ = false;

  SystemHooks systemHooks_;
};
