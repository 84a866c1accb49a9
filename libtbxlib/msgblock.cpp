/*
 * Wraps a message pointer in an ACE block so that queues move it without copying it, hands the
 * pointer back through messageOf or takeMessage, and bounds queue waits by turning a relative wait
 * into the absolute time of day that ACE expects.
 */
#include "msgblock.h"

#include <ace/OS_NS_sys_time.h>

#include "message.h"

TBX_ACE_Message_Block::TBX_ACE_Message_Block(TBXMessage* m, unsigned long priority)
    : ACE_Message_Block(reinterpret_cast<const char*>(m), m ? m->getSize() : 0, priority),
      message(m) {
  // The data pointer refers to the message; the length makes the water marks
  // count the message's size.
  wr_ptr(size());
}

TBX_ACE_Message_Block::~TBX_ACE_Message_Block() { delete message; }

TBXMessage* TBX_ACE_Message_Block::takeMessage() {
  TBXMessage* m = message;
  message = nullptr;
  return m;
}

TBXMessage* TBX_ACE_Message_Block::messageOf(ACE_Message_Block* block) {
  auto* b = dynamic_cast<TBX_ACE_Message_Block*>(block);
  return b ? b->message : nullptr;
}

ACE_Message_Block* tbxMakeStopMarker(unsigned long priority) {
  auto* marker = new ACE_Message_Block(static_cast<size_t>(0));
  marker->msg_priority(priority);
  return marker;
}

int tbxEnqueuePrio(TBXMessageQueue& queue, ACE_Message_Block* block,
                   std::chrono::milliseconds wait) {
  // A null timeout makes ACE wait for room without limit.
  if (wait.count() < 0) return queue.enqueue_prio(block, nullptr);
  ACE_Time_Value deadline = tbxWaitEndsAfter(wait);
  return queue.enqueue_prio(block, &deadline);
}

ACE_Time_Value tbxWaitEndsAfter(std::chrono::milliseconds wait) {
  ACE_Time_Value step;
  step.msec(static_cast<long>(wait.count()));
  return ACE_OS::gettimeofday() + step;
}
