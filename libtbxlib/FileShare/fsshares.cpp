// The sharing side of the file-sharing service: the shared-directories table,
// the shared-file index, scans and the maintenance pass.
#include "FileShare/fsshares.h"

#include <ace/Log_Msg.h>

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <exception>
#include <optional>
#include <set>

#include "FileShare/cruncher.h"
#include "FileShare/filehash.h"
#include "FileShare/filesummary.h"
#include "FileShare/fsdirscan.h"
#include "FileShare/fshelper.h"
#include "objectstore.h"
#include "options.h"
#include "sourcebuilder.h"
#include "tamberixnode.h"

namespace {

using WriteGuard = TBXFSWriteGuard;
using ReadGuard = TBXFSReadGuard;

bool holds(const std::wstring& name, const wchar_t* text) { return name.find(text) != std::wstring::npos; }

// Whether path lies below the directory dir (dir itself excluded).
bool isBelow(const std::wstring& path, const std::wstring& dir) {
  if (dir.empty() || path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return dir.back() == L'/' || path[dir.size()] == L'/';
}

TBXFileSummaryDirectoryObject* asSummary(const TBXDirectoryObjectPtr& held) {
  return dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
}

}  // namespace

TBXFSShareIndex::TBXFSShareIndex(TBXFileShareService& owner)
    : service(owner), fsTmp(owner.getEncodedStore()), sourceBuilder(owner.getSourceBuilder()) {}

bool TBXFSShareIndex::isAllowedFileName(const std::wstring& name) const {
  // Block files: 40 hexadecimal digits and ".tbb".
  if (name.size() == 44 && holds(name, L".tbb")) return false;
  static const wchar_t* const kRefused[] = {L"Thumbs.db", L"desktop.ini", L"korvantel.ini", L".TamberixTmpDl",
                                            L".tmp",      L".bak",        L".log",          L".url",
                                            L".lnk",      L".met"};
  for (const wchar_t* text : kRefused)
    if (holds(name, text)) return false;
  return holds(name, L".");
}

bool TBXFSShareIndex::isFileShared(const std::wstring& path, TBXOBJID& id) {
  SharedFile entry;
  {
    ReadGuard guard(helper().lock);
    if (!guard.locked()) return false;
    auto it = sharedFiles.find(path);
    if (it == sharedFiles.end()) return false;
    entry = it->second;
  }
  TBXFSStat st;
  if (!tbxFSStat(path, st) || st.mtime != entry.fileTime) return false;
  id = entry.fileId;
  return true;
}

bool TBXFSShareIndex::shareFile(const std::wstring& path, TBXFSShareFileResult* result, bool force, bool wait) {
  if (path.empty()) return false;
  // Waiting needs a record to wait on.
  if (wait && !result) return false;
  TBXFSStat st;
  if (!tbxFSStat(path, st)) return false;
  if (!force) {
    TBXOBJID id = TBXOBJID::Null;
    if (isFileShared(path, id)) {
      if (result) {
        {
          std::lock_guard<std::mutex> hold(result->mutex);
          result->fileId = id;
          result->path = path;
        }
        result->complete();
      }
      return true;
    }
  }
  // Keys and state files are never offered, whatever link leads to them.
  if (tbxIsInPrivateDir(path, getNode().getOptions().privateDataDir)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: %W lies in the private data directory, not shared.\n"),
               path.c_str()));
    return false;
  }
  {
    WriteGuard guard(helper().lock);
    if (!guard.locked()) return false;
    sharedFiles[path] = SharedFile{TBXOBJID::Null, st.mtime};
    if (!result) {
      ownRecords.push_back(std::make_unique<TBXFSShareFileResult>(ACEFileCruncher::kDefaultFactory, true, false));
      result = ownRecords.back().get();
      // Known before the hashing ends, so that a file queued again is seen
      // as pending (takeHashedIds_i).
      result->path = path;
    }
  }
  if (!helper().queueCrunch(path, result)) return false;
  if (!wait) return true;
  std::unique_lock<std::mutex> hold(result->mutex);
  result->condition.wait(hold, [result] { return result->done; });
  return true;
}

