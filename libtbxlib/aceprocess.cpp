#include "aceprocess.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>
#include <ace/Signal.h>

#include "acehelper.h"
#include "ipv4.h"
#include "logger.h"
#include "nodetext.h"
#include "objectstore.h"
#include "options.h"
#include "tamberixnode.h"

ACEProcessTask::ACEProcessTask(TBXAceHelper& helper, uint16_t port)
    : aceHelper(helper), udpPort(port) {}

ACEProcessTask::~ACEProcessTask() = default;

int ACEProcessTask::open(void*) {
  activate(THR_NEW_LWP | THR_JOINABLE, 1);
  return 0;
}

void ACEProcessTask::cancel() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  if (thr_mgr()) thr_mgr()->cancel_task(this);
}

int ACEProcessTask::svc() {
  ACE_Sig_Set all(1);
  ACE_OS::thr_sigsetmask(SIG_BLOCK, all, nullptr);
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: start.\n")));
  loadDatastore();
  // The maintenance cycles come with the overlay's upkeep; until then the
  // thread only waits to be cancelled.
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return cancelled_; });
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: end.\n")));
  return 0;
}

void ACEProcessTask::loadDatastore() {
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: Loading datastore...\n")));
  const std::wstring& dir = aceHelper.options.privateDataDir;
  aceHelper.objectStore.loadFromFile(dir + L"/datastore.bin.tmp");
  aceHelper.objectStore.loadFromFile(dir + L"/datastore.bin");
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: Done loading datastore...\n")));
  {
    std::lock_guard<std::mutex> guard(lock_);
    datastoreLoaded_ = true;
  }
  changed_.notify_all();
}

void ACEProcessTask::waitDatastoreLoaded() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return datastoreLoaded_.load() || cancelled_; });
}

bool ACEProcessTask::parseNodeText(std::string_view text) {
  const TBXOBJID self = aceHelper.node.getNodeId();
  bool taken = false;
  for (const TBXNodeTextEntry& entry : ::parseNodeText(text)) {
    if (entry.id == self) continue;
    const TBXIPv4 address(entry.address, entry.port);
    if (!address.hasAddress()) continue;  // a host name that does not resolve
    aceHelper.objectStore.addNode(entry.id, address, false, false);
    taken = true;
  }
  return taken;
}

std::set<TBXOBJID> ACEProcessTask::getObjectBlacklist() const {
  std::lock_guard<std::mutex> guard(lock_);
  return objectBlacklist;
}

void ACEProcessTask::setObjectBlacklist(std::set<TBXOBJID> ids) {
  std::lock_guard<std::mutex> guard(lock_);
  objectBlacklist = std::move(ids);
}
