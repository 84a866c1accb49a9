/*
 * Runs the metadata search service. A search first scans this node's objects and gives the results
 * to the listener; a network search is then sent towards a random overlay target. Other nodes scan
 * their own objects and route matches back as a results message. queries maps each open search to
 * its listener and deadline, and seenQueries holds ids already scanned here, both under lock. A
 * timer resends open network searches, cancels expired ones, prunes seenQueries and now and then
 * purges the info cache; scans read a snapshot of the object store that is rebuilt only when its
 * change counter moves.
 */
#include "MetaSearch/metasearch.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "MetaSearch/msinfoextracter.h"
#include "MetaSearch/msquerychunk.h"
#include "MetaSearch/msresultschunk.h"
#include "MetaSearch/msresultslistener.h"
#include "MetaSearch/mstags.h"
#include "logger.h"
#include "message.h"
#include "objectstore.h"
#include "tamberixnode.h"

namespace {

const char* const kQueryChunk = "TBXMetaSearchQueryChunk";
const char* const kResultsChunk = "TBXMetaSearchResultsChunk";

// Shared by every service of the process: it spaces out the cache purges.
std::atomic<uint32_t> tickCounter{0};

using ResultsChunkPtr = std::unique_ptr<TBXMetaSearchResultsChunk>;

ResultsChunkPtr newResultsChunk() {
  // The factory's base pointer is cast to the results chunk type and owned by the unique_ptr from
  // here on.
  return ResultsChunkPtr(static_cast<TBXMetaSearchResultsChunk*>(TBXMetaSearchResultsChunk::pomCreateObject()));
}

// Scans run at low priority; a thread that may raise itself again goes back
// to where it was, so a client or service thread is not slowed for good.
class LowPriorityScope {
 public:
  LowPriorityScope() { TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_LOW); }
  ~LowPriorityScope() { TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_NORMAL); }
  LowPriorityScope(const LowPriorityScope&) = delete;
  LowPriorityScope& operator=(const LowPriorityScope&) = delete;
};

}  // namespace

TBXMetaSearchService::TBXMetaSearchService(TamberixNode& node, uint32_t maxResultsPerNode)
    : TBXServiceHandler(kServiceName, node), maxResultsPerNode(maxResultsPerNode) {
  node.registerHandler(this);
}

TBXMetaSearchService::~TBXMetaSearchService() {
  // Every listener is finished before the maps are cleared, so no search is left waiting.
  finish();
  std::unique_lock<std::shared_mutex> guard(lock);
  objectSnapshot.clear();
  seenQueries.clear();
}

bool TBXMetaSearchService::init() {
  getNode().setTimer(this, kTimerSeconds, nullptr);
  return true;
}

int64_t TBXMetaSearchService::now() const { return getNode().getClock().now(); }

std::wstring TBXMetaSearchService::getTagFromMetadataString(const std::wstring& tag,
                                                            const std::wstring& metadata) {
  return tbxGetTagFromMetadataString(tag, metadata);
}

bool TBXMetaSearchService::search(const TBXMSQuery& query, TBXMSResultsListener* listener,
                                  uint32_t durationSeconds, bool localSelect, bool network) {
  // After finish() no new search starts; a null listener would have nowhere to put results.
  if (!listener || finishing) return false;
  auto own = std::make_shared<const TBXMSQuery>(query);
  const TBXOBJID id = own->getId();
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    const int64_t t = now();
    // A second search with the same query id is refused, and the first keeps its listener.
    if (!queries.try_emplace(id, TBXMSHelper{listener, durationSeconds, t, network, own}).second) {
      return false;
    }
    // Our own query must not be scanned again when the overlay routes it
    // back through this node.
    seenQueries[id] = t;
  }
  ResultsChunkPtr chunk = newResultsChunk();
  // The local scan names this node as requester and lifts the per-node result cap only for a
  // local-only search.
  performSearch(chunk.get(), getNode().getNodeId(), *own, localSelect, !network);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMetaSearchService: Added %u local results.\n"), chunk->nbrItems()));
  bool delivered = false;
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    if (queries.find(id) == queries.end()) return false;  // cancelled during the scan
    delivered = chunk->dumpToListener(listener);
  }
  // A network search stays open for answers until its deadline. A local one, or one whose listener
  // refused the results, is cancelled at once, which also finishes its listener.
  if (delivered && network) return sendSearch(*own);
  cancel(id);
  return true;
}

void TBXMetaSearchService::cancel(const TBXOBJID& queryId) {
  // After finish() every listener is already finished and queries is empty.
  if (finishing) return;
  TBXMSResultsListener* listener = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    auto it = queries.find(queryId);
    if (it == queries.end()) return;
    // The listener is finished outside the lock, so a listener that calls back into the service
    // cannot block on the non-recursive mutex.
    listener = it->second.listener;
    queries.erase(it);
  }
  // Under the listener's delivery lock; it refuses every later delivery.
  listener->finish();
}

