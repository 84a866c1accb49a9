#include "FileShare/fscodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <ace/Log_Msg.h>

#include "FileShare/blockfile.h"
#include "FileShare/filemap.h"
#include "FileShare/packetpool.h"
#include "FileShare/fssink.h"
#include "fileutil.h"
#include "wtext.h"

namespace {

constexpr int32_t kSeed = 2004;

void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// What the data-packet callback hands out: the buffer of one data block of
// one file, reached through the context of the operation that asks.
struct BlockContext {
  virtual ~BlockContext() = default;
  virtual void* block(int32_t size, int32_t index) = 0;
};

// Encoding reads the source with pread, each data block into a buffer of
// its own for the row being built: mapping a region per block costs page
// faults and unmapping that outweigh the copies, even from the page cache. A
// row needs a handful of data blocks, and they go back to the pool (and
// their table entries are cleared) when it is built.
struct ReadContext : BlockContext {
  ReadContext(int f, uint32_t bytes, uint32_t blocks, void** t) : fd(f), blockSize(bytes), readable(blocks), table(t) {
    pool.reset(bytes);
  }
  const int fd;
  const uint32_t blockSize;
  const uint32_t readable;  // data blocks read from the file; the short last one is the caller's
  void** table;
  TBXPacketPool pool;
  std::vector<TBXPacketPool::Buffer> lent;
  std::vector<int32_t> lentIndex;

  void* block(int32_t size, int32_t index) override {
    if (index < 0 || uint32_t(index) >= readable || uint32_t(size) != blockSize)
      throw std::out_of_range("fscodec_callback: block " + std::to_string(index) + " out of range");
    TBXPacketPool::Buffer b = pool.take();
    const int64_t n = tbxPreadFull(fd, b.get(), blockSize, uint64_t(uint32_t(index)) * blockSize);
    if (n != int64_t(blockSize))
      throw std::runtime_error("encodeData(): unable to read block " + std::to_string(index) +
                               " of the source file" + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
    lentIndex.push_back(index);
    lent.push_back(std::move(b));
    return lent.back().get();
  }

  // The row is built: its data blocks are no longer in the table.
  void endRow() {
    for (int32_t i : lentIndex) table[i] = nullptr;
    lentIndex.clear();
    lent.clear();
  }
};

// Decoding writes data blocks into the download's file with pwrite and reads
// back the ones it needs again, instead of mapping a region per block: the
// mappings' faults and unmapping cost more than the copies. The session asks
// for a block whose table entry is still null only to store it, and reads
// every buffer it is given before it asks again; so one buffer waits to be
// written (until the next request or the end of the step) and one holds the
// block last read. (Writing an arriving block straight from the caller's
// buffer, without the copy into ours, measured slower.) A block's checksum is
// computed as it is written, while in memory; the file's hash reads it back
// on a thread of the hashing task.
struct WriteContext : BlockContext {
  WriteContext(int f, uint32_t bytes, uint32_t blocks, uint32_t last, void* const* t,
               TBXLDPCFileShareCodec::IoBuffers& io, TBXLDPCFileShareCodec::Check& c)
      : fd(f), blockSize(bytes), k(blocks), lastLength(last), table(t), pending(io.pending), read(io.read), check(c) {}
  const int fd;
  const uint32_t blockSize;
  const uint32_t k;
  const uint32_t lastLength;
  void* const* table;
  // The codec's, kept from call to call: fresh buffers each call would be
  // fresh memory to fault in.
  std::unique_ptr<uint64_t[]>& pending;  // a block to be written
  std::unique_ptr<uint64_t[]>& read;     // the block last read or written
  TBXLDPCFileShareCodec::Check& check;
  int64_t pendingIndex = -1;
  int64_t readIndex = -1;
  uint32_t written = 0;

