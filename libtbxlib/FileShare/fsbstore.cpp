/*
 * Keeps data blocks as one file each in a store directory. TBXFSBlockStore writes a block by
 * encoding it whole and replacing its file atomically. It reads a block by opening it without
 * following links and checking the header against the file's size. A checked file whose data fails
 * its Adler-32 sum is deleted. storeSize counts each path once through knownFiles.
 * TBXFSLFUBlockStore adds an in-memory index that decides what is present, evicts a tenth of it
 * when a new block would pass the bound, and lets syncDisk delete unindexed files except paths
 * still handed out. Every public method takes the recursive storeLock, so methods may call one
 * another.
 */
#include "FileShare/fsbstore.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FileShare/blockfile.h"
#include "FileShare/filemap.h"
#include "FileShare/fsblockchunks.h"
#include "fdstreambuf.h"
#include "fileutil.h"
#include "wtext.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// scanDirectory treats a name as a leftover when it ends in this suffix, strips the last four
// characters (".tmp"), and the rest parses as a block file name.
const std::string kLeftoverSuffix = std::string(tbxblockfile::kSuffix) + ".tmp";

// Retries while open is interrupted. O_NOFOLLOW makes the open fail when the last path component
// is a symlink. O_CLOEXEC keeps the descriptor out of spawned programs.
int openNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool preadAll(int fd, uint8_t* out, size_t n, off_t at) {
  // True only when exactly n bytes arrive; a short read and an error (negative return) both count
  // as failure.
  return tbxPreadFull(fd, out, n, uint64_t(at)) == int64_t(n);
}

// A store directory named by a client or the network must mean the same
// directory once narrowed to bytes.
bool narrowsExactly(const std::wstring& path) {
  if (path.empty()) return false;
  // Each character must fit one byte, and NUL would end the C string early, naming another path.
  for (wchar_t c : path)
    if (c == 0 || static_cast<uint32_t>(c) > 0xFF) return false;
  return true;
}

// An input stream over a block file, standing at its first data byte.
class BlockInputStream : public std::istream {
 public:
  // The istream base is built before buf_ exists, so it starts without a buffer and is pointed at
  // buf_ afterwards.
  explicit BlockInputStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  TBXFdStreamBuf buf_;
};

// A block file opened and its header checked against its size.
struct OpenedBlock {
  explicit OpenedBlock(const std::string& path) : fd(openNoFollow(path, O_RDONLY)) {
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    opened = true;
    uint8_t head[tbxblockfile::kCheckedHeaderSize] = {};
    // A file shorter than the header reads only its own bytes (a 3-byte file reads 3), so
    // parseHeader judges the real size instead of preadAll failing.
    const size_t want = std::min<uint64_t>(sizeof head, static_cast<uint64_t>(st.st_size));
    if (!preadAll(fd.get(), head, want, 0)) return;
    status = tbxblockfile::parseHeader(head, static_cast<uint64_t>(st.st_size), layout);
  }
  // Readable and its lengths sound; a block too long for any chunk is logged.
  bool usable(const std::wstring& path) const {
    // Only an over-long block is logged; other failures are silent.
    if (status == tbxblockfile::Status::tooLong)
      ACE_DEBUG((LM_WARNING, ACE_TEXT("BlockStore: block %W %C.\n"), path.c_str(),
                 tbxblockfile::statusText(status)));
    return opened && status == tbxblockfile::Status::ok;
  }

  TBXFd fd;
  tbxblockfile::Layout layout;
  // Starts as a failure, so any early return in the constructor leaves usable() false.
  tbxblockfile::Status status = tbxblockfile::Status::tooShort;
  bool opened = false;
};

// A checked block whose data does not match its checksum is of no use to
// anyone: it goes, so that the block can be fetched again.
void dropInconsistent(const std::string& narrow, const std::wstring& path) {
  ::unlink(narrow.c_str());
  // The message is logged whether or not the unlink succeeded.
  ACE_DEBUG((LM_ERROR, ACE_TEXT("BlockStore: inconsistent block, deleted %W.\n"), path.c_str()));
}

}  // namespace

// -- output stream ------------------------------------------------------------

