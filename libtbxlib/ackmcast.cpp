/*
 * Implements acknowledged multicasts and their registry. performMCast restarts the time-out
 * window, clears both lists, walks the route levels to pick targets, then records sentList_ and
 * pending_ under the write lock before sending. ack checks the sender against those lists, counts
 * it down, and when pending_ reaches 0 sends one acknowledgement to parent_ unless the parent is
 * this node. timeout compares the monotonic time since startMicros_ with timeoutSec_. The registry
 * keeps shared pointers by id under a reader-writer lock, so a multicast found by one thread stays
 * alive after another takes it out.
 */
#include "ackmcast.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <set>

#include "clock.h"
#include "engine.h"
#include "logdebug.h"
#include "message.h"
#include "objectstore.h"
#include "routechunks.h"
#include "router.h"
#include "syschunk.h"

namespace {

// Microseconds of the scheduler's monotonic clock, the unit of startMicros_.
int64_t monotonicMicros(TBXEngine& engine) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             engine.scheduler().clock().monotonic().time_since_epoch())
      .count();
}

bool contains(const std::vector<TBXOBJID>& list, const TBXOBJID& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A point-to-point system message of the multicast.
std::unique_ptr<TBXMessage> mcastMessage(TBXEngine& engine, uint32_t command,
                                         const TBXOBJID& target, uint32_t validity,
                                         std::unique_ptr<TBXHelloChunk> hello,
                                         const TBXOBJID& auth) {
  auto message = std::make_unique<TBXMessage>(engine.scheduler().clock());
  message->setDefaults();
  message->addChunk(std::move(hello));
  auto authChunk = std::make_unique<TBXAuthChunk>();
  authChunk->authId = auth;
  message->addChunk(std::move(authChunk));
  message->setCommand(command);
  message->setTarget(target);
  message->setFlags(message->getFlags() | MSGFLAG_NONROUTABLE);
  message->setValidityDuration(static_cast<int32_t>(validity));
  return message;
}

}  // namespace

TBXAckMCast::TBXAckMCast(TBXEngine& engine, const TBXOBJID& id, const TBXOBJID& parent,
                         const TBXOBJID& auth, uint32_t startLevel, uint32_t timeoutSec)
    : engine_(engine),
      startLevel_(startLevel),
      timeoutSec_(timeoutSec),
      startMicros_(monotonicMicros(engine)),
      id_(id),
      parent_(parent),
      auth_(auth) {}

bool TBXAckMCast::timeout() const {
  const int64_t elapsed = monotonicMicros(engine_) - startMicros_.load();
  // With timeoutSec 30 the limit is 30,000,000 µs; exactly 30 s elapsed is not yet a time-out.
  return elapsed > int64_t(timeoutSec_.load()) * 1'000'000;
}

bool TBXAckMCast::sent(const TBXOBJID& id) const {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  // A read lock that could not be taken answers false, as if the id were absent.
  return guard.locked() && contains(sentList_, id);
}

bool TBXAckMCast::acked(const TBXOBJID& id) const {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  return guard.locked() && contains(ackedList_, id);
}

std::vector<TBXOBJID> TBXAckMCast::getSent() const {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  if (!guard.locked()) return {};
  return sentList_;
}

bool TBXAckMCast::performMCast(uint32_t command, uint32_t timeoutSec, bool needValidNode,
                               size_t most) {
  // A new round restarts the window and the counters, so timeout() measures from this call.
  timeoutSec_ = timeoutSec;
  startMicros_ = monotonicMicros(engine_);
  pending_ = 0;
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
    if (!guard.locked()) return false;
    ackedList_.clear();
    sentList_.clear();
  }

  TBXIPv4 address;
  bool valid = false;
  const bool stored = engine_.store().getNodeInfo(id_, address, valid);
  // Without needValidNode the walk always builds messages; with it, the id must be both stored and
  // valid.
  const bool build = needValidNode ? stored && valid : true;
  if (!stored) address = TBXIPv4();

  const TBXOBJID self = engine_.id();
  std::set<TBXOBJID> chosen;
  std::vector<TBXOBJID> targets;
  // A level counts as productive when it offers at least one new node, even when nothing is built;
  // the walk ends after the first level that offers none, or after level kLastLevel.
  for (uint32_t level = startLevel_; level <= kLastLevel; ++level) {
    bool productive = false;
    for (const TBXOBJID& x : engine_.router().getRouteLevel(level)) {
      if (x.isNull() || x == id_ || x == self || chosen.count(x) != 0) continue;
      productive = true;
      if (!build) continue;
      targets.push_back(x);
      chosen.insert(x);
    }
    if (!productive) break;
  }
  // A random few, each as likely as any other: the first ones of the walk
  // would be asked by every node of the overlay.
  if (most != 0 && targets.size() > most) {
    // Position k swaps with position k + engine_.random(size - k): with 5 targets and most 2, k=0
    // draws among 5 positions, k=1 among the 4 left, and the first two are kept.
    for (size_t k = 0; k < most; ++k) {
      std::swap(targets[k], targets[k + engine_.random(targets.size() - k)]);
    }
    targets.resize(most);
  }

  std::vector<std::unique_ptr<TBXMessage>> messages;
  for (const TBXOBJID& x : targets) {
    auto hello = std::make_unique<TBXHelloChunk>();
    hello->setRank(startLevel_ + 1);
    hello->setEmitter(id_);
    hello->setEmitterIPv4(address);
    messages.push_back(mcastMessage(engine_, command, x, timeoutSec, std::move(hello), auth_));
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: Mcast %u: %C.\n"),
               unsigned(messages.size()), x.toString().c_str()));
  }

  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
    if (!guard.locked()) return false;
    // Listed before the first send, so an acknowledgement that arrives at once finds its node in
    // sentList_ and a nonzero pending_.
    for (const auto& m : messages) sentList_.push_back(m->getTarget());
    pending_ = static_cast<long>(messages.size());
  }
  // Sent outside the lock: an acknowledgement may come back on another
  // thread before the last message has left.
  for (auto& m : messages) engine_.send(std::move(m), false, 0);
  // True when no node was chosen or building was refused; the caller then has no acknowledgement
  // to wait for.
  return messages.empty();
}

