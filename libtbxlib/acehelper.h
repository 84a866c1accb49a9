// The node's network object: the reactor and its threads, the tasks that
// handle, send, maintain and report messages, the TLS contexts, the listening
// socket, the service timers, the frame layer every connection reads through,
// and the tables and counters the network tasks share. A node makes one when
// it is reset, starts it when it runs, and deletes it to stop the network:
// there is no restart.
#pragma once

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
#include "acestat.h"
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

class TBXAceHelper {
 public:
  using IdSet = std::unordered_set<TBXOBJID, TBXOBJIDHash>;

  // An accepted connection of a node in BIDIR mode that this node relays.
  struct BiDirInfo {
    ACERcvHandler* handler = nullptr;  // not owned; the entry leaves when it closes
    bool authSent = false;             // a hop authentication went out on it
  };
  // The node that relays a BIDIR-mode node, and when it last said so.
  struct ShortCutInfo {
    TBXOBJID relay;
    int64_t registered = 0;
  };


  // Builds everything; starts no thread. Nothing here listens yet.
  TBXAceHelper(TBXObjectStore& objectStore, TamberixNode& node, TBXStandardRouter& router,
               const TBXConfigOptions& options);
  // Stops every task in order and frees everything. Never call it from one of
  // the node's own threads: it waits for all of them.
  ~TBXAceHelper();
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
  uint16_t listenPort() const;
  void setListenPort(uint16_t port);

  // A relay for traffic towards id: id itself when it is a candidate (a
  // BIDIR node keeps one relay per next hop), else a random candidate; Null
  // without candidates.
  TBXOBJID getRelay(const TBXOBJID& id, const IdSet& candidates);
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
  int readFromWire(ACE_SSL_SOCK_Stream_TSS& stream, TBXTBXPState& state, uint32_t peerAddress,
                   int64_t& pauseMicros);
  // Whether the queues a received message may go to have room.
  bool roomToReceive();
  // Processes one complete frame whose plain body is `body` (the header is
  // state.header()) from a connection whose peer has the IPv4 address
  // `peerAddress`: decodes the message, checks it, authenticates the hop,
  // marks the connection BIDIR, and hands the message to this node's
  // message tasks or passes it on. TBXP_CLOSE when the frame is refused,
  // TBXP_FRAME when the message was given away (queued, or deleted because
  // no queue took it).
  int processTBXPacket(TBXTBXPState& state, uint32_t peerAddress, const uint8_t* body,
                       uint32_t size);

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
  ACETimeoutHandler timeoutHandler;
  std::unique_ptr<ACEAcceptor> acceptor;
  std::unique_ptr<ACEReactorTask> reactorTask;
  std::unique_ptr<ACEMsgHandlingTask> sysMsgTask;
  std::unique_ptr<ACEMsgHandlingTask> appMsgTask;
  std::unique_ptr<ACENetSendTask> netSendTask;
  std::unique_ptr<ACEProcessTask> processTask;
  std::unique_ptr<ACEStatTask> statTask;

  // Messages dropped before reaching a queue or a wire.
  std::atomic<long> nbrMessagesDroppedInPipe{0};
  // Accepted incoming connections since the start.
  std::atomic<long> nbrIncomingConnections{0};
  // Received frames whose message was queued, and their plain body bytes.
  std::atomic<uint64_t> nbrMessagesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  // Frames passed through to a node this node relays.
  std::atomic<uint64_t> nbrMessagesReceivedForProxied{0};

  // Nodes that keep this node as a hop; the lock also guards the system
  // task's pending nonces.
  ACE_RW_Thread_Mutex backPointersLock;
  IdSet backPointers;
  // This node's relays while it is in BIDIR mode.
  IdSet relays;
  ACE_RW_Thread_Mutex relaysLock;
  // Accepted connections of BIDIR-mode nodes that this node relays, by the
  // node's proved id; at most options.maxRelaySocket entries. Taken before
  // shortcutsLock when both are held.
  std::unordered_multimap<TBXOBJID, BiDirInfo, TBXOBJIDHash> bidirChannels;
  ACE_RW_Thread_Mutex bidirLock;
  std::unordered_map<TBXOBJID, ShortCutInfo, TBXOBJIDHash> shortcuts;
  ACE_RW_Thread_Mutex shortcutsLock;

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
};
