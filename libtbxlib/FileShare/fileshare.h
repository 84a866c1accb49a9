// The node's file-sharing service, "TamberixFileShare1.0".
//
// It owns the node's two block stores ("fs_cache", blocks kept for the
// network; "fs_tmp", blocks encoded from this node's own shared files and
// emptied at every start), the worker tasks (through TBXFSHelper), the
// shared-file index (TBXFSShareIndex), the download queue
// (TBXFSDownloadQueue) and the block server (TBXFSBlockServer) that answers
// block requests; its share operations go to the index, its download
// operations to the queue, its commands to the server.
//
// Locking: every public operation takes the service lock (the helper's
// reader/writer lock, not recursive) unless it says otherwise; operations
// called with it held take none. Lock order: the node's own lock, then the
// service lock, then the object store's lock, then one directory object's
// lock. The worker tasks never take the service lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "FileShare/fscodec.h"
#include "objid.h"
#include "servicehandler.h"

class TamberixNode;
class TBXFSBlockServer;
class TBXFSDownloadQueue;
class TBXFSShareIndex;
class TBXFSHelper;
class TBXFSSink;
class TBXFileSummaryDirectoryObject;
class TBXMessage;
class TBXSourceBuilder;
struct TBXFSTaskTimings;

class TBXFileShareService : public TBXServiceHandler {
 public:
  static constexpr const char* kServiceName = "TamberixFileShare1.0";
  enum Command : uint32_t { FS_CMD_GET_DATABLOCK = 1, FS_CMD_DATABLOCK = 2 };
  // "fs_tmp" holds fifty 256 KiB blocks.
  static constexpr uint64_t kEncodedStoreSize = 13107200;
  static constexpr uint32_t kTimerSeconds = 10;

  // The state of one download. The service's threads change it under the
  // service lock; the decoder task reads it without that lock. Two locks
  // cover what both sides touch:
  // - `guard`, the ask bookkeeping: `received`, `asked`, `tries`, `cursor`
  //   and `heldAtStart`. It is held for a few steps at a time and never
  //   across a block's decoding, so the service asks the next block while
  //   the decoder works on the last one.
  // - `decoding`, held by the decoder for the whole of one block and by
  //   what must not overlap it (marking the download cancelled, saving the
  //   progress record, resetting the codec), so a download marked cancelled
  //   is never touched by the decoder again. Where both are held, `decoding`
  //   is taken first.
  struct TBXFSGetHelper {
    // The codec hashes the file on hashTask (null: a task of its own).
    explicit TBXFSGetHelper(TBXFSSink& sink, std::shared_ptr<TBXFSHashTask> hashTask = nullptr);
    TBXFSGetHelper(const TBXFSGetHelper&) = delete;
    TBXFSGetHelper& operator=(const TBXFSGetHelper&) = delete;

    // Ends the decoder's use of the download: waits for a block being
    // decoded, saves the progress record as saveProgress does, and every
    // later block is dropped.
    void markCancelled();
    bool isCancelled();
    // Saves the codec's progress record now, the blocks the decoder wrote
    // since its last save flushed to the disk first, so that a download
    // stopped here (cancel, pause, shutdown) resumes without asking them
    // again. Only a download still under way (queued, downloading, paused)
    // and not cancelled saves; false when nothing was saved.
    bool saveProgress();

    TBXFSSink* sink;  // not owned; its status is the download's status
    TBXOBJID fileId = TBXOBJID::Null;
    TBXOBJID serverId = TBXOBJID::Null;
    uint64_t fileSize = 0;
    std::vector<uint32_t> crcs;
    uint32_t cursor = 0;
    std::set<uint32_t> received;
    std::map<uint32_t, int64_t> asked;
    std::map<uint32_t, uint32_t> tries;
    uint32_t heldAtStart = 0;
    uint32_t blockTimeout = 0;
    uint32_t retryDelay = 0;
    uint32_t failTime = 0;
    bool autoRetry = false;
    std::unique_ptr<TBXLDPCFileShareCodec> codec;

    std::mutex guard;
    std::mutex decoding;
    std::atomic<bool> cancelled{false};
    // Blocks of the download a service thread holds between reading the
    // download's status and storing them: the decoder finishes a completed
    // download (purging its block store) only once none is left.
    std::atomic<uint32_t> storing{0};
  };

