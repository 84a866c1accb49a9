#include "processcycle.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <chrono>

#include "dirobject.h"
#include "engine.h"
#include "join.h"
#include "liveness.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "router.h"
#include "systemservice.h"
#include "timings.h"

namespace {

// The scan republishes deferred: the object only notes its publish time, and
// the batch goes out through the engine afterwards. A publisher is still
// needed by the object's interface.
class EnginePublisher : public TBXObjectPublisher {
 public:
  explicit EnginePublisher(TBXEngine& engine) : engine_(engine) {}
  bool publishObject(TBXBaseDirectoryObject* object, bool local, const TBXOBJID& target) override {
    return engine_.publishObject(object, local, target);
  }

 private:
  TBXEngine& engine_;
};

// Whether a copy this node holds should go to its replica ids again because
// one of them may have a new claimant. The copies that matter are those of
// the replica roots, often the only ones left once an object's origin is
// gone: when the roots leave one after another faster than their periodic
// republishing (two thirds of the aging), the nodes that take the replica ids
// over would never get a copy. A claimant that changes shows here as a
// changed next hop towards a replica id: a newcomer taking the id (or the way
// to it) over from this node or from another root, or a root that left or
// died and was dropped from the routes. Only a copy this node serves, or
// served at the last scan, is concerned: the copies left on publish paths
// stay quiet.
bool replicaClaimantsMoved(TBXStandardRouter& router, const TBXOBJID& self,
                           TBXDirectoryObjectPtr& object) {
  TBXBaseDirectoryObject::ReplicaHops hops;
  object.lock();
  const bool originOnly = (object->getFlags() & DOFLAG_ORIGIN_REPUBLISH) != 0;
  // An expired copy counts: a node that serves every replica id of an object
  // alone gets no republish from anyone, and keeps serving its expired copy.
  const bool held =
      object->isPublishable() && object->isValid() && !(originOnly && !object->isLocal(self));
  for (uint32_t i = 0; i < hops.size(); ++i) hops[i] = object->getObjId(i);
  object.unlock();
  if (!held) return false;
  // The router is asked with no object lock held.
  for (TBXOBJID& id : hops) id = router.getNextHop(id);
  object.lock();
  const auto before = object->swapReplicaHops(hops);
  object.unlock();
  const TBXOBJID local = router.getLocal();
  auto serves = [&local](const TBXBaseDirectoryObject::ReplicaHops& h) {
    return std::find(h.begin(), h.end(), local) != h.end();
  };
  return before && *before != hops && (serves(*before) || serves(hops));
}

}  // namespace

TBXProcessCycle::TBXProcessCycle(Setup setup)
    : engine_(*setup.engine),
      system_(*setup.system),
      bidirMode_(setup.bidirMode),
      incoming_(setup.incomingConnections),
      dataDir_(std::move(setup.dataDir)),
      registrationServers_(setup.registrationServers),
      hooks_(std::move(setup.hooks)) {}

int64_t TBXProcessCycle::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             engine_.scheduler().clock().monotonic().time_since_epoch())
      .count();
}

void TBXProcessCycle::start() { startTime_ = nowSeconds(); }

void TBXProcessCycle::registrationStep() {
  const TBXTimings& timings = engine_.timings();
  if (registered_ ||
      (oobAttempted_ && nowSeconds() - lastOOBAttempt_ <= int64_t(timings.registrationIntervalSeconds))) {
    return;
  }
  const bool firewalled = sinceStart() > int64_t(timings.aloneAfterSeconds) && incoming() == 0;
  registered_ = hooks_.registerNode && hooks_.registerNode(firewalled);
  oobAttempted_ = true;
  lastOOBAttempt_ = nowSeconds();
}

void TBXProcessCycle::bidirSwitch() {
  if (!bidirMode_) return;
  if (bidirMode_->load()) {
    if (incoming() != 0) {
      ACE_DEBUG((LM_NOTICE,
                 ACE_TEXT("Incoming connection in BIDIR mode, REVERTING BACK TO DIRECT LINK MODE !!!\n")));
      bidirMode_->store(false);
    }
  } else if (sinceStart() > int64_t(engine_.timings().bidirSwitchAfterSeconds) && incoming() == 0) {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("SWITCHING TO BIDIR MODE, operations will be less than optimal, "
                                   "check your NAT configuration !!!\n")));
    bidirMode_->store(true);
  }
}

