/*
 * Empties node message queues for tests, keeping each block's message and priority and releasing
 * every block taken out.
 */
#include "support/queues.h"

namespace tbxtest {

Taken take(ACE_Message_Block* block) {
  Taken t;
  t.priority = block->msg_priority();
  // A block that is not a TBX_ACE_Message_Block leaves message null.
  if (auto* b = dynamic_cast<TBX_ACE_Message_Block*>(block)) t.message.reset(b->takeMessage());
  block->release();
  return t;
}

std::vector<Taken> drain(TBXMessageQueue& queue) {
  std::vector<Taken> out;
  while (!queue.is_empty()) {
    ACE_Message_Block* block = nullptr;
    if (queue.dequeue_head(block) == -1) break;
    out.push_back(take(block));
  }
  return out;
}

}  // namespace tbxtest
