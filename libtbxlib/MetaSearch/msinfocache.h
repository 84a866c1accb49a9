// The search service's cache of info texts: what an object's extracter said
// about one version of it (short name and info text), so that scans do not
// ask the extracters again for objects that did not change. Entries leave
// only through purge, least used first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "objid.h"

class TBXMSInfoCache {
 public:
  struct Entry {
    std::wstring name;
    std::wstring info;
  };

  // purgePercent: the share of the entries one purge removes (at least one).
  explicit TBXMSInfoCache(size_t initialSize = 1024, unsigned purgePercent = 20);

  // The entry for that version of the object, counted as a use; null when
  // there is none. A new version of an object is a new key, so a changed
  // object is never answered with its old text.
  std::shared_ptr<const Entry> find(const TBXOBJID& id, uint64_t version);
  // Adds or replaces the entry; its use count starts at one.
  void bind(const TBXOBJID& id, uint64_t version, std::wstring name, std::wstring info);
  // Removes the least used entries (the oldest first among equals); returns
  // how many are left.
  size_t purge();
  size_t size() const;

 private:
  struct Key {
    TBXOBJID id;
    uint64_t version;
    bool operator==(const Key& o) const { return version == o.version && id == o.id; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<TBXOBJID>()(k.id) ^ (std::hash<uint64_t>()(k.version) * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    uint64_t uses = 0;
    uint64_t born = 0;  // insertion order, for ties
  };

  mutable std::mutex lock;
  std::unordered_map<Key, Slot, KeyHash> slots;
  const unsigned purgePercent;
  uint64_t births = 0;
};
