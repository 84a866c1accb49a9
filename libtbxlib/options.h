// The settings a node is built with. The agent's configuration reader fills a
// record, then hands it to the node, which keeps a pointer to it and only reads
// it: the record must outlive the node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "storelimits.h"
#include "timings.h"

class TBXConfigOptions {
 public:
  // Slots of the registration and statistics URL lists.
  static constexpr std::size_t kUrlSlots = 10;
  // The bzip2 block sizes compressionLevel may take.
  static constexpr uint32_t kMinCompressionLevel = 1;
  static constexpr uint32_t kMaxCompressionLevel = 9;

  // Every field at its default.
  TBXConfigOptions();

  uint16_t tcpPort;           // main acceptor; also the port announced and written into messages
  uint16_t udpPort;           // LAN discovery; 0 switches it off
  uint32_t connectTimeout;    // seconds an accepted connection may idle
  std::string bindIP;         // host or address the acceptor listens on; "*" = every one
  uint32_t maxNbrConnect;     // cached outgoing connections
  uint32_t compressionLevel;  // bzip2 block-size factor (1 to 9) of frame bodies
  uint32_t maxRelaySocket;    // bidirectional channels held open for other nodes
  std::string proxyHost;      // HTTP proxy of registration and statistics requests; "" = direct
  std::string proxyUser;      // Basic proxy authentication
  std::string proxyPassword;  // held as given; never log it
  int32_t proxyPort;
  std::array<std::string, kUrlSlots> oobURL;  // registration servers, tried in slot order
  float bandwidthLimitUp;     // kbit/s; 0 = unlimited
  float bandwidthLimitDn;     // kbit/s; 0 = unlimited
  std::wstring privateDataDir;  // keys, certificates, state files; joined with "/" + name
  uint32_t privateKeyLength;    // bits of the node's RSA key
  std::wstring rootCAFile;      // root CA certificate loaded when the node runs
  uint32_t nbrServiceThreads;   // threads running service messages
  uint32_t nbrSendThreads;      // ordinary send threads (the ping threads come on top)
  uint32_t nbrPingSendThreads;  // send threads that serve only pings (3; tests may run none)
  // Send threads added for a while when the send queues back up (4; 0: none).
  uint32_t nbrSurgeSendThreads;
  uint32_t nbrReactorThreads;   // threads running the node's reactor (timers, connections)
  // Threads hashing the files of every download under way, in file order as
  // their blocks arrive (1; 0 counts as 1).
  uint32_t nbrHashThreads;
  // Accepted connections held at once, in all and from one peer address;
  // connections beyond either are closed as soon as they are accepted.
  uint32_t maxIncomingConnections;
  uint32_t maxIncomingPerAddress;
  std::wstring teleconfDir;     // inside privateDataDir: certified teleconference certificates
  std::array<std::string, kUrlSlots> statURL;  // statistics servers
  bool enableStats;

  // Where LAN discovery broadcasts its announcement. Tests and the local demo
  // set a loopback broadcast address ("127.255.255.255") so that nothing
  // leaves the machine.
  std::string lanBroadcastAddress;

  // The address this node reports to the registration servers, dotted IPv4.
  // Empty: the first address of the host's own name, asked of the system
  // resolver when a registration is made. Tests and the local demo give it
  // ("127.0.0.1"), so that no name is ever looked up.
  std::string publicIP;

  // What objects from other nodes may take of the object store.
  TBXStoreLimits storeLimits;

  // Protocol periods and time-outs; tests shorten them.
  TBXTimings timings;

  // Tests and the local demo only: the node counts as joined as soon as it
  // runs, so that a first node of a fresh overlay has somebody to join
  // through when no registration server is configured. Never set in
  // production, where a node joins through another one.
  bool startJoined;
  // Tests that look into the message queues themselves turn it off: then no
  // thread takes the messages queued for this node's own handling.
  bool runMessageHandlers;
  // Tests that drive or watch a node's periodic work themselves turn it off:
  // the process task then loads the datastore and only waits to be
  // cancelled, running no maintenance cycle.
  bool runMaintenance;
};
