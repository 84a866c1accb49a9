// The LDGM codec applied to whole files.
//
// A shared file of S bytes is cut into k data blocks of B bytes (the last one
// zero-padded) and given M redundancy (FEC) blocks; block i < k is data block
// i at offset i * B, block k + j is FEC block j. The parameters travel to
// other nodes in a 24-byte big-endian record inside the file summary object.
// The sharing node builds requested FEC blocks into block files; a
// downloading node decodes received blocks straight into its sink's
// temporary file and checks the result against the summary's checksums and
// the file id before the download counts as finished.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileShare/ldpcsession.h"
#include "FileShare/prefixhash.h"
#include "objid.h"

class TBXFSSink;

// The codec-state record: every field most significant byte first.
struct TBXFSCodecState {
  static constexpr size_t kSize = 24;
  // Bounds of a record from another node: larger values would only serve to
  // exhaust memory (the summary carries at most 5000 checksums, a chunk at
  // most 0x80000 bytes, and this node builds left degrees of at most 3).
  static constexpr uint32_t kMaxBlocks = 5000;
  static constexpr uint32_t kMaxBlockSize = 0x80000;
  static constexpr uint32_t kMaxLeftDegree = 16;

  uint64_t fileSize = 0;
  uint32_t blockSize = 0;
  uint32_t k = 0;  // data blocks
  uint32_t M = 0;  // FEC blocks
  uint32_t d = 0;  // left degree

  std::array<uint8_t, kSize> toBytes() const;
  static TBXFSCodecState fromBytes(const uint8_t* bytes);

  // Throws std::invalid_argument, naming the first bound broken, unless the
  // record can build a session for a file this node could rebuild: S > 0,
  // 0 < B <= 0x80000 and a multiple of 4, k = ceil(S / B) in 1..5000,
  // 1 <= M <= 5000, 1 <= d <= min(M, 16).
  void validate() const;
};

// The rebuilt file failed the checksums of some data blocks. The codec has
// already taken exactly those blocks out of the progress record: decoding
// goes on from the rest once they arrive again.
class TBXFSChecksumError : public std::runtime_error {
 public:
  explicit TBXFSChecksumError(std::vector<uint32_t> badBlocks)
      : std::runtime_error("TBXFSFileTBXLDPCFileShareCodec::decodeData() bad crc after reconstruction"),
        blocks(std::move(badBlocks)) {}
  // The failing data blocks, in ascending order.
  const std::vector<uint32_t>& badBlocks() const { return blocks; }

 private:
  std::vector<uint32_t> blocks;
};

class TBXLDPCFileShareCodec {
 public:
  // A FEC block the encoder is asked for: its block file, and whether that
  // file already holds the block.
  struct encodedInfo {
    std::wstring path;
    bool done = false;
  };

  // Downloads hash their file on a hashing task of the codec's own, with one
  // thread.
  TBXLDPCFileShareCodec();
  // Downloads hash their file on the given task, shared with the node's
  // other downloads (null: one of the codec's own, as above).
  explicit TBXLDPCFileShareCodec(std::shared_ptr<TBXFSHashTask> hashTask);
  ~TBXLDPCFileShareCodec();
  TBXLDPCFileShareCodec(const TBXLDPCFileShareCodec&) = delete;
  TBXLDPCFileShareCodec& operator=(const TBXLDPCFileShareCodec&) = delete;

  // "FSCODEC2", the codec id every file summary of this codec carries.
  static std::string getName() { return "FSCODEC2"; }

  // k = ceil(S / B), M = round(k * percent / 100) (at least 1 unless percent
  // is 0), d = 3 when M > 2 else M. Returns d.
  uint32_t setValues(uint64_t fileSize, uint32_t blockSize, uint32_t percent);
  // The 24-byte record; true when the stream took it.
  bool saveState(std::ostream& out) const;
  // Reads the record. False, nothing changed, for a stream that runs short;
  // a record that fails TBXFSCodecState::validate throws std::invalid_argument
  // and changes nothing either. The percent keeps its value.
  bool loadState(std::istream& in);
  TBXFSCodecState getState() const { return {fileSize, blockSize, k, M, d}; }

  bool needEncode(uint32_t index) const { return index >= k; }
  // Whether a download still needs block `index`: false for an index beyond
  // the file's blocks and for a block already received or rebuilt.
  bool needPacket(uint32_t index);
  // The same, without waiting while a block is being decoded: then true for
  // every index of the file. The service asks the next block with it, so it
  // never waits for the decoder; a block rebuilt meanwhile is at worst asked
  // once more, and the decoder drops it.
  bool mayNeedPacket(uint32_t index);
  // Ends the decoding session and forgets the decoder's table; the caller
  // keeps it from overlapping a decoding call.
  void resetDecode();

