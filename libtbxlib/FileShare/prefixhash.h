// The SHA-1 of a download's file, computed by a shared hashing task while
// the decoder goes on writing blocks.
//
// The digest must run in file order, and hashing costs as much as decoding:
// done on the decoder's thread it would halve the download's speed. So the
// decoder only says which blocks are whole in the file; a thread of the
// hashing task takes the download's hash when the first block not yet
// hashed is there, reads the file in order for as long as the blocks it
// reaches are there, then goes back to the task. A download waiting for its
// next block holds no thread, so a task of a few threads serves any number
// of downloads. The decoder waits for its hash once, at completion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "objid.h"

// The threads that hash downloads, shared by every download of a node.
class TBXFSHashTask {
 public:
  // Threads are started when the first hash is started; 0 counts as 1.
  explicit TBXFSHashTask(unsigned threads);
  // Stops and joins the threads. Every hash given this task holds a share of
  // it, so none is left to serve.
  ~TBXFSHashTask();
  TBXFSHashTask(const TBXFSHashTask&) = delete;
  TBXFSHashTask& operator=(const TBXFSHashTask&) = delete;

  unsigned threadCount() const { return count; }

 private:
  friend class TBXFSPrefixHash;
  struct Job;

  // Starts the threads unless they run; throws std::system_error when one
  // cannot be started (those started keep serving).
  void open();
  // Under the lock: queues the job when a thread could hash its next block
  // and it is neither queued nor in a thread's hands.
  void schedule(const std::shared_ptr<Job>& job);
  // Under the lock: takes a job out of the queue.
  void unqueue(const std::shared_ptr<Job>& job);
  void run();

  const unsigned count;
  std::mutex lock;  // guards the queue and every job's shared fields
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> ready;
  std::vector<std::thread> workers;
  bool stopping = false;
};

class TBXFSPrefixHash {
 public:
  // Hashes on a task of its own with one thread, started by the first start().
  TBXFSPrefixHash();
  // Hashes on the given task (null: one of its own, as above).
  explicit TBXFSPrefixHash(std::shared_ptr<TBXFSHashTask> task);
  // stop().
  ~TBXFSPrefixHash();
  TBXFSPrefixHash(const TBXFSPrefixHash&) = delete;
  TBXFSPrefixHash& operator=(const TBXFSPrefixHash&) = delete;

  // Forgets the hash and starts again from block 0 for a file of `blocks`
  // blocks of `blockSize` bytes, the last one `lastLength`. `held` (one entry
  // per block, or empty) marks the blocks the file already holds from an
  // earlier run: they are hashed as soon as a file is given, and their
  // checksum words computed as they are read. Throws std::system_error when
  // the task's threads cannot be started.
  void start(uint32_t blocks, uint32_t blockSize, uint32_t lastLength, const std::vector<uint8_t>& held);
  // Forgets the hash; returns once no thread of the task reads for it (after
  // the block one may be reading), its file closed.
  void stop();
  // Between start() and stop() or a successful finish().
  bool running() const;

  // The file to read, through a descriptor of the caller's that the hash
  // duplicates unless it already reads that file.
  void useFile(int fd);
  // Block `index` is whole in the file now.
  void written(uint32_t index);

  // Waits until every block is hashed, or the file fails to give the next
  // one (after trying again). True, with the file's SHA-1 in `digest` and
  // the checksum word of every block marked held at the start in `crcs`
  // (one per block, the rest left alone), when every block was hashed; the
  // hash then starts again on the next start().
  bool finish(TBXOBJID& digest, std::vector<uint32_t>& crcs);

  // Blocks hashed so far, for tests and benchmarks.
  uint32_t hashedBlocks();

 private:
  const std::shared_ptr<TBXFSHashTask> task;
  // Shared with the task's queue and the thread hashing it. The pointer and
  // the job's fields are guarded by the task's lock, except what the thread
  // holding the job owns.
  std::shared_ptr<TBXFSHashTask::Job> job;
};