TBXBlockOutputStream::TBXBlockOutputStream(int fd, std::string path)
    : std::ostream(nullptr), buf_(new TBXFdStreamBuf(fd)), path_(std::move(path)) {
  // Same order as the input stream: the base exists before buf_, so the buffer is attached here.
  rdbuf(buf_.get());
}

TBXBlockOutputStream::~TBXBlockOutputStream() { close(); }

bool TBXBlockOutputStream::close() {
  // A second close, including the destructor's after an explicit one, only reports: fail() is set
  // once a write has failed.
  if (closed_) return !fail();
  closed_ = true;
  // A failure while flushing or closing and an earlier failed write both mark the file unwritten.
  const bool written = static_cast<TBXFdStreamBuf*>(buf_.get())->close() && !bad();
  if (!written) {
    setstate(std::ios_base::badbit);
    ::unlink(path_.c_str());
    ACE_DEBUG((LM_ERROR, ACE_TEXT("BlockStore: cannot write %C, removed.\n"), path_.c_str()));
  }
  return written;
}

// -- unbounded store ----------------------------------------------------------

TBXFSBlockStore::TBXFSBlockStore(const std::wstring& dir_, bool checksum_, bool encrypt_)
    : dir(dir_), checksum(checksum_), encrypt(encrypt_) {
  // narrowDir stays empty for a directory that cannot be narrowed exactly; each method that checks
  // narrowDir.empty() then refuses.
  if (narrowsExactly(dir)) narrowDir = tbxNarrow(dir);
}

TBXFSBlockStore::~TBXFSBlockStore() = default;

std::string TBXFSBlockStore::pathOfKey(const TBXOBJID& blockKey) const {
  // Built the same way as the narrowed getFileName paths kept in handedOut, so the two can be
  // matched.
  return narrowDir + "/" + tbxblockfile::fileName(blockKey);
}

std::wstring TBXFSBlockStore::getFileName(const TBXOBJID& fileId, uint32_t block) const {
  return dir + L"/" +
         cast_xstring(tbxblockfile::fileName(TBXFileShareDataBlockChunk::getUID(fileId, block)));
}

int64_t TBXFSBlockStore::sizeOnDisk(const std::string& path) {
  struct stat st;
  // lstat, so a symlink reports its own size, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool TBXFSBlockStore::initBlockStore() {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  if (narrowDir.empty()) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("BlockStore: refused directory %W.\n"), dir.c_str()));
    return false;
  }
  ::mkdir(narrowDir.c_str(), kDirMode);
  // Size and known paths are rebuilt as blocks are read or added.
  storeSize = 0;
  knownFiles.clear();
  return good();
}

bool TBXFSBlockStore::good() const {
  if (narrowDir.empty()) return false;
  DIR* d = ::opendir(narrowDir.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

bool TBXFSBlockStore::scanDirectory(std::vector<std::pair<TBXOBJID, std::string>>* blocks,
                                    std::vector<std::string>* leftovers) const {
  if (narrowDir.empty()) return false;
  DIR* d = ::opendir(narrowDir.c_str());
  if (!d) return false;
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    bool regular = e->d_type == DT_REG;
    // Some filesystems give no type in the listing; fstatat without following links then decides,
    // so symlinks and directories are skipped.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    TBXOBJID key;
    if (blocks && tbxblockfile::parseFileName(name, key)) {
      blocks->emplace_back(key, narrowDir + "/" + name);
    } else if (leftovers && name.size() > kLeftoverSuffix.size() &&
               name.compare(name.size() - kLeftoverSuffix.size(), std::string::npos,
                            kLeftoverSuffix) == 0 &&
               tbxblockfile::parseFileName(name.substr(0, name.size() - 4), key)) {
      leftovers->push_back(narrowDir + "/" + name);
    }
  }
  ::closedir(d);
  return true;
}

void TBXFSBlockStore::purgeAll() {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  std::vector<std::pair<TBXOBJID, std::string>> blocks;
  std::vector<std::string> leftovers;
  if (scanDirectory(&blocks, &leftovers)) {
    // Unlink failures are ignored; a remaining file only keeps rmdir from removing the directory.
    for (const auto& b : blocks) ::unlink(b.second.c_str());
    for (const auto& l : leftovers) ::unlink(l.c_str());
    // Anything else in the directory is not ours: it stays, and so does the
    // directory then.
    if (::rmdir(narrowDir.c_str()) != 0 && errno != ENOENT)
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("BlockStore: %W kept (%C).\n"), dir.c_str(),
                 std::strerror(errno)));
  }
  // The counters are cleared even when the directory could not be listed.
  storeSize = 0;
  knownFiles.clear();
  handedOut.clear();
}

