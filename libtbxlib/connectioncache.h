// The outgoing connections of a node: TLS streams that the send threads open
// to other nodes and keep, one cache per node, for the next frames to the
// same address. The far side may write frames back on a connection this node
// opened (that is how a node in BIDIR mode hears from its relays), so every
// connection also listens on the node's reactor.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "connectioncache.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "acereactor.h"
#include "descriptorbudget.h"
#include "framereader.h"
#include "ipv4.h"
#include "tlsstream.h"

class ACE_Reactor;
class ACE_SSL_Context;
class TBXAceHelper;
class TBXTLSSessions;

// One counted reference to a reference-counted event handler: the reactor,
// the cache and a sending thread each hold their own, and the last one to let
// go deletes the handler.
template <class T>
class TBXHandlerRef {
 public:
  TBXHandlerRef() = default;
  // Takes over a reference the caller holds (a new handler's first one).
  static TBXHandlerRef adopt(T* handler) {
    TBXHandlerRef r;
    r.p_ = handler;
    return r;
  }
  TBXHandlerRef(const TBXHandlerRef& o) : p_(o.p_) {
    if (p_) p_->add_reference();
  }
  TBXHandlerRef(TBXHandlerRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TBXHandlerRef& operator=(TBXHandlerRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TBXHandlerRef() { reset(); }
  void reset() {
    if (T* p = p_) {
      p_ = nullptr;
      p->remove_reference();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An outgoing connection. A send thread writes whole frames on it, a reactor
// thread reads what the far side writes back, each holding the stream's lock
// for one TLS call at a time. Frames written back go through the network
// object's frame layer, as on an accepted connection.
class ACECC_SvcHandler : public ACE_Event_Handler {
 public:
  // Reference counted, starting with the creator's reference; on the network
  // object's reactor, its stream made with `context`.
  ACECC_SvcHandler(TBXAceHelper& aceHelper, ACE_SSL_Context* context, const TBXIPv4& peer);
  ~ACECC_SvcHandler() override;
  ACECC_SvcHandler(const ACECC_SvcHandler&) = delete;
  ACECC_SvcHandler& operator=(const ACECC_SvcHandler&) = delete;

  // TCP connect and TLS handshake, within `timeout` together (and no longer
  // than `keepWaiting`, when given, lets either wait), then the registration
  // for input on the reactor. -1 when any step fails (logged at LM_DEBUG,
  // errno saying why); the connection is closed then. With `sessions`, the
  // handshake offers the session kept for the peer and keeps the new one.
  int open(const ACE_Time_Value& timeout, TBXTLSSessions* sessions = nullptr,
           const TBXKeepWaiting& keepWaiting = nullptr);
  // Leaves the reactor and closes the stream; harmless when done already.
  void close();

  const TBXIPv4& peer() const { return peer_; }
  // The TCP connection was made (whatever became of the handshake).
  bool tcpConnected() const { return tcpConnected_; }
  ACE_SSL_SOCK_Stream_TSS& stream() { return stream_; }
  // Unusable for sending: closed, or the far side closed or broke its side.
  bool broken() const { return broken_.load(); }
  void markBroken() { broken_ = true; }

  // Holds the room the connection takes in the process's descriptor budget
  // until it closes.
  void holdSlot(TBXDescriptorBudget::Slot slot) { slot_ = std::move(slot); }

  // A frame carrying the hop authentication went out whole on this
  // connection. Read and written only by the thread that holds it busy.
  bool authSent = false;
  // The reader of frames written back; used by the reactor thread only.
  TBXTBXPState state;

  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;
  // The end of a pause in reading.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  // Re-arms itself after each upcall, and rests by not doing so: it stays
  // in the loop's table, and leaves it from any thread at any moment.
  int resume_handler() override { return kTbxHandlerResumesItself; }

 private:
  // Stops reading for `micros` (download limit, or full queues).
  void pause(int64_t micros);
  // Lets the loop call again once there is input, unless resting.
  void rearm();
  // Takes the handler out of its loop, once, from any thread; whether the
  // loop no longer names it, which the descriptor's close waits for.
  bool leaveLoop();

  TBXAceHelper& aceHelper_;
  ACE_SSL_SOCK_Stream_TSS stream_;
  const TBXIPv4 peer_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> paused_{false};
  bool tcpConnected_ = false;  // written by open() alone
  std::mutex loopLock_;
  bool inLoop_ = false;      // under loopLock_
  bool closed_ = false;      // under the stream's lock
  TBXDescriptorBudget::Slot slot_;  // under the stream's lock
};

using TBXConnectionRef = TBXHandlerRef<ACECC_SvcHandler>;

// A bounded cache of outgoing connections keyed by address, most recently
// used first. A connection is busy while one thread writes on it and idle
// otherwise; only idle ones are handed out again or purged. With a share of
// the process's descriptors, it keeps no more than the node's part of them,
// and every connection it opens takes room in the process's budget first.
class TBXConnectionCache {
 public:
  // Makes and opens a connection; empty when that fails, errno saying why.
  using Connector = std::function<TBXConnectionRef(const TBXIPv4& peer)>;

  // Share of the bound purged at once when a new connection finds the cache
  // full (at least one connection).
  static constexpr unsigned kPurgePercent = 5;

  // A connection in use by one thread. Given back when it ends: idle again
  // after keep(), otherwise closed and forgotten, so a stream that failed in
  // the middle of a frame never carries another one.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return static_cast<bool>(conn_); }
    ACECC_SvcHandler* operator->() const { return conn_.get(); }
    ACECC_SvcHandler& operator*() const { return *conn_; }
    // The connection goes back idle when the lease ends.
    void keep() { keep_ = true; }
    // Whether it sits in the cache (a connection made while every cached one
    // was busy is used once and closed).
    bool cached() const { return cached_; }
    // An empty lease for want of descriptors: the process's budget was spent
    // with every connection of this cache busy, or the connect found none in
    // the process or the system. The peer is not at fault.
    bool shortOfDescriptors() const { return short_; }
    void release();

   private:
    friend class TBXConnectionCache;
    TBXConnectionCache* cache_ = nullptr;
    TBXConnectionRef conn_;
    bool cached_ = false;
    bool keep_ = false;
    bool short_ = false;
  };

  TBXConnectionCache(size_t maxConnections, Connector connector,
                     TBXDescriptorBudget::Share* descriptors = nullptr);
  // Closes every connection.
  ~TBXConnectionCache();
  TBXConnectionCache(const TBXConnectionCache&) = delete;
  TBXConnectionCache& operator=(const TBXConnectionCache&) = delete;

  // An idle cached connection to peer, or a new one (made without the
  // cache's lock held; when the process's budget is spent, the idle one used
  // longest ago makes room for it); an empty lease when connecting failed or
  // there is no room.
  Lease acquire(const TBXIPv4& peer);
  // Closes and forgets every connection (busy ones once their lease ends).
  void closeAll();

  size_t size() const;
  size_t idleCount() const;
  size_t maxConnections() const { return max_; }
  // Room lent beyond the bound while the owner's send queues are backed up
  // (0 for none; never lent to an unbounded cache). Taking it back closes
  // the least recently used idle connections beyond the bound at once.
  void setExtraRoom(size_t extra);
  // What the cache holds at most now: the bound and the room lent, within
  // the node's part of the process's descriptors.
  size_t bound() const;
  // The peers of the cached connections, most recently used first.
  std::vector<TBXIPv4> peers() const;

 private:
  struct Entry {
    TBXConnectionRef conn;
    bool busy = false;
  };
  void giveBack(const TBXConnectionRef& conn, bool cached, bool keep);
  // Up to `quota` idle entries taken out of the list from its least
  // recently used end.
  void purgeLocked(std::vector<TBXConnectionRef>& out, size_t quota);
  size_t boundLocked() const;
  // Room in the process's budget for a new connection, made by closing the
  // idle connection used longest ago when there is none; empty when every
  // connection is busy. Without a budget, room that holds nothing.
  bool roomFor(TBXDescriptorBudget::Slot& slot);

  const size_t max_;
  size_t extra_ = 0;  // under lock_
  Connector connector_;
  TBXDescriptorBudget::Share* descriptors_;
  mutable std::mutex lock_;
  std::list<Entry> entries_;  // most recently used first
};
