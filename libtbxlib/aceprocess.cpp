/*
 * Runs the node's maintenance thread: open starts one thread whose svc opens the LAN socket, loads
 * the persisted store, then either drives TBXProcessCycle or just waits, and closes the socket as
 * it ends. The cycle calls back into this class through hooks for registration, LAN discovery,
 * certified teleconf and blacklist fetches, and the object blacklist. lock_ and changed_ are
 * shared by cancel, waitDatastoreLoaded and the cycle loop, so that a cancel or a finished load
 * wakes any waiter at once. lanLock_ serialises every use of lan_, because lanDiscoveryStep may
 * run on other threads while svc opens or closes it.
 */
#include "aceprocess.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "acehelper.h"
#include "cert.h"
#include "dirobjects.h"
#include "ipv4.h"
#include "logger.h"
#include "nodetext.h"
#include "objectstore.h"
#include "oob.h"
#include "options.h"
#include "processcycle.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "wtext.h"
#include "stopsignals.h"

// A port of 0 leaves lanStep unset in runCycles, so no discovery step runs then.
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
    // The flag is set under lock_ so a waiter that has just tested its predicate cannot miss the
    // notify that follows.
    cancelled_ = true;
  }
  changed_.notify_all();
  // The thread manager only marks the task cancelled; the thread ends when its wait on changed_
  // sees cancelled_.
  if (thr_mgr()) thr_mgr()->cancel_task(this);
}

int ACEProcessTask::svc() {
  {
    // Opened before anything else, also with discovery off; a port that
    // cannot be bound (logged) leaves the node without LAN discovery.
    std::lock_guard<std::mutex> guard(lanLock_);
    lan_.open();
  }
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: start.\n")));
  // The load runs on the thread before any cycle, so the cycle never works on an empty store, and
  // it releases callers blocked in waitDatastoreLoaded.
  loadDatastore();
  if (aceHelper.options.runMaintenance) {
    // With maintenance off, the thread only waits for cancel, keeping the LAN socket open for
    // callers of lanDiscoveryStep until then.
    runCycles();
  } else {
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

void ACEProcessTask::runCycles() {
  TBXProcessCycle::Setup setup;
  setup.engine = &aceHelper.engine();
  setup.system = &aceHelper.systemService();
  setup.bidirMode = &aceHelper.node.bidirModeFlag();
  setup.incomingConnections = &aceHelper.nbrIncomingConnections;
  setup.dataDir = aceHelper.options.privateDataDir;
  setup.registrationServers = tbxHasRegistrationServers(aceHelper.options);
  TBXProcessCycle::Hooks& hooks = setup.hooks;
  hooks.registerNode = [this](bool firewalled) { return getOOB(firewalled); };
  if (lan_.port() != 0) hooks.lanStep = [this] { lanDiscoveryStep(); };
  hooks.fetchTeleconf = [this] { return getTeleconf(); };
  hooks.fetchBlacklists = [this] { return getBlackLists(); };
  hooks.objectBlacklist = [this] { return getObjectBlacklist(); };
  hooks.running = [this] { return aceHelper.node.isRunning(); };
  TBXProcessCycle cycle(std::move(setup));
  cycle.start();
  std::unique_lock<std::mutex> guard(lock_);
  while (!cancelled_) {
    guard.unlock();
    // lock_ is released during the cycle, which may take minutes on unreachable servers, so
    // cancel() and the blacklist accessors are not blocked meanwhile.
    const uint32_t pause = cycle.runCycle();
    guard.lock();
    // The pause is in seconds; a cancel cuts it short through the predicate, so shutdown never
    // waits out a full pause.
    changed_.wait_for(guard, std::chrono::seconds(pause), [this] { return cancelled_; });
  }
  guard.unlock();
  // What changed since the last cycle is not lost at shutdown.
  cycle.persistIfDue(true);
}

void ACEProcessTask::loadDatastore() {
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: Loading datastore...\n")));
  const std::wstring& dir = aceHelper.options.privateDataDir;
  aceHelper.objectStore.loadFromFile(dir + L"/datastore.bin.tmp");
  aceHelper.objectStore.loadFromFile(dir + L"/datastore.bin");
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEProcessTask: Done loading datastore...\n")));
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The atomic is set under lock_ so that the predicate in waitDatastoreLoaded cannot miss this
    // notify.
    datastoreLoaded_ = true;
  }
  changed_.notify_all();
}

void ACEProcessTask::waitDatastoreLoaded() {
  std::unique_lock<std::mutex> guard(lock_);
  // This also returns on cancel, so a caller must check datastoreLoaded() before relying on the
  // store.
  changed_.wait(guard, [this] { return datastoreLoaded_.load() || cancelled_; });
}

bool ACEProcessTask::parseNodeText(std::string_view text) {
  // The engine returns what it took from the text; an empty result means no line named another
  // node.
  return !aceHelper.engine().addNodeText(text).empty();
}

bool ACEProcessTask::getOOB(bool firewalled) {
  const TBXConfigOptions& options = aceHelper.options;
  // Without a registration server there is nobody to tell our address, so
  // it is not looked up either.
  if (!tbxHasRegistrationServers(options)) return false;
  const TBXOOBIdentity self{aceHelper.node.getNodeId(), aceHelper.listenPort(), reportedAddress(),
                            TamberixNode::getVersionString()};
  return tbxGetOOB(options, self, firewalled,
                   [this](std::string_view text) { return parseNodeText(text); },
                   &aceHelper.proxyProbe);
}

std::string ACEProcessTask::reportedAddress() const {
  const std::string& given = aceHelper.options.publicIP;
  return given.empty() ? getNICIp(0) : given;
}

std::vector<TBXLanHeard> ACEProcessTask::lanDiscoveryStep() {
  std::vector<TBXLanHeard> heard;
  {
    std::lock_guard<std::mutex> guard(lanLock_);
    // The step runs under lanLock_ so svc cannot close the socket in the middle of it.
    heard = lan_.runStep(aceHelper.node.getNodeId(), aceHelper.listenPort());
  }
  for (const TBXLanHeard& node : heard) {
    // Nodes are added after lanLock_ is released, so the store's work never holds up open or close
    // of the socket.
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
  // A copy is returned so the cycle can use the set without holding lock_.
  return objectBlacklist;
}

void ACEProcessTask::setObjectBlacklist(std::set<TBXOBJID> ids) {
  std::lock_guard<std::mutex> guard(lock_);
  objectBlacklist = std::move(ids);
}

namespace {

// The root CA of the options, or null (logged) when it cannot be loaded.
std::unique_ptr<TBXX509Cert> loadRootCA(const TBXConfigOptions& options) {
  try {
    // The certificate is loaded again on each fetch, so a replaced file takes effect at the next
    // attempt; a constructor that throws yields null.
    return std::make_unique<TBXX509Cert>(options.rootCAFile);
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEProcessTask: root CA %W unusable (%C).\n"),
               options.rootCAFile.c_str(), e.what()));
    return nullptr;
  }
}

// The certified id list `name`, when it arrives and is one.
bool fetchIdList(TamberixNode& node, const char* name, const TBXX509Cert& root,
                 std::set<TBXOBJID>& ids) {
  TBXDirectoryObjectPtr object;
  const uint32_t wait = node.getOptions().timings.certifiedBlacklistWaitSeconds;
  // Waits up to the configured seconds; false when nothing certified arrived.
  if (!node.getCertifiedObject(name, root, object, wait)) return false;
  auto* list = dynamic_cast<TBXOBJIDListDirectoryObject*>(object.get());
  if (!list) return false;
  object.lock();
  // The content is copied while the object is locked.
  ids = list->getContent();
  return true;
}

}  // namespace

