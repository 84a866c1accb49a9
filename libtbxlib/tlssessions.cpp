/*
 * Keeps one resumable session per peer address and port in a bounded list ordered by keeping, plus
 * a map from key to list position. offer and keep run around a client handshake, and forget after
 * a failed one, all under one mutex. Each kept session holds one reference, freed when it is
 * dropped or the cache is destroyed.
 */
#include "tlssessions.h"


#include <algorithm>

// A max of 0 becomes 1, so keep always keeps the session it just stored.
TBXTLSSessions::TBXTLSSessions(size_t max) : max_(std::max<size_t>(1, max)) {}

TBXTLSSessions::~TBXTLSSessions() {
  for (Entry& e : order_) SSL_SESSION_free(e.second);
}

void TBXTLSSessions::offer(const TBXIPv4& peer, SSL* ssl) {
  if (ssl == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = byPeer_.find(keyOf(peer));
  // SSL_set_session takes its own reference.
  if (it != byPeer_.end()) SSL_set_session(ssl, it->second->second);
}

void TBXTLSSessions::keep(const TBXIPv4& peer, SSL* ssl) {
  if (ssl == nullptr) return;
  if (SSL_session_reused(ssl) == 1) ++resumed_;
  SSL_SESSION* session = SSL_get1_session(ssl);
  if (session == nullptr) return;
  if (SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t key = keyOf(peer);
  auto it = byPeer_.find(key);
  if (it != byPeer_.end()) dropLocked(it->second);
  order_.emplace_front(key, session);
  byPeer_[key] = order_.begin();
  while (order_.size() > max_) dropLocked(std::prev(order_.end()));
}

void TBXTLSSessions::forget(const TBXIPv4& peer) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = byPeer_.find(keyOf(peer));
  if (it != byPeer_.end()) dropLocked(it->second);
}

size_t TBXTLSSessions::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return order_.size();
}

void TBXTLSSessions::dropLocked(std::list<Entry>::iterator at) {
  SSL_SESSION_free(at->second);
  byPeer_.erase(at->first);
  order_.erase(at);
}
