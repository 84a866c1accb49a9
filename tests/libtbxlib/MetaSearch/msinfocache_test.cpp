/*
 * Checks the info cache. Entries are found by object id and version together, and purge() drops
 * the entries found least often, returning how many entries are left.
 */
#include "MetaSearch/msinfocache.h"

#include <gtest/gtest.h>

namespace {

// Builds a distinct id from i by writing its four low bytes, little-endian, into the first four id
// bytes.
TBXOBJID idOf(uint32_t i) {
  TBXOBJID id;
  for (int b = 0; b < 4; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

TEST(MSInfoCache, EntriesAreKeyedByIdAndVersion) {
  TBXMSInfoCache cache;
  cache.bind(idOf(1), 1, L"a", L"<T>one</T>");
  cache.bind(idOf(1), 2, L"a", L"<T>two</T>");
  ASSERT_NE(cache.find(idOf(1), 1), nullptr);
  EXPECT_EQ(cache.find(idOf(1), 1)->info, L"<T>one</T>");
  EXPECT_EQ(cache.find(idOf(1), 2)->info, L"<T>two</T>");
  EXPECT_EQ(cache.find(idOf(1), 3), nullptr);
  EXPECT_EQ(cache.find(idOf(2), 1), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(MSInfoCache, APurgeRemovesTheLeastUsedShareAtLeastOne) {
  TBXMSInfoCache cache(16, 20);
  for (uint32_t i = 0; i < 10; ++i) cache.bind(idOf(i), 1, L"n", L"i");
  for (uint32_t i = 2; i < 10; ++i) cache.find(idOf(i), 1);  // 0 and 1 are used least
  // With a 20 share, ten entries lose two, the ones never found after binding, and purge() returns
  // the 8 that remain.
  EXPECT_EQ(cache.purge(), 8u);
  EXPECT_EQ(cache.find(idOf(0), 1), nullptr);
  EXPECT_EQ(cache.find(idOf(1), 1), nullptr);
  EXPECT_NE(cache.find(idOf(2), 1), nullptr);

  TBXMSInfoCache small(4, 20);
  small.bind(idOf(1), 1, L"n", L"i");
  small.bind(idOf(2), 1, L"n", L"i");
  small.find(idOf(1), 1);
  EXPECT_EQ(small.purge(), 1u) << "20 % of 2 rounds down to 0: one goes all the same";
  EXPECT_NE(small.find(idOf(1), 1), nullptr);
  TBXMSInfoCache empty;
  EXPECT_EQ(empty.purge(), 0u);
}

}  // namespace
