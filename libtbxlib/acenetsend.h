// The send task: every message for another node waits in one of its three
// queues until a send thread writes it onto a connection. System messages
// (priority below 50) and application messages (above 51) leave smallest
// priority value first; pings (50 and 51) have a queue and threads of their
// own so that liveness checks never wait behind bulk traffic.
#pragma once

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <atomic>
#include <cstdint>

#include "msgblock.h"
#include "tokenbucket.h"

class TBXAceHelper;

class ACENetSendTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Priorities of the ping queue; below it the system queue, above it the
  // normal queue.
  static constexpr unsigned long kPingPriorityLow = 50;
  static constexpr unsigned long kPingPriorityHigh = 51;
  // Send threads that serve only the ping queue, on top of the ordinary ones.
  static constexpr unsigned kPingThreads = 3;

  ACENetSendTask(TBXAceHelper& aceHelper, uint32_t maxConnections, const uint32_t& compressionLevel,
                 uint32_t nSendThreads);
  ~ACENetSendTask() override;

  // Sets the water marks and the counters up. The send threads come with the
  // send path; until then queued messages stay queued.
  int open(void* args = nullptr) override;
  void setup();

  // The queue that takes a message of this priority.
  TBXMessageQueue& queueFor(unsigned long priority);
  TBXMessageQueue& normalQueue() { return *msg_queue(); }
  TBXMessageQueue& systemQueue() { return systemQueue_; }
  TBXMessageQueue& pingQueue() { return pingQueue_; }

  // Upload limit in kbit/s; 0 or below (or NaN) is unlimited.
  void setSpeedLimit(float kbitPerSecond);
  float getSpeedLimit() const { return speedLimit.load(); }

  // The counters, reduced to their low 32 bits.
  uint64_t getBytesSent() const { return low32(bytesSent); }
  uint64_t getNbrMessagesSent() const { return low32(nbrMessagesSent); }
  uint64_t getNbrMessagesTrashed() const { return low32(nbrMessagesTrashed); }
  uint64_t getNbrMessagesSentToProxied() const { return low32(nbrMessagesSentToProxied); }
  // Percent of the plain frame bytes that compression saved; 0 before the
  // first frame.
  float getCompressionRatio() const;
  // Blocks waiting in the three queues.
  int getQueueSize();

  // Empties the three queues (their messages are deleted); they stay open.
  void flushAll();
  // One stop marker per running send thread, then the ping queue is closed.
  void realShutdown();

  uint32_t sendThreadCount() const { return nSendThreads + kPingThreads; }

 private:
  static uint64_t low32(const std::atomic<uint64_t>& v) { return v.load() & 0xFFFFFFFFu; }

  TBXAceHelper& aceHelper;
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> plainBytesSent{0};
  std::atomic<uint64_t> bytesTrashed{0};
  std::atomic<uint64_t> nbrMessagesSent{0};
  std::atomic<uint64_t> nbrMessagesTrashed{0};
  std::atomic<uint64_t> nbrMessagesSentToProxied{0};
  std::atomic<long> nbrThreads{0};
  const uint32_t maxConnections;
  const uint32_t& compressionLevel;
  const uint32_t nSendThreads;
  std::atomic<float> speedLimit{0.0f};
  TBXMessageQueue systemQueue_;
  TBXMessageQueue pingQueue_;
  TokenBucket uploadBucket;
};
