/*
 * Implements the three tables behind their own shared_mutex: reads take it shared and changes take
 * it unique, each for one container operation, and every query returns a copy, so no caller ever
 * holds a reference into a container outside its lock. The nonce and shortcut tables age out
 * entries through one helper that compares each entry's stored time with a caller-given now. Each
 * constructor sets a maximum load factor of 1.0, so reserve(n) makes room for n entries without a
 * rehash.
 */
#include "enginetables.h"

namespace {

using Shared = std::shared_lock<std::shared_mutex>;
using Unique = std::unique_lock<std::shared_mutex>;

// Erases the entries whose time (the member `when`) is more than `lifetime`
// seconds before now.
template <class Table, class Entry>
void eraseOlder(Table& table, int64_t now, uint32_t lifetime, int64_t Entry::*when) {
  for (auto it = table.begin(); it != table.end();) {
    // Strictly more than: with lifetime 30 and now 100, an entry at 70 stays (100 - 70 = 30 is not
    // > 30) and one at 69 goes. An entry stamped later than now gives a negative difference and
    // always stays.
    if (now - it->second.*when > int64_t(lifetime)) {
      // erase hands back the next iterator, so the loop never steps from an erased one.
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// ----------------------------------------------------------------- id table

TBXIdTable::TBXIdTable() { ids_.max_load_factor(1.0f); }

void TBXIdTable::reserve(size_t n) {
  Unique guard(lock_);
  ids_.reserve(n);
}

bool TBXIdTable::add(const TBXOBJID& id) {
  Unique guard(lock_);
  // A duplicate leaves the set unchanged and gives false.
  return ids_.insert(id).second;
}

bool TBXIdTable::remove(const TBXOBJID& id) {
  Unique guard(lock_);
  return ids_.erase(id) != 0;
}

void TBXIdTable::removeAll(const std::vector<TBXOBJID>& ids) {
  Unique guard(lock_);
  for (const TBXOBJID& id : ids) ids_.erase(id);
}

void TBXIdTable::clear() {
  Unique guard(lock_);
  ids_.clear();
}

bool TBXIdTable::contains(const TBXOBJID& id) const {
  Shared guard(lock_);
  return ids_.count(id) != 0;
}

size_t TBXIdTable::size() const {
  Shared guard(lock_);
  return ids_.size();
}

TBXOBJID TBXIdTable::any() const {
  Shared guard(lock_);
  // Which id is first follows the hash order, which can change whenever the set rehashes.
  return ids_.empty() ? TBXOBJID::Null : *ids_.begin();
}

TBXIdSet TBXIdTable::snapshot() const {
  Shared guard(lock_);
  return ids_;
}

std::vector<TBXOBJID> TBXIdTable::list() const {
  Shared guard(lock_);
  return {ids_.begin(), ids_.end()};
}

// -------------------------------------------------------------- nonce table

TBXNonceTable::TBXNonceTable() { nonces_.max_load_factor(1.0f); }

void TBXNonceTable::add(const TBXOBJID& nonce, const Pending& pending) {
  Unique guard(lock_);
  // A nonce already there is overwritten whole: kind, node and send time.
  nonces_[nonce] = pending;
}

bool TBXNonceTable::holds(const TBXOBJID& nonce, Kind kind,
                          const std::optional<TBXOBJID>& node) const {
  Shared guard(lock_);
  auto it = nonces_.find(nonce);
  return it != nonces_.end() && matches(it->second, kind, node);
}

bool TBXNonceTable::take(const TBXOBJID& nonce, Kind kind, const std::optional<TBXOBJID>& node) {
  Unique guard(lock_);
  auto it = nonces_.find(nonce);
  // A nonce whose kind or node does not match stays outstanding, so an answer of the wrong kind
  // cannot use it up.
  if (it == nonces_.end() || !matches(it->second, kind, node)) return false;
  nonces_.erase(it);
  return true;
}

void TBXNonceTable::forgetOlder(int64_t now, uint32_t lifetime) {
  Unique guard(lock_);
  eraseOlder(nonces_, now, lifetime, &Pending::sent);
}

size_t TBXNonceTable::size() const {
  Shared guard(lock_);
  return nonces_.size();
}

std::vector<std::pair<TBXOBJID, TBXNonceTable::Pending>> TBXNonceTable::snapshot() const {
  Shared guard(lock_);
  return {nonces_.begin(), nonces_.end()};
}

// ----------------------------------------------------------- shortcut table

TBXShortcutTable::TBXShortcutTable() { entries_.max_load_factor(1.0f); }

void TBXShortcutTable::reserve(size_t n) {
  Unique guard(lock_);
  entries_.reserve(n);
}

void TBXShortcutTable::record(const TBXOBJID& relayed, const TBXOBJID& relay, int64_t now) {
  Unique guard(lock_);
  // The first record creates the entry. A later one, even from another relay, replaces the relay
  // and restarts its age.
  Entry& entry = entries_[relayed];
  entry.relay = relay;
  entry.registered = now;
}

std::optional<TBXOBJID> TBXShortcutTable::relayOf(const TBXOBJID& relayed) const {
  Shared guard(lock_);
  auto it = entries_.find(relayed);
  if (it == entries_.end()) return std::nullopt;
  return it->second.relay;
}

void TBXShortcutTable::forgetOlder(int64_t now, uint32_t lifetime) {
  Unique guard(lock_);
  eraseOlder(entries_, now, lifetime, &Entry::registered);
}

void TBXShortcutTable::clear() {
  Unique guard(lock_);
  entries_.clear();
}

std::vector<std::pair<TBXOBJID, TBXShortcutTable::Entry>> TBXShortcutTable::snapshot() const {
  Shared guard(lock_);
  return {entries_.begin(), entries_.end()};
}
