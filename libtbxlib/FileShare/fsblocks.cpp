// The block protocol of the file-sharing service: asking, serving, relaying
// and caching single blocks. Everything here runs with the service's write
// lock held.
#include "FileShare/fsblocks.h"

#include <ace/Log_Msg.h>

#include <sstream>

#include "FileShare/encoder.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/filesummary.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "logdebug.h"
#include "message.h"
#include "objectstore.h"
#include "sourcebuilder.h"
#include "tamberixnode.h"

namespace {

// The summary object of a file from the node's store, or an empty handle.
TBXDirectoryObjectPtr findSummary(TamberixNode& node, const TBXOBJID& fileId) {
  TBXObjectStore* store = node.getObjectStore();
  if (!store) return {};
  TBXDirectoryObjectPtr held = store->get(fileId);
  // An object of any other type stored under the file id counts as absent, and that check is what
  // lets asSummary use a static_cast.
  if (!dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get())) return {};
  return held;
}

// Only for handles that findSummary returned non-empty; the cast relies on its type check.
TBXFileSummaryDirectoryObject* asSummary(TBXDirectoryObjectPtr& held) {
  return static_cast<TBXFileSummaryDirectoryObject*>(held.get());
}

// A fresh message of the service with the given command.
std::unique_ptr<TBXMessage> newMessage(TamberixNode& node, uint32_t command) {
  auto message = std::make_unique<TBXMessage>(node.getClock());
  message->setDefaults();
  message->setServiceName(TBXFileShareService::kServiceName);
  message->setCommand(command);
  return message;
}

}  // namespace

// Keeps references into the owner, so the owner's cache, encoded store and source builder must
// outlive this server.
TBXFSBlockServer::TBXFSBlockServer(TBXFileShareService& owner)
    : service(owner),
      fsCache(owner.getCache()),
      fsTmp(owner.getEncodedStore()),
      sourceBuilder(owner.getSourceBuilder()) {}

int64_t TBXFSBlockServer::nowSeconds() const { return helper().nowSeconds(); }

// An unknown shape accepts any non-empty block. A known shape requires an index below total and a
// length of at most blockSize.
bool TBXFSBlockServer::BlockShape::fits(uint32_t block, uint32_t length) const {
  if (length == 0) return false;
  if (!known()) return true;
  if (block >= total || length > blockSize) return false;
  // Every data block before the last must be full.
  if (block + 1 < k) return length == blockSize;
  if (block + 1 == k) {
    // The last data block travels at its real length (or padded to a whole
    // block by some senders).
    const uint64_t rest = fileSize - uint64_t(k - 1) * blockSize;
    return length == rest || length == blockSize;
  }
  // Redundancy blocks, index k and above, must be full-size.
  return length == blockSize;
}

TBXFSBlockServer::BlockShape TBXFSBlockServer::shapeOf(const TBXOBJID& fileId) {
  BlockShape shape;
  // The state of a queued download's codec takes precedence. The summary is consulted only when
  // there is no download, it has no codec, or the codec's k is still 0.
  std::shared_ptr<TBXFSGetHelper> download = downloads().queued(fileId);
  if (download && download->codec) {
    const TBXFSCodecState state = download->codec->getState();
    if (state.k != 0) {
      shape.k = state.k;
      shape.total = state.k + state.M;
      shape.blockSize = state.blockSize;
      shape.fileSize = state.fileSize;
      shape.crcs = download->crcs;
      return shape;
    }
  }
  TBXDirectoryObjectPtr held = findSummary(getNode(), fileId);
  if (!held) return shape;
  // The lock is held only while the fields are copied out; the codec state is parsed after
  // unlocking.
  held.lock();
  TBXFileSummaryDirectoryObject* summary = asSummary(held);
  const std::string codecId = summary->getCodecID();
  const std::string record = summary->getCodecState();
  std::vector<uint32_t> crcs = summary->getCRCs();
  held.unlock();
  // Only the LDPC codec's state can be parsed here, so any other codec leaves the shape unknown.
  if (codecId != TBXLDPCFileShareCodec::getName()) return shape;
  try {
    TBXLDPCFileShareCodec codec;
    std::istringstream in(record);
    if (!codec.loadState(in)) return shape;
    const TBXFSCodecState state = codec.getState();
    shape.k = state.k;
    shape.total = state.k + state.M;
    shape.blockSize = state.blockSize;
    shape.fileSize = state.fileSize;
    // Checksums are kept only when there is exactly one per data block, so crcs[block] is valid
    // for every block below k.
    if (crcs.size() == state.k) shape.crcs = std::move(crcs);
  } catch (const std::exception&) {
    // On a parse exception an empty shape is returned, not the partly filled one.
    return BlockShape{};
  }
  return shape;
}

