// The block that carries a message through every queue of a node: the
// message travels by pointer, never copied, and the block owns it until a
// taker gives it up.
#pragma once

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Message_Block.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>

#include <chrono>

class TBXMessage;

using TBXMessageQueue = ACE_Message_Queue<ACE_MT_SYNCH>;

class TBX_ACE_Message_Block : public ACE_Message_Block {
 public:
  // Length and size are the message's size estimate, which the queues' water
  // marks count. Takes the message over (null makes a stop marker).
  TBX_ACE_Message_Block(TBXMessage* message, unsigned long priority);
  // Deletes the message unless a taker cleared it.
  ~TBX_ACE_Message_Block() override;

  // The message, given up: releasing the block no longer deletes it.
  TBXMessage* takeMessage();

  // The message a queued block carries; null for a stop marker (any block
  // that carries none).
  static TBXMessage* messageOf(ACE_Message_Block* block);

  TBXMessage* message;
  // When the block was queued for sending, on its node's clock (unset for
  // blocks of other queues): the send task counts how long messages wait.
  std::chrono::steady_clock::time_point queuedAt{};
};

// A block without a message: a task that takes one ends.
ACE_Message_Block* tbxMakeStopMarker(unsigned long priority);

// The absolute time a queue or condition wait of `wait` from now ends. ACE
// waits take the time of day; this bounds one wake-up slice only: deadlines
// and periods are counted on the node's clock by whoever waits.
ACE_Time_Value tbxWaitEndsAfter(std::chrono::milliseconds wait);

// Puts a block into a queue in descending priority order, first in first out
// among equal priorities, waiting for room at most `wait` (forever when
// `wait` is negative). -1 when the queue is closed or the wait ran out; the
// block is then still the caller's.
int tbxEnqueuePrio(TBXMessageQueue& queue, ACE_Message_Block* block,
                   std::chrono::milliseconds wait);
