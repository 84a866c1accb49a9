// Queue blocks: a block owns its message until a taker gives it up, a block
// without one is a stop marker, and the queues keep the order every task
// relies on.
#include "msgblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "message.h"

namespace {

// Counts live instances so tests can see which messages were deleted. Each test leaves the count
// at 0 for the next one.
class CountedMessage : public TBXMessage {
 public:
  static std::atomic<int> alive;
  explicit CountedMessage(uint32_t command = 0) {
    ++alive;
    setDefaults();
    setCommand(command);
  }
  ~CountedMessage() override { --alive; }
};
std::atomic<int> CountedMessage::alive{0};

// The block takes its length from the message size and its priority from the constructor. release
// deletes the message, unless takeMessage has already passed ownership to the caller.
TEST(MessageBlockTest, ReleasingABlockDeletesItsMessageUnlessTaken) {
  auto* m = new CountedMessage;
  m->setSize(1234);
  auto* block = new TBX_ACE_Message_Block(m, 7);
  EXPECT_EQ(block->length(), 1234u);
  EXPECT_EQ(block->msg_priority(), 7u);
  EXPECT_EQ(TBX_ACE_Message_Block::messageOf(block), m);
  block->release();
  EXPECT_EQ(CountedMessage::alive.load(), 0);

  m = new CountedMessage;
  block = new TBX_ACE_Message_Block(m, 7);
  std::unique_ptr<TBXMessage> kept(block->takeMessage());
  block->release();
  EXPECT_EQ(CountedMessage::alive.load(), 1);
  kept.reset();
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

// A stop marker has zero length, the priority it was given, and no message.
TEST(MessageBlockTest, AStopMarkerCarriesNoMessage) {
  ACE_Message_Block* marker = tbxMakeStopMarker(49);
  EXPECT_EQ(marker->length(), 0u);
  EXPECT_EQ(marker->msg_priority(), 49u);
  EXPECT_EQ(TBX_ACE_Message_Block::messageOf(marker), nullptr);
  marker->release();
}

// Descending priority, first in first out among equals, at the head; the
// lowest priority (oldest first among equals) for dequeue_prio.
TEST(MessageBlockTest, QueuesKeepPriorityOrderFirstInFirstOutAmongEquals) {
  TBXMessageQueue queue;
  const std::vector<std::pair<unsigned long, uint32_t>> in = {
      {1, 10}, {100, 11}, {1, 12}, {50, 13}, {100, 14}, {2, 15}};
  // Trace: the head returns the highest priority, first in among equals (100 gives 11, then 14,
  // then 50 gives 13). dequeue_prio returns the lowest (1 gives 10, then 12, then 2 gives 15).
  for (auto [priority, command] : in) {
    ASSERT_NE(tbxEnqueuePrio(queue, new TBX_ACE_Message_Block(new CountedMessage(command), priority),
                             std::chrono::milliseconds(-1)),
              -1);
  }
  auto take = [&](bool lowest) {
    ACE_Message_Block* block = nullptr;
    if (lowest) {
      queue.dequeue_prio(block);
    } else {
      queue.dequeue_head(block);
    }
    const uint32_t command = TBX_ACE_Message_Block::messageOf(block)->getCommand();
    block->release();
    return command;
  };
  EXPECT_EQ(take(false), 11u);
  EXPECT_EQ(take(true), 10u);
  EXPECT_EQ(take(true), 12u);
  EXPECT_EQ(take(false), 14u);
  EXPECT_EQ(take(true), 15u);
  EXPECT_EQ(take(false), 13u);
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

TEST(MessageBlockTest, AFullOrClosedQueueRefusesAndTheBlockStaysTheCallers) {
  TBXMessageQueue queue(100, 100);
  auto* first = new CountedMessage;
  first->setSize(150);
  ASSERT_NE(tbxEnqueuePrio(queue, new TBX_ACE_Message_Block(first, 1), std::chrono::milliseconds(0)),
            -1);
  auto* second = new TBX_ACE_Message_Block(new CountedMessage, 1);
  // The first block of 150 bytes is still queued, so this one waits 20 ms and fails with
  // EWOULDBLOCK.
  EXPECT_EQ(tbxEnqueuePrio(queue, second, std::chrono::milliseconds(20)), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  queue.close();  // releases what it holds
  // A closed queue refuses with ESHUTDOWN, and the block is still the caller's to release.
  EXPECT_EQ(tbxEnqueuePrio(queue, second, std::chrono::milliseconds(-1)), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  second->release();
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

}  // namespace
