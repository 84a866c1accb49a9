/*
 * Implements the id's out-of-line members: copying raw bytes in, streaming through TBXStream, and
 * converting to and from 40-digit hexadecimal text. Because fromString accepts either case and
 * toString writes upper case, fromString(toString()) restores the same bytes.
 */
#include "objid.h"

#include <cstring>
#include <ostream>

#include "stream.h"

// Constant-initialised: ready before any dynamic initialisation runs.
const TBXOBJID TBXOBJID::Null;

TBXOBJID::TBXOBJID(const uint8_t* raw) { std::memcpy(bytes_, raw, kSize); }

TBXStream& TBXOBJID::serial(TBXStream& s) { return s.serial(bytes_, kSize); }

std::string TBXOBJID::toString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    // High nibble first, so byte 0xA5 becomes "A5" at positions 2i and 2i+1.
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xF];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool TBXOBJID::fromString(std::string_view text) {
  // The length is checked first, so every later index into the text stays in range.
  if (text.size() != 2 * kSize) return false;
  uint8_t parsed[kSize];
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    parsed[i] = uint8_t(hi << 4 | lo);
  }
  // Digits are parsed into a scratch buffer and copied only after all of them passed, so a bad
  // last digit still leaves the id untouched.
  std::memcpy(bytes_, parsed, kSize);
  return true;
}

TBXOBJID TBXOBJID::shiftLeft(unsigned n) const {
  TBXOBJID out;
  // For n = 1, byte 0 of the result is byte 1 and byte 19 is byte 0; n = 20 gives back the same
  // bytes.
  for (size_t i = 0; i < kSize; ++i) out.bytes_[i] = bytes_[(i + n) % kSize];
  return out;
}

std::ostream& operator<<(std::ostream& os, const TBXOBJID& id) { return os << id.toString(); }
