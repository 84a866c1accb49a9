/*
 * Sends this node's outgoing messages. Sender threads take message blocks from three queues
 * (system, normal and ping), ask the engine for the next hop, and frame each message by
 * serializing and compressing it. The frame is then written either over a BIDIR channel the peer
 * opened here or over a pooled connection leased from the connection cache. A failed send goes
 * back to the engine, which decides whether the message is lost or retried; retries wait on the
 * thread's own list and are taken before any queue. When the backlog grows, extra surge threads
 * start and later retire after idle turns. realShutdown posts stop markers and deactivates the
 * ping queue; the destructor stops and joins the surges and closes the cached connections.
 */
#include "acenetsend.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>
#include <new>

#include "acehelper.h"
#include "acemsg.h"
#include "frameheader.h"
#include "logdebug.h"
#include "logger.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "options.h"
#include "router.h"
#include "rsapair.h"
#include "stream.h"
#include "syschunk.h"
#include "tamberixnode.h"
#include "acercvhandler.h"
#include "tlsstream.h"
#include "stopsignals.h"

namespace {

// All queues take at most this much from construction on; setup raises the system and normal
// queues, so the ping queue keeps this mark for its whole life.
constexpr size_t kStartWaterMark = 0x4000;
// Set by setup as both the high and the low mark of the system queue.
constexpr size_t kSystemWaterMark = 0x100000;
// High mark of the normal (task) queue after setup; writers blocked there are let go once the
// queue drains to the low mark below.
constexpr size_t kNormalHighWaterMark = 0x10003FF;
constexpr size_t kNormalLowWaterMark = 0xF00000;

// Lets a unique_ptr give a block back through its reference count rather than delete it; a null
// block is skipped.
struct BlockRelease {
  void operator()(ACE_Message_Block* b) const {
    if (b) b->release();
  }
};
using BlockHolder = std::unique_ptr<ACE_Message_Block, BlockRelease>;


// Formats an id for the log lines.
std::string text(const TBXOBJID& id) { return id.toString(); }

// Whether the last connection this thread failed to open had been taken by
// the peer's machine at TCP, its handshake then failing: the connector
// tells it to the thread that called the cache, which it runs on.
thread_local bool tConnectMetSlowPeer = false;

}  // namespace

// ----------------------------------------------------------- send thread

ACENetSendTask::SendThread::SendThread(bool ping, bool surge) : ping_(ping), surge_(surge) {}

// Blocks still waiting on the retry list when the thread ends are released here, and their
// messages with them.
ACENetSendTask::SendThread::~SendThread() {
  for (ACE_Message_Block* b : retry_) b->release();
}

// --------------------------------------------------------------- the task

ACENetSendTask::ACENetSendTask(TBXAceHelper& helper, uint32_t maxConn, const uint32_t& level,
                               uint32_t threads, uint32_t pingThreads, uint32_t surgeThreads)
    : aceHelper(helper),
      descriptors_(TBXDescriptorBudget::process()),
      connectionCache(
          maxConn, [this](const TBXIPv4& peer) { return connect(peer); }, &descriptors_),
      compressionLevel(level),
      nSendThreads(threads),
      nPingThreads(pingThreads),
      nSurgeThreads(surgeThreads),
      systemQueue_(kStartWaterMark, kStartWaterMark),
      pingQueue_(kStartWaterMark, kStartWaterMark) {
  // Until setup runs in open, the task queue is held to the start mark.
  msg_queue()->high_water_mark(kStartWaterMark);
  msg_queue()->low_water_mark(kStartWaterMark);
  // The system and normal queues share one arrival notifier, so a sender waiting in getq wakes for
  // an enqueue on either; ping threads block on their own queue directly.
  systemQueue_.notification_strategy(&arrivals_);
  msg_queue()->notification_strategy(&arrivals_);
}

// The flags are set under surgeLock_ so no new surge starts and running surges stop at their next
// turn. Only then are all surge threads joined. The notifier is detached last, so later enqueues
// no longer call into members being destroyed.
ACENetSendTask::~ACENetSendTask() {
  {
    std::lock_guard<std::mutex> guard(surgeLock_);
    stopping_ = true;
    surgeStop_ = true;
  }
  joinSurge(true);
  connectionCache.closeAll();
  systemQueue_.notification_strategy(nullptr);
  msg_queue()->notification_strategy(nullptr);
}

// Returns 0 in every case; with a send thread count of 0 no thread is activated.
int ACENetSendTask::open(void*) {
  setup();
  const uint32_t threads = sendThreadCount();
  if (threads > 0) activate(THR_NEW_LWP | THR_JOINABLE, static_cast<int>(threads));
  return 0;
}

