// The hashing task of the file-sharing pipeline: it turns each file queued
// for sharing into a signed file summary in the node's object store, from
// where the store's republishing spreads it. Per file: one read for the
// checksums and the file id; a torrent object as well for a ".torrent" file;
// the metadata plug-ins' text; the codec's parameters; then the summary,
// one version above the one stored before. The caller's result record, when
// it passed one, is completed in every case, refusals included. A file that
// holds a private key in the clear is refused, and this node's summaries
// naming its path (of an earlier content) leave the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/filehash.h"
#include "FileShare/fsworker.h"
#include "objid.h"

class TBXFSHelper;

// One request as it waits in the task's queue: the path, one 4-byte
// character each, a 0 byte, then the address of the caller's result record
// (0 for none) in host order and full width. A request with an empty path
// hashes nothing: it wakes the task for the key checks waiting.
struct TBXFSCrunchRequest {
  using Result = TBXFileShareService::TBXFSShareFileResult;

  std::wstring path;
  Result* result = nullptr;

  size_t size() const { return path.size() * 4 + 1 + sizeof(uintptr_t); }
  void writeTo(uint8_t* out) const;
  // False when the bytes cannot be a request.
  static bool readFrom(const uint8_t* bytes, size_t length, TBXFSCrunchRequest& out);
};

class ACEFileCruncher : public TBXFSWorkerTask {
 public:
  using Result = TBXFSCrunchRequest::Result;

  // Requests waiting beyond this many bytes make producers wait for room.
  static constexpr size_t kHighWaterMark = 0x80000;
  static constexpr uint32_t kRedundancyPercent = 50;
  static constexpr const char* kDefaultFactory = "TBXFileSummaryDirectoryObject";

  explicit ACEFileCruncher(TBXFSHelper& owner);

  // Queues a file for hashing, waiting for room when the queue is full. The
  // record (null: none) must stay alive until it is completed; it is
  // completed at once, with a Null id, when the queue is closed.
  bool queueRequest(const std::wstring& path, Result* result);

  // An entry of the index to be read for a private key.
  struct KeyCheck {
    std::wstring path;
    TBXOBJID fileId;
  };
  // Has each file read once, before the task's next request, for a private
  // key in the clear only (not hashed): the entries of the index restored
  // from the state file, which no hashing sees again while their files are
  // unchanged. One that holds a key is logged as a refused file is, and its
  // summary (this node's) leaves the store at once and its encoded blocks
  // with it; the maintenance pass then drops the entry, as it drops any
  // whose summary is gone. The task never takes the service lock for it.
  // Never waits for room in the queue.
  void queueKeyChecks(std::vector<KeyCheck> checks);
  // The key checks waiting, as the thread runs them.
  void runKeyChecks();

  void process(ACE_Message_Block& block) override;
  // The work on one file, as the thread does it; `result` may be null.
  void crunch(const std::wstring& path, Result* result);

  // Hashes one file: appends its checksum words to crcs, sets size, and
  // overwrites id only when the whole file was read. False on any failure
  // (refused, unreadable, empty, cancelled).
  bool buildHashTree(const std::wstring& path, TBXOBJID& id, uint64_t& size, std::vector<uint32_t>& crcs);

  // Whether files are queued or being hashed; true from the moment a file is
  // queued until its record is completed.
  bool working() const { return pending.load() > 0 || crunching.load(); }

  // The name of the last summary object the task stored; empty before.
  std::wstring getLastCrunchedName() const;
  void setLastCrunchedName(const std::wstring& name);

  // File ids never shared: files whose content peers' scanners flag.
  static bool isDenied(const TBXOBJID& id);
  // The text after the last "." of the path (directories included); empty
  // without one.
  static std::wstring extensionOf(const std::wstring& path);

 protected:
  void onStart() override;
  void discard(ACE_Message_Block& block) override;
  TBXFSHelper& getOwner() const { return owner; }

 private:
  TBXFileHash hash(const std::wstring& path);
  // Stores a torrent object made from the file; failures are logged only.
  void publishTorrent(const std::wstring& path, const std::wstring& contentPath);
  // Builds, signs and stores the summary; the file id, or Null (logged) when
  // that failed.
  TBXOBJID publishSummary(const Result& record, const std::wstring& path, const TBXFileHash& file,
                          const std::wstring& metadata);
  void requestDone();
  static void logKeyRefused(const std::wstring& path);
  // This node's summary of the file leaves the store, and every encoded
  // block, which peers would otherwise still be served.
  void unpublish(const TBXOBJID& fileId);
  // The same for this node's summaries naming the path: an earlier content
  // of a file that now holds a key, whose blocks would be read from the key.
  void unpublishPath(const std::wstring& path);

  TBXFSHelper& owner;
  std::atomic<uint32_t> pending{0};  // queued through queueRequest, not finished
  std::atomic<bool> crunching{false};
  std::mutex keyChecksLock;
  std::vector<KeyCheck> keyChecks;
  mutable std::mutex nameLock;
  std::wstring lastCrunchedName;
};
