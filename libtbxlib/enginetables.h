// The tables the protocol keeps between messages, each the owner of its own
// lock: back pointers and relays (sets of node ids), the outstanding nonces,
// and the shortcuts to BIDIR-mode nodes. Every method takes its table's lock
// for its own length only and calls nothing outside the table while holding
// it, so a caller may hold any other lock around a call and no order between
// a table and anything else needs keeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "objid.h"

using TBXIdSet = std::unordered_set<TBXOBJID, TBXOBJIDHash>;

// A set of node ids (the nodes that keep this node as a hop; this node's
// relays in BIDIR mode).
class TBXIdTable {
 public:
  TBXIdTable();
  // Room for n ids without rehashing.
  void reserve(size_t n);

  // True when the id was not there yet.
  bool add(const TBXOBJID& id);
  // Adds every id while the table holds at most `atMost` ids: `more()` is
  // asked only then, outside the lock.
  template <class More>
  void topUp(size_t atMost, More&& more);
  bool remove(const TBXOBJID& id);
  // Takes every id of `ids` out.
  void removeAll(const std::vector<TBXOBJID>& ids);
  void clear();

  bool contains(const TBXOBJID& id) const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  // One of the ids (the first in the table's order); Null when empty.
  TBXOBJID any() const;
  // A copy, in the table's order.
  TBXIdSet snapshot() const;
  std::vector<TBXOBJID> list() const;

 private:
  mutable std::shared_mutex lock_;
  TBXIdSet ids_;
};

template <class More>
void TBXIdTable::topUp(size_t atMost, More&& more) {
  if (size() > atMost) return;
  const std::vector<TBXOBJID> ids = more();
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (const TBXOBJID& id : ids) ids_.insert(id);
}

// The nonces this node sent and still expects an answer to, by value: what
// each was sent for, when, and, for a ping or a dead-node multicast, the node
// it concerns.
class TBXNonceTable {
 public:
  enum class Kind { ping, hello, deadNodeMulticast };
  struct Pending {
    Kind kind = Kind::ping;
    TBXOBJID node;
    int64_t sent = 0;
  };

  TBXNonceTable();

  // Registers a nonce just sent (a value already there is replaced).
  void add(const TBXOBJID& nonce, const Pending& pending);
  // Whether the nonce is outstanding for `kind` (and, when given, `node`).
  bool holds(const TBXOBJID& nonce, Kind kind,
             const std::optional<TBXOBJID>& node = std::nullopt) const;
  // The same test, and a nonce that passes is answered: it is taken out.
  bool take(const TBXOBJID& nonce, Kind kind, const std::optional<TBXOBJID>& node = std::nullopt);
  // Forgets the nonces sent more than `lifetime` seconds before now.
  void forgetOlder(int64_t now, uint32_t lifetime);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // A copy, in the table's order.
  std::vector<std::pair<TBXOBJID, Pending>> snapshot() const;

 private:
  static bool matches(const Pending& p, Kind kind, const std::optional<TBXOBJID>& node) {
    return p.kind == kind && (!node || p.node == *node);
  }

  mutable std::shared_mutex lock_;
  std::unordered_map<TBXOBJID, Pending, TBXOBJIDHash> nonces_;
};

// The relays of BIDIR-mode nodes, by the relayed node, and when each relay
// last registered.
class TBXShortcutTable {
 public:
  struct Entry {
    TBXOBJID relay;
    int64_t registered = 0;
  };

  TBXShortcutTable();
  void reserve(size_t n);

  // `relay` relays `relayed`, as it said at `now`.
  void record(const TBXOBJID& relayed, const TBXOBJID& relay, int64_t now);
  // The relay of `relayed`; none when none registered.
  std::optional<TBXOBJID> relayOf(const TBXOBJID& relayed) const;
  // Forgets the registrations made more than `lifetime` seconds before now.
  void forgetOlder(int64_t now, uint32_t lifetime);
  void clear();

  // A copy, in the table's order.
  std::vector<std::pair<TBXOBJID, Entry>> snapshot() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<TBXOBJID, Entry, TBXOBJIDHash> entries_;
};
