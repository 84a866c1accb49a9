// A search object: one metadata query that a local client builds, runs
// through the node's search service and whose results are pushed to the
// client's callback object. Once its query has ended and the client has been
// told, the object deactivates itself; the POA then lets it go.
#pragma once

#include <memory>
#include <mutex>

#include "KorvantelEasy.h"
#include "MetaSearch/msquery.h"

class TBXMetaSearchService;

class EasySearch : public virtual POA_KorvantelEasy::EasySearch {
 public:
  // The object lives in `poa`, where its factory activates it.
  EasySearch(TBXMetaSearchService& service, PortableServer::POA_ptr poa);
  // Withdraws a query still running without telling its client.
  ~EasySearch() override;

  // The id under which `poa` holds this object, handed over by its factory
  // right after activation; the object deactivates itself by it.
  void activatedAs(const PortableServer::ObjectId& id);

  PortableServer::POA_ptr _default_POA() override;

  // The query may change until it runs; the running search keeps the form
  // it started with.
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
  // Shared, so that an end that the service has begun on another thread
  // can finish even while this object goes away.
  std::shared_ptr<EasySearchListener> listener_;
  PortableServer::POA_var poa_;
};
