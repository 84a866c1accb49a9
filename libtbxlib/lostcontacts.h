// Where nodes this node once reached were, after their node objects expired.
//
// A node cut off from part of the overlay (a partition of the network, a
// long outage of its own link) expires every node object of the other side
// and so forgets where it was. Registration servers are asked only while a
// node has no live node at all, and the LAN reaches only the segment, so
// once the cut heals nothing else would bring the two sides together again.
// The memory is bounded in number and time; the process cycle puts a few of
// its contacts back into the store now and then as not yet valid node
// objects, which the store scan pings as any other: one that answers becomes
// valid, and is asked to rejoin when it fills a hole of the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ipv4.h"
#include "objid.h"

class TBXLostContacts {
 public:
  struct Limits {
    // Contacts kept at most; beyond, the one lost longest ago goes.
    size_t kept = 32;
    // A contact is forgotten this long after it was lost.
    int64_t keepSeconds = 24 * 3600;
    // Wait before its first probe; each probe that found nobody doubles the
    // wait before the next, up to the longest.
    int64_t firstProbeSeconds = 300;
    int64_t longestProbeSeconds = 3600;
  };

  struct Contact {
    TBXOBJID id;
    TBXIPv4 address;
  };

  TBXLostContacts() = default;
  explicit TBXLostContacts(Limits limits) : limits_(limits) {}

  // The node object of `id` expired at `now`. A contact already held (its
  // probe expired again) keeps the time it was first lost and its backoff;
  // an address without a port is not kept.
  void remember(const TBXOBJID& id, const TBXIPv4& address, int64_t now);
  // The node is known alive again: nothing left to probe.
  void forget(const TBXOBJID& id);
  // At most `most` contacts due for a probe at `now`, the longest waiting
  // first; each given is due again only after its next, longer wait.
  // Contacts past their time are dropped first.
  std::vector<Contact> takeDue(int64_t now, size_t most);

  size_t size() const { return entries_.size(); }
  bool holds(const TBXOBJID& id) const { return entries_.count(id) != 0; }

 private:
  struct Entry {
    TBXIPv4 address;
    int64_t lostAt = 0;
    int64_t dueAt = 0;
    int64_t wait = 0;
  };

  Limits limits_;
  std::unordered_map<TBXOBJID, Entry, TBXOBJIDHash> entries_;
};
