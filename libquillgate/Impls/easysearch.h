// A search object: one metadata query that a local client builds, runs
// through the node's search service and whose results are pushed to the
// client's callback object. Once its query has ended and the client has been
// told, the object deactivates itself; the POA then lets it go.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KorvantelEasy.h"
#include "upcallgate.h"
#include "MetaSearch/msquery.h"

class TBXClock;
class TBXMetaSearchService;
class EasySearch;

// What one client may make the node hold through search objects. A call
// beyond a bound is refused with IMP_LIMIT (a text or query too large) or
// NO_RESOURCES (too many search objects), and changes nothing.
struct EasySearchLimits {
  static constexpr size_t kMaxTextChars = 1024;  // a tag or a value
  static constexpr size_t kMaxParts = 64;        // parts of one query
  uint32_t idleSeconds = 600;
  size_t maxObjects = 1024;
  // How long one call to a client's callback may take.
  uint32_t callbackTimeoutMs = 10000;
};

// The live search objects of one factory and when each was last called, so
// that those a client left idle can be ended and their number stays bounded.
class EasySearchRegistry {
 public:
  EasySearchRegistry(const TBXClock& clock, const EasySearchLimits& limits) : clock_(clock), limits_(limits) {}

  const EasySearchLimits& limits() const { return limits_; }
  // False when maxObjects live already.
  bool hasRoom();
  void add(EasySearch* search, const PortableServer::ObjectId& id);
  // A call on the object: idle from now on, or once a query started now for
  // `busySeconds` is over.
  void touch(EasySearch* search, uint32_t busySeconds = 0);
  void remove(EasySearch* search);
  // The ids of the objects idle for longer than the limit; they count no
  // longer, and are the caller's to deactivate.
  std::vector<PortableServer::ObjectId> takeIdle();

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    PortableServer::ObjectId id;
    Time idleFrom;
  };
  const TBXClock& clock_;
  const EasySearchLimits limits_;
  std::mutex lock_;
  std::map<EasySearch*, Entry> live_;
};

class EasySearch : public virtual Gated<POA_KorvantelEasy::EasySearch> {
 public:
  // The object lives in `poa`, where its factory activates it, and counts in
  // `registry` once activated.
  EasySearch(TBXMetaSearchService& service, PortableServer::POA_ptr poa,
             std::shared_ptr<EasySearchRegistry> registry);
  // Withdraws a query still running without telling its client.
  ~EasySearch() override;

  // The id under which `poa` holds this object, handed over by its factory
  // right after activation; the object deactivates itself by it.
  void activatedAs(const PortableServer::ObjectId& id);

  PortableServer::POA_ptr _default_POA() override;

  // The query may change until it runs; the running search keeps the form
  // it started with.
  // A tag or value longer than kMaxTextChars, or a part beyond kMaxParts, is
  // refused with IMP_LIMIT.
  void setClassSet(const char* classSet) override;
  void add(const CORBA::WChar* tag, KorvantelEasy::EasySearch::opType op, const CORBA::WChar* value) override;
  // The first call starts the query, with `callback` (nil accepted) as its
  // receiver: the local results, and the end when the query ends here, reach
  // the client before this returns. A later call while the query runs only
  // replaces the callback; once the query is over it does nothing.
  void performQuery2(KorvantelEasy::EasySearchResultsCallback_ptr callback, CORBA::UShort durationSeconds,
                     CORBA::Boolean localSelect, CORBA::Boolean network) override;
  // Ends a running query: no further result is offered to the client, which
  // then receives queryTerminated. Nothing before the start, with a nil
  // callback or once the query is over.
  void stopQuery() override;

  // The search service's receiver for this object (defined with it).
  class EasySearchListener;

 private:
  void stopQuery_i();

  std::mutex queryLock_;  // add and setClassSet may come from several ORB threads
  TBXMSQuery query_;
  TBXMetaSearchService& service_;
  std::shared_ptr<EasySearchRegistry> registry_;
  // Shared, so that an end that the service has begun on another thread
  // can finish even while this object goes away.
  std::shared_ptr<EasySearchListener> listener_;
  PortableServer::POA_var poa_;
};
