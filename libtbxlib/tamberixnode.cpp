#include "tamberixnode.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Version.h>
#include <cryptopp/cryptlib.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "acehelper.h"
#include "cert.h"
#include "cryptokeys.h"
#include "dirobjectschunk.h"
#include "fileutil.h"
#include "logger.h"
#include "message.h"
#include "msgblock.h"
#include "nodestate.h"
#include "objectstore.h"
#include "options.h"
#include "router.h"
#include "rsapair.h"
#include "servicehandler.h"
#include "sha1id.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tbxutil.h"
#include "wtext.h"

namespace {

const char* const kVersionString = "0.4.44-mirro-castane-linux-x86";
const wchar_t* const kKeyFileName = L"secret.key";
const char* const kStateFileName = "core.state";
// The store's starting size and the router's extra ids per cell.
constexpr uint32_t kRouterExtra = 3;

bool isSystemMessage(const TBXMessage& m) {
  return m.getServiceName() == TBXServiceDefChunk::kSystemService;
}

// The address to listen on: every address when the host is "*".
bool listenAddress(const std::string& host, uint16_t port, ACE_INET_Addr& address) {
  return (host == "*" ? address.set(port) : address.set(port, host.c_str())) != -1;
}

bool listenAddress(const TBXConfigOptions& o, ACE_INET_Addr& address) {
  return listenAddress(o.bindIP, o.tcpPort, address);
}


}  // namespace

TamberixNode::TamberixNode(const TBXConfigOptions& o, const TBXClock& clock)
    : TamberixNode(o, TBXFolderLock(tbxNarrow(o.privateDataDir)), clock) {}

TamberixNode::TamberixNode(const TBXConfigOptions& o, TBXFolderLock held, const TBXClock& clock)
    : options(&o), folderLock_(std::move(held)), clock_(clock), certStore(std::make_unique<TBXX509CertStore>()) {
  if (folderLock_.folder() != tbxNarrow(o.privateDataDir))
    throw std::invalid_argument("TamberixNode: the folder held is " + folderLock_.folder() + ", not the data folder");
  reset();
}

TamberixNode::TamberixNode(const TBXConfigOptions& o, KeySource keySource, uint64_t seed,
                           const TBXClock& clock)
    : options(&o),
      folderLock_(tbxNarrow(o.privateDataDir)),
      clock_(clock),
      keySource_(std::move(keySource)),
      seed_(seed),
      certStore(std::make_unique<TBXX509CertStore>()) {
  reset();
}

std::unique_ptr<TBXRSAPair> TamberixNode::makeKeyPair() const {
  if (keySource_) {
    std::unique_ptr<TBXRSAPair> pair = keySource_();
    if (!pair) throw std::invalid_argument("RSAKey: stream not found");
    return pair;
  }
  return std::make_unique<TBXRSAPair>(options->privateDataDir, options->privateKeyLength,
                                      kKeyFileName);
}

TamberixNode::~TamberixNode() {
  shutdown();
  teardown();  // a node that never ran, or whose run failed
  certStore.reset();
  handlers.clear();
}

std::unique_ptr<TBXAceHelper> TamberixNode::makeNetwork() {
  TBXEngine::Setup setup;
  setup.keyPair = keyPair.get();
  setup.sessionKey = sessionKey;
  setup.bidirMode = &bidirMode;
  setup.seed = seed_ ? *seed_ : TBXRandom::fromEntropy().next();
  return std::make_unique<TBXAceHelper>(*objectStore, *this, *router, *options, setup);
}

