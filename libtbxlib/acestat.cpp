#include "acestat.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_signal.h>
#include <ace/Thread_Manager.h>

#include <cstring>
#include <exception>
#include <memory>

#include "MetaSearch/msinfoextracter.h"
#include "client_connect.h"
#include "dirobject.h"
#include "logger.h"
#include "options.h"
#include "wtext.h"
#include "stopsignals.h"

namespace {

using statType = ACEStatTask::statType;

// A queue entry: its data is the record's pointer, so the queue's water marks
// count entries as the pointer's size; the block owns the record, so whoever
// releases the block (the thread, a flush, the queue's end) frees it.
class StatBlock : public ACE_Message_Block {
 public:
  explicit StatBlock(std::unique_ptr<statType> record)
      : ACE_Message_Block(sizeof(statType*)), record_(std::move(record)) {
    const statType* raw = record_.get();
    std::memcpy(wr_ptr(), &raw, sizeof raw);
    wr_ptr(sizeof raw);
  }
  const statType& record() const { return *record_; }

 private:
  std::unique_ptr<statType> record_;
};

bool neverReported(const std::string& className) {
  return className == "TBXOBJIDListDirectoryObject" ||
         className == "TBXBinaryContainerDirectoryObject";
}

// The short name the class's extracter gives; empty without one. An
// extracter that throws costs the name, never the report.
std::wstring shortNameOf(TBXBaseDirectoryObject* object, const std::string& className) {
  try {
    std::unique_ptr<TBXMSInfoExtracterAdpater> extracter = tbxCreateInfoExtracter(className);
    if (!extracter) return {};
    extracter->setObject(object);
    return extracter->getShortName();
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEStatTask: info extracter of %C failed: %C\n"),
               className.c_str(), e.what()));
  } catch (...) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEStatTask: info extracter of %C failed.\n"),
               className.c_str()));
  }
  return {};
}

}  // namespace

ACEStatTask::ACEStatTask(const TBXConfigOptions& options, TBXProxyProbe* probe)
    : options_(options), probe_(probe) {}

ACEStatTask::~ACEStatTask() { stop(); }

int ACEStatTask::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1 ? -1 : 0; }

void ACEStatTask::stop() {
  msg_queue()->deactivate();  // wakes the thread and refuses new reports
  msg_queue()->flush();
  if (thr_count() > 0) {
    if (thr_mgr()) thr_mgr()->cancel_task(this);
    wait();
  }
  msg_queue()->flush();
}

int ACEStatTask::svc() {
  tbxBlockAllButFaults();
  TBXLogger::routeThread();
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEStatTask: start.\n")));
  while (true) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) break;  // the queue was closed
    auto* report = dynamic_cast<StatBlock*>(block);
    if (!report || (thr_mgr() && thr_mgr()->testcancel(ACE_Thread::self()))) {
      block->release();
      break;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEStatTask: Sending stat for %C (%C).\n"),
               report->record().id.toString().c_str(), report->record().className.c_str()));
    registerStat(report->record());
    report->release();
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("ACEStatTask: end.\n")));
  return 0;
}

bool ACEStatTask::addStatOnGet(TBXBaseDirectoryObject* object) {
  if (!options_.enableStats) return true;
  std::optional<statType> report = reportFor(object);
  if (!report) return true;
  auto* block = new StatBlock(std::make_unique<statType>(std::move(*report)));
  // An absolute time already past: a full queue refuses at once.
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  if (putq(block, &noWait) == -1) {
    block->release();
    drop();
  } else {
    dropping_ = false;
  }
  return true;
}

std::optional<ACEStatTask::statType> ACEStatTask::reportFor(TBXBaseDirectoryObject* object) {
  if (!object) return std::nullopt;
  statType record;
  record.className = object->pomGetRuntimeClass()->className;
  if (neverReported(record.className)) return std::nullopt;
  record.id = object->getObjId(0);
  record.shortName = shortNameOf(object, record.className);
  return record;
}

void ACEStatTask::drop() {
  uint64_t total = ++dropped_;
  if (!dropping_.exchange(true)) {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("ACEStatTask: queue full, dropping reports (%Q dropped so far).\n"),
               static_cast<ACE_UINT64>(total)));
  }
}

bool ACEStatTask::registerStat(const statType& record) {
  bool sent = false;
  for (const std::string& url : options_.statURL) {
    if (url.empty()) continue;
    ACE_TCPClient client(options_.proxyHost, options_.proxyPort, options_.proxyUser,
                         options_.proxyPassword, true, probe_);
    const std::string request = statRequest(url, record);
    // Only a request that went out counts; a send error is no success.
    if (client.p_http_req(request) > 0) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEStatTask: Stated OK (%C).\n"),
                 tbxUrlForLog(request).c_str()));
      sent = true;
    }
  }
  return sent;
}

std::string ACEStatTask::statRequest(const std::string& url, const statType& record) {
  TBXUCSToUTF utf8(record.shortName);
  return url + "?v=1&oid=" + tbxPercentEncode(record.id.toString()) +
         "&class=" + tbxPercentEncode(record.className) +
         "&sname=" + tbxPercentEncode(utf8.getUTF8());
}
