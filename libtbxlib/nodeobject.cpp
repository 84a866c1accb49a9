/*
 * Keeps the liveness, ping pacing and throughput records of a node's directory entry, all counted
 * in seconds of now(). okToPing and implicitPong update lastPingTime and call setValid, and
 * isValid and isExpired read those values together with lastSeenAliveTime. updateMetric stores one
 * sample per second, and getMetric averages those samples over a sliding window.
 */
#include "nodeobject.h"

#include <ace/Log_Msg.h>

#include <cmath>
#include <limits>

#include "rsapair.h"
#include "stream.h"

POM_IMPLEMENT(TBXNodeDirectoryObject, "/tamberix/do", pooled)

TBXNodeDirectoryObject::TBXNodeDirectoryObject() {
  doFlags = DOFLAG_PERSISTENT;
  aging = kDefaultAging;
  validState = false;
}

TBXNodeDirectoryObject::~TBXNodeDirectoryObject() = default;

void TBXNodeDirectoryObject::setRelayed(bool relayed) {
  reachedThroughRelay = relayed;
  if (relayed) {
    doFlags &= ~DOFLAG_PERSISTENT;
  } else {
    doFlags |= DOFLAG_PERSISTENT;
  }
}

bool TBXNodeDirectoryObject::isLocal(const TBXOBJID& nodeId) const { return !nodeId.isNull(); }

bool TBXNodeDirectoryObject::isValid() const {
  // Aging is widened first, so the sum is done in 64 bits.
  return validState && int64_t{aging} + lastSeenAliveTime >= now();
}

void TBXNodeDirectoryObject::setValid(bool valid) {
  const bool wasValid = validState;
  TBXBaseDirectoryObject::setValid(valid);
  if (valid) {
    pingsSinceValid = 0;
  } else if (wasValid) {
    lastPingTime = 0;
  }
}

bool TBXNodeDirectoryObject::isExpired() const {
  const int64_t t = now();
  if (validState) return int64_t{aging} + graceDelay + lastSeenAliveTime < t;
  // An invalid node stays as long as no ping has gone out since its last sign of life, or fewer
  // than two pings were counted since it was last valid.
  if (lastPingTime < lastSeenAliveTime || pingsSinceValid < 2) return false;
  return lastSeenAliveTime + graceDelay < t;
}

bool TBXNodeDirectoryObject::okToPing() {
  // With the defaults this gives 240 seconds between pings while valid and 120 while invalid.
  const int64_t spacing = (validState ? aging : graceDelay) / 5;
  const int64_t t = now();
  if (t - lastPingTime <= spacing) return false;
  ++pingsSinceValid;
  lastPingTime = t;
  return true;
}

bool TBXNodeDirectoryObject::implicitPong() {
  if (!validatedOnceWithBidirPINGPONG) return false;
  lastPingTime = now();
  setValid(true);
  return true;
}

bool TBXNodeDirectoryObject::okToShortcut() {
  const int64_t t = now();
  if (t - lastShortcutTime <= kShortcutSpacing) return false;
  lastShortcutTime = t;
  return true;
}

void TBXNodeDirectoryObject::updateMetric(int64_t bytes, int64_t microseconds) {
  if (bytes > 0) totalBytes += static_cast<uint64_t>(bytes);
  if (microseconds > 0) totalMicroseconds += static_cast<uint64_t>(microseconds);
  // For example, 8192 bytes in 4000 microseconds gives 4 ms and a sample of 2048; a transfer under
  // 1 ms gives a sample of 0.
  if (bytes < 4096) return;
  const int64_t milliseconds = microseconds / 1000;
  uint32_t sample = 0;
  if (milliseconds > 0) {
    const double rate = std::trunc(static_cast<double>(bytes) / static_cast<double>(milliseconds));
    const double cap = std::numeric_limits<uint32_t>::max();
    sample = static_cast<uint32_t>(rate > cap ? cap : rate);
  }
  metricSamples.emplace(now(), sample);  // the first sample of a second stays
}

uint32_t TBXNodeDirectoryObject::getMetric() {
  const int64_t oldest = now() - kMetricWindow;
  // Drops every sample keyed before now minus 900 seconds; a sample at exactly that second stays.
  metricSamples.erase(metricSamples.begin(), metricSamples.lower_bound(oldest));
  if (metricSamples.empty()) return 0;
  uint64_t sum = 0;
  for (const auto& [second, sample] : metricSamples) sum += sample;
  const uint64_t count = metricSamples.size();
  const uint32_t result = static_cast<uint32_t>(sum / count);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("NodeMetric2: %u entries metric is %Q, tocount %u, r:%u)\n"),
             static_cast<unsigned>(count), static_cast<ACE_UINT64>(sum),
             static_cast<unsigned>(count), result));
  return result;
}

bool TBXNodeDirectoryObject::generateAuthValue(const TBXRSAPair& pair) {
  if (objId.isNull()) return false;
  // An existing value is kept as it is, so the pair passed to a later call is not used.
  if (!authSignature.empty()) return true;
  const TBXPublicKey& pub = pair.publicKey();
  std::string key(reinterpret_cast<const char*>(pub.getKey()), pub.getKeySize());
  std::string bytes = key;
  bytes.append(reinterpret_cast<const char*>(objId.data()), TBXOBJID::kSize);
  // A bad value kept for the object's life would fail every hop from now on.
  std::string sig;
  if (!signBytes(pair.secretKey(), bytes, sig)) return false;
  authPublicKey = std::move(key);
  authSignature = std::move(sig);
  return true;
}

TBXStream& TBXNodeDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  return ipInfos.serial(s);
}
