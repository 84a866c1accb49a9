#include "acemsg.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <chrono>

#include "acehelper.h"
#include "objectstore.h"
#include "router.h"
#include "tamberixnode.h"

ACEMsgHandlingTask::ACEMsgHandlingTask(TBXAceHelper& helper, unsigned threads, bool system)
    : aceHelper(helper), systemTask(system), nbrThreads(threads) {}

ACEMsgHandlingTask::~ACEMsgHandlingTask() {
  endAllWaits();
  std::unique_lock<std::mutex> gone(waitersGoneLock_);
  waitersGone_.wait(gone, [this] { return objectWaitCount() == 0; });
}

int ACEMsgHandlingTask::open(void*) {
  msg_queue()->low_water_mark(kLowWaterMark);
  msg_queue()->high_water_mark(kHighWaterMark);
  return 0;
}

unsigned ACEMsgHandlingTask::threadCount() const {
  if (systemTask) return 1;
  return nbrThreads == 0 ? 1 : nbrThreads;
}

void ACEMsgHandlingTask::setJoined() {
  joinTime = aceHelper.node.getClock().now();
  aceHelper.router.setInitComplete(true);
}

ACEMsgHandlingTask::ObjectWait::ObjectWait(ACEMsgHandlingTask& task, const TBXOBJID& id)
    : task_(task), id_(id) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(task_.registryLock);
  if (task_.waitsEnded) pendingAnswers_ = 0;
  task_.objectWaiters.emplace(id_, this);
}

ACEMsgHandlingTask::ObjectWait::~ObjectWait() {
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(task_.registryLock);
    auto range = task_.objectWaiters.equal_range(id_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == this) {
        task_.objectWaiters.erase(it);
        break;
      }
    }
  }
  // The task's destructor may be waiting for the last wait to leave.
  std::lock_guard<std::mutex> gone(task_.waitersGoneLock_);
  task_.waitersGone_.notify_all();
}

void ACEMsgHandlingTask::ObjectWait::wait(unsigned seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  TBXObjectStore& store = task_.aceHelper.objectStore;
  std::unique_lock<std::mutex> guard(lock_);
  // Looping on the condition: a spurious wake-up must not end the wait early.
  while (pendingAnswers_ > 0 && !store.isPresent(id_)) {
    if (cond_.wait_until(guard, deadline) == std::cv_status::timeout) break;
  }
  guard.unlock();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: we've been signaled for %C\n"),
             id_.toString().c_str()));
}

bool ACEMsgHandlingTask::waitForObjIDinStore(const TBXOBJID& id, unsigned seconds) {
  ObjectWait wait(*this, id);
  wait.wait(seconds);
  return true;
}

void ACEMsgHandlingTask::wake(const TBXOBJID& id, bool arrived) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(registryLock);
  auto range = objectWaiters.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    ObjectWait& w = *it->second;
    std::lock_guard<std::mutex> own(w.lock_);
    w.pendingAnswers_ = arrived ? 0 : w.pendingAnswers_ - 1;
    if (w.pendingAnswers_ <= 0) w.cond_.notify_all();
  }
}

void ACEMsgHandlingTask::objectArrived(const TBXOBJID& id) { wake(id, true); }

void ACEMsgHandlingTask::objectNotFound(const TBXOBJID& id) { wake(id, false); }

void ACEMsgHandlingTask::endAllWaits() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(registryLock);
  waitsEnded = true;
  for (auto& entry : objectWaiters) {
    ObjectWait& w = *entry.second;
    std::lock_guard<std::mutex> own(w.lock_);
    w.pendingAnswers_ = 0;
    w.cond_.notify_all();
  }
}

size_t ACEMsgHandlingTask::objectWaitCount() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(registryLock);
  return objectWaiters.size();
}
