// The host program: one agent in a process of its own, in a folder of its
// own, stopped by a signal.
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/agentconfig.h"
#include "support/childprocess.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "fileutil.h"
#include "sanitizers.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// The signal masks of every thread of a process, from /proc.
struct ThreadSignals {
  pid_t tid = 0;
  std::string where;  // what the thread waits in, for a failure's message
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
};

std::vector<ThreadSignals> threadSignals(pid_t pid) {
  std::vector<ThreadSignals> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    ThreadSignals t;
    t.tid = std::atoi(entry->d_name);
    std::getline(std::ifstream(tasks + "/" + entry->d_name + "/wchan"), t.where);
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) t.blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      if (line.rfind("SigIgn:", 0) == 0) t.ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
    }
    out.push_back(t);
  }
  ::closedir(dir);
  return out;
}

constexpr unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

// The thread sanitizer runs a background thread of its own in every process,
// with every signal blocked; it is not one of ours.
bool isSanitizerThread(const ThreadSignals& t) {
#if TBX_UNDER_TSAN
  const unsigned long long unblockable = bit(SIGKILL) | bit(SIGSTOP) | bit(32) | bit(33);
  return (t.blocked | unblockable) == ~0ULL;
#else
  (void)t;
  return false;
#endif
}

// Every file and folder below `dir`, each file with a digest of its content,
// its inode and its modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    std::string& seen = entries[path];
    struct stat st;
    if (!entry.is_regular_file() || ::stat(path.c_str(), &st) != 0) continue;
    const std::vector<uint8_t> bytes = readFile(path);
    seen = std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end()))) + " inode " +
           std::to_string(st.st_ino) + " at " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

class TbxHostTest : public ::testing::Test {
 protected:
  std::string work() const { return setup.file("work"); }
  NodeSetup setup;
};

// Whether the host's argument check takes `text` after -A: it is checked
// before the configuration file, which is missing here (status 1, not 2).
bool hostTakesNodeText(const std::string& text, const std::string& missingConfig) {
  ChildProcess check(TBX_TBXHOST_PATH, {missingConfig, "-A", text});
  const auto status = check.wait(std::chrono::seconds(60));
  return status && *status == 1 && check.errorOutput().find("cannot read the configuration file") != std::string::npos;
}

