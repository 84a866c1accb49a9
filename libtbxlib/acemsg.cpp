#include "acemsg.h"

#include "acehelper.h"
#include "engine.h"

ACEMsgHandlingTask::ACEMsgHandlingTask(TBXAceHelper& helper, unsigned threads, bool system)
    : aceHelper(helper), systemTask(system), nbrThreads(threads) {}

int ACEMsgHandlingTask::open(void*) {
  msg_queue()->low_water_mark(kLowWaterMark);
  msg_queue()->high_water_mark(kHighWaterMark);
  return 0;
}

unsigned ACEMsgHandlingTask::threadCount() const {
  if (systemTask) return 1;
  return nbrThreads == 0 ? 1 : nbrThreads;
}

void ACEMsgHandlingTask::setJoined() { aceHelper.engine().setJoined(); }

int64_t ACEMsgHandlingTask::getJoinTime() const { return aceHelper.engine().getJoinTime(); }
