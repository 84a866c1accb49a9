#include "agentshares.h"

#include "FileShare/fileshare.h"

namespace {

// The file-sharing service's own operations.
class TBXServiceShares final : public TBXAgentShares {
 public:
  explicit TBXServiceShares(TBXFileShareService& service) : service_(service) {}
  bool loadState() override { return true; }
  bool saveState() override { return true; }
  void shareOnce(const std::wstring&) override {}
  void rescan() override {}

 private:
  [[maybe_unused]] TBXFileShareService& service_;
};

}  // namespace

std::unique_ptr<TBXAgentShares> tbxServiceShares(TBXFileShareService& service) {
  return std::make_unique<TBXServiceShares>(service);
}
