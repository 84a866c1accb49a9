/*
 * Adapts the file-sharing service to TBXAgentShares by forwarding each operation to it; the
 * returned object only holds a reference, so the service must outlive it.
 */
#include "agentshares.h"

#include "FileShare/fileshare.h"

namespace {

// The file-sharing service's own operations.
class TBXServiceShares final : public TBXAgentShares {
 public:
  explicit TBXServiceShares(TBXFileShareService& service) : service_(service) {}
  bool loadState() override { return service_.loadState(); }
  bool saveState() override {
    // Dead shares go first, so the written state never lists them.
    service_.removeDeadShares();
    return service_.saveState();
  }
  void shareOnce(const std::wstring& dir) override { service_.shareDir(dir, true, false); }
  void rescan() override {
    service_.rescanSharedDirs();
    // Folder objects are generated after the rescan, from its result.
    service_.generateFolderObjects();
  }

 private:
  TBXFileShareService& service_;
};

}  // namespace

std::unique_ptr<TBXAgentShares> tbxServiceShares(TBXFileShareService& service) {
  return std::make_unique<TBXServiceShares>(service);
}
