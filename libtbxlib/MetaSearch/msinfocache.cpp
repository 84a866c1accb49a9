/*
 * Keeps info texts keyed by object id and version behind one mutex. find counts each hit, bind
 * gives a slot one use and the next birth number, and purge ranks slots by uses, then birth, to
 * drop the least used share. Entries are handed out as shared pointers, so a caller keeps its text
 * after purge erases the slot.
 */
#include "MetaSearch/msinfocache.h"

#include <algorithm>
#include <tuple>
#include <vector>

TBXMSInfoCache::TBXMSInfoCache(size_t initialSize, unsigned purgePercent)
    : purgePercent(std::min(purgePercent, 100u)) {
  slots.reserve(initialSize);
}

std::shared_ptr<const TBXMSInfoCache::Entry> TBXMSInfoCache::find(const TBXOBJID& id,
                                                                  uint64_t version) {
  std::lock_guard<std::mutex> guard(lock);
  auto it = slots.find(Key{id, version});
  if (it == slots.end()) return nullptr;
  ++it->second.uses;
  return it->second.entry;
}

void TBXMSInfoCache::bind(const TBXOBJID& id, uint64_t version, std::wstring name,
                          std::wstring info) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(name), std::move(info)});
  std::lock_guard<std::mutex> guard(lock);
  // Rebinding a key resets its uses to one and gives it a new birth.
  slots[Key{id, version}] = Slot{std::move(entry), 1, births++};
}

size_t TBXMSInfoCache::purge() {
  std::lock_guard<std::mutex> guard(lock);
  if (slots.empty()) return 0;
  // Example: 3001 entries at 20 percent removes 600; 3 entries would give 0, raised to 1.
  const size_t victims = std::max<size_t>(1, slots.size() * purgePercent / 100);
  using Rank = std::tuple<uint64_t, uint64_t, Key>;
  std::vector<Rank> ranks;
  ranks.reserve(slots.size());
  for (const auto& [key, slot] : slots) ranks.emplace_back(slot.uses, slot.born, key);
  auto byUse = [](const Rank& a, const Rank& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  };
  // Births are unique, so uses then birth rank every slot apart and the victims are exactly the
  // lowest ranks.
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(victims - 1),
                   ranks.end(), byUse);
  for (size_t i = 0; i < victims; ++i) slots.erase(std::get<2>(ranks[i]));
  return slots.size();
}

size_t TBXMSInfoCache::size() const {
  std::lock_guard<std::mutex> guard(lock);
  return slots.size();
}