uint32_t TBXProcessCycle::runCycle() {
  TBXStandardRouter& router = engine_.router();
  TBXObjectStore& store = engine_.store();
  const TBXTimings& timings = engine_.timings();

  registrationStep();
  if (!router.initComplete()) system_.join().joinStep();
  system_.join().announceStep();
  if (router.initComplete() && store.getNbrNodes() == 0) registered_ = false;
  if (!router.initComplete() && incoming() == 0) registered_ = false;
  bidirSwitch();
  // Counting the valid nodes walks the whole store: only when it can matter.
  if (!registered_ && router.initComplete() && store.getNbrValidNodes() > 1) registered_ = true;

  bool scanNow = true;
  if (router.initComplete()) scanNow = cyclesSinceScan_++ > kCyclesBetweenScans;
  if (scanNow) {
    cyclesSinceScan_ = 0;
    scanStore();
  }

  for (TBXOBJID id = router.getNewlyDropped(); !id.isNull(); id = router.getNewlyDropped()) {
    system_.liveness().sendBackPointerRelease(id);
  }
  // A failed hop is pinged until it answers (or sends anything), and
  // replaced only when it stays silent.
  for (TBXOBJID id = engine_.getToReplace(); !id.isNull(); id = engine_.getToReplace()) {
    engine_.suspectHop(id);
  }
  for (const TBXOBJID& id : engine_.takeSilentSuspects()) system_.runFindReplacer(id);
  if (bidir()) system_.liveness().relayStep();
  if (hooks_.lanStep) hooks_.lanStep();
  system_.handleTimeouts();
  persistIfDue();

  if (!teleconfDone_ && router.initComplete() && hooks_.fetchTeleconf) {
    teleconfDone_ = hooks_.fetchTeleconf();
  }
  if (!blacklistsDone_ && router.initComplete() && hooks_.fetchBlacklists) {
    blacklistsDone_ = hooks_.fetchBlacklists();
  }

  // Registered (or with nowhere to register) and reached by others, but no
  // join ever completed: this node is the first of its overlay.
  if (!router.initComplete() && sinceStart() > int64_t(timings.aloneAfterSeconds) &&
      (registered_ || !registrationServers_) && incoming() != 0) {
    engine_.setJoined();
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEProcessTask: We are alone, set to ready.\n")));
  }
  ++cycles_;
  return router.initComplete() ? timings.processCycleSeconds : timings.processCycleBeforeJoinSeconds;
}

bool TBXProcessCycle::objectBlacklistStep(TBXObjectStore& store, TBXDirectoryObjectPtr& object,
                                          const std::set<TBXOBJID>& blacklist) {
  const TBXOBJID id = object->getObjId(0);
  if (blacklist.count(id) == 0) return false;
  object.lock();
  if (object->getRepublish() && object->isPublishable()) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: %C obj blacklisted !!!!\n"), id.toString().c_str()));
    object->setRepublish(false);
    object.unlock();
    return true;
  }
  const bool valid = object->isValid();
  if (valid) object->setValid(false);
  object.unlock();
  // Not under the object's lock: the store takes its own.
  if (!valid) store.remove(id);
  return true;
}

