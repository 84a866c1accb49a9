/*
 * Runs the scheduler's call-backs as one-shot timers on a reactor. callAfter gives each call-back
 * a local id from 1 upward, schedules a timer whose act is that id, and records the reactor's
 * timer id with the call-back in pending_ under lock_. handle_timeout maps the act back to the id,
 * takes the entry out and runs the call-back. cancel and detach cancel by reactor id and erase the
 * entry, so an expiry that still arrives finds nothing and returns. After detach the reactor
 * pointer is null and callAfter always answers 0.
 */
#include "acescheduler.h"

#include <ace/Reactor.h>

ACEReactorScheduler::ACEReactorScheduler(ACE_Reactor& reactor, const TBXClock& clock)
    : reactor_(&reactor), clock_(clock) {}

ACEReactorScheduler::~ACEReactorScheduler() { detach(); }

TBXScheduler::TimerId ACEReactorScheduler::callAfter(std::chrono::milliseconds delay,
                                                     std::function<void()> due) {
  std::lock_guard<std::mutex> guard(lock_);
  // 0 is the answer for no timer; ids start at 1, so 0 never names one.
  if (reactor_ == nullptr || !due) return 0;
  const TimerId id = next_++;
  // A negative delay runs as soon as possible; 1500 ms becomes 1 s and 500,000 µs.
  const auto ms = std::max<int64_t>(delay.count(), 0);
  ACE_Time_Value after(static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000));
  // The reactor hands the id back as the timer's act.
  const long reactorId =
      reactor_->schedule_timer(this, reinterpret_cast<const void*>(static_cast<uintptr_t>(id)), after);
  if (reactorId == -1) return 0;
  pending_.emplace(id, Pending{reactorId, std::move(due)});
  return id;
}

void ACEReactorScheduler::cancel(TimerId id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (reactor_ != nullptr) reactor_->cancel_timer(it->second.reactorId, nullptr, 1);
  pending_.erase(it);
}

void ACEReactorScheduler::detach() {
  std::lock_guard<std::mutex> guard(lock_);
  if (reactor_ != nullptr) {
    for (auto& [id, pending] : pending_) reactor_->cancel_timer(pending.reactorId, nullptr, 1);
  }
  pending_.clear();
  reactor_ = nullptr;
}

int ACEReactorScheduler::handle_timeout(const ACE_Time_Value&, const void* act) {
  const auto id = static_cast<TimerId>(reinterpret_cast<uintptr_t>(act));
  std::function<void()> due;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return 0;
    due = std::move(it->second.due);
    pending_.erase(it);
  }
  // Run after the lock is released, so the call-back may call callAfter or cancel on this
  // scheduler without locking lock_ twice.
  due();
  return 0;
}