// Zeroes every counter, so calling it again restarts the statistics.
void ACENetSendTask::setup() {
  bytesSent = 0;
  plainBytesSent = 0;
  bytesTrashed = 0;
  nbrMessagesSent = 0;
  nbrMessagesTrashed = 0;
  nbrMessagesSentToProxied = 0;
  systemQueue_.high_water_mark(kSystemWaterMark);
  systemQueue_.low_water_mark(kSystemWaterMark);
  msg_queue()->high_water_mark(kNormalHighWaterMark);
  msg_queue()->low_water_mark(kNormalLowWaterMark);
}

// threadsStarted is post-incremented by each entering thread, so the first nPingThreads threads to
// get here serve the ping queue. With 2 ping threads and 5 in all, the threads that read 0 and 1
// are ping threads and the other three serve the system and normal queues.
int ACENetSendTask::svc() {
  ++nbrThreads;
  SendThread thread(threadsStarted++ < static_cast<long>(nPingThreads));
  serve(thread);
  return 0;
}

// Runs turns until one says stop. A surge thread counts idle turns in a row and, after
// kSurgeIdleTurns of them, leaves through retireSurge, which has already taken it out of the
// counters; so that early return skips the bookkeeping below.
void ACENetSendTask::serve(SendThread& thread) {
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  // Streams this thread makes are outgoing connections of this node.
  ACE_TSS_Data::Scope tlsContext(aceHelper.clientSSLContext());
  const bool ping = thread.ping_;
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACENetSendTask: start (pingtask=%d%C).\n"), ping ? 1 : 0,
             thread.surge_ ? ", surge" : ""));
  unsigned idle = 0;
  for (;;) {
    const Turn turn = runTurn(thread);
    if (turn == Turn::stop) break;
    if (!thread.surge_) continue;
    // A turn that handled a block resets the count: only unbroken idle turns retire a surge.
    idle = turn == Turn::idle ? idle + 1 : 0;
    if (idle >= kSurgeIdleTurns && retireSurge()) {
      // Its retry list is empty: an idle turn found nothing on it.
      ACE_DEBUG((LM_INFO, ACE_TEXT("ACENetSendTask: end (surge, idle).\n")));
      return;
    }
  }
  // Only a surge leaving by a stop turn is still counted in surgeRunning_ here.
  if (thread.surge_) {
    std::lock_guard<std::mutex> guard(surgeLock_);
    --surgeRunning_;
  }
  pingQueue_.flush();
  --nbrThreads;
  // Wakes waitForSystemQueue callers so they see the changed thread count.
  systemTaken_.notify();
  if (!ping) {
    // A ping thread waiting on its queue ends at this marker.
    ACE_Message_Block* marker = tbxMakeStopMarker(0);
    // With a zero wait, a full or deactivated ping queue refuses the marker, which is then
    // released here.
    if (tbxEnqueuePrio(pingQueue_, marker, std::chrono::milliseconds(0)) == -1) marker->release();
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACENetSendTask: end.\n")));
}

// The base wait joins the threads of the ACE thread manager; surge threads are plain std::threads,
// joined afterwards.
int ACENetSendTask::wait() {
  const int r = ACE_Task<ACE_MT_SYNCH>::wait();
  joinSurge(true);
  return r;
}

// Starts one surge thread when all of these hold: at least kSurgeBacklog blocks wait in the system
// and normal queues, fewer than nSurgeThreads surges run, and kSurgeStep has passed since the last
// start. The count is checked once without the lock as a cheap filter and again under it. An
// arriving enqueue only tries the lock, so enqueuing never blocks on it; a sender waits for it and
// also collects the ended surges, joined after the lock is gone.
void ACENetSendTask::considerSurge(Caller caller) {
  if (nSendThreads == 0 || surgeRunning_.load() >= nSurgeThreads) return;
  if (systemQueue_.message_count() + normalQueue().message_count() < kSurgeBacklog) return;
  std::list<Surge> ended;
  {
    std::unique_lock<std::mutex> guard(surgeLock_, std::defer_lock);
    if (caller == Caller::arrival) {
      if (!guard.try_lock()) return;
    } else {
      guard.lock();
    }
    const auto now = aceHelper.node.getClock().monotonic();
    if (stopping_ || nbrThreads.load() == 0 || surgeRunning_.load() >= nSurgeThreads ||
        now - lastSurge_ < kSurgeStep) {
      return;
    }
    lastSurge_ = now;
    if (caller == Caller::sender) takeEndedSurgesLocked(ended, false);
    // surges_ is a list, so the Surge the thread refers to keeps its address while other entries
    // are added or spliced away.
    Surge& surge = surges_.emplace_back();
    try {
      surge.thread = std::thread([this, &surge] {
        {
          SendThread thread(false, true);
          serve(thread);
        }
        surge.ended = true;
      });
    } catch (const std::system_error& e) {
      // The entry for a thread that could not be made is removed, and no counter changes.
      surges_.pop_back();
      ACE_DEBUG((LM_WARNING, ACE_TEXT("ACENetSendTask: no surge thread: %C\n"), e.what()));
      return;
    }
    // The thread waits for this lock before it could leave.
    ++surgeRunning_;
    ++nbrThreads;
    ++surgesStarted_;
    // Each running surge gets kSurgeConnections more room in the cache; with 2 surges the extra
    // room is 2 × kSurgeConnections.
    connectionCache.setExtraRoom(surgeRunning_.load() * kSurgeConnections);
  }
  for (Surge& surge : ended) surge.thread.join();
}

