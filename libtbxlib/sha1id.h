// Identifiers derived from content: the SHA-1 digest of a byte string.
#pragma once

#include <cstddef>
#include <string>

#include "objid.h"

// The id of a byte string (node ids from public keys, object ids from paths).
TBXOBJID tbxSha1Id(const void* data, size_t n);

inline TBXOBJID tbxSha1Id(const std::string& bytes) { return tbxSha1Id(bytes.data(), bytes.size()); }
