#include "FileShare/prefixhash.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "FileShare/filemap.h"
#include "FileShare/fscodec.h"

static_assert(CryptoPP::SHA1::DIGESTSIZE == TBXOBJID::kSize, "an id is one SHA-1 digest");

struct TBXFSPrefixHash::State {
  uint32_t blocks = 0;
  uint32_t blockSize = 0;
  uint32_t lastLength = 0;
  std::vector<uint8_t> held;  // fixed at the start
  // Guarded by the lock.
  std::vector<uint8_t> present;
  std::shared_ptr<const TBXUniqueFd> file;  // the thread holds a share while it reads
  dev_t device = 0;
  ino_t inode = 0;
  uint32_t next = 0;     // blocks 0..next-1 are hashed
  bool failed = false;   // block `next` could not be read whole
  bool stopping = false;
  // The thread's own while it runs; the caller's once it is joined.
  CryptoPP::SHA1 sha;
  std::unique_ptr<uint64_t[]> buffer;
  std::vector<uint32_t> heldCrc;
};

TBXFSPrefixHash::TBXFSPrefixHash() = default;

TBXFSPrefixHash::~TBXFSPrefixHash() { stop(); }

void TBXFSPrefixHash::start(uint32_t blocks, uint32_t blockSize, uint32_t lastLength,
                            const std::vector<uint8_t>& held) {
  stop();
  auto s = std::make_unique<State>();
  s->blocks = blocks;
  s->blockSize = blockSize;
  s->lastLength = lastLength;
  s->held = held;
  s->held.resize(blocks, 0);
  s->present = s->held;
  s->heldCrc.assign(blocks, 0);
  s->buffer.reset(new uint64_t[(size_t(blockSize) + 7) / 8]);
  std::lock_guard<std::mutex> g(lock);
  state = std::move(s);
  try {
    worker = std::thread(&TBXFSPrefixHash::run, this);
  } catch (...) {
    state.reset();
    throw;
  }
}

void TBXFSPrefixHash::stop() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (state) state->stopping = true;
  }
  wake.notify_all();
  if (worker.joinable()) worker.join();
}

void TBXFSPrefixHash::useFile(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> g(lock);
  if (!state || (state->file && state->device == st.st_dev && state->inode == st.st_ino)) return;
  TBXUniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  state->file = std::make_shared<const TBXUniqueFd>(std::move(copy));
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->failed = false;
  wake.notify_one();
}

void TBXFSPrefixHash::written(uint32_t index) {
  std::lock_guard<std::mutex> g(lock);
  if (!state || index >= state->blocks) return;
  state->present[index] = 1;
  if (index == state->next) wake.notify_one();
}

uint32_t TBXFSPrefixHash::hashedBlocks() {
  std::lock_guard<std::mutex> g(lock);
  return state ? state->next : 0;
}

bool TBXFSPrefixHash::finish(TBXOBJID& digest, std::vector<uint32_t>& crcs) {
  {
    std::unique_lock<std::mutex> g(lock);
    if (!state || !worker.joinable()) return false;
    State& s = *state;
    // A block that failed to read is tried once more: the file may have
    // been given again since.
    s.failed = false;
    wake.notify_one();
    // Every block is in the file by now; one that is not, or no file at all,
    // ends the wait rather than hanging it.
    done.wait(g, [&] {
      return s.next == s.blocks || s.failed || s.stopping || !s.file || !s.present[s.next];
    });
    if (s.next != s.blocks) return false;
  }
  stop();
  State& s = *state;
  s.sha.Final(digest.data());
  for (uint32_t i = 0; i < s.blocks && i < crcs.size(); ++i)
    if (s.held[i]) crcs[i] = s.heldCrc[i];
  std::lock_guard<std::mutex> g(lock);
  state.reset();
  return true;
}

void TBXFSPrefixHash::run() {
  std::unique_lock<std::mutex> g(lock);
  State& s = *state;
  auto* buffer = reinterpret_cast<uint8_t*>(s.buffer.get());
  for (;;) {
    wake.wait(g, [&] { return s.stopping || (s.next < s.blocks && s.present[s.next] && s.file && !s.failed); });
    if (s.stopping) return;
    const uint32_t i = s.next;
    const std::shared_ptr<const TBXUniqueFd> file = s.file;
    g.unlock();
    const uint32_t length = i + 1 == s.blocks ? s.lastLength : s.blockSize;
    const bool whole = tbxPreadFull(file->get(), buffer, length, uint64_t(i) * s.blockSize) == int64_t(length);
    if (whole) {
      s.sha.Update(buffer, length);
      if (s.held[i]) s.heldCrc[i] = TBXLDPCFileShareCodec::crcWord(buffer, length);
    }
    g.lock();
    if (whole)
      ++s.next;
    else
      s.failed = true;
    // finish() may wait for this block, or for the one after it.
    done.notify_all();
  }
}