TEST_F(TbxHostTest, RunsAnAgentUntilASignalStopsIt) {
  // The client interface on, off, then on a port another program holds; the
  // node on its own address, then on every address.
  ACE_SOCK_Acceptor holder;
  ACE_INET_Addr taken(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(holder.open(taken, 1), 0);
  ASSERT_EQ(holder.get_local_addr(taken), 0);
  const std::string takenPort = std::to_string(taken.get_port_number());
  const struct {
    int stopSignal;
    std::string clientPort;
    const char* bind;
    std::string clientLine;
  } cases[] = {
      {SIGTERM, std::to_string(unusedTcpPort()), "127.0.0.1", ""},
      {SIGINT, "0", "127.0.0.1", "tbxhost: client interface off (CORBA_PORT=0)"},
      {SIGTERM, takenPort, "*",
       "tbxhost: the client interface did not start: cannot listen on 127.0.0.1:" + takenPort +
           " (Address already in use): is CORBA_PORT taken?"},
  };
  for (const auto& c : cases) {
    const int stopSignal = c.stopSignal;
    SCOPED_TRACE(c.clientPort + " " + c.bind);
    const std::string config = writeAgentConfig(
        setup, std::string("[KERNEL]\nBINDIP=") + c.bind + "\n[CLIENT_API]\nCORBA_BIND=127.0.0.1\nCORBA_PORT=" +
                   c.clientPort + "\n");
    ChildProcess host(TBX_TBXHOST_PATH, {"--dir", work(), "--idle", "1", config, "-d"});
    const auto line = host.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(line) << host.errorOutput();
    EXPECT_EQ(line->rfind("tbxhost: agent running, node ", 0), 0u) << *line;
    // The node text it prints is one that -A takes, whatever BINDIP says.
    const size_t given = line->find("-A ");
    ASSERT_NE(given, std::string::npos) << *line;
    const std::string text = line->substr(given + 3, line->find(' ', given + 3) - given - 3);
    EXPECT_NE(text.find(":127.0.0.1:"), std::string::npos) << *line;
    EXPECT_TRUE(hostTakesNodeText(text, setup.file("missing.ini"))) << text;
    const auto client = host.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    EXPECT_EQ(*client, c.clientLine.empty() ? "tbxhost: client interface on 127.0.0.1:" + c.clientPort : c.clientLine);
    EXPECT_EQ(::access((work() + "/crash_dumps/.kvdonotshare").c_str(), F_OK), 0);

    // The node's, the services' and the ORB's threads all leave the stop
    // signals to the host and never block a fault. (A thread caught inside
    // pthread_create shows every signal blocked for that moment: look again.)
    const unsigned long long stops = bit(SIGINT) | bit(SIGTERM);
    const unsigned long long faults = bit(SIGSEGV) | bit(SIGBUS) | bit(SIGILL) | bit(SIGFPE) | bit(SIGABRT);
    std::vector<ThreadSignals> threads;
    const auto wrong = [&](const ThreadSignals& t) {
      if (isSanitizerThread(t)) return false;
      // The host's own thread, waiting for them, shows the stop signals unblocked.
      return (t.tid != host.pid() && (t.blocked & stops) != stops) || (t.blocked & faults) != 0 ||
             (t.ignored & bit(SIGPIPE)) == 0;
    };
    EXPECT_TRUE(waitFor([&] {
      threads = threadSignals(host.pid());
      return threads.size() > 10 && std::none_of(threads.begin(), threads.end(), wrong);
    }));
    for (const ThreadSignals& t : threads) {
      EXPECT_FALSE(wrong(t)) << t.tid << " blocked " << std::hex << t.blocked << " ignored " << t.ignored << " in "
                             << t.where;
    }

    ASSERT_TRUE(host.signal(stopSignal));
    const auto status = host.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << host.errorOutput();
    std::vector<std::string> rest;
    while (auto more = host.readLine(std::chrono::seconds(5))) rest.push_back(*more);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "tbxhost: stopped");
    EXPECT_EQ(::access(setup.file("core.state").c_str(), F_OK), 0) << "the node saved its state";
  }
}

TEST_F(TbxHostTest, ARefusedConfigurationEndsWithAClearMessage) {
  const std::string config = writeAgentConfig(setup, "[KERNEL]\nROOTCAFILE=\n");
  ChildProcess host(TBX_TBXHOST_PATH, {"--dir", work(), config});
  const auto status = host.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(host.errorOutput().find("TBXAgent: Invalid config parameters (error: rootCAFile must be filled)."),
            std::string::npos)
      << host.errorOutput();
  EXPECT_NE(host.errorOutput().find("tbxhost: the agent was not built from " + config), std::string::npos);
}

// A bad command line names the argument at fault, ends with status 2 and
// makes nothing: no working folder, no data folder, no key.
TEST_F(TbxHostTest, BadArgumentsAreNamedAndMakeNothing) {
  const std::string config = writeAgentConfig(setup);
  const std::string id(40, 'A');
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "no configuration file given"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", config}, "unknown option --bogus"},
      {{"-x", config}, "unknown option -x before CONFIG"},
      {{"--dir"}, "missing value after --dir"},
      {{"--idle", "0", config}, "--idle: seconds from 1 to 3600"},
      {{"--idle", "5s", config}, "--idle: seconds from 1 to 3600"},
      {{"--dir", work(), config, "-A", "garbage"}, "-A garbage: not a node text"},
      {{"--dir", work(), config, "-A", id}, "-A " + id + ": not a node text"},
      {{"--dir", work(), config, "-A" + id + ":127.0.0.1:70000"}, "-A " + id + ":127.0.0.1:70000: not a node text"},
      {{"--dir", work(), config, "-A"}, "missing value after -A"},
      {{"--dir", work(), config, "-ORBendPoint"}, "missing value after -ORBendPoint"},
      {{"--dir", work(), config, "-Q"}, "unknown argument -Q after CONFIG"},
      {{config, "extra-arg", "--dir", work()}, "unknown argument extra-arg after CONFIG"},
      {{config, "--dir", work()}, "--dir goes before CONFIG"},
  };
  const auto before = snapshot(setup.dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ChildProcess host(TBX_TBXHOST_PATH, c.args);
    const auto status = host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_NE(host.errorOutput().find("tbxhost: " + c.says), std::string::npos) << host.errorOutput();
    EXPECT_NE(host.errorOutput().find("usage: tbxhost"), std::string::npos);
    EXPECT_EQ(snapshot(setup.dir()), before);
  }
}