bool TamberixNode::reset() {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  if (objectStore) return false;
  shutdown();
  const std::string dir = tbxNarrow(options->privateDataDir);

  std::unique_ptr<TBXRSAPair> pair = makeKeyPair();
  auto store = std::make_unique<TBXObjectStore>(pair->getObjId(), clock_);
  store->setLimits(options->storeLimits);
  auto adapter = std::make_unique<TBXObjectStoreRouterAdapter>(*store);
  auto newRouter = std::make_unique<TBXStandardRouter>(pair->getObjId(), *adapter, kRouterExtra);
  {
    std::unique_lock<std::shared_mutex> components(componentsLock);
    keyPair = std::move(pair);
    objectStore = std::move(store);
    routerStore = std::move(adapter);
    router = std::move(newRouter);
    sessionKey = getRandomId();
    aceHelper = makeNetwork();
  }
  // Marks the private data directory so that the file-sharing service never
  // shares it; a failure to write it changes nothing else.
  std::ofstream marker(dir + "/" + TamberixNode::kDoNotShareMarker, std::ios::binary | std::ios::trunc);
  marker << kVersionString;
  return true;
}

std::string TamberixNode::listenRefusal(const TBXConfigOptions& o) { return listenRefusal(o.bindIP, o.tcpPort); }

std::string TamberixNode::listenRefusal(const std::string& host, uint16_t port) {
  ACE_INET_Addr address;
  if (!listenAddress(host, port, address)) return "not an address of this host";
  ACE_SOCK_Acceptor probe;
  if (probe.open(address, 1) == -1) return std::strerror(errno);
  probe.close();
  return "";
}

bool TamberixNode::run() {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  if (running || !aceHelper) return false;

  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Korvantel core library %C, ACE %d.%d.%d, %C\n"), kVersionString,
             ACE_MAJOR_VERSION, ACE_MINOR_VERSION, ACE_MICRO_VERSION, OPENSSL_VERSION_TEXT));
  ACE_DEBUG((LM_NOTICE,
             ACE_TEXT("Current limits: streamsize: %u, off_t: %u, ACE_OFF_T: %u, ACE_LOFF_T: %u, "
                      "size_t:%u, streamoff: %u, streampos: %u, ptrdiff_t: %u\n"),
             unsigned(sizeof(std::streamsize) * 8), unsigned(sizeof(off_t) * 8),
             unsigned(sizeof(ACE_OFF_T) * 8), unsigned(sizeof(ACE_LOFF_T) * 8),
             unsigned(sizeof(size_t) * 8), unsigned(sizeof(std::streamoff) * 8),
             unsigned(sizeof(std::streampos) * 8), unsigned(sizeof(std::ptrdiff_t) * 8)));

  ACE_INET_Addr listen;
  if (!listenAddress(*options, listen)) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TamberixNode: cannot use the listen address %C\n"),
               options->bindIP.c_str()));
    return false;
  }

  // Without working TLS contexts no peer could talk to this node: it does
  // not start at all.
  if (!aceHelper->setupTLS()) {
    ACE_DEBUG((LM_CRITICAL,
               ACE_TEXT("TamberixNode: the TLS contexts cannot be set up, the node does not start.\n")));
    return false;
  }

  // The root CA is read before any task starts, so a missing one stops
  // nothing that runs.
  try {
    addRootCA(options->rootCAFile);
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TamberixNode: cannot load the root CA %W: %C\n"),
               options->rootCAFile.c_str(), e.what()));
    return false;
  }

  // The address is bound before any thread starts: a refused one then stops
  // nothing (stopping started threads here, under the node lock, could wait
  // for a service timer that waits for that lock), and the port the system
  // chose for port 0 is known before the first registration or announcement.
  // Connections are taken once the tasks run; until then they wait in the
  // listen queue.
  if (aceHelper->acceptor->listen(listen, 1) == -1) {
    // The address in the name: a taken TCPPORT is the usual reason, and the
    // line must say which port it is.
    const std::string name = "TBXMainAcceptor " + options->bindIP + ":" + std::to_string(options->tcpPort);
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%p\n"), name.c_str()));
    return false;
  }
  ACE_INET_Addr listening;
  if (aceHelper->acceptor->localAddress(listening) == 0) {
    aceHelper->setListenPort(listening.get_port_number());
  }
  aceHelper->startTasks();
  if (aceHelper->acceptor->start(aceHelper->reactor.get()) == -1) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TamberixNode: the listening socket cannot be watched.\n")));
  }
  running = true;
  startTime = clock_.now();
  if (options->startJoined) aceHelper->sysMsgTask->setJoined();
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Started Node **************** on %C:%u.(PID=%P)\n"),
             options->bindIP.c_str(), unsigned(aceHelper->listenPort())));
  return true;
}