  // Builds the requested FEC blocks of the file at sourcePath into their
  // block files (B + 4 bytes; the block from offset 4). FEC block j needs
  // block j - 1 built or requested: a request without it is dropped and its
  // block file removed, as is a request beyond the file's blocks; requests
  // for data blocks are left alone. Returns true; failures throw.
  bool encodeData(const std::wstring& sourcePath, std::map<uint32_t, encodedInfo>& requests);

  // Folds block `index` (B bytes; null data only loads the progress record
  // and tests completion) into the sink's temporary file and answers true
  // once the file is complete, checked against crcs (one per data block) and
  // the sink's file id, and cut to its size. Throws std::out_of_range for an
  // index beyond the blocks, std::logic_error when crcs do not match k,
  // TBXFSChecksumError when data blocks fail their checksums at completion
  // and std::runtime_error for what goes wrong on the way.
  bool addDataToDecode(TBXFSSink& sink, uint32_t index, const uint8_t* data,
                       const std::vector<uint32_t>& crcs);
  // The same for a block of `length` bytes as it came from the network: a
  // data block must have B bytes (the last one its real length, or B), a FEC
  // block B; any other length (0 included) throws std::length_error before
  // anything is written.
  bool addDataToDecode(TBXFSSink& sink, uint32_t index, const uint8_t* data, uint32_t length,
                       const std::vector<uint32_t>& crcs);

  // Saves the progress record now, the blocks written since the last save
  // flushed to the disk first; false when there is nothing to save or it
  // could not be saved (the old record then stays).
  bool flushProgress(TBXFSSink& sink);

  // The data-packet callback of every session of this codec: the buffer of
  // block `index` of the context's file (a block of the source read for the
  // row being built when encoding; when decoding, a block to be written or
  // one read back).
  static void* fscodec_callback(int32_t size, int32_t index, void* context);

  // The progress record is saved after this many data blocks were written
  // since the last save (and at a start and at completion).
  static constexpr uint32_t kProgressBatch = 64;

  // The checksum-list word of a block: its Adler-32 digest, most
  // significant byte first, read as one little-endian number.
  static uint32_t crcWord(const uint8_t* data, size_t n);

  // The decoder's two block buffers for writing and reading back blocks of
  // the download's file.
  struct IoBuffers {
    std::unique_ptr<uint64_t[]> pending, read;
  };

  // The completion check, computed while the file is written rather than by
  // reading it back at the end: each data block's checksum word from the
  // buffer it is written from, and the file's SHA-1 by the hashing task, in
  // file order, as the blocks reach the file. The blocks an earlier run
  // wrote (counted by a progress record) are checked as the task reads
  // them.
  struct Check {
    explicit Check(std::shared_ptr<TBXFSHashTask> task) : hash(std::move(task)) {}
    // Forgets every checksum and stops the hash, for a table of `blocks`
    // blocks.
    void reset(uint32_t blocks);
    // Per data block: from its buffer when this session wrote it, from the
    // file (by the hash, at completion) when an earlier run did.
    std::vector<uint32_t> crc;
    TBXFSPrefixHash hash;
  };

 private:
  uint32_t lastBlockLength() const { return uint32_t(fileSize - uint64_t(k - 1) * blockSize); }
  void loadProgress(TBXFSSink& sink);
  // Flushes the blocks written since the last save to the disk (through fd,
  // the download's file, or a descriptor of its own when fd is -1), then
  // replaces the record; false, the old record kept, when either fails.
  bool saveProgress(TBXFSSink& sink, int fd);
  void checkResult(TBXFSSink& sink, int fd, const std::vector<uint32_t>& crcs);

  std::vector<void*> table;  // decoder's: non-null marks a data block in the file
  IoBuffers io;              // decoder's, while a decode runs
  Check check;               // decoder's, while its table is active
  bool tableActive = false;
  uint32_t unsavedBlocks = 0;  // data blocks written that the record does not count
  LDPCFecSession session;
  uint32_t M = 0;
  uint32_t k = 0;
  uint32_t blockSize = 0;
  uint64_t fileSize = 0;
  uint32_t percent = 0;
  uint32_t d = 0;
  std::recursive_mutex lock;
};