bool ACEProcessTask::getBlackLists() {
  TamberixNode& node = aceHelper.node;
  if (!node.initComplete()) return false;
  const std::unique_ptr<TBXX509Cert> root = loadRootCA(aceHelper.options);
  if (!root) return false;
  std::set<TBXOBJID> nodes;
  // The two lists are fetched independently: one that fails to arrive does not stop the other from
  // being installed.
  const bool nodesTaken = fetchIdList(node, TBX_CERTIFIED_NODE_BLACKLIST, *root, nodes);
  if (nodesTaken) {
    aceHelper.objectStore.setNodeBlacklist(nodes);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: Node black list ok\n")));
  }
  std::set<TBXOBJID> objects;
  const bool objectsTaken = fetchIdList(node, TBX_CERTIFIED_OBJECT_BLACKLIST, *root, objects);
  if (objectsTaken) {
    // The count is taken before the set is moved away.
    const auto count = static_cast<unsigned>(objects.size());
    setObjectBlacklist(std::move(objects));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: OBJs black list ok\n")));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: %u objs blacklisted !!!!\n"), count));
  }
  // False when either list is missing, so the cycle tries both again.
  return nodesTaken && objectsTaken;
}

bool ACEProcessTask::getTeleconf() {
  TamberixNode& node = aceHelper.node;
  if (!node.initComplete()) return false;
  const std::unique_ptr<TBXX509Cert> root = loadRootCA(aceHelper.options);
  if (!root) return false;
  TBXDirectoryObjectPtr object;
  const uint32_t wait = aceHelper.options.timings.certifiedTeleconfWaitSeconds;
  if (!node.getCertifiedObject(TBX_CERTIFIED_TELECONF, *root, object, wait)) return false;
  auto* group = dynamic_cast<TBXBinaryContainerDirectoryObject*>(object.get());
  if (!group) return false;

  // Copies of the entries, so that no object lock is held while the files
  // are written and the node's certificate store is locked.
  object.lock();
  const TBXBinaryContainerDirectoryObject::EntryMap entries(group->begin(), group->end());
  object.unlock();

  const std::wstring dir = aceHelper.options.privateDataDir + L"/" + aceHelper.options.teleconfDir;
  for (const auto& [name, entry] : entries) {
    ::mkdir(tbxNarrow(dir).c_str(), 0755);
    if (entry.kind != TBX_ENTRY_KIND_BINARY) continue;
    std::wstring path;
    if (!tbxWriteCertifiedEntry(dir, name, entry.data, false, path)) {
      // An empty path means the entry was refused before a file name was formed, so there is
      // nothing to name in the log.
      if (!path.empty()) {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEProcessTask: Cert %W NOT added.\n"), path.c_str()));
      }
      continue;
    }
    // Each entry is tried on its own, so one certificate that throws does not stop the rest.
    try {
      if (node.addCA(path)) {
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEProcessTask: Cert %W added.\n"), path.c_str()));
      } else {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEProcessTask: Cert %W NOT added.\n"), path.c_str()));
      }
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEProcessTask: Cert %W ignored (%C).\n"), path.c_str(),
                 e.what()));
    }
  }
  // True once the group arrived, even if no entry was written or accepted, so the cycle stops
  // fetching it.
  return true;
}
