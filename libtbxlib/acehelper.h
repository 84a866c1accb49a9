// The node's network object: the reactor and its threads, the tasks that
// handle, send and maintain messages, the listening socket, the service
// timers, and the tables and counters the network tasks share. A node makes
// one when it is reset, starts it when it runs, and deletes it to stop the
// network: there is no restart.
#pragma once

#include <ace/RW_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "aceacceptor.h"
#include "acemsg.h"
#include "acenetsend.h"
#include "aceprocess.h"
#include "acereactor.h"
#include "acestat.h"
#include "objid.h"
#include "tokenbucket.h"

class ACE_Reactor;
class ACERcvHandler;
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

  TBXObjectStore& objectStore;
  TamberixNode& node;
  TBXStandardRouter& router;
  const TBXConfigOptions& options;

  // The node's own reactor; every handler, timer and connection uses it.
  std::unique_ptr<ACE_Reactor> reactor;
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
  // Taken before shortcutsLock when both are held.
  std::unordered_multimap<TBXOBJID, BiDirInfo, TBXOBJIDHash> bidirChannels;
  ACE_RW_Thread_Mutex bidirLock;
  std::unordered_map<TBXOBJID, ShortCutInfo, TBXOBJIDHash> shortcuts;
  ACE_RW_Thread_Mutex shortcutsLock;

  std::atomic<float> downloadLimit{0.0f};
  TokenBucket downloadBucket;

 private:
  std::atomic<uint16_t> listenPort_{0};
};
