#include "easysearch.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "MetaSearch/metasearch.h"
#include "clock.h"
#include "MetaSearch/msresultslistener.h"
#include "corbaerror.h"
#include "corbatext.h"
#include "logger.h"
#include "orbargs.h"
#include "upcallgate.h"
#include "tamberixnode.h"

namespace KE = KorvantelEasy;

// What the search object and the search service share. The service holds
// the listener by address from the start of the query until it has called
// end(); over that span the listener keeps itself alive, so that it outlasts
// a search object that the ORB destroys while an end is under way.
class EasySearch::EasySearchListener : public TBXMSResultsListener,
                                       public std::enable_shared_from_this<EasySearchListener> {
 public:
  EasySearchListener(PortableServer::POA_ptr poa, uint32_t callbackTimeoutMs)
      : poa_(PortableServer::POA::_duplicate(poa)), callbackTimeoutMs_(callbackTimeoutMs) {}

  void activatedAs(const PortableServer::ObjectId& id) {
    std::lock_guard<std::mutex> hold(lock_);
    id_ = id;
  }

  enum class Start { Begin, Replaced, Refused };
  // Keeps the callback; Begin when the query is to be started now.
  Start start(KE::EasySearchResultsCallback_ptr callback) {
    std::lock_guard<std::mutex> hold(lock_);
    // A search object runs one query: once it has ended (a start with a nil
    // callback leaves the object active) a new start is refused, so nothing
    // reaches a callback that belongs to a query long over.
    if (phase_ == Phase::Ended) return Start::Refused;
    callback_ = KE::EasySearchResultsCallback::_duplicate(callback);
    // A client that never answers must not hold a request or service thread
    // for good, whatever the ORB was started with.
    if (!CORBA::is_nil(callback_)) omniORB::setClientCallTimeout(callback_.in(), callbackTimeoutMs_);
    if (phase_ == Phase::Running) return Start::Replaced;
    phase_ = Phase::Running;
    registered_ = shared_from_this();
    return Start::Begin;
  }

  // False when there is nothing to stop (no callback); otherwise no further
  // result is offered to the client.
  bool stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (CORBA::is_nil(callback_)) return false;
    stopping_ = true;
    return true;
  }

  // The search object goes away: its client is told nothing more.
  void detach() {
    std::lock_guard<std::mutex> hold(lock_);
    callback_ = KE::EasySearchResultsCallback::_nil();
  }

  bool addResults(const TBXOBJID& id, const std::string& className, const std::wstring& name,
                  const std::wstring& info) override {
    KE::EasySearchResultsCallback_var callback;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (CORBA::is_nil(callback_) || stopping_) return false;
      callback = KE::EasySearchResultsCallback::_duplicate(callback_.in());
    }
    KE::TBXOBJID wireId;
    for (size_t i = 0; i < TBXOBJID::kSize; ++i) wireId[i] = id[i];
    CORBA::WString_var wideName = toCorbaWString(name);
    CORBA::WString_var wideInfo = toCorbaWString(info);
    try {
      return callback->newItem(wireId, className.c_str(), wideName.in(), wideInfo.in());
    } catch (const CORBA::SystemException& e) {
      ACE_DEBUG((LM_ERROR, "Exception during EasySearchListener::addResults() (%C)\n",
                 describeCorbaException(e).c_str()));
      return false;
    }
  }

  void end() override {
    // Declared first, released last: the listener may go with it.
    std::shared_ptr<EasySearchListener> keep;
    KE::EasySearchResultsCallback_var callback;
    PortableServer::ObjectId id;
    {
      std::lock_guard<std::mutex> hold(lock_);
      phase_ = Phase::Ended;
      keep = std::move(registered_);
      if (CORBA::is_nil(callback_)) return;  // a nil start, or the search object is going away
      callback = callback_._retn();
      id = id_;
    }
    try {
      callback->queryTerminated();
    } catch (const CORBA::SystemException& e) {
      ACE_DEBUG((LM_ERROR, "EasySearch: Exception during EasySearchListener::end() (%C)\n",
                 describeCorbaException(e).c_str()));
    }
    if (id.length() == 0) return;  // never activated
    try {
      // With no request on the search object in progress, the POA lets it
      // go right here; otherwise when the last such request has returned.
      poa_->deactivate_object(id);
    } catch (const CORBA::Exception& e) {
      ACE_DEBUG((LM_ERROR, "EasySearch: Exception during EasySearchListener::end() (%C)\n",
                 describeCorbaException(e).c_str()));
    }
  }

 private:
  enum class Phase { Created, Running, Ended };

  std::mutex lock_;
  Phase phase_ = Phase::Created;
  bool stopping_ = false;
  KE::EasySearchResultsCallback_var callback_;
  std::shared_ptr<EasySearchListener> registered_;
  PortableServer::POA_var poa_;
  PortableServer::ObjectId id_;  // empty until activated
  const uint32_t callbackTimeoutMs_;
};

bool EasySearchRegistry::hasRoom() {
  std::lock_guard<std::mutex> hold(lock_);
  return live_.size() < limits_.maxObjects;
}

