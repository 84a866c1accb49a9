// The download queue of the file-sharing service: one record per download,
// keyed by file id; starting a download, asking its blocks round-robin,
// taking arriving blocks, pausing, cancelling, and the timer's checks of
// asks, failures and retries.
//
// The service owns it. Locking is the service's: the operations that take
// the service lock say which; the others run with it held (they end in "_i",
// or serve the block protocol, which runs under the write lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "FileShare/fileshare.h"

class TBXFSBlockServer;

class TBXFSDownloadQueue {
 public:
  using TBXFSGetHelper = TBXFileShareService::TBXFSGetHelper;
  using DownloadQueue = std::unordered_map<TBXOBJID, std::shared_ptr<TBXFSGetHelper>, TBXOBJIDHash>;

  static constexpr uint32_t kRetriesPerTick = 4;
  static constexpr uint32_t kMaxTries = 3;
  static constexpr uint32_t kStartAsks = 3;

  explicit TBXFSDownloadQueue(TBXFileShareService& service);
  TBXFSDownloadQueue(const TBXFSDownloadQueue&) = delete;
  TBXFSDownloadQueue& operator=(const TBXFSDownloadQueue&) = delete;

  // Write lock. Takes a download into the queue under its file id (the
  // download's fileId); false when one with that id is queued already.
  bool enqueueDownload(std::shared_ptr<TBXFSGetHelper> download);
  // Read lock. Queues one received block of a queued download to the
  // decoder; false when the download is not queued or the decoder stopped.
  bool decodeBlock(const TBXOBJID& fileId, uint32_t index, const uint8_t* data, uint32_t n);
  // Write lock. Removes a download from the queue: the decoder drops its
  // blocks from now on and is done with it when this returns.
  bool removeDownload(const TBXOBJID& fileId);
  // Read lock.
  size_t downloadCount();

  // What TBXFileShareService's operations of the same names do.
  bool getFile(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry, uint32_t retryDelay);
  bool cancel(const TBXOBJID& fileId);
  bool pause(const TBXOBJID& fileId);
  bool unpause(const TBXOBJID& fileId);
  bool isInQueue(const TBXOBJID& fileId);
  std::unordered_map<TBXOBJID, TBXFSSink*, TBXOBJIDHash> getQueue();
  // Read lock, held across the visits: a sink seen here cannot be freed
  // meanwhile by whoever owns it (its owner cancels under the write lock).
  void visitQueue(const std::function<void(const TBXOBJID&, TBXFSSink&)>& visit);

  // Outstanding block asks the last timer tick examined; read without the
  // lock (the status report).
  uint32_t getActiveBlocks() const { return activeBlocks.load(); }

  // Service lock held from here on.
  bool getFile_i(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry, uint32_t retryDelay,
                 uint32_t objectWaitSeconds);
  bool cancel_i(const TBXOBJID& fileId);
  // Sinks of every queued download cancelled and ended once; the decoder
  // drops their blocks from then on.
  void cancelAll_i();
  // Drops every record (the service's init and finish).
  void clear_i() { downloadQueue.clear(); }
  const DownloadQueue& entries_i() const { return downloadQueue; }
  std::shared_ptr<TBXFSGetHelper> queued(const TBXOBJID& fileId) const;
  // An arriving block of a queued download, and the next ask. A block the
  // decoder needs leaves the chunk for the decoder's queue.
  void takeBlock(const std::shared_ptr<TBXFSGetHelper>& held, TBXFileShareDataBlockChunk& chunk);
  // Asks the download's next missing block; false when none is left to ask.
  bool nextBlock(TBXFSGetHelper& download);
  // The timer's pass over the queue: asks checked, failed downloads dropped
  // or retried, cancelled ones removed.
  void tick_i();

 private:
  struct Retry {
    TBXOBJID fileId;
    TBXFSSink* sink;
    bool autoRetry;
    uint32_t blockTimeout;
    uint32_t retryDelay;
  };

  bool prepareHelper(TBXFSGetHelper& download, TBXFileSummaryDirectoryObject* summary);
  bool initDownload(TBXFSGetHelper& download);
  void reconstruct(const std::shared_ptr<TBXFSGetHelper>& download, uint32_t block, const uint8_t* data,
                   uint32_t length);
  void checkAsks(TBXFSGetHelper& download);

  TBXFSHelper& helper() const { return service.getHelper(); }
  TamberixNode& getNode() const { return service.getNode(); }
  TBXFSBlockServer& server() const { return service.blockServer(); }
  int64_t nowSeconds() const;

  TBXFileShareService& service;
  DownloadQueue downloadQueue;
  std::atomic<uint32_t> activeBlocks{0};
};
