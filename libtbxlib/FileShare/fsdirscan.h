// Walking the directories a node shares. Names read from a directory become
// wide text byte by byte; every status follows symbolic links, as sharing a
// link shares what it points to. Because links are followed, a walk keeps
// the directories of its current descent (by device and inode) and never
// enters one of them again, so a link back up the tree ends the walk there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The marker that keeps a directory, and everything below it, unshared.
inline constexpr wchar_t TBX_DO_NOT_SHARE_MARKER[] = L".kvdonotshare";

struct TBXFSStat {
  bool isDir = false;
  uint64_t size = 0;
  uint32_t mtime = 0;  // seconds since the epoch
  dev_t device = 0;
  ino_t inode = 0;
};

// Status of `path`, links followed; false when it cannot be read or the path
// cannot be handed to the file system (see tbxNarrowPath).
bool tbxFSStat(const std::wstring& path, TBXFSStat& out);

// Whether `dir` holds the do-not-share marker.
bool tbxFSIsProtected(const std::wstring& dir);

struct TBXFSDirEntry {
  std::wstring name;  // the bare entry name
  std::wstring path;  // dir + "/" + name
  bool statOk = false;
  TBXFSStat stat;
};

// The entries of `dir` other than "." and "..", in the order the listing
// gives them, each with its status (statOk false when it cannot be read).
// False when the directory cannot be opened.
bool tbxFSListDir(const std::wstring& dir, std::vector<TBXFSDirEntry>& out);

// The directories of one walk's current descent. A scope enters a directory
// and leaves it when it ends; `loop()` says the directory was already on the
// descent, and the walk must not go into it again.
class TBXFSDescent {
 public:
  class Scope {
   public:
    Scope(TBXFSDescent& descent, const TBXFSStat& dir);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool loop() const { return !entered_; }

   private:
    TBXFSDescent& descent_;
    std::pair<dev_t, ino_t> key_;
    bool entered_;
  };

 private:
  std::set<std::pair<dev_t, ino_t>> onPath_;
};
