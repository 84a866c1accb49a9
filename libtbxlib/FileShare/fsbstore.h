// Block stores: one file per block, named by the block key, in a directory
// of the store's own. TBXFSBlockStore is unbounded and may checksum and
// encipher its files; TBXFSLFUBlockStore bounds it in bytes and evicts by
// least recent or least frequent use. Each store serialises its own calls
// (one recursive lock per store): the encoder task adds blocks while
// service threads look them up.
#pragma once

#include <atomic>

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "objid.h"

class TBXFileShareDataBlockChunk;

// A block file its caller writes itself (see getOutputStream). Closing
// reports whether every byte reached the file; a file that did not take
// them all is removed rather than left half written.
class TBXBlockOutputStream : public std::ostream {
 public:
  ~TBXBlockOutputStream() override;
  TBXBlockOutputStream(const TBXBlockOutputStream&) = delete;
  TBXBlockOutputStream& operator=(const TBXBlockOutputStream&) = delete;

  // Flushes and closes (once); false, and the file removed, when a write
  // failed then or before.
  bool close();
  const std::string& path() const { return path_; }

 private:
  friend class TBXFSBlockStore;
  TBXBlockOutputStream(int fd, std::string path);

  std::unique_ptr<std::streambuf> buf_;
  std::string path_;
  bool closed_ = false;
};

class TBXFSGenericBlockStore {
 public:
  virtual ~TBXFSGenericBlockStore() = default;

  // Makes the store usable (creates its directory); false when it is not.
  virtual bool initBlockStore() = 0;
  // Deletes every block and the directory; initBlockStore must run again.
  virtual void purgeAll() {}
  virtual bool good() const { return false; }
  // The block as a chunk of the caller's own, or null when absent.
  virtual std::unique_ptr<TBXFileShareDataBlockChunk> getDataBlock(const TBXOBJID& fileId,
                                                                   uint32_t block) = 0;
  // A stream at the block's first data byte, with the data length (0 for an
  // unchecked file, whose data runs to the end) and the flags; null when the
  // block is absent, short or fails its checksum.
  virtual std::unique_ptr<std::istream> getInputStream(const TBXOBJID& fileId, uint32_t block,
                                                       uint32_t& length, uint32_t& flags) = 0;
  // Creates (or empties) the block's file, writes the unchecked flags word
  // and hands the file to the caller, who writes the data after it; pathOut
  // names the file. Null when it cannot be created.
  virtual std::unique_ptr<TBXBlockOutputStream> getOutputStream(const TBXOBJID& fileId,
                                                                uint32_t block,
                                                                std::wstring& pathOut) = 0;
  // Writes the chunk's block; the chunk stays the caller's.
  virtual bool addDataBlock(const TBXFileShareDataBlockChunk* chunk) = 0;
  virtual bool inStore(const TBXOBJID&, uint32_t) { return false; }
  // The path of the block's file.
  virtual std::wstring getStreamName(const TBXOBJID& fileId, uint32_t block) const = 0;
  virtual uint64_t getStoreSize() const { return 0; }
};

class TBXFSBlockStore : public TBXFSGenericBlockStore {
 public:
  TBXFSBlockStore(const std::wstring& dir, bool checksum, bool encrypt);
  ~TBXFSBlockStore() override;

  // Creates the directory (mode 0755) when missing; forgets what it knew.
  bool initBlockStore() override;
  // Deletes the store's own files (block files and leftovers of their
  // writes), then the directory when nothing else is in it. Other files are
  // never touched.
  void purgeAll() override;
  // The directory can be opened for listing.
  bool good() const override;
  std::unique_ptr<TBXFileShareDataBlockChunk> getDataBlock(const TBXOBJID& fileId,
                                                           uint32_t block) override;
  std::unique_ptr<std::istream> getInputStream(const TBXOBJID& fileId, uint32_t block,
                                               uint32_t& length, uint32_t& flags) override;
  // The same for a path of the caller's choice.
  std::unique_ptr<std::istream> getInputStream(const std::wstring& path, uint32_t& length,
                                               uint32_t& flags);
  std::unique_ptr<TBXBlockOutputStream> getOutputStream(const TBXOBJID& fileId, uint32_t block,
                                                        std::wstring& pathOut) override;
  // Replaces the block's file as a whole (a crash leaves the old file or the
  // new one); false when it could not be written completely.
  bool addDataBlock(const TBXFileShareDataBlockChunk* chunk) override;
  // Known, or a file that passes its checks.
  bool inStore(const TBXOBJID& fileId, uint32_t block) override;
  std::wstring getStreamName(const TBXOBJID& fileId, uint32_t block) const override {
    return getFileName(fileId, block);
  }
  uint64_t getStoreSize() const override { return storeSize; }