bool TBXMetaSearchService::finish() {
  finishing = true;
  std::vector<TBXMSResultsListener*> listeners;
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    for (auto& [id, helper] : queries) listeners.push_back(helper.listener);
    queries.clear();
  }
  for (TBXMSResultsListener* listener : listeners) listener->finish();
  return true;
}

bool TBXMetaSearchService::sendSearch(const TBXMSQuery& query) {
  TamberixNode& node = getNode();
  auto message = std::make_unique<TBXMessage>(node.getClock());
  message->setDefaults();
  message->setServiceName(kServiceName);
  message->setCommand(MS_CMD_QUERY);
  TBXOBJID target;
  // Draws up to kTargetDraws random ids to find one this node is not the target of; if every draw
  // hits this node, the last one is used anyway.
  for (uint32_t draw = 0; draw < kTargetDraws; ++draw) {
    target = TamberixNode::getRandomId();
    if (!node.areWeTarget(target)) break;
  }
  message->setTarget(target);
  auto chunk = std::unique_ptr<TBXMetaSearchQueryChunk>(
      static_cast<TBXMetaSearchQueryChunk*>(TBXMetaSearchQueryChunk::pomCreateObject()));
  chunk->getFrom(query);
  message->addChunk(std::move(chunk));
  return node.send(message.release(), false, 0);
}

bool TBXMetaSearchService::handleMessage(TBXMessage& message, bool& isTarget) {
  switch (message.getCommand()) {
    case MS_CMD_QUERY:
      return handleQuery(message, isTarget);
    case MS_CMD_RESULTS:
      return handleResults(message, isTarget);
    default:
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXMetaSearchService: Unknown command (%u).\n"),
                 message.getCommand()));
      return true;
  }
}

bool TBXMetaSearchService::handleQuery(TBXMessage& message, bool& isTarget) {
  auto* queryChunk = dynamic_cast<TBXMetaSearchQueryChunk*>(message.getChunk(kQueryChunk));
  if (!queryChunk) {
    // A query message without a query chunk is stopped at this node by claiming to be its target.
    isTarget = true;
    return true;
  }
  const TBXOBJID queryId = queryChunk->getId();
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    // A copy already handled here goes on as it came.
    if (!seenQueries.try_emplace(queryId, now()).second) return true;
  }
  auto* results = dynamic_cast<TBXMetaSearchResultsChunk*>(message.getChunk(kResultsChunk));
  // The first node with matches adds the results chunk, and later nodes on the route append to
  // that same chunk.
  if (!results) {
    ResultsChunkPtr fresh = newResultsChunk();
    results = fresh.get();
    // If the message will not take the chunk, the query goes on unanswered from this node.
    if (!message.addChunk(std::move(fresh))) return true;
  }
  results->setId(queryId);
  TBXMSQuery query;
  queryChunk->saveTo(query);
  ++nbrRequests;
  // Objects local to the sender are left out, and the per-node result cap applies.
  performSearch(results, message.getSender(), query, false, false);
  if (results->nbrItems() > 0) {
    message.setCommand(MS_CMD_RESULTS);
    // With matches, the message turns into a results message headed back to its sender, and
    // isTarget false keeps it moving.
    message.backToSender(getNode().getNodeId());
    isTarget = false;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMetaSearchService: Sent back %u results.\n"), results->nbrItems()));
  }
  return true;
}

bool TBXMetaSearchService::handleResults(TBXMessage& message, bool isTarget) {
  // Results count only at the node that is their target; in transit they pass through untouched.
  if (!isTarget) return true;
  auto* results = dynamic_cast<TBXMetaSearchResultsChunk*>(message.getChunk(kResultsChunk));
  if (!results) return true;
  const TBXOBJID queryId = results->getId();
  bool delivered = true;
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    auto it = queries.find(queryId);
    if (it == queries.end()) return true;  // the search is over: late results are dropped
    delivered = results->dumpToListener(it->second.listener);
  }
  if (!delivered) cancel(queryId);
  return true;
}

