// Statistics reporting: when statistics are enabled, every directory object
// this node serves to another node's GET is reported (id, class name, short
// name) to each configured statistics URL. The HTTP work runs on a thread of
// its own, so the system message thread that finds the objects never waits for
// a server: when the queue is full the report is dropped and counted.
#pragma once

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "objid.h"

class TBXBaseDirectoryObject;
class TBXConfigOptions;
class TBXProxyProbe;

class ACEStatTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // One report.
  struct statType {
    TBXOBJID id;             // the served object's id (replica 0)
    std::string className;   // its class in the object model
    std::wstring shortName;  // what the class's info extracter names it; empty without one
  };

  // The options (statistics switch and URLs, proxy) must outlive the task,
  // and so must `probe` (the node's proxy finding) when given.
  explicit ACEStatTask(const TBXConfigOptions& options, TBXProxyProbe* probe = nullptr);
  // Stops the thread when it runs; reports still queued are dropped.
  ~ACEStatTask() override;

  // Starts the one reporting thread.
  int open(void* args = nullptr) override;
  int svc() override;
  // Drops the queued reports, closes the queue (which ends the thread once
  // the report in hand, if any, is sent) and waits for the thread. Reports
  // offered afterwards are dropped.
  void stop();

  // Queues a report for an object served to another node, without ever
  // waiting: with the queue at its high water mark the report is dropped and
  // counted. Call it holding the object's lock (the extracter reads the
  // object). Nothing when statistics are off; the certified lists and file
  // groups (TBXOBJIDListDirectoryObject, TBXBinaryContainerDirectoryObject)
  // are never reported. Always true.
  bool addStatOnGet(TBXBaseDirectoryObject* object);

  // The report on an object, or nothing for the classes never reported.
  static std::optional<statType> reportFor(TBXBaseDirectoryObject* object);

  // Sends the report to every configured statistics URL, each on a connection
  // of its own; the answers are not read. True when at least one request went
  // out.
  bool registerStat(const statType& record);

  // Reports dropped because the queue was full (or closed).
  uint64_t droppedReports() const { return dropped_.load(); }

  // The request text: the URL, "?v=1&oid=", the id, "&class=", the class
  // name, "&sname=" and the short name in UTF-8, values percent-encoded.
  static std::string statRequest(const std::string& url, const statType& record);

 private:
  void drop();

  const TBXConfigOptions& options_;
  TBXProxyProbe* probe_;
  std::atomic<uint64_t> dropped_{0};
  // Set while reports are being dropped, so that one log line marks each run
  // of drops.
  std::atomic<bool> dropping_{false};
};
