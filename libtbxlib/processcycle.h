// The node's maintenance cycle, apart from any thread: registration, the join
// retry, the BIDIR switch, the store scan (expiry, pings, rejoin requests,
// republication, the object blacklist), dropped and failed hops, relay
// upkeep, LAN discovery, protocol time-outs, persisting the store and the
// certified configuration. It works only through the engine and the hooks it
// is given, so the process task's thread runs it in production and the
// simulator runs it on its virtual clock, each waiting the pause runCycle
// answers.
//
// Every delay counts on the engine clock's monotonic time from start().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dirobject.h"
#include "lostcontacts.h"
#include "objid.h"

class TBXBaseDirectoryObject;
class TBXEngine;
class TBXObjectStore;
class TBXSystemService;

class TBXProcessCycle {
 public:
  // Objects one scan republishes at most; cycles between two scans once the
  // router is filled (the scan runs when the count read exceeds this).
  static constexpr size_t kMaxRepublishBatch = 200;
  static constexpr uint32_t kCyclesBetweenScans = 2;
  // Lost contacts put back into the store per scan at most.
  static constexpr size_t kLostContactProbesPerScan = 2;

  // The node's work outside the engine; an empty hook does nothing (and a
  // registration or certified fetch without a hook fails).
  struct Hooks {
    // One registration attempt; true when a node list was taken.
    std::function<bool(bool firewalled)> registerNode;
    // The LAN discovery step (empty: discovery off).
    std::function<void()> lanStep;
    // The certified fetches, each repeated until it answers true once.
    std::function<bool()> fetchTeleconf;
    std::function<bool()> fetchBlacklists;
    // The ids of objects this node refuses to keep or republish.
    std::function<std::set<TBXOBJID>()> objectBlacklist;
    // False once the node stops: the scan's walk ends.
    std::function<bool()> running;
  };

  struct Setup {
    TBXEngine* engine = nullptr;
    // The handlers of the overlay's own service, built on the engine.
    TBXSystemService* system = nullptr;
    // The node's BIDIR mode, written by the cycle.
    std::atomic<bool>* bidirMode = nullptr;
    // Connections accepted since the start (never decreases).
    const std::atomic<long>* incomingConnections = nullptr;
    // The private data directory; empty: the store is never persisted.
    std::wstring dataDir;
    // Whether the node has registration servers to register with. A node
    // without any counts as registered for the joined-alone rule: nothing
    // could ever register it, and the first node of an overlay set up by
    // hand would never declare itself ready, nor let anyone join through it.
    bool registrationServers = true;
    Hooks hooks;
  };

  explicit TBXProcessCycle(Setup setup);
  TBXProcessCycle(const TBXProcessCycle&) = delete;
  TBXProcessCycle& operator=(const TBXProcessCycle&) = delete;

  // The store has been loaded: every delay since start counts from now.
  void start();
  // One cycle, now; the seconds to wait before the next.
  uint32_t runCycle();

  // The store maintenance scan alone; the number of objects republished.
  size_t scanStore();
  // Persists the store when it changed since the last persist and the
  // persist period has passed (force: whatever the period, as at shutdown).
  // True when written.
  bool persistIfDue(bool force = false);

  // What the store scan does with one object (not a node object) about the
  // object blacklist, after its expiry rule. Blacklisted objects go in two
  // scans: the first marks one invalid, the next removes it; one marked for
  // forced republication loses the mark instead and is never sent. The
  // answer tells the scan whether it is done with the object (true) or goes
  // on with its other rules (false: the object is not blacklisted).
  static bool objectBlacklistStep(TBXObjectStore& store, TBXDirectoryObjectPtr& object,
                                  const std::set<TBXOBJID>& blacklist);

  bool registered() const { return registered_.load(); }
  // Nodes whose node objects expired after they had answered, and that the
  // scans probe now and then until they answer again or are forgotten.
  const TBXLostContacts& lostContacts() const { return lostContacts_; }
  uint64_t cycles() const { return cycles_.load(); }

 private:
  int64_t nowSeconds() const;
  int64_t sinceStart() const { return nowSeconds() - startTime_; }
  long incoming() const { return incoming_ ? incoming_->load() : 0; }
  bool bidir() const { return bidirMode_ && bidirMode_->load(); }
  void registrationStep();
  void bidirSwitch();
  void probeLostContacts();

  TBXEngine& engine_;
  TBXSystemService& system_;
  std::atomic<bool>* bidirMode_;
  const std::atomic<long>* incoming_;
  const std::wstring dataDir_;
  const bool registrationServers_;
  const Hooks hooks_;

  // State of the cycle, on one thread at a time.
  int64_t startTime_ = 0;
  // Cycles run since the last store scan, once the router is filled.
  uint32_t cyclesSinceScan_ = 0;
  int64_t lastOOBAttempt_ = 0;
  bool oobAttempted_ = false;
  std::atomic<bool> registered_{false};
  int64_t lastPersistTime_ = 0;
  bool persistedOnce_ = false;
  uint32_t lastPersistedChangeCount_ = 0;
  bool teleconfDone_ = false;
  bool blacklistsDone_ = false;
  std::atomic<uint64_t> cycles_{0};
  TBXLostContacts lostContacts_;
};
