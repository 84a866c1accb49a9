// Message queues of a node as tests see them: the blocks taken out, each with
// the message it carried and its priority.
#pragma once

#include <ace/Message_Block.h>

#include <memory>
#include <vector>

#include "message.h"
#include "msgblock.h"

namespace tbxtest {

struct Taken {
  std::unique_ptr<TBXMessage> message;  // null for a stop marker
  unsigned long priority = 0;
};

// Takes the message out of a block and releases the block.
Taken take(ACE_Message_Block* block);
// Takes every block out of a queue, in queue order.
std::vector<Taken> drain(TBXMessageQueue& queue);

}  // namespace tbxtest
