// Two agents set up by hand as the README sets them up: the sample
// configuration with the ports changed, no registration server, the second
// told the first's address with -A. Without a registration server the first
// starts an overlay of its own once its "alone" period is over, and the two
// then exchange objects through their client interfaces with the object
// tool, both ways. The period is shortened from 600 s to 20 s here (the
// host's test variable); the maintenance cycle's test runs the full one on
// a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/childprocess.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"  // NodeSetup holds a node

using namespace tbxtest;

namespace {

using Clock = std::chrono::steady_clock;

// One agent: its folder with the root CA certificate, its configuration
// from the sample with its own ports, its host process once started.
struct HandAgent {
  HandAgent(const std::string& root, const std::string& name, const std::string& rootCA)
      : dir(root + "/" + name), ini(root + "/" + name + ".ini"), tcpPort(unusedTcpPort()), clientPort(unusedTcpPort()) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(rootCA, dir + "/TBXRootCA.cer");
    std::ifstream sample(std::string(TBX_TESTS_DIR) + "/../platform/tbxhost/tbxhost.sample.ini");
    std::stringstream text;
    text << sample.rdbuf();
    std::string config = std::regex_replace(text.str(), std::regex("\nTCPPORT=4242\n"),
                                            "\nTCPPORT=" + std::to_string(tcpPort) + "\n");
    config = std::regex_replace(config, std::regex("\n;CORBA_PORT=2525\n"),
                                "\nCORBA_PORT=" + std::to_string(clientPort) + "\n");
    std::ofstream(ini) << config;
  }

  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--dir", dir, ini};
    args.insert(args.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(TBX_TBXHOST_PATH, args);
  }

  // Reads the host's lines until one matches `pattern` or the deadline
  // passes; every line read is kept.
  std::optional<std::string> lineWith(const std::string& pattern, std::chrono::milliseconds deadline) {
    const std::regex wanted(pattern);
    const auto end = Clock::now() + deadline;
    for (const std::string& line : lines) {
      if (std::regex_search(line, wanted)) return line;
    }
    while (Clock::now() < end) {
      const auto line = host->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (std::regex_search(*line, wanted)) return line;
    }
    return std::nullopt;
  }

  std::string client() const { return "127.0.0.1:" + std::to_string(clientPort); }

  std::string dir, ini;
  uint16_t tcpPort, clientPort;
  std::unique_ptr<ChildProcess> host;
  std::vector<std::string> lines;
};

CommandResult tbxobj(const std::string& args) { return runCommand(shellQuote(TBX_TBXOBJ_PATH) + " " + args + " 2>&1"); }

// Stores a note through `from`'s client interface, then asks `to` for it
// until it is found or the deadline passes; whether it came back whole.
bool exchanged(HandAgent& from, HandAgent& to, const std::string& root, const std::string& note,
               std::chrono::minutes deadline) {
  const std::string in = root + "/" + note + ".txt", out = root + "/" + note + ".copy";
  std::ofstream(in) << note << "\n";
  const CommandResult stored =
      tbxobj("-s " + from.client() + " -i " + shellQuote(in) + " store TBXUserGenericDirectoryObject 1 " + note);
  const std::smatch id = [&] {
    std::smatch m;
    std::regex_search(stored.out, m, std::regex("Published OK - ([0-9A-F]{40}) at version 1"));
    return m;
  }();
  EXPECT_EQ(stored.status, 0) << stored.out;
  if (id.empty()) return false;
  const std::string get =
      "-s " + to.client() + " -o " + shellQuote(out) + " get TBXUserGenericDirectoryObject/" + id[1].str();
  // Asked every few seconds: each ask is a process and three GETs.
  for (const auto end = Clock::now() + deadline; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::seconds(5))) {
    const CommandResult fetched = tbxobj(get);
    if (fetched.status == 0) return readFile(out) == readFile(in);
    // Not found (500, 244 as a shell sees it) until the overlay holds it;
    // anything else is a fault.
    EXPECT_EQ(fetched.status, 244) << fetched.out;
    if (fetched.status != 244) return false;
  }
  return false;
}

TEST(HandRun, TwoAgentsFromTheSampleConfigurationExchangeObjects) {
  ASSERT_EQ(::setenv("TBXHOST_TEST_ALONE_SECONDS", "20", 1), 0);  // for the hosts this test starts
  NodeSetup setup;  // its root CA certificate
  TempDir root;
  HandAgent first(root.path(), "agent1", setup.file("rootca.cer"));
  HandAgent second(root.path(), "agent2", setup.file("rootca.cer"));

  first.start();
  const auto running = first.lineWith("tbxhost: agent running, node ", std::chrono::minutes(2));
  ASSERT_TRUE(running) << first.host->errorOutput();
  std::smatch text;
  ASSERT_TRUE(std::regex_search(*running, text, std::regex("-A ([0-9A-F]{40}:127\\.0\\.0\\.1:[0-9]+)$"))) << *running;
  EXPECT_TRUE(first.lineWith("tbxhost: client interface on localhost:" + std::to_string(first.clientPort),
                             std::chrono::seconds(10)));
  EXPECT_TRUE(first.lineWith("waiting for nodes to join through this one", std::chrono::seconds(10)));

  second.start({"-A", text[1].str()});
  ASSERT_TRUE(second.lineWith("tbxhost: agent running, node ", std::chrono::minutes(2)))
      << second.host->errorOutput();
  EXPECT_TRUE(second.lineWith("joining the overlay through the node given", std::chrono::seconds(10)));

  // The first starts the overlay once its 20 s are over; each says when it
  // joined ("joined the overlay after") or started one ("started an overlay
  // of its own after": the second too, when its own 20 s end first).
  const auto began = Clock::now();
  for (HandAgent* agent : {&first, &second}) {
    const auto joined = agent->lineWith(
        "^tbxhost: (joined the overlay|started an overlay of its own) after [0-9]+ s", std::chrono::minutes(5));
    EXPECT_TRUE(joined) << agent->host->errorOutput();
    if (joined) std::cout << *joined << std::endl;
  }
  const auto secondsSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
  };
  std::cout << "both ready " << secondsSince(began) << " s after the second started" << std::endl;
  auto step = Clock::now();
  EXPECT_TRUE(exchanged(first, second, root.path(), "from-first", std::chrono::minutes(10)));
  std::cout << "first to second in " << secondsSince(step) << " s" << std::endl;
  step = Clock::now();
  EXPECT_TRUE(exchanged(second, first, root.path(), "from-second", std::chrono::minutes(10)));
  std::cout << "second to first in " << secondsSince(step) << " s" << std::endl;

  for (HandAgent* agent : {&first, &second}) {
    ASSERT_TRUE(agent->host->signal(SIGTERM));
    const auto status = agent->host->wait(std::chrono::minutes(2));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << agent->host->errorOutput();
  }
}

}  // namespace
