/*
 * Out-of-line parts of TBXOutputCDR: a buffer of at least 64 bytes, grown by doubling or to the
 * exact need.
 */
#include "cdr.h"

#include <algorithm>

TBXOutputCDR::TBXOutputCDR(size_t initialCapacity)
    : buf_(new uint8_t[std::max<size_t>(initialCapacity, 64)]),
      cap_(std::max<size_t>(initialCapacity, 64)) {}

void TBXOutputCDR::expand(size_t n) {
  size_t want = std::max(cap_ * 2, size_ + n);
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
  if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  cap_ = want;
}
