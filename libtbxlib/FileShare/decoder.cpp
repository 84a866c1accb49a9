#include "FileShare/decoder.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <exception>

#include "FileShare/fscodec.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "clock.h"
#include "logdebug.h"
#include "tamberixnode.h"

namespace {

// A queued block, which owns its bytes, and the share of its download's
// record that keeps the record alive until the block has been handled or
// dropped. The message block only points at the bytes, so that the queue
// still counts them against its water mark.
class DecodeBlock : public ACE_Message_Block {
 public:
  DecodeBlock(std::shared_ptr<ACEStreamDecoder::Download> record, uint32_t blockIndex,
              std::unique_ptr<uint8_t[]> bytes, uint32_t n)
      : ACE_Message_Block(reinterpret_cast<const char*>(bytes.get()), n),
        download(std::move(record)),
        fileId(download->fileId),
        index(blockIndex),
        data(std::move(bytes)) {
    wr_ptr(n);
  }
  std::shared_ptr<ACEStreamDecoder::Download> download;
  const TBXOBJID fileId;
  const uint32_t index;
  const std::unique_ptr<uint8_t[]> data;
};

}  // namespace

ACEStreamDecoder::ACEStreamDecoder(TBXFSHelper& helper) : TBXFSWorkerTask("ACEStreamDecoder"), owner(helper) {
  msg_queue()->high_water_mark(kWaterMark);
  msg_queue()->low_water_mark(kWaterMark);
}

ACEStreamDecoder::~ACEStreamDecoder() = default;

bool ACEStreamDecoder::queueBlock(std::shared_ptr<Download> download, uint32_t index, const uint8_t* data,
                                  uint32_t n) {
  if (!download || (!data && n != 0)) return false;
  std::unique_ptr<uint8_t[]> copy(n != 0 ? new uint8_t[n] : nullptr);
  if (n != 0) std::memcpy(copy.get(), data, n);
  return queueBlock(std::move(download), index, std::move(copy), n);
}

bool ACEStreamDecoder::queueBlock(std::shared_ptr<Download> download, uint32_t index,
                                  std::unique_ptr<uint8_t[]> data, uint32_t n) {
  if (!download || (!data && n != 0)) return false;
  auto* block = new DecodeBlock(std::move(download), index, std::move(data), n);
  if (putq(block) == -1) {
    block->release();
    return false;
  }
  return true;
}

void ACEStreamDecoder::process(ACE_Message_Block& block) {
  if (block.msg_type() == ACE_Message_Block::MB_EVENT) {
    finishReady();
    return;
  }
  auto* queued = dynamic_cast<DecodeBlock*>(&block);
  if (!queued || !queued->download) return;
  decode(queued->download, queued->fileId, queued->index, queued->data.get(), uint32_t(block.length()));
}

void ACEStreamDecoder::decode(const std::shared_ptr<Download>& download, const TBXOBJID& fileId, uint32_t index,
                              const uint8_t* data, uint32_t n) {
  if (download && decodeBlock(*download, fileId, index, data, n)) {
    // Blocks of the download that a service thread holds may still reach
    // its block store: the download is finished once they have, at the
    // latest after the delay, and no thread waits for it meanwhile.
    const auto delay = std::chrono::seconds(owner.getTimings().reconstructDelaySeconds);
    finishing.push_back({download, owner.getNode().getClock().monotonic() + delay});
  }
  finishReady();
}

