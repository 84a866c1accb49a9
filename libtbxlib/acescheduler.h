// The engine's scheduler over a node's reactor: each call-back is a one-shot
// reactor timer, run on a reactor thread.
#pragma once

#include <ace/Event_Handler.h>

#include <mutex>
#include <unordered_map>

#include "engineio.h"

class ACE_Reactor;

class ACEReactorScheduler : public TBXScheduler, public ACE_Event_Handler {
 public:
  ACEReactorScheduler(ACE_Reactor& reactor, const TBXClock& clock);
  ~ACEReactorScheduler() override;

  const TBXClock& clock() const override { return clock_; }
  TimerId callAfter(std::chrono::milliseconds delay, std::function<void()> due) override;
  void cancel(TimerId id) override;
  // Cancels every timer; later calls set none. Call it before the reactor
  // goes away.
  void detach();

  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 private:
  struct Pending {
    long reactorId = -1;
    std::function<void()> due;
  };
  ACE_Reactor* reactor_;
  const TBXClock& clock_;
  std::mutex lock_;
  std::unordered_map<TimerId, Pending> pending_;
  TimerId next_ = 1;
};
