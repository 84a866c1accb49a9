// The owner of the file-sharing service's worker tasks and of the service
// lock. The tasks reach the node, its object store, the store of encoded
// blocks, the source builder and the service through it.
#pragma once

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "FileShare/fileshare.h"

class ACEFileCruncher;
class ACEStreamDecoder;
class ACEStreamEncoder;
class TamberixNode;
class TBXFSLFUBlockStore;
class TBXObjectStore;
class TBXSourceBuilder;

// Periods of the worker tasks. The defaults are the protocol's; tests
// shorten them.
struct TBXFSTaskTimings {
  // A block pushed this recently is not encoded again on request.
  uint32_t encoderDampingSeconds = 480;
  // The longest a completed download stays reconstructing while blocks of
  // it are still on their way to its block store (see ACEStreamDecoder).
  uint32_t reconstructDelaySeconds = 7;
  // The hashing task waits this long after its start before the first file,
  // so that hashing does not compete with the node's own start.
  uint32_t crunchStartDelaySeconds = 15;
};

// Holds the service lock (ACE_RW_Thread_Mutex) for a scope; `locked()` says
// whether it was taken.
using TBXFSWriteGuard = ACE_Write_Guard<ACE_RW_Thread_Mutex>;
using TBXFSReadGuard = ACE_Read_Guard<ACE_RW_Thread_Mutex>;

class TBXFSHelper {
 public:
  // Creates the hashing, encoder and decoder tasks, in this order, without
  // starting them, and the downloads' hashing task, whose threads start
  // with the first download's hash.
  TBXFSHelper(TBXObjectStore& objectStore, TamberixNode& node, TBXFSLFUBlockStore& encodedStore,
              TBXSourceBuilder& sourceBuilder, TBXFileShareService& service,
              const TBXFSTaskTimings& timings = {});
  // endTasks, then the lock goes.
  ~TBXFSHelper();
  TBXFSHelper(const TBXFSHelper&) = delete;
  TBXFSHelper& operator=(const TBXFSHelper&) = delete;

  // Starts each task's thread (hashing, encoder, decoder).
  void startTasks();
  // Stops and deletes the tasks: every queue flushed and closed, a stop
  // marker offered to each, each cancelled, each joined, in task order for
  // every phase. A second call does nothing.
  void endTasks();

  // Null once endTasks has run. Callers hold the service lock, under which
  // the tasks are never deleted.
  ACEFileCruncher* getCruncher() const { return cruncher.get(); }
  ACEStreamEncoder* getEncoder() const { return encoder.get(); }
  ACEStreamDecoder* getDecoder() const { return decoder.get(); }
  // The task hashing every download's file (the node's nbrHashThreads
  // threads); each download's codec holds a share.
  const std::shared_ptr<TBXFSHashTask>& getHashTask() const { return hashTask; }

  // Queues a file for the hashing task without the service lock, so that a
  // full queue holds up only this caller. False (the record, when given,
  // completed with a Null id) once the tasks are stopping or gone.
  bool queueCrunch(const std::wstring& path, TBXFileShareService::TBXFSShareFileResult* result);
  // Whether the hashing task has files queued or in hand; false once gone.
  bool crunchWorking() const;

  // For readers without the service lock (the status report): 0 and empty
  // once the tasks are gone.
  size_t encoderQueueSize() const;
  std::wstring lastCrunchedName() const;

  TamberixNode& getNode() const { return node; }
  // Seconds of the node's monotonic clock: what the service's ask times,
  // fail times and forward records are measured in.
  int64_t nowSeconds() const;
  // The object store the helper was made with: the node's until it shuts down.
  TBXObjectStore& getObjectStore() const { return objectStore; }
  TBXFSLFUBlockStore& getEncodedStore() const { return encodedStore; }
  TBXSourceBuilder& getSourceBuilder() const { return sourceBuilder; }
  TBXFileShareService& getService() const { return service; }
  const TBXFSTaskTimings& getTimings() const { return timings; }

  // The service lock: not recursive; see TBXFileShareService.
  ACE_RW_Thread_Mutex lock;
  // A timer tick is running.
  std::atomic<bool> timerBusy{false};

 private:
  // Guards the task pointers against readers without the service lock.
  mutable std::mutex tasksLock;
  // Held shared by producers queueing without the service lock (possibly
  // waiting for room), exclusively while the tasks are deleted; the queues
  // are closed first, so waiting producers leave at once.
  mutable std::shared_mutex producersLock;
  std::unique_ptr<ACEFileCruncher> cruncher;
  std::unique_ptr<ACEStreamEncoder> encoder;
  std::unique_ptr<ACEStreamDecoder> decoder;
  TBXObjectStore& objectStore;
  TamberixNode& node;
  TBXFSLFUBlockStore& encodedStore;
  TBXSourceBuilder& sourceBuilder;
  TBXFileShareService& service;
  const TBXFSTaskTimings timings;
  const std::shared_ptr<TBXFSHashTask> hashTask;
};
