#include "acenetsend.h"

#include <cmath>

namespace {
constexpr size_t kStartWaterMark = 0x4000;
constexpr size_t kSystemWaterMark = 0x100000;
constexpr size_t kNormalHighWaterMark = 0x10003FF;
constexpr size_t kNormalLowWaterMark = 0xF00000;
}  // namespace

ACENetSendTask::ACENetSendTask(TBXAceHelper& helper, uint32_t maxConn, const uint32_t& level,
                               uint32_t threads)
    : aceHelper(helper),
      maxConnections(maxConn),
      compressionLevel(level),
      nSendThreads(threads),
      systemQueue_(kStartWaterMark, kStartWaterMark),
      pingQueue_(kStartWaterMark, kStartWaterMark) {
  msg_queue()->high_water_mark(kStartWaterMark);
  msg_queue()->low_water_mark(kStartWaterMark);
}

ACENetSendTask::~ACENetSendTask() = default;

int ACENetSendTask::open(void*) {
  setup();
  return 0;
}

void ACENetSendTask::setup() {
  bytesSent = 0;
  plainBytesSent = 0;
  bytesTrashed = 0;
  nbrMessagesSent = 0;
  nbrMessagesTrashed = 0;
  nbrMessagesSentToProxied = 0;
  systemQueue_.high_water_mark(kSystemWaterMark);
  systemQueue_.low_water_mark(kSystemWaterMark);
  msg_queue()->high_water_mark(kNormalHighWaterMark);
  msg_queue()->low_water_mark(kNormalLowWaterMark);
}

TBXMessageQueue& ACENetSendTask::queueFor(unsigned long priority) {
  if (priority > kPingPriorityHigh) return normalQueue();
  if (priority < kPingPriorityLow) return systemQueue_;
  return pingQueue_;
}

void ACENetSendTask::setSpeedLimit(float kbitPerSecond) {
  const bool limited = std::isfinite(kbitPerSecond) && kbitPerSecond > 0;
  speedLimit = limited ? kbitPerSecond : 0.0f;
  uploadBucket.setLimit(limited ? kbitPerSecond : 0.0);
}

float ACENetSendTask::getCompressionRatio() const {
  const uint64_t plain = plainBytesSent.load();
  if (plain == 0) return 0.0f;
  const long double ratio = (1.0L - static_cast<long double>(bytesSent.load()) / plain) * 100.0L;
  return static_cast<float>(ratio);
}

int ACENetSendTask::getQueueSize() {
  return static_cast<int>(normalQueue().message_count() + systemQueue_.message_count() +
                          pingQueue_.message_count());
}

void ACENetSendTask::flushAll() {
  normalQueue().flush();
  systemQueue_.flush();
  pingQueue_.flush();
}

void ACENetSendTask::realShutdown() {
  for (long i = nbrThreads.load(); i > 0; --i) {
    ACE_Message_Block* marker = tbxMakeStopMarker(0);
    if (tbxEnqueuePrio(normalQueue(), marker, std::chrono::milliseconds(-1)) == -1) {
      marker->release();
    }
  }
  pingQueue_.deactivate();
}