  // Writes the waiting block; it then serves as the block last read.
  void flush() {
    if (pendingIndex < 0) return;
    if (!tbxPwriteAll(fd, pending.get(), blockSize, uint64_t(pendingIndex) * blockSize))
      throw std::runtime_error(std::string("addDataToDecode(): unable to write a block: ") + std::strerror(errno));
    const auto index = uint32_t(pendingIndex);
    check.crc[index] = TBXLDPCFileShareCodec::crcWord(reinterpret_cast<const uint8_t*>(pending.get()),
                                                      index + 1 == k ? lastLength : blockSize);
    check.hash.written(index);
    std::swap(pending, read);
    readIndex = pendingIndex;
    pendingIndex = -1;
    ++written;
  }

  void* block(int32_t size, int32_t index) override {
    if (index < 0 || uint32_t(index) >= k || uint32_t(size) != blockSize)
      throw std::out_of_range("fscodec_callback: block " + std::to_string(index) + " out of range");
    flush();
    if (!table[index]) {
      pendingIndex = index;
      return pending.get();
    }
    if (readIndex != index) {
      auto* out = reinterpret_cast<uint8_t*>(read.get());
      readIndex = -1;
      const int64_t n = tbxPreadFull(fd, out, blockSize, uint64_t(index) * blockSize);
      if (n < 0)
        throw std::runtime_error(std::string("addDataToDecode(): unable to read a block: ") + std::strerror(errno));
      // The last block's padding lies past the end once the file is cut to
      // its size.
      std::memset(out + n, 0, blockSize - size_t(n));
      readIndex = index;
    }
    return read.get();
  }
};

// Marks a data block present in the decoder's table without a buffer: the
// session reaches data blocks only through the callback.
uint8_t presentMark;

}  // namespace

std::array<uint8_t, TBXFSCodecState::kSize> TBXFSCodecState::toBytes() const {
  std::array<uint8_t, kSize> b{};
  putBE(&b[0], fileSize, 8);
  putBE(&b[8], blockSize, 4);
  putBE(&b[12], k, 4);
  putBE(&b[16], M, 4);
  putBE(&b[20], d, 4);
  return b;
}

TBXFSCodecState TBXFSCodecState::fromBytes(const uint8_t* b) {
  TBXFSCodecState s;
  s.fileSize = getBE(&b[0], 8);
  s.blockSize = uint32_t(getBE(&b[8], 4));
  s.k = uint32_t(getBE(&b[12], 4));
  s.M = uint32_t(getBE(&b[16], 4));
  s.d = uint32_t(getBE(&b[20], 4));
  return s;
}

void TBXFSCodecState::validate() const {
  auto refuse = [this](const std::string& why) {
    throw std::invalid_argument("TBXLDPCFileShareCodec: codec state refused (" + why + "): size " +
                                std::to_string(fileSize) + ", block " + std::to_string(blockSize) +
                                ", k " + std::to_string(k) + ", M " + std::to_string(M) + ", d " +
                                std::to_string(d));
  };
  if (fileSize == 0) refuse("empty file");
  if (blockSize == 0 || blockSize > kMaxBlockSize || blockSize % 4 != 0) refuse("block size");
  if (k < 1 || k > kMaxBlocks) refuse("data block count");
  if (uint64_t(k) != (fileSize + blockSize - 1) / blockSize) refuse("data block count does not match the size");
  if (M < 1 || M > kMaxBlocks) refuse("redundancy block count");
  if (d < 1 || d > M || d > kMaxLeftDegree) refuse("left degree");
}

uint32_t TBXLDPCFileShareCodec::setValues(uint64_t size, uint32_t block, uint32_t pct) {
  blockSize = block;
  percent = pct;
  k = uint32_t((size + block - 1) / block);
  M = (k * pct + 50) / 100;
  if (M == 0 && pct != 0) M = 1;
  fileSize = size;
  d = M > 2 ? 3 : M;
  return d;
}

bool TBXLDPCFileShareCodec::saveState(std::ostream& out) const {
  const auto bytes = getState().toBytes();
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return !out.bad() && !out.fail();
}

bool TBXLDPCFileShareCodec::loadState(std::istream& in) {
  uint8_t bytes[TBXFSCodecState::kSize];
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (in.bad() || in.fail()) return false;
  const TBXFSCodecState s = TBXFSCodecState::fromBytes(bytes);
  s.validate();
  std::lock_guard<std::recursive_mutex> g(lock);
  // A decoder table sized for other values must not outlive them.
  if (s.k != k || s.M != M || s.d != d || s.blockSize != blockSize || s.fileSize != fileSize) resetDecode();
  fileSize = s.fileSize;
  blockSize = s.blockSize;
  k = s.k;
  M = s.M;
  d = s.d;
  return true;
}

TBXLDPCFileShareCodec::TBXLDPCFileShareCodec() : TBXLDPCFileShareCodec(nullptr) {}

TBXLDPCFileShareCodec::TBXLDPCFileShareCodec(std::shared_ptr<TBXFSHashTask> hashTask)
    : check(std::move(hashTask)) {}
TBXLDPCFileShareCodec::~TBXLDPCFileShareCodec() = default;

void TBXLDPCFileShareCodec::Check::reset(uint32_t blocks) {
  hash.stop();
  crc.assign(blocks, 0);
}

uint32_t TBXLDPCFileShareCodec::crcWord(const uint8_t* data, size_t n) {
  const uint32_t a = tbxblockfile::adler32(data, n);
  return (a >> 24) | ((a >> 8) & 0xFF00) | ((a << 8) & 0xFF0000) | (a << 24);
}

void* TBXLDPCFileShareCodec::fscodec_callback(int32_t size, int32_t index, void* context) {
  return static_cast<BlockContext*>(context)->block(size, index);
}

bool TBXLDPCFileShareCodec::encodeData(const std::wstring& sourcePath,
                                       std::map<uint32_t, encodedInfo>& requests) {
  if (requests.empty())
    throw std::invalid_argument("TBXLDPCFileShareCodec::encodeData() no streams requested");
  if (M == 0)
    throw std::logic_error("TBXLDPCFileShareCodec::encodeData() no redundancy blocks to compute, forgot to init ?");

  // A block beyond the file's blocks can never be built.
  for (auto it = requests.lower_bound(k + M); it != requests.end();) {
    ::unlink(tbxNarrow(it->second.path).c_str());
    it = requests.erase(it);
  }
  if (requests.empty()) return true;

  LDPCFecSession enc;
  if (enc.InitSession(int32_t(k), int32_t(M), int32_t(blockSize), LDPCFecSession::FLAG_CODER, int32_t(d),
                      kSeed, TypeSTAIRS) != 0)
    throw std::runtime_error("encodeData(): Unable to initialize codec for coding");
  enc.SetCallbackFunctions(&fscodec_callback);

  std::vector<void*> table;
  TBXPacketPool blocks;
  TBXPacketPool::Buffer lastBlock, built, previous;
  try {
    table.assign(size_t(k) + M, nullptr);
    blocks.reset(blockSize);
    lastBlock = blocks.take();
    built = blocks.take();
    previous = blocks.take();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("encodeData(): No memory left");
  }
  TBXUniqueFd source = tbxOpenNoFollow(tbxNarrow(sourcePath), false);

  // The last data block is read whole and zero-padded to a whole block.
  {
    const uint32_t L = lastBlockLength();
    auto* dst = reinterpret_cast<uint8_t*>(lastBlock.get());
    if (!source || tbxPreadFull(source.get(), dst, L, uint64_t(k - 1) * blockSize) != int64_t(L)) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("FSCodec: %p.\n"), ACE_TEXT("encodeData()")));
      throw std::runtime_error("encodeData(): Unable to map source file.");
    }
    std::memset(dst + L, 0, blockSize - L);
    table[k - 1] = dst;
  }
  ReadContext ctx(source.get(), blockSize, k - 1, table.data());

  for (uint32_t j = 0; j < M; ++j) {
    const uint32_t key = k + j;
    auto req = requests.find(key);
    if (req == requests.end()) continue;
    const std::string blockPath = tbxNarrow(req->second.path);
    auto dropRequest = [&] {
      table[key] = nullptr;
      ::unlink(blockPath.c_str());
    };

    TBXUniqueFd fd = tbxOpenNoFollow(blockPath, true);
    if (!fd) throw std::runtime_error("encodeData(): Unable to map destination block file.");
    auto* out = reinterpret_cast<uint8_t*>(built.get());
    if (req->second.done) {
      // Already holds its block: read as the next one's predecessor.
      const int64_t n = tbxPreadFull(fd.get(), out, blockSize, 4);
      if (n < 0) throw std::runtime_error("encodeData(): Unable to map destination block file.");
      std::memset(out + n, 0, blockSize - size_t(n));
    } else if (!table[key - 1]) {
      // Neither built nor requested: block j cannot be computed now.
      dropRequest();
      requests.erase(req);
      continue;
    } else {
      int rc;
      try {
        rc = enc.BuildFecPacket(table.data(), int32_t(j), out, static_cast<BlockContext*>(&ctx));
      } catch (...) {
        ctx.endRow();
        dropRequest();
        throw;
      }
      ctx.endRow();
      if (rc != 0) {
        dropRequest();
        throw std::runtime_error("encodeData(): error when creating FEC packet");
      }
      // Not forced to the disk: readers see the block through the page
      // cache, and the store of built blocks is emptied when the service
      // starts.
      if (!tbxPwriteAll(fd.get(), out, blockSize, 4)) {
        const int err = errno;
        dropRequest();
        throw std::runtime_error(std::string("encodeData(): unable to write a block file: ") + std::strerror(err));
      }
    }
    // Block j is now the only redundancy block a later row needs (block
    // k - 1 before the first is the padded last data block).
    if (j > 0) table[key - 1] = nullptr;
    table[key] = out;
    std::swap(built, previous);
  }
  return true;
}