void TBXFSBlockServer::setAskLoss(uint32_t percent, uint32_t seed) {
  TBXFSWriteGuard guard(helper().lock);
  askLossRng.seed(seed);
  // Example: a percent of 150 is clamped to 100, so every ask is lost.
  askLoss = std::min<uint32_t>(percent, 100);
}

bool TBXFSBlockServer::askDataBlock(uint32_t block, const TBXOBJID& fileId, const TBXOBJID& serverId,
                                    uint32_t validitySeconds, TBXFSGetHelper* download) {
  TamberixNode& node = getNode();
  auto message = newMessage(node, FS_CMD_GET_DATABLOCK);
  message->setFlags(message->getFlags() | MSGFLAG_WANT_FAILURE_ANSWER);
  auto request = std::make_unique<TBXFileShareGetDataBlockChunk>();
  request->setBlockId(block);
  request->setFileId(fileId);
  request->setServerId(serverId);
  message->addChunk(std::move(request));

  // Only a data block (index below k) of a download that has a codec is sent towards a server.
  // Every other ask, including all relayed asks, goes to the block's key.
  const bool dataBlock = download && download->codec && block < download->codec->getState().k;
  TBXOBJID target = TBXFileShareDataBlockChunk::getUID(fileId, block);
  if (dataBlock) {
    target = serverId;
    if (TBXDirectoryObjectPtr held = findSummary(node, fileId)) {
      held.lock();
      const TBXOBJID next = asSummary(held)->getForwardee(false);
      held.unlock();
      // When the summary names a forwardee, that forwardee replaces serverId as the destination.
      if (!(next == TBXOBJID::Null)) target = next;
      if (!(target == serverId))
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: using alternate source %C\n"), target.toString().c_str()));
    }
  }
  message->setValidityDuration(int32_t(validitySeconds));
  // When this node is the destination, a relayed ask or a data block is not sent and true is
  // returned. A redundancy block of a download is instead sent to serverId.
  if (node.areWeTarget(target)) {
    if (!download || dataBlock) {
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: ask data for %C - %u on %C. WE ARE TARGET\n"),
               fileId.toString().c_str(), block, serverId.toString().c_str()));
      return true;
    }
    target = serverId;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: ask data for %C - %u on %C. WE ARE TARGET FOR FEC => REDIRECTED\n"),
             fileId.toString().c_str(), block, serverId.toString().c_str()));
  }
  message->setTarget(target);
  // The test hook's loss: the ask counts as sent and is never seen again.
  if (download && askLoss.load() != 0 && askLossRng() % 100 < askLoss.load()) return true;
  // The second argument is true only when the target is this node's own id.
  const bool sent = node.send(message.release(), target == node.getNodeId(), 2);
  if (sent)
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: ask data for %C - %u on %C. OK\n"), fileId.toString().c_str(),
             block, serverId.toString().c_str()));
  else
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: ask data for %C - %u on %C. FAILED.\n"),
             fileId.toString().c_str(), block, serverId.toString().c_str()));
  return sent;
}

