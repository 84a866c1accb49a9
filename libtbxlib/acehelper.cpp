#include "acehelper.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>

#include "framewriter.h"
#include "liveness.h"
#include "msgblock.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "options.h"
#include "servicedispatch.h"
#include "systemservice.h"
#include "syschunk.h"
#include "tamberixnode.h"

namespace {
constexpr size_t kTableBuckets = 100;
// Stop markers: refused by the closed message-task queues; 49 sorts after
// the going-offline notices (priorities 1 and 2) in the send task's system
// queue.
constexpr unsigned long kMessageTaskStopPriority = 0;
constexpr unsigned long kSendTaskStopPriority = 49;

// The longest real wait between two looks at the node's state and clock: a
// sender waiting for room in a full queue wakes at once when a block leaves
// it, and at least this often, so that stopping the node never waits for a
// queue and a deadline on a clock that moves in jumps is still seen.
constexpr std::chrono::milliseconds kEnqueueSlice(200);

void offerStopMarker(TBXMessageQueue& queue, unsigned long priority) {
  ACE_Message_Block* marker = tbxMakeStopMarker(priority);
  if (tbxEnqueuePrio(queue, marker, std::chrono::milliseconds(-1)) == -1) marker->release();
}

void step(const char* what) { ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEHelper: %C.\n"), what)); }

bool isSystem(const TBXMessage& m) {
  return m.getServiceName() == TBXServiceDefChunk::kSystemService;
}
}  // namespace

namespace {
TBXEngine::Setup completed(TBXEngine::Setup setup, TBXObjectStore& store,
                           TBXStandardRouter& router, TBXAceHelper& transport,
                           TBXScheduler& scheduler, const TBXConfigOptions& options) {
  setup.servedGet = [&transport](TBXBaseDirectoryObject* object) {
    transport.addStatOnGet(object);
  };
  setup.store = &store;
  setup.router = &router;
  setup.transport = &transport;
  setup.scheduler = &scheduler;
  setup.timings = &options.timings;
  return setup;
}
}  // namespace

TBXAceHelper::TBXAceHelper(TBXObjectStore& store, TamberixNode& n, TBXStandardRouter& r,
                           const TBXConfigOptions& o, TBXEngine::Setup engineSetup)
    : objectStore(store),
      node(n),
      router(r),
      options(o),
      reactor(tbxMakeNodeReactor()),
      scheduler(*reactor, n.getClock()),
      engine_(std::make_unique<TBXEngine>(completed(engineSetup, store, r, *this, scheduler, o))),
      system_(std::make_unique<TBXSystemService>(*engine_)),
      timeoutHandler([&n](const std::string& name) { return n.getHandlerFor(name); }) {
  for (TBXIdTable* table : {&engine_->backPointers(), &engine_->relays()}) table->reserve(kTableBuckets);
  bidirChannels.max_load_factor(1.0f);
  bidirChannels.reserve(kTableBuckets);
  engine_->shortcuts().reserve(kTableBuckets);

  engine_->onServiceMessage(tbxServiceDispatcher(
      *engine_, [&n](const std::string& name) { return n.getHandlerFor(name); }));
  timeoutHandler.reactor(reactor.get());
  acceptor = std::make_unique<ACEAcceptor>(*this);
  // Downloads stay unlimited until the node restores or is given a limit.
  downloadLimit = options.bandwidthLimitDn;
  std::vector<ACE_Reactor*> loops{reactor.get()};
  for (uint32_t i = 1; i < options.nbrReactorThreads; ++i) {
    moreLoops.push_back(tbxMakeNodeReactor());
    loops.push_back(moreLoops.back().get());
  }
  reactorTask = std::make_unique<ACEReactorTask>(std::move(loops));
  sysMsgTask = std::make_unique<ACEMsgHandlingTask>(*this, 1, true);
  appMsgTask = std::make_unique<ACEMsgHandlingTask>(*this, options.nbrServiceThreads, false);
  // bzip2 refuses any other block size, and every large frame would be
  // dropped: a record not brought into range by the configuration reader
  // (a node built by a program of its own) gets the nearest bound.
  compressionLevel_ = std::clamp(options.compressionLevel, TBXConfigOptions::kMinCompressionLevel,
                                 TBXConfigOptions::kMaxCompressionLevel);
  if (compressionLevel_ != options.compressionLevel) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXAceHelper: compression level %u is outside 1..9, %u is used.\n"),
               unsigned(options.compressionLevel), unsigned(compressionLevel_)));
  }
  netSendTask = std::make_unique<ACENetSendTask>(*this, options.maxNbrConnect,
                                                 compressionLevel_, options.nbrSendThreads,
                                                 options.nbrPingSendThreads,
                                                 options.nbrSurgeSendThreads);
  processTask = std::make_unique<ACEProcessTask>(*this, options.udpPort);
  statTask = std::make_unique<ACEStatTask>(options, &proxyProbe);
  netSendTask->setSpeedLimit(options.bandwidthLimitUp);
}

