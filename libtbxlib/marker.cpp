#include "marker.h"

#include <cstring>

#include "cdr.h"

size_t tbxFindMarker(const uint8_t* p, size_t n) {
  // The marker holds only one "@", so the first occurrence of the 8 bytes is
  // exactly where a byte-wise scan that restarts at every "@" would stop.
  if (!p || n < TBX_MARKER_SIZE) return n;
  const void* hit = memmem(p, n, TBX_MARKER, TBX_MARKER_SIZE);
  return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : n;
}

bool tbxSkipToMarker(TBXInputCDR& in) {
  size_t left = in.remaining();
  size_t at = tbxFindMarker(in.current(), left);
  if (at == left) {
    in.take(left);
    return false;
  }
  in.take(at + TBX_MARKER_SIZE);
  return true;
}
