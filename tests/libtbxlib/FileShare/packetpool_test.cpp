// The decoder's packet buffers: aligned, distinct while held, and reused
// once given back rather than taken anew from the system.
#include "FileShare/packetpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(TBXPacketPool, BuffersAreDistinctAlignedAndReused) {
  for (size_t size : {size_t(4), size_t(1028), size_t(256 * 1024)}) {
    TBXPacketPool pool;
    pool.reset(size);
    // More than one slab's worth, each buffer written whole.
    const size_t n = size >= 65536 ? 40 : 100;
    std::vector<TBXPacketPool::Buffer> held;
    std::set<uint64_t*> seen;
    for (size_t i = 0; i < n; ++i) {
      held.push_back(pool.take());
      uint64_t* p = held.back().get();
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64) << size;
      EXPECT_TRUE(seen.insert(p).second) << "a buffer handed out twice, size " << size;
      std::memset(p, int(i), size);
    }
    for (size_t i = 0; i < n; ++i) {
      const auto* b = reinterpret_cast<const uint8_t*>(held[i].get());
      ASSERT_EQ(uint8_t(i), b[0]);
      ASSERT_EQ(uint8_t(i), b[size - 1]) << "buffers overlap, size " << size;
    }
    held.clear();
    // Given back: taking them all again reuses exactly those buffers.
    for (size_t i = 0; i < n; ++i) {
      held.push_back(pool.take());
      EXPECT_EQ(1u, seen.count(held.back().get())) << size;
    }
    held.clear();
    pool.clear();
  }
}

}  // namespace