// Returns false while stopping, so the surge keeps turning until surgeStop_ sends it down the stop
// path; that path decrements the counters itself, and they are not decremented twice.
bool ACENetSendTask::retireSurge() {
  std::lock_guard<std::mutex> guard(surgeLock_);
  if (stopping_) return false;
  --surgeRunning_;
  --nbrThreads;
  connectionCache.setExtraRoom(surgeRunning_.load() * kSurgeConnections);
  return true;
}

// The caller holds surgeLock_. The next position is taken first because splice moves the node out
// of surges_; splice moves entries without copying them.
void ACENetSendTask::takeEndedSurgesLocked(std::list<Surge>& out, bool all) {
  for (auto it = surges_.begin(); it != surges_.end();) {
    const auto next = std::next(it);
    if (all || it->ended) out.splice(out.end(), surges_, it);
    it = next;
  }
}

// The joins run after the lock is released, because an ending surge thread takes surgeLock_ in
// serve or retireSurge and could not finish while it is held.
void ACENetSendTask::joinSurge(bool all) {
  std::list<Surge> ended;
  {
    std::lock_guard<std::mutex> guard(surgeLock_);
    takeEndedSurgesLocked(ended, all);
  }
  for (Surge& surge : ended) {
    if (surge.thread.joinable()) surge.thread.join();
  }
}

bool ACENetSendTask::cancelled() {
  ACE_Thread_Manager* manager = thr_mgr();
  return manager != nullptr && manager->testcancel(ACE_Thread::self()) != 0;
}

// Writes and connects use this to decide whether to go on waiting for a slow peer.
bool ACENetSendTask::keepWaiting(std::chrono::milliseconds waited) {
  return !cancelled() && aceHelper.waitsForPeer(waited);
}

// Priorities above kPingPriorityHigh go to the normal queue and those below kPingPriorityLow to
// the system queue; the band between them, bounds included, goes to the ping queue.
TBXMessageQueue& ACENetSendTask::queueFor(unsigned long priority) {
  if (priority > kPingPriorityHigh) return normalQueue();
  if (priority < kPingPriorityLow) return systemQueue_;
  return pingQueue_;
}

// Called by a queue on each enqueue. The sequence is bumped under the lock, and one waiter is
// woken only when there is one. The arrival hook runs after the lock is released.
int ACENetSendTask::Arrivals::notify() {
  bool waited = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++sequence_;
    waited = waiters_ > 0;
  }
  if (waited) changed_.notify_one();
  if (onArrival_) onArrival_();
  return 0;
}

uint64_t ACENetSendTask::Arrivals::sequence() {
  std::lock_guard<std::mutex> guard(lock_);
  return sequence_;
}

// The ACE deadline is absolute time since the epoch; 10 s and 250000 µs become 10,250,000 µs on
// the system clock. Returns true once the sequence differs from seen and false on timeout. The
// predicate also covers an arrival between reading the sequence and starting to wait.
bool ACENetSendTask::Arrivals::waitPast(uint64_t seen, const ACE_Time_Value& deadline) {
  const auto until = std::chrono::system_clock::time_point(
      std::chrono::microseconds(static_cast<int64_t>(deadline.sec()) * 1000000 + deadline.usec()));
  std::unique_lock<std::mutex> guard(lock_);
  ++waiters_;
  const bool arrived = changed_.wait_until(guard, until, [&] { return sequence_ != seen; });
  --waiters_;
  return arrived;
}

