// One media stream relay of the node: a UDP stream port on the loopback
// interface, its control port, a master flag, four metadata texts and the
// bandwidth figures it measures. A relay that is persisted comes back from
// its file (one per relay, in getPersistDir) when the client interface starts
// again.
#pragma once

#include <ace/Atomic_Op.h>
#include <ace/SOCK_Dgram.h>
#include <ace/Thread_Mutex.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "objid.h"

class ACE_Reactor;
class TamberixNode;

class TBXRTPRelay {
 public:
  // A new relay with a fresh random id. Throws std::invalid_argument when the
  // stream port is 0.
  TBXRTPRelay(TamberixNode& node, uint16_t streamPort, uint16_t controlPort, bool master);
  // A relay brought back from one persisted file. Throws std::runtime_error
  // when the stream is unreadable or does not hold a relay file.
  TBXRTPRelay(TamberixNode& node, std::istream& in);
  virtual ~TBXRTPRelay();
  TBXRTPRelay(const TBXRTPRelay&) = delete;
  TBXRTPRelay& operator=(const TBXRTPRelay&) = delete;

  // privateDataDir + "/relays".
  static std::wstring getPersistDir(TamberixNode& node);
  // The file a relay with this id is persisted in.
  static std::wstring persistPath(TamberixNode& node, const TBXOBJID& id);

  // Binds the stream port on 127.0.0.1; false when it is taken or the relay
  // was destroyed.
  bool start(ACE_Reactor* reactor);
  // Closes the stream port; false when the relay was not running.
  bool stop();
  // Writes the relay's file (created or replaced whole); false when it cannot
  // be written. A destroyed relay is never written again.
  bool persist();
  // Stops the relay for good and removes its file.
  bool destroyAll();

  bool connectToStream(const TBXOBJID& streamId, int port);
  bool publishStream(const std::string& name, uint16_t port);
  bool addLocalClient(uint16_t port);
  // False while no metadata was ever set (the four texts are left alone).
  bool getMetadata(std::wstring& meta1, std::wstring& meta2, std::wstring& meta3, std::wstring& meta4);
  bool updateMetadata(std::wstring meta1, std::wstring meta2, std::wstring meta3, std::wstring meta4);

  bool badAuthenticate();
  bool hasMaster();
  bool isUPBandwidthOK();
  bool isReceivingData();
  // Seconds since start, 0 while stopped.
  uint32_t getUpTime() const;
  uint32_t getTotalKnownPeers();

  // The bandwidth figures as measured, kbit/s (also set by tests).
  void setBandwidth(float upload, float download);

  // Read by the servants as they are.
  const uint16_t streamPort;
  const uint16_t controlPort;
  uint16_t locallyPlayedPort = 0;
  const uint8_t master;
  float uploadBW = 0;
  float downloadBW = 0;
  const TBXOBJID relayId;

  // The upload cap of all relays of the process (0: none).
  static ACE_Atomic_Op<ACE_Thread_Mutex, long> maxBWUp;

 private:
  struct Saved;
  TBXRTPRelay(TamberixNode& node, const Saved& saved);
  static Saved read(std::istream& in);

  TamberixNode& node_;
  mutable std::mutex lock_;
  ACE_SOCK_Dgram socket_;
  bool running_ = false;
  bool destroyed_ = false;
  bool hasMetadata_ = false;
  std::wstring meta_[4];
  TBXOBJID upstream_;  // the stream connected to; Null when none
  std::string published_;
  uint32_t localClients_ = 0;
  std::chrono::steady_clock::time_point startedAt_;
};