bool TBXLDPCFileShareCodec::needPacket(uint32_t index) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (uint64_t(index) >= uint64_t(k) + M) return false;
  if (!tableActive || !session.isInitialized()) return true;
  return !session.PacketAlreadyKnown(table.data(), int32_t(index));
}

bool TBXLDPCFileShareCodec::mayNeedPacket(uint32_t index) {
  std::unique_lock<std::recursive_mutex> g(lock, std::try_to_lock);
  if (g.owns_lock()) return needPacket(index);
  return uint64_t(index) < uint64_t(k) + M;
}

void TBXLDPCFileShareCodec::resetDecode() {
  std::lock_guard<std::recursive_mutex> g(lock);
  session.EndSession();
  table.clear();
  tableActive = false;
  io = IoBuffers();
  check.reset(0);
}

void TBXLDPCFileShareCodec::loadProgress(TBXFSSink& sink) {
  TBXFSGenericBlockStore* store = sink.getBlockStore();
  if (!store) return;
  uint32_t length = 0, flags = 0;
  std::unique_ptr<std::istream> in = store->getInputStream(TBXOBJID::Null, 0, length, flags);
  if (!in || !in->good()) return;
  std::vector<uint32_t> words(k);
  in->read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
  const bool whole = size_t(in->gcount()) == words.size() * 4;
  // Exactly k words, or the record belongs to another file: start afresh.
  if (!whole || in->peek() != std::char_traits<char>::eof()) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("FSCodec: progress record of another size than %u blocks ignored.\n"), k));
    return;
  }
  for (uint32_t i = 0; i < k; ++i)
    if (words[i] != 0) table[i] = &presentMark;
}