// nbrSystemInARow is shared by all sender threads, so the mix of system and application messages
// holds across senders rather than per thread. A cancelled thread looks only at the system queue.
TBXMessageQueue& ACENetSendTask::chooseQueue() {
  if (cancelled()) {
    ++nbrSystemInARow;
    return systemQueue_;
  }
  if (systemQueue_.is_empty()) {
    nbrSystemInARow = 0;
    return normalQueue();
  }
  if (nbrSystemInARow.load() < kMaxSystemInARow) {
    ++nbrSystemInARow;
    return systemQueue_;
  }
  // Application messages get their turn after kMaxSystemInARow system ones;
  // with none waiting, the system queue goes on at once rather than after an
  // idle wait on the empty queue.
  if (normalQueue().is_empty()) {
    // Counts the system block taken now as the first of a new run.
    nbrSystemInARow = 1;
    return systemQueue_;
  }
  nbrSystemInARow = 0;
  return normalQueue();
}

// Blocks are taken in this order: the retry list (newest first), then the ping queue, where a ping
// thread waits until the deadline. Any other thread makes non-blocking tries in chooseQueue's
// order and waits for an arrival between tries. Take::closed comes only from a deactivated ping
// queue.
ACENetSendTask::Take ACENetSendTask::getq(SendThread& thread, ACE_Message_Block*& block,
                                          const ACE_Time_Value& deadline) {
  block = nullptr;
  if (!thread.retry_.empty()) {
    block = thread.retry_.back();
    thread.retry_.pop_back();
    return Take::block;
  }
  if (thread.ping_) {
    ACE_Time_Value until = deadline;
    if (pingQueue_.dequeue_head(block, &until) != -1) return Take::block;
    block = nullptr;
    return errno == ESHUTDOWN ? Take::closed : Take::none;
  }
  for (;;) {
    // The sequence is read before the try, so an enqueue just after a failed try makes waitPast
    // return at once.
    const uint64_t seen = arrivals_.sequence();
    ACE_Time_Value now = ACE_Time_Value::zero;  // a deadline passed already: no wait
    TBXMessageQueue& queue = chooseQueue();
    if (queue.dequeue_prio(block, &now) != -1) {
      // A block leaving the system queue wakes waitForSystemQueue.
      if (&queue == &systemQueue_) systemTaken_.notify();
      return Take::block;
    }
    block = nullptr;
    // A thread being cancelled ends at this turn whatever comes.
    if (cancelled() || !arrivals_.waitPast(seen, deadline)) return Take::none;
  }
}

// A turn waits at most kTurnWait for a block; a block taken when the thread must stop is released
// unsent.
ACENetSendTask::Turn ACENetSendTask::runTurn(SendThread& thread) {
  ACE_Time_Value deadline = tbxWaitEndsAfter(kTurnWait);
  ACE_Message_Block* block = nullptr;
  const Take taken = getq(thread, block, deadline);
  if (cancelled() || (thread.surge_ && surgeStop_.load())) {
    if (block) block->release();
    return Turn::stop;
  }
  if (taken == Take::closed && thread.ping_) return Turn::stop;
  if (taken != Take::block) return Turn::idle;
  // Each block a non-ping thread takes may start a surge.
  if (!thread.ping_) considerSurge(Caller::sender);
  return handleBlock(block, thread);
}

// The holder releases the block on every return; in the local case the message is taken out first.
// A block without a message is a stop marker. The engine's route decides: ignore, drop (counted as
// trashed), hand over locally, or send to a remote hop.
ACENetSendTask::Turn ACENetSendTask::handleBlock(ACE_Message_Block* raw, SendThread& thread) {
  BlockHolder block(raw);
  if (cancelled()) return Turn::stop;
  TBXMessage* message = TBX_ACE_Message_Block::messageOf(raw);
  if (message == nullptr) return Turn::stop;
  TBXMessage& m = *message;
  noteWait(*static_cast<TBX_ACE_Message_Block*>(raw), m);
  TBXEngine& engine = aceHelper.engine();
  const HopChoice choice = engine.route(m, thread.ping_);
  switch (choice.kind) {
    case HopKind::ignore:
      return Turn::handled;
    case HopKind::drop:
      ++nbrMessagesTrashed;
      return Turn::handled;
    case HopKind::local: {
      engine.handOver(
          std::unique_ptr<TBXMessage>(static_cast<TBX_ACE_Message_Block*>(raw)->takeMessage()));
      return Turn::handled;
    }
    case HopKind::remote:
      break;
  }
  const TBXOBJID& hop = choice.hop;

  TBXDirectoryObjectPtr object = aceHelper.objectStore.get(hop);
  TBXNodeObjectPtr node(tbxAsNodeObject(object));
  // Only the node pointer is kept; the directory reference goes at once.
  object.reset();
  if (!node) {
    TBX_LOG((LM_DEBUG,
             ACE_TEXT("ACENetSendTask: Target NodeInfo not found in objectstore for (%C).\n"),
             text(hop).c_str()));
    // No node entry for the hop: the engine is told the send failed with no attempt made (false).
    failurePath(hop, m, raw, thread, 0);
    return Turn::handled;
  }
  if (cancelled()) return Turn::stop;

  // A node in BIDIR mode that this node relays is written to over the
  // connection it opened here.
  bool authSent = false;
  if (ACERcvHandler::Ref channel = aceHelper.bidirChannelFor(hop, &authSent)) {
    return sendOnChannel(hop, node, *channel, authSent, m, raw, thread);
  }
  return sendOnConnection(hop, node, m, raw, thread);
}

