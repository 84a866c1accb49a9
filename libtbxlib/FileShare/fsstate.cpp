// The file-sharing state files: the shared-directories table, the complete
// entries of the shared-file index and the downloads that retry by
// themselves, kept in the node's private data directory across restarts.
#include <ace/Log_Msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <cerrno>
#include <exception>

#include "FileShare/cruncher.h"
#include "FileShare/filehash.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fshelper.h"
#include "FileShare/fsshares.h"
#include "FileShare/fssink.h"
#include "FileShare/fsstatefile.h"
#include "datastore.h"
#include "fileutil.h"
#include "objectstore.h"
#include "options.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

// Far beyond what any index reaches, but a bound all the same.
constexpr size_t kMaxStateFileBytes = size_t(1) << 30;

// The file's bytes, or those of its temporary companion when the file itself
// is missing and the companion is known to be whole (a save cut between
// replacing and renaming, as older versions saved). A complete file always
// wins over a temporary one. The files carry no length or checksum of their
// own, so a companion that a save killed half-way left behind would read as
// a shorter list that looks valid: it is left alone.
std::vector<uint8_t> readStateFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (tbxReadFile(path, bytes, kMaxStateFileBytes)) return bytes;
  if (errno == ENOENT) {
    const std::string tmp = path + ".tmp";
    if (tbxIsWholeTemporary(tmp)) {
      if (tbxReadFile(tmp, bytes, kMaxStateFileBytes)) return bytes;
    } else if (::access(tmp.c_str(), F_OK) == 0) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileShareService: %C was left half-written, ignored.\n"),
                 tmp.c_str()));
      return {};
    } else {
      errno = ENOENT;
    }
  }
  if (errno != ENOENT)
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: unable to read %C, ignored.\n"), path.c_str()));
  return {};
}

}  // namespace

bool TBXFileShareService::saveState() {
  const std::string dir = tbxNarrow(getNode().getOptions().privateDataDir);
  std::array<std::string, 3> contents;
  std::set<TBXOBJID> fileIds;
  {
    TBXFSReadGuard guard(fsHelper->lock);
    if (!guard.locked()) return false;
    std::vector<TBXSharedDirRecord> dirs;
    dirs.reserve(index->sharedDirs_i().size());
    for (const auto& [path, recursive] : index->sharedDirs_i()) dirs.push_back({path, recursive});
    std::vector<TBXSharedFileRecord> files;
    files.reserve(index->sharedFiles_i().size());
    for (const auto& [path, entry] : index->sharedFiles_i())
      if (!entry.fileId.isNull() && !path.empty()) files.push_back({path, entry.fileId, entry.fileTime});
    for (const TBXSharedFileRecord& r : files) fileIds.insert(r.fileId);
    std::vector<TBXPersistedDownloadRecord> downloads;
    for (const auto& [id, download] : queue->entries_i()) {
      auto* sink = dynamic_cast<TBXFSFileSink*>(download->sink);
      if (!download->autoRetry || !sink) continue;
      const TBXFSSink::StatusType status = sink->getStatus();
      if (status == TBXFSSink::SINK_FINISHED || status == TBXFSSink::SINK_START_ERROR) continue;
      downloads.push_back({id, download->blockTimeout, download->retryDelay, sink->getFinalName()});
    }
    contents = {tbxfsstate::encodeSharedDirs(dirs), tbxfsstate::encodeSharedFiles(files),
                tbxfsstate::encodeDownloads(downloads)};
  }
  // The files are written without the service lock; saves take turns, as
  // they share the temporary files.
  std::lock_guard<std::mutex> oneSave(stateFilesLock);
  const bool newSummaries =
      !std::includes(savedFileIds.begin(), savedFileIds.end(), fileIds.begin(), fileIds.end());
  TBXObjectStore* store = getNode().getObjectStore();
  if (newSummaries && store != nullptr &&
      !tbxPersistDatastore(*store, getNode().getOptions().privateDataDir)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: the datastore could not be written before "
                                    "the shared-file index.\n")));
  }
  const std::array<const char*, 3> names = {tbxfsstate::kSharedDirsFile, tbxfsstate::kSharedFilesFile,
                                            tbxfsstate::kDownloadsFile};
  std::array<TBXAtomicFileWriter, 3> writers;
  bool good = true;
  for (size_t i = 0; i < names.size(); ++i) {
    good = writers[i].open(dir + "/" + names[i], 0600) && writers[i].write(contents[i].data(), contents[i].size()) &&
           good;
  }
  // All three or none: a failed save leaves the previous set whole.
  if (!good) return false;
  for (TBXAtomicFileWriter& writer : writers) good = writer.commit() && good;
  if (good) savedFileIds = std::move(fileIds);
  return good;
}

bool TBXFileShareService::loadState() {
  const std::string dir = tbxNarrow(getNode().getOptions().privateDataDir);
  const std::vector<uint8_t> dirsBytes = readStateFile(dir + "/" + tbxfsstate::kSharedDirsFile);
  const std::vector<uint8_t> filesBytes = readStateFile(dir + "/" + tbxfsstate::kSharedFilesFile);
  const std::vector<uint8_t> downloadsBytes = readStateFile(dir + "/" + tbxfsstate::kDownloadsFile);

  TBXFSWriteGuard guard(fsHelper->lock);
  if (!guard.locked()) return false;
  std::vector<TBXSharedFileRecord> files;
  if (!tbxfsstate::decodeSharedFiles(filesBytes.data(), filesBytes.size(), files))
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileShareService: Shared file repository is an old version, resetted.\n")));
  std::vector<ACEFileCruncher::KeyCheck> restored;
  for (const TBXSharedFileRecord& r : files)
    if (index->sharedFiles_i().emplace(r.path, SharedFile{r.fileId, r.fileTime}).second)
      restored.push_back({r.path, r.fileId});
  // An unchanged file is never hashed again, so a key put in it with its old
  // time, or indexed before keys were refused, would go on being offered.
  if (ACEFileCruncher* cruncher = fsHelper->getCruncher()) cruncher->queueKeyChecks(std::move(restored));
  for (const TBXSharedDirRecord& r : tbxfsstate::decodeSharedDirs(dirsBytes.data(), dirsBytes.size()))
    index->sharedDirs_i().emplace(r.path, r.recursive);

  std::vector<TBXPersistedDownloadRecord> downloads;
  if (!tbxfsstate::decodeDownloads(downloadsBytes.data(), downloadsBytes.size(), downloads)) return true;
  try {
    for (const TBXPersistedDownloadRecord& r : downloads) {
      std::string narrow;
      if (!tbxNarrowPath(r.finalName, narrow)) continue;
      auto sink = std::make_unique<TBXFSFileSink>(r.finalName, r.finalName + L".TamberixTmp");
      if (queue->getFile_i(r.fileId, *sink, r.blockTimeout, true, r.retryDelay, 5)) {
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXFileShareService: Restored persisted download %W.\n"),
                   r.finalName.c_str()));
        restoredSinks.push_back(std::move(sink));
      } else {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXFileShareService: Unable to restore persisted download %W.\n"),
                   r.finalName.c_str()));
      }
    }
  } catch (const std::exception&) {
    // What could not be restored is left; the rest of the state stands.
  }
  return true;
}
