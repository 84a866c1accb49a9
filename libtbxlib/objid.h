// The 160-bit identifier of nodes, objects, queries, files and blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class TBXStream;

class TBXOBJID {
 public:
  static constexpr size_t kSize = 20;

  // All bytes 0xFF: "no id" everywhere.
  static const TBXOBJID Null;

  constexpr TBXOBJID() : bytes_{} {
    for (auto& b : bytes_) b = 0xFF;
  }
  // Copies kSize bytes.
  explicit TBXOBJID(const uint8_t* raw);

  const uint8_t* data() const { return bytes_; }
  uint8_t* data() { return bytes_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }

  bool isNull() const { return *this == Null; }

  TBXStream& serial(TBXStream& s);

  // 40 upper-case hexadecimal digits, byte 0 first.
  std::string toString() const;
  // Sets the id from 40 hexadecimal digits (either case). Any other text
  // leaves the id unchanged and answers false.
  bool fromString(std::string_view text);

  // A copy rotated left by n whole bytes (replica placement); n in 0..20.
  TBXOBJID shiftLeft(unsigned n) const;

  // Bytes 16..19 as a little-endian number.
  uint32_t hash() const {
    return uint32_t(bytes_[16]) | uint32_t(bytes_[17]) << 8 | uint32_t(bytes_[18]) << 16 |
           uint32_t(bytes_[19]) << 24;
  }

  // Inline with a constant length: ids are compared on every look-up of
  // every frame, and a call to the library's memcmp cost more than the compare.
  friend bool operator==(const TBXOBJID& a, const TBXOBJID& b) {
    return std::memcmp(a.bytes_, b.bytes_, kSize) == 0;
  }
  friend bool operator!=(const TBXOBJID& a, const TBXOBJID& b) { return !(a == b); }
  friend bool operator<(const TBXOBJID& a, const TBXOBJID& b) {
    return std::memcmp(a.bytes_, b.bytes_, kSize) < 0;
  }
  friend bool operator>(const TBXOBJID& a, const TBXOBJID& b) { return b < a; }
  friend bool operator<=(const TBXOBJID& a, const TBXOBJID& b) { return !(b < a); }
  friend bool operator>=(const TBXOBJID& a, const TBXOBJID& b) { return !(a < b); }

 private:
  uint8_t bytes_[kSize];
};

// Writes the 40 upper-case digits; the stream's format flags are untouched.
std::ostream& operator<<(std::ostream& os, const TBXOBJID& id);

// Hashes an id, or the id a pointer points at, by its bytes 16..19.
struct TBXOBJIDHash {
  size_t operator()(const TBXOBJID& id) const { return id.hash(); }
  size_t operator()(const TBXOBJID* id) const { return id->hash(); }
};

template <>
struct std::hash<TBXOBJID> {
  size_t operator()(const TBXOBJID& id) const { return id.hash(); }
};