// Returns true with out set when the block is ready. It returns true with out empty when an encode
// was queued instead, which the caller treats as a delayed block. False means this node cannot
// produce the block.
bool TBXFSBlockServer::getLocalBlock(const TBXOBJID& fileId, uint32_t block,
                                     std::unique_ptr<TBXFileShareDataBlockChunk>& out) {
  out.reset();
  // The encoded store is tried first. A miss there falls through to reading the shared file
  // itself.
  if (fsTmp.inStore(fileId, block)) {
    out = fsTmp.getDataBlock(fileId, block);
    if (out) return true;
  }
  TBXDirectoryObjectPtr held = findSummary(getNode(), fileId);
  if (!held) return false;
  std::wstring path;
  try {
    held.lock();
    TBXFileSummaryDirectoryObject* summary = asSummary(held);
    // Only a summary whose server id is this node leads to reading from a local path.
    if (!(summary->getServerId() == getNode().getNodeId())) {
      held.unlock();
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Can't encode, as we are not the original sharer\n")));
      return false;
    }
    path = summary->getFullPath();
    if (path.empty()) {
      held.unlock();
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: No full path set on object !!\n")));
      return false;
    }
    const std::string codecId = summary->getCodecID();
    const std::string record = summary->getCodecState();
    held.unlock();
    // Throws from here on are caught at the bottom, logged with the path, and turned into false
    // with out empty.
    if (codecId != TBXLDPCFileShareCodec::getName())
      throw std::runtime_error("TBXFileShareService::getLocalBlock() : Unknown codec " + codecId);
    TBXLDPCFileShareCodec codec;
    std::istringstream state(record);
    if (!codec.loadState(state))
      throw std::runtime_error("TBXFileShareService::getLocalBlock() : Unable to restore codec state");
    const TBXFSCodecState parms = codec.getState();
    // An index beyond the file's blocks is nobody's to serve, and must not
    // cost the encoder any work.
    if (uint64_t(block) >= uint64_t(parms.k) + parms.M) return false;

    std::unique_ptr<std::istream> in = sourceBuilder.getInputStream(path);
    if (!in) return false;
    // Blocks the codec has to compute are not produced now. A request is queued to the encoder, 10
    // credit points are earned, and true is returned with out empty.
    if (codec.needEncode(block)) {
      in.reset();
      TBXFSEncodeRequest request;
      request.fileId = fileId;
      request.block = block;
      request.time = uint32_t(getNode().getClock().now());
      if (ACEStreamEncoder* encoder = helper().getEncoder()) encoder->queueRequest(request);
      credits += 10;
      return true;
    }
    // 64-bit offset: files are not held to the summary's block limit here.
    in->seekg(std::streamoff(uint64_t(block) * parms.blockSize));
    auto chunk = std::make_unique<TBXFileShareDataBlockChunk>();
    uint8_t* data = chunk->allocData(parms.blockSize);
    in->read(reinterpret_cast<char*>(data), parms.blockSize);
    const auto got = uint32_t(in->gcount());
    const bool last = block + 1 == parms.k;
    // Only the last data block may read short, and an empty read always fails. Example: blockSize
    // 1000 and a 2500-byte file with k 3: block 2 reads 500 bytes and is accepted.
    if (in->bad() || (!last && got != parms.blockSize) || got == 0)
      throw std::runtime_error("TBXFileShareService::getLocalBlock() : Error reading input stream");
    // Trims len to the bytes actually read; the buffer keeps blockSize bytes.
    chunk->shortenData(got);
    out = std::move(chunk);
    out->setBlocknum(block);
    out->setFileId(fileId);
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Direct send\n")));
    return true;
  } catch (const std::exception& e) {
    TBX_LOG((LM_ERROR, ACE_TEXT("TBXFileShareService: exception during local encoding %W, %C.\n"), path.c_str(),
             e.what()));
    out.reset();
    return false;
  }
}

void TBXFSBlockServer::rememberRequester(const TBXOBJID& fileId, uint32_t block, const TBXOBJID& requester) {
  auto it = forwards.find(fileId);
  // The file's entry is created even when the requester is then refused for lack of room.
  if (it == forwards.end()) it = forwards.emplace(fileId, ForwardInfo{}).first;
  ForwardInfo& info = it->second;
  auto who = info.requesters.find(requester);
  if (who == info.requesters.end()) {
    // A new requester beyond kMaxRequestersPerFile is not stored. A known requester still has its
    // count raised below.
    if (info.requesters.size() >= kMaxRequestersPerFile) {
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: too many requesters for %C, %C not remembered\n"),
               fileId.toString().c_str(), requester.toString().c_str()));
      return;
    }
    who = info.requesters.emplace(requester, 0).first;
  }
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Forward remembered %C - %u : %C\n"), fileId.toString().c_str(),
           block, requester.toString().c_str()));
  // Refreshing the time keeps the entry from being dropped by expireForwards.
  info.time = uint32_t(nowSeconds());
  // The count saturates at kMaxRequestsPerRequester, so repeated asks cannot raise the number of
  // blocks owed beyond it.
  if (who->second < kMaxRequestsPerRequester) ++who->second;
}

