#include "FileShare/xorblock.h"

#include <algorithm>
#include <cstring>

namespace {

// Sixteen bytes handled as one value; GCC and clang lower it to SSE2 (or the
// widest vectors the target allows) and memcpy to unaligned loads and stores.
typedef uint64_t Vec __attribute__((vector_size(16)));
constexpr size_t kVec = sizeof(Vec);
constexpr size_t kUnroll = 4;
constexpr size_t kStride = kVec * kUnroll;

inline Vec load(const uint8_t* p) {
  Vec v;
  std::memcpy(&v, p, kVec);
  return v;
}
inline void store(uint8_t* p, Vec v) { std::memcpy(p, &v, kVec); }

void xorTail(uint8_t* d, const uint8_t* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] ^= s[i];
}

void xorRun(uint8_t* __restrict d, const uint8_t* __restrict s, size_t n) {
  size_t i = 0;
  for (; i + kStride <= n; i += kStride) {
    Vec a0 = load(d + i) ^ load(s + i);
    Vec a1 = load(d + i + kVec) ^ load(s + i + kVec);
    Vec a2 = load(d + i + 2 * kVec) ^ load(s + i + 2 * kVec);
    Vec a3 = load(d + i + 3 * kVec) ^ load(s + i + 3 * kVec);
    store(d + i, a0);
    store(d + i + kVec, a1);
    store(d + i + 2 * kVec, a2);
    store(d + i + 3 * kVec, a3);
  }
  xorTail(d + i, s + i, n - i);
}

}  // namespace

void tbxXorInto(void* dst, const void* src, size_t n) {
  xorRun(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
}

void tbxXorMany(void* dst, const void* const* srcs, size_t count, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  if (count == 0) {
    std::memset(d, 0, n);
    return;
  }
  // A slice small enough that dst stays in the first-level cache while every
  // source is folded into it.
  constexpr size_t kSlice = 8192;
  for (size_t off = 0; off < n; off += kSlice) {
    const size_t len = std::min(kSlice, n - off);
    std::memcpy(d + off, static_cast<const uint8_t*>(srcs[0]) + off, len);
    for (size_t s = 1; s < count; ++s)
      xorRun(d + off, static_cast<const uint8_t*>(srcs[s]) + off, len);
  }
}
