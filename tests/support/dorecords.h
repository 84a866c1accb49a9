// Encoding and decoding directory-object records in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objid.h"

class TBXBaseDirectoryObject;
class TBXStream;

namespace tbxtest {

// The id given as 40 hexadecimal digits.
TBXOBJID idOf(const std::string& hex40);
// The id 00 01 02 ... 13.
inline const TBXOBJID kSequenceId = [] {
  uint8_t b[TBXOBJID::kSize];
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) b[i] = static_cast<uint8_t>(i);
  return TBXOBJID(b);
}();

// Hexadecimal text (as testutil's hex writes it) of the bytes of a text.
std::string asciiHex(const std::string& s);

// The record as the object's serial writes it (class name first), placed
// after `offset` zero bytes of the same stream so that it lands at another
// alignment; the offset bytes are part of the result.
std::vector<uint8_t> encodeObject(TBXBaseDirectoryObject& object, size_t offset = 0);

// Reads a record (class name first) that starts `offset` bytes into `bytes`
// into the object; answers the stream's good flag and puts the class name read
// in *className when asked. Exceptions of the decoder pass on.
bool decodeInto(TBXBaseDirectoryObject& object, const std::vector<uint8_t>& bytes,
                size_t offset = 0, std::string* className = nullptr);

// The decoder's error text for the record, empty when it decodes.
std::string decodeError(TBXBaseDirectoryObject& object, const std::vector<uint8_t>& bytes);

// The bytes the object signs.
std::vector<uint8_t> signedBytes(const TBXBaseDirectoryObject& object);

// Writes a base record by hand: the class name, kSequenceId, version 1, the
// flags, then key and signature length fields followed by that many bytes of
// 'K' and 'S'.
void writeBasePart(TBXStream& s, const std::string& className, uint32_t flags = 0,
                   uint32_t keyLength = 0, uint32_t sigLength = 0);

}  // namespace tbxtest
