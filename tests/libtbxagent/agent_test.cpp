/*
 * Tests of TBXAgent built by AgentFixture, whose settable clock and call counters (loads, rescans,
 * saves, shared folders) show what start and idle do. Most tests build an agent from the fixture's
 * config with makeAgent, start it with command-line arguments, then call idle while advancing the
 * clock to see when rescans and state saves fall due. start returns 1 on success and 0 when the
 * node cannot listen, and stop returns 1 even after a failed start. The update tests use the real
 * clock with a joined node.
 */
#include "agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libtbxagent/agentfixture.h"
#include "logger.h"
#include "ipv4.h"
#include "cert.h"
#include "cryptokeys.h"
#include "FileShare/filesummary.h"
#include "FileShare/fsshares.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "support/testca.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

using AgentTest = AgentFixture;

// The periods traced: the first idle rescans at time 0; a save needs more than 360 s, so at 360
// nothing happens, at 361 one save follows, and a further idle at 361 does not save again.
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
  // core.state is removed after the first idle so that finding it again proves the save at 361 s
  // wrote it.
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

  // 361 + 6839 puts the clock exactly 7200 s after the first rescan, which is not yet enough; one
  // second more brings the second rescan, so the period must be exceeded, as for saves.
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

// Read as uint32_t, -1 is 4294967295 s; idle runs at 0, 1e9, 2e9, 3e9 and 4e9 s, all below it, so
// no rescan falls due, while each of the last four is past the save period and saves.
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
  // The fixture's state loader is told to fail; start still returns 1 after logging the warning.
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
  // holder runs a node on the chosen port first, so the agent's node finds that port taken.
  TamberixNode holder(other.options);
  ASSERT_TRUE(holder.run());
  config->options.tcpPort = other.options.tcpPort;
  const std::string bind = config->options.bindIP;
  LogCapture log;
  auto agent = makeAgent();
  EXPECT_EQ(start(*agent, {}), 0);
  const std::string port = std::to_string(other.options.tcpPort);
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXAgent : unable to start (exception: Unable to start node (tcp port " + port +
                                       " on " + bind + " already taken) ?)."));
  EXPECT_EQ(log.count(LM_ERROR, "TBXMainAcceptor " + bind + ":" + port + ": Address already in use"),
            1u);
  // loads stays 0: a node that fails to start loads no FileShare state.
  EXPECT_EQ(calls.loads, 0);
  EXPECT_EQ(agent->stop(), 1);
  holder.shutdown();
}

// Each argument list holds a -d token at the start, the end or the middle, and each clears
// echoToStderr; each agent gets a fresh NodeSetup with its own directory and options. In the last
// case, -x followed by d, there is no -d token and the echo stays on.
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

// peer is configured in slot 0 at port 40001 and given again on the command line at 40002;
// getNodeInfo then reports 40002, while second, only in slot 3, keeps 40003.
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
  // With the options moved first, argv holds -A at 1, the node text at 2 and the plain argument
  // extra at 3.
  EXPECT_STREQ(argv[3], "extra");
}

// Only makeAgent runs here, with no start: constructing the agent already creates crash_dumps as a
// directory holding the .kvdonotshare marker.
TEST_F(AgentTest, TheCrashDumpFolderIsNeverShared) {
  auto agent = makeAgent();
  struct stat st;
  ASSERT_EQ(::stat((work() + "/crash_dumps").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::access((work() + "/crash_dumps/.kvdonotshare").c_str(), F_OK), 0);
}

// The same test plugin is copied into the working dir's plugins folder and into pluginsDir; a
// count of 2 shows both are loaded although their files are identical.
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

// Updates are looked for once the node has joined, on the real clock (the
// group is waited for a few seconds).
class AgentUpdateTest : public AgentFixture {
 protected:
  // The real clock replaces the fixture's, the node starts joined, and the root CA file is the
  // test root, whose key signs the updates published below.
  AgentUpdateTest() {
    agentClock = &TBXClock::real();
    config->options.startJoined = true;
    config->options.rootCAFile = certifiedTestCAs().widePem("root");
  }

  // Updates are signed by the root CA itself.
  void publishUpdate(TamberixNode& node) {
    auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
    auto* container = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
    container->setClock(node.getClock());
    const std::string data = "new version";
    ASSERT_TRUE(container->add(L"notes.txt", reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()),
                               L"binary"));
    container->setVersion(1);
    // The update is published under core-update/ followed by this build's version string,
    // certified by the root certificate and signed with the root key.
    ASSERT_TRUE(node.publishCertifiedObject("core-update/" + TamberixNode::getVersionString(), container,
                                            TBXX509Cert(certifiedTestCAs().widePem("root")),
                                            TBXRSASecretKey(certifiedTestCAs().wideKeyFile("root"))));
  }
};

// Two idle calls in a row log a single no update found, so the second call, well inside the hour,
// does not look again, and neither update.tmp nor update is created.
TEST_F(AgentUpdateTest, NothingFoundIsLookedForAgainOnlyAfterAnHour) {
  LogCapture log;
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {}), 1);
  ASSERT_TRUE(agent->getNode().initComplete());
  EXPECT_EQ(agent->idle(), 1);
  EXPECT_EQ(agent->idle(), 1);
  EXPECT_EQ(log.count(LM_DEBUG, "TBXAgent: no update found."), 1u);
  EXPECT_NE(::access(setup.file("update.tmp").c_str(), F_OK), 0);
  EXPECT_NE(::access(setup.file("update").c_str(), F_OK), 0);
}