void TamberixNode::shutdown() {
  if (!running.exchange(false)) return;
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Stopping Node.\n")));
  {
    std::shared_lock<std::shared_mutex> components(componentsLock);
    if (aceHelper) {
      aceHelper->timeoutHandler.cancelAll();
      // Threads waiting for objects return now; the waits would hold the
      // network object up.
      aceHelper->engine().endAllWaits();
    }
  }
  Handlers leaving;
  {
    std::lock_guard<std::recursive_mutex> guard(nodeLock);
    leaving.swap(handlers);
  }
  for (auto& [name, handler] : leaving) handler->finish();
  teardown();
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Stopped Node.\n")));
}

void TamberixNode::teardown() {
  std::unique_ptr<TBXAceHelper> helper;
  std::unique_ptr<TBXStandardRouter> oldRouter;
  std::unique_ptr<TBXObjectStoreRouterAdapter> oldAdapter;
  std::unique_ptr<TBXObjectStore> oldStore;
  std::unique_ptr<TBXRSAPair> oldPair;
  {
    std::unique_lock<std::shared_mutex> components(componentsLock);
    helper = std::move(aceHelper);
    oldRouter = std::move(router);
    oldAdapter = std::move(routerStore);
    oldStore = std::move(objectStore);
    oldPair = std::move(keyPair);
  }
  helper.reset();  // stops every task before what they use goes away
  oldRouter.reset();
  oldAdapter.reset();
  oldStore.reset();
  oldPair.reset();
}

TBXOBJID TamberixNode::getNodeId() const {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return keyPair ? keyPair->getObjId() : TBXOBJID::Null;
}

TBXOBJID TamberixNode::getSessionKey() const {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return sessionKey;
}

TBXOBJID TamberixNode::getIdFromRaw(const uint8_t* bytes, uint32_t length) {
  return tbxSha1Id(bytes, length);
}

TBXOBJID TamberixNode::getIdFromRaw(const std::string& text) { return tbxSha1Id(text); }

TBXOBJID TamberixNode::getRandomId() {
  // The thread's own generator, seeded once: a pool seeded at every call
  // opened the system's random device each time, and threw, ending the
  // process, whenever the process had run out of descriptors.
  TBXOBJID id;
  GlobalRNG().GenerateBlock(id.data(), TBXOBJID::kSize);
  return id;
}

std::string TamberixNode::getVersionString() { return kVersionString; }

TBXLogger* TamberixNode::getLogger() { return TBXLogger::instance(); }

unsigned long TamberixNode::messagePriority(const TBXMessage& m, bool local, const TBXOBJID& self) {
  const unsigned long size = m.getSize();
  if (isSystemMessage(m)) {
    // An answer to a ping goes ahead of the node's system backlog: behind
    // it, a node that is only behind would answer after its pinger had
    // given it up for dead, and the dead-node requests that follow would
    // put yet more load on the nodes already behind.
    if (!local && m.getCommand() == TBXSERVICE_SYSTEM1_CMD_PONG) return MSGPRIO_PONG;
    unsigned long priority =
        (!local && m.getCommand() == TBXSERVICE_SYSTEM1_CMD_PING) ? MSGPRIO_PING : MSGPRIO_SYSTEM;
    if (!m.getSrc().isNull()) ++priority;
    return priority;
  }
  if (local) {
    const TBXOBJID sender = m.getSender();
    if (sender.isNull() || sender == self) return MSGPRIO_APP_SELF;
    // Smaller messages from other nodes first; a huge one goes last instead
    // of wrapping round to the head of the queue.
    return size >= MSGPRIO_APP_LOCAL ? 0 : MSGPRIO_APP_LOCAL - size;
  }
  if (m.getTarget() == self) return MSGPRIO_APP_SELF;
  return size + MSGPRIO_APP_REMOTE;
}