bool ACEStreamDecoder::decodeBlock(Download& download, const TBXOBJID& fileId, uint32_t index, const uint8_t* data,
                                   uint32_t n) {
  std::lock_guard<std::mutex> decoding(download.decoding);
  TBXFSSink* sink = download.sink;
  if (download.cancelled || !sink || !download.codec || isCancelled(fileId)) return false;
  const TBXFSSink::StatusType status = sink->getStatus();
  if (status == TBXFSSink::SINK_RECONSTRUCTING || status == TBXFSSink::SINK_FINISHED ||
      status == TBXFSSink::SINK_DECODE_ERROR)
    return false;
  TBX_LOG((LM_INFO, ACE_TEXT("ACEStreamDecoder: Trying reconstruction for new block %u on %W.\n"), index,
           sink->getName().c_str()));
  try {
    // The codec pads a short last block with zeros and refuses any other
    // length.
    if (!download.codec->addDataToDecode(*sink, index, data, n, download.crcs)) {
      TBX_LOG((LM_INFO, ACE_TEXT("ACEStreamDecoder: Need more blocks to reconstruct.\n")));
      return false;
    }
    sink->setStatus(TBXFSSink::SINK_RECONSTRUCTING);
    return true;
  } catch (const TBXFSChecksumError& e) {
    // The codec has forgotten just these blocks; the download asks them
    // again and keeps the rest.
    TBX_LOG((LM_ERROR, ACE_TEXT("ACEStreamDecoder: runtime exception (%C).\n"), e.what()));
    {
      std::lock_guard<std::mutex> bookkeeping(download.guard);
      for (uint32_t bad : e.badBlocks()) download.received.erase(bad);
    }
    TBX_LOG((LM_WARNING, ACE_TEXT("ACEStreamDecoder: %u block(s) of %W failed their checksums, asked again.\n"),
             unsigned(e.badBlocks().size()), sink->getName().c_str()));
  } catch (const std::exception& e) {
    TBX_LOG((LM_ERROR, ACE_TEXT("ACEStreamDecoder: runtime exception (%C).\n"), e.what()));
    sink->reset();
    sink->purgeTmp();
    sink->setStatus(TBXFSSink::SINK_DECODE_ERROR);
    TBX_LOG((LM_ERROR, ACE_TEXT("ACEStreamDecoder: Reconstruction failed.\n")));
  }
  return false;
}

void ACEStreamDecoder::finishReady() {
  if (finishing.empty() || finishHeld.load()) return;
  const auto now = owner.getNode().getClock().monotonic();
  for (auto it = finishing.begin(); it != finishing.end();) {
    if (it->download->storing.load() != 0 && now < it->deadline) {
      ++it;
      continue;
    }
    finish(*it->download);
    it = finishing.erase(it);
  }
}

void ACEStreamDecoder::finish(Download& download) {
  std::lock_guard<std::mutex> decoding(download.decoding);
  // A cancel that came in meanwhile has the last word.
  TBXFSSink* sink = download.sink;
  if (download.cancelled || !sink || sink->getStatus() != TBXFSSink::SINK_RECONSTRUCTING) return;
  std::lock_guard<std::mutex> bookkeeping(download.guard);
  const uint32_t held = download.heldAtStart + uint32_t(download.asked.size());
  const uint32_t k = download.codec ? download.codec->getState().k : 0;
  TBX_LOG((LM_DEBUG, ACE_TEXT("ACEStreamDecoder:  Stats: Downloaded %W %u/%u blocks, overhead %f\n"),
           sink->getName().c_str(), held, k, k ? double(held) * 100.0 / k - 100.0 : 0.0));
  download.received.clear();
  sink->purgeTmp();
  sink->setStatus(TBXFSSink::SINK_FINISHED);
  TBX_LOG((LM_NOTICE, ACE_TEXT("ACEStreamDecoder: Reconstruction ok.\n")));
}

void ACEStreamDecoder::wake() {
  auto* block = new ACE_Message_Block(1, ACE_Message_Block::MB_EVENT);
  // Never waits: a full queue means the decoder looks again after its next
  // block anyway.
  ACE_Time_Value now(0);
  if (putq(block, &now) == -1) block->release();
}

void ACEStreamDecoder::holdFinishing(bool hold) {
  finishHeld = hold;
  if (!hold) wake();
}

bool ACEStreamDecoder::isCancelled(const TBXOBJID& fileId) {
  std::lock_guard<std::recursive_mutex> guard(cancelledLock);
  return cancelled.count(fileId) != 0;
}

void ACEStreamDecoder::addCancelled(const TBXOBJID& fileId) {
  std::lock_guard<std::recursive_mutex> guard(cancelledLock);
  cancelled.insert(fileId);
}

void ACEStreamDecoder::resetCancelled(const TBXOBJID& fileId) {
  std::lock_guard<std::recursive_mutex> guard(cancelledLock);
  cancelled.erase(fileId);
}
