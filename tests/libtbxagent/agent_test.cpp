#include "agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agentshares.h"
#include "logger.h"
#include "ipv4.h"
#include "objectstore.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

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

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    ::mkdir(work().c_str(), 0700);
    config = std::make_unique<ZQSConfig>(wide(setup.file("absent.ini")));
    config->options = setup.options;
    config->corbaPort = 0;
  }

  std::string work() const { return setup.file("work"); }

  std::unique_ptr<TBXAgent> makeAgent() {
    TBXAgentEnvironment environment;
    environment.clock = &clock;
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
  ShareCalls calls;
  std::unique_ptr<ZQSConfig> config;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
};

TEST_F(AgentTest, StartSharesTheWorkingDirOnceAndIdleKeepsItsPeriods) {
  config->rescanDelay = 7200;
  LogCapture log;
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {}), 1);
  EXPECT_TRUE(agent->getNode().isRunning());
  EXPECT_EQ(calls.loads, 1);
  EXPECT_EQ(calls.sharedOnce, std::vector<std::wstring>{wide(work())});
  EXPECT_TRUE(log.has(LM_WARNING, "TBXAgent : Corba Client Interface DISABLED."));
  EXPECT_FALSE(agent->clientInterfaceRunning());
  EXPECT_TRUE(agent->clientInterfaceArgs().empty());
  EXPECT_TRUE(log.contains("Starting up Korvantel Network Agent v2.0.6 ("));

  // The first call rescans at once; the state waits for its period.
  ASSERT_EQ(agent->idle(), 1);
  EXPECT_EQ(calls.rescans, 1);
  EXPECT_EQ(calls.saves, 0);
  const std::string coreState = setup.file("core.state");
  ::unlink(coreState.c_str());

  clock.advance(360);
  agent->idle();
  EXPECT_EQ(calls.saves, 0);
  clock.advance(1);
  agent->idle();
  EXPECT_EQ(calls.saves, 1);
  EXPECT_EQ(::access(coreState.c_str(), F_OK), 0) << "the node's state is saved with the shares";
  agent->idle();
  EXPECT_EQ(calls.saves, 1);

  clock.advance(7200 - 361);
  agent->idle();
  EXPECT_EQ(calls.rescans, 1);
  clock.advance(1);
  agent->idle();
  EXPECT_EQ(calls.rescans, 2);

  EXPECT_EQ(agent->stop(), 1);
  EXPECT_FALSE(agent->getNode().isRunning());
  EXPECT_EQ(agent->stop(), 1);
}

TEST_F(AgentTest, NegativeRescanDelayNeverRescans) {
  config->rescanDelay = static_cast<uint32_t>(-1);  // as RESCAN_DELAY=-1 reads
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {}), 1);
  for (int i = 0; i < 5; ++i) {
    agent->idle();
    clock.advance(1'000'000'000);
  }
  EXPECT_EQ(calls.rescans, 0);
  EXPECT_GE(calls.saves, 4);
}

TEST_F(AgentTest, StateThatCannotBeLoadedIsLoggedAndStartGoesOn) {
  calls.loadSucceeds = false;
  LogCapture log;
  auto agent = makeAgent();
  EXPECT_EQ(start(*agent, {}), 1);
  EXPECT_TRUE(log.has(LM_WARNING, "TBXAgent : unable to load FileShare state."));
  EXPECT_TRUE(agent->getNode().isRunning());
}

TEST_F(AgentTest, NodeThatCannotStartFailsStartAndStopStillWorks) {
  // Another listener on the same port.
  NodeSetup other;
  other.options.tcpPort = unusedTcpPort();
  TamberixNode holder(other.options);
  ASSERT_TRUE(holder.run());
  config->options.tcpPort = other.options.tcpPort;
  LogCapture log;
  auto agent = makeAgent();
  EXPECT_EQ(start(*agent, {}), 0);
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXAgent : unable to start (exception: Unable to start node (tcp port already taken) ?)."));
  EXPECT_EQ(calls.loads, 0);
  EXPECT_EQ(agent->stop(), 1);
  holder.shutdown();
}

TEST_F(AgentTest, DashDAnywhereSilencesTheEcho) {
  TBXLogger* logger = TamberixNode::getLogger();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d"}, {"-A", "x", "-d"}, {"other", "-d", "more"}}) {
    logger->echoToStderr = true;
    NodeSetup fresh;
    auto c = std::make_unique<ZQSConfig>(wide(fresh.file("absent.ini")));
    c->options = fresh.options;
    c->corbaPort = 0;
    TBXAgentEnvironment environment;
    environment.workingDir = fresh.dir();
    TBXAgent agent(std::move(c), std::move(environment));
    ASSERT_EQ(start(agent, args), 1);
    EXPECT_FALSE(logger->echoToStderr) << args.back();
    agent.stop();
  }
  logger->echoToStderr = true;
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {"-x", "d"}), 1);
  EXPECT_TRUE(logger->echoToStderr);
}

TEST_F(AgentTest, CommandLineNodesComeAfterTheConfiguredOnes) {
  const TBXOBJID peer = TamberixNode::getRandomId();
  const TBXOBJID second = TamberixNode::getRandomId();
  config->oobID[0] = peer.toString() + ":127.0.0.1:40001";
  config->oobID[3] = second.toString() + ":127.0.0.1:40003";
  auto agent = makeAgent();
  // The same node on the command line, at another port: the later text wins.
  ASSERT_EQ(start(*agent, {"extra", "-A", peer.toString() + ":127.0.0.1:40002"}), 1);
  TBXObjectStore& store = *agent->getNode().getObjectStore();
  TBXIPv4 address;
  bool valid = false;
  ASSERT_TRUE(store.getNodeInfo(peer, address, valid));
  EXPECT_EQ(address.port, 40002);
  ASSERT_TRUE(store.getNodeInfo(second, address, valid));
  EXPECT_EQ(address.port, 40003);
  // The option parser moves options ahead of the other arguments.
  EXPECT_STREQ(argv[1], "-A");
  EXPECT_STREQ(argv[3], "extra");
}

TEST_F(AgentTest, TheCrashDumpFolderIsNeverShared) {
  auto agent = makeAgent();
  struct stat st;
  ASSERT_EQ(::stat((work() + "/crash_dumps").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::access((work() + "/crash_dumps/.kvdonotshare").c_str(), F_OK), 0);
}

TEST_F(AgentTest, PluginsOfTheWorkingDirAndOfPluginsDirAreLoaded) {
  for (const std::string& folder : {work() + "/plugins", setup.file("more")}) {
    ::mkdir(folder.c_str(), 0755);
    writeFile(folder + "/one.so", readFile(TBX_TEST_PLUGIN));
    ::chmod((folder + "/one.so").c_str(), 0755);
  }
  config->pluginsDir = wide(setup.file("more"));
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {}), 1);
  EXPECT_EQ(agent->pluginCount(), 2u);
}

TEST_F(AgentTest, AnUnreadableRootCAFailsTheConstruction) {
  config->options.rootCAFile = wide(setup.file("missing.cer"));
  EXPECT_ANY_THROW(makeAgent());
}

}  // namespace
