// The node's maintenance task. Before the node accepts any connection it
// loads the persisted object store; it keeps the object blacklist, and it
// reads node texts (registration-server answers and texts handed to the node)
// into the store.
#pragma once

#include <ace/Task.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "objid.h"

class TBXAceHelper;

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

  // The ids of objects this node neither stores nor passes on.
  std::set<TBXOBJID> getObjectBlacklist() const;
  void setObjectBlacklist(std::set<TBXOBJID> ids);

 private:
  TBXAceHelper& aceHelper;
  const uint16_t udpPort;
  std::atomic<bool> datastoreLoaded_{false};
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::set<TBXOBJID> objectBlacklist;
};