std::unique_ptr<std::istream> TBXFSBlockStore::getInputStream(const std::wstring& path,
                                                             uint32_t& length, uint32_t& flags) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  // Zeroed first, so a refusal before the header is read reports 0 for both.
  length = 0;
  flags = 0;
  if (!narrowsExactly(path)) return nullptr;
  const std::string narrow = tbxNarrow(path);
  OpenedBlock b(narrow);
  if (!b.usable(path)) return nullptr;
  flags = b.layout.flags;
  // A checked file is read whole and verified before any stream is handed out. An unchecked one
  // keeps length 0, and its data runs to the end. The buffer has at least one byte even for an
  // empty block.
  if (b.layout.checked()) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[b.layout.length ? b.layout.length : 1]);
    if (!preadAll(b.fd.get(), data.get(), b.layout.length, b.layout.dataOffset)) return nullptr;
    if (tbxblockfile::adler32(data.get(), b.layout.length) != b.layout.checksum) {
      dropInconsistent(narrow, path);
      flags = 0;
      return nullptr;
    }
    length = b.layout.length;
    // knownFiles.insert fails for a path already counted, so each block adds its length once.
    if (knownFiles.insert(path).second) storeSize += length;
  }
  // pread leaves the file offset at 0, so the stream must be placed at the data explicitly.
  if (::lseek(b.fd.get(), static_cast<off_t>(b.layout.dataOffset), SEEK_SET) < 0) return nullptr;
  // The descriptor now belongs to the stream; b no longer closes it.
  return std::make_unique<BlockInputStream>(b.fd.release());
}

std::unique_ptr<std::istream> TBXFSBlockStore::getInputStream(const TBXOBJID& fileId,
                                                             uint32_t block, uint32_t& length,
                                                             uint32_t& flags) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  // The lock is recursive, so the path overload may take it again.
  return getInputStream(getFileName(fileId, block), length, flags);
}

std::unique_ptr<TBXBlockOutputStream> TBXFSBlockStore::getOutputStream(const TBXOBJID& fileId,
                                                                       uint32_t block,
                                                                       std::wstring& pathOut) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  pathOut = getFileName(fileId, block);
  if (narrowDir.empty()) return nullptr;
  const std::string path = tbxNarrow(pathOut);
  TBXFd fd(openNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
  if (fd.get() < 0) return nullptr;
  std::unique_ptr<TBXBlockOutputStream> out(new TBXBlockOutputStream(fd.release(), path));
  // A flags word marked unchecked. The caller's raw data follows it, so reads report length 0 and
  // skip the checksum.
  const uint8_t flags[tbxblockfile::kFlagsSize] = {tbxblockfile::kFlagUnchecked, 0, 0, 0};
  out->write(reinterpret_cast<const char*>(flags), sizeof flags);
  // Kept until the block is indexed, so that syncDisk does not delete a file still being written.
  handedOut.insert(path);
  return out;
}

bool TBXFSBlockStore::addDataBlock(const TBXFileShareDataBlockChunk* chunk) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  if (!chunk || narrowDir.empty()) return false;
  const std::wstring path = getFileName(chunk->getFileId(), chunk->getBlocknum());
  const std::string bytes = tbxblockfile::encode(chunk->getFileId(), chunk->getData(),
                                                 chunk->getLen(), checksum, encrypt);
  // The whole encoded file is built in memory and then replaces the old one in one step.
  if (!tbxWriteFileAtomic(tbxNarrow(path), bytes, kFileMode)) return false;
  // Counted by the chunk's data length, once per path.
  if (knownFiles.insert(path).second) storeSize += chunk->getLen();
  return true;
}