// On a channel's first frame from this side, the hop proof is added and the channel marked as
// authenticated before the write. A channel already closing gives Written::failed without a write;
// a framing failure gives dropped and leaves the channel open.
ACENetSendTask::Turn ACENetSendTask::sendOnChannel(const TBXOBJID& hop, TBXNodeObjectPtr& node,
                                                   ACERcvHandler& channel, bool authSent,
                                                   TBXMessage& m, ACE_Message_Block* raw,
                                                   SendThread& thread) {
  TBX_LOG((LM_DEBUG, ACE_TEXT("ACENetSendTask: selected bidir channel for send.\n")));
  if (!authSent) {
    // The channel's first frame from this side.
    tbxSendWithoutDelay(channel.peer());
    aceHelper.engine().addHopProof(m, *node);
    aceHelper.markBidirAuthSent(hop, &channel);
  }
  ++nbrMessagesSentToProxied;
  size_t frameBytes = 0;
  Written written = Written::failed;
  if (!channel.isClosing()) {
    if (frameMessage(m, thread)) {
      frameBytes = thread.frame_.bytes.size();
      written = writeFrame(m, channel.peer(), thread);
    } else {
      written = Written::dropped;
    }
  }
  // A frame cut short leaves the far reader lost: the channel closes.
  if (written == Written::failed || written == Written::stalled || written == Written::abandoned) {
    channel.closeConnection();
  }
  return settle(written, hop, node.get(), m, raw, thread, frameBytes);
}

// The address is read under the node's transaction lock. With no lease, a descriptor shortage puts
// the message on the retry list; otherwise the failure is stalled when the connect reached the
// peer at TCP, else failed.
ACENetSendTask::Turn ACENetSendTask::sendOnConnection(const TBXOBJID& hop, TBXNodeObjectPtr& node,
                                                      TBXMessage& m, ACE_Message_Block* raw,
                                                      SendThread& thread) {
  TBXIPv4 address;
  {
    std::lock_guard<std::recursive_mutex> guard(node->pomGetTransactionLock());
    address = node->getIpInfos();
  }
  // Framed before a connection is taken: the lease covers the write alone,
  // so threads sending to one peer compress side by side instead of each
  // opening a connection while another one compresses on it.
  if (!frameMessage(m, thread)) return settle(Written::dropped, hop, node.get(), m, raw, thread, 0);
  // Cleared before the acquire: the connector runs on this thread and sets it only on a failed
  // connect.
  tConnectMetSlowPeer = false;
  TBXConnectionCache::Lease lease = connectionCache.acquire(address);
  if (!lease && lease.shortOfDescriptors()) return waitForDescriptors(m, raw, thread);
  if (!lease) {
    return settle(tConnectMetSlowPeer ? Written::stalled : Written::failed, hop, node.get(), m, raw,
                  thread, 0);
  }
  bool withAuth = false;
  if (!lease->authSent) {
    withAuth = aceHelper.engine().addHopProof(m, *node);
    // The proof travels in the body: framed again with it.
    if (!frameMessage(m, thread)) {
      // Nothing was written, so the connection goes back to the cache still usable.
      lease.keep();
      lease.release();
      return settle(Written::dropped, hop, node.get(), m, raw, thread, 0);
    }
  }
  const size_t frameBytes = thread.frame_.bytes.size();
  const Written written = writeFrame(m, lease->stream(), thread);
  // The connection counts as authenticated only when the proof was added and the whole frame went
  // out.
  if (written == Written::whole && withAuth) lease->authSent = true;
  // Whatever did not reach the stream leaves it as good as before; part of
  // a frame on the wire means it never carries another (the lease closes it).
  if (written == Written::whole || written == Written::dropped) lease.keep();
  lease.release();
  return settle(written, hop, node.get(), m, raw, thread, frameBytes);
}