  // dir + "/" + the block key's file name.
  std::wstring getFileName(const TBXOBJID& fileId, uint32_t block) const;
  const std::wstring& getDir() const { return dir; }

 protected:
  // The narrow path of a block key's file.
  std::string pathOfKey(const TBXOBJID& blockKey) const;
  // A block file's size on disk, without following links; -1 when absent.
  static int64_t sizeOnDisk(const std::string& path);
  // Lists the directory: the store's block files (regular files named after
  // a block key) with their narrow paths, and the leftovers of its
  // interrupted writes (a block file's name + ".tmp"); everything else is
  // skipped. False when the directory cannot be listed.
  bool scanDirectory(std::vector<std::pair<TBXOBJID, std::string>>* blocks,
                     std::vector<std::string>* leftovers) const;

  mutable std::recursive_mutex storeLock;
  std::wstring dir;
  std::string narrowDir;
  // Read without the store's lock (status reports, tests).
  std::atomic<uint64_t> storeSize{0};
  std::set<std::wstring> knownFiles;
  // Paths handed out by getOutputStream and not yet indexed: a bounded
  // store's directory scan must not take them for expired blocks.
  std::set<std::string> handedOut;
  bool checksum;
  bool encrypt;
};

// A TBXFSBlockStore bounded to maxStoreSize bytes (0: unbounded) that
// answers from an in-memory index and evicts a tenth of it at a time, the
// least recently used blocks (useLRU) or the least frequently used.
class TBXFSLFUBlockStore : public TBXFSBlockStore {
 public:
  TBXFSLFUBlockStore(const std::wstring& dir, uint64_t maxStoreSize, bool useLRU, bool checksum,
                     bool encrypt);
  ~TBXFSLFUBlockStore() override;

  // Creates the directory and indexes every block file found in it.
  bool initBlockStore() override;
  void purgeAll() override;
  // Absent from the index means absent, whatever lies on disk.
  std::unique_ptr<TBXFileShareDataBlockChunk> getDataBlock(const TBXOBJID& fileId,
                                                           uint32_t block) override;
  // An indexed block is left as it is; when the block would take the store
  // past its bound, a tenth of the index is evicted first.
  bool addDataBlock(const TBXFileShareDataBlockChunk* chunk) override;
  // Answered from the index alone.
  bool inStore(const TBXOBJID& fileId, uint32_t block) override;

  uint64_t getMaxStoreSize() const { return maxStoreSize; }
  // Indexes a block file its caller wrote through getOutputStream.
  bool addDataBlockFromRaw(const TBXOBJID& fileId, uint32_t block);
  // Deletes the block files the index no longer holds (files still being
  // written by a caller are spared) and recounts the store's size.
  void syncDisk();
  size_t indexSize() const {
    const std::lock_guard<std::recursive_mutex> guard(storeLock);
    return index.size();
  }

 private:
  struct Entry {
    uint64_t use;    // LRU: stamp of the last use; LFU: number of uses
    uint64_t order;  // binding order, which breaks ties
  };
  bool lookup(const TBXOBJID& key);
  void bind(const TBXOBJID& key);
  void purgeIndex();
  void resetIndex();

  std::unordered_map<TBXOBJID, Entry, TBXOBJIDHash> index;
  uint64_t maxStoreSize;
  bool useLRU;
  uint64_t stamp = 0;
  uint64_t bindings = 0;
};