bool TBXAckMCast::ack(const TBXOBJID& from, uint32_t command,
                      std::unique_ptr<TBXGenericChunk> extra) {
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
    if (!guard.locked()) return false;
    const bool asked = contains(sentList_, from);
    // An unasked node is refused only while acknowledgements are pending; with pending_ at 0 it
    // passes on to the checks below.
    if (!asked && pending_.load() > 0) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: received ack by %C, but we never asked him.\n"),
                 from.toString().c_str()));
      return false;
    }
    if (contains(ackedList_, from)) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEMsgHandlingTask: received ack by %C, but we already have one.\n"),
                 from.toString().c_str()));
      return false;
    }
    // With 3 targets pending_ starts at 3; the third distinct asked node brings it to 0 and that
    // call returns true.
    if (pending_.load() > 0 && asked) {
      --pending_;
      ackedList_.push_back(from);
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: acked by %C, %u left.\n"),
                 from.toString().c_str(), unsigned(pending_.load())));
    }
  }
  // Read after the lock is released; any call that reaches here with pending_ at 0, including one
  // for a multicast that sent nothing, goes on to the upward acknowledgement.
  if (pending_.load() != 0) return false;
  // Where this node started the news, completion sends nothing.
  if (parent_ != engine_.id()) {
    auto hello = std::make_unique<TBXHelloChunk>();
    hello->setRank(startLevel_);
    hello->setEmitter(id_);
    // The upward hello carries the start level itself, not start level + 1, and the multicast's
    // current timeoutSec_.
    auto up = mcastMessage(engine_, command, parent_, timeoutSec_.load(), std::move(hello), auth_);
    if (extra) up->addChunk(std::move(extra));
    engine_.send(std::move(up), false, 0);
    TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: All acks OK for %C, sent back to %C.\n"),
               id_.toString().c_str(), parent_.toString().c_str()));
  }
  return true;
}

// ---------------------------------------------------------------- registry

bool TBXMCastRegistry::add(const TBXOBJID& id, TBXAckMCastPtr m) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  if (!guard.locked()) return false;
  // emplace leaves an existing entry in place; m is then released here.
  return entries_.emplace(id, std::move(m)).second;
}

TBXAckMCastPtr TBXMCastRegistry::find(const TBXOBJID& id) const {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  if (!guard.locked()) return nullptr;
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

bool TBXMCastRegistry::remove(const TBXOBJID& id) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  // False both when the lock fails and when no entry had this id.
  if (!guard.locked() || entries_.erase(id) == 0) return false;
  TBX_DEBUG((LM_DEBUG, ACE_TEXT("ACEMsgHandlingTask: MCAST unregistered %C.\n"),
             id.toString().c_str()));
  return true;
}

// Only the smallest id is checked: a timed-out entry behind one that has not timed out stays until
// that first one is gone.
TBXAckMCastPtr TBXMCastRegistry::takeFirstTimedOut() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  if (!guard.locked() || entries_.empty()) return nullptr;
  auto first = entries_.begin();
  if (!first->second->timeout()) return nullptr;
  TBXAckMCastPtr taken = std::move(first->second);
  entries_.erase(first);
  return taken;
}

size_t TBXMCastRegistry::size() const {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  return entries_.size();
}

std::vector<TBXOBJID> TBXMCastRegistry::ids() const {
  std::vector<TBXOBJID> out;
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  if (!guard.locked()) return out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

void TBXMCastRegistry::clear() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock_);
  entries_.clear();
}