// Maps a write outcome to the turn's result. A whole write is reported to the engine as sent to
// the hop; failed and stalled writes go to unableToSend as unreachable or slow peer; dropped is
// already counted.
ACENetSendTask::Turn ACENetSendTask::settle(Written written, const TBXOBJID& hop,
                                            TBXNodeDirectoryObject* node, TBXMessage& m,
                                            ACE_Message_Block* raw, SendThread& thread,
                                            size_t frameBytes) {
  switch (written) {
    case Written::whole:
      TBX_LOG((LM_DEBUG,
               ACE_TEXT("ACENetSendTask: sent. (pingtask=%u, to: %C via %C for %u bytes from "
                        "%C)\n"),
               thread.ping_ ? 1u : 0u, text(m.getTarget()).c_str(), text(hop).c_str(),
               unsigned(m.getSize()), text(m.getSender()).c_str()));
      aceHelper.engine().sentTo(hop, m);
      return Turn::handled;
    case Written::dropped:
      return Turn::handled;
    case Written::abandoned:
      // Stopping in the middle of a frame: the hop is not at fault. A thread
      // not yet cancelled goes on with the going-offline notices.
      return cancelled() ? Turn::stop : Turn::handled;
    case Written::failed:
      unableToSend(hop, node, m, raw, thread, frameBytes, TBXEngine::SendFailure::unreachable);
      return Turn::handled;
    case Written::stalled:
      unableToSend(hop, node, m, raw, thread, frameBytes, TBXEngine::SendFailure::slowPeer);
      return Turn::handled;
  }
  return Turn::handled;
}

ACENetSendTask::HopChoice ACENetSendTask::chooseNextHop(TBXMessage& m) {
  return aceHelper.engine().chooseNextHop(m);
}

void ACENetSendTask::trash(size_t bytes) {
  ++nbrMessagesTrashed;
  bytesTrashed += bytes;
}

// Serializes into the thread's encoder. A signed message with no service public key is signed with
// the node key, when the node has one. After an exception the partial length is trashed, and the
// cached body is cleared so that no later message matches stale bytes.
bool ACENetSendTask::frameMessage(TBXMessage& m, SendThread& thread) {
  TBXOutputCDR& out = thread.encoder_;
  out.clear();
  try {
    if ((m.getFlags() & MSGFLAG_SIGNED) != 0 && m.getServicePubKeySize() == 0) {
      if (TBXRSAPair* pair = aceHelper.node.getCryptoInfo()) m.signServiceChunk(*pair);
    }
    TBXStream s(out);
    m.serial(s);
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACENetSendTask: exception during marshalling, %C.\n"),
               e.what()));
    trash(out.length());
    thread.framedBody_.clear();
    return false;
  } catch (...) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACENetSendTask: exception during marshalling, dropped.\n")));
    trash(out.length());
    thread.framedBody_.clear();
    return false;
  }

  const uint32_t flags = aceHelper.node.getBidirMode() ? TBXP_FLAG_BIDIR : 0;
  const uint32_t level = compressionLevel;
  TBXFrame& frame = thread.frame_;
  std::vector<uint8_t>& framedBody = thread.framedBody_;
  // A message tried again through another hop mostly encodes as before:
  // its frame is kept rather than compressed once more.
  if (!framedBody.empty() && framedBody.size() == out.length() && frame.header.flags == flags &&
      thread.framedLevel_ == level &&
      std::memcmp(framedBody.data(), out.data(), out.length()) == 0) {
    return true;
  }
  const TBXFrameWriteStatus status = tbxWriteFrame(out.data(), out.length(), flags, level, frame);
  // Counts every bzip2 run, those of failed frames included.
  if (frame.bzip2Run) ++bzip2Runs_;
  // The body is cached only when the frame ran bzip2 and succeeded; a match also needs the same
  // flags and level.
  if (status != TBXFrameWriteStatus::ok || !frame.bzip2Run) {
    framedBody.clear();
  } else {
    framedBody.assign(out.data(), out.data() + out.length());
    thread.framedLevel_ = level;
  }
  if (status != TBXFrameWriteStatus::ok) {
    // Only a too-big frame counts its bytes as trashed; other failures count the message alone.
    trash(status == TBXFrameWriteStatus::tooBig ? out.length() : 0);
    return false;
  }
  return true;
}

