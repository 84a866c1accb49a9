// The descriptors of this process, shared by the nodes it runs. A node alone
// in its process may keep as many connections as it is configured for; a
// thousand nodes in one process (tests, benchmarks, a local overlay) would
// together run out of descriptors, and a connect or accept that fails for
// want of one looks to the peer like a node that stopped answering.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "descriptorbudget.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <atomic>
#include <cstddef>

class TBXDescriptorBudget {
 public:
  // Kept for the process's own files, logs and libraries.
  static constexpr size_t kProcessReserve = 256;
  // Held by every node whatever its connections: its listening socket, its
  // reactor's event and wake-up descriptors, its lock file, a store file
  // being written.
  static constexpr size_t kPerNode = 6;

  // `limit`: the descriptors the process may hold; 0 for its soft limit of
  // open files as it is whenever asked.
  explicit TBXDescriptorBudget(size_t limit) : limit_(limit) {}
  TBXDescriptorBudget(const TBXDescriptorBudget&) = delete;
  TBXDescriptorBudget& operator=(const TBXDescriptorBudget&) = delete;

  // The budget of this process, on its soft limit of open files (which the
  // program, or a test, may lower after the start).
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
    explicit Share(TBXDescriptorBudget& budget) : budget_(budget) { ++budget_.nodes_; }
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
  // Outgoing connections the nodes of the process may hold open together:
  // what their fixed descriptors leave over, halved, since every connection
  // between two nodes of one process holds a descriptor at either end (and a
  // node alone has as many incoming connections to pay for). At least one
  // per node.
  size_t connections() const;
  // A node's fair part of them: what it may keep idle for later frames (at
  // least 1). Beyond it, a node uses what the others leave free.
  size_t connectionsPerNode() const;
  // Outgoing connections open now, in all.
  size_t open() const { return open_.load(); }
  Slot take();

  // Whether a socket, connect or accept failed for want of a descriptor in
  // this process or the system, which says nothing about the peer.
  static bool isShortage(int error);

  // The top descriptor numbers under the limit, which connections (accepted
  // or outgoing) never hold: the system hands out the lowest free number, so
  // however many peers connect, the node's own files (datastore, state and
  // block files, certificates, the log) find a descriptor among these. As
  // many as the process and its nodes keep beside their connections
  // (kProcessReserve, and kPerNode a node), at most a quarter of the limit,
  // so that a low limit still leaves connections the most of it.
  static size_t reserve(size_t limit, size_t nodes);
  // Whether a connection may hold descriptor `fd`: it lies under the
  // reserve.
  bool belowReserve(int fd) const;
  // Whether the next descriptor the process opens would: false when every
  // number under the reserve is taken. `held` is any descriptor the caller
  // holds, duplicated for the look.
  bool roomBelowReserve(int held) const;

 private:
  const size_t limit_;
  std::atomic<size_t> nodes_{0};
  std::atomic<size_t> open_{0};
};
