/*
 * Keeps a bounded map of expired nodes' last addresses and, on each takeDue, hands back those
 * whose probe time has come, doubling each one's wait after it is handed out.
 */
#include "lostcontacts.h"

#include <algorithm>
#include <tuple>

void TBXLostContacts::remember(const TBXOBJID& id, const TBXIPv4& address, int64_t now) {
  if (id.isNull() || address.port == 0 || limits_.kept == 0) return;
  auto held = entries_.find(id);
  if (held != entries_.end()) {
    held->second.address = address;
    return;
  }
  if (entries_.size() >= limits_.kept) {
    // The victim is the smallest (lostAt, id) pair, so among contacts lost at the same second the
    // lowest id goes first.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.lostAt, a.first) < std::tie(b.second.lostAt, b.first);
    });
    entries_.erase(oldest);
  }
  Entry entry;
  entry.address = address;
  entry.lostAt = now;
  entry.wait = limits_.firstProbeSeconds;
  entry.dueAt = now + entry.wait;
  entries_.emplace(id, entry);
}

void TBXLostContacts::forget(const TBXOBJID& id) { entries_.erase(id); }

std::vector<TBXLostContacts::Contact> TBXLostContacts::takeDue(int64_t now, size_t most) {
  std::vector<std::pair<int64_t, TBXOBJID>> due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lostAt > limits_.keepSeconds) {
      it = entries_.erase(it);
      continue;
    }
    if (it->second.dueAt <= now) due.emplace_back(it->second.dueAt, it->first);
    ++it;
  }
  // Ties broken by id, so that a run replays exactly whatever the hash order.
  std::sort(due.begin(), due.end());
  if (due.size() > most) due.resize(most);

  std::vector<Contact> out;
  out.reserve(due.size());
  for (const auto& d : due) {
    Entry& entry = entries_.at(d.second);
    // With the default limits the waits run 300, 600, 1200, 2400, then stay at 3600 seconds; the
    // max keeps the cap from falling below the first wait when longest is set smaller.
    entry.wait = std::min(entry.wait * 2, std::max(limits_.longestProbeSeconds, limits_.firstProbeSeconds));
    entry.dueAt = now + entry.wait;
    out.push_back({d.second, entry.address});
  }
  return out;
}