bool TBXAceHelper::setupTLS() {
  if (tlsContexts == nullptr) tlsContexts = TBXTLSContexts::shared();
  return tlsContexts != nullptr && tlsContexts->ready();
}

TBXAceHelper::~TBXAceHelper() {
  step("cancelling the process task");
  processTask->cancel();
  step("closing the acceptor");
  acceptor->close();

  step("closing the message task queues");
  if (appMsgTask->thr_mgr()) appMsgTask->thr_mgr()->cancel_task(appMsgTask.get());
  // Closing a queue discards what it holds and refuses every later block.
  appMsgTask->msg_queue()->close();
  sysMsgTask->msg_queue()->close();

  step("flushing the send queues");
  netSendTask->setSpeedLimit(0);
  netSendTask->flushAll();
  // The node no longer runs, so its send() would drop the going-offline
  // notices: they go straight into the send task's queue, ahead of its stop
  // marker.
  step("telling the back pointers");
  system_->liveness().sendGoingOfflineNotify(
      [this](std::unique_ptr<TBXMessage> m) {
        const unsigned long priority = TamberixNode::messagePriority(*m, false, engine_->id());
        ACE_Message_Block* block = new TBX_ACE_Message_Block(m.release(), priority);
        if (tbxEnqueuePrio(netSendTask->queueFor(priority), block, kEnqueueSlice) != -1) return true;
        block->release();
        return false;
      });

  step("queueing the stop markers");
  offerStopMarker(*appMsgTask->msg_queue(), kMessageTaskStopPriority);
  offerStopMarker(*sysMsgTask->msg_queue(), kMessageTaskStopPriority);
  offerStopMarker(netSendTask->queueFor(kSendTaskStopPriority), kSendTaskStopPriority);
  // Queued reports are dropped; the closed queue ends the statistics thread
  // once the report in hand is sent.
  statTask->msg_queue()->close();

  step("waiting for the process and message tasks");
  processTask->wait();
  sysMsgTask->wait();
  appMsgTask->wait();

  // The going-offline notices leave before the send threads are cancelled:
  // the system queue empties once they (and the stop marker behind them) are
  // taken. A peer out of reach must not hold the node for long, nor one that
  // does not read: once the node stops, a send thread gives such a peer only
  // a moment (waitsForPeer) before it takes the notices.
  step("sending the going-offline notices");
  const TBXClock& clock = node.getClock();
  const auto notices =
      clock.monotonic() + std::chrono::milliseconds(options.timings.goingOfflineGraceMillis);
  netSendTask->waitForSystemQueue([&] { return clock.monotonic() >= notices; }, kEnqueueSlice);

  step("stopping the send task");
  netSendTask->realShutdown();
  if (netSendTask->thr_mgr()) netSendTask->thr_mgr()->cancel_task(netSendTask.get());
  netSendTask->wait();

  step("stopping the statistics task");
  statTask->stop();

  step("stopping the reactor");
  // Waits end before the timers that would end them go.
  engine_->endAllWaits();
  reactorTask->stop();
  timeoutHandler.cancelAll();
  scheduler.detach();
  reactorTask->wait();

  reactorTask.reset();
  processTask.reset();
  netSendTask.reset();
  sysMsgTask.reset();
  appMsgTask.reset();
  statTask.reset();
  // Closes the connections still registered; the acceptor counts them out.
  moreLoops.clear();
  reactor.reset();
  acceptor.reset();
}