bool TBXFSShareIndex::shareDir(const std::wstring& path, bool recursive, bool remember) {
  TBXFSDescent descent;
  return shareDirIn(path, recursive, remember, descent);
}

bool TBXFSShareIndex::shareDirIn(const std::wstring& path, bool recursive, bool remember, TBXFSDescent& descent) {
  if (path.empty()) return false;
  ACE_DEBUG((LM_INFO, ACE_TEXT("TBXFileShareService: Scanning %W.\n"), path.c_str()));
  if (tbxFSIsProtected(path)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: %W is protected, will not be shared.\n"), path.c_str()));
    return true;
  }
  if (remember) {
    WriteGuard guard(helper().lock);
    if (!guard.locked()) return false;
    sharedDirs.emplace(path, recursive);
    unsharedDirs.erase(path);
  }
  std::vector<TBXFSDirEntry> entries;
  std::optional<TBXFSDescent::Scope> scope;
  switch (tbxFSOpenDir(path, "TBXFileShareService", descent, scope, entries)) {
    case TBXFSDirOpen::ok:
      break;
    case TBXFSDirOpen::loop:
      return true;
    case TBXFSDirOpen::cannotOpen: {
      // The directory leaves the table; its files stay indexed until the
      // maintenance pass finds them gone.
      WriteGuard guard(helper().lock);
      if (guard.locked()) sharedDirs.erase(path);
      return true;
    }
  }
  for (const TBXFSDirEntry& entry : entries) {
    if (!entry.statOk) continue;
    if (entry.stat.isDir) {
      if (recursive) shareDirIn(entry.path, true, false, descent);
      continue;
    }
    if (entry.stat.size == 0 || !isAllowedFileName(entry.name)) continue;
    shareFile(entry.path, nullptr, false, false);
  }
  return true;
}

bool TBXFSShareIndex::asyncShareDir(const std::wstring& path, bool recursive) {
  if (path.empty()) return false;
  WriteGuard guard(helper().lock);
  if (!guard.locked()) return false;
  sharedDirs.emplace(path, recursive);
  unsharedDirs.erase(path);
  return true;
}

void TBXFSShareIndex::rescanSharedDirs() {
  std::map<std::wstring, bool> dirs;
  {
    ReadGuard guard(helper().lock);
    if (!guard.locked()) return;
    dirs = sharedDirs;
  }
  for (const auto& [path, recursive] : dirs) shareDir(path, recursive, true);
}

bool TBXFSShareIndex::coveredBySharedDir_i(const std::wstring& path) const {
  for (const auto& [dir, recursive] : sharedDirs) {
    if (!isBelow(path, dir)) continue;
    if (recursive) return true;
    // A directory shared without recursion covers its own files only.
    const std::wstring rest = path.substr(dir.size() + (dir.back() == L'/' ? 0 : 1));
    if (rest.find(L'/') == std::wstring::npos) return true;
  }
  return false;
}

bool TBXFSShareIndex::wasUnshared_i(const std::wstring& path) const {
  for (const std::wstring& dir : unsharedDirs)
    if (isBelow(path, dir)) return !coveredBySharedDir_i(path);
  return false;
}

