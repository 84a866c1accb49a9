#include "aceprocess.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>
#include <ace/Signal.h>

#include <algorithm>

#include "acehelper.h"
#include "ipv4.h"
#include "logger.h"
#include "nodetext.h"
#include "objectstore.h"
#include "oob.h"
#include "options.h"
#include "tamberixnode.h"

ACEProcessTask::ACEProcessTask(TBXAceHelper& helper, uint16_t port)
    : aceHelper(helper), lan_(port, helper.options.lanBroadcastAddress) {}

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
  {
    // Opened before anything else, also with discovery off; a port that
    // cannot be bound (logged) leaves the node without LAN discovery.
    std::lock_guard<std::mutex> guard(lanLock_);
    lan_.open();
  }
  ACE_Sig_Set all(1);
  ACE_OS::thr_sigsetmask(SIG_BLOCK, all, nullptr);
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: start.\n")));
  loadDatastore();
  // The maintenance cycles come with the overlay's upkeep; until then the
  // thread only waits to be cancelled.
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return cancelled_; });
  }
  {
    std::lock_guard<std::mutex> guard(lanLock_);
    lan_.close();
  }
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
  return !aceHelper.engine().addNodeText(text).empty();
}

bool ACEProcessTask::getOOB(bool firewalled) {
  const TBXConfigOptions& options = aceHelper.options;
  // Without a registration server there is nobody to tell our address, so
  // it is not looked up either.
  if (std::all_of(options.oobURL.begin(), options.oobURL.end(),
                  [](const std::string& url) { return url.empty(); })) {
    return false;
  }
  const TBXOOBIdentity self{aceHelper.node.getNodeId(), options.tcpPort, reportedAddress(),
                            TamberixNode::getVersionString()};
  return tbxGetOOB(options, self, firewalled,
                   [this](std::string_view text) { return parseNodeText(text); });
}

std::string ACEProcessTask::reportedAddress() const {
  const std::string& given = aceHelper.options.publicIP;
  return given.empty() ? getNICIp(0) : given;
}

std::vector<TBXLanHeard> ACEProcessTask::lanDiscoveryStep() {
  std::vector<TBXLanHeard> heard;
  {
    std::lock_guard<std::mutex> guard(lanLock_);
    heard = lan_.runStep(aceHelper.node.getNodeId(), aceHelper.options.tcpPort);
  }
  for (const TBXLanHeard& node : heard) {
    aceHelper.objectStore.addNode(node.id, node.address, false, false);
  }
  return heard;
}

bool ACEProcessTask::lanDiscoveryOpen() const {
  std::lock_guard<std::mutex> guard(lanLock_);
  return lan_.isOpen();
}

std::set<TBXOBJID> ACEProcessTask::getObjectBlacklist() const {
  std::lock_guard<std::mutex> guard(lock_);
  return objectBlacklist;
}

void ACEProcessTask::setObjectBlacklist(std::set<TBXOBJID> ids) {
  std::lock_guard<std::mutex> guard(lock_);
  objectBlacklist = std::move(ids);
}
