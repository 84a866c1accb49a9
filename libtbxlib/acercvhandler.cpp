#include "acercvhandler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>

#include "aceacceptor.h"
#include "acereactor.h"
#include "acehelper.h"
#include "clock.h"
#include "framewriter.h"
#include "options.h"
#include "tamberixnode.h"

namespace {
// Timer acts: the deadline check, the end of a pause (download limit or full
// queues), and the next look at frames held after the socket was given back.
const char kCheckAct = 0;
const char kResumeAct = 0;
const char kHeldAct = 0;
}  // namespace

ACERcvHandler::ACERcvHandler(TBXAceHelper& helper, ACE_SSL_Context* context)
    : ACE_Event_Handler(helper.pickLoop()),
      aceHelper_(helper),
      created_(std::chrono::duration_cast<std::chrono::milliseconds>(
                   helper.node.getClock().monotonic().time_since_epoch())
                   .count()),
      lastActivity_(created_),
      stream_(context) {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  state_.registerChannel = [this](const TBXOBJID& id) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: handler %@ is now bidir\n"),
               static_cast<void*>(&stream_)));
    return registerChannel(id);
  };
}

ACERcvHandler::~ACERcvHandler() {
  // Never closed through the reactor: its place is given back all the same.
  if (!closed_.exchange(true) && acceptor_ != nullptr) acceptor_->release(address_, this);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RcvHandler %@ lived %d seconds then destroyed\n"),
             static_cast<void*>(&stream_), static_cast<int>((nowMillis() - created_) / 1000)));
  tbxCloseStream(stream_);
}

int64_t ACERcvHandler::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             aceHelper_.node.getClock().monotonic().time_since_epoch())
      .count();
}

int ACERcvHandler::open(ACEAcceptor* acceptor, ACE_HANDLE fd, uint32_t address) {
  if (acceptor == nullptr) {
    ACE_OS::closesocket(fd);
    return -1;
  }
  acceptor_ = acceptor;
  address_ = address;
  stream_.set_handle(fd);
  tbxSendWithoutDelay(stream_);
  SSL_set_accept_state(stream_.ssl());
  armTimer(int64_t(aceHelper_.options.timings.handshakeSeconds) * 1000);
  if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACERcvHandler: open() can't register with reactor\n")));
    reactor()->cancel_timer(this, 1);
    closed_ = true;
    tbxCloseStream(stream_);
    acceptor_->release(address_, this);
    return -1;
  }
  return 0;
}

void ACERcvHandler::armTimer(int64_t millis) {
  ACE_Time_Value after;
  after.msec(static_cast<long>(std::max<int64_t>(millis, 1)));
  checkTimer_ = reactor()->schedule_timer(this, &kCheckAct, after);
}

void ACERcvHandler::rearmTimer(int64_t millis) {
  // Only the check: a pause's end stays due.
  const long previous = checkTimer_.exchange(-1);
  if (previous != -1) reactor()->cancel_timer(previous, nullptr, 1);
  armTimer(millis);
}

int ACERcvHandler::handshake(bool& done) {
  done = false;
  TBXHandshakeStep step;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    step = tbxHandshakeStep(stream_);
  }
  switch (step) {
    case TBXHandshakeStep::done:
      break;
    case TBXHandshakeStep::wantRead:
      return 0;
    case TBXHandshakeStep::wantWrite:
      // Rare: the socket has no room for the server's first flight.
      return reactor()->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK) == -1 ? -1 : 0;
    case TBXHandshakeStep::failed:
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: handshake refused: %m\n")));
      return -1;
  }
  done = true;
  handshaking_ = false;
  lastActivity_ = nowMillis();
  // The handshake's deadline gives way to the idle time.
  rearmTimer(int64_t(aceHelper_.options.connectTimeout) * 1000);
  ++aceHelper_.nbrIncomingConnections;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Connect from %u.%u.%u.%u accepted (%@)\n"),
             address_ >> 24, (address_ >> 16) & 0xFF, (address_ >> 8) & 0xFF, address_ & 0xFF,
             static_cast<void*>(&stream_)));
  return 0;
}

