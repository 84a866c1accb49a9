// The node's network object: the reactor and its threads, the tasks that
// handle, send, maintain and report messages, the TLS contexts, the listening
// socket, the service timers, the frame layer every connection reads through,
// and the tables and counters the network tasks share. A node makes one when
// it is reset, starts it when it runs, and deletes it to stop the network:
// there is no restart.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "acehelper.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/RW_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aceacceptor.h"
#include "acemsg.h"
#include "acenetsend.h"
#include "aceprocess.h"
#include "client_connect.h"
#include "acercvhandler.h"
#include "acereactor.h"
#include "acescheduler.h"
#include "acestat.h"
#include "engine.h"
#include "engineio.h"
#include "objid.h"
#include "tlscontext.h"
#include "tokenbucket.h"

class ACE_Reactor;
class ACE_SSL_SOCK_Stream;
class TamberixNode;
class TBXBaseDirectoryObject;
class TBXConfigOptions;
class TBXObjectStore;
class TBXStandardRouter;
class TBXSystemService;

// The node's protocol state and logic live in its engine (engine.h); this
// object is the engine's transport and, through its reactor, its scheduler.
class TBXAceHelper : public TBXTransport {
 public:
  using IdSet = TBXEngine::IdSet;

  // An accepted connection of a node in BIDIR mode that this node relays.
  struct BiDirInfo {
    ACERcvHandler* handler = nullptr;  // not owned; the entry leaves when it closes
    bool authSent = false;             // a hop authentication went out on it
    uint32_t address = 0;              // the connection's peer (IPv4, host order)
  };
  // Shares of the relayed channels: one node keeps at most two (a new
  // connection before its old one is known to be dead), one address at most
  // a quarter of the table (nodes behind one router share an address).
  static constexpr size_t kChannelsPerNode = 2;
  static size_t channelsPerAddress(uint32_t maxRelaySocket) {
    return maxRelaySocket / 4 > 0 ? maxRelaySocket / 4 : 1;
  }

  // Builds everything; starts no thread. Nothing here listens yet. The
  // engine gets the node's key pair, session key, BIDIR flag and random seed
  // from `engineSetup`; the rest is filled in here.
  TBXAceHelper(TBXObjectStore& objectStore, TamberixNode& node, TBXStandardRouter& router,
               const TBXConfigOptions& options, TBXEngine::Setup engineSetup);
  // Stops every task in order and frees everything. Never call it from one of
  // the node's own threads: it waits for all of them.
  ~TBXAceHelper() override;
  TBXAceHelper(const TBXAceHelper&) = delete;
  TBXAceHelper& operator=(const TBXAceHelper&) = delete;

  // Takes the process's TLS contexts; false (logged at LM_CRITICAL) when
  // they cannot be set up, in which case the node must not start.
  bool setupTLS();
  ACE_SSL_Context* serverSSLContext() const { return tlsContexts ? tlsContexts->server() : nullptr; }
  ACE_SSL_Context* clientSSLContext() const { return tlsContexts ? tlsContexts->client() : nullptr; }

  // Starts the reactor, system-message, service-message, send, process and
  // statistics tasks in that order, and returns once the datastore has been
  // loaded.
  void startTasks();

  // Reports an object served to another node's GET to the statistics task
  // (call it holding the object's lock); never waits. Always true.
  bool addStatOnGet(TBXBaseDirectoryObject* object);

  // Download limit in kbit/s; 0 or below (or NaN) is unlimited.
  void setSpeedLimit(float kbitPerSecond);
  float getDownloadLimit() const { return downloadLimit.load(); }

  // The port the acceptor listens on, which every message leaving this node
  // announces: the configured TCP port, or the one the system chose for
  // port 0 once the node listens.
  uint16_t listenPort() const override;
  void setListenPort(uint16_t port);

  TBXEngine& engine() { return *engine_; }
  // The handlers of the overlay's own service, built on the engine.
  TBXSystemService& systemService() { return *system_; }

  // The transport: the message tasks' queues (local) or the send task's.
  bool queue(std::unique_ptr<TBXMessage> message, bool local, uint32_t timeoutSeconds) override;
  bool hasChannel(const TBXOBJID& id) override;
  bool running() const override;

  // Whether a thread still waits for a peer that has given it nothing for
  // `waited` (a write, a connection): while the node runs, for as long as
  // the caller's own bound allows; once it stops, stopPeerWaitMillis at
  // most (timings).
  bool waitsForPeer(std::chrono::milliseconds waited) const;

  // A relay for traffic towards id: id itself when it is a candidate (a
  // BIDIR node keeps one relay per next hop), else a random candidate; Null
  // without candidates.
  TBXOBJID getRelay(const TBXOBJID& id, const IdSet& candidates) {
    return engine_->getRelay(id, candidates);
  }
  // Takes the channel of `handler` for id out of the relayed channels; 1 when
  // one was taken out.
  int removePeerFromBidir(ACERcvHandler* handler, const TBXOBJID& id);
  // Nodes this node relays for (entries of the relayed channels).
  size_t proxiedNodeCount();
  // Debugging text: back pointers, relayed nodes, shortcuts, message counts.
  void dump(std::ostream& out);

