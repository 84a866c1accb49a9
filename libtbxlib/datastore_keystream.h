// The keystream that scrambles the body of the datastore file.
//
// It is derived from the node id alone, and the node id is the digest of the
// public key: the scrambling keeps the file from being read at a glance, it
// does not keep it secret. Files already on disk depend on every byte of it,
// so the generator is reproduced exactly as it has always worked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "objid.h"

// A 384-byte pool, stirred in CFB mode by the SHA-1 compression function keyed
// with the pool's own first 64 bytes; the output is the pool after each stir,
// less those 64 key bytes.
class TBXKeystreamGenerator {
 public:
  static constexpr size_t kPoolSize = 384;
  static constexpr size_t kKeySize = 64;
  static constexpr size_t kBlockSize = 20;

  // Seeded the way the datastore reader and writer both seed it: id bytes 1 to
  // 19 go into the pool, then as many output bytes as id byte 0 are dropped.
  explicit TBXKeystreamGenerator(const TBXOBJID& localId);

  uint8_t nextByte();
  void generate(uint8_t* out, size_t n);
  // XORs the next n output bytes onto data (the scrambling of old version-2 files).
  void xorInto(uint8_t* data, size_t n);

 private:
  void stir();
  void stirPass();
  // Hands the next n output bytes to use(source, offset so far, length) in runs.
  template <class Fn>
  void takeOutput(size_t n, Fn&& use);

  std::array<uint8_t, kPoolSize> pool_{};
  std::array<uint8_t, kKeySize> key_{};
  size_t addPos_ = 0;
  size_t getPos_ = kPoolSize;
};

// The current file scrambling: the body's 32-bit words XOR-ed with the first
// 2048 output bytes of the generator, cycled. The word index runs on from one
// call to the next, so records can be scrambled one at a time as they are written.
class TBXDatastoreCipher {
 public:
  static constexpr size_t kKeystreamSize = 2048;

  explicit TBXDatastoreCipher(const TBXOBJID& localId);

  // XORs every whole 32-bit word of data with the next keystream word; 1 to 3
  // trailing bytes that do not fill a word are left as they are.
  void apply(uint8_t* data, size_t n);
  // Back to keystream word 0, for the next file.
  void restart() { word_ = 0; }

  const std::array<uint8_t, kKeystreamSize>& keystream() const { return keystream_; }

 private:
  std::array<uint8_t, kKeystreamSize> keystream_{};
  size_t word_ = 0;  // index of the next keystream word, modulo 512
};
