// Encoding and decoding directory-object records in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TBXBaseDirectoryObject;

namespace tbxtest {

// The record as the object's serial writes it (class name first), placed
// after `offset` zero bytes of the same stream so that it lands at another
// alignment; the offset bytes are part of the result.
std::vector<uint8_t> encodeObject(TBXBaseDirectoryObject& object, size_t offset = 0);

// Reads a record (class name first) that starts `offset` bytes into `bytes`
// into the object; answers the stream's good flag and puts the class name read
// in *className when asked. Exceptions of the decoder pass on.
bool decodeInto(TBXBaseDirectoryObject& object, const std::vector<uint8_t>& bytes,
                size_t offset = 0, std::string* className = nullptr);

// The bytes the object signs.
std::vector<uint8_t> signedBytes(const TBXBaseDirectoryObject& object);

}  // namespace tbxtest