void TBXAceHelper::startTasks() {
  step("starting the reactor task");
  reactorTask->open();
  step("starting the system message task");
  sysMsgTask->open();
  step("starting the service message task");
  appMsgTask->open();
  step("starting the send task");
  netSendTask->open();
  step("starting the process task");
  processTask->open();
  step("starting the statistics task");
  statTask->open();
  processTask->waitDatastoreLoaded();
}

bool TBXAceHelper::addStatOnGet(TBXBaseDirectoryObject* object) {
  return statTask->addStatOnGet(object);
}

void TBXAceHelper::setSpeedLimit(float kbitPerSecond) {
  const bool limited = std::isfinite(kbitPerSecond) && kbitPerSecond > 0;
  downloadLimit = limited ? kbitPerSecond : 0.0f;
  downloadBucket.setLimit(limited ? kbitPerSecond : 0.0);
}

ACE_Reactor* TBXAceHelper::pickLoop() {
  const size_t n = moreLoops.size() + 1;
  const size_t i = nextLoop_++ % n;
  return i == 0 ? reactor.get() : moreLoops[i - 1].get();
}

void TBXAceHelper::setListenPort(uint16_t port) { listenPort_ = port; }

uint16_t TBXAceHelper::listenPort() const {
  const uint16_t bound = listenPort_.load();
  return bound != 0 ? bound : options.tcpPort;
}

int TBXAceHelper::removePeerFromBidir(ACERcvHandler* handler, const TBXOBJID& id) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
  if (!guard.locked()) return 0;
  auto range = bidirChannels.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.handler == handler) {
      bidirChannels.erase(it);
      return 1;
    }
  }
  return 0;
}

size_t TBXAceHelper::proxiedNodeCount() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
  return guard.locked() ? bidirChannels.size() : 0;
}

void TBXAceHelper::dump(std::ostream& out) {
  out << "Backpointers:\n";
  for (const TBXOBJID& id : engine_->backPointers().list()) out << id << "\n";
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
    if (!guard.locked()) return;
    out << "Relayed nodes:\n";
    for (const auto& [id, info] : bidirChannels) {
      out << id << " : " << static_cast<const void*>(info.handler) << " : "
          << (info.authSent ? 1 : 0) << "\n";
    }
  }
  out << "Shortcut table:\n";
  for (const auto& [id, entry] : engine_->shortcuts().snapshot()) {
    out << id << " relayed by " << entry.relay << "\n";
  }
  const TBXEngine::Statistics& counts = engine_->statistics();
  out << "Messages stats:\n"
      << "nbrMessagesReceivedForProxied: " << counts.nbrMessagesReceivedForProxied.load() << "\n"
      << "nbrMessagesReceived: " << counts.nbrMessagesReceived.load() << "\n"
      << "nbrMessagesSent: " << netSendTask->getNbrMessagesSent() << "\n"
      << "nbrMessagesSentToProxied: " << netSendTask->getNbrMessagesSentToProxied() << "\n";
}


ACERcvHandler::Ref TBXAceHelper::bidirChannelFor(const TBXOBJID& id, bool* authSent) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
  if (!guard.locked()) return nullptr;
  auto it = bidirChannels.find(id);
  if (it == bidirChannels.end()) return nullptr;
  // Taken under the lock: the entry leaves before its handler can go.
  it->second.handler->add_reference();
  if (authSent) *authSent = it->second.authSent;
  return ACERcvHandler::Ref(it->second.handler);
}

