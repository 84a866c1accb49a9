// The 8 bytes "@TBXMARK" that precede every chunk and every stored object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Offset of the next "@TBXMARK" in the n bytes at p, or n when there is none.
inline size_t tbxFindMarker(const uint8_t* p, size_t n) {
  static constexpr char kMarker[] = "@TBXMARK";
  constexpr size_t kLen = sizeof kMarker - 1;
  if (!p || n < kLen) return n;
  // '@' occurs only first in the marker, so the first full match is where a
  // byte-by-byte scan that restarts on '@' would stop.
  for (size_t i = 0; i + kLen <= n;) {
    const void* at = std::memchr(p + i, '@', n - kLen + 1 - i);
    if (!at) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(at) - p);
    if (std::memcmp(p + i, kMarker, kLen) == 0) return i;
    ++i;
  }
  return n;
}
