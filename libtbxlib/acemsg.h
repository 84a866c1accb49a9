// The two tasks that handle the messages for this node: the system task runs
// the overlay's own commands (service "TamberixSystem1.0"), the service task
// the messages of every other service. Both take their messages from a queue
// in priority order, highest first.
//
// The node's object waits live in its engine (TBXEngine::requestObject).
#pragma once

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <cstdint>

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
  ACEMsgHandlingTask(TBXAceHelper& aceHelper, unsigned nbrThreads, bool systemTask);
  ~ACEMsgHandlingTask() override = default;

  // Readies the queue. The handling threads come with the command dispatch;
  // until then queued messages stay queued.
  int open(void* args = nullptr) override;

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
  TBXAceHelper& aceHelper;
  const bool systemTask;
  const unsigned nbrThreads;
};
