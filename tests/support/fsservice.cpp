/*
 * Test fixture for the file-sharing service on a node whose send queues are read by the test.
 * SetUp starts the node. startService puts the service on it. shareFile writes a random file, puts
 * its signed summary in the node's store, and precomputes its redundancy blocks with a separate
 * codec. The remaining helpers build block requests and deliveries, read what the node queued, and
 * move the file to another server.
 */
#include "support/fsservice.h"

#include <map>
#include <random>
#include <sstream>

#include "FileShare/filesummary.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "acehelper.h"
#include "acenetsend.h"
#include "objectstore.h"
#include "sha1id.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace tbxtest {

CountingSink::CountingSink(const TBXOBJID& id) { fileId = id; }

void CountingSink::setStatus(StatusType s) {
  ++touches;
  // The base class still receives the status, so getStatus reports it.
  TBXFSSink::setStatus(s);
}

void CountingSink::end() {
  ++touches;
  ++ends;
}

std::wstring CountingSink::getName() const {
  ++touches;
  return L"counted";
}

void FileShareFixture::SetUp() {
  withoutSendThreads();
  startNode(true);
}

void FileShareFixture::TearDown() { stopAll(); }

std::wstring FileShareFixture::dataDir() const { return cast_xstring(setup.dir()); }

TBXFileShareService& FileShareFixture::startService(uint64_t cacheSize) {
  service = std::make_unique<TBXFileShareService>(*node, builder, dataDir(), cacheSize, timings);
  return *service;
}

void FileShareFixture::stopAll() {
  // The node is shut down first, and the service, which was built on *node, is dropped before the
  // node itself.
  if (node) node->shutdown();
  service.reset();
  node.reset();
}

void FileShareFixture::restartNode() {
  stopAll();
  startNode(true);
}

void FileShareFixture::shareFile(uint64_t size, uint32_t blockSize, uint32_t percent,
                                 const std::string& codecId) {
  // A fixed seed gives the same bytes for the same size on every run.
  std::mt19937 rng(7);
  content.resize(size);
  for (auto& b : content) b = uint8_t(rng());
  sourcePath = setup.file("shared.bin");
  writeFile(sourcePath, content);
  fileId = tbxSha1Id(content.data(), content.size());
  TBXLDPCFileShareCodec codec;
  codec.setValues(size, blockSize, percent);
  state = codec.getState();
  crcs.clear();
  // One CRC is kept for each of the k data blocks, computed on their bytes as they travel.
  for (uint32_t i = 0; i < state.k; ++i) {
    const auto block = dataBlock(i);
    crcs.push_back(TBXLDPCFileShareCodec::crcWord(block.data(), block.size()));
  }
  std::ostringstream record;
  codec.saveState(record);

  auto summary = TBXDirectoryObjectPtr::adopt(new TBXFileSummaryDirectoryObject());
  auto* s = static_cast<TBXFileSummaryDirectoryObject*>(summary.get());
  s->setClock(clock);
  s->setObjId(fileId);
  s->setupFile(cast_xstring(sourcePath), L"", size);
  s->setFullPath(cast_xstring(sourcePath));
  s->setCodecID(codecId);
  s->setCodecState(record.str());
  s->setCRCs(crcs);
  s->setServerId(self());
  // A failing ASSERT returns from shareFile at once, leaving the remaining fields unset.
  ASSERT_TRUE(s->sign(*node->getCryptoInfo()));
  ASSERT_TRUE(store().add(s));

  // Every redundancy block, built once by a codec of the test's own.
  TBXFSBlockStore blocks(cast_xstring(setup.file("reference")), false, false);
  ASSERT_TRUE(blocks.initBlockStore());
  std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> requests;
  for (uint32_t j = 0; j < state.M; ++j) {
    // Each redundancy block k+j gets an empty file in the reference store. The map entry receives
    // its path, which encodeData then writes into.
    auto out = blocks.getOutputStream(fileId, state.k + j, requests[state.k + j].path);
    ASSERT_TRUE(out && out->close());
  }
  ASSERT_TRUE(codec.encodeData(cast_xstring(sourcePath), requests));
  reference.clear();
  for (uint32_t j = 0; j < state.M; ++j) {
    auto file = readFile(tbxNarrow(requests.at(state.k + j).path));
    // The first four bytes of each written file are skipped. Only the bytes after them are kept as
    // the block.
    reference.emplace_back(file.begin() + 4, file.end());
  }
  blocks.purgeAll();
}