// isTarget comes in saying whether this node is the message's target. It is set true where the
// message is consumed here, and false where the message itself is turned into the DATABLOCK reply.
bool TBXFSBlockServer::handleCMD_GET_DATABLOCK(TBXMessage& message, bool& isTarget) {
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processing GET_DATABLOCK.\n")));
  auto* request = dynamic_cast<TBXFileShareGetDataBlockChunk*>(message.getChunk("TBXFileShareGetDataBlockChunk"));
  // A message without a request chunk is consumed and nothing else is done.
  if (!request) {
    isTarget = true;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed GET_DATABLOCK.\n")));
    return true;
  }
  const TBXOBJID fileId = request->getFileId();
  const uint32_t block = request->getBlockId();
  const TBXOBJID serverId = request->getServerId();
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: GET received for %C - %u on %C.\n"), fileId.toString().c_str(),
           block, serverId.toString().c_str()));

  // A failed GET (a NACK). For this node's own download, the block's asked entry is zeroed and
  // another block is requested. Otherwise the failure is passed back to the requesters this node
  // remembered.
  if ((message.getFlags() & MSGFLAG_FAILED) != 0) {
    // Failures only passing through a node that is not the target are left alone.
    if (!isTarget) return true;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: NACK Received\n")));
    if (std::shared_ptr<TBXFSGetHelper> download = downloads().queued(fileId)) {
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: trying another block.\n")));
      {
        // The download's asked map is touched only under its own mutex.
        std::lock_guard<std::mutex> hold(download->guard);
        auto asked = download->asked.find(block);
        if (asked != download->asked.end()) asked->second = 0;
      }
      if (!downloads().nextBlock(*download))
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: NACK received, no more blocks to try.\n")));
    } else {
      passFailure(message, *request);
    }
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed GET_DATABLOCK.\n")));
    return true;
  }

  // The cache is checked before the isTarget test, so a node on the path that holds the block
  // answers the request itself.
  std::unique_ptr<TBXFileShareDataBlockChunk> found = fsCache.getDataBlock(fileId, block);
  if (!found) {
    if (!isTarget) return true;
    // delayed is true with found empty when getLocalBlock queued an encode.
    const bool delayed = getLocalBlock(fileId, block, found);
    if (!found) {
      const TBXOBJID sender = message.getSender();
      // An index past a known total is never remembered, so invented block numbers cannot add
      // entries to the forward table.
      const bool inRange = [&] {
        const BlockShape shape = shapeOf(fileId);
        return !shape.known() || block < shape.total;
      }();
      // Only the root of the block's key remembers the requester, and never an empty sender or
      // itself, so relayBlock and passFailure later have a node to answer.
      if (inRange && getNode().areWeTarget(TBXFileShareDataBlockChunk::getUID(fileId, block)) &&
          !(sender == TBXOBJID::Null) && !(sender == getNode().getNodeId()))
        rememberRequester(fileId, block, sender);
      if (delayed) {
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Block found locally but delayed.\n")));
        isTarget = true;
        return true;
      }
      TBXOBJID next = serverId;
      if (TBXDirectoryObjectPtr held = findSummary(getNode(), fileId)) {
        held.lock();
        const TBXOBJID alternate = asSummary(held)->getForwardee(false);
        held.unlock();
        if (!(alternate == TBXOBJID::Null)) next = alternate;
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: using alternate2 source %C\n"), next.toString().c_str()));
      }
      // When the next hop is this node, there is nowhere to forward, so false is returned.
      if (getNode().areWeTarget(next)) {
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: GET CAN'T be forwarded to %C.\n"), next.toString().c_str()));
        return false;
      }
      // With a null download, askDataBlock addresses the ask to the block's key and carries next
      // only as the request's server id.
      if (askDataBlock(block, fileId, next, kRelayValidity, nullptr)) {
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: GET forwarded to %C.\n"), next.toString().c_str()));
        isTarget = true;
        return true;
      }
      // A refused send still consumes the message: true is returned and isTarget is left
      // unchanged.
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed GET_DATABLOCK.\n")));
      return true;
    }
  }

  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Block found => sent.\n")));
  const uint32_t length = found->getLen();
  // The incoming message is reused as the reply. The block chunk moves into it, its size and
  // command are rewritten to DATABLOCK, and backToSender returns it.
  message.addChunk(std::move(found));
  message.setSize(length);
  message.setServiceName(TBXFileShareService::kServiceName);
  message.setCommand(FS_CMD_DATABLOCK);
  // Each block served earns 10 credit points, the same as a queued encode.
  credits += 10;
  message.backToSender(getNode().getNodeId());
  isTarget = false;
  return true;
}

