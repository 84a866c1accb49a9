// The two tasks that handle the messages for this node: the system task runs
// the overlay's own commands (service "TamberixSystem1.0") on one thread, the
// service task the messages of every other service on several. Both take
// their messages from a queue in priority order, highest first, and hand each
// to the node's engine (TBXEngine::dispatch), which runs its handler and ends
// it here or sends it on.
//
// The service task runs at most one thread per service at a time: a message
// of a busy service waits in that service's own queue, and idle threads take
// such parked messages before new ones. Service messages are held until the
// node has joined.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "acemsg.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "msgblock.h"
#include "objid.h"

class TBXAceHelper;

class ACEMsgHandlingTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Water marks of the task queue and of each service's parked queue, in
  // bytes of queued message estimates.
  static constexpr size_t kLowWaterMark = 1572864;
  static constexpr size_t kHighWaterMark = 2097152;
  // A parked message waits this long for room in its service's queue.
  static constexpr unsigned kParkSeconds = 3;

  ACEMsgHandlingTask(TBXAceHelper& aceHelper, unsigned nbrThreads, bool systemTask);
  ~ACEMsgHandlingTask() override;

  // Readies the queue and starts the threads (unless the node's options turn
  // the handlers off). Returns 0.
  int open(void* args = nullptr) override;
  int svc() override;

  bool isSystemTask() const { return systemTask; }
  // The threads the task runs: 1 for the system task, else as asked (at least 1).
  unsigned threadCount() const;
  // Messages waiting in the task queue.
  size_t queuedMessages() { return msg_queue()->message_count(); }

  // A join has completed: the join time is now and the router counts as
  // filled (kept by the engine).
  void setJoined();
  // Seconds since the epoch of the last setJoined; 0 before.
  int64_t getJoinTime() const;

 private:
  // One service of the service task: its parked messages, and whether no
  // thread runs its handler now.
  struct QueueEntry {
    QueueEntry();
    std::unique_ptr<TBXMessageQueue> queue;
    bool idle = true;
  };

  int systemLoop();
  int serviceLoop();
  bool cancelled();
  // Handles one block the service task took; parkedFrom: the service whose
  // parked queue gave it ("" for the task queue).
  void serviceBlock(ACE_Message_Block* block, const std::string& parkedFrom);
  void setIdle(const std::string& service);

  TBXAceHelper& aceHelper;
  const bool systemTask;
  const unsigned nbrThreads;

  std::recursive_mutex queuesLock;
  std::map<std::string, QueueEntry> serviceQueues;  // by service name
};
