// The on-disk form of one block: a little-endian u32 flags word, then, for a
// checked block, the Adler-32 of the stored bytes (most significant byte
// first) and their u32 length, then the bytes, optionally enciphered with
// AES-128 in CFB mode (key and IV: the first 16 bytes of the file id). The
// encipherment only keeps casual readers out: the key is public.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "objid.h"

namespace tbxblockfile {

inline constexpr uint32_t kFlagUnchecked = 1;  // no checksum fields; data runs to the end
inline constexpr uint32_t kFlagEnciphered = 2;
inline constexpr size_t kFlagsSize = 4;
inline constexpr size_t kCheckedHeaderSize = 12;
// Longest data a block file may hold (the longest block a chunk carries).
inline constexpr uint32_t kMaxData = 0x80000;
inline constexpr size_t kMaxFileSize = kCheckedHeaderSize + kMaxData;
inline constexpr std::string_view kSuffix = ".tbb";

uint32_t adler32(const uint8_t* data, size_t n);

// Enciphers or deciphers n bytes in place with the file id's key and IV.
void encipher(const TBXOBJID& fileId, uint8_t* data, size_t n);
void decipher(const TBXOBJID& fileId, uint8_t* data, size_t n);

// The whole file for a block: flags (unchecked unless `checksum`, enciphered
// when `encrypt`), the checksum fields when `checksum`, the stored bytes.
std::string encode(const TBXOBJID& fileId, const uint8_t* data, uint32_t length, bool checksum,
                   bool encrypt);

enum class Status {
  ok,
  tooShort,     // fewer bytes than the header needs, or than its length says
  tooLong,      // a length or a plain file above kMaxData
  badChecksum,  // the stored checksum differs from the data's
};

// Where the data of a block file lies. `length` is the data length: from the
// header for a checked file, the rest of the file for an unchecked one.
struct Layout {
  uint32_t flags = 0;
  size_t dataOffset = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;  // as stored; a checked file's only
  bool checked() const { return (flags & kFlagUnchecked) == 0; }
  bool enciphered() const { return (flags & kFlagEnciphered) != 0; }
};

// Reads the header of a file of fileSize bytes from its first
// min(fileSize, kCheckedHeaderSize) bytes and checks the lengths; the
// checksum is left to the caller, who reads the data.
Status parseHeader(const uint8_t* head, uint64_t fileSize, Layout& out);
// Checks a whole block file held in memory, checksum included.
Status parse(const uint8_t* file, size_t size, Layout& out);
const char* statusText(Status s);

// A block file's name for a block key: 40 upper-case hex digits + ".tbb".
std::string fileName(const TBXOBJID& blockKey);
// True, with the key, for exactly 40 hex digits (either case) + ".tbb".
bool parseFileName(std::string_view name, TBXOBJID& blockKey);

}  // namespace tbxblockfile
