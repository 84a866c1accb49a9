#include "connectioncache.h"

#include <ace/INET_Addr.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>

#include "acehelper.h"
#include "acereactor.h"
#include "descriptorbudget.h"
#include "tamberixnode.h"
#include "tlssessions.h"

// ------------------------------------------------------------- connection

ACECC_SvcHandler::ACECC_SvcHandler(TBXAceHelper& aceHelper, ACE_SSL_Context* context,
                                   const TBXIPv4& peer)
    : ACE_Event_Handler(aceHelper.pickLoop()),
      aceHelper_(aceHelper),
      stream_(context),
      peer_(peer) {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

ACECC_SvcHandler::~ACECC_SvcHandler() {
  // The reactor holds a reference while registered, so only the stream is
  // left to close here (when close() could not: see there).
  tbxCloseStream(stream_);
}

int ACECC_SvcHandler::open(const ACE_Time_Value& timeout, TBXTLSSessions* sessions,
                           const TBXKeepWaiting& keepWaiting) {
  const ACE_INET_Addr address(peer_.port, peer_.address);
  const TBXClock& clock = aceHelper_.node.getClock();
  const auto begin = clock.monotonic();
  // Connect and handshake wait with poll(), which, unlike select(), takes
  // descriptors above 1,023.
  int failed = tbxConnect(stream_, address, timeout, clock, keepWaiting);
  int error = failed == 0 ? 0 : errno;
  if (failed == 0) {
    tcpConnected_ = true;
    ACE_Time_Value left = timeout;
    left -= ACE_Time_Value(std::chrono::duration_cast<std::chrono::microseconds>(clock.monotonic() - begin));
    if (left < ACE_Time_Value::zero) left = ACE_Time_Value::zero;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (sessions) sessions->offer(peer_, stream_.ssl());
    failed = tbxClientHandshake(stream_, left, clock, keepWaiting);
    error = failed == 0 ? 0 : errno;
    if (sessions && failed == 0) sessions->keep(peer_, stream_.ssl());
  }
  if (failed != 0) {
    if (sessions) sessions->forget(peer_);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACECC_SvcHandler: cannot connect to %C:%u: %m\n"),
               peer_.addressText().c_str(), unsigned(peer_.port)));
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    closed_ = true;
    broken_ = true;
    tbxCloseStream(stream_);
    errno = error;
    return -1;
  }
  std::lock_guard<std::mutex> inLoop(loopLock_);
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
  if (reactor() == nullptr || reactor()->register_handler(this, READ_MASK) == -1) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACECC_SvcHandler: open() can't register with reactor\n")));
    closed_ = true;
    broken_ = true;
    tbxCloseStream(stream_);
    return -1;
  }
  inLoop_ = true;
  return 0;
}

void ACECC_SvcHandler::close() {
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (closed_) return;
    closed_ = true;
    broken_ = true;
  }
  // Outside the stream lock: a reactor thread may be waiting for it.
  if (!leaveLoop()) {
    // The loop lets the handler go, and drops its reference, only after
    // this: the destructor closes the descriptor then.
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACECC_SvcHandler: %C:%u still in its event loop; closed once it leaves\n"),
               peer_.addressText().c_str(), unsigned(peer_.port)));
    return;
  }
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
  tbxCloseStream(stream_);
  slot_.reset();
}

bool ACECC_SvcHandler::leaveLoop() {
  // Held throughout, so that the descriptor, closed only after this
  // returns true, never goes under a removal or a re-arm of another thread.
  std::lock_guard<std::mutex> guard(loopLock_);
  if (!inLoop_) return true;
  if (ACE_Reactor* r = reactor()) r->cancel_timer(this, 1);
  // Without handle_close: the removal, all of it under the loop's handler
  // lock, cannot interleave with another.
  inLoop_ = !tbxLeaveReactor(*this, READ_MASK | DONT_CALL);
  return !inLoop_;
}

void ACECC_SvcHandler::rearm() {
  std::lock_guard<std::mutex> guard(loopLock_);
  if (inLoop_ && !paused_) tbxResumeHandler(*this);
}