void TBXAceHelper::markBidirAuthSent(const TBXOBJID& id, const ACERcvHandler* handler) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
  if (!guard.locked()) return;
  auto range = bidirChannels.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.handler == handler) it->second.authSent = true;
  }
}

// ------------------------------------------------------------- frame layer

bool TBXAceHelper::roomToReceive() {
  return !sysMsgTask->msg_queue()->is_full() && !appMsgTask->msg_queue()->is_full() &&
         !netSendTask->normalQueue().is_full() && !netSendTask->systemQueue().is_full();
}

TBXFrameSink TBXAceHelper::frameSink(uint32_t peerAddress) {
  return [this, peerAddress](TBXTBXPState& s, const uint8_t* body, uint32_t size) {
    const int r = processTBXPacket(s, peerAddress, body, size);
    // Full queues hold the connection's next frames back instead of
    // dropping them: the peer's writes wait in TCP meanwhile.
    return r >= 0 && !roomToReceive() ? TBXP_PAUSE : r;
  };
}

int TBXAceHelper::resumeHeld(TBXTBXPState& state, uint32_t peerAddress, int64_t& pauseMicros) {
  pauseMicros = 0;
  if (!state.holdsBytes()) return TBXP_MORE;
  if (!roomToReceive()) {
    pauseMicros = kFullQueuePauseMicros;
    return TBXP_MORE;
  }
  const int r = state.resume(frameSink(peerAddress));
  if (r == TBXP_PAUSE) {
    pauseMicros = kFullQueuePauseMicros;
    return TBXP_FRAME;
  }
  return r;
}

int TBXAceHelper::readFromWire(ACE_SSL_SOCK_Stream_TSS& stream, TBXTBXPState& state,
                               uint32_t peerAddress, int64_t& pauseMicros, bool* ended) {
  pauseMicros = 0;
  if (ended != nullptr) *ended = false;
  // One TLS record at most per read.
  thread_local uint8_t buffer[kTBXRecordBytes];
  size_t taken = 0;
  // Queues full: the connection rests. A peer that has closed meanwhile
  // would keep its descriptor here in CLOSE-WAIT for as long as the queues
  // stay full, so what it sent (no more than its socket held) is taken into
  // the reader, for the frames to follow as room comes.
  auto holdBack = [&]() {
    pauseMicros = kFullQueuePauseMicros;
    if (ended == nullptr || !tbxPeerHasClosed(stream.get_handle())) return TBXP_MORE;
    for (;;) {
      const ssize_t got = tbxReadNow(stream, buffer, sizeof buffer);
      if (got == 0) {
        *ended = true;
        return TBXP_MORE;
      }
      if (got < 0) return errno == EWOULDBLOCK || errno == EAGAIN ? TBXP_MORE : TBXP_CLOSE;
      state.keep(buffer, static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
    }
  };
  auto charged = [&](int r) {
    if (taken > 0) {
      pauseMicros = std::max(pauseMicros, downloadBucket.charge(static_cast<unsigned>(taken)));
    }
    return r;
  };

  int result = TBXP_MORE;
  if (state.holdsBytes()) {
    if (!roomToReceive()) return charged(holdBack());
    result = resumeHeld(state, peerAddress, pauseMicros);
    if (result == TBXP_CLOSE) return TBXP_CLOSE;
    if (pauseMicros > 0) return result;
  }
  const TBXFrameSink sink = frameSink(peerAddress);
  // A peer that keeps sending leaves the loop's other connections their
  // turn; bytes already decrypted are taken anyway, the socket would not
  // signal them again.
  while (taken < kReadBudget || tbxHasPendingBytes(stream)) {
    if (!roomToReceive()) {
      if (holdBack() == TBXP_CLOSE) return TBXP_CLOSE;
      break;
    }
    const ssize_t got = tbxReadNow(stream, buffer, sizeof buffer);
    if (got < 0) {
      const int error = errno;
      if (error == EWOULDBLOCK || error == EAGAIN) break;
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("%p (bad read) state: %u, errno: %u\n"), ACE_TEXT("TBXP2"),
                 state.phase(), static_cast<unsigned>(error)));
      return TBXP_CLOSE;
    }
    if (got == 0) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXP2: socket closed.\n")));
      return TBXP_CLOSE;
    }
    taken += static_cast<size_t>(got);
    const int r = state.feed(buffer, static_cast<size_t>(got), sink);
    if (r == TBXP_CLOSE) return TBXP_CLOSE;
    if (r == TBXP_FRAME || r == TBXP_PAUSE) result = TBXP_FRAME;
    if (r == TBXP_PAUSE) {
      pauseMicros = kFullQueuePauseMicros;
      break;
    }
  }
  return charged(result);
}

