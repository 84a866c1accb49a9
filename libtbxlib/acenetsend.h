// The send task: every message for another node waits in one of its three
// queues until a send thread writes it onto a connection. System messages
// (priority below 50) and application messages (above 51) leave smallest
// priority value first; pings (50 and 51) have a queue and threads of their
// own so that liveness checks never wait behind bulk traffic.
//
// A send thread decides the next hop (shortcut, back trace of an answer,
// router, a relay in BIDIR mode, or this node itself), encodes and frames
// the message (bzip2 is most of a large frame's cost), takes a cached TLS
// connection only then, adds the hop authentication on a connection's first
// frame (framing again with it), writes the frame through the upload
// limiter, and on failure marks the hop invalid and tries the message again
// through another one, reusing the frame when the message encodes the same.
// One turn of that work is callable without a thread (runTurn), which is
// what the threads loop around.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "acenetsend.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Notification_Strategy.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cdr.h"
#include "connectioncache.h"
#include "descriptorbudget.h"
#include "engine.h"
#include "framewriter.h"
#include "msgblock.h"
#include "objid.h"
#include "tlssessions.h"
#include "tokenbucket.h"

class ACERcvHandler;
class TBXAceHelper;
class TBXMessage;
class TBXNodeDirectoryObject;
template <class T>
class pomTransactionPtrManager;
using TBXNodeObjectPtr = pomTransactionPtrManager<TBXNodeDirectoryObject>;

class ACENetSendTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Priorities of the ping queue; below it the system queue, above it the
  // normal queue.
  static constexpr unsigned long kPingPriorityLow = 50;
  static constexpr unsigned long kPingPriorityHigh = 51;
  // Send threads that serve only the ping queue, on top of the ordinary ones.
  static constexpr unsigned kPingThreads = 3;
  // System messages a thread takes in a row while application messages wait.
  static constexpr unsigned kMaxSystemInARow = 8;
  // Longest wait of one turn for a block.
  static constexpr std::chrono::milliseconds kTurnWait{250};
  // First buffer of a thread's encoder: a frame of the largest allowed size
  // needs no other allocation.
  static constexpr size_t kEncodeBuffer = 0x80000;
  // Surge threads: ordinary send threads added while the system and normal
  // queues hold kSurgeBacklog blocks or more, one each kSurgeStep at most, up
  // to the task's surge bound (kSurgeThreads by default); each ends after
  // kSurgeIdleTurns turns in a row without work. A node that many routes
  // pass through forwards to many peers, and most of its frames wait for a
  // TLS handshake: one thread would do those one after another while the
  // queue grows. Each surge thread lends the connection cache
  // kSurgeConnections more room while it runs.
  static constexpr unsigned kSurgeThreads = 4;
  static constexpr size_t kSurgeBacklog = 64;
  static constexpr std::chrono::milliseconds kSurgeStep{500};
  static constexpr unsigned kSurgeIdleTurns = 8;
  static constexpr size_t kSurgeConnections = 2;
  // A send thread that finds no descriptor for a connection (its node's
  // share of the process's ones is in use, or the process has none left)
  // keeps the message and waits this long before it tries again: the hop is
  // not at fault, and telling it failed would have it suspected and, when
  // the shortage lasts, declared dead.
  static constexpr std::chrono::milliseconds kShortOfDescriptorsPause{50};

  using ACECC_SvcHandler = ::ACECC_SvcHandler;

  // nPingThreads: the threads that serve only pings (kPingThreads in
  // production; tests that look into the queues run none). nSurgeThreads:
  // the most surge threads at once (0: none).
  ACENetSendTask(TBXAceHelper& aceHelper, uint32_t maxConnections, const uint32_t& compressionLevel,
                 uint32_t nSendThreads, uint32_t nPingThreads = kPingThreads,
                 uint32_t nSurgeThreads = kSurgeThreads);
  // Closes every cached connection. The threads must have ended.
  ~ACENetSendTask() override;

  // Sets the water marks and the counters up, then starts the threads.
  int open(void* args = nullptr) override;
  void setup();
  // The body of every send thread the task starts.
  int svc() override;
  // Returns once every thread has ended, the surge threads too.
  int wait() override;

  // The queue that takes a message of this priority.
  TBXMessageQueue& queueFor(unsigned long priority);
  TBXMessageQueue& normalQueue() { return *msg_queue(); }
  TBXMessageQueue& systemQueue() { return systemQueue_; }
  TBXMessageQueue& pingQueue() { return pingQueue_; }

  // What one send thread keeps of its own: whether it serves only pings,
  // its retry list (taken last in, first out, before any queue), its
  // encoding buffers, and the last frame it ran bzip2 for with the body
  // and level it came from.
  class SendThread {
   public:
    explicit SendThread(bool ping, bool surge = false);
    // Releases the blocks still on the retry list (their messages with them).
    ~SendThread();
    SendThread(const SendThread&) = delete;
    SendThread& operator=(const SendThread&) = delete;

    bool ping() const { return ping_; }
    size_t retries() const { return retry_.size(); }

   private:
    friend class ACENetSendTask;
    bool ping_;
    bool surge_;
    std::vector<ACE_Message_Block*> retry_;
    TBXOutputCDR encoder_{kEncodeBuffer};
    TBXFrame frame_;
    // The encoded body frame_ was compressed from; empty when frame_ holds
    // no frame worth keeping (bzip2 did not run for it).
    std::vector<uint8_t> framedBody_;
    uint32_t framedLevel_ = 0;
  };

  enum class Take { block, none, closed };
  // The queue choice of one turn: the newest block of the retry list, else
  // for a ping thread the head of the ping queue, else the system or the
  // normal queue by the rule of at most kMaxSystemInARow system blocks in a
  // row (lowest priority value first, oldest first among equals). Waits until
  // `deadline` at most; `closed` when the ping queue is shut down. A normal
  // thread that finds nothing waits for a block to arrive in either of its
  // queues and chooses again, so a system message never waits behind an idle
  // wait on the application queue.
  Take getq(SendThread& thread, ACE_Message_Block*& block, const ACE_Time_Value& deadline);

  enum class Turn { idle, handled, stop };
  // One turn: takes a block (waiting kTurnWait at most) and handles it.
  // `stop` when the thread is to end.
  Turn runTurn(SendThread& thread);
  // Handles one block the thread has taken (the block is the turn's from
  // now on): sends, delivers locally, drops, or puts the message on the
  // thread's retry list.
  Turn handleBlock(ACE_Message_Block* block, SendThread& thread);

  // Where a message goes next: the engine decides (TBXEngine::chooseNextHop).
  using HopKind = TBXEngine::HopKind;
  using HopChoice = TBXEngine::HopChoice;
  HopChoice chooseNextHop(TBXMessage& message);

  // Upload limit in kbit/s; 0 or below (or NaN) is unlimited.
  void setSpeedLimit(float kbitPerSecond);
  float getSpeedLimit() const { return speedLimit.load(); }

  // The counters, reduced to their low 32 bits.
  uint64_t getBytesSent() const { return low32(bytesSent); }
  uint64_t getNbrMessagesSent() const { return low32(nbrMessagesSent); }
  uint64_t getNbrMessagesTrashed() const { return low32(nbrMessagesTrashed); }
  uint64_t getNbrMessagesSentToProxied() const { return low32(nbrMessagesSentToProxied); }
  uint64_t getBytesTrashed() const { return low32(bytesTrashed); }
  uint64_t getPlainBytesSent() const { return low32(plainBytesSent); }
  // Outgoing connections opened (TCP and TLS handshake done), and tries
  // that failed, since the start.
  uint64_t connectionsOpened() const { return connectionsOpened_.load(); }
  uint64_t connectsFailed() const { return connectsFailed_.load(); }
  // Connections not tried or failed for want of descriptors (see
  // kShortOfDescriptorsPause); not counted among those that failed.
  uint64_t connectsShortOfDescriptors() const { return connectsShort_.load(); }
  // Of the connections that failed, those the peer's machine took at TCP
  // whose handshake then failed (out of time on either side, or the peer
  // out of room): a node is there, behind.
  uint64_t connectsMetSlowPeer() const { return connectsMetSlowPeer_.load(); }
  // Of the connections that failed, those whose TCP connection request went
  // unanswered until the time ran out.
  uint64_t connectsUnanswered() const { return connectsUnanswered_.load(); }
  // Of the connections opened, those whose handshake resumed the TLS session
  // of an earlier connection to the same peer.
  uint64_t connectionsResumed() const { return tlsSessions_.resumed(); }
  TBXTLSSessions& tlsSessions() { return tlsSessions_; }
  // Frames written whole for a command of the system service (0 counts the
  // frames of every other service); 0 for a command beyond the known ones.
  static constexpr uint32_t kCountedCommands = 16;
  uint64_t framesSentFor(uint32_t command) const {
    return command < kCountedCommands ? framesPerCommand_[command].load() : 0;
  }
  // The longest a message of a command of the system service (0: of every
  // other service) waited in a send queue, from queued to taken.
  std::chrono::microseconds longestWaitFor(uint32_t command) const {
    return std::chrono::microseconds(command < kCountedCommands ? longestWait_[command].load() : 0);
  }
  // Bodies run through bzip2 (shrunk or not) since the start: a message
  // tried again whose encoding did not change reuses its frame and counts
  // once.
  uint64_t bzip2Runs() const { return bzip2Runs_.load(); }
  // Percent of the plain frame bytes that compression saved; 0 before the
  // first frame.
  float getCompressionRatio() const;
  // Blocks waiting in the three queues.
  int getQueueSize();
  // System blocks taken in a row by the normal threads.
  uint32_t systemInARow() const { return nbrSystemInARow.load(); }

  // Empties the three queues (their messages are deleted); they stay open.
  void flushAll();
  // One stop marker per running send thread, then the ping queue is closed.
  void realShutdown();

  // Returns once the system queue is empty or no send thread runs, or once
  // `giveUp` holds. Wakes whenever a thread takes a system block or ends,
  // and asks `giveUp` at least every `slice`.
  void waitForSystemQueue(const std::function<bool()>& giveUp, std::chrono::milliseconds slice);

  // The newest hop whose failure left a hole in the routing table, taken
  // out; Null when there is none (kept by the engine).
  TBXOBJID getToReplace();

  uint32_t sendThreadCount() const { return nSendThreads + nPingThreads; }
  long runningThreads() const { return nbrThreads.load(); }
  // Surge threads running now, and started since the task was made.
  unsigned surgeThreads() const { return surgeRunning_.load(); }
  uint32_t surgeThreadBound() const { return nSurgeThreads; }
  uint64_t surgesStarted() const { return surgesStarted_.load(); }
  TBXConnectionCache& connections() { return connectionCache; }
  TokenBucket& getUploadBucket() { return uploadBucket; }

 private:
  static uint64_t low32(const std::atomic<uint64_t>& v) { return v.load() & 0xFFFFFFFFu; }
  // Whether the calling thread is one of this task's and is being cancelled.
  bool cancelled();
  // Whether the calling thread still waits for a peer that has given it
  // nothing for `waited`: not once it is being cancelled, and only a moment
  // once the node stops.
  bool keepWaiting(std::chrono::milliseconds waited);

  // stalled: the peer took the TCP connection but not the frame (the
  // handshake failed, or the write ran out of time); failed: any other
  // failure.
  enum class Written { whole, dropped, failed, stalled, abandoned };
  // Encodes and frames the message into the thread's frame; false when it
  // is dropped (logged and counted). When the thread's frame was compressed
  // from the very same body at the same level and flags, it stands as it is.
  bool frameMessage(TBXMessage& message, SendThread& thread);
  // Writes the thread's frame on a stream whose locks the caller does not
  // hold; the upload limit is paid before each record, outside the
  // stream's lock, so the stream's reader never waits for it.
  Written writeFrame(TBXMessage& message, ACE_SSL_SOCK_Stream_TSS& stream, SendThread& thread);
  // The rest of a turn once a connection or channel was chosen.
  Turn sendOnConnection(const TBXOBJID& hop, TBXNodeObjectPtr& node, TBXMessage& message,
                        ACE_Message_Block* block, SendThread& thread);
  Turn sendOnChannel(const TBXOBJID& hop, TBXNodeObjectPtr& node, ACERcvHandler& channel,
                     bool authSent, TBXMessage& message, ACE_Message_Block* block,
                     SendThread& thread);
  // What a write came to: logged, retried through another hop, or the end.
  Turn settle(Written written, const TBXOBJID& hop, TBXNodeDirectoryObject* node,
              TBXMessage& message, ACE_Message_Block* block, SendThread& thread,
              size_t frameBytes);
  // The message could not go to hop: hop invalid, then the failure path.
  void unableToSend(const TBXOBJID& hop, TBXNodeDirectoryObject* node, TBXMessage& message,
                    ACE_Message_Block* block, SendThread& thread, size_t frameBytes,
                    TBXEngine::SendFailure why);
  void failurePath(const TBXOBJID& hop, TBXMessage& message, ACE_Message_Block* block,
                   SendThread& thread, size_t frameBytes);
  // What the engine said of a failed message: counted lost, or on the
  // thread's retry list.
  void settleFailure(TBXEngine::AfterFailure after, TBXMessage& message, ACE_Message_Block* block,
                     SendThread& thread, size_t frameBytes);
  // The connection lacked a descriptor: the message is tried again after
  // kShortOfDescriptorsPause, its hop untouched.
  Turn waitForDescriptors(TBXMessage& message, ACE_Message_Block* block, SendThread& thread);
  void trash(size_t bytes);
  // Counts how long the message of a block just taken waited in its queue.
  void noteWait(TBX_ACE_Message_Block& block, const TBXMessage& message);
  TBXConnectionRef connect(const TBXIPv4& peer);
  // The queue a normal thread reads next, by the system-in-a-row rule.
  TBXMessageQueue& chooseQueue();
  // What a thread does from its first turn to its last.
  void serve(SendThread& thread);
  // Starts a surge thread when the backlog calls for one (see kSurgeThreads).
  // A send thread calls it as it takes a block and joins the surge threads
  // that have ended; the arrival of a block calls it too, since every thread
  // may be held in a handshake, but never waits there: it may run on a
  // reactor thread.
  enum class Caller { sender, arrival };
  void considerSurge(Caller caller);
  // An idle surge thread's leave; false once the task stops, when the
  // thread ends at its next turn instead.
  bool retireSurge();
  // Joins the surge threads that have ended (all of them with `all`, after
  // waiting for them).
  void joinSurge(bool all);
  struct Surge;
  // Moves the surge threads that have ended (all with `all`) to `out`.
  void takeEndedSurgesLocked(std::list<Surge>& out, bool all);

  // Told of every block put into the system or the normal queue (and, as
  // `systemTaken_`, of every system block taken). One block wakes one
  // waiting thread, and none when nobody waits: waking every send thread
  // for each block cost more than the sending.
  class Arrivals : public ACE_Notification_Strategy {
   public:
    // `onArrival` runs after each notice, outside every lock of the queue.
    explicit Arrivals(std::function<void()> onArrival = nullptr)
        : ACE_Notification_Strategy(nullptr, 0), onArrival_(std::move(onArrival)) {}
    int notify() override;
    int notify(ACE_Event_Handler*, ACE_Reactor_Mask) override { return notify(); }
    uint64_t sequence();
    // Waits until the sequence differs from `seen` or the deadline passes;
    // false at the deadline.
    bool waitPast(uint64_t seen, const ACE_Time_Value& deadline);

   private:
    const std::function<void()> onArrival_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t sequence_ = 0;
    unsigned waiters_ = 0;  // under lock_
  };

  TBXAceHelper& aceHelper;
  // Before the cache: its connections hold no reference to it, but the
  // connector that fills it does.
  TBXTLSSessions tlsSessions_;
  // This node's claim on the process's descriptors, which caps the cache.
  TBXDescriptorBudget::Share descriptors_;
  TBXConnectionCache connectionCache;
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> plainBytesSent{0};
  std::atomic<uint64_t> bytesTrashed{0};
  std::atomic<uint64_t> nbrMessagesSent{0};
  std::atomic<uint64_t> nbrMessagesTrashed{0};
  std::atomic<uint64_t> nbrMessagesSentToProxied{0};
  std::atomic<uint64_t> connectionsOpened_{0};
  std::atomic<uint64_t> connectsFailed_{0};
  std::atomic<uint64_t> connectsShort_{0};
  std::atomic<uint64_t> connectsMetSlowPeer_{0};
  std::atomic<uint64_t> connectsUnanswered_{0};
  std::atomic<uint64_t> framesPerCommand_[kCountedCommands] = {};
  std::atomic<int64_t> longestWait_[kCountedCommands] = {};
  std::atomic<uint64_t> bzip2Runs_{0};
  std::atomic<long> nbrThreads{0};
  std::atomic<long> threadsStarted{0};
  std::atomic<uint32_t> nbrSystemInARow{0};
  const uint32_t& compressionLevel;
  const uint32_t nSendThreads;
  const uint32_t nPingThreads;
  const uint32_t nSurgeThreads;
  std::atomic<float> speedLimit{0.0f};
  TBXMessageQueue systemQueue_;
  TBXMessageQueue pingQueue_;
  struct Surge {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex surgeLock_;
  std::list<Surge> surges_;  // under surgeLock_
  std::chrono::steady_clock::time_point lastSurge_;  // under surgeLock_
  bool stopping_ = false;                            // under surgeLock_
  std::atomic<bool> surgeStop_{false};
  std::atomic<unsigned> surgeRunning_{0};
  std::atomic<uint64_t> surgesStarted_{0};
  Arrivals arrivals_{[this] { considerSurge(Caller::arrival); }};
  Arrivals systemTaken_;
  TokenBucket uploadBucket;
};
