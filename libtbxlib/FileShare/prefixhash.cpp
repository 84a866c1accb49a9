#include "FileShare/prefixhash.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "FileShare/filemap.h"
#include "FileShare/fscodec.h"

static_assert(CryptoPP::SHA1::DIGESTSIZE == TBXOBJID::kSize, "an id is one SHA-1 digest");

namespace {

// Blocks a thread hashes for one download before it lets another download
// waiting in the queue have its turn.
constexpr uint32_t kTurnBlocks = 16;

}  // namespace

struct TBXFSHashTask::Job {
  uint32_t blocks = 0;
  uint32_t blockSize = 0;
  uint32_t lastLength = 0;
  std::vector<uint8_t> held;  // fixed at the start
  // Guarded by the task's lock.
  std::vector<uint8_t> present;
  std::shared_ptr<const TBXUniqueFd> file;  // the thread holds a share while it reads
  dev_t device = 0;
  ino_t inode = 0;
  uint32_t next = 0;     // blocks 0..next-1 are hashed
  bool failed = false;   // block `next` could not be read whole
  bool stopping = false;
  bool queued = false;   // in the task's queue
  bool busy = false;     // in a thread's hands
  std::condition_variable done;  // the owner waits on it for the thread
  // The thread's own while the job is busy; the owner's otherwise.
  CryptoPP::SHA1 sha;
  std::unique_ptr<uint64_t[]> buffer;
  std::vector<uint32_t> heldCrc;

  bool canHash() const { return !stopping && !failed && file && next < blocks && present[next]; }
};

TBXFSHashTask::TBXFSHashTask(unsigned threads) : count(std::max(threads, 1u)) {}

TBXFSHashTask::~TBXFSHashTask() {
  {
    std::lock_guard<std::mutex> g(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers) t.join();
}

void TBXFSHashTask::open() {
  std::lock_guard<std::mutex> g(lock);
  while (workers.size() < count) {
    try {
      workers.emplace_back(&TBXFSHashTask::run, this);
    } catch (...) {
      if (workers.empty()) throw;
      return;
    }
  }
}

void TBXFSHashTask::schedule(const std::shared_ptr<Job>& job) {
  if (job->queued || job->busy || !job->canHash()) return;
  ready.push_back(job);
  job->queued = true;
  wake.notify_one();
}

void TBXFSHashTask::unqueue(const std::shared_ptr<Job>& job) {
  if (!job->queued) return;
  ready.erase(std::find(ready.begin(), ready.end(), job));
  job->queued = false;
}

void TBXFSHashTask::run() {
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    wake.wait(g, [&] { return stopping || !ready.empty(); });
    if (stopping) return;
    std::shared_ptr<Job> job = std::move(ready.front());
    ready.pop_front();
    Job& s = *job;
    s.queued = false;
    s.busy = true;
    auto* buffer = reinterpret_cast<uint8_t*>(s.buffer.get());
    // As far as the blocks go, unless other downloads wait for a thread.
    for (uint32_t turn = 0; s.canHash() && (turn < kTurnBlocks || ready.empty()); ++turn) {
      const uint32_t i = s.next;
      const uint32_t length = i + 1 == s.blocks ? s.lastLength : s.blockSize;
      std::shared_ptr<const TBXUniqueFd> file = s.file;
      g.unlock();
      const bool whole = tbxPreadFull(file->get(), buffer, length, uint64_t(i) * s.blockSize) == int64_t(length);
      if (whole) {
        s.sha.Update(buffer, length);
        if (s.held[i]) s.heldCrc[i] = TBXLDPCFileShareCodec::crcWord(buffer, length);
      }
      // Let go of the file before the owner may learn the job is idle: a
      // descriptor it replaced or stopped with closes here, not later.
      file.reset();
      g.lock();
      if (whole)
        ++s.next;
      else
        s.failed = true;
      // finish() may wait for this block, or for the one after it.
      s.done.notify_all();
    }
    s.busy = false;
    // Blocks left to hash at the end of its turn: back behind the others.
    schedule(job);
    s.done.notify_all();
    g.unlock();
    job.reset();  // may be the last share, once its owner has stopped it
    g.lock();
  }
}