bool TBXFSBlockStore::inStore(const TBXOBJID& fileId, uint32_t block) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  const std::wstring path = getFileName(fileId, block);
  // A known path is answered without touching the disk.
  if (knownFiles.count(path)) return true;
  uint32_t length = 0;
  uint32_t flags = 0;
  if (!getInputStream(path, length, flags)) return false;
  // An unchecked file reports length 0, so its on-disk size (flags word included) is counted
  // instead. A checked one was counted inside getInputStream.
  if (length == 0 && knownFiles.insert(path).second) {
    const int64_t onDisk = sizeOnDisk(tbxNarrow(path));
    if (onDisk > 0) storeSize += static_cast<uint64_t>(onDisk);
  }
  return true;
}

std::unique_ptr<TBXFileShareDataBlockChunk> TBXFSBlockStore::getDataBlock(const TBXOBJID& fileId,
                                                                         uint32_t block) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  const std::wstring path = getFileName(fileId, block);
  if (narrowDir.empty()) return nullptr;
  const std::string narrow = tbxNarrow(path);
  OpenedBlock b(narrow);
  if (!b.usable(path)) return nullptr;
  auto chunk = std::make_unique<TBXFileShareDataBlockChunk>();
  uint8_t* data = chunk->allocData(b.layout.length);
  // The sum is checked over the stored bytes, so deciphering comes only after the check.
  if (!preadAll(b.fd.get(), data, b.layout.length, b.layout.dataOffset)) return nullptr;
  if (b.layout.checked()) {
    if (tbxblockfile::adler32(data, b.layout.length) != b.layout.checksum) {
      dropInconsistent(narrow, path);
      return nullptr;
    }
    if (knownFiles.insert(path).second) storeSize += b.layout.length;
  }
  if (b.layout.enciphered()) tbxblockfile::decipher(fileId, data, b.layout.length);
  chunk->setBlocknum(block);
  chunk->setFileId(fileId);
  return chunk;
}

// -- bounded store ------------------------------------------------------------

TBXFSLFUBlockStore::TBXFSLFUBlockStore(const std::wstring& dir_, uint64_t maxStoreSize_,
                                       bool useLRU_, bool checksum_, bool encrypt_)
    : TBXFSBlockStore(dir_, checksum_, encrypt_), maxStoreSize(maxStoreSize_), useLRU(useLRU_) {
  index.reserve(1024);
}

TBXFSLFUBlockStore::~TBXFSLFUBlockStore() = default;

void TBXFSLFUBlockStore::resetIndex() {
  index.clear();
  index.reserve(1024);
}

bool TBXFSLFUBlockStore::lookup(const TBXOBJID& key) {
  auto it = index.find(key);
  if (it == index.end()) return false;
  if (useLRU) {
    // LRU: a rising stamp, larger meaning more recent. LFU: a count of uses.
    it->second.use = stamp++;
  } else {
    ++it->second.use;
  }
  return true;
}

void TBXFSLFUBlockStore::bind(const TBXOBJID& key) {
  if (index.count(key)) return;
  // A key already present keeps its entry. A new one gets the newest stamp under LRU and 0 uses
  // under LFU; order breaks ties by binding sequence.
  index.emplace(key, Entry{useLRU ? stamp++ : 0, bindings++});
}

void TBXFSLFUBlockStore::purgeIndex() {
  if (index.empty()) return;
  // A tenth, at least one: 25 entries give 2 victims, and 5 entries give 0, raised to 1.
  const size_t victims = std::max<size_t>(1, index.size() * 10 / 100);
  std::vector<std::pair<Entry, TBXOBJID>> entries;
  entries.reserve(index.size());
  for (const auto& e : index) entries.emplace_back(e.second, e.first);
  auto older = [](const std::pair<Entry, TBXOBJID>& a, const std::pair<Entry, TBXOBJID>& b) {
    return a.first.use != b.first.use ? a.first.use < b.first.use : a.first.order < b.first.order;
  };
  // Moves the victims with the least use (earliest binding on ties) to the front without a full
  // sort. For example, LFU uses {0,3,0} with orders {0,1,2} and one victim evict order 0.
  std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(victims - 1),
                   entries.end(), older);
  // Only index entries go here; their files are deleted by the syncDisk that follows.
  for (size_t i = 0; i < victims; ++i) index.erase(entries[i].second);
}

bool TBXFSLFUBlockStore::inStore(const TBXOBJID& fileId, uint32_t block) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  // Counts as a use, so asking raises a block's rank.
  return lookup(TBXFileShareDataBlockChunk::getUID(fileId, block));
}

