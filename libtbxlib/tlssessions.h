// The TLS sessions of a node's recent outgoing connections, by peer address.
// A node talks to far more peers than it keeps connections to, so it connects
// again and again to the same ones (a ping every few minutes, each after the
// cache of connections let the last one go). Offering the session of the last
// connection to that address lets the peer resume it: the handshake then
// skips the Diffie-Hellman exchange, which is most of what a connection
// costs. A peer that does not take the session makes a full handshake, as
// before. The hop authentication still rides on every connection's first
// frame: resuming changes nothing the nodes check.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "ipv4.h"

class TBXTLSSessions {
 public:
  // Sessions kept by default: a few hundred peers cover every hop of a node
  // in an overlay of thousands, at well under a kilobyte each.
  static constexpr size_t kDefaultMax = 256;

  explicit TBXTLSSessions(size_t max = kDefaultMax);
  ~TBXTLSSessions();
  TBXTLSSessions(const TBXTLSSessions&) = delete;
  TBXTLSSessions& operator=(const TBXTLSSessions&) = delete;

  // Before the client handshake of `ssl` to peer: offers the session kept
  // for that address, when there is one.
  void offer(const TBXIPv4& peer, SSL* ssl);
  // After a client handshake that succeeded: keeps its session for the next
  // connection to peer (the least recently kept one goes when full), and
  // counts whether the peer resumed the one offered.
  void keep(const TBXIPv4& peer, SSL* ssl);
  // The handshake failed: the session kept for peer is not offered again.
  void forget(const TBXIPv4& peer);

  size_t size() const;
  size_t maxSessions() const { return max_; }
  // Handshakes that resumed a kept session.
  uint64_t resumed() const { return resumed_.load(); }

 private:
  static uint64_t keyOf(const TBXIPv4& peer) {
    return (uint64_t(peer.address) << 16) | peer.port;
  }
  using Entry = std::pair<uint64_t, SSL_SESSION*>;
  void dropLocked(std::list<Entry>::iterator at);

  const size_t max_;
  mutable std::mutex lock_;
  std::list<Entry> order_;  // most recently kept first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> byPeer_;
  std::atomic<uint64_t> resumed_{0};
};
