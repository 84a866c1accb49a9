// The shared-file index of the file-sharing service: the shared-directories
// table, the index of shared files (path -> id and modification time),
// scans, the maintenance pass, and the folder objects of the shared
// directories.
//
// The service owns it, and its operations of the same names come here (see
// TBXFileShareService for what each does and which lock it takes); those
// ending in "_i" run with the service lock held. Paths are taken exactly as
// given; a path holding a NUL or a character above U+00FF is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"

class TBXFSDescent;

class TBXFSShareIndex {
 public:
  using SharedFile = TBXFileShareService::SharedFile;
  using TBXFSShareFileResult = TBXFileShareService::TBXFSShareFileResult;
  using FolderMembers = TBXFileShareService::FolderMembers;

  explicit TBXFSShareIndex(TBXFileShareService& service);
  TBXFSShareIndex(const TBXFSShareIndex&) = delete;
  TBXFSShareIndex& operator=(const TBXFSShareIndex&) = delete;

  bool isAllowedFileName(const std::wstring& name) const;
  bool isFileShared(const std::wstring& path, TBXOBJID& id);
  bool shareFile(const std::wstring& path, TBXFSShareFileResult* result, bool force, bool wait);
  bool shareDir(const std::wstring& path, bool recursive, bool remember);
  bool asyncShareDir(const std::wstring& path, bool recursive);
  void rescanSharedDirs();
  void removeSharedDir(const std::wstring& path);
  std::vector<std::wstring> getSharedDirs();
  void clearSharedDirs();
  static TBXOBJID getFileUID(const std::wstring& path);
  std::wstring getNameForSharedId(const TBXOBJID& id);
  // Read lock. A copy of the shared-file index.
  std::map<std::wstring, SharedFile> getSharedFiles();
  void removeDeadShares();

  void generateFolderObjects();
  bool generateFolderObjects_r(const std::wstring& path, FolderMembers& members, uint64_t& totalSize);
  void createFolderObject(FolderMembers members, uint64_t totalSize, const std::wstring& name) const;

  // The tables themselves, for the state files: service lock held.
  std::map<std::wstring, bool>& sharedDirs_i() { return sharedDirs; }
  std::map<std::wstring, SharedFile>& sharedFiles_i() { return sharedFiles; }
  // Entries of the index; read without the lock (the status report).
  size_t sharedFileCount() const { return sharedFiles.size(); }

 private:
  bool shareDirIn(const std::wstring& path, bool recursive, bool remember, TBXFSDescent& descent);
  std::wstring getNameForSharedId_i(const TBXOBJID& id) const;
  bool generateFolderObjectsIn(const std::wstring& path, FolderMembers& members, uint64_t& totalSize,
                               TBXFSDescent& descent);
  // This node's folder objects naming a file the store no longer holds go.
  void removeDeadFolders_i();
  // Enters into the index the ids of the files whose hashing has ended
  // since the last call, and forgets their records.
  void takeHashedIds_i();
  // Whether a recorded directory still covers the file at path.
  bool coveredBySharedDir_i(const std::wstring& path) const;
  // Whether the file at path lies in a directory unshared since the start
  // and no recorded directory covers it.
  bool wasUnshared_i(const std::wstring& path) const;

  TBXFSHelper& helper() const { return service.getHelper(); }
  TamberixNode& getNode() const { return service.getNode(); }

  TBXFileShareService& service;
  TBXFSLFUBlockStore& fsTmp;
  TBXSourceBuilder& sourceBuilder;
  std::map<std::wstring, bool> sharedDirs;
  std::map<std::wstring, SharedFile> sharedFiles;
  // Directories unshared since the start and not shared again.
  std::set<std::wstring> unsharedDirs;
  // Records of files queued without a record of the caller's: each file's
  // own hashing tells its id, which the maintenance pass enters into the
  // index (two files of one content share one summary, which names only
  // one of their paths).
  std::vector<std::unique_ptr<TBXFSShareFileResult>> ownRecords;
};