  // How a caller of shareFile learns the outcome of hashing. The caller owns
  // it; it must outlive the hashing of its file.
  struct TBXFSShareFileResult {
    TBXFSShareFileResult(std::string factoryClass, bool republish, bool bareName);

    // Sets done and wakes the waiter (the hashing task).
    void complete();
    // Waits until done (or the deadline passes); true when done.
    bool waitDone(std::chrono::milliseconds deadline);

    bool done = false;
    TBXOBJID fileId = TBXOBJID::Null;
    std::wstring path;
    std::wstring metadata;
    const std::string factoryClass;
    const bool republish;
    const bool bareName;
    std::mutex mutex;
    std::condition_variable condition;
  };

  // One entry of the shared-file index.
  struct SharedFile {
    TBXOBJID fileId = TBXOBJID::Null;
    uint32_t fileTime = 0;
  };

  // Requesters waiting at this node for blocks of one file (the block
  // server's records).
  struct ForwardInfo {
    std::unordered_map<TBXOBJID, uint32_t, TBXOBJIDHash> requesters;
    uint32_t time = 0;
  };

  // Registers with the node (which starts the tasks and the timer), then
  // indexes "fs_cache" and empties "fs_tmp".
  TBXFileShareService(TamberixNode& node, TBXSourceBuilder& builder, const std::wstring& dataDir,
                      uint64_t cacheSize);
  // The same with worker periods of the caller's.
  TBXFileShareService(TamberixNode& node, TBXSourceBuilder& builder, const std::wstring& dataDir,
                      uint64_t cacheSize, const TBXFSTaskTimings& timings);
  // finish(), then everything goes; the block files stay on disk. The node
  // must have shut down (or never have registered the service) by then.
  ~TBXFileShareService() override;

  // Write lock. Empties the download queue and the root-block list, starts
  // the tasks and asks for the 10-second timer; false when the lock cannot
  // be taken.
  bool init() override;
  // Write lock. Cancels every queued download (its sink ends once), then
  // stops the tasks and drops the download records. Harmless twice.
  bool finish() override;
  // A failure answer passing through is let go at once, without the lock.
  // Otherwise write lock and dispatch on the command; an unknown command is
  // logged and the message ends here.
  bool handleMessage(TBXMessage& message, bool& isTarget) override;
  // The download timer; keeps the timer.
  bool handleTimer(void* data) override;
  // The "FileShare.1.Info" fragment; takes no lock.
  std::string getXMLInfoString() override;

  TBXFSHelper& getHelper() const { return *fsHelper; }
  TBXSourceBuilder& getSourceBuilder() const { return sourceBuilder; }
  TBXFSLFUBlockStore& getCache() { return fsCache; }
  TBXFSLFUBlockStore& getEncodedStore() { return fsTmp; }

  // The download queue, the block server and the shared-file index, which
  // the service owns: for callers beyond the operations below (tests, the
  // queue's status, the index's copy).
  TBXFSDownloadQueue& downloads() const { return *queue; }
  TBXFSBlockServer& blockServer() const { return *server; }
  TBXFSShareIndex& shares() const { return *index; }

  // Downloads. getFile fetches the file's summary (waiting up to 15 s under
  // the write lock), starts the sink and asks the first blocks; false for a
  // null id, a file already queued (the sink untouched) or a start refused.
  // A summary that cannot be fetched leaves the download queued in
  // SINK_NOT_FOUND for the timer. The sink stays the caller's and must
  // outlive the download's place in the queue.
  bool getFile(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry,
               uint32_t retryDelay);
  // Write lock. Removes a download (not while it is being reconstructed);
  // the decoder is done with it when this returns.
  bool cancel(const TBXOBJID& fileId);
  // Read lock. A download that is not queued is left alone (true); one being
  // reconstructed refuses (false); finished, failed and errored downloads
  // keep their status (true).
  bool pause(const TBXOBJID& fileId);
  bool unpause(const TBXOBJID& fileId);
  bool isInQueue(const TBXOBJID& fileId);
  std::unordered_map<TBXOBJID, TBXFSSink*, TBXOBJIDHash> getQueue();

  // Shared directories and the shared-file index. Paths are taken exactly
  // as given (no normalisation); a path holding a NUL or a character above
  // U+00FF is refused, as it would name another file once narrowed.

