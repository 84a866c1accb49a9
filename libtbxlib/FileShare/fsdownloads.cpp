// Downloads of the file-sharing service: starting, asking blocks round-robin,
// taking arriving blocks, pausing and cancelling.
//
// The download record is shared with the decoder task, which reads it under
// the record's own guard: every change of `received`, `asked` or
// `heldAtStart` here takes that guard too, and never holds it while waiting
// for the decoder's queue.
#include "FileShare/fsdownloads.h"

#include <ace/Log_Msg.h>

#include <fstream>
#include <sstream>

#include "FileShare/decoder.h"
#include "FileShare/fsblocks.h"
#include "FileShare/filesummary.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "logdebug.h"
#include "tamberixnode.h"
#include "wtext.h"

TBXFSDownloadQueue::TBXFSDownloadQueue(TBXFileShareService& owner) : service(owner) {}

int64_t TBXFSDownloadQueue::nowSeconds() const { return helper().nowSeconds(); }

// Null when the id is not queued; the returned shared pointer keeps the record alive after the
// caller's guard is released.
std::shared_ptr<TBXFSDownloadQueue::TBXFSGetHelper> TBXFSDownloadQueue::queued(const TBXOBJID& fileId) const {
  auto it = downloadQueue.find(fileId);
  return it == downloadQueue.end() ? nullptr : it->second;
}

bool TBXFSDownloadQueue::getFile(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry,
                                 uint32_t retryDelay) {
  TBXFSWriteGuard guard(helper().lock);
  if (!guard.locked()) return false;
  // The 15 is the objectWaitSeconds handed to synchGetObject while fetching the file's summary
  // object; a write lock that cannot be taken answers false with nothing queued.
  return getFile_i(fileId, sink, blockTimeout, autoRetry, retryDelay, 15);
}

bool TBXFSDownloadQueue::getFile_i(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry,
                                   uint32_t retryDelay, uint32_t objectWaitSeconds) {
  // A null id or one already queued is refused before any sink status is touched.
  if (fileId == TBXOBJID::Null || downloadQueue.count(fileId)) return false;
  auto download = std::make_shared<TBXFSGetHelper>(sink, helper().getHashTask());
  download->blockTimeout = blockTimeout;
  download->autoRetry = autoRetry;
  download->retryDelay = retryDelay;
  download->fileId = fileId;
  download->failTime = 0;
  sink.setStatus(TBXFSSink::SINK_QUEUED);

  // When the summary cannot be fetched, the sink is marked not found and ended, yet the download
  // is still queued and true is returned, so it appears in the queue with that status.
  TBXDirectoryObjectPtr held;
  if (getNode().synchGetObject(fileId, held, objectWaitSeconds, 0) && held) {
    held.lock();
    const bool prepared = prepareHelper(*download, dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get()));
    held.unlock();
    if (!prepared) {
      sink.end();
      return false;
    }
  } else {
    sink.setStatus(TBXFSSink::SINK_NOT_FOUND);
    sink.end();
  }
  // The summary reference is dropped before queueing; the download keeps only what prepareHelper
  // copied from it: server id, size, checksums and codec record.
  held = TBXDirectoryObjectPtr();
  downloadQueue.emplace(fileId, download);

  if (sink.getStatus() == TBXFSSink::SINK_FINISHED) {
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Accepted %C in queue, but already finished.\n"),
             fileId.toString().c_str()));
    return true;
  }
  // The mark of an earlier, cancelled download of the file goes before the
  // kept blocks are queued, or the decoder would drop them. Blocks of the
  // earlier record still waiting are dropped by that record's own mark.
  ACEStreamDecoder* decoder = helper().getDecoder();
  if (decoder) decoder->resetCancelled(fileId);
  // FEC blocks that initDownload found in the block store go to the decoder again from their block
  // files, which hold B + 4 bytes with the block from offset 4; with B = 65536 each read takes
  // 65540 bytes. A short or missing file empties received and stops the feeding, so the remaining
  // kept blocks are not queued.
  if (download->codec && download->codec->getState().k != 0 && sink.getBlockStore()) {
    const TBXFSCodecState state = download->codec->getState();
    std::vector<uint32_t> kept;
    {
      // The indices are copied under the guard and the files are read after it is released,
      // because queueing may wait on the decoder.
      std::lock_guard<std::mutex> hold(download->guard);
      for (uint32_t index : download->received)
        if (index >= state.k) kept.push_back(index);
    }
    std::vector<char> bytes(size_t(state.blockSize) + 4);
    for (uint32_t index : kept) {
      std::ifstream in(tbxNarrow(sink.getBlockStore()->getStreamName(fileId, index)), std::ios::binary);
      in.read(bytes.data(), std::streamsize(bytes.size()));
      if (!in || in.gcount() != std::streamsize(bytes.size())) {
        std::lock_guard<std::mutex> hold(download->guard);
        download->received.clear();
        break;
      }
      reconstruct(download, index, reinterpret_cast<const uint8_t*>(bytes.data()) + 4, state.blockSize);
    }
  }
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Accepted %C in queue.\n"), fileId.toString().c_str()));
  return true;
}

