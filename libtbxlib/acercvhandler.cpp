#include "acercvhandler.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include "acehelper.h"
#include "framewriter.h"
#include "options.h"
#include "tamberixnode.h"

ACERcvHandler::ACERcvHandler(TBXAceHelper& helper, ACE_SSL_Context* context)
    : ACE_Event_Handler(helper.reactor.get()),
      aceHelper_(helper),
      created_(std::chrono::steady_clock::now()),
      stream_(context) {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RcvHandler %@ created\n"), static_cast<void*>(&stream_)));
}

ACERcvHandler::~ACERcvHandler() {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RcvHandler %@ lived %u seconds then destroyed\n"),
             static_cast<void*>(&stream_), secondsAlive()));
  stream_.close();
}

uint32_t ACERcvHandler::secondsAlive() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - created_)
          .count());
}

int ACERcvHandler::open(ACEAcceptor* acceptor) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RcvHandler %@ opened at %u seconds\n"),
             static_cast<void*>(&stream_), secondsAlive()));
  if (acceptor == nullptr) return -1;
  acceptor_ = acceptor;
  ++aceHelper_.nbrIncomingConnections;
  ACE_INET_Addr remote;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (stream_.get_remote_addr(remote) == -1) return -1;
  }
  char text[64] = "?";
  remote.get_host_addr(text, sizeof text);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Connect from %C accepted (%@)\n"), text,
             static_cast<void*>(&stream_)));
  armIdleTimer(aceHelper_.options.connectTimeout);
  if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACERcvHandler: open() can't register with reactor\n")));
    reactor()->cancel_timer(this, 1);
    return -1;
  }
  return 0;
}

void ACERcvHandler::armIdleTimer(uint32_t seconds) {
  reactor()->schedule_timer(this, nullptr, ACE_Time_Value(static_cast<time_t>(seconds)));
}

int ACERcvHandler::handle_input(ACE_HANDLE) {
  const int r = process();
  // Whoever returns -1 has the reactor close the connection.
  if (r == -1) closing_ = true;
  return r;
}

int ACERcvHandler::readPending(bool& framed) {
  // A TLS record can hold more than the reader asked for; those bytes sit
  // decrypted in the stream where the socket no longer signals them, so they
  // are read now rather than left until the peer sends again.
  do {
    const int r = aceHelper_.readTBXProtocolFromWireProgressive(stream_, state_);
    if (r < 0) return -1;
    if (r == TBXP_FRAME) framed = true;
  } while (tbxHasPendingBytes(stream_));
  return 0;
}

int ACERcvHandler::process() {
  if (closing_ || acceptor_ == nullptr || !aceHelper_.node.isRunning()) return -1;
  bool becameBidir = false;
  TBXOBJID proved;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (!guard.locked()) return -1;
    const bool wasBidir = state_.bidir;
    bool framed = false;
    if (readPending(framed) == -1) return -1;
    if (framed) {
      reactor()->cancel_timer(this, 1);
      armIdleTimer(state_.idleTimeout(aceHelper_.options.connectTimeout));
      // Closed meanwhile by another thread (its timers cancelled before this
      // one was armed): the timer would keep the handler and its socket alive.
      if (closed_) reactor()->cancel_timer(this, 1);
    }
    becameBidir = !wasBidir && state_.bidir;
    proved = state_.peerId;
  }
  if (!becameBidir) return 0;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: handler %@ is now bidir\n"),
             static_cast<void*>(&stream_)));
  return registerChannel(proved) ? 0 : -1;
}

bool ACERcvHandler::registerChannel(const TBXOBJID& id) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(aceHelper_.bidirLock);
  if (!guard.locked()) return false;
  // A connection closed meanwhile (its entry would never be removed) is not
  // registered: handle_close marks it closed before it takes this lock.
  if (closed_) return false;
  if (aceHelper_.bidirChannels.size() >= aceHelper_.options.maxRelaySocket) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Too much relayed nodes, not registering this "
                                  "one, but packet handled.\n")));
    return false;
  }
  aceHelper_.bidirChannels.emplace(id, TBXAceHelper::BiDirInfo{this, false});
  return true;
}

int ACERcvHandler::handle_timeout(const ACE_Time_Value&, const void*) {
  if (closing_.exchange(true)) return 0;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Connection timeouted (%@).\n"),
             static_cast<void*>(&stream_)));
  // The reactor calls handle_close, in this thread; a reader busy on the
  // connection in another thread finishes with its own reference.
  reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK);
  return 0;
}

void ACERcvHandler::closeConnection() {
  if (closing_.exchange(true)) return;
  reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK);
}

int ACERcvHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  if (closed_.exchange(true)) return 0;
  closing_ = true;
  if (ACE_Reactor* r = reactor()) {
    r->cancel_timer(this, 1);
    r->purge_pending_notifications(this);
  }
  const TBXOBJID id = peerId();
  const bool bidir = isBidir();
  if (acceptor_ != nullptr) aceHelper_.removePeerFromBidir(this, id);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: destroying %@ bidir=%u\n"),
             static_cast<void*>(&stream_), static_cast<unsigned>(bidir)));
  return 0;
}

int ACERcvHandler::writeFrame(const TBXFrame& frame, const ACE_Time_Value& timeout) {
  if (closing_) return -1;
  ssize_t sent = -1;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (!guard.locked()) return -1;
    ACE_Time_Value left(timeout);
    sent = stream_.send_n(frame.bytes.data(), frame.bytes.size(), &left);
  }
  if (sent == static_cast<ssize_t>(frame.bytes.size())) return 0;
  closeConnection();
  return -1;
}

TBXOBJID ACERcvHandler::peerId() const {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
  return state_.peerId;
}

bool ACERcvHandler::isBidir() const {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
  return state_.bidir;
}
