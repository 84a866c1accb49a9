#include "aceacceptor.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "acehelper.h"
#include "acercvhandler.h"
#include "descriptorbudget.h"
#include "options.h"
#include "tamberixnode.h"
#include "tlsstream.h"

namespace {
// Connections taken on one event, so that a flood of them leaves the event
// loop's other connections their turn.
constexpr int kAcceptsPerEvent = 64;

// Errors after which the socket would signal again at once with the same
// result: the process or the system is out of something.
bool exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

ACEAcceptor::ACEAcceptor(TBXAceHelper& helper) : aceHelper(helper) {}

ACEAcceptor::~ACEAcceptor() { close(); }

int ACEAcceptor::listen(const ACE_INET_Addr& address, int reuseAddr) {
  close();
  std::lock_guard<std::mutex> guard(lock_);
  if (socket_.open(address, reuseAddr, PF_UNSPEC, kBacklog) == -1) return -1;
  // Accepting until the socket has nothing more must not block.
  socket_.enable(ACE_NONBLOCK);
  return 0;
}

int ACEAcceptor::start(ACE_Reactor* r) {
  std::lock_guard<std::mutex> guard(lock_);
  if (socket_.get_handle() == ACE_INVALID_HANDLE || started_) return -1;
  reactor(r);
  if (r->register_handler(this, ACE_Event_Handler::ACCEPT_MASK) == -1) return -1;
  started_ = true;
  return 0;
}

int ACEAcceptor::open(const ACE_INET_Addr& address, ACE_Reactor* r, int reuseAddr) {
  if (listen(address, reuseAddr) == -1) return -1;
  if (start(r) == -1) {
    close();
    return -1;
  }
  return 0;
}

int ACEAcceptor::close() {
  ACE_Reactor* r = reactor();
  bool wasStarted = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_.get_handle() == ACE_INVALID_HANDLE) return 0;
    wasStarted = started_;
    started_ = false;
  }
  if (wasStarted && r != nullptr) {
    r->cancel_timer(this, 1);
    r->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
  }
  // A reactor thread that took an event just before the removal accepts under
  // the lock and finds the socket closed afterwards, so the descriptor
  // number, which another socket of the process may get next, is never used.
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = false;
  return socket_.close();
}

bool ACEAcceptor::isOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return socket_.get_handle() != ACE_INVALID_HANDLE;
}

ACE_HANDLE ACEAcceptor::get_handle() const { return socket_.get_handle(); }

int ACEAcceptor::localAddress(ACE_INET_Addr& address) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (socket_.get_handle() == ACE_INVALID_HANDLE) return -1;
  return socket_.get_local_addr(address);
}

bool ACEAcceptor::admit(uint32_t address) {
  const TBXConfigOptions& o = aceHelper.options;
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && it->second >= o.maxIncomingPerAddress) {
      ++refused_;
      return false;
    }
    full = held_ >= o.maxIncomingConnections;
  }
  // A full node still serves a newcomer: connections that hold their place
  // without a word would otherwise keep every peer out.
  if (full && !makeRoom()) {
    ++refused_;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  ++held_;
  ++perAddress_[address];
  TBXDescriptorBudget::process().accepted(+1);
  return true;
}

void ACEAcceptor::track(ACERcvHandler* handler) {
  std::lock_guard<std::mutex> guard(lock_);
  live_.insert(handler);
}

void ACEAcceptor::release(uint32_t address, ACERcvHandler* handler) {
  std::lock_guard<std::mutex> guard(lock_);
  live_.erase(handler);
  auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  if (--it->second == 0) perAddress_.erase(it);
  --held_;
  TBXDescriptorBudget::process().accepted(-1);
}

bool ACEAcceptor::makeRoom() {
  ACERcvHandler::Ref victim;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ACERcvHandler* idlest = nullptr;
    for (ACERcvHandler* h : live_) {
      if (h->isClosing()) continue;
      if (idlest == nullptr || h->lastActivity() < idlest->lastActivity()) idlest = h;
    }
    if (idlest == nullptr) return false;
    // Held while closing: its release (which takes this lock) may come first.
    idlest->add_reference();
    victim.reset(idlest);
  }
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEAcceptor: full, closing the connection idle the longest.\n")));
  victim->closeConnection();
  return true;
}