bool TamberixNode::send(TBXMessage* message, bool local, uint32_t timeoutSeconds) {
  if (!message) return false;
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return sendHeld(message, local, timeoutSeconds);
}

bool TamberixNode::sendHeld(TBXMessage* message, bool local, uint32_t timeoutSeconds) {
  std::unique_ptr<TBXMessage> owned(message);
  if (!running || !aceHelper) return false;
  return aceHelper->queue(std::move(owned), local, timeoutSeconds);
}

bool TamberixNode::registerHandler(TBXServiceHandler* handler) {
  if (!handler) return false;
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  const std::string& name = handler->getName();
  if (!handlers.emplace(name, handler).second) return false;
  ACE_DEBUG((LM_INFO, ACE_TEXT("Service %C registered.\n"), name.c_str()));
  if (!handler->init()) {
    handlers.erase(name);
    return false;
  }
  return true;
}

TBXServiceHandler* TamberixNode::getHandlerFor(const std::string& serviceName) {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  auto it = handlers.find(serviceName);
  return it == handlers.end() ? nullptr : it->second;
}

TamberixNode::Handlers TamberixNode::handlersSnapshot() {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  return handlers;
}

bool TamberixNode::setTimer(TBXServiceHandler* handler, uint32_t seconds, void* data) {
  if (!handler || seconds == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return false;
  return aceHelper->timeoutHandler.schedule(*aceHelper->reactor, handler->getName(), data, seconds);
}

bool TamberixNode::publishObject(TBXBaseDirectoryObject* object, bool local,
                                 const TBXOBJID& target) {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return false;
  return aceHelper->engine().publishObject(object, local, target);
}

bool TamberixNode::batchPublishObjects(const std::vector<TBXBaseDirectoryObject*>& objects,
                                       bool local) {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return false;
  return aceHelper->engine().batchPublishObjects(objects, local);
}

bool TamberixNode::synchGetObject(const TBXOBJID& id, TBXDirectoryObjectPtr& out,
                                  uint32_t waitSeconds, uint64_t minVersion) {
  if (id.isNull()) return false;
  TBXDirectoryObjectPtr found;
  {
    std::shared_lock<std::shared_mutex> components(componentsLock);
    if (!objectStore) return false;
    found = objectStore->get(id);
  }
  if (found) {
    // The object's lock is taken outside the components lock (callers hold
    // object locks when they ask the node things), and only to read the
    // version: a send thread may need it to encode this very object while
    // the requests go out.
    found.lock();
    const uint64_t version = found->getVersion();
    found.unlock();
    if (version >= minVersion) {
      out = found;
      return true;
    }
  }
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!running || !aceHelper || !objectStore) return false;
  // The engine ends the wait on a reactor thread (time-out), the system task
  // (answers) or at shutdown; this thread only waits for that.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> over = ended->get_future();
  if (!aceHelper->engine().requestObject(id, minVersion, waitSeconds,
                                         [ended](bool) { ended->set_value(); })) {
    return false;
  }
  over.wait();
  if (TBXDirectoryObjectPtr arrived = objectStore->get(id)) {
    out = arrived;
    return true;
  }
  return false;
}

float TamberixNode::getDLSpeedLimit() {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return aceHelper ? aceHelper->getDownloadLimit() : 0.0f;
}

float TamberixNode::getULSpeedLimit() {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return aceHelper ? aceHelper->netSendTask->getSpeedLimit() : 0.0f;
}

