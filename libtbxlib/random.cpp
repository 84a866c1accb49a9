#include "random.h"

#include <random>

namespace {
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

TBXRandom::TBXRandom(uint64_t seed) {
  // Spreads any seed, 0 included, over the whole state (which must never be
  // all zero).
  for (uint64_t& word : state_) word = splitmix(seed);
}

TBXRandom TBXRandom::fromEntropy() {
  std::random_device device;
  const uint64_t seed = (uint64_t(device()) << 32) ^ device();
  return TBXRandom(seed);
}

uint64_t TBXRandom::next() {
  // xoshiro256**: fast, 256 bits of state, good enough for protocol choices.
  const uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

uint64_t TBXRandom::below(uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection keeps every value equally likely.
  const uint64_t limit = max() - max() % bound;
  uint64_t draw;
  do {
    draw = next();
  } while (draw >= limit);
  return draw % bound;
}

bool TBXRandom::chance(double p) {
  if (p <= 0) return false;
  if (p >= 1) return true;
  return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

TBXOBJID TBXRandom::id() {
  TBXOBJID out;
  for (size_t i = 0; i < TBXOBJID::kSize; i += 8) {
    const uint64_t word = next();
    for (size_t k = 0; k < 8 && i + k < TBXOBJID::kSize; ++k) out[i + k] = uint8_t(word >> (8 * k));
  }
  return out;
}
