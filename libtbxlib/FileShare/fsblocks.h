// The block server of the file-sharing service: asking, serving, relaying
// and caching single blocks (the service's two commands), with the list of
// cached blocks this node is the root of, the requests it forwards, and the
// credit points it earns.
//
// The service owns it. Everything here runs with the service's write lock
// held, except the operations that say they take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "FileShare/fileshare.h"

class TBXFSDownloadQueue;

class TBXFSBlockServer {
 public:
  using TBXFSGetHelper = TBXFileShareService::TBXFSGetHelper;
  using ForwardInfo = TBXFileShareService::ForwardInfo;
  static constexpr auto FS_CMD_GET_DATABLOCK = TBXFileShareService::FS_CMD_GET_DATABLOCK;
  static constexpr auto FS_CMD_DATABLOCK = TBXFileShareService::FS_CMD_DATABLOCK;

  // Bounds on what one file's root remembers of who asked it, so that a
  // request cannot make this node push blocks without limit to a node it
  // names.
  static constexpr size_t kMaxRequestersPerFile = 32;
  static constexpr uint32_t kMaxRequestsPerRequester = 8;
  static constexpr uint32_t kRelayValidity = 1200;
  static constexpr uint32_t kForwardLifetime = 1200;
  static constexpr uint32_t kMovesPerTick = 3;

  explicit TBXFSBlockServer(TBXFileShareService& service);
  TBXFSBlockServer(const TBXFSBlockServer&) = delete;
  TBXFSBlockServer& operator=(const TBXFSBlockServer&) = delete;

  // The two commands of the block protocol.
  bool handleCMD_GET_DATABLOCK(TBXMessage& message, bool& isTarget);
  bool handleCMD_DATABLOCK(TBXMessage& message, bool& isTarget);
  // Sends one block ask towards the block's key (a data block of a download:
  // towards its server); false when the node refused to send it.
  bool askDataBlock(uint32_t block, const TBXOBJID& fileId, const TBXOBJID& serverId, uint32_t validitySeconds,
                    TBXFSGetHelper* download);
  // The timer's housekeeping: root blocks moved, forwards expired, and
  // credit points every fourth tick.
  void tick_i();
  // Empties the root-block list (the service's init).
  void clearRootBlocks_i() { rootBlocks.clear(); }

  // Read without the lock (the status report).
  uint32_t getCredits() const { return credits.load(); }
  // Test hook beside the send path: this share (0 to 100) of block asks is
  // lost as if the network had dropped it, from a generator seeded here.
  // Write lock.
  void setAskLoss(uint32_t percent, uint32_t seed);
  // Write lock. Whether (file, block) is on the root-block list; the number
  // of requests of `requester` the file's root still owes (0 when none).
  bool isRootBlock(const TBXOBJID& fileId, uint32_t block);
  uint32_t forwardCount(const TBXOBJID& fileId, const TBXOBJID& requester);
  size_t forwardRequesters(const TBXOBJID& fileId);

 private:
  // Block shape of a file: data-block count, total and block size, with the
  // checksum list when known; what the download's codec or the summary says.
  struct BlockShape {
    uint32_t k = 0;
    uint32_t total = 0;
    uint32_t blockSize = 0;
    uint64_t fileSize = 0;
    std::vector<uint32_t> crcs;
    bool known() const { return total != 0 && blockSize != 0; }
    // Whether a block of this index and length can belong to the file.
    bool fits(uint32_t block, uint32_t length) const;
  };
  BlockShape shapeOf(const TBXOBJID& fileId);

  bool getLocalBlock(const TBXOBJID& fileId, uint32_t block, std::unique_ptr<TBXFileShareDataBlockChunk>& out);
  void passFailure(TBXMessage& message, const TBXFileShareGetDataBlockChunk& request);
  void relayBlock(const TBXFileShareDataBlockChunk& chunk);
  void rememberRequester(const TBXOBJID& fileId, uint32_t block, const TBXOBJID& requester);
  // Sends the block to `target` as a fresh delivery; false when refused.
  bool sendBlock(const TBXFileShareDataBlockChunk& chunk, const TBXOBJID& target);
  void moveRootBlocks();
  void expireForwards();

  TBXFSHelper& helper() const { return service.getHelper(); }
  TamberixNode& getNode() const { return service.getNode(); }
  TBXFSDownloadQueue& downloads() const { return service.downloads(); }
  int64_t nowSeconds() const;

  TBXFileShareService& service;
  TBXFSLFUBlockStore& fsCache;
  TBXFSLFUBlockStore& fsTmp;
  TBXSourceBuilder& sourceBuilder;
  std::multimap<TBXOBJID, uint32_t> rootBlocks;
  std::unordered_map<TBXOBJID, ForwardInfo, TBXOBJIDHash> forwards;
  std::atomic<uint32_t> credits{0};
  uint32_t tickCount = 0;
  std::atomic<uint32_t> askLoss{0};
  std::mt19937 askLossRng;
};