void TamberixNode::setSpeedLimit(float upload, float download) {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return;
  aceHelper->setSpeedLimit(download);
  aceHelper->netSendTask->setSpeedLimit(upload);
}

uint32_t TamberixNode::getUptime() const {
  const int64_t started = startTime.load();
  if (started == 0) return 0;
  const int64_t up = clock_.now() - started;
  return up > 0 ? static_cast<uint32_t>(up) : 0;
}

bool TamberixNode::seemsFirewalled() {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return aceHelper && getUptime() > options->timings.firewalledAfterSeconds &&
         aceHelper->nbrIncomingConnections.load() == 0;
}

bool TamberixNode::initComplete() {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return router && router->initComplete() && running;
}

bool TamberixNode::areWeTarget(const TBXOBJID& id) {
  std::shared_lock<std::shared_mutex> components(componentsLock);
  return router && router->areWeTarget(id, TBXOBJID::Null);
}

bool TamberixNode::addRootCA(const std::wstring& certificateFile) {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  certStore->clear();
  return certStore->addCert(certificateFile);
}

bool TamberixNode::addCA(const std::wstring& certificateFile) {
  TBXX509Cert certificate(certificateFile);
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  // Only the configured root CA is trusted as it is; every other certificate
  // must chain to what is held, so that no certificate from the network can
  // become a root.
  if (certStore->size() == 0 || !certStore->verify(certificate)) return false;
  return certStore->addCert(certificateFile);
}

bool TamberixNode::trustsCertificate(const TBXX509Cert& certificate) {
  std::lock_guard<std::recursive_mutex> guard(nodeLock);
  return certStore->size() != 0 && certStore->verify(certificate);
}

namespace {

// Whether the object's signature is the certificate holder's; a certificate
// key that the key library cannot use proves nothing.
bool signedUnder(const TBXBaseDirectoryObject& object, const TBXX509Cert& certificate) {
  try {
    return object.verify(certificate.getPublicKey().getKey(), certificate.getPublicKey().getKeySize());
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TamberixNode: certificate key of %C unusable (%C).\n"),
               certificate.getSubjectDN().c_str(), e.what()));
    return false;
  }
}

}  // namespace

bool TamberixNode::publishCertifiedObject(const std::string& name, TBXBaseDirectoryObject* object,
                                          const TBXX509Cert& certificate,
                                          const TBXRSASecretKey& key) {
  if (!object) return false;
  const TBXOBJID id = tbxCertifiedObjectId(certificate, name);
  if (!trustsCertificate(certificate)) return false;
  TBXDirectoryObjectPtr held(object);
  held.lock();
  object->setObjId(id);
  // Signing with a key that is not the certificate's makes an object no
  // fetcher accepts: the check after signing refuses it here already.
  if (!object->sign(key, certificate.getPublicKey()) || !signedUnder(*object, certificate)) {
    return false;
  }
  if (object->getSizeOnWire() > kTBXMaxCertifiedObjectSize) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TamberixNode: certified object %C too large to send (%u bytes).\n"),
               name.c_str(), object->getSizeOnWire()));
    return false;
  }
  object->setRepublish(true);
  held.unlock();
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!objectStore) return false;
  // Removed first so that this copy replaces the stored one whatever their
  // versions.
  objectStore->remove(id);
  return objectStore->add(object);
}

bool TamberixNode::getCertifiedObject(const std::string& name, const TBXX509Cert& certificate,
                                      TBXDirectoryObjectPtr& out, uint32_t waitSeconds) {
  const TBXOBJID id = tbxCertifiedObjectId(certificate, name);
  if (!trustsCertificate(certificate)) return false;
  TBXDirectoryObjectPtr fetched;
  if (!synchGetObject(id, fetched, waitSeconds, 0)) return false;
  fetched.lock();
  const bool genuine = signedUnder(*fetched, certificate);
  fetched.unlock();
  if (!genuine) return false;
  out = fetched;
  return true;
}

