// A node's own random generator: seeded once, so that a node made with a
// given seed draws the same numbers every run (the simulator replays whole
// overlays from one seed), and never shared between nodes. Not for keys or
// anything secret: those come from the crypto library's pool.
#pragma once

#include <cstdint>

#include "objid.h"

class TBXRandom {
 public:
  explicit TBXRandom(uint64_t seed);
  // A generator seeded from the system's entropy source.
  static TBXRandom fromEntropy();

  uint64_t next();
  // Uniform in [0, bound); 0 when bound is 0.
  uint64_t below(uint64_t bound);
  // True with probability p (0 never, 1 always).
  bool chance(double p);
  // 20 random bytes.
  TBXOBJID id();

  // For <random> distributions and std::shuffle.
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }
  result_type operator()() { return next(); }

 private:
  uint64_t state_[4];
};
