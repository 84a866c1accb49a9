// The hashing task of the file-sharing pipeline: it will hash shared files
// and publish their summaries. For now it has the life of a worker task and
// nothing to do: whatever is queued to it is dropped.
#pragma once

#include <mutex>
#include <string>

#include "FileShare/fsworker.h"

class TBXFSHelper;

class ACEFileCruncher : public TBXFSWorkerTask {
 public:
  explicit ACEFileCruncher(TBXFSHelper& owner);

  void process(ACE_Message_Block& block) override;

  // The name of the last summary object the task stored; empty before.
  std::wstring getLastCrunchedName() const;
  void setLastCrunchedName(const std::wstring& name);

 private:
  TBXFSHelper& owner;
  mutable std::mutex nameLock;
  std::wstring lastCrunchedName;
};