bool TBXLDPCFileShareCodec::saveProgress(TBXFSSink& sink, int fd) {
  TBXFSGenericBlockStore* store = sink.getBlockStore();
  if (!store) return false;
  // The record may only count blocks the disk holds: the blocks written
  // since the last record reach the disk before the new record does.
  if (unsavedBlocks != 0) {
    TBXUniqueFd opened;
    if (fd < 0) {
      // Never created here: a file that is gone holds none of the blocks.
      opened = tbxOpenNoFollow(tbxNarrow(sink.getName()), false);
      fd = opened.get();
    }
    if (fd < 0 || ::fdatasync(fd) != 0) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("FSCodec: unable to flush the download's blocks (%C); progress record kept.\n"),
                 std::strerror(errno)));
      return false;
    }
  }
  std::vector<uint32_t> words(k);
  for (uint32_t i = 0; i < k; ++i) words[i] = table[i] ? 1 : 0;
  // The block store's unchecked form (its flags word, then the data),
  // replaced whole so that a crash leaves the old record or the new one.
  const std::string bytes = tbxblockfile::encode(TBXOBJID::Null, reinterpret_cast<const uint8_t*>(words.data()),
                                                 uint32_t(words.size() * 4), false, false);
  if (!tbxWriteFileAtomic(tbxNarrow(store->getStreamName(TBXOBJID::Null, 0)), bytes, 0644)) {
    // Only the record is lost: after a restart the blocks are asked again.
    ACE_DEBUG((LM_ERROR, ACE_TEXT("FSCodec: unable to save the download's progress record.\n")));
    return false;
  }
  unsavedBlocks = 0;
  return true;
}