// The wait callback stops the write as abandoned on cancel or when the peer wait must end;
// otherwise it goes on until the wait reaches the stall time, 30000 ms for writeStallSeconds 30.
// The per-record callback takes the upload bucket's tokens, which limits the sending speed.
ACENetSendTask::Written ACENetSendTask::writeFrame(TBXMessage& m, ACE_SSL_SOCK_Stream_TSS& stream,
                                                   SendThread& thread) {
  const TBXFrame& frame = thread.frame_;
  TBX_LOG((LM_DEBUG, ACE_TEXT("ACENetSend: Using channel %@\n"), static_cast<void*>(&stream)));
  const std::chrono::milliseconds stall(int64_t(aceHelper.options.timings.writeStallSeconds) * 1000);
  bool abandoned = false;
  const size_t size = frame.bytes.size();
  const size_t sent = tbxWriteAll(
      stream, frame.bytes.data(), size, aceHelper.node.getClock(),
      [&](std::chrono::milliseconds waited) {
        if (!keepWaiting(waited)) {
          abandoned = true;
          return false;
        }
        return waited < stall;
      },
      [&](size_t record) {
        if (cancelled()) {
          abandoned = true;
          return false;
        }
        uploadBucket.removeTokenAndBlock(static_cast<unsigned>(record));
        return true;
      });
  if (sent != size) {
    // errno is saved at once, before the log call can change it.
    const int error = errno;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACENetSendTask: %p\n"), ACE_TEXT("fail")));
    if (abandoned) return Written::abandoned;
    // The peer took nothing for the stall time: it is there, not reading.
    if (error == ETIME) return Written::stalled;
    return Written::failed;
  }
  ++nbrMessagesSent;
  const bool system = m.getServiceName() == TBXServiceDefChunk::kSystemService;
  // Only commands of the system service are counted by number; any other service counts under
  // index 0.
  const uint32_t command = system ? m.getCommand() : 0;
  if (command < kCountedCommands) ++framesPerCommand_[command];
  bytesSent += frame.bytes.size();
  // Plain size plus the header is the base for getCompressionRatio.
  plainBytesSent += frame.header.plainSize + TBXNetFrameHeader::kWireSize;
  return Written::whole;
}

// The message goes onto this thread's retry list, and the thread pauses so that descriptors can
// free up before it is tried again.
ACENetSendTask::Turn ACENetSendTask::waitForDescriptors(TBXMessage& m, ACE_Message_Block* block,
                                                         SendThread& thread) {
  ++connectsShort_;
  TBX_LOG((LM_DEBUG, ACE_TEXT("ACENetSendTask: no descriptor for a connection to %C, waiting.\n"),
           text(m.getTarget()).c_str()));
  settleFailure(TBXEngine::AfterFailure::retry, m, block, thread, 0);
  ACE_Time_Value pause;
  pause.msec(static_cast<long>(kShortOfDescriptorsPause.count()));
  ACE_OS::sleep(pause);
  return cancelled() ? Turn::stop : Turn::handled;
}

void ACENetSendTask::unableToSend(const TBXOBJID& hop, TBXNodeDirectoryObject* node,
                                  TBXMessage& m, ACE_Message_Block* block, SendThread& thread,
                                  size_t frameBytes, TBXEngine::SendFailure why) {
  (void)node;
  TBX_LOG((LM_DEBUG, ACE_TEXT("ACENetSendTask: Unable to send. (pingtask=%u, to: %C via %C)\n"),
           thread.ping_ ? 1u : 0u, text(m.getTarget()).c_str(), text(hop).c_str()));
  // true: a connect or write was tried, and why tells the engine the cause.
  settleFailure(aceHelper.engine().sendFailed(hop, m, true, why), m, block, thread, frameBytes);
}

void ACENetSendTask::failurePath(const TBXOBJID& hop, TBXMessage& m, ACE_Message_Block* block,
                                 SendThread& thread, size_t frameBytes) {
  settleFailure(aceHelper.engine().sendFailed(hop, m, false), m, block, thread, frameBytes);
}

// lost trashes frameBytes (0 when nothing was framed); lostQuietly counts nothing. For retry the
// message moves into a new block with the same priority; the old, now empty block is still
// released by handleBlock's holder.
void ACENetSendTask::settleFailure(TBXEngine::AfterFailure after, TBXMessage& m,
                                   ACE_Message_Block* block, SendThread& thread,
                                   size_t frameBytes) {
  (void)m;
  switch (after) {
    case TBXEngine::AfterFailure::lost:
      trash(frameBytes);
      return;
    case TBXEngine::AfterFailure::lostQuietly:
      return;
    case TBXEngine::AfterFailure::retry:
      break;
  }
  // Tried again by this thread before anything else.
  auto* carrier = static_cast<TBX_ACE_Message_Block*>(block);
  const unsigned long priority = carrier->msg_priority();
  thread.retry_.push_back(new TBX_ACE_Message_Block(carrier->takeMessage(), priority));
}

