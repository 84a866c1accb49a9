// Object ids across the servant boundary: the IDL id is the node's 20 bytes
// in their stored order, both ways.
#pragma once

#include "KorvantelEasy.h"
#include "objid.h"

inline TBXOBJID fromCorbaObjId(const KorvantelEasy::TBXOBJID id) { return TBXOBJID(id); }

// A new id slice for a reply (the skeleton frees it).
inline KorvantelEasy::TBXOBJID_slice* toCorbaObjId(const TBXOBJID& id) {
  KorvantelEasy::TBXOBJID_slice* out = KorvantelEasy::TBXOBJID_alloc();
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) out[i] = id[i];
  return out;
}
