// The README's run command: a small overlay of agents shares, finds and
// downloads the sample files, then stops cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

// One run of the overlay on `folder`, stopped by Ctrl-C once its steps are
// over: its standard output, exit status and standard error.
struct RunResult {
  std::vector<std::string> out;
  std::optional<int> status;
  std::string errors;

  bool has(const std::string& fragment) const {
    for (const std::string& line : out) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    return text;
  }
};

RunResult runOverlay(const std::string& folder, const std::string& basePort) {
  RunResult r;
  ChildProcess overlay(TBX_TBXOVERLAY_PATH, {"--nodes", "3", "--base-port", basePort, "--dir", folder});
  while (auto line = overlay.readLine(std::chrono::minutes(10))) {
    r.out.push_back(*line);
    if (line->find("the overlay runs on") != std::string::npos) overlay.signal(SIGINT);
  }
  r.status = overlay.wait(std::chrono::minutes(2));
  r.errors = overlay.errorOutput();
  return r;
}

TEST(LocalOverlay, SharesSearchesAndDownloadsAcrossAgentsAgainOnARestart) {
  TempDir folder;
  std::string base;
  RunResult first;
  // A busy port range ends the program at once: another range then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    base = std::to_string(unusedTcpPorts(3 + 2));  // the nodes', LAN discovery's and the client interface's
    first = runOverlay(folder.file("overlay"), base);
    if (first.errors.find("is busy") == std::string::npos) break;
  }
  ASSERT_TRUE(first.status);
  EXPECT_EQ(*first.status, 0) << first.errors;
  const std::string all = first.all();
  EXPECT_TRUE(first.has("agent 0: client interface on 127.0.0.1:")) << all;
  EXPECT_TRUE(first.has("node 2 joined")) << all;
  EXPECT_TRUE(first.has("node 0 shares the folder")) << all;
  // The search starts once the summaries are at their replica holders, so
  // the nodes it asks know every file.
  EXPECT_TRUE(first.has("summaries reached their replica holders")) << all;
  // Each query of a search reaches one random node and a node answers a
  // search once, so a file held by few nodes can stay unfound within the
  // search's minute; the download needs one.
  EXPECT_TRUE(first.has("node 2 found 3 of 3 files") || first.has("node 2 found 2 of 3 files") ||
              first.has("node 2 found 1 of 3 files"))
      << all;
  // A miss is reported as one: the file named, and the summary's count.
  const bool allFound = first.has("node 2 found 3 of 3 files");
  EXPECT_EQ(first.has(" MISSED)"), !allFound) << all;
  EXPECT_EQ(first.has("  missed tamberix-sample-"), !allFound) << all;
  EXPECT_FALSE(first.has("removed the copy an earlier run downloaded")) << all;
  EXPECT_TRUE(first.has("check: SHA-1 equals the file id, bytes equal the original")) << all;
  EXPECT_TRUE(first.has("summary: 3 of 3 nodes joined, 3 files shared")) << all;
  EXPECT_EQ(first.out.back(), "Stopped.");

  // The same nodes again: the downloading node holds the file from the first
  // run in the folder it shares, which would pass the check without a
  // transfer.
  const RunResult again = runOverlay(folder.file("overlay"), base);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(*again.status, 0) << again.errors;
  EXPECT_TRUE(again.has("removed the copy an earlier run downloaded")) << again.all();
  EXPECT_TRUE(again.has("check: SHA-1 equals the file id, bytes equal the original")) << again.all();
}

TEST(LocalOverlay, TheDurationEndsTheRunWhereverItIs) {
  TempDir folder;
  ChildProcess overlay(TBX_TBXOVERLAY_PATH, {"--nodes", "2", "--base-port", std::to_string(unusedTcpPorts(2 + 2)),
                                             "--dir", folder.file("overlay"), "--duration", "3"});
  std::vector<std::string> out;
  while (auto line = overlay.readLine(std::chrono::minutes(2))) out.push_back(*line);
  const auto status = overlay.wait(std::chrono::minutes(1));
  ASSERT_TRUE(status);
  if (overlay.errorOutput().find("is busy") != std::string::npos) GTEST_SKIP() << "ports busy";
  EXPECT_EQ(*status, 0) << overlay.errorOutput();
  std::string all;
  for (const std::string& line : out) all += line + "\n";
  // Joining alone takes longer than that.
  EXPECT_NE(all.find("the duration of 3 s is over"), std::string::npos) << all;
  EXPECT_EQ(all.find("check:"), std::string::npos) << all;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Stopped.");
}

// The program and the run command name a bad option and end with status 2;
// the run command does so before it installs or builds anything.
TEST(LocalOverlay, BadOptionsAreNamed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--nodes", "3", "--bogus", "1"}, {"--nodes"}}) {
    const std::string says = args.back() == "--nodes" ? "missing value after --nodes" : "unknown option --bogus";
    SCOPED_TRACE(says);
    ChildProcess overlay(TBX_TBXOVERLAY_PATH, args);
    const auto status = overlay.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_NE(overlay.errorOutput().find("tbxoverlay: " + says), std::string::npos) << overlay.errorOutput();

    std::string command = "bash " + shellQuote(std::string(TBX_TESTS_DIR) + "/../scripts/run.sh");
    for (const std::string& arg : args) command += " " + shellQuote(arg);
    const CommandResult run = runCommand(command + " 2>&1");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("run: " + says), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("checking the Debian packages"), std::string::npos) << run.out;
  }
}

TEST(LocalOverlay, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h", "--version"}) {
    ChildProcess overlay(TBX_TBXOVERLAY_PATH, {flag});
    const auto first = overlay.readLine();
    const auto status = overlay.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << flag;
    ASSERT_TRUE(first) << flag;
    EXPECT_EQ(first->rfind(flag == std::string("--version") ? "tbxoverlay " : "usage: tbxoverlay", 0), 0u) << *first;
  }
}

}  // namespace