  // The file-name filter of scans: block files, temporary, system and link
  // files are refused, and names without ".".
  bool isAllowedFileName(const std::wstring& name) const;
  // Read lock. True, with id set, when path is indexed and its modification
  // time has not changed since (id is Null while its hashing is pending).
  bool isFileShared(const std::wstring& path, TBXOBJID& id);
  // Hands one file to the hashing task: without force, a file indexed and
  // unchanged only fills the record. The index is updated under the write
  // lock, and the request queued after it is released, so a full hashing
  // queue never holds the lock. With wait (a record is then required) the
  // call returns once the record is completed. False for an empty or
  // unreadable path, a file in the node's private data directory, and when
  // the hashing task no longer takes requests.
  bool shareFile(const std::wstring& path, TBXFSShareFileResult* result, bool force, bool wait);
  // Scans one directory now, without the lock, queueing every new or changed
  // file that passes the filter (subdirectories when recursive; a directory
  // holding ".kvdonotshare" is skipped with all below it). With remember the
  // directory enters the shared-directories table. A directory that cannot
  // be opened leaves the table.
  bool shareDir(const std::wstring& path, bool recursive, bool remember);
  // Write lock. Records a directory for the next rescan (a recorded one
  // keeps its flag).
  bool asyncShareDir(const std::wstring& path, bool recursive);
  // Scans every recorded directory, in table order.
  void rescanSharedDirs();
  // Write lock. Unshares a directory: it leaves the table, and the files
  // below it that no other recorded directory covers leave the index and
  // are no longer served (their summaries leave the store, unless the same
  // content is still shared from elsewhere).
  void removeSharedDir(const std::wstring& path);
  // Read lock. The recorded directories in table order.
  std::vector<std::wstring> getSharedDirs();
  // Write lock. Empties the table; files already shared stay shared.
  void clearSharedDirs();
  // SHA-1 of the file's content; Null (logged) when it cannot be read.
  static TBXOBJID getFileUID(const std::wstring& path);
  // Read lock. Path of the first index entry with that id, or empty.
  std::wstring getNameForSharedId(const TBXOBJID& id);
  // The maintenance pass: enters the ids of hashed files into the index,
  // gives this node's summaries their paths back after a restart, drops
  // entries and summaries of files gone or of an outdated codec, and
  // removes this node's folder objects that name a file no longer stored.
  void removeDeadShares();

  // Folder objects of the shared directories. A member map: file id ->
  // name relative to the folder.
  using FolderMembers = std::unordered_map<TBXOBJID, std::wstring>;
  // One generation over every recorded directory (always recursive): a
  // folder object for each folder of 2 to 200 files, its subfolders' files
  // included, once every file a scan would share is indexed with its id.
  void generateFolderObjects();
  // Walks one tree: adds its files to members and total, creates the folder
  // objects of its complete subfolders; true when the tree's data is
  // complete.
  bool generateFolderObjects_r(const std::wstring& path, FolderMembers& members, uint64_t& totalSize);
  // Creates and stores one folder object owned by this node, unless the
  // store holds its id already or the member count is out of bounds.
  void createFolderObject(FolderMembers members, uint64_t totalSize, const std::wstring& name) const;

  // State files in the node's private data directory: "fs_shared_dirs2.state"
  // (the table), "fs_shared_files.state" (the complete index entries) and
  // "fs.state" (downloads with automatic retry into file sinks). Each is
  // written crash-safe; a failed save leaves the previous files whole.
  bool saveState();
  // Reads the three files into the tables and restarts the persisted
  // downloads (their sinks are the service's); false only when the lock
  // cannot be taken.
  bool loadState();

 private:
  TBXFSLFUBlockStore fsCache;
  TBXFSLFUBlockStore fsTmp;
  TBXSourceBuilder& sourceBuilder;
  std::unique_ptr<TBXFSHelper> fsHelper;
  std::unique_ptr<TBXFSDownloadQueue> queue;
  std::unique_ptr<TBXFSBlockServer> server;
  std::unique_ptr<TBXFSShareIndex> index;
  // Sinks of downloads restored from "fs.state": the service made them, so
  // it keeps them until it goes.
  std::vector<std::unique_ptr<TBXFSSink>> restoredSinks;
  // One save at a time: saves share the temporary files.
  std::mutex stateFilesLock;
  // File ids the last saved index named (under stateFilesLock): an index
  // naming others is saved only after the datastore, which holds their
  // summaries, so that a crash never leaves an index whose summaries are
  // lost (a restart would hash those files all over again).
  std::set<TBXOBJID> savedFileIds;
};