bool TBXAceHelper::running() const { return node.isRunning(); }

bool TBXAceHelper::waitsForPeer(std::chrono::milliseconds waited) const {
  return node.isRunning() || waited < std::chrono::milliseconds(options.timings.stopPeerWaitMillis);
}

bool TBXAceHelper::hasChannel(const TBXOBJID& id) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
  return guard.locked() && bidirChannels.count(id) != 0;
}

bool TBXAceHelper::queue(std::unique_ptr<TBXMessage> message, bool local,
                         uint32_t timeoutSeconds) {
  if (!message) return false;
  if (!node.isRunning()) return false;
  const bool system = isSystem(*message);
  const unsigned long priority = TamberixNode::messagePriority(*message, local, engine_->id());
  struct BlockRelease {
    void operator()(ACE_Message_Block* b) const { b->release(); }
  };
  auto* carrier = new TBX_ACE_Message_Block(message.release(), priority);
  std::unique_ptr<ACE_Message_Block, BlockRelease> block(carrier);

  TBXMessageQueue& queue = !local  ? netSendTask->queueFor(priority)
                           : system ? *sysMsgTask->msg_queue()
                                    : *appMsgTask->msg_queue();
  const TBXClock& clock = node.getClock();
  if (!local) carrier->queuedAt = clock.monotonic();
  const auto deadline = clock.monotonic() + std::chrono::seconds(timeoutSeconds);
  // A reactor thread (a received frame, a service timer) tries once: a full
  // queue refuses and counts the message. Readers hold their connection's
  // next frames back before it comes to that (roomToReceive).
  const bool mayWait = !tbxOnReactorThread();
  int queued = mayWait ? -1 : tbxEnqueuePrio(queue, block.get(), std::chrono::milliseconds(0));
  // Elsewhere the queue's own condition wakes the wait when a block leaves;
  // the deadline is the node's clock's, looked at after every wake.
  while (mayWait) {
    std::chrono::milliseconds wait = kEnqueueSlice;
    if (timeoutSeconds != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
      wait = std::clamp(left, std::chrono::milliseconds(0), kEnqueueSlice);
    }
    queued = tbxEnqueuePrio(queue, block.get(), wait);
    if (queued != -1 || errno != EWOULDBLOCK || !node.isRunning()) break;
    if (timeoutSeconds != 0 && clock.monotonic() >= deadline) break;
  }
  if (queued != -1) {
    block.release();
    return true;
  }
  block.reset();
  ++engine_->statistics().nbrMessagesDroppedInPipe;
  // A node that stops closes its queues on purpose.
  const ACE_Log_Priority level = node.isRunning() ? LM_CRITICAL : LM_DEBUG;
  if (local && system) {
    ACE_DEBUG((level, ACE_TEXT("Unable to enqueue message in local SYS processing unit.\n")));
  } else if (local) {
    ACE_DEBUG((level, ACE_TEXT("Unable to enqueue message in local APP processing unit.\n")));
  } else {
    ACE_DEBUG((level, ACE_TEXT("Unable to enqueue message in remote processing unit (%u).\n"),
               unsigned(priority)));
  }
  return false;
}