void ACENetSendTask::noteWait(TBX_ACE_Message_Block& block, const TBXMessage& m) {
  // An unstamped block (default time) was never queued, so it has no wait.
  if (block.queuedAt == std::chrono::steady_clock::time_point{}) return;
  const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(
                             aceHelper.node.getClock().monotonic() - block.queuedAt)
                             .count();
  // Counted once: a block tried again is a new one, with no queue time.
  block.queuedAt = {};
  const bool system = m.getServiceName() == TBXServiceDefChunk::kSystemService;
  const uint32_t command = system ? m.getCommand() : 0;
  if (command >= kCountedCommands) return;
  std::atomic<int64_t>& longest = longestWait_[command];
  // Keeps the largest wait per command. A failed exchange reloads seen: with seen 5000, 7000 is
  // stored, but if another thread stores 9000 first the loop ends.
  for (int64_t seen = longest.load(); waited > seen && !longest.compare_exchange_weak(seen, waited);) {
  }
}

// The connector the cache calls. A failed allocation reports ENOMEM. open uses the connect
// timeout, the shared TLS session store and keepWaiting. On failure errno is put back after the
// reset, so the caller sees the connect's error.
TBXConnectionRef ACENetSendTask::connect(const TBXIPv4& peer) {
  auto* handler =
      new (std::nothrow) ACECC_SvcHandler(aceHelper, aceHelper.clientSSLContext(), peer);
  if (handler == nullptr) {
    errno = ENOMEM;
    return {};
  }
  TBXConnectionRef connection = TBXConnectionRef::adopt(handler);
  if (connection->open(ACE_Time_Value(aceHelper.options.timings.connectSeconds), &tlsSessions_,
                       [this](std::chrono::milliseconds waited) { return keepWaiting(waited); }) ==
      -1) {
    const int error = errno;
    // A shortage of descriptors is counted where the message waits for one.
    if (!TBXDescriptorBudget::isShortage(error)) ++connectsFailed_;
    // Whether the handshake ran out of time here or the peer, out of time
    // or room itself, closed it: a node listens there.
    tConnectMetSlowPeer = connection->tcpConnected();
    if (tConnectMetSlowPeer) ++connectsMetSlowPeer_;
    if (!tConnectMetSlowPeer && error == ETIME) ++connectsUnanswered_;
    connection.reset();
    errno = error;
    return {};
  }
  ++connectionsOpened_;
  return connection;
}

void ACENetSendTask::setSpeedLimit(float kbitPerSecond) {
  // A NaN, infinite, zero or negative rate means no limit and is stored as 0.
  const bool limited = std::isfinite(kbitPerSecond) && kbitPerSecond > 0;
  speedLimit = limited ? kbitPerSecond : 0.0f;
  uploadBucket.setLimit(limited ? kbitPerSecond : 0.0);
}

float ACENetSendTask::getCompressionRatio() const {
  const uint64_t plain = plainBytesSent.load();
  if (plain == 0) return 0.0f;
  // Percent saved by compression: plain 1000 and sent 400 give 60. Frames larger than the plain
  // bytes give a negative ratio.
  const long double ratio = (1.0L - static_cast<long double>(bytesSent.load()) / plain) * 100.0L;
  return static_cast<float>(ratio);
}

// Blocks on the threads' retry lists are not counted.
int ACENetSendTask::getQueueSize() {
  return static_cast<int>(normalQueue().message_count() + systemQueue_.message_count() +
                          pingQueue_.message_count());
}

void ACENetSendTask::flushAll() {
  normalQueue().flush();
  systemQueue_.flush();
  pingQueue_.flush();
}

// Ping threads end when their queue is deactivated, and surge threads on surgeStop_. One marker
// goes to the normal queue for each counted thread that is not a surge; a sender taking one stops.
void ACENetSendTask::realShutdown() {
  long markers = 0;
  {
    // Surge threads end at their next turn without a marker.
    std::lock_guard<std::mutex> guard(surgeLock_);
    stopping_ = true;
    surgeStop_ = true;
    markers = nbrThreads.load() - static_cast<long>(surgeRunning_.load());
  }
  for (long i = markers; i > 0; --i) {
    ACE_Message_Block* marker = tbxMakeStopMarker(0);
    if (tbxEnqueuePrio(normalQueue(), marker, std::chrono::milliseconds(-1)) == -1) {
      marker->release();
    }
  }
  pingQueue_.deactivate();
}

// Returns once the system queue is empty, no ACE thread runs, or giveUp says so. The sequence is
// read before the checks, so a take between check and wait ends the wait at once; otherwise the
// checks run again after each slice.
void ACENetSendTask::waitForSystemQueue(const std::function<bool()>& giveUp,
                                        std::chrono::milliseconds slice) {
  for (;;) {
    const uint64_t seen = systemTaken_.sequence();
    if (systemQueue_.is_empty() || thr_count() == 0 || giveUp()) return;
    systemTaken_.waitPast(seen, tbxWaitEndsAfter(slice));
  }
}

TBXOBJID ACENetSendTask::getToReplace() { return aceHelper.engine().getToReplace(); }