TEST_F(TbxHostTest, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(flag);
    // Given before a configuration file, which is then not read at all.
    ChildProcess host(TBX_TBXHOST_PATH, {flag, "nosuch.ini"});
    const auto first = host.readLine();
    const auto status = host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << host.errorOutput();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind(flag == std::string("--version") ? "tbxhost " : "usage: tbxhost", 0), 0u) << *first;
    EXPECT_EQ(host.errorOutput(), "");
  }
}

TEST_F(TbxHostTest, AnUnreadableConfigurationIsNamedBeforeAnythingIsMade) {
  const std::string missing = setup.file("nosuch.ini");
  const std::string folder = setup.file("a-folder.ini");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const auto& [config, reason] : {std::pair{missing, std::string("No such file or directory")},
                                       std::pair{folder, std::string("not a regular file")}}) {
    ChildProcess host(TBX_TBXHOST_PATH, {"--dir", work(), config});
    const auto status = host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(host.errorOutput().find("tbxhost: cannot read the configuration file " + config + ": " + reason),
              std::string::npos)
        << host.errorOutput();
    EXPECT_EQ(host.errorOutput().find("error reading section"), std::string::npos) << host.errorOutput();
    EXPECT_NE(::access(work().c_str(), F_OK), 0) << "no working folder, identity or data made";
  }
}

// A start refused because another node holds the data folder touches no
// file there: rotating the log first would take it from under the running
// node, which would go on writing to "master.log.old", then to a deleted file.
TEST_F(TbxHostTest, AStartRefusedForADataFolderInUseLeavesEveryFileAsItWas) {
  ASSERT_EQ(::mkdir(work().c_str(), 0700), 0);
  std::ofstream(setup.file("master.log")) << "the running node's records\n";
  std::ofstream(setup.file("master.log.old")) << "its last run\n";
  const std::string config = writeAgentConfig(setup, "[UTIL]\nLOGFILE=master.log\n");
  const TBXFolderLock running(setup.dir());
  const auto before = snapshot(setup.dir());
  for (int attempt = 0; attempt < 2; ++attempt) {
    ChildProcess host(TBX_TBXHOST_PATH, {"--dir", work(), config});
    const auto status = host.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(host.errorOutput().find("the data folder " + setup.dir() + " is in use by another node (process " +
                                      std::to_string(::getpid()) + ")"),
              std::string::npos)
        << host.errorOutput();
  }
  EXPECT_EQ(snapshot(setup.dir()), before);
}

// A TCPPORT that another program holds is named, and nothing is made: no
// working folder, no key, no crash-dump folder.
TEST_F(TbxHostTest, ATakenPortIsNamedAndNothingIsMade) {
  ACE_SOCK_Acceptor holder;
  ACE_INET_Addr taken(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(holder.open(taken, 1), 0);
  ASSERT_EQ(holder.get_local_addr(taken), 0);
  const std::string port = std::to_string(taken.get_port_number());
  const std::string fresh = setup.file("fresh-data");
  const std::string config =
      writeAgentConfig(setup, "[KERNEL]\nTCPPORT=" + port + "\nPRIVATEDATADIR=" + fresh + "\n");
  const auto before = snapshot(setup.dir());
  ChildProcess host(TBX_TBXHOST_PATH, {"--dir", work(), config});
  const auto status = host.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(host.errorOutput().find("cannot listen on 127.0.0.1:" + port + " (Address already in use)"),
            std::string::npos)
      << host.errorOutput();
  EXPECT_EQ(snapshot(setup.dir()), before);
}

}  // namespace