bool TBXFSDownloadQueue::prepareHelper(TBXFSGetHelper& download, TBXFileSummaryDirectoryObject* summary) {
  TBXFSSink& sink = *download.sink;
  if (!summary) {
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    return false;
  }
  if (summary->getCodecID() != TBXLDPCFileShareCodec::getName()) {
    TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService::prepareHelper() : Unknown codec for %W (%C).\n"),
             summary->getName().c_str(), summary->getCodecID().c_str()));
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    return false;
  }
  try {
    std::istringstream state(summary->getCodecState());
    // A record too short to read leaves k at 0, which the test below catches; a record out of
    // bounds throws and lands in the catch.
    download.codec->loadState(state);
    download.serverId = summary->getServerId();
    download.fileSize = summary->getSize();
    download.crcs = summary->getCRCs();
  } catch (const std::exception& e) {
    TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService: codec exception %C.\n"), e.what()));
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    return false;
  }
  // A summary whose codec record does not load has no blocks to ask.
  if (download.codec->getState().k == 0) {
    TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService: codec exception %C.\n"), "no codec state"));
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    return false;
  }
  // A sink that cannot start loses its temporary file; one that finds its file already complete
  // reports finished, and then no blocks are asked.
  if (!sink.start(summary->getSize(), summary->getName(), summary->getMetaData(), summary->getObjId())) {
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    sink.purgeTmp();
    return false;
  }
  if (sink.getStatus() == TBXFSSink::SINK_FINISHED) return true;
  sink.setStatus(TBXFSSink::SINK_DOWNLOADING);
  return initDownload(download);
}

