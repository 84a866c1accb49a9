// The node's listening socket for TLS connections from other nodes. Every
// pending connection is taken on one event without waiting for anything: a
// node that does not run closes it at once, connections beyond the node's
// caps (in all, and per peer address) are closed at once, and the others get
// a receive handler of their own that makes the TLS handshake on readiness
// events, on one of the node's event loops.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "aceacceptor.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

class ACERcvHandler;
class TBXAceHelper;

class ACEAcceptor : public ACE_Event_Handler {
 public:
  // Connections the system queues for accepting. Many nodes may connect at
  // once to one that all of them know (the first of an overlay, the root of
  // a much-asked id) while its event loop is behind: beyond the queue the
  // system drops their connection requests, and a connect whose every try
  // was dropped fails as one to a node that is gone would.
  static constexpr int kBacklog = 1024;

  explicit ACEAcceptor(TBXAceHelper& aceHelper);
  ~ACEAcceptor() override;
  ACEAcceptor(const ACEAcceptor&) = delete;
  ACEAcceptor& operator=(const ACEAcceptor&) = delete;

  // Binds and listens on `address` without taking connections yet; -1
  // (errno set, nothing held) when the address cannot be bound.
  int listen(const ACE_INET_Addr& address, int reuseAddr = 1);
  // Takes connections through `reactor`; -1 when it refuses the socket.
  int start(ACE_Reactor* reactor);
  // listen, then start.
  int open(const ACE_INET_Addr& address, ACE_Reactor* reactor, int reuseAddr = 1);
  // Stops listening; harmless when not open. Accepted connections stay. The
  // socket is closed only while no thread accepts on it.
  int close();
  bool isOpen() const;
  // The bound address (the port the system chose for port 0); -1 when not open.
  int localAddress(ACE_INET_Addr& address) const;

  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

  // A connection from `address` may be held (counted until released); false
  // when the address holds its share. When the node holds as many as it may,
  // room is made first: the connection idle the longest is closed.
  bool admit(uint32_t address);
  // The handler of an admitted connection, from its open() on: a candidate
  // for closing when room must be made.
  void track(ACERcvHandler* handler);
  void release(uint32_t address, ACERcvHandler* handler);
  // Accepted connections held now, and those refused by a cap since the start.
  uint32_t held() const;
  uint64_t refused() const { return refused_.load(); }

 private:
  // Pauses accepting after an error that a retry at once would repeat.
  void pause();
  // Counts a failed accept and logs it, a shortage of descriptors only when
  // its run begins and no other was logged in the last minute.
  void noteAcceptError(int error);
  // Closes the connection idle the longest; false when there is none.
  bool makeRoom();

  TBXAceHelper& aceHelper;
  mutable std::mutex lock_;  // the socket's life, the pause, the counts
  ACE_SOCK_Acceptor socket_;
  bool started_ = false;
  bool paused_ = false;
  uint32_t held_ = 0;
  std::unordered_map<uint32_t, uint32_t> perAddress_;
  // Handlers of the connections held (not owned: each leaves as it is
  // released).
  std::unordered_set<ACERcvHandler*> live_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> acceptErrors_{0};
  static constexpr int64_t kShortageLogMillis = 60'000;
  // The node clock's monotonic milliseconds at the last shortage logged.
  int64_t lastShortageLog_ = INT64_MIN / 2;  // under lock_
};
