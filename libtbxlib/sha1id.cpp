/*
 * Hashes a byte buffer with Crypto++ SHA-1 and returns the digest as an object id of the same
 * size.
 */
#include "sha1id.h"

#include <cryptopp/sha.h>

static_assert(CryptoPP::SHA1::DIGESTSIZE == TBXOBJID::kSize, "an id is one SHA-1 digest");

TBXOBJID tbxSha1Id(const void* data, size_t n) {
  uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
  CryptoPP::SHA1().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), n);
  return TBXOBJID(digest);
}
