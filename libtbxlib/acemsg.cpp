#include "acemsg.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_Thread.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "acehelper.h"
#include "engine.h"
#include "logger.h"
#include "message.h"
#include "objectstore.h"
#include "options.h"
#include "router.h"
#include "tamberixnode.h"
#include "stopsignals.h"

namespace {
// A service-task thread looks for parked messages this often.
constexpr suseconds_t kPollMicros = 500000;
// While the node has not joined, a service-task thread looks again this often.
constexpr std::chrono::milliseconds kJoinPoll(200);
constexpr size_t kParkInitialMark = 16 * 1024;

ACE_Time_Value after(suseconds_t micros) {
  return ACE_OS::gettimeofday() + ACE_Time_Value(0, micros);
}
}  // namespace

ACEMsgHandlingTask::QueueEntry::QueueEntry()
    : queue(std::make_unique<TBXMessageQueue>(kParkInitialMark, kParkInitialMark)) {
  queue->high_water_mark(kHighWaterMark);
  queue->low_water_mark(kLowWaterMark);
}

ACEMsgHandlingTask::ACEMsgHandlingTask(TBXAceHelper& helper, unsigned threads, bool system)
    : aceHelper(helper), systemTask(system), nbrThreads(threads) {}

// Parked queues release their blocks (and so their messages) as they go.
ACEMsgHandlingTask::~ACEMsgHandlingTask() = default;

int ACEMsgHandlingTask::open(void*) {
  msg_queue()->low_water_mark(kLowWaterMark);
  msg_queue()->high_water_mark(kHighWaterMark);
  if (!aceHelper.options.runMessageHandlers) return 0;
  activate(THR_NEW_LWP | THR_JOINABLE, static_cast<int>(threadCount()));
  return 0;
}

unsigned ACEMsgHandlingTask::threadCount() const {
  if (systemTask) return 1;
  return nbrThreads == 0 ? 1 : nbrThreads;
}

void ACEMsgHandlingTask::setJoined() { aceHelper.engine().setJoined(); }

int64_t ACEMsgHandlingTask::getJoinTime() const { return aceHelper.engine().getJoinTime(); }

bool ACEMsgHandlingTask::cancelled() {
  ACE_Thread_Manager* manager = thr_mgr();
  return manager != nullptr && manager->testcancel(ACE_Thread::self()) != 0;
}

int ACEMsgHandlingTask::svc() {
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEMsgHandlingTask: start.\n")));
  const int result = systemTask ? systemLoop() : serviceLoop();
  msg_queue()->flush();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEMsgHandlingTask: end.\n")));
  return result;
}

int ACEMsgHandlingTask::systemLoop() {
  for (;;) {
    ACE_Message_Block* block = nullptr;
    if (msg_queue()->dequeue_prio(block, nullptr) == -1) return 0;
    auto* carrier = dynamic_cast<TBX_ACE_Message_Block*>(block);
    if (carrier == nullptr || carrier->message == nullptr) {
      block->release();  // a stop marker
      return 0;
    }
    std::unique_ptr<TBXMessage> message(carrier->takeMessage());
    block->release();
    aceHelper.engine().dispatch(std::move(message));
  }
}

int ACEMsgHandlingTask::serviceLoop() {
  for (;;) {
    if (cancelled()) return 0;
    ACE_Message_Block* block = nullptr;
    std::string parkedFrom;
    {
      std::lock_guard<std::recursive_mutex> guard(queuesLock);
      for (auto& [name, entry] : serviceQueues) {
        if (!entry.idle || entry.queue->is_empty()) continue;
        ACE_Time_Value now = ACE_Time_Value::zero;
        if (entry.queue->dequeue_prio(block, &now) == -1) continue;
        // Marked busy before the lock goes: no second thread takes a parked
        // message of the same service.
        entry.idle = false;
        parkedFrom = name;
        break;
      }
    }
    if (block == nullptr) {
      ACE_Time_Value deadline = after(kPollMicros);
      if (msg_queue()->dequeue_prio(block, &deadline) == -1) {
        if (errno == ESHUTDOWN) return 0;
        continue;
      }
      if (TBX_ACE_Message_Block::messageOf(block) == nullptr) {
        // A stop marker: the sibling threads each meet one too.
        block->release();
        msg_queue()->flush();
        ACE_Message_Block* marker = tbxMakeStopMarker(0);
        if (tbxEnqueuePrio(*msg_queue(), marker, std::chrono::milliseconds(0)) == -1) {
          marker->release();
        }
        return 0;
      }
    }
    serviceBlock(block, parkedFrom);
  }
}

void ACEMsgHandlingTask::serviceBlock(ACE_Message_Block* block, const std::string& parkedFrom) {
  TamberixNode& node = aceHelper.node;
  TBXEngine& engine = aceHelper.engine();
  // Messages of services are held until the node has joined.
  while (!aceHelper.router.initComplete() && node.isRunning() && !cancelled()) {
    std::this_thread::sleep_for(kJoinPoll);
  }
  TBXMessage* message = TBX_ACE_Message_Block::messageOf(block);
  const std::string service = message->getServiceName();
  if (!aceHelper.router.initComplete() || !node.isRunning() ||
      aceHelper.objectStore.getNbrValidNodes() == 0) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Message cannot be handled, discarded (%C,%u).\n"),
               service.c_str(), unsigned(message->getCommand())));
    block->release();
    if (!parkedFrom.empty()) setIdle(parkedFrom);
    return;
  }
  // A service without a handler needs no turn: its message is answered as
  // failed (or passed on) by the dispatch.
  const bool served = !parkedFrom.empty() || node.getHandlerFor(service) != nullptr;
  if (served && parkedFrom.empty()) {
    TBXMessageQueue* parking = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(queuesLock);
      QueueEntry& entry = serviceQueues[service];
      if (entry.idle) {
        entry.idle = false;
      } else {
        parking = entry.queue.get();  // entries stay as long as the task
      }
    }
    if (parking != nullptr) {
      // Waits for room without the lock; an idle thread looks at the parked
      // queues at least twice a second.
      ACE_Time_Value deadline = after(0) + ACE_Time_Value(kParkSeconds);
      if (parking->enqueue_prio(block, &deadline) == -1) {
        block->release();
        ++aceHelper.statistics().nbrMessagesDroppedInPipe;
      }
      return;
    }
  }
  std::unique_ptr<TBXMessage> owned(static_cast<TBX_ACE_Message_Block*>(block)->takeMessage());
  block->release();
  engine.dispatch(std::move(owned));
  if (served) setIdle(service);
}

void ACEMsgHandlingTask::setIdle(const std::string& service) {
  std::lock_guard<std::recursive_mutex> guard(queuesLock);
  auto it = serviceQueues.find(service);
  if (it != serviceQueues.end()) it->second.idle = true;
}
