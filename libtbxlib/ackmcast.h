// An acknowledged multicast: news about one node id spread from this node to
// the nodes of its route table, level by level from a start level, and the
// acknowledgements counted as they come back. Once every node sent to has
// acknowledged, the multicast acknowledges in turn to its parent (the node
// the news came from); where the news started (parent = this node) completion
// simply ends it. The join and the dead-node replacement both use it.
//
// Multicasts are held by shared pointers: a handler that found one keeps it
// alive even when a time-out takes it out of its registry meanwhile.
#pragma once

#include <ace/RW_Thread_Mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "objid.h"

class TBXEngine;
class TBXGenericChunk;

class TBXAckMCast {
 public:
  // Deepest route level.
  static constexpr uint32_t kLastLevel = 19;

  // id: the node the news is about; parent: the node to acknowledge to (this
  // node's id where the news starts); auth: the value every message of the
  // multicast carries.
  TBXAckMCast(TBXEngine& engine, const TBXOBJID& id, const TBXOBJID& parent,
              const TBXOBJID& auth, uint32_t startLevel, uint32_t timeoutSec);
  TBXAckMCast(const TBXAckMCast&) = delete;
  TBXAckMCast& operator=(const TBXAckMCast&) = delete;

  const TBXOBJID& getId() const { return id_; }
  const TBXOBJID& getParent() const { return parent_; }
  const TBXOBJID& getAuth() const { return auth_; }
  uint32_t getStartLevel() const { return startLevel_; }
  long pending() const { return pending_.load(); }

  // More than the time-out has passed since the start (monotonic clock).
  bool timeout() const;
  bool sent(const TBXOBJID& id) const;
  bool acked(const TBXOBJID& id) const;
  std::vector<TBXOBJID> getSent() const;

  // Sends `command` to every node of the route table from the start level
  // down, each once, at the first level it appears in; the walk stops after
  // a level that offers nobody new. Each message carries a hello chunk (rank
  // start level + 1, emitter id, the id's stored address) and the auth value,
  // travels point to point and is valid timeoutSec. needValidNode: nothing is
  // sent unless the store holds the id as a valid node (the join relies on
  // it; a dead node is no longer valid, so the dead-node news goes anyway,
  // with address 0:0 when the store has none). most: when not 0, only that
  // many of those nodes, drawn at random. True when nothing was sent.
  bool performMCast(uint32_t command, uint32_t timeoutSec, bool needValidNode, size_t most = 0);

  // One acknowledgement from `from`; when none is pending any more and the
  // parent is another node, acknowledges upward with `command`, adding
  // `extra` when given. Acknowledgements from nodes never asked, or
  // a second one from the same node, are logged and refused (false). True
  // when nothing is pending.
  bool ack(const TBXOBJID& from, uint32_t command,
           std::unique_ptr<TBXGenericChunk> extra = nullptr);

 private:
  TBXEngine& engine_;
  mutable ACE_RW_Thread_Mutex lock_;  // guards the two lists
  const uint32_t startLevel_;
  std::atomic<long> pending_{0};
  std::atomic<uint32_t> timeoutSec_;
  std::atomic<int64_t> startMicros_;
  const TBXOBJID id_;
  const TBXOBJID parent_;
  const TBXOBJID auth_;
  std::vector<TBXOBJID> ackedList_;
  std::vector<TBXOBJID> sentList_;
};

using TBXAckMCastPtr = std::shared_ptr<TBXAckMCast>;

// Running multicasts of one kind, by the id they are about. Iteration order
// is the ids' order, so "the first entry" is the smallest id.
class TBXMCastRegistry {
 public:
  // Takes m unless a multicast for id runs already (m is then dropped).
  bool add(const TBXOBJID& id, TBXAckMCastPtr m);
  TBXAckMCastPtr find(const TBXOBJID& id) const;
  // Logged; false when none was registered.
  bool remove(const TBXOBJID& id);
  // The first entry, when it has timed out: taken out and returned.
  TBXAckMCastPtr takeFirstTimedOut();
  size_t size() const;
  // The ids with a running multicast, in order.
  std::vector<TBXOBJID> ids() const;
  void clear();

 private:
  mutable ACE_RW_Thread_Mutex lock_;
  std::map<TBXOBJID, TBXAckMCastPtr> entries_;
};