ACE_HANDLE ACECC_SvcHandler::get_handle() const { return stream_.get_handle(); }

int ACECC_SvcHandler::handle_input(ACE_HANDLE) {
  if (paused_) return 0;
  if (aceHelper_.node.isRunning()) {
    int64_t pauseMicros = 0;
    const int r = aceHelper_.readFromWire(stream_, state, peer_.address, pauseMicros);
    if (r != TBXP_CLOSE) {
      if (pauseMicros > 0) pause(pauseMicros);
      rearm();
      return 0;
    }
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACECC_SvcHandler::handle_input returned error, bidir from %C\n"),
             state.peerId.toString().c_str()));
  // Nothing more is read. A stream that failed or was closed under the
  // reader carries no more frames either: the cache drops it.
  broken_ = true;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (!closed_) stream_.close_reader();
  }
  // Taken out here rather than through a -1 for the loop to act on: the
  // loop's own removal lets go of its lock for handle_close, and a close()
  // meanwhile could not take the handler out before its descriptor went.
  leaveLoop();
  return 0;
}

void ACECC_SvcHandler::pause(int64_t micros) {
  // Nothing is read until the timer, which reads then whether or not the
  // socket signals, since bytes may wait in the stream or the reader. The
  // handler is not re-armed meanwhile: it rests suspended in the loop.
  if (paused_.exchange(true)) return;
  if (reactor()->schedule_timer(this, nullptr, ACE_Time_Value(0, static_cast<suseconds_t>(micros))) == -1) {
    paused_ = false;
  }
}

int ACECC_SvcHandler::handle_timeout(const ACE_Time_Value&, const void*) {
  if (!paused_.exchange(false)) return 0;
  return handle_input(get_handle());
}

int ACECC_SvcHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  // The loop's own removal (an error on the socket, or the loop's end): it
  // unbinds the handler only after this returns, so the handler is not
  // marked out of the loop here; a close() meanwhile leaves the descriptor
  // to the destructor. A pause's timer would keep the handler alive.
  if (ACE_Reactor* r = reactor()) r->cancel_timer(this, 1);
  broken_ = true;
  return 0;
}

// ------------------------------------------------------------------ lease

TBXConnectionCache::Lease::Lease(Lease&& o) noexcept
    : cache_(o.cache_),
      conn_(std::move(o.conn_)),
      cached_(o.cached_),
      keep_(o.keep_),
      short_(o.short_) {
  o.cache_ = nullptr;
}

TBXConnectionCache::Lease& TBXConnectionCache::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    cache_ = o.cache_;
    conn_ = std::move(o.conn_);
    cached_ = o.cached_;
    keep_ = o.keep_;
    short_ = o.short_;
    o.cache_ = nullptr;
  }
  return *this;
}

TBXConnectionCache::Lease::~Lease() { release(); }

void TBXConnectionCache::Lease::release() {
  if (conn_ && cache_) cache_->giveBack(conn_, cached_, keep_);
  conn_.reset();
  cache_ = nullptr;
}

// ------------------------------------------------------------------ cache

TBXConnectionCache::TBXConnectionCache(size_t maxConnections, Connector connector,
                                       TBXDescriptorBudget::Share* descriptors)
    : max_(maxConnections), connector_(std::move(connector)), descriptors_(descriptors) {}

size_t TBXConnectionCache::boundLocked() const {
  const size_t bound = max_ > 0 ? max_ + extra_ : 0;
  if (descriptors_ == nullptr) return bound;
  const size_t part = descriptors_->connections();
  return bound == 0 || part < bound ? part : bound;
}

TBXConnectionCache::~TBXConnectionCache() { closeAll(); }

bool TBXConnectionCache::roomFor(TBXDescriptorBudget::Slot& slot) {
  if (descriptors_ == nullptr) return true;
  slot = descriptors_->take();
  if (slot) return true;
  std::vector<TBXConnectionRef> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    purgeLocked(dropped, 1);
  }
  if (dropped.empty()) return false;
  // Closing it gives its room back.
  for (auto& conn : dropped) conn->close();
  slot = descriptors_->take();
  return static_cast<bool>(slot);
}

