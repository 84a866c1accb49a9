// The directory object that describes one known node: its address, and what
// the network tasks keep about it (liveness, pings, relaying, transfer speed,
// and the hop authentication value this node presents to it). Its id is the
// node's id.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dirobject.h"
#include "ipv4.h"

class TBXNodeDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXNodeDirectoryObject)

  static constexpr uint32_t kDefaultAging = 1200;
  static constexpr uint32_t kDefaultGraceDelay = 600;
  // Least time between two shortcut registrations.
  static constexpr int64_t kShortcutSpacing = 300;
  // Throughput samples older than this are forgotten.
  static constexpr int64_t kMetricWindow = 900;

  TBXNodeDirectoryObject();
  ~TBXNodeDirectoryObject() override;

  void setIp(uint32_t address, uint16_t port) { ipInfos = TBXIPv4(address, port); }
  void setIp(const TBXIPv4& ip) { ipInfos = ip; }
  void setIpInfos(const TBXIPv4& ip) { ipInfos = ip; }
  uint32_t getIpAddr() const { return ipInfos.address; }
  uint16_t getPort() const { return ipInfos.port; }
  TBXIPv4 getIpInfos() const { return ipInfos; }

  bool isRelayed() const { return reachedThroughRelay; }
  // A relayed node is not persisted: setting the state clears the persistent
  // flag, clearing it sets the flag again.
  void setRelayed(bool relayed);
  bool getAuthReceived() const { return authReceived; }
  void setAuthReceived(bool received) { authReceived = received; }
  void setValidatedOnceWithBidirPINGPONG(bool v) { validatedOnceWithBidirPINGPONG = v; }
  bool getValidatedOnceWithBidirPINGPONG() const { return validatedOnceWithBidirPINGPONG; }

  // Traffic over a bidirectional channel from a node that once answered a
  // ping that way counts as its PONG: renews it and answers true.
  bool implicitPong();
  // Whether to ping the node now: once per aging/5 while valid, once per
  // graceDelay/5 while invalid; a granted ping counts against the node.
  bool okToPing();
  // At most one shortcut registration per kShortcutSpacing seconds.
  bool okToShortcut();

  // One transfer of `bytes` bytes that took `microseconds`. Totals always
  // grow (negative values are ignored); transfers of 4096 bytes or more give
  // a bytes-per-millisecond sample, the first of each second kept.
  void updateMetric(int64_t bytes, int64_t microseconds);
  // The mean of the samples of the last kMetricWindow seconds (older ones are
  // dropped); 0 without samples.
  uint32_t getMetric();
  uint64_t getTotalBytes() const { return totalBytes; }
  uint64_t getTotalMicroseconds() const { return totalMicroseconds; }
  size_t getMetricSampleCount() const { return metricSamples.size(); }

  // Makes, once per object, the hop authentication value this node presents
  // to the node the object describes: the pair's public key DER and its
  // signature over that key followed by the described node's id. Nothing
  // without an id, or when a value exists already; a failed signature is not
  // kept (the next call tries again). True when a value is held afterwards.
  bool generateAuthValue(const TBXRSAPair& pair);
  // The value, for the hop authentication chunk to copy; empty before.
  const std::string& getAuthPublicKey() const { return authPublicKey; }
  const std::string& getAuthSignature() const { return authSignature; }
  uint32_t getAuthPublicKeyLength() const { return static_cast<uint32_t>(authPublicKey.size()); }
  uint32_t getAuthSignatureLength() const { return static_cast<uint32_t>(authSignature.size()); }

  uint32_t getGraceDelay() const { return graceDelay; }
  void setGraceDelay(uint32_t seconds) { graceDelay = seconds; }
  int64_t getLastPingTime() const { return lastPingTime; }
  uint32_t getPingsSinceValid() const { return pingsSinceValid; }

  TBXNodeDirectoryObject* asNodeObject() override { return this; }
  // Any node asking counts as the origin of a node object (Null does not).
  bool isLocal(const TBXOBJID& nodeId) const override;
  // Valid while set so and aging has not run out since the last sign of life.
  bool isValid() const override;
  void setValid(bool valid) override;
  // A valid node expires aging + graceDelay after its last sign of life; an
  // invalid one only after two unanswered pings and graceDelay.
  bool isExpired() const override;
  // The base record, then the address (u32) and port (u16). The address is
  // not signed.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;

 private:
  TBXIPv4 ipInfos;
  uint32_t graceDelay = kDefaultGraceDelay;
  int64_t lastPingTime = 0;
  int64_t lastShortcutTime = 0;
  uint32_t pingsSinceValid = 0;
  bool reachedThroughRelay = false;
  bool validatedOnceWithBidirPINGPONG = false;
  std::map<int64_t, uint32_t> metricSamples;  // second -> bytes per millisecond
  uint64_t totalBytes = 0;
  uint64_t totalMicroseconds = 0;
  bool authReceived = false;
  std::string authPublicKey;
  std::string authSignature;
};