bool TamberixNode::manualAddNode(const std::string& text) {
  if (text.size() > kMaxNodeTextLength) return false;
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return false;
  // The text ends at its first NUL, as a C string would.
  return aceHelper->processTask->parseNodeText(std::string_view(text.c_str()));
}

std::string TamberixNode::stateFilePath() const {
  return tbxNarrow(options->privateDataDir) + "/" + kStateFileName;
}

void TamberixNode::saveState() const {
  try {
    TBXNodeState state;
    {
      std::shared_lock<std::shared_mutex> components(componentsLock);
      if (!aceHelper || !objectStore) throw std::runtime_error("the node is shut down");
      state.uploadLimit = aceHelper->netSendTask->getSpeedLimit();
      state.downloadLimit = aceHelper->getDownloadLimit();
      state.objectBlacklist = aceHelper->processTask->getObjectBlacklist();
      state.nodeBlacklist = objectStore->getNodeBlacklist();
      state.bidirMode = bidirMode;
    }
    for (const auto* ids : {&state.nodeBlacklist, &state.objectBlacklist}) {
      if (ids->size() > TBXNodeState::kMaxIds) {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("TamberixNode: blacklist of %u ids saved as its first %u\n"),
                   unsigned(ids->size()), unsigned(TBXNodeState::kMaxIds)));
      }
    }
    // A crash while saving leaves the previous state whole.
    if (!tbxWriteFileAtomic(stateFilePath(), state.encode(), S_IRUSR | S_IWUSR)) {
      throw std::runtime_error(std::strerror(errno));
    }
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Cannot save state: %C\n"), e.what()));
  } catch (...) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Cannot save state\n")));
  }
}

void TamberixNode::loadState() {
  std::ifstream file(stateFilePath(), std::ios::binary);
  if (!file) return;
  std::string bytes(TBXNodeState::kMaxBytes, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  TBXNodeState state;
  try {
    state = TBXNodeState::decode(bytes);
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Cannot load state: %C\n"), e.what()));
    return;
  } catch (...) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Cannot load state\n")));
    return;
  }
  if (state.version > TBXNodeState::kVersion) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("State info is wrong version %u\n"), state.version));
    return;
  }
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper || !objectStore) return;
  // Negative or NaN limits from a damaged file count as unlimited.
  aceHelper->setSpeedLimit(state.downloadLimit);
  aceHelper->netSendTask->setSpeedLimit(state.uploadLimit);
  aceHelper->processTask->setObjectBlacklist(std::move(state.objectBlacklist));
  objectStore->setNodeBlacklist(state.nodeBlacklist);
  bidirMode = state.bidirMode;
}

namespace {
template <class T>
void element(std::string& out, const char* name, const T& value) {
  out += "<";
  out += name;
  out += ">";
  if constexpr (std::is_convertible_v<T, std::string>) {
    for (char c : std::string(value)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
  } else {
    out += cast_stream<std::string>(value);
  }
  out += "</";
  out += name;
  out += ">";
}
// Whether text[at] ('&') opens a character or entity reference XML knows.
bool opensReference(const std::string& text, size_t at) {
  static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  for (const char* named : kNamed) {
    if (text.compare(at, std::char_traits<char>::length(named), named) == 0) return true;
  }
  size_t i = at + 1;
  if (i >= text.size() || text[i] != '#') return false;
  ++i;
  const bool hexadecimal = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hexadecimal) ++i;
  const size_t digits = i;
  while (i < text.size() && (hexadecimal ? std::isxdigit(static_cast<unsigned char>(text[i]))
                                         : std::isdigit(static_cast<unsigned char>(text[i])))) {
    ++i;
  }
  return i > digits && i < text.size() && text[i] == ';';
}

// A service's fragment keeps the references it wrote; an "&" that opens
// none would leave the document unreadable, so it becomes one.
void appendFragment(std::string& out, const std::string& fragment) {
  for (size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '&' && !opensReference(fragment, i)) {
      out += "&amp;";
    } else {
      out += fragment[i];
    }
  }
}
}  // namespace