TBXConnectionCache::Lease TBXConnectionCache::acquire(const TBXIPv4& peer) {
  Lease lease;
  lease.cache_ = this;
  std::vector<TBXConnectionRef> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->busy) {
        ++it;
        continue;
      }
      // An idle connection whose reader saw the far end close goes whatever
      // its peer: it would keep its descriptor until this peer's next frame.
      // A peer that went away while its connection idled goes too: the
      // reader may not have noticed yet, and a frame written now would vanish.
      const bool mine = found == entries_.end() && it->conn->peer() == peer;
      if (it->conn->broken() || (mine && tbxPeerHasClosed(it->conn->get_handle()))) {
        dropped.push_back(std::move(it->conn));
        it = entries_.erase(it);
        continue;
      }
      if (mine) found = it;
      ++it;
    }
    if (found != entries_.end()) {
      found->busy = true;
      entries_.splice(entries_.begin(), entries_, found);
      lease.conn_ = entries_.front().conn;
      lease.cached_ = true;
      // A part of the process's descriptors that shrank since (more nodes
      // in the process) closes what is idle beyond it.
      const size_t bound = boundLocked();
      if (bound > 0 && entries_.size() > bound) purgeLocked(dropped, entries_.size() - bound);
    }
  }
  for (auto& conn : dropped) conn->close();
  dropped.clear();
  if (lease.conn_) return lease;

  TBXDescriptorBudget::Slot slot;
  if (!roomFor(slot)) {
    Lease none;
    none.short_ = true;
    return none;
  }
  TBXConnectionRef fresh = connector_(peer);
  if (!fresh) {
    Lease failed;
    failed.short_ = TBXDescriptorBudget::isShortage(errno);
    return failed;
  }
  fresh->holdSlot(std::move(slot));
  {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t bound = boundLocked();
    if (bound > 0 && entries_.size() >= bound) {
      const size_t share = std::max<size_t>(1, (bound * kPurgePercent + 99) / 100);
      purgeLocked(dropped, std::max(entries_.size() - bound + 1, share));
    }
    if (bound > 0 && entries_.size() < bound) {
      entries_.push_front(Entry{fresh, true});
      lease.cached_ = true;
    }
  }
  for (auto& conn : dropped) conn->close();
  lease.conn_ = std::move(fresh);
  return lease;
}

void TBXConnectionCache::purgeLocked(std::vector<TBXConnectionRef>& out, size_t quota) {
  for (auto it = entries_.end(); it != entries_.begin() && quota > 0;) {
    --it;
    if (it->busy) continue;
    out.push_back(std::move(it->conn));
    it = entries_.erase(it);
    --quota;
  }
}

void TBXConnectionCache::giveBack(const TBXConnectionRef& conn, bool cached, bool keep) {
  const bool reusable = cached && keep && !conn->broken();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->conn.get() != conn.get()) continue;
      if (reusable) {
        it->busy = false;
        return;
      }
      entries_.erase(it);
      break;
    }
  }
  // Not reusable, or forgotten by closeAll meanwhile.
  conn->close();
}

void TBXConnectionCache::closeAll() {
  std::list<Entry> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.swap(entries_);
  }
  for (auto& entry : all) entry.conn->close();
}

void TBXConnectionCache::setExtraRoom(size_t extra) {
  std::vector<TBXConnectionRef> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    extra_ = max_ > 0 ? extra : 0;
    const size_t bound = boundLocked();
    if (bound > 0 && entries_.size() > bound) purgeLocked(dropped, entries_.size() - bound);
  }
  for (auto& conn : dropped) conn->close();
}

size_t TBXConnectionCache::bound() const {
  std::lock_guard<std::mutex> guard(lock_);
  return boundLocked();
}

size_t TBXConnectionCache::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

size_t TBXConnectionCache::idleCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.busy; }));
}

std::vector<TBXIPv4> TBXConnectionCache::peers() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<TBXIPv4> out;
  for (const auto& e : entries_) out.push_back(e.conn->peer());
  return out;
}
