// The metadata search service, "TamberixMetaSearch1.0". A search starts at
// one node: it scans its own store and hands the matches to the search's
// listener, then sends the query towards a random point of the overlay, and
// again every 10 seconds towards a new one while the search runs. Every node
// on a query's route scans its store once per query id; the first with
// matches turns the message back to the originator with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MetaSearch/msinfocache.h"
#include "MetaSearch/msquery.h"
#include "dirobject.h"
#include "objid.h"
#include "servicehandler.h"

class TBXMetaSearchResultsChunk;
class TBXMSResultsListener;

class TBXMetaSearchService : public TBXServiceHandler {
 public:
  static constexpr const char* kServiceName = "TamberixMetaSearch1.0";
  enum Command : uint32_t { MS_CMD_QUERY = 1, MS_CMD_RESULTS = 2 };
  static constexpr uint32_t kTimerSeconds = 10;
  // A node scans one query id once in this long.
  static constexpr int64_t kSeenSeconds = 1200;
  // A scan stops after this long, with what it found so far.
  static constexpr int64_t kScanSeconds = 60;
  // The info cache is checked every kPurgeTicks ticks and purged when it
  // holds more than kPurgeAbove entries.
  static constexpr uint32_t kPurgeTicks = 121;
  static constexpr size_t kPurgeAbove = 3000;
  static constexpr uint32_t kTargetDraws = 200;

  // Registers with the node, which starts the 10-second timer through init.
  TBXMetaSearchService(TamberixNode& node, uint32_t maxResultsPerNode);
  // Ends every running search; the service stays registered with the node,
  // which must be shut down first.
  ~TBXMetaSearchService() override;

  bool init() override;
  // No new searches from now on; every running search ends.
  bool finish() override;
  bool handleMessage(TBXMessage& message, bool& isTarget) override;
  bool handleTimer(void* data) override;
  // "<MetaSearch.1.Info><nbrrequests>N</nbrrequests><nbrpending>M</nbrpending></MetaSearch.1.Info>"
  std::string getXMLInfoString() override;

  // Starts a search of `durationSeconds`: the local matches (only this
  // node's own objects when localSelect) reach the listener before this
  // returns; with `network` the query then goes into the overlay, without
  // it the search ends at once. The service keeps its own copy of the query.
  // False, without a call on the listener, for a null listener, a finishing
  // service or a query id already running; false too when the search was
  // cancelled during its local scan; else the result of sending (or true).
  bool search(const TBXMSQuery& query, TBXMSResultsListener* listener, uint32_t durationSeconds,
              bool localSelect, bool network);
  // Ends a running search: its listener gets end(), after any delivery in
  // progress. Nothing for an id that is not running, or once finishing.
  void cancel(const TBXOBJID& queryId);

  static std::wstring getTagFromMetadataString(const std::wstring& tag,
                                               const std::wstring& metadata);

  // Sends the query towards a random id that this node does not serve.
  bool sendSearch(const TBXMSQuery& query);
  // Scans the store into the chunk. requester: whose own objects are left
  // out (Null: this node's); localSelect keeps only this node's own objects
  // instead; without noLimit the scan stops at maxResultsPerNode results.
  void performSearch(TBXMetaSearchResultsChunk* chunk, const TBXOBJID& requester,
                     const TBXMSQuery& query, bool localSelect, bool noLimit);

  uint32_t getNbrRequests() const { return nbrRequests.load(); }
  size_t infoCacheSize() const { return infoCache.size(); }

 private:
  struct TBXMSHelper {
    TBXMSResultsListener* listener = nullptr;
    uint32_t durationSeconds = 0;
    int64_t startTime = 0;
    bool network = false;
    std::shared_ptr<const TBXMSQuery> query;
  };

  bool handleQuery(TBXMessage& message, bool& isTarget);
  bool handleResults(TBXMessage& message, bool isTarget);
  // Rebuilds objectSnapshot when the store changed since the last scan.
  void refreshSnapshot();
  int64_t now() const;

  // Guards queries, seenQueries, objectSnapshot and snapshotCounter. Held
  // shared by scans and while results are delivered, so that a search
  // cannot end (and its listener go away) during a delivery.
  mutable std::shared_mutex lock;
  std::unordered_map<TBXOBJID, TBXMSHelper> queries;
  std::unordered_map<TBXOBJID, int64_t> seenQueries;
  const uint32_t maxResultsPerNode;
  std::atomic<uint32_t> nbrRequests{0};
  std::atomic<bool> finishing{false};
  TBXMSInfoCache infoCache;
  std::vector<TBXDirectoryObjectPtr> objectSnapshot;
  uint32_t snapshotCounter = 0;
};
