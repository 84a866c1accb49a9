// The two entry points, in a working directory of the test's own (they set up
// the process: ACE, the log file, the crash handler on "./crash_dumps").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent.h"
#include "logger.h"
#include "support/agentconfig.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

// Copies each char into one wchar_t with no multibyte decoding; the entry point takes the
// configuration path as a wide string.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentEntryTest : public ::testing::Test {
 protected:
  // If getcwd fails, previous stays empty and the destructor does not move back.
  AgentEntryTest() {
    char here[4096];
    previous = ::getcwd(here, sizeof here) ? here : "";
    ::mkdir(work().c_str(), 0700);
    EXPECT_EQ(::chdir(work().c_str()), 0);
  }
  // The node logger is reached through a static call and outlives each test, so its stream is
  // reset before the next test runs.
  ~AgentEntryTest() override {
    TamberixNode::getLogger()->setlogstream(nullptr);
    if (!previous.empty()) {
      EXPECT_EQ(::chdir(previous.c_str()), 0);
    }
  }

  std::string work() const { return setup.file("work"); }

  std::string writeConfig(const std::string& extra) { return writeAgentConfig(setup, extra); }

  NodeSetup setup;
  std::string previous;
};

TEST_F(AgentEntryTest, BuildsTheAgentAndRotatesItsLog) {
  const std::string log = setup.file("master.log");
  // An earlier log is planted so that building the agent has something to rotate.
  std::ofstream(log) << "last run\n";
  const std::string config = writeConfig("LOGFILE=master.log\n");
  TBXAgent* agent = getTBXAgentInstance(wide(config).c_str());
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(slurp(log + ".old"), "last run\n");
  // The entry point installed the crash handler, whose dump directory lies under the working
  // directory chosen in the constructor.
  EXPECT_EQ(::access((work() + "/crash_dumps/.kvdonotshare").c_str(), F_OK), 0);
  char* argv[] = {const_cast<char*>("tbxhost"), nullptr};
  ASSERT_EQ(agent->start(1, argv), 1);
  EXPECT_EQ(agent->idle(), 1);
  EXPECT_EQ(agent->stop(), 1);
  shutTBXAgentInstance(agent);
  // The new log, not the .old copy, holds this run's start-up line.
  EXPECT_NE(slurp(log).find("Starting up Korvantel Network Agent v2.0.6"), std::string::npos);
}

TEST_F(AgentEntryTest, AnEmptyLogFileNameRotatesNothing) {
  // An empty log name plus the rotation suffix would give just ".old", so a file is planted under
  // that name to show that nothing is renamed onto it.
  std::ofstream(setup.file(".old")) << "keep";
  const std::string config = writeConfig("LOGFILE=\n");
  TBXAgent* agent = getTBXAgentInstance(wide(config).c_str());
  ASSERT_NE(agent, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(setup.dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the data directory stays where it is";
  EXPECT_EQ(slurp(setup.file(".old")), "keep");
  // The agent is still built in full, so its key file exists in the data directory.
  EXPECT_EQ(::access(setup.file("secret.key").c_str(), F_OK), 0);
  shutTBXAgentInstance(agent);
}

TEST_F(AgentEntryTest, RefusedConfigurationsGiveNull) {
  LogCapture log;
  EXPECT_EQ(getTBXAgentInstance(nullptr), nullptr);
  const std::string config = writeConfig("");
  // A second KERNEL section, appended after the helper's settings, sets TCPPORT to 0, which the
  // configuration refuses.
  std::ofstream(config, std::ios::app) << "[KERNEL]\nTCPPORT=0\n";
  EXPECT_EQ(getTBXAgentInstance(wide(config).c_str()), nullptr);
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXAgent: Invalid config parameters (error: tcpPort must be != 0)."));
  // shutTBXAgentInstance takes null, so cleanup after a refusal needs no check.
  shutTBXAgentInstance(nullptr);
}

TEST_F(AgentEntryTest, AnAgentThatCannotBeBuiltGivesNullAndMakesNothing) {
  LogCapture log;
  const std::string fresh = setup.file("fresh-data");
  const std::string config = writeConfig("");
  // The root CA file does not exist, so the configuration is accepted but building the agent
  // fails; PRIVATEDATADIR names a directory that must not be created.
  std::ofstream(config, std::ios::app) << "[KERNEL]\nROOTCAFILE=" << setup.file("missing.cer")
                                       << "\nPRIVATEDATADIR=" << fresh << "\n";
  EXPECT_EQ(getTBXAgentInstance(wide(config).c_str()), nullptr);
  // Exactly one critical line is logged; the exception's own text after the prefix is not checked.
  EXPECT_EQ(log.count(LM_CRITICAL, "TBXAgent: unable to build the agent (exception: "), 1u);
  EXPECT_FALSE(std::filesystem::exists(fresh)) << "no data folder, key or log made";
  EXPECT_FALSE(std::filesystem::exists(work() + "/crash_dumps"));
  shutTBXAgentInstance(nullptr);
}

}  // namespace
