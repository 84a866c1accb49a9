// The receiver of one search's results. The search service delivers through
// deliver() and ends through finish(); subclasses (the client interface's
// search servant) override addResults and end, which the base only logs.
#pragma once

#include <mutex>
#include <string>

#include "objid.h"

class TBXMSResultsListener {
 public:
  TBXMSResultsListener() = default;
  virtual ~TBXMSResultsListener() = default;
  TBXMSResultsListener(const TBXMSResultsListener&) = delete;
  TBXMSResultsListener& operator=(const TBXMSResultsListener&) = delete;

  // One result; false asks the service to stop the search. Called from
  // several threads (one at a time through deliver()).
  virtual bool addResults(const TBXOBJID& id, const std::string& className,
                          const std::wstring& name, const std::wstring& info);
  // The search is over: the last call the listener gets for it.
  virtual void end();

  // Service side. Hands one result to addResults under the delivery lock;
  // false, without calling it, once the search has ended, and false when
  // the listener asks to stop.
  bool deliver(const TBXOBJID& id, const std::string& className, const std::wstring& name,
               const std::wstring& info);
  // Ends the search: the first call marks it ended under the delivery lock
  // (after a delivery in progress), so no result can follow, then calls
  // end(), after which it touches nothing of the listener; later calls do
  // nothing and answer false.
  bool finish();
  bool hasEnded() const;

 private:
  mutable std::mutex deliveryLock;
  bool ended = false;
};
