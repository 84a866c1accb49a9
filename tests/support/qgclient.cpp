#include "support/qgclient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/childprocess.h"

namespace tbxtest {

std::vector<std::string> runQgClient(uint16_t port, const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), commands.begin(), commands.end());
  ChildProcess child(programPath("qgclient"), args);
  std::vector<std::string> lines;
  while (auto line = child.readLine(std::chrono::seconds(60))) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0) << child.errorOutput();
  return lines;
}

}  // namespace tbxtest
