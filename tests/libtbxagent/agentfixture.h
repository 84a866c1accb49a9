// An agent for tests: a node of the test's own (127.0.0.1, nothing sent
// beyond it), a working directory inside its data directory, a clock moved by
// hand and file-sharing work that is only counted. The client interface is off
// unless a test sets a port.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent.h"
#include "agentshares.h"
#include "support/nodes.h"

namespace tbxtest {

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What the agent asked of file sharing.
struct ShareCalls {
  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  std::atomic<int> rescans{0};
  std::vector<std::wstring> sharedOnce;
  bool loadSucceeds = true;
};

class RecordingShares : public TBXAgentShares {
 public:
  explicit RecordingShares(ShareCalls& calls) : calls_(calls) {}
  bool loadState() override {
    ++calls_.loads;
    return calls_.loadSucceeds;
  }
  bool saveState() override {
    ++calls_.saves;
    return true;
  }
  void shareOnce(const std::wstring& dir) override { calls_.sharedOnce.push_back(dir); }
  void rescan() override { ++calls_.rescans; }

 private:
  ShareCalls& calls_;
};

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() {
    ::mkdir(work().c_str(), 0700);
    config = std::make_unique<ZQSConfig>(wide(setup.file("absent.ini")));
    config->options = setup.options;
    config->corbaPort = 0;
  }

  std::string work() const { return setup.file("work"); }

  std::unique_ptr<TBXAgent> makeAgent() {
    TBXAgentEnvironment environment;
    environment.clock = agentClock;
    environment.workingDir = work();
    environment.shares = std::make_unique<RecordingShares>(calls);
    return std::make_unique<TBXAgent>(std::move(config), std::move(environment));
  }

  int start(TBXAgent& agent, std::vector<std::string> args) {
    args.insert(args.begin(), "tbxhost");
    argStore = args;
    argv.clear();
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    return agent.start(static_cast<int>(argStore.size()), argv.data());
  }

  NodeSetup setup;
  TBXManualClock clock;
  // What the agent and its node run on.
  const TBXClock* agentClock = &clock;
  ShareCalls calls;
  std::unique_ptr<ZQSConfig> config;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
};

}  // namespace tbxtest
