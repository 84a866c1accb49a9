// The README's run command: a small overlay of agents shares, finds and
// downloads the sample files, then stops cleanly.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

TEST(LocalOverlay, SharesSearchesAndDownloadsAcrossAgents) {
  TempDir folder;
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> out;
  std::optional<int> status;
  std::string errors;
  // A busy port range ends the program at once: another range then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string base = std::to_string(20000 + random() % 10000);
    ChildProcess overlay(TBX_TBXOVERLAY_PATH,
                         {"--nodes", "3", "--base-port", base, "--dir", folder.file("overlay"), "--duration", "1"});
    out.clear();
    while (auto line = overlay.readLine(std::chrono::minutes(10))) out.push_back(*line);
    status = overlay.wait(std::chrono::minutes(2));
    errors = overlay.errorOutput();
    if (errors.find("is busy") == std::string::npos) break;
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << errors;
  const auto has = [&](const std::string& fragment) {
    for (const std::string& line : out) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  };
  std::string all;
  for (const std::string& line : out) all += line + "\n";
  EXPECT_TRUE(has("agent 0: client interface on 127.0.0.1:")) << all;
  EXPECT_TRUE(has("node 2 joined")) << all;
  EXPECT_TRUE(has("node 0 shares the folder")) << all;
  // The search starts once the summaries are at their replica holders, so
  // the nodes it asks know every file.
  EXPECT_TRUE(has("summaries reached their replica holders")) << all;
  // Each query of a search reaches one random node and a node answers a
  // search once, so a file held by few nodes can stay unfound within the
  // search's minute; the download needs one.
  EXPECT_TRUE(has("node 2 found 3 of 3 files") || has("node 2 found 2 of 3 files") ||
              has("node 2 found 1 of 3 files"))
      << all;
  EXPECT_TRUE(has("check: SHA-1 equals the file id, bytes equal the original")) << all;
  EXPECT_EQ(out.back(), "Stopped.");
}

}  // namespace
