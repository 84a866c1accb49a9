/*
 * Fetches a certified group from the node, writes its binary entries into a directory and hands
 * each file-sharing entry to the file-share service as a download into its own sink. get fills the
 * downloads vector and sets active. retry, allDone and success read the sinks' status. reset and
 * the destructor undo downloads through cancelFrom, which releases rather than deletes any sink
 * the service may still hold. clearDir is a separate helper that empties and removes a directory
 * without following links.
 */
#include "tbxutilfs.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileShare/fileshare.h"
#include "FileShare/filehash.h"
#include "FileShare/fssink.h"
#include "dirobjects.h"
#include "safepath.h"
#include "tamberixnode.h"
#include "tbxutil.h"
#include "wtext.h"

// One file-sharing entry: the sink the service writes into (the path plus a .tmp beside it) and
// the id the finished content must hash to.
struct TBXUtilGetCertifiedFilesGroup::Download {
  Download(const std::wstring& path, const TBXOBJID& id)
      : sink(std::make_unique<TBXFSFileSink>(path, path + L".tmp")), path(path), fileId(id) {}

  std::unique_ptr<TBXFSFileSink> sink;
  std::wstring path;
  TBXOBJID fileId;
  // Set only once the service accepted the sink; cancelFrom asks the service to cancel only
  // downloads where it is set.
  bool queued = false;
  // The finished file hashed to fileId (checked once).
  mutable bool verified = false;
};

namespace {

struct Entry {
  std::wstring key;
  std::wstring kind;
  std::string data;
};

bool isFileShareKind(const std::wstring& kind) {
  return kind.compare(0, std::char_traits<wchar_t>::length(TBX_ENTRY_KIND_FILESHARE), TBX_ENTRY_KIND_FILESHARE) == 0;
}

// The file id a file-sharing kind names; Null unless exactly 40 hexadecimal
// digits follow the prefix.
TBXOBJID fileIdOf(const std::wstring& kind) {
  TBXOBJID id = TBXOBJID::Null;
  const std::string digits = tbxNarrow(kind.substr(std::char_traits<wchar_t>::length(TBX_ENTRY_KIND_FILESHARE)));
  // Each id byte is two hex digits, so a kind whose digit count is off by one gives Null.
  if (digits.size() != 2 * TBXOBJID::kSize || !id.fromString(digits)) return TBXOBJID::Null;
  return id;
}

// Empties the directory open as fd, then closes it. Entries are judged
// without following links, so only what lies inside goes.
void clearOpenDir(int fd) {
  // On success fdopendir owns fd and closedir below closes it; on failure fd is closed here
  // instead.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW refuses a link swapped in after fstatat; the subdirectory is emptied first
      // because AT_REMOVEDIR removes only empty directories.
      const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) clearOpenDir(sub);
      ::unlinkat(fd, name, AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

TBXUtilGetCertifiedFilesGroup::TBXUtilGetCertifiedFilesGroup(TamberixNode& n, TBXFileShareService& fs)
    : node(n), fileShare(fs) {}

// When reset refuses because a sink is reconstructing, cancelFrom never ran, so every download is
// still here and each queued sink is handed to the service instead of deleted.
TBXUtilGetCertifiedFilesGroup::~TBXUtilGetCertifiedFilesGroup() {
  reset();
  // What reset could not take back stays with the service.
  for (auto& download : downloads) {
    if (download->queued) (void)download->sink.release();
  }
}

bool TBXUtilGetCertifiedFilesGroup::get(const std::string& name, const TBXX509Cert& certificate,
                                        const std::wstring& dir, uint32_t waitSeconds,
                                        std::vector<std::wstring>* files) {
  if (active) return true;
  TBXDirectoryObjectPtr object;
  if (!node.getCertifiedObject(name, certificate, object, waitSeconds)) return false;
  if (::mkdir(tbxNarrow(dir).c_str(), 0755) != 0 && errno != EEXIST) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXUtilGetCertifiedFilesGroup: cannot make %W.\n"), dir.c_str()));
    return false;
  }
  std::vector<Entry> entries;
  {
    object.lock();
    const auto* container = dynamic_cast<const TBXBinaryContainerDirectoryObject*>(object.get());
    if (!container) return false;
    for (const auto& [key, entry] : *container) entries.push_back({key, entry.kind, entry.data});
  }
  object.reset();

  // Keys are not signed: one that would leave dir spoils the whole group,
  // before anything is written.
  for (const Entry& entry : entries) {
    std::wstring path;
    if ((entry.kind == TBX_ENTRY_KIND_BINARY || isFileShareKind(entry.kind)) &&
        !tbxJoinUnder(dir, entry.key, path)) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXUtilGetCertifiedFilesGroup: %C refused, an entry leaves %W.\n"), name.c_str(),
                 dir.c_str()));
      return false;
    }
  }

  // Marks where this call's downloads begin, so a failure cancels only them.
  const size_t first = downloads.size();
  for (const Entry& entry : entries) {
    std::wstring path;
    if (entry.kind == TBX_ENTRY_KIND_BINARY) {
      // cancelFrom only cancels downloads, so binary files already written stay in dir after a
      // later failure.
      if (!tbxWriteCertifiedEntry(dir, entry.key, entry.data, true, path)) {
        cancelFrom(first);
        return false;
      }
    } else if (isFileShareKind(entry.kind)) {
      if (!tbxPrepareCertifiedEntry(dir, entry.key, true, path)) {
        cancelFrom(first);
        return false;
      }
      downloads.push_back(std::make_unique<Download>(path, fileIdOf(entry.kind)));
      Download& download = *downloads.back();
      download.queued = fileShare.getFile(download.fileId, *download.sink, kBlockTimeout, false, kRetryDelay);
      if (!download.queued) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXUtilGetCertifiedFilesGroup: download of %W refused.\n"), path.c_str()));
        cancelFrom(first);
        return false;
      }
    } else {
      continue;
    }
    if (files) files->push_back(path);
  }
  active = true;
  return true;
}

