// The SHA-1 of a download's file, computed on a thread of its own while the
// decoder goes on writing blocks.
//
// The digest must run in file order, and hashing costs as much as decoding:
// done on the decoder's thread it would halve the download's speed. So the
// decoder only says which blocks are whole in the file; a thread reads the
// file in order from the first block not yet hashed for as long as the
// blocks it reaches are there, and waits for the next one otherwise. The
// decoder waits for it once, at completion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "objid.h"

class TBXFSPrefixHash {
 public:
  TBXFSPrefixHash();
  // Stops the thread (after the block it is reading) and joins it.
  ~TBXFSPrefixHash();
  TBXFSPrefixHash(const TBXFSPrefixHash&) = delete;
  TBXFSPrefixHash& operator=(const TBXFSPrefixHash&) = delete;

  // Forgets the hash and starts again from block 0 for a file of `blocks`
  // blocks of `blockSize` bytes, the last one `lastLength`. `held` (one entry
  // per block, or empty) marks the blocks the file already holds from an
  // earlier run: they are hashed as soon as a file is given, and their
  // checksum words computed as they are read.
  void start(uint32_t blocks, uint32_t blockSize, uint32_t lastLength, const std::vector<uint8_t>& held);
  // Stops the thread; the hash is forgotten.
  void stop();
  bool running() const { return worker.joinable(); }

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
  struct State;
  void run();

  std::mutex lock;
  std::condition_variable wake;  // the thread waits on it for work
  std::condition_variable done;  // finish() waits on it for the thread
  std::unique_ptr<State> state;  // guarded by lock, except what run() owns
  std::thread worker;
};
