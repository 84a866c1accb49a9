// The node's event demultiplexer and the threads that run it, and the handler
// on which every service timer of the node is scheduled.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Task.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TBXServiceHandler;

// An event loop of a node, never the process-wide singleton, so that several
// nodes live in one process. It is epoll-based: a select-based reactor stops
// at 1,024 descriptors, which a process holding many nodes reaches.
std::unique_ptr<ACE_Reactor> tbxMakeNodeReactor();

// Whether the calling thread runs an event loop: such a thread never waits
// (for queue room, for instance), since every connection and timer of its
// loop would wait with it.
bool tbxOnReactorThread();

// Takes `handler` out of its event loop for `mask`, from any thread, and
// returns once no thread of the loop can still be about to call it: the
// loop's thread finds a ready handler under the loop's handler lock but
// counts its own reference on it only afterwards, while it holds the loop's
// token, so a reference dropped right after a plain removal could free the
// handler under that call. The caller closes the handler's descriptor only
// after this returns true: its number goes to the next socket of the process
// at once, and the loop must not find the old handler under it. False when
// the loop still names the handler under its descriptor (a removal of the
// loop's own is still under way, or the loop refused this one): the
// descriptor must then stay open until the loop lets the handler go.
//
// A handler that stops reading for a while must stay in the loop's table
// suspended, not with an empty mask: the loop then no longer watches the
// descriptor, and a later removal fails before it calls handle_close or
// unbinds. See tbxResumeHandler.
[[nodiscard]] bool tbxLeaveReactor(ACE_Event_Handler& handler, ACE_Reactor_Mask mask);

// Handlers whose resume_handler() answers this are re-armed by themselves
// after each upcall (tbxResumeHandler), so that one can rest, suspended,
// simply by not re-arming: the loop can still take it out at any moment.
constexpr int kTbxHandlerResumesItself = ACE_Event_Handler::ACE_APPLICATION_RESUMES_HANDLER;

// Re-arms a handler the loop suspended for its upcall (or that rested);
// harmless for one no longer in the loop.
void tbxResumeHandler(ACE_Event_Handler& handler);

// Runs each of a node's event loops in a thread of its own. Threads sharing
// one loop would hand it over to each other for every event, which costs
// more than the events themselves; instead the node spreads its connections
// over the loops.
class ACEReactorTask : public ACE_Task_Base {
 public:
  explicit ACEReactorTask(std::vector<ACE_Reactor*> loops);

  // Starts one thread per loop; 0 whatever the start gives.
  int open(void* args = nullptr) override;
  int svc() override;
  // Ends every loop; the threads return.
  void stop();

 private:
  std::vector<ACE_Reactor*> loops_;
  std::atomic<size_t> nextLoop_{0};
};

// What one service timer carries from one expiry to the next.
struct ServiceTimerAct {
  std::atomic<bool> busy{false};  // the service's handleTimer runs
  std::string serviceName;
  void* data = nullptr;           // handed back unchanged to handleTimer
  std::atomic<long> timerId{-1};  // the reactor's id of the timer
};

// The event handler of every service timer of a node. Each expiry looks the
// timer's service up by name in the node's registry: a service that is gone, or whose
// handleTimer answers false, ends that timer (and only that one); an expiry
// that comes while the previous one of the same timer still runs is skipped.
class ACETimeoutHandler : public ACE_Event_Handler {
 public:
  // The node's registry look-up (TamberixNode::getHandlerFor).
  using Lookup = std::function<TBXServiceHandler*(const std::string& serviceName)>;

  explicit ACETimeoutHandler(Lookup lookup);
  ~ACETimeoutHandler() override;

  // Schedules a repeating timer (first delay = interval = seconds) for the
  // named service on `reactor`; false when the reactor refuses it.
  bool schedule(ACE_Reactor& reactor, const std::string& serviceName, void* data,
                unsigned seconds);
  // Cancels every timer and frees every act.
  void cancelAll();
  // Timers scheduled and not ended.
  size_t activeTimers() const;

  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 private:
  // Ends one timer: cancelled by its id alone (ACE's answer to -1 would
  // cancel every timer of this handler) and its act freed.
  void end(const ServiceTimerAct* act);

  Lookup lookup_;
  mutable std::mutex lock_;
  // The acts of the live timers. An expiry holds its act through a copy of
  // the pointer, so ending a timer never frees an act another thread reads.
  std::unordered_map<const ServiceTimerAct*, std::shared_ptr<ServiceTimerAct>> acts_;
};