// A copy of the failed request, with the original message's flags, goes to each remembered
// requester that is still owed requests, other than this node. Each send that succeeds uses up one
// of that requester's requests and refreshes the entry.
void TBXFSBlockServer::passFailure(TBXMessage& message, const TBXFileShareGetDataBlockChunk& request) {
  auto it = forwards.find(request.getFileId());
  if (it == forwards.end()) return;
  ForwardInfo& info = it->second;
  for (auto& [requester, count] : info.requesters) {
    if (count == 0 || getNode().areWeTarget(requester)) continue;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Forwarded failed request honored, sending back to %C\n"),
             requester.toString().c_str()));
    auto failure = newMessage(getNode(), FS_CMD_GET_DATABLOCK);
    auto copy = std::make_unique<TBXFileShareGetDataBlockChunk>();
    copy->setBlockId(request.getBlockId());
    copy->setFileId(request.getFileId());
    copy->setServerId(request.getServerId());
    failure->addChunk(std::move(copy));
    failure->setTarget(requester);
    failure->setFlags(message.getFlags());
    if (getNode().send(failure.release(), false, 2)) {
      --count;
      info.time = uint32_t(nowSeconds());
    }
  }
}

// duplicate gives the message its own copy, so the caller keeps its chunk.
bool TBXFSBlockServer::sendBlock(const TBXFileShareDataBlockChunk& chunk, const TBXOBJID& target) {
  auto message = newMessage(getNode(), FS_CMD_DATABLOCK);
  const uint32_t length = chunk.getLen();
  message->addChunk(chunk.duplicate());
  message->setTarget(target);
  message->setSize(length);
  return getNode().send(message.release(), false, 2);
}

// Each remembered requester still owed requests gets its own copy of the block, other than this
// node. A successful send uses up one request and refreshes the entry's time, while a refused send
// costs nothing.
void TBXFSBlockServer::relayBlock(const TBXFileShareDataBlockChunk& chunk) {
  auto it = forwards.find(chunk.getFileId());
  if (it == forwards.end()) return;
  ForwardInfo& info = it->second;
  for (auto& [requester, count] : info.requesters) {
    if (count == 0 || getNode().areWeTarget(requester)) continue;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Forwarded request honored, sending back to %C\n"),
             requester.toString().c_str()));
    if (sendBlock(chunk, requester)) {
      --count;
      info.time = uint32_t(nowSeconds());
    }
  }
}

bool TBXFSBlockServer::handleCMD_DATABLOCK(TBXMessage& message, bool& isTarget) {
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processing DATABLOCK.\n")));
  auto* chunk = dynamic_cast<TBXFileShareDataBlockChunk*>(message.getChunk("TBXFileShareDataBlockChunk"));
  if (!chunk) {
    isTarget = true;
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed DATABLOCK.\n")));
    return true;
  }
  const TBXOBJID fileId = chunk->getFileId();
  const uint32_t block = chunk->getBlocknum();
  const uint32_t length = chunk->getLen();
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: DATA received for %C - %u.\n"), fileId.toString().c_str(),
           block));
  // A block that cannot belong to its file goes no further: neither the
  // codec nor a store ever sees it.
  const BlockShape shape = shapeOf(fileId);
  if (!shape.fits(block, length)) {
    // Empty blocks are refused silently; other blocks that do not fit are refused with a warning.
    if (length != 0)
      TBX_LOG((LM_WARNING, ACE_TEXT("TBXFileShareService: block %u of %C refused (length %u).\n"), block,
               fileId.toString().c_str(), length));
    isTarget = true;
    return true;
  }
  // A block for this node's own queued download goes only to the download: it is neither cached
  // here nor relayed.
  if (std::shared_ptr<TBXFSGetHelper> download = downloads().queued(fileId)) {
    isTarget = true;
    downloads().takeBlock(download, *chunk);
    TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed DATABLOCK.\n")));
    return true;
  }
  // A data block is cached only when it matches the checksum the file's
  // summary publishes, where this node knows the summary.
  const bool checked = block >= shape.k || block >= shape.crcs.size() ||
                       TBXLDPCFileShareCodec::crcWord(chunk->getData(), length) == shape.crcs[block];
  // Where checksums are unknown the block passes. Example: with k 3 and no crcs, block 1 passes;
  // with three crcs it must match crcs[1]. Blocks k and above are never checked.
  if (!checked) {
    TBX_LOG((LM_WARNING, ACE_TEXT("TBXFileShareService: block %u of %C fails its checksum, not cached.\n"), block,
             fileId.toString().c_str()));
  } else if (fsCache.addDataBlock(chunk) && getNode().areWeTarget(chunk->getUID())) {
    bool listed = false;
    // The multimap may hold several blocks per file, and this scan keeps any (file, block) pair
    // from being listed twice.
    for (auto [it, end] = rootBlocks.equal_range(fileId); it != end; ++it) listed = listed || it->second == block;
    if (!listed) rootBlocks.emplace(fileId, block);
  }
  // Only the message's target relays, and never a block that failed its checksum.
  if (isTarget && checked) relayBlock(*chunk);
  TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: Processed DATABLOCK.\n")));
  return true;
}

