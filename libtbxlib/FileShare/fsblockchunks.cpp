/*
 * Serialises the two block-protocol chunks and manages the data chunk's byte buffer. The bytes
 * live in an owned array whose length is kept separately in len, and allocData, copyData,
 * shortenData and releaseData each keep the two consistent. Reading a data chunk fills allocData's
 * buffer in place. getUID derives a block's key by hashing the file id together with the
 * complemented block index.
 */
#include "FileShare/fsblockchunks.h"

#include <cstring>
#include <stdexcept>

#include "sha1id.h"
#include "stream.h"

POM_IMPLEMENT(TBXFileShareDataBlockChunk, "/tamberix/chunks/FileShare", pooled)
POM_IMPLEMENT(TBXFileShareGetDataBlockChunk, "/tamberix/chunks/FileShare", pooled)

namespace {

[[noreturn]] void tooLong() {
  throw std::runtime_error("TBXFileShareDataBlockChunk: Invalid chunk size=> corrupted ?");
}

}  // namespace

TBXFileShareDataBlockChunk::~TBXFileShareDataBlockChunk() = default;

// Reading must follow the writing order: base chunk, length, bytes, block index, file id. On
// reading, the length therefore arrives before any buffer exists.
TBXStream& TBXFileShareDataBlockChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  if (s.isWriting()) {
    if (len > kMaxLen) tooLong();
    s.serial(len);
    s.output()->writeBytes(data.get(), len);
  } else {
    uint32_t n = 0;
    // When the length cannot be read, the block index and file id are not read either.
    if (!s.input()->read(n)) return s;
    if (n > kMaxLen) tooLong();
    // Nothing is allocated for a length the frame cannot hold.
    if (n > s.length()) {
      s.markBad();
      return s;
    }
    // readBytes fills the freshly allocated buffer directly, so the block is not copied a second
    // time.
    s.input()->readBytes(allocData(n), n);
  }
  s.serial(blocknum);
  return fileId.serial(s);
}

uint8_t* TBXFileShareDataBlockChunk::allocData(uint32_t length) {
  if (length > kMaxLen) tooLong();
  // A zero length leaves data null rather than allocating an empty array, which is what getData's
  // null-when-empty rule relies on.
  data.reset(length ? new uint8_t[length] : nullptr);
  len = length;
  return data.get();
}

void TBXFileShareDataBlockChunk::shortenData(uint32_t length) {
  if (length > len) throw std::runtime_error("TBXFileShareDataBlockChunk: shortened beyond its data");
  // Only len shrinks; the buffer keeps its allocated size until it is replaced.
  len = length;
}

std::unique_ptr<uint8_t[]> TBXFileShareDataBlockChunk::releaseData() {
  // len is cleared here, and the return moves data out, so the chunk ends with length 0 and a null
  // buffer.
  len = 0;
  return std::move(data);
}

TBXFileShareDataBlockChunk* TBXFileShareDataBlockChunk::copyData(const uint8_t* bytes,
                                                                 uint32_t length) {
  if (length > kMaxLen) tooLong();
  // The copy is built before data is touched, so a throw from the size check or from new leaves
  // the chunk as it was.
  std::unique_ptr<uint8_t[]> copy(length ? new uint8_t[length] : nullptr);
  if (length) std::memcpy(copy.get(), bytes, length);
  data = std::move(copy);
  len = length;
  return this;
}

std::unique_ptr<TBXFileShareDataBlockChunk> TBXFileShareDataBlockChunk::duplicate() const {
  auto copy = std::make_unique<TBXFileShareDataBlockChunk>();
  copy->copyData(data.get(), len);
  copy->blocknum = blocknum;
  copy->fileId = fileId;
  return copy;
}

TBXOBJID TBXFileShareDataBlockChunk::getUID(const TBXOBJID& fileId, uint32_t block) {
  uint8_t bytes[TBXOBJID::kSize + 4];
  std::memcpy(bytes, fileId.data(), TBXOBJID::kSize);
  // Example: block 0 has complement 0xFFFFFFFF, so the four appended bytes are all 0xFF.
  const uint32_t complement = ~block;
  for (unsigned i = 0; i < 4; ++i) bytes[TBXOBJID::kSize + i] = static_cast<uint8_t>(complement >> (8 * i));
  return tbxSha1Id(bytes, sizeof bytes);
}

TBXFileShareGetDataBlockChunk::~TBXFileShareGetDataBlockChunk() = default;

TBXStream& TBXFileShareGetDataBlockChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  s.serial(blockId);
  fileId.serial(s);
  return serverId.serial(s);
}
