// The file-sharing service's 10-second tick: re-asks, given-up blocks,
// failed downloads and their retries, then the block protocol's
// housekeeping and the credit points.
#include <ace/Log_Msg.h>

#include "FileShare/fileshare.h"
#include "FileShare/fsblocks.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "tamberixnode.h"

bool TBXFileShareService::handleTimer(void*) {
  // The exchange lets only one tick run at a time; an overlapping tick returns at once. Busy
  // clears the flag on every return, the lock failure included.
  if (fsHelper->timerBusy.exchange(true)) return true;
  struct Busy {
    std::atomic<bool>& flag;
    ~Busy() { flag = false; }
  } busy{fsHelper->timerBusy};
  // A busy service costs a skipped tick, never a wait on a reactor thread.
  if (fsHelper->lock.tryacquire_write() == -1) return true;
  struct Release {
    ACE_RW_Thread_Mutex& lock;
    ~Release() { lock.release(); }
  } release{fsHelper->lock};

  // The queue and the server are ticked in this order, both under the write lock that Release
  // frees on return.
  queue->tick_i();
  server->tick_i();
  return true;
}

void TBXFSDownloadQueue::tick_i() {
  // Recounted each tick: checkAsks adds one for every asked block it examines.
  activeBlocks = 0;
  std::vector<TBXOBJID> removals;
  std::vector<Retry> retries;
  const int64_t now = nowSeconds();
  // Cancels and retries are gathered during this walk over downloadQueue and applied only after it
  // ends.
  for (auto& [id, download] : downloadQueue) {
    TBXFSSink& sink = *download->sink;
    switch (sink.getStatus()) {
      case TBXFSSink::SINK_RECONSTRUCTING:
      case TBXFSSink::SINK_PAUSED:
      case TBXFSSink::SINK_QUEUED:
      case TBXFSSink::SINK_FINISHED:
        break;
      case TBXFSSink::SINK_CANCELLED:
        removals.push_back(id);
        break;
      case TBXFSSink::SINK_NOT_FOUND:
      case TBXFSSink::SINK_ERROR:
      case TBXFSSink::SINK_START_ERROR:
      case TBXFSSink::SINK_DECODE_ERROR:
        // failTime records the first tick that saw the failure. With failTime 1000 and retryDelay
        // 60, the retry comes at the first tick where now exceeds 1060.
        if (download->failTime == 0) download->failTime = uint32_t(now);
        if (!download->autoRetry) {
          removals.push_back(id);
        } else if (now - int64_t(download->failTime) > int64_t(download->retryDelay) &&
                   retries.size() < kRetriesPerTick) {
          // Only the collecting stops at the limit: the walk goes on, so
          // downloads later in the queue still have their asks checked.
          retries.push_back({id, &sink, download->autoRetry, download->blockTimeout, download->retryDelay});
          download->failTime = 0;
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Autoretrying inactive download %C\n"),
                     id.toString().c_str()));
        }
        break;
      case TBXFSSink::SINK_FAILED:
        // The decoder is reset only on the first tick that sees the failure, under the decoding
        // mutex.
        if (download->failTime == 0) {
          download->failTime = uint32_t(now);
          std::lock_guard<std::mutex> hold(download->decoding);
          if (download->codec) download->codec->resetDecode();
        }
        if (!download->autoRetry) {
          removals.push_back(id);
        } else if (now - int64_t(download->failTime) > int64_t(download->retryDelay)) {
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Autoretrying active download %C\n"),
                     id.toString().c_str()));
          {
            // Per-block bookkeeping is emptied under guard, so the restarted download asks from
            // scratch.
            std::lock_guard<std::mutex> hold(download->guard);
            download->received.clear();
            download->asked.clear();
            download->tries.clear();
          }
          sink.setStatus(TBXFSSink::SINK_DOWNLOADING);
          // A download that cannot be initialised again is cancelled.
          if (initDownload(*download))
            download->failTime = 0;
          else
            removals.push_back(id);
        }
        break;
      default:
        // Reached for SINK_DOWNLOADING and any value not listed.
        checkAsks(*download);
        break;
    }
  }
  for (const TBXOBJID& id : removals) cancel_i(id);
  for (const Retry& retry : retries) {
    // The old entry is cancelled before the same sink is queued again with its saved settings.
    cancel_i(retry.fileId);
    getFile_i(retry.fileId, *retry.sink, retry.blockTimeout, retry.autoRetry, retry.retryDelay, 1);
  }
}

void TBXFSDownloadQueue::checkAsks(TBXFSGetHelper& download) {
  // With no codec, k is 0, so every block gets the full timeout.
  const uint32_t k = download.codec ? download.codec->getState().k : 0;
  const int64_t now = nowSeconds();
  bool pending = false;
  uint32_t examined = 0;
  // The walk goes by key, re-finding its place after every call that may
  // change the map; it starts over when a block is found held or given up.
  bool started = false;
  uint32_t last = 0;
  // At most three blocks are examined after each restart of the walk. Entries whose time is 0
  // (held or given up) are never examined.
  while (examined <= 2) {
    uint32_t block = 0;
    int64_t askedAt = 0;
    bool held = false;
    {
      std::lock_guard<std::mutex> hold(download.guard);
      auto it = started ? download.asked.upper_bound(last) : download.asked.begin();
      while (it != download.asked.end() && it->second == 0) ++it;
      if (it == download.asked.end()) break;
      block = it->first;
      askedAt = it->second;
      held = download.received.count(block) != 0;
      // Zeroing the time takes the block out of later walks.
      if (held) it->second = 0;
    }
    started = true;
    last = block;
    ++examined;
    ++activeBlocks;
    if (held) {
      nextBlock(download);
      pending = true;
      examined = 0;
      started = false;
      continue;
    }
    // Blocks below k wait half as long. With blockTimeout 30 and k 10, block 5 waits 15 s and
    // block 12 waits 30 s.
    const uint32_t timeout = block < k ? download.blockTimeout / 2 : download.blockTimeout;
    if (now - askedAt <= int64_t(timeout)) {
      pending = true;
      continue;
    }
    const uint32_t tries = download.tries.count(block) ? download.tries[block] : 0;
    // After kMaxTries asks the block is given up: its time becomes 0 and another block is asked
    // for.
    if (tries >= kMaxTries) {
      {
        std::lock_guard<std::mutex> hold(download.guard);
        download.asked[block] = 0;
      }
      nextBlock(download);
      pending = true;
      examined = 0;
      started = false;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(download.guard);
      // The ask time is stamped even when askDataBlock fails, but tries counts only asks that
      // succeeded.
      download.asked[block] = now;
    }
    if (server().askDataBlock(block, download.fileId, download.serverId, timeout, &download)) ++download.tries[block];
    pending = true;
  }
  // Every path in the loop sets pending, so it stays false only when no asked block had a nonzero
  // time at the first lookup.
  if (!pending) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXFileShareService: All blocks timeouted or failed, no more blocks to try. (%W)\n"),
               download.sink->getTbxName().c_str()));
    download.sink->setStatus(TBXFSSink::SINK_FAILED);
  }
}
