// The 48-bit linear congruential generator that builds parity-check matrices.
//
// Matrices built on one node are decoded on another, so every node must draw
// the same numbers: these are the POSIX srand48/lrand48 definitions, on a
// state of the caller's (one per matrix construction, so that constructions on
// different threads never share draws and the C library's generator is never
// touched).
#pragma once

#include <cstdint>

class LDPCRand48 {
 public:
  // A state never seeded starts at X = 0.
  LDPCRand48() = default;
  explicit LDPCRand48(long seed) { srand48(seed); }

  // X = seed * 2^16 + 0x330E, the seed taken as an unsigned 32-bit number.
  void srand48(long seed) {
    x_ = (uint64_t(uint32_t(seed)) << 16) | 0x330E;
  }

  // X = (a * X + c) mod 2^48; the high 31 bits of X, in 0..2^31-1.
  long lrand48() {
    x_ = (kA * x_ + kC) & kMask;
    return long(x_ >> 17);
  }

 private:
  static constexpr uint64_t kA = 0x5DEECE66DULL;
  static constexpr uint64_t kC = 0xB;
  static constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;
  uint64_t x_ = 0;
};
