// The common life of the file-sharing worker tasks (hashing, encoding,
// decoding): one joinable thread that takes requests from the task's queue
// and hands each to the task's work step. The work step is public so that it
// can run without the thread.
#pragma once

#include <ace/Message_Block.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class TBXFSWorkerTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // name: the class name the task logs under ("ACEStreamEncoder", ...).
  explicit TBXFSWorkerTask(std::string name);
  ~TBXFSWorkerTask() override;
  TBXFSWorkerTask(const TBXFSWorkerTask&) = delete;
  TBXFSWorkerTask& operator=(const TBXFSWorkerTask&) = delete;

  // Starts the one thread; 0, or -1 when it could not be started.
  int open(void* args = nullptr) override;
  // The thread: start log, lowered priority, then one work step per block
  // until the queue is closed, a block without data arrives or the task is
  // cancelled; end log.
  int svc() override;

  // One request, as the thread would handle it. The block stays the caller's.
  virtual void process(ACE_Message_Block& block) = 0;

  // Stopping, in the phases the owner runs over all its tasks in turn:
  // discard what waits (each request through discard) and close the queue
  // (a waiting thread wakes up),
  // offer a stop marker (a closed queue refuses it), cancel, join.
  void flushQueue();
  void offerStopMarker();
  void cancel();
  void join();

  bool stopRequested() const { return cancelled.load(); }
  // Waits up to `seconds`, or less when the task is cancelled meanwhile;
  // false when it was.
  bool pause(std::chrono::seconds seconds);
  const std::string& taskName() const { return name; }
  // Requests waiting in the queue.
  size_t queuedRequests() const { return const_cast<TBXFSWorkerTask*>(this)->msg_queue()->message_count(); }

 protected:
  // Run on the task's thread right after the start log.
  virtual void onStart() {}
  // A request dropped unhandled when the queue is flushed: a task whose
  // callers wait on their requests releases them here. The block stays the
  // caller's.
  virtual void discard(ACE_Message_Block&) {}

 private:
  const std::string name;
  std::atomic<bool> cancelled{false};
  std::mutex pauseLock;
  std::condition_variable pauseEnd;
  std::atomic<bool> started{false};
};
