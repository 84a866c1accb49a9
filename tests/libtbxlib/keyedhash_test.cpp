#include "keyedhash.h"

#include <cryptopp/siphash.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

uint64_t oracle(const uint8_t key[16], const uint8_t* data, size_t n) {
  CryptoPP::SipHash<2, 4, false> mac(key, 16);
  mac.Update(data, n);
  uint8_t out[8];
  mac.Final(out);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

uint64_t load(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

TEST(KeyedHash, IsSipHash24) {
  // The authors' vector: key 00..0F, message 00..0E.
  uint8_t key[16];
  uint8_t message[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(tbxSipHash24(load(key), load(key + 8), message, 15), 0xa129ca6149be45e5ULL);
  // Crypto++'s SipHash as a second oracle, over every length up to 64 and random keys.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 64; ++n) {
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : message) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(tbxSipHash24(load(key), load(key + 8), message, n), oracle(key, message, n)) << n;
  }
}

// Ids that share the four bytes the plain hash reads still spread out.
TEST(KeyedHash, IdsAlikeInTheirLastBytesSpreadOut) {
  TBXKeyedIdHash hash;
  std::set<size_t> buckets;
  for (unsigned i = 0; i < 1000; ++i) {
    TBXOBJID id;
    for (size_t b = 0; b < TBXOBJID::kSize; ++b) id[b] = 0;
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    EXPECT_EQ(id.hash(), 0u);
    buckets.insert(hash(id) % 1021);
  }
  EXPECT_GT(buckets.size(), 500u);
  EXPECT_NE(TBXKeyedIdHash()(TBXOBJID::Null), TBXKeyedIdHash()(TBXOBJID::Null))
      << "each hasher draws its own key (equal by chance once in 2^64)";
}
