/*
 * Implements the file-sharing service and the per-download and share-result helpers it hands out.
 * The constructor builds the two block stores, then the helper, queue, block server and index,
 * each given a reference back to the service, and registers with the node before indexing
 * "fs_cache" and emptying "fs_tmp". init, finish and handleMessage do their work under the
 * helper's write lock. The download and share operations forward to the queue or the index, which
 * take any locking themselves. A download's progress record is saved under its `decoding` mutex,
 * and a share result hands its outcome to a waiter through a mutex and condition variable.
 */
#include "FileShare/fileshare.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "FileShare/fsblocks.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fsshares.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "message.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using WriteGuard = TBXFSWriteGuard;

// Element text for the status document: markup characters escaped, and
// characters XML does not allow (file names may hold control characters)
// replaced, so that the document always parses.
std::wstring xmlText(const std::wstring& value) {
  std::wstring out;
  for (wchar_t c : value) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      default: {
        // Surrogates (0xD800–0xDFFF), the C0 controls other than tab, LF and CR, and 0xFFFE/0xFFFF
        // all fail this test. For example, L"a\x01b" becomes L"a\xFFFDb", while quotes pass
        // unchanged because the text only ever lands inside elements.
        const bool allowed = c == L'\t' || c == L'\n' || c == L'\r' || (c >= 0x20 && c < 0xD800) ||
                             (c >= 0xE000 && c < 0xFFFE) || (c >= 0x10000 && c <= 0x10FFFF);
        out += allowed ? c : wchar_t(0xFFFD);
      }
    }
  }
  return out;
}

}  // namespace

// With a null hashTask the codec gets a task of its own, as the header says.
TBXFileShareService::TBXFSGetHelper::TBXFSGetHelper(TBXFSSink& target, std::shared_ptr<TBXFSHashTask> hashTask)
    : sink(&target), codec(std::make_unique<TBXLDPCFileShareCodec>(std::move(hashTask))) {}

namespace {

// Under the download's decoding lock.
bool saveProgressHeld(TBXFileShareService::TBXFSGetHelper& download) {
  // Expects `decoding` held by the caller. A cancelled download, or one missing its sink or codec,
  // never saves.
  if (download.cancelled || !download.sink || !download.codec) return false;
  const TBXFSSink::StatusType status = download.sink->getStatus();
  // A finished or failed download's file may be gone or complete: a record
  // saved now could claim blocks that no file holds.
  if (status != TBXFSSink::SINK_DOWNLOADING && status != TBXFSSink::SINK_PAUSED &&
      status != TBXFSSink::SINK_QUEUED)
    return false;
  // flushProgress writes the blocks decoded since the last save to disk before writing the record.
  return download.codec->flushProgress(*download.sink);
}

}  // namespace

// Holding `decoding` waits out any block the decoder is in the middle of.
void TBXFileShareService::TBXFSGetHelper::markCancelled() {
  std::lock_guard<std::mutex> hold(decoding);
  // Saved under the same hold, so no block is written after the record.
  saveProgressHeld(*this);
  // Set only after the save, because saveProgressHeld refuses once `cancelled` is true, so setting
  // it first would lose the final record.
  cancelled = true;
}

bool TBXFileShareService::TBXFSGetHelper::saveProgress() {
  std::lock_guard<std::mutex> hold(decoding);
  return saveProgressHeld(*this);
}

// An atomic read without any lock, so a caller may see cancellation a moment after markCancelled
// sets it.
bool TBXFileShareService::TBXFSGetHelper::isCancelled() {
  return cancelled;
}

TBXFileShareService::TBXFSShareFileResult::TBXFSShareFileResult(std::string factory, bool republishFlag,
                                                                bool bare)
    : factoryClass(std::move(factory)), republish(republishFlag), bareName(bare) {}

// done changes under the mutex, so a waiter between testing its predicate and sleeping cannot miss
// the notification.
void TBXFileShareService::TBXFSShareFileResult::complete() {
  std::lock_guard<std::mutex> hold(mutex);
  done = true;
  condition.notify_all();
}

bool TBXFileShareService::TBXFSShareFileResult::waitDone(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> hold(mutex);
  // The predicate form covers a complete() that ran before the wait and any spurious wake-up. It
  // returns the value of done when the deadline passes.
  return condition.wait_for(hold, deadline, [this] { return done; });
}

