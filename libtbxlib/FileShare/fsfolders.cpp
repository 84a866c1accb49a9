// Folder objects of the shared directories: for every folder below a shared
// directory whose files are all hashed and indexed, a folder object owned by
// this node that lists them, and the removal of those naming a file gone.
#include "FileShare/fsshares.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <optional>

#include "FileShare/fsdirscan.h"
#include "FileShare/fsfolder.h"
#include "FileShare/fshelper.h"
#include "objectstore.h"
#include "tamberixnode.h"

namespace {

// Bounds on a folder's member count, nested members included, checked before any object is built.
constexpr size_t kMinFolderFiles = 2;
constexpr size_t kMaxFolderFiles = 200;

TBXFileFolderDirectoryObject* asFolder(const TBXDirectoryObjectPtr& held) {
  return dynamic_cast<TBXFileFolderDirectoryObject*>(held.get());
}

}  // namespace

// Scans each shared directory with the helper's lock released, working from a copy of the
// directory map taken under it.
void TBXFSShareIndex::generateFolderObjects() {
  std::map<std::wstring, bool> dirs;
  {
    // The files hashed since the last rescan count as indexed now: waiting
    // for the maintenance pass to enter their ids would hold every new
    // folder back for minutes.
    TBXFSWriteGuard guard(helper().lock);
    // When the lock cannot be taken, nothing is scanned and takeHashedIds_i is not called.
    if (!guard.locked()) return;
    takeHashedIds_i();
    dirs = sharedDirs;
  }
  for (const auto& entry : dirs) {
    FolderMembers members(100);
    uint64_t total = 0;
    // Each shared directory gets its own object, named by its full path, only when nothing under
    // it is missing an id.
    if (generateFolderObjects_r(entry.first, members, total)) createFolderObject(std::move(members), total, entry.first);
  }
}

bool TBXFSShareIndex::generateFolderObjects_r(const std::wstring& path, FolderMembers& members, uint64_t& totalSize) {
  TBXFSDescent descent;
  // Each top-level scan starts with its own TBXFSDescent.
  return generateFolderObjectsIn(path, members, totalSize, descent);
}

bool TBXFSShareIndex::generateFolderObjectsIn(const std::wstring& path, FolderMembers& members, uint64_t& totalSize,
                                              TBXFSDescent& descent) {
  if (path.empty()) return false;
  ACE_DEBUG((LM_INFO, ACE_TEXT("generateFolderObjects: Scanning %W.\n"), path.c_str()));
  if (tbxFSIsProtected(path)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("generateFolderObjects: %W is protected, will not be shared.\n"), path.c_str()));
    // Reported as complete: the parent goes on without this directory's files.
    return true;
  }
  std::vector<TBXFSDirEntry> entries;
  std::optional<TBXFSDescent::Scope> scope;
  // A directory that cannot be opened, or a loop, adds nothing and holds up
  // nothing above it.
  if (tbxFSOpenDir(path, "generateFolderObjects", descent, scope, entries) != TBXFSDirOpen::ok) return true;
  bool complete = true;
  for (const TBXFSDirEntry& entry : entries) {
    // After the first missing file or incomplete subfolder, nothing more is added and false goes
    // up to every caller.
    if (!complete) break;
    if (!entry.statOk) continue;
    if (entry.stat.isDir) {
      FolderMembers sub(100);
      uint64_t subTotal = 0;
      // The subfolder gets its own object when complete, and its members join this folder's set
      // with prefixed names, so a.mp3 in live becomes live/a.mp3.
      complete = generateFolderObjectsIn(entry.path, sub, subTotal, descent);
      if (complete) createFolderObject(sub, subTotal, entry.name);
      for (const auto& [id, name] : sub) members.emplace(id, entry.name + L"/" + name);
      totalSize += subTotal;
      continue;
    }
    // Empty files and names that isAllowedFileName rejects neither count in the size nor hold the
    // folder back.
    if (entry.stat.size == 0 || !isAllowedFileName(entry.name)) continue;
    totalSize += entry.stat.size;
    TBXOBJID id;
    // A file whose hashing is pending has no id yet: its folder waits.
    if (isFileShared(entry.path, id) && !id.isNull()) {
      members.emplace(id, entry.name);
    } else {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("generateFolderObjects: Missing %W\n"), entry.path.c_str()));
      complete = false;
    }
  }
  if (!complete) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("generateFolderObjects: Incomplete folder data, creation postponed for %W\n"),
               path.c_str()));
  }
  return complete;
}

void TBXFSShareIndex::createFolderObject(FolderMembers members, uint64_t totalSize, const std::wstring& name) const {
  const size_t n = members.size();
  // The bound applies to the flattened set: a directory with 150 files of its own and 60 in a
  // subfolder gets no object, though the subfolder can.
  if (n < kMinFolderFiles || n > kMaxFolderFiles) {
    ACE_DEBUG((LM_INFO, ACE_TEXT("TBXFileFolderDirectoryObject: Folder %W not created, invalid file count: %u\n"),
               name.c_str(), unsigned(n)));
    return;
  }
  TamberixNode& node = getNode();
  TBXObjectStore* store = node.getObjectStore();
  if (!store) return;
  TBXDirectoryObjectPtr held;
  try {
    held = TBXDirectoryObjectPtr::adopt(new TBXFileFolderDirectoryObject(members, totalSize, name, *store));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXFileFolderDirectoryObject: Folder %W not created (%C)\n"), name.c_str(),
               e.what()));
    return;
  }
  auto* folder = asFolder(held);
  // The id depends only on member ids, so rescanning an unchanged folder finds it present and adds
  // nothing.
  if (store->isPresent(folder->getObjId())) return;
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileFolderDirectoryObject: Folder %W created with %u files for %u bytes\n"),
             folder->getName().c_str(), unsigned(n), uint32_t(totalSize)));
  // Clock, owner and republish mark are set here, before add hands the object to the store.
  folder->setClock(node.getClock());
  folder->setOwner(node.getNodeId());
  folder->setRepublish(true);
  store->add(folder);
}

void TBXFSShareIndex::removeDeadFolders_i() {
  TBXObjectStore* store = getNode().getObjectStore();
  if (!store) return;
  const TBXOBJID self = getNode().getNodeId();
  std::vector<TBXDirectoryObjectPtr> folders;
  // Folders are picked from a snapshot first, then each is locked alone to be read.
  for (TBXDirectoryObjectPtr& held : store->snapshot())
    if (asFolder(held)) folders.push_back(std::move(held));
  for (TBXDirectoryObjectPtr& held : folders) {
    TBXFileFolderDirectoryObject* folder = asFolder(held);
    held.lock();
    if (!folder->isLocal(self)) {
      held.unlock();
      continue;
    }
    // Copies are taken so the lock is released before the store is queried.
    const TBXFileFolderDirectoryObject::FileSet files = folder->getFileSet();
    const std::wstring name = folder->getName();
    const TBXOBJID id = folder->getObjId();
    held.unlock();
    for (const auto& member : files) {
      // A single member missing from the store removes the whole folder, once.
      if (store->isPresent(member.first)) continue;
      ACE_DEBUG((LM_INFO, ACE_TEXT("TBXFileFolderDirectoryObject: Folder %W deleted\n"), name.c_str()));
      store->remove(id);
      break;
    }
  }
}
