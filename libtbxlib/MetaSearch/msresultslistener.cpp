#include "MetaSearch/msresultslistener.h"

#include <ace/Log_Msg.h>

bool TBXMSResultsListener::addResults(const TBXOBJID& id, const std::string& className,
                                      const std::wstring& name, const std::wstring& info) {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMSResultsListener: %C => %C,%W,%W.\n"), id.toString().c_str(),
             className.c_str(), name.c_str(), info.c_str()));
  return true;
}

void TBXMSResultsListener::end() {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXMSResultsListener: query terminated\n")));
}

bool TBXMSResultsListener::deliver(const TBXOBJID& id, const std::string& className,
                                   const std::wstring& name, const std::wstring& info) {
  std::lock_guard<std::mutex> guard(deliveryLock);
  if (ended) return false;
  return addResults(id, className, name, info);
}

bool TBXMSResultsListener::finish() {
  {
    // Waits for a delivery in progress; none starts once this is set.
    std::lock_guard<std::mutex> guard(deliveryLock);
    if (ended) return false;
    ended = true;
  }
  // Outside the lock: end() may destroy the listener (a search object that
  // lets itself go once its client has been told).
  end();
  return true;
}

bool TBXMSResultsListener::hasEnded() const {
  std::lock_guard<std::mutex> guard(deliveryLock);
  return ended;
}
