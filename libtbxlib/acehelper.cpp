#include "acehelper.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <cmath>
#include <ostream>
#include <random>

#include "options.h"
#include "tamberixnode.h"

namespace {
constexpr size_t kTableBuckets = 100;
// Stop markers: refused by the closed message-task queues; 49 sorts after
// the going-offline notices (priorities 1 and 2) in the send task's system
// queue.
constexpr unsigned long kMessageTaskStopPriority = 0;
constexpr unsigned long kSendTaskStopPriority = 49;

void offerStopMarker(TBXMessageQueue& queue, unsigned long priority) {
  ACE_Message_Block* marker = tbxMakeStopMarker(priority);
  if (tbxEnqueuePrio(queue, marker, std::chrono::milliseconds(-1)) == -1) marker->release();
}
}  // namespace

TBXAceHelper::TBXAceHelper(TBXObjectStore& store, TamberixNode& n, TBXStandardRouter& r,
                           const TBXConfigOptions& o)
    : objectStore(store),
      node(n),
      router(r),
      options(o),
      reactor(tbxMakeNodeReactor()),
      timeoutHandler([&n](const std::string& name) { return n.getHandlerFor(name); }) {
  for (auto* table : {&backPointers, &relays}) {
    table->max_load_factor(1.0f);
    table->reserve(kTableBuckets);
  }
  bidirChannels.max_load_factor(1.0f);
  bidirChannels.reserve(kTableBuckets);
  shortcuts.max_load_factor(1.0f);
  shortcuts.reserve(kTableBuckets);

  timeoutHandler.reactor(reactor.get());
  acceptor = std::make_unique<ACEAcceptor>(*this);
  // Downloads stay unlimited until the node restores or is given a limit.
  downloadLimit = options.bandwidthLimitDn;
  reactorTask = std::make_unique<ACEReactorTask>(*reactor, options.nbrReactorThreads);
  sysMsgTask = std::make_unique<ACEMsgHandlingTask>(*this, 1, true);
  appMsgTask = std::make_unique<ACEMsgHandlingTask>(*this, options.nbrServiceThreads, false);
  netSendTask = std::make_unique<ACENetSendTask>(*this, options.maxNbrConnect,
                                                 options.compressionLevel, options.nbrSendThreads,
                                                 options.nbrPingSendThreads);
  processTask = std::make_unique<ACEProcessTask>(*this, options.udpPort);
  statTask = std::make_unique<ACEStatTask>(options);
  netSendTask->setSpeedLimit(options.bandwidthLimitUp);
}

TBXAceHelper::~TBXAceHelper() {
  processTask->cancel();
  acceptor->close();

  if (appMsgTask->thr_mgr()) appMsgTask->thr_mgr()->cancel_task(appMsgTask.get());
  // Closing a queue discards what it holds and refuses every later block.
  appMsgTask->msg_queue()->close();
  sysMsgTask->msg_queue()->close();

  netSendTask->setSpeedLimit(0);
  netSendTask->flushAll();

  offerStopMarker(*appMsgTask->msg_queue(), kMessageTaskStopPriority);
  offerStopMarker(*sysMsgTask->msg_queue(), kMessageTaskStopPriority);
  offerStopMarker(netSendTask->queueFor(kSendTaskStopPriority), kSendTaskStopPriority);
  // Queued reports are dropped; the closed queue ends the statistics thread
  // once the report in hand is sent.
  statTask->msg_queue()->close();

  processTask->wait();
  sysMsgTask->wait();
  appMsgTask->wait();

  netSendTask->realShutdown();
  if (netSendTask->thr_mgr()) netSendTask->thr_mgr()->cancel_task(netSendTask.get());
  netSendTask->wait();

  statTask->stop();

  reactor->end_reactor_event_loop();
  timeoutHandler.cancelAll();
  reactorTask->wait();

  reactorTask.reset();
  processTask.reset();
  netSendTask.reset();
  sysMsgTask.reset();
  appMsgTask.reset();
  statTask.reset();
  acceptor.reset();
  reactor.reset();
}

void TBXAceHelper::startTasks() {
  reactorTask->open();
  sysMsgTask->open();
  appMsgTask->open();
  netSendTask->open();
  processTask->open();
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

void TBXAceHelper::setListenPort(uint16_t port) { listenPort_ = port; }

uint16_t TBXAceHelper::listenPort() const {
  const uint16_t bound = listenPort_.load();
  return bound != 0 ? bound : options.tcpPort;
}

TBXOBJID TBXAceHelper::getRelay(const TBXOBJID& id, const IdSet& candidates) {
  if (candidates.empty()) return TBXOBJID::Null;
  if (candidates.count(id) != 0) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEHelper: using affinity to %C\n"), id.toString().c_str()));
    return id;
  }
  thread_local std::minstd_rand draw{std::random_device{}()};
  auto it = candidates.begin();
  std::advance(it, draw() % candidates.size());
  return *it;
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
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(backPointersLock);
    if (!guard.locked()) return;
    out << "Backpointers:\n";
    for (const TBXOBJID& id : backPointers) out << id << "\n";
  }
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(bidirLock);
    if (!guard.locked()) return;
    out << "Relayed nodes:\n";
    for (const auto& [id, info] : bidirChannels) {
      out << id << " : " << static_cast<const void*>(info.handler) << " : "
          << (info.authSent ? 1 : 0) << "\n";
    }
  }
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(shortcutsLock);
    if (!guard.locked()) return;
    out << "Shortcut table:\n";
    for (const auto& [id, info] : shortcuts) out << id << " relayed by " << info.relay << "\n";
  }
  out << "Messages stats:\n"
      << "nbrMessagesReceivedForProxied: " << nbrMessagesReceivedForProxied.load() << "\n"
      << "nbrMessagesReceived: " << nbrMessagesReceived.load() << "\n"
      << "nbrMessagesSent: " << netSendTask->getNbrMessagesSent() << "\n"
      << "nbrMessagesSentToProxied: " << netSendTask->getNbrMessagesSentToProxied() << "\n";
}