void TBXFSBlockServer::tick_i() {
  moveRootBlocks();
  expireForwards();
  // Example: the first three calls only count, and the fourth adds 2 credit points and resets the
  // count to 0.
  if (++tickCount == 4) {
    credits += 2;
    tickCount = 0;
  }
}

void TBXFSBlockServer::moveRootBlocks() {
  uint32_t moved = 0;
  // At most kMovesPerTick blocks are sent per call; the remaining entries wait for later ticks.
  for (auto it = rootBlocks.begin(); it != rootBlocks.end() && moved < kMovesPerTick;) {
    const TBXOBJID key = TBXFileShareDataBlockChunk::getUID(it->first, it->second);
    const bool cached = fsCache.inStore(it->first, it->second);
    // An entry stays listed only while its block is still cached and this node is still the key's
    // root.
    if (cached && getNode().areWeTarget(key)) {
      ++it;
      continue;
    }
    // A block the cache let go is no longer ours to move, root or not.
    if (cached) {
      // The block goes to its own key, whichever node that now reaches. The entry is erased below
      // even when the fetch or the send fails.
      if (std::unique_ptr<TBXFileShareDataBlockChunk> chunk = fsCache.getDataBlock(it->first, it->second)) {
        TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: We are not root anymore, moved block %C\n"),
                 key.toString().c_str()));
        sendBlock(*chunk, key);
        ++moved;
      }
    }
    it = rootBlocks.erase(it);
  }
}

void TBXFSBlockServer::expireForwards() {
  const int64_t now = nowSeconds();
  for (auto it = forwards.begin(); it != forwards.end();) {
    // Example with kForwardLifetime 1200: an entry refreshed at 1000 is dropped at 2201 and kept
    // at 2200. The signed 64-bit subtraction keeps a time later than now from wrapping to a huge
    // age.
    if (now - int64_t(it->second.time) > int64_t(kForwardLifetime)) {
      TBX_LOG((LM_DEBUG, ACE_TEXT("TBXFileShareService: forwarder expired for %C\n"), it->first.toString().c_str()));
      // The whole file entry goes, with every requester and the counts still owed to them.
      it = forwards.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes the write lock itself, unlike the handlers above.
bool TBXFSBlockServer::isRootBlock(const TBXOBJID& fileId, uint32_t block) {
  TBXFSWriteGuard guard(helper().lock);
  for (auto [it, end] = rootBlocks.equal_range(fileId); it != end; ++it)
    if (it->second == block) return true;
  return false;
}

uint32_t TBXFSBlockServer::forwardCount(const TBXOBJID& fileId, const TBXOBJID& requester) {
  TBXFSWriteGuard guard(helper().lock);
  auto it = forwards.find(fileId);
  if (it == forwards.end()) return 0;
  auto who = it->second.requesters.find(requester);
  // Returns 0 for an unknown file or requester, the same as for a requester whose requests are
  // used up.
  return who == it->second.requesters.end() ? 0 : who->second;
}

size_t TBXFSBlockServer::forwardRequesters(const TBXOBJID& fileId) {
  TBXFSWriteGuard guard(helper().lock);
  auto it = forwards.find(fileId);
  // Requesters whose count has dropped to 0 are still included until the file's entry expires.
  return it == forwards.end() ? 0 : it->second.requesters.size();
}
