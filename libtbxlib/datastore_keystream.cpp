#include "datastore_keystream.h"

#include <cryptopp/sha.h>

#include <algorithm>

namespace {

using CryptoPP::word32;

word32 loadBigEndian(const uint8_t* p) {
  return word32(p[0]) << 24 | word32(p[1]) << 16 | word32(p[2]) << 8 | word32(p[3]);
}

void storeBigEndian(uint8_t* p, word32 v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The block function: one SHA-1 compression with the 20-byte block as chaining
// value and the key as message block, no padding, no length. The compression
// takes its words in host order, so both sides are loaded big-endian first.
class BlockFunction {
 public:
  explicit BlockFunction(const uint8_t* key) {
    for (size_t i = 0; i < 16; ++i) block_[i] = loadBigEndian(key + 4 * i);
  }

  void operator()(const uint8_t* in, uint8_t* out) const {
    word32 state[5];
    for (size_t i = 0; i < 5; ++i) state[i] = loadBigEndian(in + 4 * i);
    CryptoPP::SHA1::Transform(state, block_);
    for (size_t i = 0; i < 5; ++i) storeBigEndian(out + 4 * i, state[i]);
  }

 private:
  word32 block_[16];
};

}  // namespace

TBXKeystreamGenerator::TBXKeystreamGenerator(const TBXOBJID& localId) {
  // Byte 0 is not mixed in: it only says how much output to drop.
  for (size_t i = 0; i + 1 < TBXOBJID::kSize; ++i) pool_[addPos_ + i] ^= localId[i + 1];
  addPos_ += TBXOBJID::kSize - 1;
  getPos_ = kPoolSize;  // the first byte after new entropy comes from a fresh stir
  for (unsigned n = localId[0]; n > 0; --n) nextByte();
}

void TBXKeystreamGenerator::stirPass() {
  const BlockFunction encrypt(key_.data());
  uint8_t feedback[kBlockSize];
  const uint8_t* previous = pool_.data() + kPoolSize - kBlockSize;  // the IV
  encrypt(previous, feedback);
  for (size_t offset = 0; offset < kPoolSize; offset += kBlockSize) {
    const size_t n = std::min(kBlockSize, kPoolSize - offset);
    uint8_t* segment = pool_.data() + offset;
    for (size_t i = 0; i < n; ++i) segment[i] ^= feedback[i];
    if (n == kBlockSize) encrypt(segment, feedback);
  }
  std::copy_n(pool_.begin(), kKeySize, key_.begin());
}

void TBXKeystreamGenerator::stir() {
  stirPass();
  stirPass();
  addPos_ = 0;
  getPos_ = kKeySize;
}

uint8_t TBXKeystreamGenerator::nextByte() {
  if (getPos_ == kPoolSize) stir();
  return pool_[getPos_++];
}

template <class Fn>
void TBXKeystreamGenerator::takeOutput(size_t n, Fn&& use) {
  size_t done = 0;
  while (done < n) {
    if (getPos_ == kPoolSize) stir();
    const size_t take = std::min(n - done, kPoolSize - getPos_);
    use(pool_.data() + getPos_, done, take);
    getPos_ += take;
    done += take;
  }
}

void TBXKeystreamGenerator::generate(uint8_t* out, size_t n) {
  takeOutput(n, [out](const uint8_t* src, size_t at, size_t len) {
    std::copy_n(src, len, out + at);
  });
}

void TBXKeystreamGenerator::xorInto(uint8_t* data, size_t n) {
  takeOutput(n, [data](const uint8_t* src, size_t at, size_t len) {
    for (size_t i = 0; i < len; ++i) data[at + i] ^= src[i];
  });
}

TBXDatastoreCipher::TBXDatastoreCipher(const TBXOBJID& localId) {
  TBXKeystreamGenerator(localId).generate(keystream_.data(), keystream_.size());
}

void TBXDatastoreCipher::apply(uint8_t* data, size_t n) {
  constexpr size_t kWords = kKeystreamSize / 4;
  size_t words = n / 4;
  while (words > 0) {
    const size_t take = std::min(words, kWords - word_);
    const uint8_t* src = keystream_.data() + 4 * word_;
    for (size_t i = 0; i < 4 * take; ++i) data[i] ^= src[i];
    data += 4 * take;
    words -= take;
    word_ = (word_ + take) % kWords;
  }
}