// Works from the back down to index first; a sink whose cancel failed while the service still
// lists its id is released, and every other sink is deleted with its Download.
void TBXUtilGetCertifiedFilesGroup::cancelFrom(size_t first) {
  while (downloads.size() > first) {
    std::unique_ptr<Download>& download = downloads.back();
    if (download->queued && !fileShare.cancel(download->fileId) && fileShare.isInQueue(download->fileId)) {
      // The service still holds the sink (it is being reconstructed): it
      // must outlive that, so it is not ours to delete any more.
      (void)download->sink.release();
    }
    downloads.pop_back();
  }
}

// Every sink that is neither finished nor reconstructing is offered to getFile again, and queued
// is set only when the service accepts it.
uint32_t TBXUtilGetCertifiedFilesGroup::retry() {
  if (!active) return 0;
  uint32_t restarted = 0;
  for (auto& download : downloads) {
    const auto status = download->sink->getStatus();
    if (status == TBXFSSink::SINK_FINISHED || status == TBXFSSink::SINK_RECONSTRUCTING) continue;
    if (fileShare.getFile(download->fileId, *download->sink, kBlockTimeout, false, kRetryDelay)) {
      download->queued = true;
      ++restarted;
    }
  }
  return restarted;
}

bool TBXUtilGetCertifiedFilesGroup::allDone() const {
  for (const auto& download : downloads)
    if (!download->sink->ended()) return false;
  return true;
}

// The hash runs once per file. verified caches only a match, so a mismatching file is hashed again
// on every call.
bool TBXUtilGetCertifiedFilesGroup::success() const {
  if (!active || !allDone()) return false;
  for (const auto& download : downloads) {
    if (download->sink->getStatus() != TBXFSSink::SINK_FINISHED) return false;
    if (!download->verified) {
      // The summary that served the blocks is signed by whoever shares the
      // file, not by the certificate: only the content's hash ties the file
      // to what the certificate signed.
      const TBXFileHash hash = tbxHashFile(download->path, L"");
      if (!hash.ok() || hash.id != download->fileId) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXUtilGetCertifiedFilesGroup: %W is not the file the group names.\n"),
                   download->path.c_str()));
        return false;
      }
      download->verified = true;
    }
  }
  return true;
}

bool TBXUtilGetCertifiedFilesGroup::reset() {
  for (const auto& download : downloads)
    if (download->sink->getStatus() == TBXFSSink::SINK_RECONSTRUCTING) return false;
  cancelFrom(0);
  active = false;
  return true;
}

// O_NOFOLLOW makes a dir that is itself a link fail to open, so nothing behind it is touched.
void TBXUtilGetCertifiedFilesGroup::clearDir(const std::wstring& dir) {
  const std::string path = tbxNarrow(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) clearOpenDir(fd);
  ::rmdir(path.c_str());
}
