// The node: the one object through which services, the agent and the client
// interface reach the overlay. It owns the node key pair, the object store,
// the router and the network object; services register with it by name, ask
// it for timers, hand it every outgoing message, and publish and fetch
// directory objects through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "dirobject.h"
#include "engine.h"
#include "fileutil.h"
#include "objid.h"

class TBXAceHelper;
class TBXConfigOptions;
class TBXLogger;
class TBXMessage;
class TBXObjectStore;
class TBXObjectStoreRouterAdapter;
class TBXRSAPair;
class TBXServiceHandler;
class TBXStandardRouter;
class TBXX509Cert;
class TBXX509CertStore;
class TBXRSASecretKey;

class TamberixNode final : public TBXObjectPublisher {
 public:
  // Message priorities (see messagePriority).
  // A PONG leaves before every other system message (see messagePriority).
  static constexpr unsigned long MSGPRIO_PONG = 0;
  static constexpr unsigned long MSGPRIO_SYSTEM = 1;
  static constexpr unsigned long MSGPRIO_PING = 50;
  static constexpr unsigned long MSGPRIO_APP_SELF = 100;
  static constexpr unsigned long MSGPRIO_APP_LOCAL = 1000000;
  static constexpr unsigned long MSGPRIO_APP_REMOTE = 100;
  // Objects per PUBLISH message of a batch, and the size estimate at which a
  // batch message is closed (0.7 x 512 KiB, as a float).
  static constexpr uint32_t kBatchMaxObjects = TBXEngine::kBatchMaxObjects;
  static constexpr float kBatchMaxSize = TBXEngine::kBatchMaxSize;
  // Longest text manualAddNode takes.
  static constexpr size_t kMaxNodeTextLength = 4095;
  // A file of this name keeps its folder, and everything below it, out of
  // every share.
  static constexpr const char* kDoNotShareMarker = ".kvdonotshare";

  // Keeps the options (which must outlive the node) and the clock (the
  // node's only time source, also the store's), then resets: loads or makes
  // the key pair and builds the store, the router and the network object.
  // The node holds its private data directory for its whole life: while
  // another node (in this process or another) holds it, the constructor
  // throws std::runtime_error naming the directory. An exception of the key
  // pair passes on.
  explicit TamberixNode(const TBXConfigOptions& options, const TBXClock& clock = TBXClock::real());
  // The same with the hold on the private data directory already taken, by
  // a caller that must not touch the directory's files before it holds it
  // (the log file, say). Throws std::invalid_argument when `held` is another
  // folder.
  TamberixNode(const TBXConfigOptions& options, TBXFolderLock held, const TBXClock& clock = TBXClock::real());
  // A node whose key pair comes from `keySource` at every reset instead of
  // the key file (a key held in memory, or one of a pool of ready keys), and
  // whose network draws its random numbers from `seed`.
  using KeySource = std::function<std::unique_ptr<TBXRSAPair>()>;
  // The private data directory is held as above.
  TamberixNode(const TBXConfigOptions& options, KeySource keySource, uint64_t seed,
               const TBXClock& clock = TBXClock::real());
  ~TamberixNode();
  TamberixNode(const TamberixNode&) = delete;
  TamberixNode& operator=(const TamberixNode&) = delete;

  // Builds the components; false when they exist (a node is reset again only
  // after shutdown).
  bool reset();
  // Starts the network and listens; false when running, when the node was
  // shut down and not reset, when the root CA cannot be loaded, or when the
  // listening address cannot be bound (the network is stopped again then and
  // run may be retried).
  bool run();
  // Stops a running node: services finish and are forgotten, the network
  // stops, the components are freed. Nothing for a node that is not running.
  void shutdown();
  bool isRunning() const { return running.load(); }

  // SHA-1 of the node's public key; Null when the node has no key pair.
  TBXOBJID getNodeId() const;
  TBXOBJID getSessionKey() const;
  static TBXOBJID getIdFromRaw(const uint8_t* bytes, uint32_t length);
  static TBXOBJID getIdFromRaw(const std::string& text);
  // 20 bytes from a freshly seeded generator.
  static TBXOBJID getRandomId();
  static std::string getVersionString();
  // Why a node of these options could not listen now (its BINDIP and
  // TCPPORT taken, say), found by binding and letting go at once; empty when
  // it could.
  static std::string listenRefusal(const TBXConfigOptions& options);
  // The same for any TCP endpoint of this host: `host` a name or an address
  // ("*": every address).
  static std::string listenRefusal(const std::string& host, uint16_t port);

  // The priority a message gets in the queues: a system message 1 (a PING
  // for another node 50), plus 1 when it carries a source; a service message
  // for local handling 100 when its sender is unset or `self`, else 1,000,000
  // minus its size (never below 0); one for another node 100 when its target
  // is `self`, else 100 plus its size.
  static unsigned long messagePriority(const TBXMessage& message, bool local, const TBXOBJID& self);

  // Takes the message in every case. Local true hands it to this node's
  // message tasks, false queues it for the network. Waits at most
  // timeoutSeconds for room (0: as long as the node runs). True when queued;
  // otherwise the message is deleted (and a refused enqueue is counted).
  bool send(TBXMessage* message, bool local, uint32_t timeoutSeconds);

  // Not taken over. False for null, a name already registered, or when the
  // service's init refuses (the registration is undone then).
  bool registerHandler(TBXServiceHandler* handler);
  TBXServiceHandler* getHandlerFor(const std::string& serviceName);
  // A repeating timer: the service's handleTimer(data) every `seconds` on a
  // reactor thread, until it answers false or the service is gone.
  bool setTimer(TBXServiceHandler* handler, uint32_t seconds, void* data);