// The first agent downloads the published update into the update folder, notes.txt holding the
// published bytes, and removes update.tmp afterwards.
TEST_F(AgentUpdateTest, ADownloadedUpdateEndsTheChecksOfTheProcess) {
  LogCapture log;
  {
    auto agent = makeAgent();
    ASSERT_EQ(start(*agent, {}), 1);
    publishUpdate(agent->getNode());
    EXPECT_EQ(agent->idle(), 1);
    EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent: A new update has been downloaded."));
    EXPECT_EQ(readFile(setup.file("update/notes.txt")), std::vector<uint8_t>({'n', 'e', 'w', ' ', 'v', 'e', 'r', 's',
                                                                               'i', 'o', 'n'}));
    EXPECT_NE(::access(setup.file("update.tmp").c_str(), F_OK), 0);
  }
  // A later agent of the same process does not look again.
  log.clear();
  NodeSetup other;
  auto c = std::make_unique<ZQSConfig>(wide(other.file("absent.ini")));
  c->options = other.options;
  c->options.startJoined = true;
  c->options.rootCAFile = certifiedTestCAs().widePem("root");
  c->corbaPort = 0;
  TBXAgentEnvironment environment;
  environment.workingDir = other.dir();
  TBXAgent second(std::move(c), std::move(environment));
  ASSERT_EQ(start(second, {}), 1);
  publishUpdate(second.getNode());
  EXPECT_EQ(second.idle(), 1);
  // Even with an update published on its own node, the second agent logs no line containing update
  // and makes no update folder: the end of checks holds for every later agent of the process.
  EXPECT_EQ(log.count("update"), 0u);
  EXPECT_NE(::access(other.file("update").c_str(), F_OK), 0);
}

// The working dir is a separate TempDir holding a crash dump and notes.txt; exactly one shared
// file, none under crash_dumps, shows the dump is left out.
TEST_F(AgentTest, TheServiceSharesTheWorkingDirButNotItsCrashDumps) {
  TempDir outside;  // files of the private data directory are never shared
  const std::string dumps = outside.file("crash_dumps");
  ::mkdir(dumps.c_str(), 0755);
  writeFile(dumps + "/1700000000-42-11.dmp", {'d', 'u', 'm', 'p'});
  writeFile(outside.file("notes.txt"), {'h', 'e', 'l', 'l', 'o'});
  config->crashReportURL = "http://127.0.0.1:9/crash_report.php";  // closed: the dump stays
  TBXAgentEnvironment environment;
  environment.clock = &clock;
  environment.workingDir = outside.path();
  TBXAgent agent(std::move(config), std::move(environment));
  ASSERT_EQ(start(agent, {}), 1);

  TBXFileShareService& fileShare = agent.getFileShare();
  TBXOBJID id;
  ASSERT_TRUE(waitFor([&] { return fileShare.isFileShared(cast_xstring(outside.file("notes.txt")), id); }));
  agent.idle();  // the maintenance pass enters the hashed ids
  for (const auto& [path, entry] : fileShare.shares().getSharedFiles()) {
    EXPECT_EQ(tbxNarrow(path).find("crash_dumps"), std::string::npos) << tbxNarrow(path);
  }
  EXPECT_EQ(fileShare.shares().getSharedFiles().size(), 1u);

  // Past the 360 s period, the next idle writes fs_shared_files.state into setup's directory, not
  // into the working dir.
  clock.advance(361);
  agent.idle();
  EXPECT_EQ(::access(setup.file("fs_shared_files.state").c_str(), F_OK), 0);
}

TEST_F(AgentTest, SharesOfAnEarlierRunAreServedRightAfterARestart) {
  TempDir outside;
  const std::string file = outside.file("notes.txt");
  writeFile(file, {'h', 'e', 'l', 'l', 'o', ' ', 'a', 'g', 'a', 'i', 'n'});
  // With its upkeep, as in production: the store is saved when the node stops.
  config->options.runMaintenance = true;
  const TBXConfigOptions options = config->options;
  TBXOBJID id;
  for (int run = 0; run < 2; ++run) {
    auto c = std::make_unique<ZQSConfig>(wide(setup.file("absent.ini")));
    c->options = options;
    c->corbaPort = 0;
    TBXAgentEnvironment environment;
    environment.clock = &clock;
    environment.workingDir = outside.path();
    TBXAgent agent(std::move(c), std::move(environment));
    ASSERT_EQ(start(agent, {}), 1);
    TBXObjectStore& store = *agent.getNode().getObjectStore();
    if (run == 0) {
      // The summary's id is derived from the file's path by getFileUID; id lives outside the loop
      // so the second run can look it up.
      id = TBXFileShareService::getFileUID(cast_xstring(file));
      ASSERT_TRUE(waitFor([&] { return store.isPresent(id); }));
    } else {
      // Unchanged, the file is not hashed again: its summary comes from the
      // saved store and must know its file once start returns.
      TBXDirectoryObjectPtr summary = store.get(id);
      ASSERT_TRUE(summary);
      summary.lock();
      EXPECT_EQ(static_cast<TBXFileSummaryDirectoryObject*>(summary.get())->getFullPath(), cast_xstring(file));
      summary.unlock();
    }
    agent.stop();
  }
}

// A rootCAFile naming a file that does not exist makes makeAgent throw, so no agent is built.
TEST_F(AgentTest, AnUnreadableRootCAFailsTheConstruction) {
  config->options.rootCAFile = wide(setup.file("missing.cer"));
  EXPECT_ANY_THROW(makeAgent());
}

}  // namespace
