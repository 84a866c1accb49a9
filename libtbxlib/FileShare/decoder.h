// The decoder task: it feeds every block a download receives to the
// download's codec and finishes the sink once the file is complete.
//
// A queued block holds a share of its download's record, so the record
// lives as long as any block of it waits; the record's own guard keeps a
// cancel from overlapping the decoding of one of its blocks.
//
// A completed download shows as reconstructing until no block of it is in
// the hands of a service thread (TBXFSGetHelper::storing), which could
// still add it to the block store that finishing purges, or at the latest
// for the timings' reconstruct delay. Nothing waits meanwhile: the decoder
// goes on with other downloads' blocks and finishes the download when the
// last such block is stored (the service wakes it) or after any block once
// the delay is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsworker.h"
#include "objid.h"

class TBXFSHelper;

class ACEStreamDecoder : public TBXFSWorkerTask {
 public:
  using Download = TBXFileShareService::TBXFSGetHelper;

  // A producer waits while this many bytes of blocks are queued.
  static constexpr size_t kWaterMark = 4194304;

  explicit ACEStreamDecoder(TBXFSHelper& owner);
  ~ACEStreamDecoder() override;

  // Queues block `index` (n bytes) of the download, waiting while the queue
  // is full; false when the queue is closed.
  bool queueBlock(std::shared_ptr<Download> download, uint32_t index, const uint8_t* data, uint32_t n);
  // The same with bytes the queue takes over, saving a copy of every block
  // a download receives.
  bool queueBlock(std::shared_ptr<Download> download, uint32_t index, std::unique_ptr<uint8_t[]> data,
                  uint32_t n);

  void process(ACE_Message_Block& block) override;
  // The work on one block of a download, then finishing the downloads that
  // can be.
  void decode(const std::shared_ptr<Download>& download, const TBXOBJID& fileId, uint32_t index,
              const uint8_t* data, uint32_t n);
  // Asks the decoder's thread to finish the downloads that can be; never
  // waits (a full queue means the thread is busy and looks anyway).
  void wake();
  // For tests: while held, completed downloads stay reconstructing.
  void holdFinishing(bool hold);

  // File ids whose queued blocks are dropped.
  bool isCancelled(const TBXOBJID& fileId);
  void addCancelled(const TBXOBJID& fileId);
  void resetCancelled(const TBXOBJID& fileId);

 private:
  struct Finishing {
    std::shared_ptr<Download> download;
    std::chrono::steady_clock::time_point deadline;  // on the node's clock
  };
  // True when the block completed the download.
  bool decodeBlock(Download& download, const TBXOBJID& fileId, uint32_t index, const uint8_t* data, uint32_t n);
  void finishReady();
  void finish(Download& download);

  TBXFSHelper& owner;
  // Completed downloads not yet finished; the decoding thread's own.
  std::vector<Finishing> finishing;
  std::atomic<bool> finishHeld{false};
  std::recursive_mutex cancelledLock;
  std::unordered_set<TBXOBJID, TBXOBJIDHash> cancelled;
};