bool TBXMetaSearchService::handleTimer(void*) {
  std::vector<std::shared_ptr<const TBXMSQuery>> resend;
  std::vector<TBXOBJID> over;
  const int64_t t = now();
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    for (const auto& [id, helper] : queries) {
      // A search is open while start plus duration is at least now: one started at t=100 with 30
      // is resent at t=130 and cancelled from t=131.
      if (helper.startTime + static_cast<int64_t>(helper.durationSeconds) >= t) {
        // A local-only search never goes into the overlay.
        if (helper.network) resend.push_back(helper.query);
      } else {
        over.push_back(id);
      }
    }
  }
  // The counter is process-wide, so the purge runs once per kPurgeTicks timer ticks of all
  // services together, and only when the cache holds more than kPurgeAbove entries.
  if (++tickCounter >= kPurgeTicks) {
    tickCounter = 0;
    if (infoCache.size() > kPurgeAbove) {
      const size_t left = infoCache.purge();
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMetaSearchService: Cache purged to %u entries\n"),
                 static_cast<unsigned>(left)));
    }
  }
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    for (auto it = seenQueries.begin(); it != seenQueries.end();) {
      // Ids older than kSeenSeconds are forgotten, so a query that comes back after that is
      // scanned again.
      it = t - it->second > kSeenSeconds ? seenQueries.erase(it) : std::next(it);
    }
  }
  // Sending may wait for room in the queues: never under the lock.
  for (const auto& query : resend) sendSearch(*query);
  for (const TBXOBJID& id : over) cancel(id);
  return true;
}

std::string TBXMetaSearchService::getXMLInfoString() {
  size_t pending = 0;
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    pending = queries.size();
  }
  return "<MetaSearch.1.Info><nbrrequests>" + std::to_string(nbrRequests.load()) +
         "</nbrrequests><nbrpending>" + std::to_string(pending) +
         "</nbrpending></MetaSearch.1.Info>";
}

void TBXMetaSearchService::refreshSnapshot() {
  TBXObjectStore* store = getNode().getObjectStore();
  if (!store) return;
  const uint32_t counter = store->getChangeCounter();
  std::unique_lock<std::shared_mutex> guard(lock);
  if (counter == snapshotCounter) return;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMetaSearchService: Extract rebuild going from %u to %u\n"),
             snapshotCounter, counter));
  objectSnapshot.clear();
  objectSnapshot = store->snapshot();
  snapshotCounter = counter;
}

void TBXMetaSearchService::performSearch(TBXMetaSearchResultsChunk* chunk, const TBXOBJID& requester,
                                         const TBXMSQuery& query, bool localSelect, bool noLimit) {
  if (!chunk) return;
  refreshSnapshot();
  // Held shared for the whole scan, so snapshot rebuilds and every writer to the maps wait until
  // the scan ends.
  std::shared_lock<std::shared_mutex> guard(lock);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMetaSearchService: Executing query %C on %u objects\n"),
             query.toLogString().c_str(), static_cast<unsigned>(objectSnapshot.size())));
  LowPriorityScope lowPriority;
  const TBXOBJID self = getNode().getNodeId();
  const std::string& classSet = query.getClassSet();
  const auto start = getNode().getClock().monotonic();
  std::unique_ptr<TBXMSInfoExtracterAdpater> extracter;
  bool extracterTried = false;

  for (TBXDirectoryObjectPtr object : objectSnapshot) {
    // noLimit lifts only the result cap; the kScanSeconds time budget below still ends every scan.
    if (!noLimit && chunk->nbrItems() >= maxResultsPerNode) break;
    if (getNode().getClock().monotonic() - start >= std::chrono::seconds(kScanSeconds)) break;
    object.lock();
    if (localSelect) {
      // localSelect keeps only this node's objects; otherwise objects local to the requester are
      // skipped, with a null requester meaning this node.
      if (!object->isLocal(self)) continue;
    } else if (object->isLocal(requester.isNull() ? self : requester)) {
      // Nobody is sent back objects of its own.
      continue;
    }
    // A non-empty class set must equal the object's runtime class name exactly.
    if (!classSet.empty() && classSet != object->pomGetRuntimeClass()->className) continue;
    const TBXOBJID id = object->getObjId(0);
    const uint64_t version = object->getVersion();
    // A cache hit for this id and version skips extraction; a newer version misses and is
    // extracted again.
    if (auto cached = infoCache.find(id, version)) {
      if (query.match(cached->info, object.get())) chunk->add(id, cached->name, cached->info, classSet);
      continue;
    }
    // The extracter is created once per scan, on the first cache miss, for the query's class set;
    // if none is made, every uncached object is skipped.
    if (!extracterTried) {
      extracterTried = true;
      extracter = tbxCreateInfoExtracter(classSet);
    }
    if (!extracter) continue;
    std::wstring info, name;
    try {
      extracter->setObject(object.get());
      info = extracter->getInfo();
      name = extracter->getShortName();
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXMetaSearchService: extracter for %C failed: %C\n"),
                 classSet.c_str(), tbxLogPrintable(e.what()).c_str()));
      continue;
    }
    // Objects with no info are neither matched nor cached, so they are extracted again on the next
    // scan.
    if (info.empty()) continue;
    if (query.match(info, object.get())) chunk->add(id, name, info, classSet);
    // Cached whether or not it matched, so later queries reuse the extraction.
    infoCache.bind(id, version, std::move(name), std::move(info));
  }
}
