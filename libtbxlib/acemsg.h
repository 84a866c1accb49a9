// The two tasks that handle the messages for this node: the system task runs
// the overlay's own commands (service "TamberixSystem1.0"), the service task
// the messages of every other service. Both take their messages from a queue
// in priority order, highest first.
//
// The node's object waits live here too: a thread that asked the network for
// an object (three GET requests, one per replica id) waits on the system task
// until the object arrives in the store, every request was answered
// negatively, or its time is up.
#pragma once

#include <ace/RW_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "msgblock.h"
#include "objid.h"

class TBXAceHelper;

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

class ACEMsgHandlingTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Water marks of the task queue, in bytes of queued message estimates.
  static constexpr size_t kLowWaterMark = 1572864;
  static constexpr size_t kHighWaterMark = 2097152;
  // Answers a requester waits for: one per replica id.
  static constexpr int kReplicaAnswers = 3;

  ACEMsgHandlingTask(TBXAceHelper& aceHelper, unsigned nbrThreads, bool systemTask);
  // Ends every object wait and waits until the waiting threads have left.
  ~ACEMsgHandlingTask() override;

  // Readies the queue. The handling threads come with the command dispatch;
  // until then queued messages stay queued.
  int open(void* args = nullptr) override;

  bool isSystemTask() const { return systemTask; }
  // The threads the task runs: 1 for the system task, else as asked (at least 1).
  unsigned threadCount() const;
  // Messages waiting in the task queue.
  size_t queuedMessages() { return msg_queue()->message_count(); }

  // A join has completed: the join time is now and the router counts as filled.
  void setJoined();
  // Seconds since the epoch of the last setJoined; 0 before.
  int64_t getJoinTime() const { return joinTime.load(); }

  // One registered object wait. Registering before the requests leave means
  // no answer can come too early to be seen.
  class ObjectWait {
   public:
    ObjectWait(ACEMsgHandlingTask& task, const TBXOBJID& id);
    // Takes the wait out of the registry.
    ~ObjectWait();
    ObjectWait(const ObjectWait&) = delete;
    ObjectWait& operator=(const ObjectWait&) = delete;

    // Waits until the store holds the id, every request was answered
    // negatively, the task ends every wait, or `seconds` have passed.
    void wait(unsigned seconds);

   private:
    friend class ACEMsgHandlingTask;
    ACEMsgHandlingTask& task_;
    TBXOBJID id_;
    std::mutex lock_;
    std::condition_variable cond_;
    int pendingAnswers_ = kReplicaAnswers;  // guarded by lock_
  };

  // Registers, waits and unregisters; true once it has waited (whatever the
  // outcome: the caller looks in the store afterwards).
  bool waitForObjIDinStore(const TBXOBJID& id, unsigned seconds);
  // A PUBLISH carried the id: every wait for it ends.
  void objectArrived(const TBXOBJID& id);
  // A request for the id was answered negatively: a wait ends once each of
  // its requests has been.
  void objectNotFound(const TBXOBJID& id);
  // The node is stopping: every wait ends now, and later ones do not wait.
  void endAllWaits();
  size_t objectWaitCount();

 private:
  void wake(const TBXOBJID& id, bool arrived);

  // Guards objectWaiters (and, with the multicast commands, their registries).
  ACE_RW_Thread_Mutex registryLock;
  TBXAceHelper& aceHelper;
  const bool systemTask;
  const unsigned nbrThreads;
  std::atomic<int64_t> joinTime{0};
  std::multimap<TBXOBJID, ObjectWait*> objectWaiters;
  bool waitsEnded = false;  // under registryLock
  std::mutex waitersGoneLock_;
  std::condition_variable waitersGone_;
};
