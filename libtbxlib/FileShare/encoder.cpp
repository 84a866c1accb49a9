#include "FileShare/encoder.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "FileShare/filesummary.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "FileShare/fscodec.h"
#include "FileShare/fshelper.h"
#include "logdebug.h"
#include "message.h"
#include "objectstore.h"
#include "tamberixnode.h"

void TBXFSEncodeRequest::writeTo(uint8_t* out) const {
  std::memcpy(out, fileId.data(), TBXOBJID::kSize);
  std::memcpy(out + 20, &block, 4);
  std::memcpy(out + 24, requester.data(), TBXOBJID::kSize);
  std::memcpy(out + 44, &time, 4);
}

bool TBXFSEncodeRequest::readFrom(const uint8_t* bytes, size_t length, TBXFSEncodeRequest& out) {
  if (!bytes || length < kSize) return false;
  std::memcpy(out.fileId.data(), bytes, TBXOBJID::kSize);
  std::memcpy(&out.block, bytes + 20, 4);
  std::memcpy(out.requester.data(), bytes + 24, TBXOBJID::kSize);
  std::memcpy(&out.time, bytes + 44, 4);
  return true;
}

ACEStreamEncoder::ACEStreamEncoder(TBXFSHelper& helper)
    : TBXFSWorkerTask("ACEStreamEncoder"), owner(helper) {}

ACEStreamEncoder::~ACEStreamEncoder() = default;

bool ACEStreamEncoder::queueRequest(const TBXFSEncodeRequest& request) {
  auto* block = new ACE_Message_Block(TBXFSEncodeRequest::kSize);
  request.writeTo(reinterpret_cast<uint8_t*>(block->wr_ptr()));
  block->wr_ptr(TBXFSEncodeRequest::kSize);
  // The asker's deadline has passed already: no waiting for room.
  ACE_Time_Value immediately(ACE_Time_Value::zero);
  if (putq(block, &immediately) == -1) {
    block->release();
    return false;
  }
  return true;
}

void ACEStreamEncoder::process(ACE_Message_Block& block) {
  TBXFSEncodeRequest request;
  if (!TBXFSEncodeRequest::readFrom(reinterpret_cast<const uint8_t*>(block.rd_ptr()), block.length(),
                                    request)) {
    TBX_LOG((LM_WARNING, ACE_TEXT("ACEStreamEncoder: short request (%u bytes) dropped.\n"),
             unsigned(block.length())));
    return;
  }
  encode(request.fileId, request.block);
}

void ACEStreamEncoder::forgetOldPushes() {
  const auto now = owner.getNode().getClock().monotonic();
  const auto damping = std::chrono::seconds(owner.getTimings().encoderDampingSeconds);
  for (auto it = sent.begin(); it != sent.end();) {
    if (now - it->second > damping)
      it = sent.erase(it);
    else
      ++it;
  }
}

