// The file-sharing work the agent drives: its persisted state, the one-off
// share of the working directory and the periodic rescan of the shared
// directories. The agent reaches the file-sharing service only through this,
// so that a host (or a test) can watch or replace that work.
#pragma once

#include <memory>
#include <string>

class TBXFileShareService;

class TBXAgentShares {
 public:
  virtual ~TBXAgentShares() = default;

  // Reads the saved shares and downloads; false when they cannot be read.
  virtual bool loadState() = 0;
  // Forgets shares whose files are gone, then writes the state; false when it
  // cannot be written.
  virtual bool saveState() = 0;
  // Shares `dir` and everything below it once, without recording it among the
  // shared directories.
  virtual void shareOnce(const std::wstring& dir) = 0;
  // Scans the shared directories again and publishes their folder objects.
  virtual void rescan() = 0;
};

// The work done by the service itself.
std::unique_ptr<TBXAgentShares> tbxServiceShares(TBXFileShareService& service);
