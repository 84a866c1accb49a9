#include "acereactor.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Guard_T.h>
#include <ace/Lock.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>

#include "logger.h"
#include "servicehandler.h"
#include "stopsignals.h"

std::unique_ptr<ACE_Reactor> tbxMakeNodeReactor() {
  // The loop threads block every signal themselves, so the reactor need not
  // mask them around each wait (two system calls per event).
  constexpr int kMaskSignals = 0;
  auto* events = new ACE_Dev_Poll_Reactor(nullptr, nullptr, 0, nullptr, kMaskSignals);
  // A wait for events cut short (EINTR: the process stopped and resumed, as
  // when a debugger attaches, even with every signal blocked) is waited
  // again; otherwise the loop would end there and leave the node deaf.
  events->restart(true);
  return std::make_unique<ACE_Reactor>(events, true);
}

ACEReactorTask::ACEReactorTask(std::vector<ACE_Reactor*> loops) : loops_(std::move(loops)) {}

int ACEReactorTask::open(void*) {
  if (!loops_.empty()) activate(THR_NEW_LWP | THR_JOINABLE, static_cast<int>(loops_.size()));
  return 0;
}

void ACEReactorTask::stop() {
  for (ACE_Reactor* loop : loops_) loop->end_reactor_event_loop();
}

namespace {
thread_local bool tReactorThread = false;
}  // namespace

bool tbxOnReactorThread() { return tReactorThread; }

bool tbxLeaveReactor(ACE_Event_Handler& handler, ACE_Reactor_Mask mask) {
  ACE_Reactor* r = handler.reactor();
  if (r == nullptr) return true;
  const ACE_HANDLE handle = handler.get_handle();
  // Held across the removal, whose reference may be the last one.
  handler.add_reference();
  r->remove_handler(&handler, mask);
  {
    // Taken once the handler is out of the loop's table: a thread that
    // found it there before holds the token until it has its own reference.
    ACE_Guard<ACE_Lock> waited(r->lock());
  }
  // The removal's answer alone does not tell: it fails when another
  // thread's removal took the handler out first, and succeeds for a mask
  // that leaves others set.
  ACE_Event_Handler* named = nullptr;
  const bool out = handle == ACE_INVALID_HANDLE ||
                   r->handler(handle, ACE_Event_Handler::NULL_MASK, &named) == -1 || named != &handler;
  handler.remove_reference();
  return out;
}

void tbxResumeHandler(ACE_Event_Handler& handler) {
  if (ACE_Reactor* r = handler.reactor()) r->resume_handler(&handler);
}

int ACEReactorTask::svc() {
  tReactorThread = true;
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  ACE_Reactor& loop = *loops_[nextLoop_++ % loops_.size()];
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEReactorTask: start.\n")));
  if (loop.run_reactor_event_loop() == -1 && !loop.reactor_event_loop_done()) {
    // Nobody asked it to end: the node no longer hears its connections.
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEReactorTask: event loop failed: %p\n"), ACE_TEXT("events")));
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEReactorTask: end.\n")));
  return 0;
}

ACETimeoutHandler::ACETimeoutHandler(Lookup lookup) : lookup_(std::move(lookup)) {}

ACETimeoutHandler::~ACETimeoutHandler() = default;

bool ACETimeoutHandler::schedule(ACE_Reactor& reactor, const std::string& serviceName, void* data,
                                 unsigned seconds) {
  auto act = std::make_shared<ServiceTimerAct>();
  act->serviceName = serviceName;
  act->data = data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    acts_.emplace(act.get(), act);
  }
  const ACE_Time_Value interval(static_cast<time_t>(seconds));
  const long id = reactor.schedule_timer(this, act.get(), interval, interval);
  if (id == -1) {
    std::lock_guard<std::mutex> guard(lock_);
    acts_.erase(act.get());
    return false;
  }
  act->timerId = id;
  return true;
}

void ACETimeoutHandler::cancelAll() {
  if (ACE_Reactor* r = reactor()) r->cancel_timer(this, 1);
  std::lock_guard<std::mutex> guard(lock_);
  acts_.clear();
}

size_t ACETimeoutHandler::activeTimers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return acts_.size();
}

void ACETimeoutHandler::end(const ServiceTimerAct* act) {
  std::shared_ptr<ServiceTimerAct> held;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = acts_.find(act);
    if (it == acts_.end()) return;
    held = std::move(it->second);
    acts_.erase(it);
  }
  if (ACE_Reactor* r = reactor(); r && held->timerId != -1) r->cancel_timer(held->timerId, nullptr, 1);
}

int ACETimeoutHandler::handle_timeout(const ACE_Time_Value&, const void* key) {
  auto* wanted = static_cast<const ServiceTimerAct*>(key);
  std::shared_ptr<ServiceTimerAct> act;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = acts_.find(wanted);
    if (it != acts_.end()) act = it->second;
  }
  if (!act) return 0;  // the timer has just been ended by another thread
  if (act->busy.exchange(true)) return 0;  // the previous expiry still runs
  bool keep = false;
  if (TBXServiceHandler* service = lookup_(act->serviceName)) {
    keep = service->handleTimer(act->data);
  }
  act->busy = false;
  if (!keep) end(act.get());
  return 0;
}