void TBXFSShareIndex::removeSharedDir(const std::wstring& path) {
  WriteGuard guard(helper().lock);
  if (!guard.locked()) return;
  sharedDirs.erase(path);
  unsharedDirs.insert(path);
  std::vector<TBXOBJID> dropped;
  for (auto it = sharedFiles.begin(); it != sharedFiles.end();) {
    if (isBelow(it->first, path) && !coveredBySharedDir_i(it->first)) {
      if (!it->second.fileId.isNull()) dropped.push_back(it->second.fileId);
      it = sharedFiles.erase(it);
    } else {
      ++it;
    }
  }
  if (dropped.empty()) return;
  TBXObjectStore* store = getNode().getObjectStore();
  for (const TBXOBJID& id : dropped) {
    // The same content may still be shared from a path that stays.
    const std::wstring other = getNameForSharedId_i(id);
    TBXDirectoryObjectPtr held = store ? store->get(id) : TBXDirectoryObjectPtr();
    TBXFileSummaryDirectoryObject* summary = asSummary(held);
    if (!summary) continue;
    held.lock();
    const bool ours = summary->getServerId() == getNode().getNodeId();
    const std::wstring name = summary->getName();
    if (ours && !other.empty()) summary->setFullPath(other);
    held.unlock();
    if (ours && other.empty()) {
      ACE_DEBUG((LM_INFO, ACE_TEXT("TBXFileShareService: %W unshared.\n"), name.c_str()));
      store->remove(id);
    }
  }
  // Blocks already encoded from the unshared files must not be served either.
  fsTmp.purgeAll();
  fsTmp.initBlockStore();
}

std::vector<std::wstring> TBXFSShareIndex::getSharedDirs() {
  std::vector<std::wstring> out;
  ReadGuard guard(helper().lock);
  if (!guard.locked()) return out;
  out.reserve(sharedDirs.size());
  for (const auto& entry : sharedDirs) out.push_back(entry.first);
  return out;
}

void TBXFSShareIndex::clearSharedDirs() {
  WriteGuard guard(helper().lock);
  if (guard.locked()) sharedDirs.clear();
}

TBXOBJID TBXFSShareIndex::getFileUID(const std::wstring& path) {
  std::string narrow;
  TBXFSStat st;
  try {
    if (!tbxNarrowPath(path, narrow)) throw std::runtime_error("path not representable on the file system");
    // A directory would read as empty content.
    if (tbxFSStat(path, st) && st.isDir) throw std::runtime_error("a directory");
    CryptoPP::SHA1 sha1;
    TBXOBJID id;
    CryptoPP::FileSource source(narrow.c_str(), true,
                                new CryptoPP::HashFilter(sha1, new CryptoPP::ArraySink(id.data(), 20)), true);
    return id;
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXFileShareService::getFileUID: %C (arg: %W, file not found?).\n"), e.what(),
               path.c_str()));
    return TBXOBJID::Null;
  }
}

std::wstring TBXFSShareIndex::getNameForSharedId(const TBXOBJID& id) {
  ReadGuard guard(helper().lock);
  if (!guard.locked()) return std::wstring();
  return getNameForSharedId_i(id);
}

std::wstring TBXFSShareIndex::getNameForSharedId_i(const TBXOBJID& id) const {
  for (const auto& [path, entry] : sharedFiles)
    if (entry.fileId == id) return path;
  return std::wstring();
}

std::map<std::wstring, TBXFSShareIndex::SharedFile> TBXFSShareIndex::getSharedFiles() {
  ReadGuard guard(helper().lock);
  if (!guard.locked()) return {};
  return sharedFiles;
}

void TBXFSShareIndex::takeHashedIds_i() {
  std::vector<std::unique_ptr<TBXFSShareFileResult>> waiting;
  std::vector<std::unique_ptr<TBXFSShareFileResult>> done;
  for (std::unique_ptr<TBXFSShareFileResult>& record : ownRecords) {
    std::lock_guard<std::mutex> hold(record->mutex);
    (record->done ? done : waiting).push_back(std::move(record));
  }
  // A file queued again since (it changed) waits for its new id: the old
  // content's id would make it look indexed and unchanged.
  std::set<std::wstring> pending;
  for (const auto& record : waiting) pending.insert(record->path);
  for (const auto& record : done) {
    if (record->fileId.isNull() || pending.count(record->path) != 0) continue;
    auto entry = sharedFiles.find(record->path);
    if (entry != sharedFiles.end()) entry->second.fileId = record->fileId;
  }
  ownRecords = std::move(waiting);
}