bool TBXFSDownloadQueue::initDownload(TBXFSGetHelper& download) {
  TBXFSSink& sink = *download.sink;
  try {
    const TBXFSCodecState state = download.codec->getState();
    const uint32_t total = state.k + state.M;
    // Null data only loads the progress record and tests completion; a checksum list that does not
    // match k throws here, and the catch resets and purges the sink.
    download.codec->addDataToDecode(sink, 0, nullptr, download.crcs);
    TBXFSGenericBlockStore* blocks = sink.getBlockStore();
    uint32_t held = 0;
    {
      std::lock_guard<std::mutex> hold(download.guard);
      for (uint32_t i = 0; i < total; ++i) {
        // Held blocks are the data blocks the codec no longer needs and the FEC blocks already in
        // the block store; heldAtStart counts them so that nextBlock stops asking once held plus
        // asked reaches k + M.
        if (i < state.k ? !download.codec->needPacket(i) : (blocks && blocks->inStore(download.fileId, i)))
          download.received.insert(i);
      }
      held = uint32_t(download.received.size());
      download.heldAtStart = held;
    }
    download.cursor = 0;
    // The progress estimate counts every held block as B bytes: 10 held blocks of 65536 bytes
    // start the offset at 655360.
    sink.setSizeOffset(int64_t(state.blockSize) * held);
    TBX_LOG((LM_INFO, ACE_TEXT("TBXFileShareService: Resuming download from %u blocks.\n"), held));
    // The inner min keeps total - held from wrapping; with k + M = 120 and 118 held, at most 2
    // asks go out, fewer if kStartAsks is smaller.
    const uint32_t asks = std::min<uint32_t>(total - std::min(total, held), kStartAsks);
    for (uint32_t i = 0; i < asks; ++i) {
      if (!nextBlock(download)) {
        TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService: Unknown error, unable to start dl.\n")));
        sink.setStatus(TBXFSSink::SINK_START_ERROR);
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService: Exception during initDownload() : %C\n"), e.what()));
    sink.reset();
    sink.purgeTmp();
    sink.setStatus(TBXFSSink::SINK_START_ERROR);
    return false;
  }
}

bool TBXFSDownloadQueue::nextBlock(TBXFSGetHelper& download) {
  // A paused, finished or cancelled download, or one without a codec, answers true and asks
  // nothing, so callers do not count it as a failure.
  if (download.sink->getStatus() != TBXFSSink::SINK_DOWNLOADING || !download.codec) return true;
  const TBXFSCodecState state = download.codec->getState();
  const uint32_t total = state.k + state.M;
  if (total == 0) return false;
  bool chosen = false;
  {
    std::lock_guard<std::mutex> hold(download.guard);
    // asked keeps every block once asked, with its time zeroed by takeBlock on arrival, so this
    // sum reaching total means nothing is left to ask.
    if (download.heldAtStart + download.asked.size() >= total) return false;
    // The scan is round robin from the cursor over at most total indices: with total 120 and
    // cursor 119 it tries 119, then 0, 1 and so on. A block the codec has already rebuilt is moved
    // to received instead of being asked.
    for (uint32_t n = 0; n < total && !chosen; ++n) {
      download.cursor %= total;
      const uint32_t b = download.cursor;
      if (!download.asked.count(b) && !download.received.count(b)) {
        if (download.codec->mayNeedPacket(b))
          chosen = true;
        else
          download.received.insert(b);
      }
      if (!chosen) ++download.cursor;
    }
  }
  if (!chosen) return false;
  const uint32_t block = download.cursor;
  // A failed ask records nothing and leaves the cursor in place, so the same block is tried at the
  // next call; true still lets the caller go on.
  if (!server().askDataBlock(block, download.fileId, download.serverId, download.blockTimeout, &download)) return true;
  std::lock_guard<std::mutex> hold(download.guard);
  download.asked[block] = nowSeconds();
  download.tries[block] = 1;
  // Blocks above k move the cursor by 5, which spreads the FEC asks apart. With k = 100, asking
  // 101 moves the cursor to 106, while asking 100 or a data block moves it to the next index.
  download.cursor += block > state.k ? 5 : 1;
  return true;
}

void TBXFSDownloadQueue::reconstruct(const std::shared_ptr<TBXFSGetHelper>& download, uint32_t block,
                                     const uint8_t* data, uint32_t length) {
  // Without a decoder the block is dropped.
  if (ACEStreamDecoder* decoder = helper().getDecoder()) decoder->queueBlock(download, block, data, length);
}

namespace {

// A block between the download's status test and its storing. Counted
// before the status is read, so that a decoder that completes the download
// meanwhile sees it; the last one out wakes a decoder that waits to finish
// the download.
class BlockInFlight {
 public:
  BlockInFlight(TBXFileShareService::TBXFSGetHelper& d, ACEStreamDecoder* dec) : download(d), decoder(dec) {
    download.storing.fetch_add(1);
  }
  ~BlockInFlight() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last block in
    // flight.
    if (download.storing.fetch_sub(1) == 1 && decoder &&
        download.sink->getStatus() == TBXFSSink::SINK_RECONSTRUCTING)
      decoder->wake();
  }
  BlockInFlight(const BlockInFlight&) = delete;
  BlockInFlight& operator=(const BlockInFlight&) = delete;

 private:
  TBXFileShareService::TBXFSGetHelper& download;
  ACEStreamDecoder* decoder;
};

}  // namespace

void TBXFSDownloadQueue::takeBlock(const std::shared_ptr<TBXFSGetHelper>& held,
                                   TBXFileShareDataBlockChunk& chunk) {
  TBXFSGetHelper& download = *held;
  TBXFSSink& sink = *download.sink;
  const uint32_t b = chunk.getBlocknum();
  const uint32_t len = chunk.getLen();
  bool fresh = false;
  {
    BlockInFlight inFlight(download, helper().getDecoder());
    const TBXFSSink::StatusType status = sink.getStatus();
    // Only a running download with a codec takes blocks: one that is not
    // found, failed to start or is finishing has nothing to decode them with.
    if ((status != TBXFSSink::SINK_DOWNLOADING && status != TBXFSSink::SINK_PAUSED) || !download.codec ||
        download.codec->getState().k == 0)
      return;
    {
      // A duplicate leaves fresh false and is neither stored nor queued. Either way asked[b]
      // becomes 0, and the entry stays, so nextBlock neither asks the block again nor stops
      // counting it.
      std::lock_guard<std::mutex> hold(download.guard);
      fresh = download.received.insert(b).second;
      download.asked[b] = 0;
    }
    // A fresh data block advances the sink's progress by its length. A fresh FEC block is also
    // kept in the block store, where a later start finds it.
    if (fresh) {
      if (b < download.codec->getState().k)
        sink.setSizeOffset(sink.getSizeOffset() + len);
      else if (TBXFSGenericBlockStore* blocks = sink.getBlockStore())
        blocks->addDataBlock(&chunk);
    }
  }
  if (fresh) {
    // The block is queued after the in-flight scope ends. A paused download still takes blocks,
    // but the nextBlock call below asks none while it stays paused.
    if (ACEStreamDecoder* decoder = helper().getDecoder()) decoder->queueBlock(held, b, chunk.releaseData(), len);
  }
  if (!nextBlock(download))
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: DATA received, no more blocks to try.\n")));
}

bool TBXFSDownloadQueue::cancel(const TBXOBJID& fileId) {
  TBXFSWriteGuard guard(helper().lock);
  if (!guard.locked()) return false;
  return cancel_i(fileId);
}

bool TBXFSDownloadQueue::cancel_i(const TBXOBJID& fileId) {
  auto it = downloadQueue.find(fileId);
  if (it == downloadQueue.end()) return false;
  std::shared_ptr<TBXFSGetHelper> download = it->second;
  TBXFSSink& sink = *download->sink;
  const TBXFSSink::StatusType status = sink.getStatus();
  // A download that is being rebuilt cannot be cancelled. The decoder's cancel mark goes first, so
  // blocks still queued for this id are dropped.
  if (status == TBXFSSink::SINK_RECONSTRUCTING) return false;
  if (ACEStreamDecoder* decoder = helper().getDecoder()) decoder->addCancelled(fileId);
  // Waits for a block being decoded and, the download still under way,
  // saves its progress record, so the blocks written since the last one stay
  // counted for a later start; the record itself (and its codec) goes with
  // the last queued block that still holds it.
  download->markCancelled();
  // Only a running, queued or paused download turns cancelled; a finished or failed one keeps its
  // status, but every download is still ended and removed.
  if (status == TBXFSSink::SINK_DOWNLOADING || status == TBXFSSink::SINK_QUEUED || status == TBXFSSink::SINK_PAUSED)
    sink.setStatus(TBXFSSink::SINK_CANCELLED);
  sink.end();
  downloadQueue.erase(it);
  return true;
}

bool TBXFSDownloadQueue::pause(const TBXOBJID& fileId) {
  // Only the read side of the lock is taken, because the queue itself is not changed here. An
  // unknown id answers true.
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return false;
  std::shared_ptr<TBXFSGetHelper> download = queued(fileId);
  if (!download) return true;
  TBXFSSink& sink = *download->sink;
  const TBXFSSink::StatusType status = sink.getStatus();
  if (status == TBXFSSink::SINK_RECONSTRUCTING) return false;
  // A finished or failed download stays as it is: pausing it would only
  // start it again at the next unpause.
  if (status == TBXFSSink::SINK_DOWNLOADING || status == TBXFSSink::SINK_QUEUED) {
    sink.setStatus(TBXFSSink::SINK_PAUSED);
    // A pause may be the last word before the process ends.
    download->saveProgress();
  }
  return true;
}

bool TBXFSDownloadQueue::unpause(const TBXOBJID& fileId) {
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return false;
  std::shared_ptr<TBXFSGetHelper> download = queued(fileId);
  if (!download) return true;
  TBXFSSink& sink = *download->sink;
  if (sink.getStatus() == TBXFSSink::SINK_RECONSTRUCTING) return false;
  // An unknown id answers true. Only the status changes here; no block is asked.
  if (sink.getStatus() == TBXFSSink::SINK_PAUSED) sink.setStatus(TBXFSSink::SINK_DOWNLOADING);
  return true;
}

bool TBXFSDownloadQueue::isInQueue(const TBXOBJID& fileId) {
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return false;
  // Also false when the lock cannot be taken.
  return downloadQueue.count(fileId) != 0;
}

void TBXFSDownloadQueue::visitQueue(const std::function<void(const TBXOBJID&, TBXFSSink&)>& visit) {
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return;
  // visit runs with the read lock held.
  for (const auto& [id, download] : downloadQueue) visit(id, *download->sink);
}

std::unordered_map<TBXOBJID, TBXFSSink*, TBXOBJIDHash> TBXFSDownloadQueue::getQueue() {
  std::unordered_map<TBXOBJID, TBXFSSink*, TBXOBJIDHash> out;
  TBXFSReadGuard guard(helper().lock);
  // A lock that cannot be taken gives an empty map, the same as an empty queue.
  if (!guard.locked()) return out;
  for (const auto& [id, download] : downloadQueue) out.emplace(id, download->sink);
  return out;
}

void TBXFSDownloadQueue::cancelAll_i() {
  // Every sink is set cancelled and ended whatever its status, a rebuilding one included; the
  // records stay in the queue, and no decoder cancel mark is set here.
  for (auto& [id, download] : downloadQueue) {
    // Waits for a block the decoder is working on and saves the progress
    // record; later blocks are dropped.
    download->markCancelled();
    if (download->sink) {
      download->sink->setStatus(TBXFSSink::SINK_CANCELLED);
      download->sink->end();
    }
  }
}

bool TBXFSDownloadQueue::enqueueDownload(std::shared_ptr<TBXFSGetHelper> download) {
  if (!download) return false;
  TBXFSWriteGuard guard(helper().lock);
  if (!guard.locked()) return false;
  const TBXOBJID id = download->fileId;
  // A duplicate id is refused. A new one loses any cancel mark the decoder keeps for it, so its
  // queued blocks are not dropped.
  if (!downloadQueue.emplace(id, std::move(download)).second) return false;
  if (ACEStreamDecoder* decoder = helper().getDecoder()) decoder->resetCancelled(id);
  return true;
}

bool TBXFSDownloadQueue::decodeBlock(const TBXOBJID& fileId, uint32_t index, const uint8_t* data, uint32_t n) {
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return false;
  auto it = downloadQueue.find(fileId);
  ACEStreamDecoder* decoder = helper().getDecoder();
  if (it == downloadQueue.end() || !decoder) return false;
  std::shared_ptr<TBXFSGetHelper> download = it->second;
  {
    std::lock_guard<std::mutex> hold(download->guard);
    // The index counts as received before it is queued, so nextBlock does not ask for it.
    download->received.insert(index);
  }
  // Queued under the lock, so that finish cannot delete the decoder meanwhile.
  return decoder->queueBlock(std::move(download), index, data, n);
}

bool TBXFSDownloadQueue::removeDownload(const TBXOBJID& fileId) {
  TBXFSWriteGuard guard(helper().lock);
  if (!guard.locked()) return false;
  auto it = downloadQueue.find(fileId);
  if (it == downloadQueue.end()) return false;
  // Unlike cancel_i, this takes a download in any status, rebuilding ones included, and leaves the
  // sink's status and its end untouched.
  if (ACEStreamDecoder* decoder = helper().getDecoder()) decoder->addCancelled(fileId);
  it->second->markCancelled();
  downloadQueue.erase(it);
  return true;
}

size_t TBXFSDownloadQueue::downloadCount() {
  TBXFSReadGuard guard(helper().lock);
  if (!guard.locked()) return 0;
  return downloadQueue.size();
}
