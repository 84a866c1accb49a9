// The decoder task: it feeds every block a download receives to the
// download's codec and finishes the sink once the file is complete.
//
// A queued block holds a share of its download's record, so the record
// lives as long as any block of it waits; the record's own guard keeps a
// cancel from overlapping the decoding of one of its blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "FileShare/fileshare.h"
#include "FileShare/fsworker.h"
#include "objid.h"

class TBXFSHelper;

class ACEStreamDecoder : public TBXFSWorkerTask {
 public:
  using Download = TBXFileShareService::TBXFSGetHelper;

  // A producer waits while this many bytes of blocks are queued.
  static constexpr size_t kWaterMark = 4194304;
  // Bytes in front of a block's data in a queued message: file id, a
  // reserved word, block index and data length.
  static constexpr size_t kHeaderSize = 32;

  explicit ACEStreamDecoder(TBXFSHelper& owner);
  ~ACEStreamDecoder() override;

  // Queues block `index` (n bytes) of the download, waiting while the queue
  // is full; false when the queue is closed.
  bool queueBlock(std::shared_ptr<Download> download, uint32_t index, const uint8_t* data, uint32_t n);

  void process(ACE_Message_Block& block) override;
  // The work on one block of a download.
  void decode(Download& download, const TBXOBJID& fileId, uint32_t index, const uint8_t* data, uint32_t n);

  // File ids whose queued blocks are dropped.
  bool isCancelled(const TBXOBJID& fileId);
  void addCancelled(const TBXOBJID& fileId);
  void resetCancelled(const TBXOBJID& fileId);

 private:
  TBXFSHelper& owner;
  std::recursive_mutex cancelledLock;
  std::unordered_set<TBXOBJID, TBXOBJIDHash> cancelled;
};