  // The channel registered for a relayed node (the first when there are
  // several), held by a reference, and whether a hop authentication went out
  // on it; empty when this node relays no such node. The send task writes
  // the node's frames on it (ACERcvHandler::writeFrame).
  ACERcvHandler::Ref bidirChannelFor(const TBXOBJID& id, bool* authSent = nullptr);
  // Records that a hop authentication went out on the channel of `handler`.
  void markBidirAuthSent(const TBXOBJID& id, const ACERcvHandler* handler);

  // The frame layer, for every connection of the node (accepted ones, and
  // outgoing ones that a relay writes back on), on a readable event. The
  // caller is the only reader of `state`.
  //
  // Reads what the stream has without waiting, decrypted bytes it holds
  // included, and hands every frame this completes to processTBXPacket, the
  // peer being `peerAddress` (IPv4, host order): TBXP_CLOSE when the
  // connection must be closed (read error, peer closed, refused frame),
  // TBXP_FRAME when a frame was handed over, TBXP_MORE otherwise. What was
  // read is paid for in the download bucket afterwards; `pauseMicros` is
  // how long the caller should then leave the connection unread (0: no
  // pause).
  //
  // Full message queues pause reading too: frames are never dropped for want
  // of room. After a pause the caller calls again whether or not the socket
  // signals, since bytes may wait in the stream or in `state`.
  //
  // With `ended`, a caller that can live on without its socket learns when a
  // pause met the peer's close: every byte the peer sent is then in `state`
  // (*ended true), the socket may be closed, and resumeHeld hands the frames
  // over as the queues make room.
  int readFromWire(ACE_SSL_SOCK_Stream_TSS& stream, TBXTBXPState& state, uint32_t peerAddress,
                   int64_t& pauseMicros, bool* ended = nullptr);
  // Hands over the frames `state` holds back, as far as the queues have
  // room; readFromWire's answers, pauseMicros set while bytes stay held.
  int resumeHeld(TBXTBXPState& state, uint32_t peerAddress, int64_t& pauseMicros);
  // Whether the queues a received message may go to have room.
  bool roomToReceive();
  // The frame layer's sink for a connection from `peerAddress`: processes
  // each frame, and asks for a pause once the queues are full.
  TBXFrameSink frameSink(uint32_t peerAddress);
  // Processes one complete frame whose plain body is `body` (the header is
  // state.header()) from a connection whose peer has the IPv4 address
  // `peerAddress`: decodes the message, checks it, authenticates the hop,
  // marks the connection BIDIR, and hands the message to this node's
  // message tasks or passes it on. TBXP_CLOSE when the frame is refused,
  // TBXP_FRAME when the message was given away (queued, or deleted because
  // no queue took it).
  int processTBXPacket(TBXTBXPState& state, uint32_t peerAddress, const uint8_t* body,
                       uint32_t size) {
    return engine_->receiveFrame(state, peerAddress, body, size);
  }

  TBXObjectStore& objectStore;
  TamberixNode& node;
  TBXStandardRouter& router;
  const TBXConfigOptions& options;

  // Server context for accepted connections, client context for outgoing
  // ones: the process's pair, which outlives every connection.
  const TBXTLSContexts* tlsContexts = nullptr;
  // What the configured proxy wants, learnt once for this node's requests.
  TBXProxyProbe proxyProbe;
  // The node's event loops, each run by one reactor thread: the first carries
  // the service timers and the listening socket, and connections are spread
  // over all of them (pickLoop).
  std::unique_ptr<ACE_Reactor> reactor;
  std::vector<std::unique_ptr<ACE_Reactor>> moreLoops;
  // The loop a new connection goes to, in turn.
  ACE_Reactor* pickLoop();
  ACEReactorScheduler scheduler;
 private:
  std::unique_ptr<TBXEngine> engine_;
  // After the engine, so that its handlers go before the engine does.
  std::unique_ptr<TBXSystemService> system_;

 public:
  ACETimeoutHandler timeoutHandler;
  std::unique_ptr<ACEAcceptor> acceptor;
  std::unique_ptr<ACEReactorTask> reactorTask;
  std::unique_ptr<ACEMsgHandlingTask> sysMsgTask;
  std::unique_ptr<ACEMsgHandlingTask> appMsgTask;
  std::unique_ptr<ACENetSendTask> netSendTask;
  std::unique_ptr<ACEProcessTask> processTask;
  std::unique_ptr<ACEStatTask> statTask;

  // Accepted incoming connections since the start.
  std::atomic<long> nbrIncomingConnections{0};
  // The engine's message counts.
  TBXEngine::Statistics& statistics() { return engine_->statistics(); }

  // Accepted connections of BIDIR-mode nodes that this node relays, by the
  // node's proved id; at most options.maxRelaySocket entries, and each node
  // and address within its share.
  std::unordered_multimap<TBXOBJID, BiDirInfo, TBXOBJIDHash> bidirChannels;
  ACE_RW_Thread_Mutex bidirLock;

  std::atomic<float> downloadLimit{0.0f};
  TokenBucket downloadBucket;

 private:
  // Bytes one readable event takes from one connection before the loop
  // moves on (decrypted bytes the stream holds are taken anyway).
  static constexpr size_t kReadBudget = 256 * 1024;
  // How long a connection rests when the queues are full before it looks again.
  static constexpr int64_t kFullQueuePauseMicros = 2000;

  std::atomic<uint16_t> listenPort_{0};
  std::atomic<size_t> nextLoop_{0};
  // The bzip2 block size of frame bodies: the option brought into bzip2's
  // range 1..9, which the send task reads.
  uint32_t compressionLevel_ = 3;
};