int ACERcvHandler::handle_input(ACE_HANDLE) {
  int r = 0;
  if (closing_ || acceptor_ == nullptr || !aceHelper_.node.isRunning()) {
    r = -1;
  } else if (handshaking_) {
    bool done = false;
    r = handshake(done);
    // The handshake's last flight may carry the first frame with it.
    if (r == 0 && done) r = process();
  } else if (!paused_) {
    r = process();
  }
  // The connection leaves the loop here rather than through a -1 for the
  // loop to act on: its descriptor is closed only once it is out.
  if (r == -1) {
    closeConnection();
  } else {
    rearm();
  }
  return 0;
}

void ACERcvHandler::rearm() {
  std::lock_guard<std::mutex> guard(armLock_);
  if (!closing_ && !paused_) tbxResumeHandler(*this);
}

int ACERcvHandler::handle_output(ACE_HANDLE handle) {
  reactor()->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
  return handle_input(handle);
}

int ACERcvHandler::process() {
  bool becameBidir = false;
  int64_t pauseMicros = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    const bool wasBidir = state_.bidir;
    bool ended = false;
    const int r = aceHelper_.readFromWire(stream_, state_, address_, pauseMicros, &ended);
    if (r == TBXP_CLOSE) return -1;
    if (ended) {
      // The peer has closed and what it sent waits in the reader: the
      // connection closes now, and its frames follow (handle_close).
      if (state_.holdsBytes()) heldLookMicros_ = std::max<int64_t>(pauseMicros, 1);
      return -1;
    }
    if (r == TBXP_FRAME) lastActivity_ = nowMillis();
    becameBidir = !wasBidir && state_.bidir;
  }
  if (pauseMicros > 0 && !paused_.exchange(true)) {
    // Over the download limit, or the queues full: nothing more is read
    // from this connection until the timer. It is not re-armed meanwhile,
    // and stays suspended in the loop (the loop suspends it for each upcall,
    // and the timer runs only while it rests).
    ACE_Time_Value after(0, static_cast<suseconds_t>(pauseMicros));
    if (reactor()->schedule_timer(this, &kResumeAct, after) == -1) paused_ = false;
  }
  // The channel was registered as its first frame went through (the
  // state's registerChannel). It idles half as long: its check comes sooner.
  if (becameBidir) rearmTimer(int64_t(aceHelper_.options.connectTimeout / 2) * 1000);
  return 0;
}

bool ACERcvHandler::registerChannel(const TBXOBJID& id) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(aceHelper_.bidirLock);
  if (!guard.locked()) return false;
  // A connection closed meanwhile (its entry would never be removed) is not
  // registered: handle_close marks it closed before it takes this lock. Its
  // held frames still go on.
  if (closed_) return true;
  if (aceHelper_.bidirChannels.size() >= aceHelper_.options.maxRelaySocket) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Too much relayed nodes, not registering this "
                                  "one, but packet handled.\n")));
    return false;
  }
  // Each peer gets a share of the table, so that one key or one address
  // cannot take every place.
  size_t ofNode = 0;
  size_t ofAddress = 0;
  for (const auto& [channelId, info] : aceHelper_.bidirChannels) {
    if (channelId == id) ++ofNode;
    if (info.address == address_) ++ofAddress;
  }
  const size_t addressShare = TBXAceHelper::channelsPerAddress(aceHelper_.options.maxRelaySocket);
  if (ofNode >= TBXAceHelper::kChannelsPerNode || ofAddress >= addressShare) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: %C holds its share of relayed channels, not "
                                  "registering this one, but packet handled.\n"),
               ofNode >= TBXAceHelper::kChannelsPerNode ? id.toString().c_str() : "its address"));
    return false;
  }
  aceHelper_.bidirChannels.emplace(id, TBXAceHelper::BiDirInfo{this, false, address_});
  return true;
}

int ACERcvHandler::handle_timeout(const ACE_Time_Value&, const void* act) {
  if (act == &kHeldAct) {
    handOverHeld();
    return 0;
  }
  if (closing_) return 0;
  if (act == &kResumeAct) {
    if (!paused_.exchange(false)) return 0;
    // What waits in the stream or the reader would not wake the loop.
    if (process() == -1) {
      closeConnection();
    } else {
      rearm();
    }
    return 0;
  }
  const int64_t now = nowMillis();
  if (!handshaking_) {
    // The deadline moves with every frame; the timer is only re-armed here,
    // when it comes due, rather than for each frame.
    const int64_t idleMillis =
        int64_t(isBidir() ? aceHelper_.options.connectTimeout / 2 : aceHelper_.options.connectTimeout) *
        1000;
    const int64_t left = lastActivity_.load() + idleMillis - now;
    if (left > 0) {
      armTimer(left);
      return 0;
    }
  }
  if (closing_.exchange(true)) return 0;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: Connection timeouted (%@)%C.\n"),
             static_cast<void*>(&stream_), handshaking_ ? " in its handshake" : ""));
  // handle_close runs in this thread; a reader busy on the connection in
  // another thread finishes with its own reference.
  leave();
  return 0;
}

