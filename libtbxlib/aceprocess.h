// The node's maintenance task. Before the node accepts any connection it
// loads the persisted object store, then runs the maintenance cycle
// (processcycle.h) until it is cancelled, and persists the store once more
// as it ends. It keeps the object blacklist, registers
// the node with the registration servers, reads node texts (their answers and
// texts handed to the node) into the store, and announces the node on the
// LAN and listens for the other nodes there.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "aceprocess.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Task.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dirobject.h"
#include "landiscovery.h"
#include "objid.h"

class TBXAceHelper;
class TBXObjectStore;

class ACEProcessTask : public ACE_Task_Base {
 public:
  ACEProcessTask(TBXAceHelper& aceHelper, uint16_t udpPort);
  ~ACEProcessTask() override;

  // Starts the task's thread, which loads the datastore first.
  int open(void* args = nullptr) override;
  int svc() override;
  // Asks the thread to end (cooperatively) without waiting for it.
  void cancel();

  // Loads "datastore.bin.tmp", then "datastore.bin", from the private data
  // directory into the store, so that the newer copy of every object wins,
  // and marks the datastore loaded. Callable without the task's thread.
  void loadDatastore();
  bool datastoreLoaded() const { return datastoreLoaded_.load(); }
  // Waits until loadDatastore has run (or the task was cancelled).
  void waitDatastoreLoaded();

  // Adds the nodes of a node text to the store: each line naming a node other
  // than this one creates a node object, not valid until the node is heard
  // from, or moves the address of one not valid (the text is not
  // authenticated, so it never changes a node known to be alive). True when
  // at least one line named another node.
  bool parseNodeText(std::string_view text);

  // One registration attempt with every configured registration server,
  // reporting this node's id, TCP port (options.tcpPort), address
  // (reportedAddress) and version; the node lists answered go through
  // parseNodeText. True when at least one answer named another node. Runs on
  // the calling thread and may take minutes with servers out of reach.
  bool getOOB(bool firewalled);
  // The address registrations report: options.publicIP when given, else the
  // first address of the host's own name (getNICIp, the system resolver).
  std::string reportedAddress() const;

  // The LAN discovery step of a cycle: announces this node on the discovery
  // port and adds every node heard there to the store as not yet valid (a
  // datagram proves nothing, so a known live node keeps its address). Returns
  // the nodes heard. Nothing while the LAN socket is closed (discovery off,
  // thread not started or ended). Callable without the task's thread; it
  // waits up to about a second after the last datagram.
  std::vector<TBXLanHeard> lanDiscoveryStep();
  bool lanDiscoveryOpen() const;

  // The ids of objects this node neither stores nor passes on.
  std::set<TBXOBJID> getObjectBlacklist() const;
  void setObjectBlacklist(std::set<TBXOBJID> ids);

  // The certified configuration, fetched by the maintenance cycle once the
  // node has joined (nothing is fetched before), until each answers true.
  //
  // Fetches "NodeBlackList" and "ObjIDBlackList" under the root CA of the
  // options (waiting up to 15 s for each, by default) and installs each one that arrives
  // as the store's node blacklist and this task's object blacklist. True
  // when both were taken.
  bool getBlackLists();
  // Fetches the "teleconf" group under the root CA (waiting up to 5 s, by default) and writes its
  // "binary" entries into the teleconf directory of the private data
  // directory, each then offered to the node as a CA (kept only when it
  // chains to the root). An entry whose name would leave that directory is
  // refused. True once the group was taken, whatever became of its entries.
  bool getTeleconf();

 private:
  // The maintenance cycles, each followed by its pause, until cancelled.
  void runCycles();

  TBXAceHelper& aceHelper;
  // The LAN socket, opened by the thread when it starts and closed when it
  // ends; lanLock_ keeps one step, open or close at a time on it.
  mutable std::mutex lanLock_;
  TBXLanDiscovery lan_;
  std::atomic<bool> datastoreLoaded_{false};
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::set<TBXOBJID> objectBlacklist;
};