size_t TBXProcessCycle::scanStore() {
  TBXStandardRouter& router = engine_.router();
  TBXObjectStore& store = engine_.store();
  const TBXOBJID self = engine_.id();
  const TBXOBJID local = router.getLocal();
  // One copy per scan: a new list arriving meanwhile applies from the next.
  const std::set<TBXOBJID> blacklist =
      hooks_.objectBlacklist ? hooks_.objectBlacklist() : std::set<TBXOBJID>{};
  EnginePublisher publisher(engine_);

  // Before the snapshot: a contact put back is pinged by this very scan.
  probeLostContacts();
  std::vector<TBXDirectoryObjectPtr> snapshot = store.snapshot();
  std::vector<TBXBaseDirectoryObject*> batch;
  for (TBXDirectoryObjectPtr& object : snapshot) {
    if (hooks_.running && !hooks_.running()) break;
    object.lock();
    const TBXOBJID id = object->getObjId(0);
    object.unlock();
    if (id == local) continue;

    if (auto* node = tbxAsNodeObject(object)) {
      object.lock();
      const bool expired = node->isExpired();
      // Only a node known alive is asked to rejoin: one that stopped answering
      // would be asked at every scan until it expires, and each request is a
      // HELLO of this node and a join multicast through its prefix.
      const bool alive = node->isValid();
      const bool ping = !expired && node->okToPing();
      // A node that once answered is worth looking for again after a cut;
      // a relayed one has no address of its own.
      const bool answeredOnce = (node->getValidatedOnceWithBidirPINGPONG() || node->getAuthReceived()) &&
                                !node->isRelayed();
      const TBXIPv4 address = node->getIpInfos();
      object.unlock();
      const bool cameBack = alive && lostContacts_.holds(id);
      if (alive) lostContacts_.forget(id);
      if (expired) {
        if (answeredOnce) lostContacts_.remember(id, address, nowSeconds());
        system_.liveness().removeFromBackpointers(id);
        store.remove(id);
        router.markHopAsFailed(id, true);
        continue;
      }
      if (ping) system_.liveness().sendPing(id);
      if (alive && router.initComplete() && router.willFillHole(id)) {
        // A node that routes through this one is taken at once. The rejoin
        // alone sends this node's HELLO to this node's root, whose answer
        // need not name it: the hole, and the ids this node then takes for
        // its own, would stay. It still goes, for what the root teaches.
        system_.liveness().takeBackPointerIfHole(id);
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: A node is UP but not in router =>asked to rejoin\n")));
        // A node lost in a cut answers again: its side of the overlay is to
        // be learned now, whatever the pace of rejoin requests.
        if (cameBack) system_.join().rejoinNow();
        system_.join().sendRejoin(id);
      }
      continue;
    }
    if (!router.initComplete()) continue;

    if (replicaClaimantsMoved(router, self, object)) {
      object.lock();
      object->setRepublish(true);
      object.unlock();
    }
    object.lock();
    const bool forced = object->getRepublish() && object->isPublishable();
    object.unlock();
    if (forced) {
      if (objectBlacklistStep(store, object, blacklist)) continue;
      if (batch.size() >= kMaxRepublishBatch) continue;  // a later scan takes it
      object.lock();
      if (object->republishIfNeeded(publisher, true, true)) batch.push_back(object.get());
      object->setRepublish(false);
      object.unlock();
      continue;
    }

    object.lock();
    const bool expired = object->isExpired();
    const bool ours = object->isLocal(self);
    const bool expireAtTarget = (object->getFlags() & DOFLAG_EXPIRE_AT_TARGET) != 0;
    const bool valid = object->isValid();
    object.unlock();
    if (expired && !ours && (expireAtTarget || !router.areWeTarget(id, TBXOBJID()))) {
      store.remove(id);
      continue;
    }
    if (!valid) {
      store.remove(id);
      continue;
    }
    if (objectBlacklistStep(store, object, blacklist)) continue;
    object.lock();
    const bool publishable = object->isPublishable();
    const bool originOnly = (object->getFlags() & DOFLAG_ORIGIN_REPUBLISH) != 0;
    if (publishable && !(originOnly && !ours) && batch.size() < kMaxRepublishBatch &&
        object->republishIfNeeded(publisher, false, true)) {
      batch.push_back(object.get());
    }
    object.unlock();
  }
  engine_.batchPublishObjects(batch, false);
  return batch.size();
}

void TBXProcessCycle::probeLostContacts() {
  TBXObjectStore& store = engine_.store();
  for (const TBXLostContacts::Contact& contact :
       lostContacts_.takeDue(nowSeconds(), kLostContactProbesPerScan)) {
    // Known again meanwhile (a route chunk, a node text, the LAN): the store
    // scan looks after it as after any other.
    if (store.isPresent(contact.id)) continue;
    // Not valid: the scan pings it, and it expires again unanswered.
    store.addNode(contact.id, contact.address, false, false);
  }
}

bool TBXProcessCycle::persistIfDue(bool force) {
  if (dataDir_.empty()) return false;
  const uint32_t changes = engine_.store().getChangeCounter();
  if (changes == lastPersistedChangeCount_) return false;
  if (!force && persistedOnce_ &&
      nowSeconds() - lastPersistTime_ <= int64_t(engine_.timings().persistIntervalSeconds)) {
    return false;
  }
  // The store writes a temporary beside the file and renames it over the
  // file once whole and on disk: a crash leaves one of the two whole.
  if (!engine_.store().persist(dataDir_ + L"/datastore.bin")) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEProcessTask: the datastore could not be written.\n")));
    return false;
  }
  lastPersistedChangeCount_ = changes;
  lastPersistTime_ = nowSeconds();
  persistedOnce_ = true;
  return true;
}