std::unique_ptr<TBXFileShareDataBlockChunk> TBXFSLFUBlockStore::getDataBlock(const TBXOBJID& fileId,
                                                                            uint32_t block) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  const TBXOBJID key = TBXFileShareDataBlockChunk::getUID(fileId, block);
  // The use is recorded even when the file then turns out unreadable.
  if (!lookup(key)) return nullptr;
  auto chunk = TBXFSBlockStore::getDataBlock(fileId, block);
  // A file gone or found corrupt would otherwise be announced for ever.
  if (!chunk) index.erase(key);
  return chunk;
}

bool TBXFSLFUBlockStore::addDataBlock(const TBXFileShareDataBlockChunk* chunk) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  if (!chunk) return false;
  // An indexed block is left alone, and the check also counts as a use.
  if (inStore(chunk->getFileId(), chunk->getBlocknum())) return true;
  // With a bound of 1000, storeSize 950 and a 100-byte chunk, a tenth is evicted. One round may
  // not get under the bound; the block is written anyway.
  if (maxStoreSize != 0 && storeSize + chunk->getLen() > maxStoreSize) {
    purgeIndex();
    syncDisk();
  }
  if (!TBXFSBlockStore::addDataBlock(chunk)) return false;
  const TBXOBJID key = chunk->getUID();
  bind(key);
  // Now indexed, its path no longer needs protection from syncDisk.
  handedOut.erase(pathOfKey(key));
  return true;
}

bool TBXFSLFUBlockStore::addDataBlockFromRaw(const TBXOBJID& fileId, uint32_t block) {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  // The base read bypasses the index. The block is then rewritten in this store's own encoding
  // with its checksum and encipher settings.
  auto chunk = TBXFSBlockStore::getDataBlock(fileId, block);
  if (!chunk) return false;
  return addDataBlock(chunk.get());
}

void TBXFSLFUBlockStore::syncDisk() {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  // The size is recounted from indexed files only; if the listing fails, it stays 0.
  storeSize = 0;
  std::vector<std::pair<TBXOBJID, std::string>> blocks;
  if (!scanDirectory(&blocks, nullptr)) return;
  std::set<std::string> present;
  for (const auto& [key, path] : blocks) {
    if (index.count(key)) {
      const int64_t onDisk = sizeOnDisk(path);
      if (onDisk > 0) storeSize += static_cast<uint64_t>(onDisk);
    } else if (handedOut.count(path)) {
      // Hand-outs still on disk are collected so that the loop below keeps them.
      present.insert(path);  // its writer has not indexed it yet
    } else {
      ::unlink(path.c_str());
      // knownFiles holds wide paths, so the wide name is rebuilt from the key.
      const std::wstring wide = dir + L"/" + cast_xstring(tbxblockfile::fileName(key));
      knownFiles.erase(wide);
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("LRUBlockStore: expired block, deleted %W.\n"), wide.c_str()));
    }
  }
  // Hand-outs whose file has gone (a writer that gave up) are forgotten.
  for (auto it = handedOut.begin(); it != handedOut.end();)
    it = present.count(*it) ? std::next(it) : handedOut.erase(it);
}

bool TBXFSLFUBlockStore::initBlockStore() {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  if (!TBXFSBlockStore::initBlockStore()) return false;
  // The index is rebuilt from disk. A failed listing leaves it empty, and good() gives the answer.
  resetIndex();
  std::vector<std::pair<TBXOBJID, std::string>> blocks;
  std::vector<std::string> leftovers;
  scanDirectory(&blocks, &leftovers);
  // Leftovers of interrupted writes are never completed, so they go.
  for (const auto& l : leftovers) ::unlink(l.c_str());
  for (const auto& [key, path] : blocks) {
    const int64_t onDisk = sizeOnDisk(path);
    if (onDisk > 0) storeSize += static_cast<uint64_t>(onDisk);
    // Blocks are bound in listing order: under LFU they all start at 0 uses and ties go to that
    // order.
    bind(key);
  }
  return good();
}

void TBXFSLFUBlockStore::purgeAll() {
  const std::lock_guard<std::recursive_mutex> guard(storeLock);
  TBXFSBlockStore::purgeAll();
  // The base has deleted the files, so the index must not announce them any longer.
  resetIndex();
}