std::string TamberixNode::getXMLInfoString() {
  const Handlers services = handlersSnapshot();
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><KorvantelInfo><NodeInfo>";
  {
    std::shared_lock<std::shared_mutex> components(componentsLock);
    if (aceHelper && objectStore && router) {
      const bool joined = router->initComplete() && running;
      element(xml, "id", keyPair->getObjId().toString());
      element(xml, "uptime", getUptime());
      uint32_t joinedFor = 0;
      if (joined) {
        joinedFor = static_cast<uint32_t>(clock_.now() - aceHelper->sysMsgTask->getJoinTime());
      }
      element(xml, "jointime", joinedFor);
      const uint32_t valid = objectStore->getNbrValidNodes();
      const uint32_t hops = router->getNbrHops();
      std::string state;
      if (joined && valid == 0) {
        state = "Ready, but alone: problem ?";
      } else if (joined) {
        const double r = static_cast<double>(valid) / hops;
        const bool close = (r >= 0.9 && r <= 1.1) ||
                           (valid > hops ? valid - hops : hops - valid) <= 1;
        state = close ? "Ready" : "Ready, but seems not totally joined";
      } else if (getUptime() > options->timings.firewalledAfterSeconds &&
                 aceHelper->nbrIncomingConnections.load() == 0) {
        state = "You seem to be behind a closed firewall";
      } else {
        state = "Synching with Korvantel network";
      }
      element(xml, "state", state);
      element(xml, "nbrobjects", objectStore->getNbrObjects());
      element(xml, "nbrnodes", objectStore->getNbrNodes());
      element(xml, "nbractivenodes", valid);
      element(xml, "nbrroutednodes", hops - 1);
      ACENetSendTask& sender = *aceHelper->netSendTask;
      element(xml, "bytessent", sender.getBytesSent());
      element(xml, "bytesreceived", aceHelper->statistics().bytesReceived.load());
      element(xml, "compressionratio", sender.getCompressionRatio());
      element(xml, "msgsent", sender.getNbrMessagesSent());
      element(xml, "msgreceived", aceHelper->statistics().nbrMessagesReceived.load());
      element(xml, "msgtrashed", sender.getNbrMessagesTrashed());
      element(xml, "msginsendqueue", sender.getQueueSize());
      element(xml, "msginsysqueue", aceHelper->sysMsgTask->queuedMessages());
      element(xml, "msginappqueue", aceHelper->appMsgTask->queuedMessages());
      element(xml, "msgdropinpipe", static_cast<int32_t>(aceHelper->statistics().nbrMessagesDroppedInPipe.load()));
      element(xml, "version", std::string(kVersionString));
      element(xml, "linkmode", std::string(bidirMode ? "NAT traversal (suboptimal)" : "Direct link"));
      element(xml, "nbrproxiednodes", aceHelper->proxiedNodeCount());
    }
  }
  xml += "</NodeInfo>";
  for (auto& [name, service] : services) appendFragment(xml, service->getXMLInfoString());
  xml += "</KorvantelInfo>";
  return xml;
}

std::ostream& TamberixNode::debug(std::ostream& out) {
  out << "\n\n<<<<>>>> MARK Tstamp:" << clock_.now() << "\n";
  if (!running) {
    out << "Node not running.\n";
    return out;
  }
  if (!initComplete()) {
    out << "Init in progress...\n";
    return out;
  }
  const std::string xml = getXMLInfoString();
  std::shared_lock<std::shared_mutex> components(componentsLock);
  if (!aceHelper) return out;
  const char* const dashes = "---------------------\n";
  router->dump(out);
  out << dashes;
  aceHelper->dump(out);
  out << dashes << xml << "\n" << dashes;
  objectStore->dump(out);
  return out;
}