bool TBXLDPCFileShareCodec::flushProgress(TBXFSSink& sink) {
  std::lock_guard<std::recursive_mutex> g(lock);
  return tableActive && saveProgress(sink, -1);
}

void TBXLDPCFileShareCodec::checkResult(TBXFSSink& sink, int fd, const std::vector<uint32_t>& crcs) {
  TBXUniqueFd opened;
  if (fd < 0) {
    opened = tbxOpenNoFollow(tbxNarrow(sink.getName()), false);
    fd = opened.get();
  }
  if (fd < 0) throw std::runtime_error("TBXLDPCFileShareCodec::decodeData() unable to read the rebuilt file");
  // Most of the check was made as the blocks were written: what remains is
  // the part of the file the hash has not reached yet, and the checksums of
  // blocks an earlier run wrote, which the hash computes as it reads them.
  check.hash.useFile(fd);
  TBXOBJID digest;
  if (!check.hash.finish(digest, check.crc))
    throw std::runtime_error("TBXLDPCFileShareCodec::decodeData() unable to read the rebuilt file");
  std::vector<uint32_t> bad;
  for (uint32_t i = 0; i < k; ++i)
    if (check.crc[i] != crcs[i]) bad.push_back(i);
  if (!bad.empty()) {
    // Only these blocks are wrong: the rest of the file stays, and the next
    // decoding call starts from a record that no longer counts them.
    for (uint32_t i : bad) table[i] = nullptr;
    saveProgress(sink, fd);
    table.clear();
    tableActive = false;
    throw TBXFSChecksumError(std::move(bad));
  }
  // The checksums are easily forged and redundancy blocks come from caches
  // anyone can fill; the file id is the content's SHA-1 and settles it.
  if (digest != sink.getID())
    throw std::runtime_error("TBXLDPCFileShareCodec::decodeData() file hash does not match the file id after reconstruction");
}

bool TBXLDPCFileShareCodec::addDataToDecode(TBXFSSink& sink, uint32_t index, const uint8_t* data,
                                            uint32_t length, const std::vector<uint32_t>& crcs) {
  if (uint64_t(index) >= uint64_t(k) + M)
    throw std::out_of_range("addDataToDecode(): block " + std::to_string(index) + " beyond the file's " +
                            std::to_string(uint64_t(k) + M) + " blocks");
  const bool last = index + 1 == k;
  if (!data && length != 0) throw std::invalid_argument("addDataToDecode(): no data for a block");
  if (length == blockSize) return addDataToDecode(sink, index, data, crcs);
  if (!last || length != lastBlockLength())
    throw std::length_error("addDataToDecode(): block " + std::to_string(index) + " has " +
                            std::to_string(length) + " bytes, expected " +
                            std::to_string(last ? lastBlockLength() : blockSize));
  // The last data block travels at its real length; the code works on whole blocks.
  std::vector<uint8_t> padded(blockSize, 0);
  std::memcpy(padded.data(), data, length);
  return addDataToDecode(sink, index, padded.data(), crcs);
}

