#include "Impls/easyfileshare2.h"

#include <utility>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fsfolder.h"
#include "FileShare/fssink.h"
#include "clientpaths.h"
#include "corbaobjid.h"
#include "corbatext.h"
#include "tamberixnode.h"

using KE2 = KorvantelEasy::EasyFileShare2;

EasyFileShare2::~EasyFileShare2() {
  std::lock_guard<std::mutex> hold(sinksLock_);
  for (const auto& [id, sink] : service_.getQueue()) {
    auto own = sinks_.find(sink);
    if (own == sinks_.end()) continue;
    // A download being reconstructed refuses and goes on: its sink must
    // outlive it, so it is left behind rather than freed under the decoder.
    if (service_.cancel(id)) sinks_.erase(own);
    else own->second.release();
  }
  // What is left was already out of the queue (the service finished first).
}

KE2::Downloads* EasyFileShare2::getCurrentDownloads() {
  KE2::Downloads_var result = new KE2::Downloads();
  // Sinks of other parts of the node are read too: only under the service's
  // lock are they sure to be alive.
  std::vector<KE2::DLRecord> records;
  service_.downloads().visitQueue([&](const TBXOBJID& id, TBXFSSink& sink) {
    KE2::DLRecord& record = records.emplace_back();
    for (size_t b = 0; b < TBXOBJID::kSize; ++b) record.fileId[b] = id[b];
    record.status = KE2::StatusType(sink.getStatus());
    record.percentComplete = sink.getPercentComplete();
    record.ended = sink.ended();
    record.size = sink.getSize();
    record.name = toCorbaWString(sink.getTbxName());
    record.metaData = toCorbaWString(sink.getTbxMetaData());
  });
  result->length(CORBA::ULong(records.size()));
  for (CORBA::ULong i = 0; i < records.size(); ++i) result[i] = records[i];
  return result._retn();
}

CORBA::Boolean EasyFileShare2::getFile(const KorvantelEasy::TBXOBJID fileId, CORBA::UShort blockTimeout,
                                       const CORBA::WChar* finalName, const CORBA::WChar* blockStoreDir) {
  const std::wstring name = fromCorbaWString(finalName);
  const std::wstring blocks = fromCorbaWString(blockStoreDir);
  // The temporary file lies beside the final one, so checking the final
  // name's directory covers both.
  if (!clientPathAllowed(node_, name) || !clientPathAllowed(node_, name + TBXFSFileSink::kTmpSuffix) ||
      !clientPathAllowed(node_, blocks))
    return false;
  auto sink = std::make_unique<TBXFSFileSink>(name, blocks);
  TBXFSSink* key = sink.get();
  // The summary fetch can take 15 s: the sink becomes this servant's before
  // the service sees it, so a cancel that finds it queued knows it is ours,
  // and the lock is not held across the fetch.
  {
    std::lock_guard<std::mutex> hold(sinksLock_);
    sinks_.emplace(key, std::move(sink));
  }
  if (service_.getFile(fromCorbaObjId(fileId), *key, blockTimeout, false, 1)) return true;
  std::lock_guard<std::mutex> hold(sinksLock_);
  sinks_.erase(key);
  return false;
}

CORBA::Boolean EasyFileShare2::cancel(const KorvantelEasy::TBXOBJID fileId, CORBA::Boolean purgeTemp) {
  const TBXOBJID id = fromCorbaObjId(fileId);
  std::lock_guard<std::mutex> hold(sinksLock_);
  const auto queue = service_.getQueue();
  auto entry = queue.find(id);
  if (entry == queue.end()) return true;
  auto own = sinks_.find(entry->second);
  // Another part of the node started it and still holds its sink.
  if (own == sinks_.end()) return false;
  // Only a download the service took out of its queue may lose its sink:
  // one still being reconstructed, or one the service could not reach,
  // keeps it.
  if (!service_.cancel(id)) return !service_.isInQueue(id);
  if (purgeTemp) {
    own->second->reset();
    own->second->purgeTmp();
  }
  sinks_.erase(own);
  return true;
}

CORBA::Boolean EasyFileShare2::pause(const KorvantelEasy::TBXOBJID fileId) {
  return service_.pause(fromCorbaObjId(fileId));
}

CORBA::Boolean EasyFileShare2::unpause(const KorvantelEasy::TBXOBJID fileId) {
  return service_.unpause(fromCorbaObjId(fileId));
}

KE2::FilesFolder* EasyFileShare2::getFilesFromFolder(const KorvantelEasy::TBXOBJID folderId) {
  KE2::FilesFolder_var result = new KE2::FilesFolder();
  TBXDirectoryObjectPtr handle;
  if (!node_.synchGetObject(fromCorbaObjId(folderId), handle, kFetchSeconds, 0) || !handle) return result._retn();
  // The holder gives the lock and the reference back on every way out.
  handle.lock();
  const auto* folder = dynamic_cast<const TBXFileFolderDirectoryObject*>(handle.get());
  if (!folder) return result._retn();
  const auto& files = folder->getFileSet();
  result->length(CORBA::ULong(files.size()));
  CORBA::ULong i = 0;
  for (const auto& [id, name] : files) {
    KE2::FilesFolderRecord& record = result[i++];
    for (size_t b = 0; b < TBXOBJID::kSize; ++b) record.fileId[b] = id[b];
    record.name = toCorbaWString(name);
  }
  return result._retn();
}

CORBA::Boolean EasyFileShare2::shareFile(const CORBA::WChar* path) {
  const std::wstring file = fromCorbaWString(path);
  if (!clientPathAllowed(node_, file)) return false;
  return service_.shareFile(file, nullptr, false, false);
}

CORBA::Boolean EasyFileShare2::shareDir(const CORBA::WChar* path, CORBA::Boolean recursive) {
  const std::wstring dir = fromCorbaWString(path);
  // A directory above the private one would take it in too: its files are
  // refused one by one when they are hashed.
  if (!clientPathAllowed(node_, dir)) return false;
  return service_.asyncShareDir(dir, recursive);
}

void EasyFileShare2::removeSharedDir(const CORBA::WChar* path) { service_.removeSharedDir(fromCorbaWString(path)); }

KE2::SharedDirs* EasyFileShare2::getSharedDirs() {
  const std::vector<std::wstring> dirs = service_.getSharedDirs();
  KE2::SharedDirs_var result = new KE2::SharedDirs();
  result->length(CORBA::ULong(dirs.size()));
  for (CORBA::ULong i = 0; i < dirs.size(); ++i) result[i] = toCorbaWString(dirs[i]);
  return result._retn();
}

void EasyFileShare2::clearSharedDirs() { service_.clearSharedDirs(); }

EasyFileSink::EasyFileSink(std::unique_ptr<TBXFSSink> sink) : sink_(std::move(sink)) {}

EasyFileSink::~EasyFileSink() = default;

KorvantelEasy::EasyFileSink::StatusType EasyFileSink::getStatus() {
  return KorvantelEasy::EasyFileSink::StatusType(sink_->getStatus());
}

CORBA::Float EasyFileSink::getPercentComplete() { return sink_->getPercentComplete(); }

CORBA::Boolean EasyFileSink::ended() { return sink_->ended(); }

CORBA::ULongLong EasyFileSink::getSize() { return sink_->getSize(); }

CORBA::WChar* EasyFileSink::getName() { return toCorbaWString(sink_->getTbxName()); }

CORBA::WChar* EasyFileSink::getMetaData() { return toCorbaWString(sink_->getTbxMetaData()); }