TBXFSPrefixHash::TBXFSPrefixHash() : TBXFSPrefixHash(nullptr) {}

TBXFSPrefixHash::TBXFSPrefixHash(std::shared_ptr<TBXFSHashTask> given)
    : task(given ? std::move(given) : std::make_shared<TBXFSHashTask>(1)) {}

TBXFSPrefixHash::~TBXFSPrefixHash() { stop(); }

void TBXFSPrefixHash::start(uint32_t blocks, uint32_t blockSize, uint32_t lastLength,
                            const std::vector<uint8_t>& held) {
  stop();
  auto s = std::make_shared<TBXFSHashTask::Job>();
  s->blocks = blocks;
  s->blockSize = blockSize;
  s->lastLength = lastLength;
  s->held = held;
  s->held.resize(blocks, 0);
  s->present = s->held;
  s->heldCrc.assign(blocks, 0);
  s->buffer.reset(new uint64_t[(size_t(blockSize) + 7) / 8]);
  task->open();
  std::lock_guard<std::mutex> g(task->lock);
  job = std::move(s);
}

void TBXFSPrefixHash::stop() {
  std::shared_ptr<TBXFSHashTask::Job> gone;
  std::shared_ptr<const TBXUniqueFd> file;
  std::unique_lock<std::mutex> g(task->lock);
  if (!job) return;
  TBXFSHashTask::Job& s = *job;
  s.stopping = true;
  task->unqueue(job);
  s.done.wait(g, [&] { return !s.busy; });
  // Closed and freed once the lock is released.
  file = std::move(s.file);
  gone = std::move(job);
  g.unlock();
}

bool TBXFSPrefixHash::running() const {
  std::lock_guard<std::mutex> g(task->lock);
  return job != nullptr;
}

void TBXFSPrefixHash::useFile(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> g(task->lock);
  if (!job || (job->file && job->device == st.st_dev && job->inode == st.st_ino)) return;
  TBXUniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  job->file = std::make_shared<const TBXUniqueFd>(std::move(copy));
  job->device = st.st_dev;
  job->inode = st.st_ino;
  job->failed = false;
  task->schedule(job);
}

void TBXFSPrefixHash::written(uint32_t index) {
  std::lock_guard<std::mutex> g(task->lock);
  if (!job || index >= job->blocks) return;
  job->present[index] = 1;
  if (index == job->next) task->schedule(job);
}

uint32_t TBXFSPrefixHash::hashedBlocks() {
  std::lock_guard<std::mutex> g(task->lock);
  return job ? job->next : 0;
}

bool TBXFSPrefixHash::finish(TBXOBJID& digest, std::vector<uint32_t>& crcs) {
  std::shared_ptr<TBXFSHashTask::Job> finished;
  std::shared_ptr<const TBXUniqueFd> file;
  {
    std::unique_lock<std::mutex> g(task->lock);
    if (!job) return false;
    TBXFSHashTask::Job& s = *job;
    // A block that failed to read is tried once more: the file may have
    // been given again since.
    s.failed = false;
    task->schedule(job);
    // Every block is in the file by now; one that is not, or no file at all,
    // ends the wait rather than hanging it.
    s.done.wait(g, [&] {
      return s.next == s.blocks || s.failed || s.stopping || !s.file || !s.present[s.next];
    });
    if (s.next != s.blocks) return false;
    // The digest is the thread's until it lets go of the job.
    s.done.wait(g, [&] { return !s.busy; });
    file = std::move(s.file);
    finished = std::move(job);
  }
  TBXFSHashTask::Job& s = *finished;
  s.sha.Final(digest.data());
  for (uint32_t i = 0; i < s.blocks && i < crcs.size(); ++i)
    if (s.held[i]) crcs[i] = s.heldCrc[i];
  return true;
}