  // Sends the object in PUBLISH messages towards its three replica ids
  // (target Null) or to `target`, skipping ids this node serves itself.
  bool publishObject(TBXBaseDirectoryObject* object, bool local, const TBXOBJID& target) override;
  // Publishes many objects in few messages: per replica round, at most 10
  // objects per message, grouped by next hop.
  bool batchPublishObjects(const std::vector<TBXBaseDirectoryObject*>& objects, bool local);
  // The stored object when its version is at least minVersion. Otherwise
  // asks the three replica ids for it and waits up to waitSeconds for it to
  // arrive; a stored copy that is too old is still returned (and replaced in
  // the store when a newer one arrives), so callers check the version.
  bool synchGetObject(const TBXOBJID& id, TBXDirectoryObjectPtr& out, uint32_t waitSeconds,
                      uint64_t minVersion);

  // Publishes `object` as the certified object `name` of the certificate's
  // holder: the id comes from the certificate's common name and the name,
  // the object is signed with `key` and carries the certificate's key, and it
  // replaces any stored copy, marked for the store scan to send out. False,
  // with nothing stored, when the certificate does not chain to a trusted CA,
  // when key is not the certificate's key, or when the signed object is too
  // large to travel. The caller keeps its reference.
  bool publishCertifiedObject(const std::string& name, TBXBaseDirectoryObject* object,
                              const TBXX509Cert& certificate, const TBXRSASecretKey& key);
  // Fetches the certified object `name` of the certificate's holder (the
  // stored copy, else from its replica holders within waitSeconds) into
  // `out`. False, with `out` untouched, when the certificate does not chain
  // to a trusted CA, when nothing arrives, or when the object is not signed
  // with the certificate's key.
  bool getCertifiedObject(const std::string& name, const TBXX509Cert& certificate,
                          TBXDirectoryObjectPtr& out, uint32_t waitSeconds);

  const TBXConfigOptions& getOptions() const { return *options; }
  const TBXClock& getClock() const { return clock_; }
  TBXObjectStore* getObjectStore() const { return objectStore.get(); }
  TBXRSAPair* getCryptoInfo() const { return keyPair.get(); }
  TBXStandardRouter* getRouter() const { return router.get(); }
  // The network object; null after shutdown until the next reset.
  TBXAceHelper* getAceHelper() const { return aceHelper.get(); }
  static TBXLogger* getLogger();

  // Speed limits in kbit/s, 0 = unlimited.
  float getDLSpeedLimit();
  float getULSpeedLimit();
  void setSpeedLimit(float upload, float download);
  // Whole seconds since the last successful run; 0 before the first.
  uint32_t getUptime() const;
  // Long enough up without a single accepted connection.
  bool seemsFirewalled();
  // Joined (the router has been filled) and running.
  bool initComplete();
  bool areWeTarget(const TBXOBJID& id);
  bool getBidirMode() const { return bidirMode.load(); }
  void setBidirMode(bool on) { bidirMode = on; }
  // The flag itself, for the maintenance cycle that switches it.
  std::atomic<bool>& bidirModeFlag() { return bidirMode; }

  // Adds a CA certificate that chains to the root CA this node trusts (and
  // to the CAs added under it); false when it does not. An unreadable file
  // throws std::invalid_argument.
  bool addCA(const std::wstring& certificateFile);
  // Whether the certificate chains to the root CA or a CA added under it.
  bool trustsCertificate(const TBXX509Cert& certificate);
  // Reads a node text ("<40 hex digits>:<address>:<port>" per line) into the
  // store: nodes other than this one that are not known alive are recorded,
  // unauthenticated. False for a text longer than 4095 characters or without
  // a usable line.
  bool manualAddNode(const std::string& text);

  // "core.state" in the private data directory, written crash-safe.
  void saveState() const;
  // Applies "core.state" when it can be read whole; nothing changes otherwise.
  void loadState();
  // The status document: <KorvantelInfo><NodeInfo>...</NodeInfo> followed by
  // every service's fragment.
  std::string getXMLInfoString();
  std::ostream& debug(std::ostream& out);

 private:
  using Handlers = std::map<std::string, TBXServiceHandler*>;

  std::string stateFilePath() const;
  bool addRootCA(const std::wstring& certificateFile);
  // Moves the components out under the lock, then frees them, the network
  // first (which stops every task).
  void teardown();
  std::unique_ptr<TBXAceHelper> makeNetwork();
  Handlers handlersSnapshot();
  // send with componentsLock held (shared).
  bool sendHeld(TBXMessage* message, bool local, uint32_t timeoutSeconds);
  std::unique_ptr<TBXRSAPair> makeKeyPair() const;

  const TBXConfigOptions* options;
  // Taken before the key is read or made, let go after everything is saved.
  TBXFolderLock folderLock_;
  const TBXClock& clock_;
  KeySource keySource_;
  // The network's seed; none: drawn from the system's entropy each time.
  std::optional<uint64_t> seed_;
  std::atomic<bool> running{false};
  std::atomic<bool> bidirMode{false};
  std::atomic<int64_t> startTime{0};
  // Guards the component pointers: held shared while they are used, taken
  // exclusively only to put them in place or move them out, never while the
  // network stops.
  mutable std::shared_mutex componentsLock;
  std::unique_ptr<TBXRSAPair> keyPair;
  std::unique_ptr<TBXAceHelper> aceHelper;
  std::unique_ptr<TBXObjectStoreRouterAdapter> routerStore;
  std::unique_ptr<TBXStandardRouter> router;
  std::unique_ptr<TBXObjectStore> objectStore;
  // Guards the handler map, the timer set-up and the certificate store.
  mutable std::recursive_mutex nodeLock;
  Handlers handlers;
  std::unique_ptr<TBXX509CertStore> certStore;
  TBXOBJID sessionKey;
};
