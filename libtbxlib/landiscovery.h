// LAN discovery, the socket side: once per maintenance cycle a node
// broadcasts its id and TCP port on the discovery UDP port and reads the
// announcements of the other nodes on the segment. There is no request and no
// reply; what was heard goes to the store as nodes not yet verified.
#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipv4.h"
#include "objid.h"

// A node heard on the LAN: its id and its TCP endpoint (the sender's address,
// the announced port).
struct TBXLanHeard {
  TBXOBJID id;
  TBXIPv4 address;
};

class TBXLanDiscovery {
 public:
  static constexpr size_t kMaxDatagramsPerCycle = 256;
  static constexpr std::chrono::milliseconds kReceiveWait{1000};

  // udpPort 0 switches discovery off. The broadcast address must be a dotted
  // IPv4 address (no name is ever looked up). Several nodes of one host may
  // share the port.
  TBXLanDiscovery(uint16_t udpPort, std::string broadcastAddress,
                  std::chrono::milliseconds receiveWait = kReceiveWait,
                  size_t maxDatagramsPerCycle = kMaxDatagramsPerCycle);
  ~TBXLanDiscovery();
  TBXLanDiscovery(const TBXLanDiscovery&) = delete;
  TBXLanDiscovery& operator=(const TBXLanDiscovery&) = delete;

  // Binds the socket to the port on every local address, with address reuse
  // and broadcast allowed. True when discovery is off (nothing to open) or
  // the socket is ready; false (logged) when it cannot be bound.
  bool open();
  void close();
  bool isOpen() const { return open_; }
  uint16_t port() const { return port_; }

  // One step of the maintenance cycle: announce, then read what arrived.
  std::vector<TBXLanHeard> runStep(const TBXOBJID& self, uint16_t tcpPort);

  // Sends "TBXP1!", the id and the TCP port to the broadcast address; false
  // when nothing was sent (discovery off, socket closed, send error, or a
  // broadcast address that is not one).
  bool announce(const TBXOBJID& self, uint16_t tcpPort);

  // Reads the datagrams waiting and those that arrive while it waits, each
  // receive waiting at most receiveWait, until one finds nothing or
  // maxDatagramsPerCycle have been read (the rest wait for the next cycle).
  // Kept: 28-byte announcements from the discovery port itself whose id is
  // not ours; everything else is dropped without a log.
  std::vector<TBXLanHeard> receive(const TBXOBJID& self);

 private:
  const uint16_t port_;
  const std::string broadcastAddress_;
  const std::chrono::milliseconds receiveWait_;
  const size_t maxPerCycle_;
  ACE_SOCK_Dgram socket_;
  bool open_ = false;
  ACE_INET_Addr target_;
  bool haveTarget_ = false;
};
