// The two chunks that carry blocks of shared files between nodes, and the
// block key that names a block in the overlay and on disk.
#pragma once

#include <cstdint>
#include <memory>

#include "message.h"
#include "objid.h"

// One block of a file: data blocks first, then the codec's redundancy blocks.
class TBXFileShareDataBlockChunk : public TBXGenericChunk {
  POM_DECLARE(TBXFileShareDataBlockChunk)

  // Longest block a chunk carries, written or read.
  static constexpr uint32_t kMaxLen = 0x80000;

  TBXFileShareDataBlockChunk() = default;
  ~TBXFileShareDataBlockChunk() override;

  // u32 length, the bytes, u32 block index, 20 bytes of file id. A length
  // above kMaxLen throws std::runtime_error in both directions.
  TBXStream& serial(TBXStream& s) override;

  uint32_t getLen() const { return len; }
  // The bytes, owned by the chunk; null while it holds none.
  const uint8_t* getData() const { return data.get(); }
  uint32_t getBlocknum() const { return blocknum; }
  void setBlocknum(uint32_t b) { blocknum = b; }
  const TBXOBJID& getFileId() const { return fileId; }
  void setFileId(const TBXOBJID& id) { fileId = id; }

  // Replaces the data with a copy of the bytes; above kMaxLen throws
  // std::runtime_error and leaves the chunk as it was.
  TBXFileShareDataBlockChunk* copyData(const uint8_t* bytes, uint32_t length);
  // Replaces the data with `length` uninitialised bytes for the caller to
  // fill in place (readers that would otherwise copy a block twice); the
  // same bound as copyData.
  uint8_t* allocData(uint32_t length);
  // Keeps only the first `length` bytes of the data (a block read short of
  // its buffer); a length beyond the data's throws std::runtime_error.
  void shortenData(uint32_t length);
  // Hands the data over to the caller and leaves the chunk empty (length 0).
  std::unique_ptr<uint8_t[]> releaseData();
  // A chunk of the caller's own with a copy of the data, id and index.
  std::unique_ptr<TBXFileShareDataBlockChunk> duplicate() const;

  // The block key of this chunk's file id and index.
  TBXOBJID getUID() const { return getUID(fileId, blocknum); }
  // SHA-1 of the 20 file-id bytes followed by the complement of the block
  // index, least significant byte first.
  static TBXOBJID getUID(const TBXOBJID& fileId, uint32_t block);

 private:
  std::unique_ptr<uint8_t[]> data;
  uint32_t len = 0;
  uint32_t blocknum = 0;
  TBXOBJID fileId;
};

// Asks for one block of a file of which serverId is a known source.
class TBXFileShareGetDataBlockChunk : public TBXGenericChunk {
  POM_DECLARE(TBXFileShareGetDataBlockChunk)

  TBXFileShareGetDataBlockChunk() = default;
  ~TBXFileShareGetDataBlockChunk() override;

  // u32 block index, 20 bytes of file id, 20 bytes of server id.
  TBXStream& serial(TBXStream& s) override;

  uint32_t getBlockId() const { return blockId; }
  void setBlockId(uint32_t b) { blockId = b; }
  const TBXOBJID& getFileId() const { return fileId; }
  void setFileId(const TBXOBJID& id) { fileId = id; }
  const TBXOBJID& getServerId() const { return serverId; }
  void setServerId(const TBXOBJID& id) { serverId = id; }

 private:
  uint32_t blockId = 0;
  TBXOBJID fileId;
  TBXOBJID serverId;
};