void ACERcvHandler::scheduleHeld(int64_t micros) {
  ACE_Time_Value after(0, static_cast<suseconds_t>(std::max<int64_t>(micros, 1)));
  reactor()->schedule_timer(this, &kHeldAct, after);
}

void ACERcvHandler::handOverHeld() {
  int64_t pauseMicros = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!aceHelper_.node.isRunning()) return;
    if (aceHelper_.resumeHeld(state_, address_, pauseMicros) == TBXP_CLOSE) return;
    if (!state_.holdsBytes()) return;
  }
  scheduleHeld(pauseMicros);
}

void ACERcvHandler::closeConnection() {
  if (closing_.exchange(true)) return;
  leave();
}

void ACERcvHandler::leave() {
  const bool out = tbxLeaveReactor(*this, ACE_Event_Handler::ALL_EVENTS_MASK);
  // closing_ is set: a re-arm that saw it clear ends before the descriptor
  // goes, and none starts after.
  { std::lock_guard<std::mutex> waited(armLock_); }
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
  if (!out) {
    // The loop lets the handler go, and drops its reference, only after
    // this: the destructor closes the descriptor then, and the peer sees the
    // end now all the same. With handle_close run, that is the loop's own
    // removal under way; without, the loop refused this one, which must
    // never happen.
    ACE_DEBUG((closed_ ? LM_DEBUG : LM_ERROR,
               ACE_TEXT("ACERcvHandler: %@ still in its event loop; closed once it leaves\n"),
               static_cast<void*>(&stream_)));
    if (stream_.get_handle() != ACE_INVALID_HANDLE) ::shutdown(stream_.get_handle(), SHUT_RDWR);
    return;
  }
  tbxCloseStream(stream_);
}

int ACERcvHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  if (closed_.exchange(true)) return 0;
  closing_ = true;
  if (ACE_Reactor* r = reactor()) {
    r->cancel_timer(this, 1);
    r->purge_pending_notifications(this);
    // The held frames' timer keeps the handler, not the descriptor.
    if (heldLookMicros_ > 0 && aceHelper_.node.isRunning()) scheduleHeld(heldLookMicros_);
  }
  const TBXOBJID id = peerId();
  const bool bidir = isBidir();
  if (acceptor_ != nullptr) {
    aceHelper_.removePeerFromBidir(this, id);
    acceptor_->release(address_, this);
  }
  // The peer sees the end now, and a writer stops; the descriptor itself
  // is closed once the handler is out of the loop's table (leave(), or the
  // destructor when the loop itself ends), so that its number, which the
  // next socket of the process takes at once, never names this handler.
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream_.lock());
    if (stream_.get_handle() != ACE_INVALID_HANDLE) ::shutdown(stream_.get_handle(), SHUT_RDWR);
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACERcvHandler: destroying %@ bidir=%u\n"),
             static_cast<void*>(&stream_), static_cast<unsigned>(bidir)));
  return 0;
}

int ACERcvHandler::writeFrame(const TBXFrame& frame) {
  if (closing_ || handshaking_) return -1;
  const size_t size = frame.bytes.size();
  const std::chrono::milliseconds stall(int64_t(aceHelper_.options.timings.writeStallSeconds) * 1000);
  const size_t sent = tbxWriteAll(
      stream_, frame.bytes.data(), size, aceHelper_.node.getClock(),
      [this, stall](std::chrono::milliseconds waited) {
        return !closing_.load() && waited < stall && aceHelper_.waitsForPeer(waited);
      },
      [this](size_t) { return !closing_.load(); });
  if (sent == size) return 0;
  closeConnection();
  return -1;
}

TBXOBJID ACERcvHandler::peerId() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return state_.peerId;
}

bool ACERcvHandler::isBidir() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return state_.bidir;
}