void TBXFSShareIndex::removeDeadShares() {
  TBXObjectStore* store = getNode().getObjectStore();
  if (!store) return;
  const TBXOBJID self = getNode().getNodeId();
  struct Checked {
    std::wstring path;
    TBXOBJID fileId;
    TBXDirectoryObjectPtr summary;
  };
  std::vector<Checked> toCheck;
  std::vector<std::pair<std::wstring, TBXOBJID>> dead;
  {
    WriteGuard guard(helper().lock);
    if (!guard.locked()) return;
    takeHashedIds_i();
    // Phase 1: repair. Handles keep the summaries alive for the pass.
    std::optional<std::unordered_map<TBXOBJID, std::wstring>> pathsById;
    std::vector<TBXDirectoryObjectPtr> summaries;
    for (TBXDirectoryObjectPtr& held : store->snapshot())
      if (asSummary(held)) summaries.push_back(std::move(held));
    for (TBXDirectoryObjectPtr& held : summaries) {
      TBXFileSummaryDirectoryObject* summary = asSummary(held);
      held.lock();
      const TBXOBJID id = summary->getObjId();
      const std::wstring name = summary->getName();
      if (summary->getCodecID() != TBXLDPCFileShareCodec::getName()) {
        held.unlock();
        store->remove(id);
        ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: Recrunching %W => had an old codec\n"), name.c_str()));
        continue;
      }
      if (!(summary->getServerId() == self)) {
        held.unlock();
        continue;
      }
      const std::wstring fullPath = summary->getFullPath();
      if (fullPath.empty()) {
        // After a restart every summary lacks its path: one walk of the
        // index serves them all (the first path of each id, as the walk of
        // getNameForSharedId_i finds it).
        if (!pathsById) {
          pathsById.emplace();
          for (const auto& [path, entry] : sharedFiles) pathsById->emplace(entry.fileId, path);
        }
        auto known = pathsById->find(id);
        const std::wstring found = known == pathsById->end() ? std::wstring() : known->second;
        if (!found.empty()) {
          summary->setFullPath(found);
          held.unlock();
        } else {
          held.unlock();
          if (!helper().crunchWorking()) {
            store->remove(id);
            ACE_DEBUG((LM_INFO,
                       ACE_TEXT("TBXFileShareService: No fullpath knwon and unknown ID in index => removing %W\n"),
                       name.c_str()));
          }
        }
        continue;
      }
      held.unlock();
      // A file of an unshared directory whose hashing was under way when it
      // was unshared: its summary goes, instead of sharing the file again.
      if (!sharedFiles.count(fullPath) && wasUnshared_i(fullPath)) {
        store->remove(id);
        ACE_DEBUG((LM_INFO, ACE_TEXT("TBXFileShareService: %W unshared.\n"), name.c_str()));
        continue;
      }
      sharedFiles[fullPath].fileId = id;
    }
    // Entries of files still being hashed would look dead: wait for a pass
    // with the task idle.
    if (helper().crunchWorking()) return;

    // Phase 2: dead index entries. Entries without an id or a summary are
    // judged here; whether a file can still be read is asked below, without
    // the lock, so that the pass never holds up serving for a disk walk.
    for (const auto& [path, entry] : sharedFiles) {
      TBXDirectoryObjectPtr held;
      if (!entry.fileId.isNull()) held = store->get(entry.fileId);
      if (asSummary(held))
        toCheck.push_back({path, entry.fileId, std::move(held)});
      else
        dead.push_back({path, entry.fileId});
    }
  }
  for (Checked& c : toCheck) {
    if (sourceBuilder.getInputStream(c.path)) continue;
    c.summary.lock();
    c.summary->setValid(false);
    c.summary.unlock();
    dead.push_back({c.path, c.fileId});
  }
  toCheck.clear();

  // Phase 3, under the lock again. An entry made anew meanwhile (its file
  // queued again) is not the one judged, and stays.
  WriteGuard guard(helper().lock);
  if (!guard.locked()) return;
  for (const auto& [path, id] : dead) {
    auto it = sharedFiles.find(path);
    if (it != sharedFiles.end() && it->second.fileId == id) sharedFiles.erase(it);
  }
  removeDeadFolders_i();
}