TBXFileShareService::TBXFileShareService(TamberixNode& node, TBXSourceBuilder& builder,
                                         const std::wstring& dataDir, uint64_t cacheSize)
    : TBXFileShareService(node, builder, dataDir, cacheSize, TBXFSTaskTimings{}) {}

TBXFileShareService::TBXFileShareService(TamberixNode& node, TBXSourceBuilder& builder,
                                         const std::wstring& dataDir, uint64_t cacheSize,
                                         const TBXFSTaskTimings& timings)
    : TBXServiceHandler(kServiceName, node),
      fsCache(dataDir + L"/fs_cache", cacheSize, true, true, true),
      fsTmp(dataDir + L"/fs_tmp", kEncodedStoreSize, false, false, false),
      sourceBuilder(builder),
      fsHelper(std::make_unique<TBXFSHelper>(*node.getObjectStore(), node, fsTmp, builder, *this, timings)),
      queue(std::make_unique<TBXFSDownloadQueue>(*this)),
      server(std::make_unique<TBXFSBlockServer>(*this)),
      index(std::make_unique<TBXFSShareIndex>(*this)) {
  // Registration calls init, which starts the tasks and the timer.
  node.registerHandler(this);
  // Block stores are set up only after registration, and registration already runs init, so the
  // tasks are started before the stores are indexed.
  fsCache.initBlockStore();
  // Encoded blocks never survive a restart; cached ones do.
  fsTmp.purgeAll();
  fsTmp.initBlockStore();
  // Seeds std::rand with the time in seconds, so two services started within the same second get
  // the same sequence.
  std::srand(unsigned(std::time(nullptr)));
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileShareService: Inited with %uKB in cache (%u used).\n"),
             uint32_t(fsCache.getMaxStoreSize() / 1024), uint32_t(fsCache.getStoreSize() / 1024)));
}

// finish needs fsHelper's lock, so it runs before fsHelper is reset. Its false result, when the
// lock cannot be taken, is ignored and teardown goes on.
TBXFileShareService::~TBXFileShareService() {
  finish();
  fsHelper.reset();
  server.reset();
  queue.reset();
  // Only now that no download or hashing request refers to them.
  restoredSinks.clear();
  index.reset();
}

// The inner scope releases the write lock before the node is called, which keeps the order of
// taking the node's lock before the service lock.
bool TBXFileShareService::init() {
  {
    WriteGuard guard(fsHelper->lock);
    if (!guard.locked()) return false;
    queue->clear_i();
    server->clearRootBlocks_i();
    fsHelper->startTasks();
  }
  getNode().setTimer(this, kTimerSeconds, nullptr);
  return true;
}

bool TBXFileShareService::finish() {
  WriteGuard guard(fsHelper->lock);
  if (!guard.locked()) return false;
  // Downloads are cancelled while the tasks still run; the task stop and the record drop follow,
  // as the comment below explains.
  queue->cancelAll_i();
  // Stopped under the lock (the tasks never take it), so that no service
  // thread reaches a task being deleted; the records go only when no task
  // can hold a block of theirs.
  fsHelper->endTasks();
  queue->clear_i();
  return true;
}

bool TBXFileShareService::handleMessage(TBXMessage& message, bool& isTarget) {
  // A negative answer on its way back through this node: not ours to hold up.
  if (!isTarget && (message.getFlags() & MSGFLAG_FAILED) != 0) return true;
  // A false return (lock not taken) tells the node the message was not handled. A handled command
  // returns the server's own result.
  WriteGuard guard(fsHelper->lock);
  if (!guard.locked()) return false;
  switch (message.getCommand()) {
    case FS_CMD_GET_DATABLOCK:
      return server->handleCMD_GET_DATABLOCK(message, isTarget);
    case FS_CMD_DATABLOCK:
      return server->handleCMD_DATABLOCK(message, isTarget);
    default:
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileShareService: Unknown command (%u).\n"), message.getCommand()));
      return true;
  }
}

