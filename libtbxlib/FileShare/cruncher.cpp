#include "FileShare/cruncher.h"

ACEFileCruncher::ACEFileCruncher(TBXFSHelper& helper)
    : TBXFSWorkerTask("ACEFileCruncher"), owner(helper) {}

void ACEFileCruncher::process(ACE_Message_Block&) {}

std::wstring ACEFileCruncher::getLastCrunchedName() const {
  std::lock_guard<std::mutex> guard(nameLock);
  return lastCrunchedName;
}

void ACEFileCruncher::setLastCrunchedName(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(nameLock);
  lastCrunchedName = name;
}