// The index is a block number, not a position. With k = 4, block 5 is reference[1], and any index
// outside k..k+M-1 throws from at().
std::vector<uint8_t> FileShareFixture::referenceBlock(uint32_t index) { return reference.at(index - state.k); }

std::vector<uint8_t> FileShareFixture::dataBlock(uint32_t i) const {
  const size_t off = size_t(i) * state.blockSize;
  // The last block may be short: with a 10-byte file and blocks of 4, block 2 starts at byte 8 and
  // holds 2 bytes.
  const size_t len = std::min<size_t>(state.blockSize, content.size() - off);
  return std::vector<uint8_t>(content.begin() + long(off), content.begin() + long(off + len));
}

std::shared_ptr<TBXFileShareService::TBXFSGetHelper> FileShareFixture::downloadInto(TBXFSSink& sink) {
  auto download = std::make_shared<TBXFileShareService::TBXFSGetHelper>(sink);
  download->fileId = fileId;
  download->fileSize = content.size();
  download->crcs = crcs;
  // The codec is loaded from the kSize bytes of the fixture's codec state.
  std::istringstream record(std::string(reinterpret_cast<const char*>(state.toBytes().data()),
                                        TBXFSCodecState::kSize));
  EXPECT_TRUE(download->codec->loadState(record));
  return download;
}

std::vector<Taken> FileShareFixture::sent() { return drain(task().normalQueue()); }

std::unique_ptr<TBXMessage> FileShareFixture::blockRequest(uint32_t block, const TBXOBJID& server,
                                                           const TBXOBJID& sender) {
  auto m = std::make_unique<TBXMessage>(clock);
  m->setDefaults();
  m->setServiceName(TBXFileShareService::kServiceName);
  m->setCommand(TBXFileShareService::FS_CMD_GET_DATABLOCK);
  m->setFlags(m->getFlags() | MSGFLAG_WANT_FAILURE_ANSWER);
  // A Null sender adds no back trace at all.
  if (!sender.isNull()) m->addBackTrace(sender, TBXOBJID::Null);
  auto chunk = std::make_unique<TBXFileShareGetDataBlockChunk>();
  chunk->setBlockId(block);
  chunk->setFileId(fileId);
  chunk->setServerId(server);
  m->addChunk(std::move(chunk));
  return m;
}

std::unique_ptr<TBXMessage> FileShareFixture::blockDelivery(uint32_t block, const std::vector<uint8_t>& bytes) {
  auto m = std::make_unique<TBXMessage>(clock);
  m->setDefaults();
  m->setServiceName(TBXFileShareService::kServiceName);
  m->setCommand(TBXFileShareService::FS_CMD_DATABLOCK);
  auto chunk = std::make_unique<TBXFileShareDataBlockChunk>();
  chunk->copyData(bytes.data(), uint32_t(bytes.size()));
  chunk->setBlocknum(block);
  chunk->setFileId(fileId);
  m->addChunk(std::move(chunk));
  return m;
}

void FileShareFixture::shareServedElsewhere(uint32_t blockSize) {
  startService();
  shareFile(4 * uint64_t(blockSize), blockSize, 50);
  // A file of four blocks with 50 percent redundancy must give these counts.
  ASSERT_EQ(4u, state.k);
  ASSERT_EQ(2u, state.M);
  server = near(1);
  ASSERT_TRUE(addLiveHop(*node, server, 4000));
  serveFrom(server);
}

std::vector<BlockAsk> blockAsks(const std::vector<Taken>& out) {
  std::vector<BlockAsk> found;
  for (const Taken& t : out) {
    if (!t.message || t.message->getCommand() != TBXFileShareService::FS_CMD_GET_DATABLOCK) continue;
    // The chunk is looked up by name. A request without it is skipped.
    auto* chunk = dynamic_cast<TBXFileShareGetDataBlockChunk*>(t.message->getChunk("TBXFileShareGetDataBlockChunk"));
    if (chunk) found.push_back({chunk->getFileId(), chunk->getBlockId(), t.message->getValidityDuration()});
  }
  return found;
}

void FileShareFixture::serveFrom(const TBXOBJID& server) {
  TBXDirectoryObjectPtr held = store().get(fileId);
  auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
  ASSERT_NE(nullptr, summary);
  // The change is made while the held pointer is locked.
  held.lock();
  summary->setServerId(server);
  held.unlock();
}

}  // namespace tbxtest
