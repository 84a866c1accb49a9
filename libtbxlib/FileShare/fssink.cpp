#include "FileShare/fssink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ace/Log_Msg.h>

#include "wtext.h"

namespace {

// The size of a regular file at path, or -1 (links are not followed).
int64_t regularFileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

}  // namespace

TBXFSFileSink::TBXFSFileSink(const std::wstring& finalName, const std::wstring& blockStoreDir)
    : blockStore(blockStoreDir, false, false), finalName(finalName), tmpName(finalName + kTmpSuffix) {
  status.store(SINK_CANCELLED);
}

TBXFSFileSink::~TBXFSFileSink() { end(); }

void TBXFSFileSink::closeStream() {
  if (out.is_open()) out.close();  // a failed close sets the fail state
  out.clear();
}

bool TBXFSFileSink::start(uint64_t newSize, const std::wstring& name, const std::wstring& metaData,
                          const TBXOBJID& id) {
  closeStream();
  const int64_t existing = regularFileSize(tbxNarrow(finalName));
  if (existing >= 0 && uint64_t(existing) == newSize) {
    status.store(SINK_FINISHED);
    endedFlag = true;
    return true;
  }
  if (!blockStore.initBlockStore()) return false;
  out.open(tbxNarrow(tmpName), std::ios::out | std::ios::app | std::ios::binary);
  size = newSize;
  tbxName = name;
  tbxMetaData = metaData;
  fileId = id;
  endedFlag = false;
  return good();
}

void TBXFSFileSink::end() {
  endedFlag = true;
  closeStream();
}

void TBXFSFileSink::reset() {
  end();
  endedFlag = false;
  if (madeFinal) {
    ::unlink(tbxNarrow(finalName).c_str());
    madeFinal = false;
  }
  ::unlink(tbxNarrow(tmpName).c_str());
}

void TBXFSFileSink::purgeTmp() { blockStore.purgeAll(); }

bool TBXFSFileSink::good() { return !out.fail() && !out.bad() && blockStore.good(); }

void TBXFSFileSink::setStatus(StatusType s) {
  if (getStatus() != SINK_FINISHED && s == SINK_FINISHED) {
    closeStream();
    // rename replaces the final name in one step: there is never a moment
    // without either file, and a failure leaves both as they were.
    if (::rename(tbxNarrow(tmpName).c_str(), tbxNarrow(finalName).c_str()) != 0) {
      const int err = errno;
      ACE_DEBUG((LM_ERROR, ACE_TEXT("FileSink: unable to rename %C to its final name: %C.\n"),
                 tbxNarrow(tmpName).c_str(), std::strerror(err)));
      s = SINK_ERROR;
    } else {
      madeFinal = true;
    }
    // Ended only now: whoever polls for the end reads the file as soon as
    // it sees it, and the status with it.
    status.store(s);
    endedFlag = true;
    return;
  }
  status.store(s);
}

float TBXFSFileSink::getPercentComplete() {
  if (getStatus() == SINK_FINISHED) return 100;
  if (size == 0) return 0;
  // The download counts as 1.3 times the file: redundancy blocks come too.
  const uint64_t s30 = uint64_t(float(size) * 0.3f);
  const double held = double(blockStore.getStoreSize()) + double(getSizeOffset());
  return float(held / double(size + s30) * 100.0);
}
