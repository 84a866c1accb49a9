// Node key pairs for simulated and test nodes, made from the ready 4096-bit
// key fixtures instead of generated (a 4096-bit key takes seconds to make,
// and hop proofs need that size). The files are read once per process.
#pragma once

#include <cstddef>
#include <memory>

class TBXRSAPair;

namespace tbxsim {

// How many distinct keys the pool holds.
size_t pooledKeyCount();
// A fresh pair of the pool's key i (i below pooledKeyCount()); two pairs of
// one index have the same node id.
std::unique_ptr<TBXRSAPair> pooledKey(size_t i);
// A 1024-bit pair, quick to sign with, for signing test objects (never for a
// node that must prove its hops).
const TBXRSAPair& signingKey();

}  // namespace tbxsim
