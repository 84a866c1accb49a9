// The descriptors of this process, shared by the nodes it runs. A node alone
// in its process may keep as many connections as it is configured for; a
// thousand nodes in one process (tests, benchmarks, a local overlay) would
// together run out of descriptors, and a connect or accept that fails for
// want of one looks to the peer like a node that stopped answering.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "descriptorbudget.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

// One account of them: the descriptors held beside connections (the
// process's own files, libraries and inherited ones, each node's listening
// socket, event loop and lock), connections (outgoing ones within a cap,
// accepted ones as each node's caps let them), and a few kept free for the
// files the nodes open while they run (a store being saved, a certificate
// read). The system hands out the lowest free number, so a connection is
// made only while that number lies below the top few: whatever the
// connections do, those files find one there.
class TBXDescriptorBudget {
 public:
  // The number the process's next descriptor would get: the lowest free.
  using Probe = std::function<size_t()>;

  // The least the process and each node are counted for beside their
  // connections, whatever the probe finds: what the process's libraries and
  // each node's files may open later.
  static constexpr size_t kProcessReserve = 256;
  static constexpr size_t kPerNode = 6;
  // Kept free at all times for files opened while the nodes run: a few for
  // the process, one more a node, and at most an eighth of the limit.
  static constexpr size_t kFilesReserve = 8;
  static constexpr size_t kFilesPerNode = 1;

  // `limit`: the descriptors the process may hold; 0 for its soft limit of
  // open files as it is whenever asked. `probe`: where the process's next
  // descriptor would go; without one, only connections are counted, from 0.
  explicit TBXDescriptorBudget(size_t limit, Probe probe = {});
  TBXDescriptorBudget(const TBXDescriptorBudget&) = delete;
  TBXDescriptorBudget& operator=(const TBXDescriptorBudget&) = delete;

  // The budget of this process, on its soft limit of open files (which the
  // program, or a test, may lower after the start), probed with a
  // descriptor opened and closed at once.
  static TBXDescriptorBudget& process();

  // Room for one outgoing connection, from taking to destruction.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : budget_(o.budget_) { o.budget_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { reset(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return budget_ != nullptr; }
    void reset();

   private:
    friend class TBXDescriptorBudget;
    explicit Slot(TBXDescriptorBudget* budget) : budget_(budget) {}
    TBXDescriptorBudget* budget_ = nullptr;
  };

  // A node's claim on the budget, from construction to destruction.
  class Share {
   public:
    explicit Share(TBXDescriptorBudget& budget);
    ~Share() { --budget_.nodes_; }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Connections the node may keep (see TBXDescriptorBudget::connectionsPerNode).
    size_t connections() const { return budget_.connectionsPerNode(); }
    // Room for a connection of this node; empty when the process has none.
    Slot take() { return budget_.take(); }

   private:
    TBXDescriptorBudget& budget_;
  };

  size_t limit() const;
  size_t nodes() const { return nodes_.load(); }
  // The descriptors kept free for files opened while the nodes run.
  size_t filesReserve() const;
  // What the process holds beside connections, as last probed (when a node
  // comes, or a connection is refused), and at least the fixed share of the
  // process and its nodes.
  size_t beside() const;
  // Outgoing connections the nodes of the process may hold open together:
  // what the descriptors held beside connections and those kept for files
  // leave over, halved, since every connection between two nodes of one
  // process holds a descriptor at either end (and a node alone has as many
  // incoming connections to pay for). At least one per node.
  size_t connections() const;
  // A node's fair part of them: what it may keep idle for later frames (at
  // least 1). Beyond it, a node uses what the others leave free.
  size_t connectionsPerNode() const;
  // Outgoing connections open now, in all.
  size_t open() const { return open_.load(); }
  // Room for an outgoing connection: within connections(), and leaving the
  // files their reserve.
  Slot take();

  // Whether one more connection may be accepted: it leaves the files their
  // reserve. Each accepted connection is then counted from its admission
  // (accepted(+1)) to its close (accepted(-1)).
  bool roomToAccept();
  void accepted(int change) { accepted_ += change; }
  size_t acceptedNow() const { return static_cast<size_t>(std::max<long>(0, accepted_.load())); }

  // Whether a socket, connect or accept failed for want of a descriptor in
  // this process or the system, which says nothing about the peer.
  static bool isShortage(int error);

 private:
  // Whether one more connection leaves the files their reserve.
  bool roomForOne();
  // Where the next descriptor would go.
  size_t next() const;
  // Notes what the process holds beside its connections, `next` being where
  // its next descriptor would go.
  void noteBeside(size_t next);

  const size_t limit_;
  const Probe probe_;
  std::atomic<size_t> nodes_{0};
  std::atomic<size_t> open_{0};
  std::atomic<long> accepted_{0};
  // Held beside connections at the last probe that noted it.
  std::atomic<size_t> beside_{0};
};