std::string TBXFileShareService::getXMLInfoString() {
  const uint64_t maxSize = fsCache.getMaxStoreSize();
  const uint64_t used = fsCache.getStoreSize();
  std::ostringstream xml;
  xml << "<FileShare.1.Info>";
  xml << "<cachesize>" << maxSize << "</cachesize>";
  // For example, 50 bytes used of 200 gives 25. A zero-size cache shows 0 instead of dividing by
  // zero.
  xml << "<cachebusy>" << (maxSize ? used * 100 / maxSize : 0) << "</cachebusy>";
  // 3.5 points per 256 KiB block of capacity on top of the points earned,
  // counted 256 KiB to the point and shown in KiB.
  xml << "<credits>" << (double(server->getCredits()) + 3.5 * double(maxSize) / 262144.0) * 262144.0 / 1024.0
      << "</credits>";
  xml << "<encodingqueuesize>" << uint32_t(fsHelper->encoderQueueSize()) << "</encodingqueuesize>";
  xml << "<offeredfiles>" << uint32_t(index->sharedFileCount()) << "</offeredfiles>";
  xml << "<nbractiveblocks>" << queue->getActiveBlocks() << "</nbractiveblocks>";
  // The name passes through xmlText before UTF-8 conversion, so a file name with control
  // characters still leaves the document parseable.
  const std::wstring crunched = xmlText(fsHelper->lastCrunchedName());
  xml << "<lastfilecrunched>" << TBXUCSToUTF(crunched).getUTF8() << "</lastfilecrunched>";
  xml << "</FileShare.1.Info>";
  return xml.str();
}

// This wrapper and those after it take no lock themselves; the lock each operation's description
// names is taken inside the queue or the index.
bool TBXFileShareService::getFile(const TBXOBJID& fileId, TBXFSSink& sink, uint32_t blockTimeout, bool autoRetry,
                                  uint32_t retryDelay) {
  return queue->getFile(fileId, sink, blockTimeout, autoRetry, retryDelay);
}

bool TBXFileShareService::cancel(const TBXOBJID& fileId) { return queue->cancel(fileId); }

bool TBXFileShareService::pause(const TBXOBJID& fileId) { return queue->pause(fileId); }

bool TBXFileShareService::unpause(const TBXOBJID& fileId) { return queue->unpause(fileId); }

bool TBXFileShareService::isInQueue(const TBXOBJID& fileId) { return queue->isInQueue(fileId); }

std::unordered_map<TBXOBJID, TBXFSSink*, TBXOBJIDHash> TBXFileShareService::getQueue() { return queue->getQueue(); }

bool TBXFileShareService::isAllowedFileName(const std::wstring& name) const { return index->isAllowedFileName(name); }

bool TBXFileShareService::isFileShared(const std::wstring& path, TBXOBJID& id) { return index->isFileShared(path, id); }

bool TBXFileShareService::shareFile(const std::wstring& path, TBXFSShareFileResult* result, bool force, bool wait) {
  return index->shareFile(path, result, force, wait);
}

bool TBXFileShareService::shareDir(const std::wstring& path, bool recursive, bool remember) {
  return index->shareDir(path, recursive, remember);
}

bool TBXFileShareService::asyncShareDir(const std::wstring& path, bool recursive) {
  return index->asyncShareDir(path, recursive);
}

void TBXFileShareService::rescanSharedDirs() { index->rescanSharedDirs(); }

void TBXFileShareService::removeSharedDir(const std::wstring& path) { index->removeSharedDir(path); }

std::vector<std::wstring> TBXFileShareService::getSharedDirs() { return index->getSharedDirs(); }

void TBXFileShareService::clearSharedDirs() { index->clearSharedDirs(); }

// Static: it hashes the file's content directly and needs neither the index nor the lock.
TBXOBJID TBXFileShareService::getFileUID(const std::wstring& path) { return TBXFSShareIndex::getFileUID(path); }

std::wstring TBXFileShareService::getNameForSharedId(const TBXOBJID& id) { return index->getNameForSharedId(id); }

void TBXFileShareService::removeDeadShares() { index->removeDeadShares(); }

void TBXFileShareService::generateFolderObjects() { index->generateFolderObjects(); }

bool TBXFileShareService::generateFolderObjects_r(const std::wstring& path, FolderMembers& members,
                                                  uint64_t& totalSize) {
  return index->generateFolderObjects_r(path, members, totalSize);
}

void TBXFileShareService::createFolderObject(FolderMembers members, uint64_t totalSize,
                                             const std::wstring& name) const {
  // The member map is moved on, so the caller's copy passed by value is not duplicated a second
  // time.
  index->createFolderObject(std::move(members), totalSize, name);
}