uint32_t ACEAcceptor::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

void ACEAcceptor::noteAcceptError(int error) {
  // Called with lock_ held. A run of errors for want of descriptors is
  // logged once, and runs once a minute at most: at its limit a node sees
  // such a run begin with nearly every peer that comes.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          aceHelper.node.getClock().monotonic().time_since_epoch())
                          .count();
  const bool runBegins = acceptErrors_++ == 0;
  if (exhausted(error) && !(runBegins && now - lastShortageLog_ >= kShortageLogMillis)) return;
  if (exhausted(error)) lastShortageLog_ = now;
  ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEAcceptor: accept: %C, pausing.\n"), std::strerror(error)));
}

void ACEAcceptor::pause() {
  // Called with lock_ held and the handler registered.
  ACE_Reactor* r = reactor();
  if (paused_ || r == nullptr) return;
  const uint32_t millis = aceHelper.options.timings.acceptPauseMillis;
  ACE_Time_Value rest;
  rest.msec(static_cast<long>(millis));
  // Out of the event loop altogether while resting: a suspension made inside
  // the loop's own call would be undone when the call returns.
  if (r->schedule_timer(this, nullptr, rest) == -1) return;
  r->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
  paused_ = true;
}

int ACEAcceptor::handle_timeout(const ACE_Time_Value&, const void*) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!paused_) return 0;
  paused_ = false;
  if (started_ && reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK) == -1) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACEAcceptor: cannot accept again.\n")));
  }
  return 0;
}

int ACEAcceptor::handle_input(ACE_HANDLE) {
  TBXDescriptorBudget& descriptors = TBXDescriptorBudget::process();
  for (int taken = 0; taken < kAcceptsPerEvent; ++taken) {
    sockaddr_in from{};
    int fd = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!started_ || socket_.get_handle() == ACE_INVALID_HANDLE) return 0;
      const ACE_HANDLE listening = socket_.get_handle();
      // A connection that would take one of the descriptors kept for the
      // node's own files is not accepted: as far as connections go, the
      // process is out of descriptors, and a peer that waits stays in the
      // backlog.
      int error = EMFILE;
      if (descriptors.roomToAccept()) {
        socklen_t len = sizeof from;
        fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&from), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        error = errno;
      } else if (tbxWaitReady(listening, false, 0) <= 0) {
        return 0;  // nobody waits
      }
      if (fd < 0) {
        if (error == EWOULDBLOCK || error == EAGAIN) return 0;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        noteAcceptError(error);
        if (!exhausted(error) || taken > 0 || live_.empty()) {
          pause();
          return 0;
        }
      } else if (acceptErrors_ > 0 && descriptors.roomToAccept()) {
        // The run of errors ends with a connection that leaves the process
        // room for another. One that takes the room made for it, or the
        // place of a connection that has just gone, continues the run: at
        // the limit, peers come and go with every new connection.
        acceptErrors_ = 0;
      }
    }
    if (fd < 0) {
      // Out of descriptors: the connection idle the longest gives its own
      // to the one waiting, once per event (the next event tries again).
      if (!makeRoom()) {
        std::lock_guard<std::mutex> guard(lock_);
        pause();
        return 0;
      }
      continue;
    }
    if (!aceHelper.node.isRunning()) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEAcceptor: Not yet started, rejecting incoming connect.\n")));
      ::close(fd);
      continue;
    }
    const uint32_t address = ntohl(from.sin_addr.s_addr);
    if (!admit(address)) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEAcceptor: too many connections, closing a new one.\n")));
      ::close(fd);
      continue;
    }
    // The creator's reference, dropped once the reactor holds its own.
    ACERcvHandler::Ref handler(new ACERcvHandler(aceHelper, aceHelper.serverSSLContext()));
    track(handler.get());
    if (handler->open(this, fd, address) == -1) continue;
  }
  return 0;
}