void ACEStreamEncoder::encode(const TBXOBJID& fileId, uint32_t block) {
  forgetOldPushes();
  if (sent.count(TBXFileShareDataBlockChunk::getUID(fileId, block))) {
    TBX_LOG((LM_DEBUG, ACE_TEXT("ACEStreamEncoder: asked to encode a recently encoded block, ignored.\n")));
    return;
  }
  TBXDirectoryObjectPtr held = owner.getObjectStore().get(fileId);
  auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
  if (!summary) return;

  TBXFSLFUBlockStore& store = owner.getEncodedStore();
  std::wstring path;
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> requests;
  try {
    TBXLDPCFileShareCodec codec;
    {
      held.lock();
      path = summary->getFullPath();
      const std::string codecId = summary->getCodecID();
      if (codecId != TBXLDPCFileShareCodec::getName()) {
        held.unlock();
        throw std::runtime_error("ACEStreamEncoder: Unknown codec " + codecId);
      }
      std::istringstream state(summary->getCodecState());
      held.unlock();
      if (!codec.loadState(state)) throw std::runtime_error("ACEStreamEncoder: Unable to restore codec state");
    }
    const TBXFSCodecState parms = codec.getState();
    const uint32_t k = parms.k;
    const uint64_t total = uint64_t(k) + parms.M;
    // A request from the network may name any index; beyond the file's
    // blocks there is nothing to build (and the walk back would be endless).
    if (uint64_t(block) >= total) {
      TBX_LOG((LM_DEBUG, ACE_TEXT("ACEStreamEncoder: asked to encode an uncodable block %u, ignored.\n"), block));
      return;
    }

    // The run starts right after the nearest redundancy block already
    // built, or at the first redundancy block.
    uint32_t start = block;
    while (start > k) {
      if (store.inStore(fileId, start - 1)) {
        requests[start - 1] = {store.getStreamName(fileId, start - 1), true};
        break;
      }
      --start;
    }

    for (uint32_t i = 0; i < kRunLength && i < total; ++i) {
      const uint32_t x = uint32_t((uint64_t(start) + i) % total);
      if (x < k) {
        TBX_LOG((LM_DEBUG, ACE_TEXT("ACEStreamEncoder: asked to encode an uncodable block %u, ignored.\n"), x));
      } else if (store.inStore(fileId, x)) {
        send(fileId, x, parms.blockSize);
        // Built already: the next block of the run is computed from it.
        requests[x] = {store.getStreamName(fileId, x), true};
      } else {
        TBXLDPCFileShareCodec::encodedInfo info;
        std::unique_ptr<TBXBlockOutputStream> out = store.getOutputStream(fileId, x, info.path);
        if (!out || !out->close()) {
          TBX_LOG((LM_ERROR, ACE_TEXT("ACEStreamEncoder: unable to create block file %u of %W.\n"), x,
                   path.c_str()));
          continue;
        }
        requests[x] = info;
      }
    }

    size_t toBuild = 0;
    for (const auto& entry : requests) toBuild += entry.second.done ? 0 : 1;
    if (toBuild != 0) {
      TBX_LOG((LM_INFO, ACE_TEXT("ACEStreamEncoder: Encoding %W (%u block, starting %u).\n"), path.c_str(),
               unsigned(requests.size()), start));
      codec.encodeData(path, requests);
      TBX_LOG((LM_DEBUG, ACE_TEXT("ACEStreamEncoder: Results of encoder is %u blocks.\n"),
               unsigned(requests.size())));
      for (const auto& [x, info] : requests) {
        if (stopRequested()) break;
        if (info.done) continue;
        if (store.addDataBlockFromRaw(fileId, x)) send(fileId, x, parms.blockSize);
      }
    }
  } catch (const std::exception& e) {
    TBX_LOG((LM_ERROR, ACE_TEXT("ACEStreamEncoder: exception during encoding %W, %C.\n"), path.c_str(),
             e.what()));
  }
}

bool ACEStreamEncoder::send(const TBXOBJID& fileId, uint32_t block, uint32_t size) {
  const TBXOBJID key = TBXFileShareDataBlockChunk::getUID(fileId, block);
  std::unique_ptr<TBXFileShareDataBlockChunk> chunk = owner.getEncodedStore().getDataBlock(fileId, block);
  if (!chunk) {
    TBX_LOG((LM_WARNING, ACE_TEXT("ACEStreamEncoder: block %u no longer in store, not sent.\n"), block));
    return false;
  }
  TamberixNode& node = owner.getNode();
  auto message = std::make_unique<TBXMessage>(node.getClock());
  message->setDefaults();
  message->addChunk(std::move(chunk));
  message->setTarget(key);
  message->setServiceName(TBXFileShareService::kServiceName);
  message->setCommand(TBXFileShareService::FS_CMD_DATABLOCK);
  message->setSize(size);
  message->setValidityDuration(kPushValidity);
  const bool queued = node.send(message.release(), false, 0);
  sent[key] = node.getClock().monotonic();
  return queued;
}