void EasySearchRegistry::add(EasySearch* search, const PortableServer::ObjectId& id) {
  std::lock_guard<std::mutex> hold(lock_);
  live_[search] = Entry{id, clock_.monotonic()};
}

void EasySearchRegistry::touch(EasySearch* search, uint32_t busySeconds) {
  const Time until = clock_.monotonic() + std::chrono::seconds(busySeconds);
  std::lock_guard<std::mutex> hold(lock_);
  auto found = live_.find(search);
  if (found != live_.end() && found->second.idleFrom < until) found->second.idleFrom = until;
}

void EasySearchRegistry::remove(EasySearch* search) {
  std::lock_guard<std::mutex> hold(lock_);
  live_.erase(search);
}

std::vector<PortableServer::ObjectId> EasySearchRegistry::takeIdle() {
  const Time limit = clock_.monotonic() - std::chrono::seconds(limits_.idleSeconds);
  std::vector<PortableServer::ObjectId> idle;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.idleFrom < limit) {
      idle.push_back(it->second.id);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  return idle;
}

EasySearch::EasySearch(TBXMetaSearchService& service, PortableServer::POA_ptr poa,
                       std::shared_ptr<EasySearchRegistry> registry)
    : service_(service),
      registry_(std::move(registry)),
      listener_(std::make_shared<EasySearchListener>(poa, registry_->limits().callbackTimeoutMs)),
      poa_(PortableServer::POA::_duplicate(poa)) {}

EasySearch::~EasySearch() {
  registry_->remove(this);
  ACE_DEBUG((LM_DEBUG, "EasySearch: End of query %C\n", query_.toLogString().c_str()));
  listener_->detach();
  stopQuery_i();
}

void EasySearch::activatedAs(const PortableServer::ObjectId& id) {
  listener_->activatedAs(id);
  registry_->add(this, id);
}

PortableServer::POA_ptr EasySearch::_default_POA() { return PortableServer::POA::_duplicate(poa_); }

void EasySearch::setClassSet(const char* classSet) {
  registry_->touch(this);
  if (classSet && std::strlen(classSet) > EasySearchLimits::kMaxTextChars) {
    ACE_DEBUG((LM_WARNING, "EasySearch: class set refused, longer than %u characters\n",
               unsigned(EasySearchLimits::kMaxTextChars)));
    throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
  }
  std::lock_guard<std::mutex> hold(queryLock_);
  query_.setClassSet(classSet ? classSet : "");
}

void EasySearch::add(const CORBA::WChar* tag, KE::EasySearch::opType op, const CORBA::WChar* value) {
  registry_->touch(this);
  // Measured before anything is copied: the length of what came on the wire.
  const auto tooLong = [](const CORBA::WChar* text) {
    size_t n = 0;
    while (text && text[n] && n <= EasySearchLimits::kMaxTextChars) ++n;
    return n > EasySearchLimits::kMaxTextChars;
  };
  if (tooLong(tag) || tooLong(value)) {
    ACE_DEBUG((LM_WARNING, "EasySearch: query part refused, a tag or value longer than %u characters\n",
               unsigned(EasySearchLimits::kMaxTextChars)));
    throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
  }
  std::lock_guard<std::mutex> hold(queryLock_);
  if (query_.getParts().size() >= EasySearchLimits::kMaxParts) {
    ACE_DEBUG((LM_WARNING, "EasySearch: query part refused, the query holds %u parts already\n",
               unsigned(EasySearchLimits::kMaxParts)));
    throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
  }
  query_.addPart(fromCorbaWString(tag), static_cast<uint32_t>(op), fromCorbaWString(value));
}

void EasySearch::performQuery2(KE::EasySearchResultsCallback_ptr callback, CORBA::UShort durationSeconds,
                               CORBA::Boolean localSelect, CORBA::Boolean network) {
  registry_->touch(this, durationSeconds);
  if (listener_->start(callback) != EasySearchListener::Start::Begin) return;
  TBXMSQuery query;
  {
    std::lock_guard<std::mutex> hold(queryLock_);
    query = query_;
  }
  // The service scans at a lowered priority, which a thread without the
  // right to raise itself again would keep: the scan gets a thread of its
  // own, so that the ORB's request threads never decay.
  std::exception_ptr failure;
  auto run = [&] {
    try {
      service_.search(query, listener_.get(), durationSeconds, localSelect, network);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::thread scan;
  try {
    scan = std::thread([&] {
      TBXLogger::routeThread(TamberixNode::getLogger());
      run();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the search runs here all the same.
    UpcallSlot::Lent lent;
    run();
  }
  if (scan.joinable()) {
    // The results go out at the pace of the client's callback, up to its
    // call time-out each: the wait serves no request, so other clients'
    // requests take the slot meanwhile.
    UpcallSlot::Lent lent;
    scan.join();
  }
  if (failure) std::rethrow_exception(failure);
}

void EasySearch::stopQuery() {
  registry_->touch(this);
  if (listener_->stop()) stopQuery_i();
}

void EasySearch::stopQuery_i() { service_.cancel(query_.getId()); }
