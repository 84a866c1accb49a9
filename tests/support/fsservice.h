// The file-sharing service for tests: a running node (its send queues kept
// for the test to read, its clock moved by hand) with the service on it, and
// a shared file with its summary object in the node's store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fscodec.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "message.h"
#include "objid.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "support/queues.h"

namespace tbxtest {

// A sink that only counts what is done to it.
class CountingSink : public TBXFSSink {
 public:
  explicit CountingSink(const TBXOBJID& id);
  void setStatus(StatusType s) override;
  bool start(uint64_t, const std::wstring&, const std::wstring&, const TBXOBJID&) override { return true; }
  void end() override;
  void reset() override { ++touches; }
  void purgeTmp() override { ++touches; }
  void setSizeOffset(int64_t) override {}
  int64_t getSizeOffset() const override { return 0; }
  std::wstring getName() const override;
  TBXFSGenericBlockStore* getBlockStore() override { return nullptr; }
  uint64_t getSize() const override { return 0; }
  std::wstring getTbxName() const override { return L"counted"; }
  std::wstring getTbxMetaData() const override { return L""; }

  std::atomic<int> ends{0};
  // Every call but getStatus and getID.
  mutable std::atomic<int> touches{0};
};

// A block request among queued messages.
struct BlockAsk {
  TBXOBJID fileId;
  uint32_t block = 0;
  int32_t validity = 0;  // seconds
};
std::vector<BlockAsk> blockAsks(const std::vector<Taken>& out);

class FileShareFixture : public NodeFixture {
 protected:
  static constexpr uint64_t kCacheSize = 209715200;  // 200 MiB

  void SetUp() override;
  void TearDown() override;

  // The service on the node, with the given cache size.
  TBXFileShareService& startService(uint64_t cacheSize = kCacheSize);
  // Shuts the node down and drops the service, then a fresh node on the same
  // directory (and a service again when asked).
  void stopAll();
  void restartNode();

  // A file of `size` random bytes in the data directory, cut into blocks of
  // `blockSize` with `percent` redundancy, announced by a signed summary
  // with codec id `codecId` in the node's store.
  void shareFile(uint64_t size, uint32_t blockSize, uint32_t percent,
                 const std::string& codecId = TBXLDPCFileShareCodec::getName());
  // Redundancy block `index` of the shared file as a separate codec builds it.
  std::vector<uint8_t> referenceBlock(uint32_t index);
  // Bytes of data block i as they travel (the last one at its real length).
  std::vector<uint8_t> dataBlock(uint32_t i) const;
  // A download record of the shared file into `sink`, its codec restored
  // from the summary.
  std::shared_ptr<TBXFileShareService::TBXFSGetHelper> downloadInto(TBXFSSink& sink);
  // The messages the node queued for the network.
  std::vector<Taken> sent();

  // A block request for block `block` of the shared file, naming `server`,
  // first sent by `sender` (none when Null).
  std::unique_ptr<TBXMessage> blockRequest(uint32_t block, const TBXOBJID& server, const TBXOBJID& sender);
  // A block delivery of the shared file carrying `bytes`.
  std::unique_ptr<TBXMessage> blockDelivery(uint32_t block, const std::vector<uint8_t>& bytes);
  // The shared file's summary names `server` as its server from now on.
  void serveFrom(const TBXOBJID& server);
  // The service, and a shared file of four data blocks and two redundancy
  // blocks of `blockSize` that another node, `server`, serves.
  void shareServedElsewhere(uint32_t blockSize);
  // Bytes of block i as they travel: a data block or a redundancy block.
  std::vector<uint8_t> blockBytes(uint32_t i) { return i < state.k ? dataBlock(i) : referenceBlock(i); }

  std::wstring dataDir() const;

  TBXStandardSourceBuilder builder;
  TBXFSTaskTimings timings{480, 0};
  std::unique_ptr<TBXFileShareService> service;

  std::vector<uint8_t> content;
  std::string sourcePath;
  TBXOBJID fileId;
  TBXFSCodecState state;
  std::vector<uint32_t> crcs;
  TBXOBJID server;  // of shareServedElsewhere

 private:
  std::vector<std::vector<uint8_t>> reference;
};

}  // namespace tbxtest
