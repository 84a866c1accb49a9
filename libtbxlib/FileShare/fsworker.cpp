#include "FileShare/fsworker.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread_Manager.h>

#include "logger.h"
#include "servicehandler.h"
#include "stopsignals.h"

TBXFSWorkerTask::TBXFSWorkerTask(std::string taskName) : name(std::move(taskName)) {}

TBXFSWorkerTask::~TBXFSWorkerTask() {
  // The owner stops the thread first; this only guards against an owner
  // that forgot, so that the thread never outlives its task.
  if (started.load()) {
    flushQueue();
    cancel();
    join();
  }
}

int TBXFSWorkerTask::open(void*) {
  if (started.exchange(true)) return 0;
  if (activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1) {
    started = false;
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%C: unable to start its thread.\n"), name.c_str()));
    return -1;
  }
  return 0;
}

int TBXFSWorkerTask::svc() {
  // Process signals are the host's business, not a worker's.
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("%C: start.\n"), name.c_str()));
  TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_LOW);
  onStart();
  while (!stopRequested()) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) break;
    if (!block->base() || block->size() == 0) {
      block->release();
      break;
    }
    process(*block);
    block->release();
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("%C: end.\n"), name.c_str()));
  return 0;
}

void TBXFSWorkerTask::flushQueue() {
  // Deactivated first: nothing enters or leaves the queue from then on, and
  // a producer waiting for room is turned away rather than slipping a request
  // in after the last one was discarded, so every request that waits is
  // handed to discard exactly once.
  msg_queue()->deactivate();
  {
    ACE_Message_Queue_Iterator<ACE_MT_SYNCH> it(*msg_queue());
    for (ACE_Message_Block* block = nullptr; it.next(block); it.advance())
      if (block->base() && block->size() != 0) discard(*block);
  }
  msg_queue()->close();
}

void TBXFSWorkerTask::offerStopMarker() {
  auto* marker = new ACE_Message_Block();
  ACE_Time_Value now(0);
  if (putq(marker, &now) == -1) marker->release();
}

void TBXFSWorkerTask::cancel() {
  {
    std::lock_guard<std::mutex> guard(pauseLock);
    cancelled = true;
  }
  pauseEnd.notify_all();
  if (started.load() && thr_mgr()) thr_mgr()->cancel_task(this);
}

void TBXFSWorkerTask::join() {
  if (started.exchange(false)) wait();
}

bool TBXFSWorkerTask::pause(std::chrono::seconds seconds) {
  std::unique_lock<std::mutex> guard(pauseLock);
  return !pauseEnd.wait_for(guard, seconds, [this] { return cancelled.load(); });
}
