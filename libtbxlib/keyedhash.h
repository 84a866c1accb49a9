// Hashing ids that others choose. A hash table keyed on ids from the network
// (the object store's map) must not let a peer pile entries into one bucket
// by choosing ids: the plain id hash reads four bytes that anyone can set.
// SipHash-2-4 under a key drawn at random per table makes that guesswork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "objid.h"

// SipHash-2-4 of n bytes under a 128-bit key (k0: key bytes 0-7, k1: bytes
// 8-15, both little-endian), as its authors define it.
inline uint64_t tbxSipHash24(uint64_t k0, uint64_t k1, const uint8_t* data, size_t n) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto word = [&](uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (size_t j = 0; j < 8; ++j) m |= uint64_t{data[i + j]} << (8 * j);
    word(m);
  }
  uint64_t last = uint64_t{n & 0xFF} << 56;
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t{data[i + j]} << (8 * j);
  word(last);
  v2 ^= 0xFF;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// An id hash under a key of its own, drawn when the hasher is made, or given
// (a simulated node needs the same table order, and so the same behaviour,
// every time its seed is replayed).
class TBXKeyedIdHash {
 public:
  TBXKeyedIdHash() {
    std::random_device random;
    k0_ = (uint64_t{random()} << 32) | random();
    k1_ = (uint64_t{random()} << 32) | random();
  }
  TBXKeyedIdHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}
  size_t operator()(const TBXOBJID& id) const {
    return static_cast<size_t>(tbxSipHash24(k0_, k1_, id.data(), TBXOBJID::kSize));
  }

 private:
  uint64_t k0_;
  uint64_t k1_;
};
