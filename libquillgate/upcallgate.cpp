/*
 * Keeps process-wide slot counters under one mutex: take() waits until fewer than
 * kQuillgateThreads are busy. A thread-local depth lets only a thread's outermost UpcallSlot take
 * and give a slot, while holding records whether that thread's slot is currently lent out.
 */
#include "upcallgate.h"

#include <condition_variable>
#include <mutex>

#include "orbargs.h"

namespace {

// One ORB per process, so one set of slots.
std::mutex slotsLock;
std::condition_variable slotFreed;
unsigned slotsBusy = 0;
unsigned slotsLent = 0;

// Slots this thread holds through nested UpcallSlots (0 or 1 taken).
thread_local unsigned depth = 0;
thread_local bool holding = false;

void take() {
  std::unique_lock<std::mutex> hold(slotsLock);
  slotFreed.wait(hold, [] { return slotsBusy < kQuillgateThreads; });
  ++slotsBusy;
  holding = true;
}

void give() {
  {
    std::lock_guard<std::mutex> hold(slotsLock);
    --slotsBusy;
    holding = false;
  }
  // Notified after unlocking; one slot freed wakes one waiter.
  slotFreed.notify_one();
}

}  // namespace

UpcallSlot::UpcallSlot() {
  if (depth++ == 0) take();
}

UpcallSlot::~UpcallSlot() {
  if (--depth == 0 && holding) give();
}

UpcallSlot::Lent::Lent() {
  if (depth > 0 && holding) {
    give();
    lent_ = true;
    std::lock_guard<std::mutex> hold(slotsLock);
    ++slotsLent;
  }
}

UpcallSlot::Lent::~Lent() {
  if (!lent_) return;
  {
    std::lock_guard<std::mutex> hold(slotsLock);
    --slotsLent;
  }
  // Taking the slot back may wait behind other requests.
  take();
}

unsigned UpcallSlot::busy() {
  std::lock_guard<std::mutex> hold(slotsLock);
  return slotsBusy;
}

unsigned UpcallSlot::lent() {
  std::lock_guard<std::mutex> hold(slotsLock);
  return slotsLent;
}
