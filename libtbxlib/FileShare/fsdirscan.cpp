/*
 * Reads file statuses with links followed, lists directories with each entry's status, tests a
 * directory for the do-not-share marker, and tracks a walk's current descent by device and inode
 * so that a directory reached again through a link shows up as a loop.
 */
#include "FileShare/fsdirscan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "FileShare/filehash.h"
#include "wtext.h"

bool tbxFSStat(const std::wstring& path, TBXFSStat& out) {
  std::string narrow;
  if (!tbxNarrowPath(path, narrow)) return false;
  struct stat st;
  if (::stat(narrow.c_str(), &st) != 0) return false;
  out.isDir = S_ISDIR(st.st_mode);
  out.size = uint64_t(st.st_size);
  out.mtime = uint32_t(st.st_mtime);
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return true;
}

bool tbxFSIsProtected(const std::wstring& dir) {
  TBXFSStat ignored;
  // Only whether the marker's status can be read matters, so a marker that is a file and one that
  // is a directory both protect the directory.
  return tbxFSStat(dir + L"/" + TBX_DO_NOT_SHARE_MARKER, ignored);
}

bool tbxFSListDir(const std::wstring& dir, std::vector<TBXFSDirEntry>& out) {
  out.clear();
  std::string narrow;
  if (!tbxNarrowPath(dir, narrow)) return false;
  DIR* listing = ::opendir(narrow.c_str());
  if (!listing) return false;
  // Names first, statuses after the listing is closed: a deep tree then
  // holds one descriptor per walk, not one per level.
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    TBXFSDirEntry item;
    item.name = tbxWidenName(entry->d_name);
    item.path = dir + L"/" + item.name;
    out.push_back(std::move(item));
  }
  ::closedir(listing);
  for (TBXFSDirEntry& item : out) item.statOk = tbxFSStat(item.path, item.stat);
  return true;
}

// entered_ is false when the key was already in the set; the destructor then leaves the set alone,
// so the outer scope that inserted the key still owns its entry.
TBXFSDescent::Scope::Scope(TBXFSDescent& descent, const TBXFSStat& dir)
    : descent_(descent), key_(dir.device, dir.inode), entered_(descent.onPath_.insert(key_).second) {}

TBXFSDescent::Scope::~Scope() {
  if (entered_) descent_.onPath_.erase(key_);
}
