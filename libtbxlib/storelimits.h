// How much of the object store other nodes may fill. Objects that arrive from
// peers count against these bounds, one share per signer (the SHA-1 of the key
// that signed them) and one for all of them together; what this node stores
// for itself and its own services never counts and is never refused. A bound
// of 0 is no bound.
#pragma once

#include <cstdint>

struct TBXStoreLimits {
  static constexpr uint64_t kMiB = 1024 * 1024;

  // One signer's objects: far above what one honest node publishes to the
  // replica holders of its ids, far below what a flood from one key needs.
  uint64_t signerBytes = 64 * kMiB;
  uint32_t signerObjects = 16384;
  // Every object taken from other nodes, whoever signed it (unsigned ones
  // count only here): so many keys together cannot grow the node without end.
  uint64_t totalBytes = 256 * kMiB;
  uint32_t totalObjects = 262144;
};