bool TBXLDPCFileShareCodec::addDataToDecode(TBXFSSink& sink, uint32_t index, const uint8_t* data,
                                            const std::vector<uint32_t>& crcs) {
  if (M == 0)
    throw std::logic_error("TBXLDPCFileShareCodec::decodeData() no redundancy blocks to decode, forgot to init ?");
  // Without one checksum per block the result could not be checked.
  if (crcs.size() != k)
    throw std::logic_error("TBXLDPCFileShareCodec::decodeData() CRC data count does not match with data block count");
  if (data && uint64_t(index) >= uint64_t(k) + M)
    throw std::out_of_range("addDataToDecode(): block " + std::to_string(index) + " beyond the file's " +
                            std::to_string(uint64_t(k) + M) + " blocks");

  std::lock_guard<std::recursive_mutex> g(lock);
  if (!tableActive) {
    table.assign(k, nullptr);
    check.reset(k);
    tableActive = true;
    unsavedBlocks = 0;
  }
  bool loaded = false;
  if (!session.isInitialized()) {
    if (session.InitSession(int32_t(k), int32_t(M), int32_t(blockSize), LDPCFecSession::FLAG_DECODER,
                            int32_t(d), kSeed, TypeSTAIRS) != 0)
      throw std::runtime_error("Codec: Unable to initialize codec for decoding");
    session.SetCallbackFunctions(&fscodec_callback);
    loadProgress(sink);
    loaded = true;
    // A session that starts again after a failed check hashes the file anew,
    // beginning with the blocks an earlier run left in it.
    std::vector<uint8_t> held(k);
    bool holds = false;
    for (uint32_t i = 0; i < k; ++i) holds |= (held[i] = table[i] ? 1 : 0) != 0;
    try {
      check.hash.start(k, blockSize, lastBlockLength(), held);
    } catch (const std::exception& e) {
      session.EndSession();
      throw std::runtime_error(std::string("addDataToDecode(): unable to start hashing the file: ") + e.what());
    }
    if (holds) check.hash.useFile(tbxOpenNoFollow(tbxNarrow(sink.getName()), false).get());
  }

  TBXUniqueFd fd;
  if (data) {
    fd = tbxOpenNoFollow(tbxNarrow(sink.getName()), true);
    if (!fd)
      throw std::runtime_error(std::string("addDataToDecode(): unable to open the download's file: ") +
                               std::strerror(errno));
    if (!io.pending) {
      try {
        io.pending.reset(new uint64_t[(blockSize + 7) / 8]);
        io.read.reset(new uint64_t[(blockSize + 7) / 8]);
      } catch (const std::bad_alloc&) {
        io = IoBuffers();
        throw std::runtime_error("addDataToDecode(): No memory left");
      }
    }
    check.hash.useFile(fd.get());
    WriteContext ctx(fd.get(), blockSize, k, lastBlockLength(), table.data(), io, check);
    if (session.DecodeFecStep(table.data(), data, int32_t(index), true, static_cast<BlockContext*>(&ctx)) != 0)
      throw std::runtime_error("addDataToDecode(): error when adding block");
    ctx.flush();
    unsavedBlocks += ctx.written;
  }
  const bool complete = session.IsDecodingComplete(table.data());
  // The record is saved in batches: the blocks written since the last one
  // are simply received again after a crash. A start saves it too, so that
  // a fresh download has one.
  if (complete || loaded || unsavedBlocks >= kProgressBatch) saveProgress(sink, fd.get());
  if (!complete) return false;

  session.EndSession();
  io = IoBuffers();
  if (!fd) fd = tbxOpenNoFollow(tbxNarrow(sink.getName()), true);
  checkResult(sink, fd.get(), crcs);
  table.clear();
  tableActive = false;
  if (!fd || ::ftruncate(fd.get(), off_t(fileSize)) != 0)
    throw std::runtime_error("addDataToDecode(): unable to cut the rebuilt file to its size");
  return true;
}
